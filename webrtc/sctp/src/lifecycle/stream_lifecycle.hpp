// The life of every stream identifier of an association, in one place: for each identifier the
// uses it carries (a use is one stream: opened by us, or begun by the peer's DATA), each use's two
// directions with their resets (RFC 6525), and the requests that reset them, ours and the peer's.
//
// A use of an identifier is closed when both of its directions are reset: ours by a request of
// ours the peer performed, the peer's by a request of the peer's that we performed. Only then is
// the identifier handed to another use of ours (Association::open_stream); a use the peer begins
// meanwhile (its DATA after the Sender's Last TSN of its reset, RFC 6525 5.2.2, or a reset of its
// own as of a later TSN, which may come before that DATA) is kept aside and handed to the
// application once the use before it is closed. So no chunk of a later use ever leaves, or is
// delivered, inside the reset of an earlier one.
//
// What a peer can make us keep is bounded: the requests waiting for their data, the answers
// remembered, the uses kept aside (per identifier, and in all: a peer may begin a next use only
// of an identifier whose reset our one outstanding request carries); what a FORWARD-TSN skipped
// on an identifier without a life takes a few bytes of a table the identifier space bounds. What
// would go beyond a bound is not taken, so that the peer sends it again: nothing taken is lost.
//
// Our direction of a use is reset once the messages queued on it have left the send queue and the
// peer has acknowledged them cumulatively, in the next request of ours, as of that acknowledgement:
// the peer has all the data the request covers and performs it at once (some peers mishandle a
// request they must keep "in progress"). DATA of other streams goes on leaving meanwhile. One
// request is outstanding at a time, and each lists at most as many identifiers as fit a packet.
// A refusal of a request that lists several identifiers is no refusal of each (a peer may refuse
// a request for its size alone): they are listed again in requests of half its size, and no
// later request lists more, until one alone is refused. The peer's requests are numbered and
// answered in order; one whose data has not all arrived waits ("in progress") and is performed
// once it has.
//
// The association asks and tells; this holds no timers, does no I/O and owns no queue of chunks:
// what the association must do as a result (end a stream's reading, hand a stream to the
// application, report a stream closed) comes back as events.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "sctp/src/chunk/chunk.hpp"
#include "sctp/src/lifecycle/skip_table.hpp"
#include "sctp/src/param/param.hpp"
#include "sctp/src/sequence_numbers.hpp"
#include "sctp/src/stream/stream.hpp"

