#include "sctp/src/lifecycle/stream_lifecycle.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace sctp::detail {

const char* out_state_name(OutState s) {
  switch (s) {
    case OutState::Idle: return "idle";
    case OutState::Open: return "open";
    case OutState::AfterData: return "after-data";
    case OutState::Queued: return "queued";
    case OutState::Requested: return "requested";
    case OutState::Reset: return "reset";
    case OutState::Refused: return "refused";
  }
  return "?";
}

const char* in_state_name(InState s) {
  switch (s) {
    case InState::Open: return "open";
    case InState::Ending: return "ending";
    case InState::Reset: return "reset";
  }
  return "?";
}

namespace {

// Lists each identifier of a request once, in the order first listed: an identifier listed twice
// would otherwise be reset twice, the second time in its next use.
std::vector<uint16_t> listed_once(const std::vector<uint16_t>& ids) {
  std::vector<uint16_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted.size() == ids.size()) return ids;
  std::vector<bool> listed(sorted.size());
  std::vector<uint16_t> once;
  once.reserve(sorted.size());
  for (auto id : ids) {
    const auto k = static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), id) - sorted.begin());
    if (listed[k]) continue;
    listed[k] = true;
    once.push_back(id);
  }
  return once;
}

}  // namespace

StreamLifecycle::Life* StreamLifecycle::find_in_table(uint16_t id) const {
  auto it = lives_.find(id);
  if (it == lives_.end()) return nullptr;
  found_id_ = id;
  found_ = const_cast<Life*>(&it->second);
  return found_;
}

StreamLifecycle::Life& StreamLifecycle::new_life(uint16_t id) {
  Life& life = lives_[id];
  found_id_ = id;
  found_ = &life;
  // What a FORWARD-TSN skipped before is the first use's.
  if (auto skip = skips_.take(id)) add_use(life).skip = skip;
  return life;
}

void StreamLifecycle::erase(uint16_t id) {
  if (found_id_ == id) found_ = nullptr;
  lives_.erase(id);
}

void StreamLifecycle::note_fault(std::string what) {
  if (!fault_) fault_ = std::move(what);
}

void StreamLifecycle::note_peer_reset(uint16_t id, Tsn last_tsn) {
  Life* life = find(id);
  if (!life) return;  // every use of the identifier is over
  if (!life->peer_reset_tsn || last_tsn > *life->peer_reset_tsn) life->peer_reset_tsn = last_tsn;
}

void StreamLifecycle::forget_peer_reset(Life& life) {
  // Kept while a use has a chunk up to it (no chunk up to it comes any more).
  if (life.peer_reset_tsn && std::none_of(life.uses.begin(), life.uses.end(), [&](const StreamUse& u) {
        return u.first_in && *u.first_in <= *life.peer_reset_tsn;
      })) {
    life.peer_reset_tsn.reset();
  }
}

Stream* StreamLifecycle::current(uint16_t id) const {
  const Life* life = find(id);
  if (!life || life->uses.empty()) return nullptr;
  const StreamUse& u = life->uses.front();
  return u.offered ? u.stream.get() : nullptr;
}

std::shared_ptr<Stream> StreamLifecycle::current_shared(uint16_t id) const {
  const Life* life = find(id);
  if (!life || life->uses.empty()) return nullptr;
  const StreamUse& u = life->uses.front();
  return u.offered ? u.stream : nullptr;
}

const StreamUses* StreamLifecycle::uses(uint16_t id) const {
  const Life* life = find(id);
  return life ? &life->uses : nullptr;
}

std::string StreamLifecycle::describe(uint16_t id) const {
  const Life* life = find(id);
  if (!life) return "none";
  std::string s = life->blocked ? "blocked" : "";
  for (const auto& u : life->uses) {
    fmt::format_to(std::back_inserter(s), "{}[{}{} in {} out {}]", s.empty() ? "" : " ", u.stream ? "" : "no stream, ",
                   u.offered ? "offered" : "aside", in_state_name(u.in), out_state_name(u.out));
  }
  return s;
}

// ---------------------------------------------------------------- uses