namespace sctp::detail {

// Our direction of a use.
enum class OutState : uint8_t {
  Idle,       // not handed out yet (the peer's next use, kept aside): nothing sent, nothing owed
  Open,       // its messages are sent
  AfterData,  // to be reset once its queued messages have left
  Queued,     // to be listed in our next request
  Requested,  // listed in our request in flight
  Reset,      // the peer performed our request
  Refused,    // the peer refused our request: the identifier is not used again by us
};
// The peer's direction of a use.
enum class InState : uint8_t {
  Open,    // the peer sends on it
  Ending,  // the peer reset it as of a TSN not all received yet: its request waits
  Reset,   // the peer's request is performed
};
const char* out_state_name(OutState s);
const char* in_state_name(InState s);

// One use of an identifier.
struct StreamUse {
  // None until the use's first DATA makes it (a use the peer began: only a reset or a FORWARD-TSN
  // of it arrived so far).
  std::shared_ptr<Stream> stream;
  InState in = InState::Open;
  OutState out = OutState::Idle;
  bool offered = false;  // opened by our application, or handed to it for accept
  // The Sender's Last TSN of the peer's request that resets the peer's direction: chunks after it
  // belong to the next use.
  std::optional<Tsn> in_end;
  // The last ordered message a FORWARD-TSN skipped before the use had a stream, and that
  // FORWARD-TSN's new cumulative TSN (the skipped messages lie at or before it).
  std::optional<Ssn> skip;
  std::optional<Tsn> skip_by;
  uint32_t out_rsn = 0;  // our request that resets our direction (Requested)
  uint32_t out_listed = 0;  // how many identifiers that request lists (Requested, Refused)
  std::optional<Tsn> out_end;  // that request's Sender's Last TSN
  // The TSNs of its chunks, received and sent (the invariants are checked against them).
  std::optional<Tsn> first_in, last_in, first_out, last_out;
  // The sequence number its stream's ordered messages to the peer began at, once handed out.
  std::optional<Ssn> first_ssn_out;
};

// What the association does after a call.
struct LifecycleEvent {
  enum class Kind : uint8_t {
    Ended,    // the peer's direction is reset: the stream's reader ends after what arrived whole
    Offered,  // the use is handed to the application (accept)
    Closed,   // both directions are reset: the use is over
  };
  Kind kind;
  std::shared_ptr<Stream> stream;
};
using LifecycleEvents = std::vector<LifecycleEvent>;
// The uses of one identifier: almost always one, kept in place.
using StreamUses = boost::container::small_vector<StreamUse, 1>;

// A request of ours to reset our outgoing direction of some identifiers.
struct OurResetRequest {
  uint32_t rsn = 0;
  // The peer's cumulative acknowledgement of our DATA when the request was taken: it covers every
  // chunk of the listed uses.
  Tsn last_tsn;
  std::vector<uint16_t> ids;
  // The peer's answers "in progress" to this request. It had all our data up to last_tsn when the
  // request left, so nothing of ours holds it back.
  uint32_t held = 0;
};

struct TestAccess;

class StreamLifecycle {
 public:
  // The peer's requests kept waiting for their data at once; one more is answered "request
  // already in progress" and not taken (the peer sends it again later).
  static constexpr size_t kMaxDeferred = 32;
  // The answers kept for the peer's latest request numbers, for a request sent again to get the
  // same answer; an older number is answered "bad sequence number".
  static constexpr size_t kRememberedAnswers = 32;
  // The peer's next uses of one identifier kept aside behind its first use. A peer begins a next
  // use only once it has performed our reset of the use before, so it has at most one aside while
  // our answer is on the way (the bound leaves room for one more); a DATA chunk, a reset request
  // or a FORWARD-TSN that would need more is not taken (the peer sends it again).
  static constexpr size_t kMaxAsidePerId = 2;
  // The identifiers one request of ours lists at most in a packet of `mtu` bytes: the common
  // header, the chunk's and the parameter's, and two bytes per identifier.
  static constexpr size_t max_ids_for_mtu(size_t mtu) { return mtu > kRequestFixed ? (mtu - kRequestFixed) / 2 : 1; }

  // The association's MTU: our requests list at most max_ids_for_mtu(mtu) identifiers (take_request
  // is given the association's own bound, which check() holds against this one), and at most
  // twice as many uses are kept aside in all.
  void set_mtu(size_t mtu) { max_request_ids_ = max_ids_for_mtu(mtu); }
  size_t max_request_ids() const { return max_request_ids_; }
  // The identifiers our requests list at most since the peer refused a request of several (half
  // the smallest one it refused, rounded up); SIZE_MAX until then.
  size_t refused_request_bound() const { return request_bound_; }
  size_t max_aside() const { return 2 * max_request_ids_; }
  // The peer's next uses kept aside now (in all).
  size_t aside() const { return aside_; }
  // What FORWARD-TSNs skipped on identifiers without a life, kept for their first use.
  size_t skip_records() const { return skips_.size(); }

  // ---- numbering ----
  void set_my_first_rsn(uint32_t rsn) { my_next_rsn_ = rsn; }
  void set_peer_first_rsn(uint32_t rsn) { peer_next_rsn_ = rsn; }
  uint32_t my_next_rsn() const { return my_next_rsn_; }
  uint32_t peer_next_rsn() const { return peer_next_rsn_; }

  // ---- the uses the application sees ----
  // The stream of `id` the application holds (opened, or handed over for accept), until the use
  // is closed both ways; null when there is none.
  Stream* current(uint16_t id) const;
  std::shared_ptr<Stream> current_shared(uint16_t id) const;
  // Whether no use of `id` is alive: nothing of the identifier is being used or reset.
  bool is_free(uint16_t id) const { return find(id) == nullptr; }
  // Whether the use of `id` in hand goes on numbering its messages from an earlier use whose
  // reset the peer refused (the peer's receiver takes them as one sequence).
  bool numbered_on(uint16_t id) const {
    const Life* life = find(id);
    return life && life->unreset_ssn.has_value();
  }
  // The identifiers with a life (in use, being reset, or refused).
  size_t size() const { return lives_.size(); }
  bool empty() const { return lives_.empty(); }
  // Nothing is waiting: no reset queued, requested or deferred on either side.
  bool settled() const { return queued_.empty() && !outstanding_ && deferred_.empty(); }

  enum class Refusal : uint8_t {
    None,
    InUse,      // a use is open
    Resetting,  // the previous use is not reset both ways yet
    Refused,    // the peer refused to reset our direction of the previous use
  };
  // Whether our application may open a use of `id` now.
  Refusal open_refusal(uint16_t id) const;
  // Our application opens `s` (open_refusal was None).
  void open(std::shared_ptr<Stream> s);

  // ---- the peer's DATA and FORWARD-TSN ----
  // The stream of the use that a chunk of the peer's on `id` with TSN `tsn` belongs to; null when
  // the use has no stream yet (the chunk would make it).
  Stream* stream_for(uint16_t id, Tsn tsn) const;
  // The chunk is kept: its use (made if the chunk begins one) and the use's stream (made with
  // `make` when it has none). Null when `make` makes none: nothing is recorded then.
  template <class Make>
  Stream* take_chunk(uint16_t id, Tsn tsn, Make&& make, LifecycleEvents& events);
  // Whether a FORWARD-TSN that moves the peer's cumulative TSN from `from` to `new_cum`, naming
  // `streams`, may be applied: the next uses it would make kept aside fit the bounds. Asked before
  // anything of it is applied; when not, none of it is (the cumulative TSN does not move, and the
  // peer sends it again).
  bool forward_tsn_fits(Tsn from, Tsn new_cum, const std::vector<ChunkForwardTsnStream>& streams) const;
  // A FORWARD-TSN that moves the cumulative TSN from `from` to `new_cum` skipped the ordered
  // messages of `id` up to `ssn`: the stream of the use they belonged to, or null when that use
  // has no stream yet (the skip is kept for it) or is over (the skip is dropped). The skipped
  // messages lie in the TSNs the FORWARD-TSN passes, so they belong to a use that has chunks there
  // and may have come that far in its sequence: one that begins after the reset of a use before
  // it ends there never takes a skip of that earlier use.
  Stream* forward_ssn(uint16_t id, Tsn from, Tsn new_cum, Ssn ssn);
  // The same for every entry of a FORWARD-TSN: the stream of each entry's use, or null. Each entry
  // is judged on where the uses stood before the FORWARD-TSN, since what another entry of it
  // skipped lies in the same TSNs: a peer may name each use of an identifier apart (the next use's
  // last message given up, and the last of the use before it), in either order, and the next use
  // then never counts the TSNs of its own skipped messages twice to take the earlier use's skip.
  std::vector<Stream*> forward_tsn(Tsn from, Tsn new_cum, const std::vector<ChunkForwardTsnStream>& streams);
  // Calls f(Stream&) for every stream that may still receive (its peer's direction not reset).
  template <class F>
  void for_each_receiving(F&& f) const;
  // The stream of this use of `id` if it is one the identifier still has, else null.
  Stream* stream_of_use(uint16_t id, uint64_t use) const;
  // Calls f(Stream&) for every stream of every use.
  template <class F>
  void for_each_stream(F&& f) const;

  // ---- the peer's requests ----
  // The peer resets its outgoing direction of the listed identifiers: the answer. "Performed"
  // when done at once, "in progress" when it waits for its data (perform_due performs it),
  // "request already in progress" (not taken) when it would go beyond a bound.
  ReconfigResult peer_reset_request(const ParamOutgoingResetRequest& r, Tsn peer_last_tsn, LifecycleEvents& events);
  // A request of a kind this side does not carry out: denied, its number used up (or, sent
  // again, its earlier answer).
  ReconfigResult peer_other_request(uint32_t rsn);
  // Performs, in order, the waiting requests whose data has all arrived; their numbers go to
  // `performed` (each to be answered "performed").
  void perform_due(Tsn peer_last_tsn, std::vector<uint32_t>& performed, LifecycleEvents& events);
  // Whether perform_due would perform one (asked for every chunk taken while requests wait).
  bool due(Tsn peer_last_tsn) const { return !deferred_.empty() && deferred_.front().last_tsn <= peer_last_tsn; }
  size_t deferred() const { return deferred_.size(); }