StreamLifecycle::Refusal StreamLifecycle::open_refusal(uint16_t id) const {
  const Life* life = find(id);
  if (!life) return Refusal::None;
  if (life->blocked) return Refusal::Refused;
  if (life->uses.empty()) return Refusal::None;
  const StreamUse& u = life->uses.front();
  // A use the peer began of which only a FORWARD-TSN came (its first messages given up): both
  // ends opening the same identifier (a negotiated channel) share it.
  if (life->uses.size() == 1 && !u.stream && !u.offered && !u.in_end && u.in == InState::Open && u.out == OutState::Open) {
    return Refusal::None;
  }
  if (u.in == InState::Open && (u.out == OutState::Open || u.out == OutState::Idle) && life->uses.size() == 1) {
    return Refusal::InUse;
  }
  return Refusal::Resetting;
}

void StreamLifecycle::open(std::shared_ptr<Stream> s) {
  const uint16_t id = s->stream_identifier();
  Life& life = life_of(id);
  if (life.uses.empty()) {
    add_use(life);
  } else if (life.uses.front().stream) {
    note_fault(fmt::format("stream {}: opened while {}", id, describe(id)));
    return;
  }
  StreamUse& u = life.uses.front();
  u.stream = std::move(s);
  u.offered = true;
  u.out = OutState::Open;
  if (u.skip) u.stream->reassembly_queue().forward_tsn_for_ordered(*u.skip);
  start_sending(life);
}

void StreamLifecycle::start_sending(Life& life) {
  StreamUse& u = life.uses.front();
  if (!u.stream || u.first_ssn_out) return;
  if (life.unreset_ssn) u.stream->sequence_number_ = *life.unreset_ssn;
  u.first_ssn_out = u.stream->sequence_number_;
}

void StreamLifecycle::stream_made(Life& life, size_t k, LifecycleEvents& events) {
  StreamUse& u = life.uses[k];
  if (u.skip) u.stream->reassembly_queue().forward_tsn_for_ordered(*u.skip);
  // The peer begins a use of an identifier it refused to let us reset: the use is handed out.
  if (k == 0) life.blocked = false;
  if (k == 0) start_sending(life);
  if (k == 0 && !u.offered) {
    u.offered = true;
    events.push_back({LifecycleEvent::Kind::Offered, u.stream});
  }
}

size_t StreamLifecycle::begin_use(Life& life) {
  const size_t k = life.uses.size();
  if (k > 0 && !room_aside(life)) return kNoRoom;
  add_use(life);
  return k;
}

bool StreamLifecycle::saw_our_reset(const StreamUse& u, uint32_t response_rsn) const {
  // Only a number we have sent tells: a peer that does not fill the field in (0) tells nothing.
  if (u.out != OutState::Requested && u.out != OutState::Reset && u.out != OutState::Refused) return false;
  return response_rsn - u.out_rsn < my_next_rsn_ - u.out_rsn;
}

size_t StreamLifecycle::reset_target(const Life& life, Tsn last, uint32_t response_rsn) const {
  // The use that holds the TSN `last`: the peer's chunks up to it are of that use or earlier. One
  // the peer reset already is that use listed again, unless the peer sent this request after our
  // reset of the use reached it: it had closed the use then, and this request resets its next one
  // (of which no chunk lies after `last`: it carries none yet, or none at all).
  size_t k = route(life, last);
  while (k < life.uses.size() && life.uses[k].in != InState::Open && saw_our_reset(life.uses[k], response_rsn)) ++k;
  return k;
}

bool StreamLifecycle::next_uses_fit(std::span<const uint16_t> ids, Tsn last, uint32_t response_rsn) const {
  size_t next = 0;
  for (auto id : ids) {
    const Life* life = find(id);
    if (!life || life->uses.empty() || reset_target(*life, last, response_rsn) < life->uses.size()) continue;
    if (life->uses.size() > kMaxAsidePerId) return false;
    ++next;
  }
  return aside_ + next <= max_aside();
}

namespace {

// Whether a use whose ordered messages from `base` on (the next it reads) all have chunks after
// the TSN `after` may have come as far as `ssn` by the TSN `to`: each message takes a TSN of its
// own, so at most as many follow `base` as TSNs lie between. A number before `base` is one the
// use is past.
bool may_reach(Ssn base, Ssn ssn, Tsn after, Tsn to) {
  const uint32_t messages = Ssn::forward_distance(base, ssn) + 1u;
  return messages <= 0x8000 && messages <= Tsn::forward_distance(after, to) && after < to;
}

}  // namespace