  // ---- our requests ----
  // Our application closes `s` (both halves): our direction is reset once its queued messages
  // have left.
  void local_close(const Stream& s);
  // A message of `use` on `id` left the send queue with the TSNs first..last (in flight, or given
  // up before it was sent).
  void message_left(uint16_t id, uint64_t use, Tsn first, Tsn last);
  // A reset of ours waits for the next request.
  bool has_queued() const { return !queued_.empty(); }
  size_t queued() const { return queued_.size(); }
  const std::optional<OurResetRequest>& outstanding() const { return outstanding_; }
  // Our next request, as of the peer's cumulative acknowledgement `acked`, listing at most `max_ids`
  // of the waiting resets whose uses' chunks it covers; null when one is outstanding or none of
  // the waiting resets is covered yet.
  const OurResetRequest* take_request(Tsn acked, size_t max_ids);
  enum class Answer : uint8_t {
    Ignored,  // not the answer to our outstanding request
    Retry,    // to be sent again later
    Done,     // the request is over (performed, or refused)
    Split,    // refused while it listed several identifiers: they wait for smaller requests
  };
  // The peer answered our request `rsn`. An identifier it refused goes to `refused` when the
  // request listed it alone; a refusal of a request that lists several sends them back to wait
  // for smaller requests (Split).
  Answer our_request_answered(uint32_t rsn, ReconfigResult result, LifecycleEvents& events,
                              std::vector<uint16_t>& refused);
  // The peer answered our outstanding request "in progress" although it has all the data the
  // request covers: how many such answers it has had so far, this one included.
  uint32_t note_held_answer() { return outstanding_ ? ++outstanding_->held : 0; }

  // ---- the end ----
  // The association ends: every stream of every use, once; nothing is kept.
  std::vector<std::shared_ptr<Stream>> clear();

  // The first invariant that does not hold, if any (a walk over every identifier).
  std::optional<std::string> check() const;
  // A fault found on the way (checked where it is cheap), if any; cleared by reading it.
  std::optional<std::string> take_fault() { return std::exchange(fault_, std::nullopt); }

  // The state of `id`'s uses, for tests and logs ("none" when free): "front in/out, ...".
  std::string describe(uint16_t id) const;
  const StreamUses* uses(uint16_t id) const;

 private:
  friend struct TestAccess;
  struct Life {
    // The uses not yet closed both ways, oldest first; the first is the one the application
    // holds, the others are the peer's next uses, kept aside.
    StreamUses uses;
    // The Sender's Last TSN of our request that reset the previous use: the next use's chunks
    // come after it.
    std::optional<Tsn> previous_reset_tsn;
    // Our reset of the previous use was refused: we do not use the identifier again.
    bool blocked = false;
    // Our direction was never reset (the peer refused our request): the peer still expects this
    // sequence number next from us, so the use it begins next goes on from it.
    std::optional<Ssn> unreset_ssn;
    // The latest Sender's Last TSN of the peer's requests listing the identifier that we
    // performed, while a use has a chunk up to it: every such use's peer's direction is reset.
    std::optional<Tsn> peer_reset_tsn;
  };
  struct Deferred {
    uint32_t rsn;
    Tsn last_tsn;
    std::vector<uint16_t> ids;     // the identifiers whose use it ends (each once)
    std::vector<uint16_t> listed;  // every identifier it lists (each once)
  };
  // The common header, the RECONFIG chunk's header and the request parameter's fixed part.
  static constexpr size_t kRequestFixed = 12 + 4 + 16;
  // place() gives this index when the chunk would begin a use beyond the bounds.
  static constexpr size_t kNoRoom = SIZE_MAX;
  // skip_target gives this index when no use takes the skip.
  static constexpr size_t kNoUse = SIZE_MAX - 1;

  // The life of `id`, if any (the last one found is remembered: chunks of one stream come in runs).
  Life* find(uint16_t id) const { return found_ && found_id_ == id ? found_ : find_in_table(id); }
  Life* find_in_table(uint16_t id) const;
  // The life of `id`, made if it has none (with a first use when a FORWARD-TSN skipped some of
  // its messages before).
  Life& life_of(uint16_t id) {
    if (Life* life = find(id)) return *life;
    return new_life(id);
  }
  Life& new_life(uint16_t id);
  void erase(uint16_t id);
  // The index in life.uses of the use a chunk with TSN `tsn` belongs to; uses.size() when it
  // begins a new one.
  static size_t route(const Life& life, Tsn tsn);
  // The index in `life`'s uses (uses.size(): a new one) of the use whose messages up to `ssn` a
  // FORWARD-TSN from `from` to `to` skips; kNoUse when none of them can hold it (the use it skips
  // is over). `life` null: the identifier has no use, kNoUse when its next one cannot hold it.
  size_t skip_target(const Life* life, uint16_t id, Tsn from, Tsn to, Ssn ssn) const;
  // A FORWARD-TSN to `new_cum` skipped the ordered messages of `id` up to `ssn` in the use at `k`
  // (skip_target's answer, asked before anything of the FORWARD-TSN was applied): as forward_ssn.
  Stream* skip_in(uint16_t id, size_t k, Tsn new_cum, Ssn ssn);
  // The use at `k` (k == uses.size(): a new one) of `id`, made if needed; kNoRoom when a new one
  // would be kept aside beyond the bounds (nothing is made then).
  std::pair<Life*, size_t> place(uint16_t id, Tsn tsn);
  // A new use at the back of `life`'s uses for a chunk of the peer's: its index, or kNoRoom.
  size_t begin_use(Life& life);
  // Whether the peer's request with the Re-configuration Response Sequence Number `response_rsn`
  // was sent after our request that resets our direction of `u` reached the peer (it carries that
  // request's number or a later one of ours, RFC 6525 4.1).
  bool saw_our_reset(const StreamUse& u, uint32_t response_rsn) const;
  // The index in `life`'s uses of the use the peer's request as of `last`, carrying
  // `response_rsn`, resets; uses.size() when it resets a new one.
  size_t reset_target(const Life& life, Tsn last, uint32_t response_rsn) const;
  // Whether each of `ids` (each named once) whose reset as of `last`, carrying `response_rsn`,
  // goes to a new use may get one kept aside: within the bound per identifier and in all.
  bool next_uses_fit(std::span<const uint16_t> ids, Tsn last, uint32_t response_rsn) const;
  // Whether `life`, with the uses it has, may keep one more aside.
  bool room_aside(const Life& life) const {
    return life.uses.size() <= kMaxAsidePerId && aside_ < max_aside();
  }
  // A new use at the back of `life`'s uses: the first (handed out) or one kept aside.
  StreamUse& add_use(Life& life);
  // A use got its stream.
  void stream_made(Life& life, size_t k, LifecycleEvents& events);
  // The front use's stream is handed out: its ordered messages to the peer begin where our
  // direction stands.
  static void start_sending(Life& life);
  // Closes what is closed both ways at the front of `id`'s uses and hands out the next one.
  void advance(uint16_t id, LifecycleEvents& events);
  // Our direction of the front use is to be reset.
  void want_reset(uint16_t id, StreamUse& u);
  void perform(const Deferred& d, LifecycleEvents& events);
  ReconfigResult repeated_result(uint32_t rsn) const;
  void take_peer_rsn(ReconfigResult result);
  void note_fault(std::string what);
  // The peer's request as of `last_tsn` listing `id` is performed.
  void note_peer_reset(uint16_t id, Tsn last_tsn);
  // The uses of `life` left hold no chunk up to the peer's performed reset: it is forgotten.
  void forget_peer_reset(Life& life);