size_t StreamLifecycle::skip_target(const Life* life, uint16_t id, Tsn from, Tsn to, Ssn ssn) const {
  if (!life || life->uses.empty()) {
    // The identifier's next use: its chunks all come after `from` (what came before it and was
    // given up is in the table), so it can hold only as many messages as the FORWARD-TSN passes.
    // A skip beyond that is of a use that is over.
    const std::optional<Ssn> before = life ? std::nullopt : skips_.peek(id);
    const Ssn base = before ? *before + 1 : Ssn(0);
    return may_reach(base, ssn, from, to) ? 0 : kNoUse;
  }
  const auto& uses = life->uses;
  // The uses with chunks the FORWARD-TSN may pass, the latest first: the first one of them that
  // can have come as far as `ssn` there. A use with a chunk taken at or before `from` may have any
  // number of messages in between; a later one begins after `from` and after the reset of the use
  // before it.
  const size_t first = route(*life, from + 1);
  for (size_t k = route(*life, to) + 1; k-- > first;) {
    Tsn after = from;
    if (k > 0 && uses[k - 1].in_end && *uses[k - 1].in_end > after) after = *uses[k - 1].in_end;
    if (k == uses.size()) {
      if (may_reach(Ssn(0), ssn, after, to)) return k;
      continue;
    }
    const StreamUse& u = uses[k];
    if (u.first_in && *u.first_in <= from) return k;
    const Ssn base = u.stream ? u.stream->reassembly_queue().next_ssn() : u.skip ? *u.skip + 1 : Ssn(0);
    if (may_reach(base, ssn, after, to)) return k;
  }
  return kNoUse;
}