  std::unordered_map<uint16_t, Life> lives_;
  // The last life found (elements of an unordered_map keep their place until erased).
  mutable uint16_t found_id_ = 0;
  mutable Life* found_ = nullptr;
  // Identifiers whose front use waits for our next request, in the order they became due.
  std::deque<uint16_t> queued_;
  std::optional<OurResetRequest> outstanding_;
  uint32_t my_next_rsn_ = 0;
  // The peer's requests: the next number expected, how many it has used, the answers to the
  // latest ones, and those waiting for their data (in order).
  uint32_t peer_next_rsn_ = 0;
  uint32_t peer_rsns_taken_ = 0;
  std::deque<std::pair<uint32_t, ReconfigResult>> answers_;
  std::deque<Deferred> deferred_;
  SkipTable skips_;
  size_t aside_ = 0;  // uses behind the first of their identifier
  size_t max_request_ids_ = max_ids_for_mtu(1228);  // until set_mtu: the association's default MTU
  size_t request_bound_ = SIZE_MAX;
  std::optional<std::string> fault_;
};

inline size_t StreamLifecycle::route(const Life& life, Tsn tsn) {
  // The first use whose peer's direction is not known to end before this TSN.
  for (size_t k = 0; k < life.uses.size(); ++k) {
    const auto& end = life.uses[k].in_end;
    if (!end || tsn <= *end) return k;
  }
  return life.uses.size();
}

inline Stream* StreamLifecycle::stream_for(uint16_t id, Tsn tsn) const {
  const Life* life = find(id);
  if (!life) return nullptr;
  const size_t k = route(*life, tsn);
  return k < life->uses.size() ? life->uses[k].stream.get() : nullptr;
}

inline StreamUse& StreamLifecycle::add_use(Life& life) {
  StreamUse& u = life.uses.emplace_back();
  if (life.uses.size() == 1) {
    u.out = OutState::Open;
  } else {
    ++aside_;
  }
  return u;
}

inline std::pair<StreamLifecycle::Life*, size_t> StreamLifecycle::place(uint16_t id, Tsn tsn) {
  Life& life = life_of(id);
  const size_t k = route(life, tsn);
  if (k < life.uses.size()) return {&life, k};
  return {&life, begin_use(life)};
}

template <class Make>
Stream* StreamLifecycle::take_chunk(uint16_t id, Tsn tsn, Make&& make, LifecycleEvents& events) {
  auto [life, k] = place(id, tsn);
  if (k == kNoRoom) return nullptr;  // not taken: the peer sends it again
  StreamUse& u = life->uses[k];
  if (!u.stream) {
    u.stream = make();
    if (!u.stream) {
      // Nothing is kept: a use made for this chunk alone goes again (a skip it holds goes back
      // to the table).
      if (!u.in_end && !u.offered && (!u.skip || (life->uses.size() == 1 && !life->blocked))) {
        if (u.skip) skips_.note(id, *u.skip);
        life->uses.erase(life->uses.begin() + static_cast<std::ptrdiff_t>(k));
        if (k > 0) --aside_;
        if (life->uses.empty() && !life->blocked) erase(id);
      }
      return nullptr;
    }
    stream_made(*life, k, events);
  }
  StreamUse& v = life->uses[k];
  if (k > 0 && life->uses[k - 1].in_end && !(tsn > *life->uses[k - 1].in_end)) {
    note_fault(fmt::format("stream {}: a chunk of a later use has TSN {}, not after {}", id, tsn, *life->uses[k - 1].in_end));
  }
  if (!v.first_in || tsn < *v.first_in) v.first_in = tsn;
  if (!v.last_in || tsn > *v.last_in) v.last_in = tsn;
  return v.stream.get();
}

template <class F>
void StreamLifecycle::for_each_receiving(F&& f) const {
  for (const auto& [id, life] : lives_) {
    for (const auto& u : life.uses) {
      if (u.stream && u.in != InState::Reset) f(*u.stream);
    }
  }
}

template <class F>
void StreamLifecycle::for_each_stream(F&& f) const {
  for (const auto& [id, life] : lives_) {
    for (const auto& u : life.uses) {
      if (u.stream) f(*u.stream);
    }
  }
}

}  // namespace sctp::detail