bool StreamLifecycle::forward_tsn_fits(Tsn from, Tsn new_cum, const std::vector<ChunkForwardTsnStream>& streams) const {
  // The FORWARD-TSN begins a next use, kept aside, of each identifier with uses whose skip goes to
  // a use after them (an identifier may be named more than once: counted once).
  boost::container::small_vector<uint16_t, 16> ids;
  for (const auto& e : streams) {
    const Life* life = find(e.identifier);
    if (life && !life->uses.empty() && skip_target(life, e.identifier, from, new_cum, e.sequence) == life->uses.size()) {
      ids.push_back(e.identifier);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (auto id : ids) {
    if (find(id)->uses.size() > kMaxAsidePerId) return false;
  }
  return aside_ + ids.size() <= max_aside();
}

Stream* StreamLifecycle::forward_ssn(uint16_t id, Tsn from, Tsn new_cum, Ssn ssn) {
  return skip_in(id, skip_target(find(id), id, from, new_cum, ssn), new_cum, ssn);
}

std::vector<Stream*> StreamLifecycle::forward_tsn(Tsn from, Tsn new_cum, const std::vector<ChunkForwardTsnStream>& streams) {
  // Every entry's use first, then the skips: a skip applied moves where its use stands (the next
  // message it reads), which the entries after it must not count from. Applying one adds no use
  // but at the back, so the indices found stay right (an entry whose identifier has no life goes
  // to the skip table, and makes none).
  std::vector<size_t> targets;
  targets.reserve(streams.size());
  for (const auto& e : streams) targets.push_back(skip_target(find(e.identifier), e.identifier, from, new_cum, e.sequence));
  std::vector<Stream*> out;
  out.reserve(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) out.push_back(skip_in(streams[i].identifier, targets[i], new_cum, streams[i].sequence));
  return out;
}

Stream* StreamLifecycle::skip_in(uint16_t id, size_t k, Tsn new_cum, Ssn ssn) {
  if (k == kNoUse) return nullptr;  // the use it skips in is over
  Life* life = find(id);
  if (!life) {
    // The peer gave up the first messages of a use we have not seen yet: kept for it, so that its
    // first DATA is not held waiting for them.
    skips_.note(id, ssn);
    return nullptr;
  }
  if (k == life->uses.size()) {
    if (k > 0 && !room_aside(*life)) {
      note_fault(fmt::format("stream {}: a FORWARD-TSN to {} begins a use beyond the bounds: {}", id, new_cum, describe(id)));
      return nullptr;
    }
    add_use(*life);
  }
  StreamUse& u = life->uses[k];
  if (u.in == InState::Reset) return nullptr;  // all its data arrived: nothing left to skip
  if (u.stream) return u.stream.get();
  if (!u.skip || ssn > *u.skip) {
    u.skip = ssn;
    u.skip_by = new_cum;
  }
  return nullptr;
}

Stream* StreamLifecycle::stream_of_use(uint16_t id, uint64_t use) const {
  const Life* life = find(id);
  if (!life) return nullptr;
  for (const auto& u : life->uses) {
    if (u.stream && u.stream->use() == use) return u.stream.get();
  }
  return nullptr;
}

void StreamLifecycle::advance(uint16_t id, LifecycleEvents& events) {
  Life* found = find(id);
  if (!found) return;
  Life& life = *found;
  while (!life.uses.empty()) {
    StreamUse& f = life.uses.front();
    if (f.in != InState::Reset || (f.out != OutState::Reset && f.out != OutState::Refused)) break;
    // Closed both ways: the next use's chunks of ours come after our reset of this one.
    life.blocked = f.out == OutState::Refused;
    if (life.blocked && f.out_listed != 1) {
      note_fault(fmt::format("stream {}: kept out of use by a refusal of a request that listed {} identifiers", id, f.out_listed));
    }
    if (f.out == OutState::Reset) {
      life.previous_reset_tsn = f.out_end;
      life.unreset_ssn.reset();
    } else if (f.stream) {
      // Refused: the peer's receiver of our direction still counts on from this use's messages.
      life.unreset_ssn = f.stream->sequence_number_;
    }
    if (f.stream) events.push_back({LifecycleEvent::Kind::Closed, std::move(f.stream)});
    life.uses.erase(life.uses.begin());
    if (!life.uses.empty()) {
      life.blocked = false;  // the peer began a next use: it is handed out
      --aside_;
    }
  }
  forget_peer_reset(life);
  if (life.uses.empty()) {
    if (!life.blocked) erase(id);
    return;
  }
  StreamUse& f = life.uses.front();
  if (f.out == OutState::Idle) {
    // The peer's next use, kept aside until now. If the peer has already reset it, our direction
    // of it is reset back.
    f.out = OutState::Open;
    if (f.in == InState::Reset) want_reset(id, f);
  }
  start_sending(life);
  if (!f.offered && f.stream) {
    f.offered = true;
    events.push_back({LifecycleEvent::Kind::Offered, f.stream});
  }
}

void StreamLifecycle::want_reset(uint16_t id, StreamUse& u) {
  if (u.out != OutState::Open) return;
  if (u.stream && u.stream->unsent_messages_ > 0) {
    u.out = OutState::AfterData;
  } else {
    u.out = OutState::Queued;
    queued_.push_back(id);
  }
}

// ---------------------------------------------------------------- the peer's requests

ReconfigResult StreamLifecycle::repeated_result(uint32_t rsn) const {
  // A request received before (a retransmission) is answered with its result as of now (RFC 6525
  // 5.2.1): in progress while it waits for its data, else as it was answered. A number older than
  // the answers kept was never seen here, as far as we can tell.
  const uint32_t back = peer_next_rsn_ - rsn;
  if (back == 0 || back > peer_rsns_taken_) return ReconfigResult::ErrorBadSequenceNumber;
  for (const auto& d : deferred_) {
    if (d.rsn == rsn) return ReconfigResult::InProgress;
  }
  for (const auto& [n, result] : answers_) {
    if (n == rsn) return result;
  }
  return ReconfigResult::ErrorBadSequenceNumber;
}

void StreamLifecycle::take_peer_rsn(ReconfigResult result) {
  if (answers_.size() >= kRememberedAnswers) answers_.pop_front();
  answers_.emplace_back(peer_next_rsn_, result);
  ++peer_next_rsn_;
  if (peer_rsns_taken_ < UINT32_MAX / 2) ++peer_rsns_taken_;
}

ReconfigResult StreamLifecycle::peer_other_request(uint32_t rsn) {
  if (rsn != peer_next_rsn_) return repeated_result(rsn);
  take_peer_rsn(ReconfigResult::Denied);
  return ReconfigResult::Denied;
}

ReconfigResult StreamLifecycle::peer_reset_request(const ParamOutgoingResetRequest& r, Tsn peer_last_tsn,
                                                   LifecycleEvents& events) {
  const uint32_t rsn = r.reconfig_request_sequence_number;
  if (rsn != peer_next_rsn_) return repeated_result(rsn);
  if (r.stream_identifiers.empty()) {
    // All the peer's streams: not done here, and not answered "performed" for nothing, as the
    // peer would then start its streams again from SSN 0 while ours wait for the next ones.
    take_peer_rsn(ReconfigResult::Denied);
    return ReconfigResult::Denied;
  }
  // Not taken: the peer sends it again later.
  if (deferred_.size() >= kMaxDeferred) return ReconfigResult::ErrorRequestAlreadyInProgress;
  const Tsn last = r.sender_last_tsn;
  std::vector<uint16_t> listed = listed_once(r.stream_identifiers);
  // Each identifier whose every use ends before `last` gets a next use, kept aside: within the
  // bounds, or the request is not taken (and changes nothing).
  const uint32_t response_rsn = r.reconfig_response_sequence_number;
  if (!next_uses_fit(listed, last, response_rsn)) return ReconfigResult::ErrorRequestAlreadyInProgress;
  Deferred d{rsn, last, {}, std::move(listed)};
  for (auto id : d.listed) {
    Life& life = life_of(id);
    const size_t k = reset_target(life, last, response_rsn);
    // None: the peer's next use, of which no DATA came yet (it is on the way, was lost, or the
    // use carried none; or a use of the peer's that we never saw), is made for the data still to
    // come. Our direction of it is reset back too.
    if (k == life.uses.size()) add_use(life);
    StreamUse& u = life.uses[k];
    if (u.in != InState::Open) {
      // A use the peer reset as of `last` or later: the same use listed again under a new number
      // (no chunk of a later use lies at or before its end). Answered as its reset stands.
      continue;
    }
    u.in = InState::Ending;
    // A last TSN before what the use already took, or before the end of the use before it, counts
    // from there: every chunk of the use stays inside its reset, and the uses stay in order.
    Tsn end = last;
    if (u.last_in && *u.last_in > end) end = *u.last_in;
    if (k > 0 && *life.uses[k - 1].in_end > end) end = *life.uses[k - 1].in_end;
    u.in_end = end;
    d.ids.push_back(id);
  }
  // Requests are performed in order: one waits behind an earlier one still waiting, and for the
  // data sent before it (a last TSN half the space away counts as ahead).
  const bool now = deferred_.empty() && r.sender_last_tsn <= peer_last_tsn;
  if (!now) {
    take_peer_rsn(ReconfigResult::InProgress);
    deferred_.push_back(std::move(d));
    return ReconfigResult::InProgress;
  }
  take_peer_rsn(ReconfigResult::SuccessPerformed);
  perform(d, events);
  return ReconfigResult::SuccessPerformed;
}

void StreamLifecycle::perform_due(Tsn peer_last_tsn, std::vector<uint32_t>& performed, LifecycleEvents& events) {
  while (!deferred_.empty() && deferred_.front().last_tsn <= peer_last_tsn) {
    Deferred d = std::move(deferred_.front());
    deferred_.pop_front();
    for (auto& [n, result] : answers_) {
      if (n == d.rsn) result = ReconfigResult::SuccessPerformed;
    }
    perform(d, events);
    performed.push_back(d.rsn);
  }
}

void StreamLifecycle::perform(const Deferred& d, LifecycleEvents& events) {
  // Every identifier it lists: its uses with a chunk up to the request's last TSN are ended (the
  // one this request ends, or one an earlier request ended).
  for (auto id : d.listed) note_peer_reset(id, d.last_tsn);
  for (auto id : d.ids) {
    Life* life = find(id);
    if (!life) {
      note_fault(fmt::format("stream {}: a waiting reset of the peer's has no use to end", id));
      continue;
    }
    auto u = std::find_if(life->uses.begin(), life->uses.end(), [](const StreamUse& x) { return x.in == InState::Ending; });
    if (u == life->uses.end()) {
      note_fault(fmt::format("stream {}: a waiting reset of the peer's has no use to end", id));
      continue;
    }
    u->in = InState::Reset;
    if (u->stream) events.push_back({LifecycleEvent::Kind::Ended, u->stream});
    // Closing needs both directions reset: ours is reset back, unless our own close of the use
    // came first (this reset answers it). A use kept aside owes it once it is handed out.
    if (u == life->uses.begin()) want_reset(id, *u);
    advance(id, events);
  }
}

// ---------------------------------------------------------------- our requests

void StreamLifecycle::local_close(const Stream& s) {
  Life* life = find(s.stream_identifier());
  if (!life || life->uses.empty()) return;
  StreamUse& u = life->uses.front();
  if (u.stream.get() != &s) return;  // a use that is over
  want_reset(s.stream_identifier(), u);
}

void StreamLifecycle::message_left(uint16_t id, uint64_t use, Tsn first, Tsn last) {
  Life* life = find(id);
  StreamUse* u = nullptr;
  if (life) {
    for (auto& x : life->uses) {
      if (x.stream && x.stream->use() == use) {
        u = &x;
        break;
      }
    }
  }
  if (!u) {
    note_fault(fmt::format("stream {}: a message of use {} left, which the identifier no longer has", id, use));
    return;
  }
  if (u != &life->uses.front() || !u->offered || (u->out != OutState::Open && u->out != OutState::AfterData)) {
    note_fault(fmt::format("stream {}: a message of use {} left while {}", id, use, describe(id)));
  }
  if (life->previous_reset_tsn && !(first > *life->previous_reset_tsn)) {
    note_fault(fmt::format("stream {}: a message of a later use has TSN {}, not after the reset at {}", id, first,
                           *life->previous_reset_tsn));
  }
  if (!u->first_out) u->first_out = first;
  u->last_out = last;
  Stream& s = *u->stream;
  if (s.unsent_messages_ > 0) --s.unsent_messages_;
  if (s.unsent_messages_ == 0 && u->out == OutState::AfterData) {
    u->out = OutState::Queued;
    queued_.push_back(id);
  }
}

const OurResetRequest* StreamLifecycle::take_request(Tsn acked, size_t max_ids) {
  max_ids = std::min(max_ids, request_bound_);
  if (outstanding_ || queued_.empty() || max_ids == 0) return nullptr;
  OurResetRequest req;
  req.last_tsn = acked;
  // In the order the resets came; one whose data the peer still lacks keeps its place.
  for (auto it = queued_.begin(); it != queued_.end() && req.ids.size() < max_ids;) {
    const uint16_t id = *it;
    Life* life = find(id);
    if (!life || life->uses.empty() || life->uses.front().out != OutState::Queued) {
      note_fault(fmt::format("stream {}: queued for a reset while {}", id, describe(id)));
      it = queued_.erase(it);
      continue;
    }
    const StreamUse& u = life->uses.front();
    if (u.last_out && *u.last_out > acked) {
      ++it;
      continue;
    }
    it = queued_.erase(it);
    req.ids.push_back(id);
  }
  if (req.ids.empty()) return nullptr;
  req.rsn = my_next_rsn_++;
  for (auto id : req.ids) {
    StreamUse& u = find(id)->uses.front();
    u.out = OutState::Requested;
    u.out_rsn = req.rsn;
    u.out_end = acked;
    u.out_listed = static_cast<uint32_t>(req.ids.size());
  }
  outstanding_ = std::move(req);
  return &*outstanding_;
}

StreamLifecycle::Answer StreamLifecycle::our_request_answered(uint32_t rsn, ReconfigResult result,
                                                              LifecycleEvents& events, std::vector<uint16_t>& refused) {
  if (!outstanding_ || outstanding_->rsn != rsn) return Answer::Ignored;
  bool performed = false;
  switch (result) {
    case ReconfigResult::InProgress:
    case ReconfigResult::ErrorRequestAlreadyInProgress: return Answer::Retry;
    case ReconfigResult::SuccessNop:
    case ReconfigResult::SuccessPerformed: performed = true; break;
    default: break;
  }
  OurResetRequest req = std::move(*outstanding_);
  outstanding_.reset();
  const bool split = !performed && req.ids.size() > 1;
  if (split) {
    // Refused as a whole, which says nothing of each identifier (libusrsctp refuses any request
    // listing more than 248): listed again, first, in requests of at most half as many, and no
    // later request lists more (the peer's limit stays what it is).
    request_bound_ = std::min(request_bound_, (req.ids.size() + 1) / 2);
  }
  for (auto it = req.ids.rbegin(); split && it != req.ids.rend(); ++it) {
    Life* life = find(*it);
    if (!life || life->uses.empty() || life->uses.front().out != OutState::Requested ||
        life->uses.front().out_rsn != req.rsn) {
      note_fault(fmt::format("stream {}: answer to request {} while {}", *it, req.rsn, describe(*it)));
      continue;
    }
    life->uses.front().out = OutState::Queued;
    queued_.push_front(*it);
  }
  if (split) return Answer::Split;
  for (auto id : req.ids) {
    Life* life = find(id);
    if (!life || life->uses.empty() || life->uses.front().out != OutState::Requested ||
        life->uses.front().out_rsn != req.rsn) {
      note_fault(fmt::format("stream {}: answer to request {} while {}", id, req.rsn, describe(id)));
      continue;
    }
    life->uses.front().out = performed ? OutState::Reset : OutState::Refused;
    if (!performed) refused.push_back(id);
    advance(id, events);
  }
  return Answer::Done;
}

std::vector<std::shared_ptr<Stream>> StreamLifecycle::clear() {
  std::vector<std::shared_ptr<Stream>> out;
  for (auto& [id, life] : lives_) {
    for (auto& u : life.uses) {
      if (u.stream) out.push_back(std::move(u.stream));
    }
  }
  lives_.clear();
  found_ = nullptr;
  queued_.clear();
  outstanding_.reset();
  deferred_.clear();
  skips_.clear();
  aside_ = 0;
  return out;
}

// ---------------------------------------------------------------- invariants

std::optional<std::string> StreamLifecycle::check() const {
  if (fault_) return fault_;
  // What the peer can make us keep.
  if (deferred_.size() > kMaxDeferred) return fmt::format("{} requests of the peer's wait, more than {}", deferred_.size(), kMaxDeferred);
  if (answers_.size() > kRememberedAnswers) {
    return fmt::format("{} answers to the peer's requests are kept, more than {}", answers_.size(), kRememberedAnswers);
  }
  if (outstanding_ && outstanding_->ids.size() > request_bound_) {
    return fmt::format("our request {} lists {} identifiers, more than the {} since the peer refused a larger one",
                       outstanding_->rsn, outstanding_->ids.size(), request_bound_);
  }
  if (outstanding_ && outstanding_->ids.size() > max_request_ids_) {
    return fmt::format("our request {} lists {} identifiers, more than the {} a packet takes", outstanding_->rsn,
                       outstanding_->ids.size(), max_request_ids_);
  }
  size_t queued = 0, requested = 0, ending = 0, aside = 0;
  for (const auto& [id, life] : lives_) {
    if (life.uses.empty() && !life.blocked) return fmt::format("stream {}: a life without uses", id);
    if (skips_.has(id)) return fmt::format("stream {}: a skip kept apart from its life: {}", id, describe(id));
    if (life.uses.size() > 1 + kMaxAsidePerId) {
      return fmt::format("stream {}: {} uses kept aside, more than {}: {}", id, life.uses.size() - 1, kMaxAsidePerId, describe(id));
    }
    if (!life.uses.empty()) aside += life.uses.size() - 1;
    for (size_t k = 0; k < life.uses.size(); ++k) {
      const StreamUse& u = life.uses[k];
      // A request of the peer's that we performed (and answered so) ended every use it covers.
      if (life.peer_reset_tsn && u.first_in && *u.first_in <= *life.peer_reset_tsn && u.in != InState::Reset) {
        return fmt::format("stream {}: the peer's reset as of TSN {} is performed, and a use with its chunk {} is not ended: {}",
                           id, *life.peer_reset_tsn, *u.first_in, describe(id));
      }
      // What a FORWARD-TSN skipped of a use that begins after the reset of the one before lies
      // between that reset and the FORWARD-TSN's end, one TSN per message at least.
      if (k > 0 && u.skip && u.skip_by && life.uses[k - 1].in_end && !may_reach(Ssn(0), *u.skip, *life.uses[k - 1].in_end, *u.skip_by)) {
        return fmt::format("stream {}: a use that begins after the reset at {} keeps a skip up to SSN {} of a FORWARD-TSN to {}: {}",
                           id, *life.uses[k - 1].in_end, *u.skip, *u.skip_by, describe(id));
      }
      const bool front = k == 0;
      if (u.stream && u.stream->stream_identifier() != id) return fmt::format("stream {}: holds stream {}", id, u.stream->stream_identifier());
      if (!front && (u.offered || u.out != OutState::Idle)) {
        return fmt::format("stream {}: a use behind another is handed out: {}", id, describe(id));
      }
      if (front && u.out == OutState::Idle) return fmt::format("stream {}: the first use is not handed out: {}", id, describe(id));
      if (front && u.in == InState::Reset && (u.out == OutState::Reset || u.out == OutState::Refused)) {
        return fmt::format("stream {}: a use reset both ways is kept: {}", id, describe(id));
      }
      if (u.offered && !u.stream) return fmt::format("stream {}: handed out without a stream", id);
      if (u.in != InState::Open && !u.in_end) return fmt::format("stream {}: reset without a last TSN", id);
      if (!u.in_end && k + 1 < life.uses.size()) return fmt::format("stream {}: a use follows one not reset", id);
      if (u.in_end && u.last_in && *u.last_in > *u.in_end) {
        return fmt::format("stream {}: a chunk with TSN {} of a use the peer reset at {}", id, *u.last_in, *u.in_end);
      }
      if (k > 0 && u.first_in && !(*u.first_in > *life.uses[k - 1].in_end)) {
        return fmt::format("stream {}: a chunk with TSN {} of a use that follows the reset at {}", id, *u.first_in,
                           *life.uses[k - 1].in_end);
      }
      if (front && u.first_ssn_out && *u.first_ssn_out != life.unreset_ssn.value_or(Ssn(0))) {
        return fmt::format("stream {}: our messages begin at SSN {} on a direction the peer expects {} on", id,
                           *u.first_ssn_out, life.unreset_ssn.value_or(Ssn(0)));
      }
      if (front && life.previous_reset_tsn && u.first_out && !(*u.first_out > *life.previous_reset_tsn)) {
        return fmt::format("stream {}: our chunk with TSN {} of a use that follows our reset at {}", id, *u.first_out,
                           *life.previous_reset_tsn);
      }
      const size_t unsent = u.stream ? u.stream->unsent_messages_ : 0;
      if (u.out == OutState::AfterData && unsent == 0) return fmt::format("stream {}: waits for no data: {}", id, describe(id));
      if ((u.out == OutState::Queued || u.out == OutState::Requested) && unsent > 0) {
        return fmt::format("stream {}: reset with {} messages still queued", id, unsent);
      }
      if (!front && unsent > 0) return fmt::format("stream {}: a use kept aside has messages queued", id);
      // A refusal is one of the identifier only when the request listed it alone.
      if (u.out == OutState::Refused && u.out_listed != 1) {
        return fmt::format("stream {}: refused by a request that listed {} identifiers: {}", id, u.out_listed, describe(id));
      }
      if (u.out == OutState::Queued) ++queued;
      if (u.out == OutState::Requested) {
        ++requested;
        if (!outstanding_ || outstanding_->rsn != u.out_rsn || u.out_listed != outstanding_->ids.size()) {
          return fmt::format("stream {}: requested in no outstanding request", id);
        }
        if (u.last_out && *u.last_out > outstanding_->last_tsn) {
          return fmt::format("stream {}: our chunk with TSN {} after the reset at {}", id, *u.last_out, outstanding_->last_tsn);
        }
      }
      if (u.in == InState::Ending) ++ending;
    }
  }
  if (queued != queued_.size()) return fmt::format("{} uses wait for a request, {} listed", queued, queued_.size());
  if (requested != (outstanding_ ? outstanding_->ids.size() : 0)) {
    return fmt::format("{} uses are requested, the request lists {}", requested, outstanding_ ? outstanding_->ids.size() : 0);
  }
  size_t listed = 0;
  for (const auto& d : deferred_) listed += d.ids.size();
  if (ending != listed) return fmt::format("{} uses wait for the peer's reset, the waiting requests list {}", ending, listed);
  if (aside != aside_) return fmt::format("{} uses are kept aside, {} counted", aside, aside_);
  if (aside > max_aside()) return fmt::format("{} uses are kept aside, more than {}", aside, max_aside());
  return std::nullopt;
}

}  // namespace sctp::detail
