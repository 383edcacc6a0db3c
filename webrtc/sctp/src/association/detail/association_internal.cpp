#include "sctp/src/association/detail/association_internal.hpp"

#include <algorithm>
#include <cmath>

#include "util/src/log.hpp"
#include "util/src/rand.hpp"

namespace sctp {

const char* rtx_timer_name(RtxTimerId id) {
  switch (id) {
    case RtxTimerId::T1Init: return "T1-init";
    case RtxTimerId::T1Cookie: return "T1-cookie";
    case RtxTimerId::T2Shutdown: return "T2-shutdown";
    case RtxTimerId::T3Rtx: return "T3-rtx (DATA)";
    case RtxTimerId::Reconfig: return "Reconfig";
  }
  return "Unknown";
}

namespace detail {

namespace {
const std::shared_ptr<spdlog::logger>& log_internal() {
  static auto l = util::log::get("webrtc_sctp::association::association_internal");
  return l;
}
}  // namespace

void RtoManager::update_rto(uint64_t r) {
  if (no_update) return;
  if (srtt == 0) {
    srtt = r;
    rttvar = static_cast<double>(r) / 2.0;
  } else {
    double diff = std::fabs(static_cast<double>(srtt) - static_cast<double>(r));
    rttvar = (2.0 * diff + 6.0 * rttvar) / 8.0;
    srtt = (7 * srtt + r) / 8;
  }
  double v = static_cast<double>(srtt) + 4.0 * rttvar;
  uint64_t rto_v = v >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(v);
  computed_rto = std::clamp<uint64_t>(rto_v, kRtoMinMs, kRtoMaxMs);
  set_backoffs(0);
}

AssociationInternal::AssociationInternal(const Config& config)
    : shared(std::make_shared<AssociationShared>()), name(config.name), clock(config.clock ? config.clock : util::system_clock()) {
  max_receive_buffer_size = config.max_receive_buffer_size ? config.max_receive_buffer_size : kDefaultReceiveBuffer;
  shared->name = name;
  shared->max_message_size = config.max_message_size ? config.max_message_size : kDefaultMaxMessage;
  shared->max_payload_size = max_payload_size;
  shared->clock = clock;
  uint32_t initial = util::random_u32();
  if (initial == 0) initial = 1;
  const Tsn tsn(initial);
  // A verification tag of 0 is reserved for INIT packets; peers reject it.
  do {
    my_verification_tag = util::random_u32();
  } while (my_verification_tag == 0);
  my_next_tsn = tsn;
  lifecycle.set_my_first_rsn(initial);
  lifecycle.set_mtu(mtu);
  min_tsn2measure_rtt = tsn;
  cumulative_tsn_ack_point = tsn - 1;
  advanced_peer_tsn_ack_point = tsn - 1;
  // RFC 9260 7.2.1: min(4 MTU, max(2 MTU, 4,404 bytes)).
  cwnd = std::min(4 * mtu, std::max(2 * mtu, 4404u));
  last_advertised_rwnd = max_receive_buffer_size;
}

Packet AssociationInternal::new_packet(ChunkPtr c) const {
  Packet p;
  p.source_port = source_port;
  p.destination_port = destination_port;
  p.verification_tag = peer_verification_tag;
  p.chunks.push_back(std::move(c));
  return p;
}

void AssociationInternal::queue_sack() {
  Packet& p = control_queue.emplace_back();
  p.source_port = source_port;
  p.destination_port = destination_port;
  p.verification_tag = peer_verification_tag;
  p.chunks.push_back(make_sack());
}

void AssociationInternal::start_timer(RtxTimer& t) {
  // A running timer keeps its deadline: the clock is not read for it (T3 is started again for
  // every packet of data sent and every SACK).
  if (t.running) return;
  t.start(clock->now(), rto_mgr.rto);
  // T3 restarts with nearly every SACK, each time later than the sleeper's wake: the sleeper
  // finds it then.
  if (timer_wake && *timer_wake <= t.deadline) return;
  if (reschedule_timers) reschedule_timers();
}
void AssociationInternal::stop_timer(RtxTimer& t) { t.stop(); }

Result<void> AssociationInternal::send_init() {
  if (!stored_init) return std::unexpected(Error::Kind::ErrInitNotStoredToSend);
  source_port = kSctpPort;
  destination_port = kSctpPort;
  Packet p;
  p.source_port = kSctpPort;
  p.destination_port = kSctpPort;
  p.verification_tag = 0;
  p.chunks.push_back(std::make_unique<ChunkInit>(*stored_init));
  control_queue.push_back(std::move(p));
  request_flush();
  return {};
}

Result<void> AssociationInternal::send_cookie_echo() {
  if (!stored_cookie_echo) return std::unexpected(Error::Kind::ErrCookieEchoNotStoredToSend);
  control_queue.push_back(new_packet(std::make_unique<ChunkCookieEcho>(*stored_cookie_echo)));
  request_flush();
  return {};
}

void AssociationInternal::report_handshake(Result<void> r) {
  if (handshake_done) return;
  handshake_done = true;
  handshake_result = std::move(r);
  handshake_notify.notify_waiters();
  handshake_notify.notify_one();
}

// ---------------------------------------------------------------- streams

std::shared_ptr<Stream> AssociationInternal::make_peer_stream(uint16_t id) {
  if (!accepts_streams) return nullptr;
  return std::make_shared<Stream>(id, shared);
}

void AssociationInternal::apply(LifecycleEvents& events) {
  for (auto& e : events) {
    switch (e.kind) {
      case LifecycleEvent::Kind::Ended:
        e.stream->unregister();
        settle_accept_entry(e.stream);
        break;
      case LifecycleEvent::Kind::Offered:
        // It counts in the window while it waits for the user.
        if (!accepts_streams) break;
        e.stream->set_awaiting_accept(true);
        queue_for_accept(e.stream);
        break;
      case LifecycleEvent::Kind::Closed: e.stream->mark_closed(); break;
    }
  }
  events.clear();
}

void AssociationInternal::on_stream_closed(const Stream& s) {
  if (closed) return;
  lifecycle.local_close(s);
  if (lifecycle.has_queued()) request_flush();
}

void AssociationInternal::check_lifecycle() const {
  if constexpr (kCheckAccounting) {
    auto broken = lifecycle.check();
    // Our outstanding request is as of an acknowledgement the peer gave: it has all it covers.
    if (const auto& req = lifecycle.outstanding(); !broken && req && req->last_tsn > cumulative_tsn_ack_point) {
      broken = fmt::format("our request {} as of TSN {} is beyond the peer's cumulative acknowledgement {}", req->rsn,
                           req->last_tsn, cumulative_tsn_ack_point);
    }
    if (broken) {
      std::fprintf(stderr, "sctp [%s]: stream lifecycle broken: %s\n", name.c_str(), broken->c_str());
      std::abort();
    }
  }
}

void AssociationInternal::check_whole_kept(const std::vector<std::pair<Stream*, bool>>& whole) const {
  // Each use that held whole messages at an end that keeps them is still readable, and the
  // application holds it (it took it, and it was not kept aside) or can accept it.
  for (auto [s, was_aside] : whole) {
    const bool queued = std::any_of(accept_queue_.begin(), accept_queue_.end(),
                                    [&](const std::shared_ptr<Stream>& q) { return q.get() == s; });
    const bool held = !was_aside && !s->awaiting_accept_;
    if (s->reassembly_queue().is_readable() && (queued || held)) continue;
    std::fprintf(stderr, "sctp [%s]: stream %u held whole messages at the end and %s\n", name.c_str(),
                 unsigned{s->stream_identifier()},
                 s->reassembly_queue().is_readable() ? "was not handed out" : "dropped them");
    std::abort();
  }
}

std::optional<std::string> AssociationInternal::flight_fault() const {
  size_t outstanding = 0;
  size_t marked = 0;
  if (!inflight_queue.is_empty()) {
    for (Tsn t = inflight_queue.front_tsn();; ++t) {
      if (const ChunkPayloadData* c = inflight_queue.get(t)) {
        if (c->retransmit) ++marked;
        if (c->outstanding) {
          if (c->acked || c->retransmit || c->abandoned()) {
            return fmt::format("TSN {} counts in flight, yet it is {}", t,
                               c->acked ? "acknowledged" : c->retransmit ? "marked for retransmission" : "given up");
          }
          outstanding += c->user_data.size();
        }
      }
      if (t == inflight_queue.back_tsn()) break;
    }
  }
  if (outstanding != flight_size) {
    return fmt::format("the flight size is {}, the chunks outstanding hold {} (cwnd {})", flight_size, outstanding, cwnd);
  }
  if (marked != retransmit_marked) return fmt::format("{} chunks counted as marked for retransmission, {} are", retransmit_marked, marked);
  return std::nullopt;
}

void AssociationInternal::check_flight() const {
  if constexpr (kCheckAccounting) {
    if (auto broken = flight_fault()) {
      std::fprintf(stderr, "sctp [%s]: flight size out of balance: %s\n", name.c_str(), broken->c_str());
      std::abort();
    }
  }
}

void AssociationInternal::queue_for_accept(const std::shared_ptr<Stream>& s) {
  const uint16_t id = s->stream_identifier();
  if (auto live = accept_live_.find(id); live != accept_live_.end()) {
    // An earlier stream of this identifier still waits as if in use: it has been replaced.
    auto earlier = *live->second;
    settle_accept_entry(earlier);
  }
  accept_queue_.push_back(s);
  accept_live_[id] = std::prev(accept_queue_.end());
  accept_notify.notify_one();
}

void AssociationInternal::settle_accept_entry(const std::shared_ptr<Stream>& s) {
  auto live = accept_live_.find(s->stream_identifier());
  if (live == accept_live_.end() || *live->second != s) return;
  // Whole messages that arrived before the end are still announced and read.
  if (!s->reassembly_queue().is_readable()) accept_queue_.erase(live->second);
  accept_live_.erase(live);
}

std::shared_ptr<Stream> AssociationInternal::take_accepted() {
  if (accept_queue_.empty()) return nullptr;
  auto s = std::move(accept_queue_.front());
  if (auto live = accept_live_.find(s->stream_identifier());
      live != accept_live_.end() && live->second == accept_queue_.begin()) {
    accept_live_.erase(live);
  }
  accept_queue_.pop_front();
  s->set_awaiting_accept(false);  // the user holds it now
  return s;
}

util::awaitable<void> AssociationInternal::run_low_water_handlers() {
  auto due = std::move(low_water_streams);
  low_water_streams.clear();
  for (auto& s : due) co_await s->on_buffer_low();
}

uint32_t AssociationInternal::receive_window_credit() const {
  // The user data held, or what holding it really costs when that is the larger share: a peer
  // sending tiny fragments in large datagrams closes the window as early as one filling it.
  const size_t used = std::max(shared->reassembly_bytes, shared->reassembly_held / kHeldPerCreditByte);
  return used >= max_receive_buffer_size ? 0 : static_cast<uint32_t>(max_receive_buffer_size - used);
}

bool AssociationInternal::fits_gap_fill(size_t len, size_t cost) const {
  return shared->reassembly_bytes + len <= kGapFillWindows * size_t{max_receive_buffer_size} &&
         shared->reassembly_held + cost <= kHeldPerWindowByte * size_t{max_receive_buffer_size};
}

// ---------------------------------------------------------------- inbound

Result<void> AssociationInternal::handle_inbound(const util::Bytes& raw) {
  // Once the packet is handled, however that ends, the window's totals must be what the streams
  // hold (in the builds that check it).
  struct AccountingCheck {
    const AssociationInternal& a;
    ~AccountingCheck() {
      if constexpr (kCheckAccounting) {
        a.shared->check_accounting();
        a.check_lifecycle();
      }
    }
  } check{*this};
  auto p = Packet::unmarshal(raw);
  if (!p) {
    log_internal()->warn("[{}] unable to parse SCTP packet {}", name, p.error().message());
    return {};
  }
  if (auto c = p->check(); !c) {
    log_internal()->warn("[{}] failed validating packet {}", name, c.error().message());
    return {};
  }
  // The verification tag must be ours (RFC 4960 8.5); INIT carries 0 (checked above), and
  // ABORT and SHUTDOWN-COMPLETE with the T bit carry the peer's own tag.
  if (!p->chunks.empty()) {
    Chunk& first = *p->chunks.front();
    bool ok = p->verification_tag == my_verification_tag;
    if (auto* i = first.as<ChunkInit>(); i && !i->is_ack) ok = true;
    if (auto* a = first.as<ChunkAbort>(); a && a->t_bit) ok = ok || (p->verification_tag == peer_verification_tag && peer_verification_tag != 0);
    if (auto* sc = first.as<ChunkShutdownComplete>(); sc && sc->t_bit) ok = ok || (p->verification_tag == peer_verification_tag && peer_verification_tag != 0);
    if (!ok) {
      log_internal()->warn("[{}] dropping packet with verification tag {} (expected {})", name, p->verification_tag,
                           my_verification_tag);
      return {};
    }
  }
  // The datagram stays alive while a DATA chunk keeps a view of it: the chunks that do (those
  // not copied out, see handle_data) share its storage in what they count as held.
  size_t slices = 0;
  for (auto& c : p->chunks) {
    if (auto* d = c->as<ChunkPayloadData>(); d && keeps_datagram(d->user_data)) ++slices;
  }
  inbound_slice_share_ = slices > 0 ? (raw.storage_footprint() + slices - 1) / slices : 0;
  delayed_ack_triggered = false;
  immediate_ack_triggered = false;
  duplicate_in_packet = false;
  unknown_chunks_reported_ = false;
  const bool gap_before = !payload_queue.empty();
  const uint64_t datas_before = stats.n_datas;
  const uint64_t sacks_before = stats.n_sacks;
  for (auto& c : p->chunks) {
    auto r = handle_chunk(*p, *c);
    if (!r) {
      // Chunks of unknown type whose upper bits say "stop" end the packet, not the association.
      if (r.error().kind() == Error::Kind::ErrSilentlyDiscard) break;
      return r;
    }
    if (closed) return {};
  }
  // Data that the SACKs of this packet let go leaves now, before the next packet of the batch is
  // handled, as a stack that answers each packet in turn would send it: what a SACK frees is
  // outstanding before a later SACK of the batch starts fast recovery, so the recovery covers
  // it, and the window is judged by what is really in flight.
  if (stats.n_sacks != sacks_before) gather_after_sack();
  // While TSNs are missing, and for a packet that repeats what was received, every packet with
  // DATA gets its own SACK (RFC 9260 6.2, 6.7), even when many packets are handled before
  // anything is sent: the peer counts a miss indication per SACK, and its fast retransmit waits
  // for three. The packet that fills the last gap is acknowledged at once as well, so the peer
  // sees its recovery end without the delayed-ack wait.
  //
  // In-order traffic is acknowledged for every second packet, and packets handled together (one
  // read of the socket) share SACKs: the first SACK due in a batch goes out as of that packet,
  // and one more at the end of the batch covers whatever followed it. A batch of many packets
  // thus gets two SACKs, not one: a single lost SACK would otherwise leave a sender whose whole
  // window was in that batch nothing to go on but its retransmission timer.
  const bool had_data = stats.n_datas != datas_before;
  if (had_data && ack_mode != AckMode::AlwaysDelay && (gap_before || !payload_queue.empty() || duplicate_in_packet) &&
      sends_sacks()) {
    queue_sack();
    sack_sent_in_batch = true;
    request_flush();
  } else if (immediate_ack_triggered) {
    if (had_data && ack_mode == AckMode::Normal && !sack_sent_in_batch && sends_sacks()) {
      queue_sack();
      sack_sent_in_batch = true;
    } else {
      ack_state = AckState::Immediate;
      ack_timer.stop();
    }
    request_flush();
  } else if (delayed_ack_triggered && sack_sent_in_batch && ack_mode == AckMode::Normal) {
    ack_state = AckState::Immediate;
    ack_timer.stop();
    request_flush();
  } else if (delayed_ack_triggered) {
    ack_state = AckState::Delay;
    if (ack_timer.start(clock->now()) && reschedule_timers) reschedule_timers();
  }
  return {};
}

bool AssociationInternal::sends_sacks() const {
  switch (get_state()) {
    case AssociationState::Established:
    case AssociationState::ShutdownPending:
    case AssociationState::ShutdownReceived:
    case AssociationState::ShutdownSent: return true;
    default: return false;
  }
}

Result<void> AssociationInternal::handle_chunk(const Packet& p, Chunk& c) {
  if (auto r = c.check(); !r) return r;
  auto replies = c.as<ChunkUnknown>() ? handle_unknown_chunk(p, c) : dispatch_chunk(p, c);
  if (!replies) return std::unexpected(replies.error());
  if (!replies->empty()) {
    for (auto& r : *replies) {
      if (fit_errors_to_mtu(r)) control_queue.push_back(std::move(r));
    }
    request_flush();
  }
  return {};
}

bool AssociationInternal::fit_errors_to_mtu(Packet& reply) const {
  // What an ERROR reports comes from the peer's packet, whose size the peer chose: the ERROR keeps
  // the causes that fit a packet of our MTU, in their order, and leaves out any too large for it
  // (a cause quotes its chunk or parameter whole). One with nothing left is not sent.
  auto& chunks = reply.chunks;
  for (auto it = chunks.begin(); it != chunks.end();) {
    auto* e = (*it)->as<ChunkError>();
    if (!e) {
      ++it;
      continue;
    }
    size_t room = error_cause_room();
    std::erase_if(e->error_causes, [&](const ErrorCause& cause) {
      const size_t wire = cause.length() + padding_of(cause.length());
      if (wire > room) return true;
      room -= wire;
      return false;
    });
    it = e->error_causes.empty() ? chunks.erase(it) : std::next(it);
  }
  return !chunks.empty();
}

// Not a ChunkUnknown: the type code tells the class (see Chunk::as).
Result<std::vector<Packet>> AssociationInternal::dispatch_chunk(const Packet& p, Chunk& c) {
  using Replies = std::vector<Packet>;
  switch (c.type()) {
    case ChunkType::Init: return handle_init(p, static_cast<ChunkInit&>(c));
    case ChunkType::InitAck: return handle_init_ack(p, static_cast<ChunkInit&>(c));
    case ChunkType::Abort: {
      std::string causes;
      bool user = true;
      for (auto& e : static_cast<ChunkAbort&>(c).error_causes) {
        causes += " " + e.to_string();
        user = user && e.code == ErrorCauseCode::UserInitiatedAbort;
      }
      aborted_by_peer_user = user && !static_cast<ChunkAbort&>(c).error_causes.empty();
      if (aborted_by_peer_user) {
        log_internal()->info("[{}] the peer ended the association:{}", name, causes);
      } else {
        log_internal()->warn("[{}] received ABORT:{}", name, causes);
      }
      return std::unexpected(Error::Kind::ErrChunk);
    }
    case ChunkType::Error: {
      // An ERROR chunk reports a problem; it does not end the association (RFC 4960 3.3.10).
      std::string causes;
      for (auto& e : static_cast<ChunkError&>(c).error_causes) causes += " " + e.to_string();
      log_internal()->warn("[{}] received ERROR:{}", name, causes);
      return Replies{};
    }
    case ChunkType::Heartbeat: return handle_heartbeat(static_cast<ChunkHeartbeat&>(c));
    case ChunkType::CookieEcho: return handle_cookie_echo(static_cast<ChunkCookieEcho&>(c));
    case ChunkType::CookieAck: handle_cookie_ack(); return Replies{};
    case ChunkType::PayloadData: return handle_data(static_cast<ChunkPayloadData&>(c));
    case ChunkType::Sack: {
      if (auto r = handle_sack(static_cast<ChunkSelectiveAck&>(c)); !r) return std::unexpected(r.error());
      return Replies{};
    }
    case ChunkType::Reconfig: return handle_reconfig(static_cast<ChunkReconfig&>(c));
    case ChunkType::ForwardTsn: return handle_forward_tsn(static_cast<ChunkForwardTsn&>(c));
    case ChunkType::Shutdown: {
      if (auto r = handle_shutdown(static_cast<ChunkShutdown&>(c)); !r) return std::unexpected(r.error());
      return Replies{};
    }
    case ChunkType::ShutdownAck: handle_shutdown_ack(); return Replies{};
    case ChunkType::ShutdownComplete: handle_shutdown_complete(); return Replies{};
    default: return handle_unknown_chunk(p, c);
  }
}

namespace {
// What the upper two bits of a chunk type this side does not know ask for (RFC 4960 3.2): 00
// and 01 stop processing the packet, 10 and 11 skip the chunk; 01 and 11 report it.
bool unknown_chunk_handled(const Chunk& c) { return c.as<ChunkUnknown>() && c.type() != ChunkType::HeartbeatAck; }
bool unknown_chunk_reported(const Chunk& c) {
  return unknown_chunk_handled(c) && ((static_cast<uint8_t>(c.type()) >> 6) & 1) != 0;
}
bool unknown_chunk_stops_packet(const Chunk& c) {
  return unknown_chunk_handled(c) && (static_cast<uint8_t>(c.type()) >> 6) <= 1;
}
}  // namespace

Result<std::vector<Packet>> AssociationInternal::handle_unknown_chunk(const Packet& p, const Chunk& c) {
  const auto typ = c.type();
  // A HEARTBEAT-ACK answers a heartbeat this side never sends: nothing to do.
  if (typ == ChunkType::HeartbeatAck) return std::vector<Packet>{};
  const uint8_t bits = static_cast<uint8_t>(typ) >> 6;
  if ((bits == 1 || bits == 3) && !unknown_chunks_reported_) {
    // The first of the packet's chunks to report reports them all.
    unknown_chunks_reported_ = true;
    auto e = unrecognized_chunks_error(p, c);
    if (!e) return std::unexpected(e.error());
    if (*e) {
      control_queue.push_back(new_packet(std::move(*e)));
      request_flush();
    }
  }
  // 00 and 01: stop processing the packet; 10 and 11: skip the chunk (RFC 4960 3.2).
  if (bits <= 1) return std::unexpected(Error::Kind::ErrSilentlyDiscard);
  return std::vector<Packet>{};
}

Result<std::unique_ptr<ChunkError>> AssociationInternal::unrecognized_chunks_error(const Packet& p, const Chunk& c) const {
  // The unknown chunks of a packet that ask to be reported are reported in one ERROR chunk, an
  // "Unrecognized Chunk Type" cause each, made when the first of them is handled (`c`): it lists
  // the ones processed after it too, up to the first whose type stops the packet. A packet of many
  // such chunks gets one ERROR, not an ERROR (and a packet) per chunk. The ERROR fits a packet of
  // our MTU: it lists the chunks that fit, in their order; a chunk too large to be quoted whole
  // within it is not reported (a cause holds its chunk whole). None that fits: no ERROR.
  auto e = std::make_unique<ChunkError>();
  size_t room = error_cause_room();
  auto add = [&](const Chunk& u) -> Result<void> {
    const size_t cause = 4 + 4 + u.value_length();
    const size_t wire = cause + padding_of(cause);
    if (wire > room) return {};
    auto raw = u.marshal();
    if (!raw) return std::unexpected(raw.error());
    e->error_causes.push_back(ErrorCause{ErrorCauseCode::UnrecognizedChunkType, std::move(*raw)});
    room -= wire;
    return {};
  };
  auto made = [&]() -> std::unique_ptr<ChunkError> {
    if (e->error_causes.empty()) return nullptr;
    return std::move(e);
  };
  const auto at = std::find_if(p.chunks.begin(), p.chunks.end(), [&](const ChunkPtr& x) { return x.get() == &c; });
  if (at == p.chunks.end()) {
    if (auto r = add(c); !r) return std::unexpected(r.error());
    return made();
  }
  for (auto it = at; it != p.chunks.end(); ++it) {
    if (room < 8) break;  // not even an empty chunk fits any more
    if (unknown_chunk_reported(**it)) {
      if (auto r = add(**it); !r) return std::unexpected(r.error());
    }
    if (unknown_chunk_stops_packet(**it)) break;
  }
  return made();
}

// ---------------------------------------------------------------- handshake

std::vector<Packet> AssociationInternal::handle_init(const Packet& p, const ChunkInit& c) {
  auto state = get_state();
  if (state != AssociationState::Closed && state != AssociationState::CookieWait &&
      state != AssociationState::CookieEchoed) {
    // A late or duplicated INIT must not tear down an established association.
    log_internal()->warn("[{}] ignoring INIT in state {}", name, association_state_name(state));
    return {};
  }
  my_max_num_inbound_streams = std::min(my_max_num_inbound_streams, c.num_inbound_streams);
  my_max_num_outbound_streams = std::min(my_max_num_outbound_streams, c.num_outbound_streams);
  peer_verification_tag = c.initiate_tag;
  source_port = p.destination_port;
  destination_port = p.source_port;
  peer_last_tsn = c.initial_tsn - 1;
  lifecycle.set_peer_first_rsn(c.initial_tsn.value());
  if (!peer_window_known) {
    rwnd = c.advertised_receiver_window_credit;
    ssthresh = rwnd;
    peer_window_known = true;
  }
  for (auto& prm : c.params) {
    if (auto* ext = prm->as<ParamSupportedExtensions>()) {
      for (auto t : ext->chunk_types) {
        if (t == ChunkType::ForwardTsn) use_forward_tsn = true;
      }
    } else if (prm->as<ParamForwardTsnSupported>()) {
      use_forward_tsn = true;
    }
  }
  if (!use_forward_tsn) log_internal()->warn("[{}] not using ForwardTSN (on init)", name);
  if (!my_cookie) my_cookie = ParamStateCookie::random();
  auto ack = std::make_unique<ChunkInit>();
  ack->is_ack = true;
  ack->initiate_tag = my_verification_tag;
  ack->advertised_receiver_window_credit = max_receive_buffer_size;
  ack->initial_tsn = my_next_tsn;
  ack->num_outbound_streams = my_max_num_outbound_streams;
  ack->num_inbound_streams = my_max_num_inbound_streams;
  ack->params.push_back(my_cookie->clone());
  ack->add_supported_extensions();
  std::vector<Packet> out;
  out.push_back(new_packet(std::move(ack)));
  return out;
}

Result<std::vector<Packet>> AssociationInternal::handle_init_ack(const Packet& p, const ChunkInit& c) {
  if (get_state() != AssociationState::CookieWait) return std::vector<Packet>{};
  // Validate everything before anything of the INIT-ACK is taken over.
  if (source_port != p.destination_port || destination_port != p.source_port) {
    log_internal()->warn("[{}] handle_init_ack: port mismatch", name);
    return std::vector<Packet>{};
  }
  const ParamStateCookie* cookie = nullptr;
  bool fwd = false;
  for (auto& prm : c.params) {
    if (auto* sc = prm->as<ParamStateCookie>()) {
      cookie = sc;
    } else if (auto* ext = prm->as<ParamSupportedExtensions>()) {
      for (auto t : ext->chunk_types) {
        if (t == ChunkType::ForwardTsn) fwd = true;
      }
    } else if (prm->as<ParamForwardTsnSupported>()) {
      fwd = true;
    }
  }
  if (!cookie) return std::unexpected(Error::Kind::ErrInitAckNoCookie);

  my_max_num_inbound_streams = std::min(my_max_num_inbound_streams, c.num_inbound_streams);
  my_max_num_outbound_streams = std::min(my_max_num_outbound_streams, c.num_outbound_streams);
  peer_verification_tag = c.initiate_tag;
  peer_last_tsn = c.initial_tsn - 1;
  lifecycle.set_peer_first_rsn(c.initial_tsn.value());
  rwnd = c.advertised_receiver_window_credit;
  ssthresh = rwnd;
  peer_window_known = true;
  stop_timer(t1init);
  stored_init.reset();
  if (fwd) use_forward_tsn = true;
  if (!use_forward_tsn) log_internal()->warn("[{}] not using ForwardTSN (on initAck)", name);
  ChunkCookieEcho ce;
  ce.cookie = util::Bytes::copy_from(cookie->cookie.span());
  stored_cookie_echo = std::move(ce);
  if (auto r = send_cookie_echo(); !r) return std::unexpected(r.error());
  start_timer(t1cookie);
  set_state(AssociationState::CookieEchoed);
  return std::vector<Packet>{};
}

std::vector<Packet> AssociationInternal::handle_cookie_echo(const ChunkCookieEcho& c) {
  if (!my_cookie) return {};
  bool match = c.cookie.size() == my_cookie->cookie.size() &&
               std::memcmp(c.cookie.data(), my_cookie->cookie.data(), c.cookie.size()) == 0;
  if (!match) return {};
  auto state = get_state();
  std::vector<Packet> out;
  if (state == AssociationState::Closed || state == AssociationState::CookieWait || state == AssociationState::CookieEchoed) {
    stop_timer(t1init);
    stored_init.reset();
    stop_timer(t1cookie);
    stored_cookie_echo.reset();
    set_state(AssociationState::Established);
    report_handshake({});
  } else if (state != AssociationState::Established) {
    return {};
  }
  out.push_back(new_packet(std::make_unique<ChunkCookieAck>()));
  return out;
}

void AssociationInternal::handle_cookie_ack() {
  if (get_state() != AssociationState::CookieEchoed) return;
  stop_timer(t1cookie);
  stored_cookie_echo.reset();
  set_state(AssociationState::Established);
  report_handshake({});
}

std::vector<Packet> AssociationInternal::handle_heartbeat(const ChunkHeartbeat& c) {
  if (c.params.empty()) return {};
  auto* info = c.params.front()->as<ParamHeartbeatInfo>();
  if (!info) {
    log_internal()->warn("[{}] failed to handle Heartbeat, no ParamHeartbeatInfo", name);
    return {};
  }
  auto ack = std::make_unique<ChunkHeartbeatAck>();
  ack->params.push_back(std::make_unique<ParamHeartbeatInfo>(util::Bytes::copy_from(info->heartbeat_information.span())));
  std::vector<Packet> out;
  out.push_back(new_packet(std::move(ack)));
  return out;
}

// ---------------------------------------------------------------- timers

void AssociationInternal::on_retransmission_timeout(RtxTimerId id, uint32_t n) {
  switch (id) {
    case RtxTimerId::T1Init: (void)send_init(); break;
    case RtxTimerId::T1Cookie: (void)send_cookie_echo(); break;
    case RtxTimerId::T2Shutdown:
      if (get_state() == AssociationState::ShutdownSent) {
        will_send_shutdown = true;
        request_flush();
      } else if (get_state() == AssociationState::ShutdownAckSent) {
        will_send_shutdown_ack = true;
        request_flush();
      }
      break;
    case RtxTimerId::T3Rtx: {
      ++stats.n_t3_timeouts;
      // RFC 9260 6.3.3 E2: the RTO doubles, and stays so until the next measurement.
      rto_mgr.back_off();
      // An expiry for a chunk sent while the peer had room for it is an error whatever the peer's
      // window does later: no zero-window probe timed out (track_closed_window).
      if (auto* first = inflight_queue.is_empty() ? nullptr : inflight_queue.get(cumulative_tsn_ack_point + 1);
          first && room_since_sent_ == first->tsn) {
        if (!room_errors_ || room_errors_->tsn != first->tsn) room_errors_ = RoomErrors{first->tsn, 0};
        ++room_errors_->count;
      }
      // RFC 4960 7.2.3: a time-out halves the window and restarts from one MTU.
      ssthresh = std::max(cwnd / 2, 4 * mtu);
      cwnd = mtu;
      partial_bytes_acked = 0;
      in_fast_recovery = false;
      if (use_forward_tsn) advance_abandoned_ack_point();
      // Every chunk neither acknowledged nor given up is marked for retransmission; a message
      // given up here takes all of its fragments out of the flight (apply_partial_reliability).
      // Nothing counts in flight afterwards, so the earliest chunk marked leaves first, within the
      // window of one MTU.
      inflight_queue.for_each([&](ChunkPayloadData& c) {
        c.fast_retransmitted = false;
        if (!c.acked && !c.abandoned()) {
          mark_retransmit(c);
          apply_partial_reliability(c, true);
        }
      });
      if (use_forward_tsn) advance_abandoned_ack_point();
      request_flush();
      break;
    }
    case RtxTimerId::Reconfig:
      will_retransmit_reconfig = true;
      request_flush();
      break;
  }
}

void AssociationInternal::on_retransmission_failure(RtxTimerId id) {
  log_internal()->error("[{}] retransmission failure: {}", name, rtx_timer_name(id));
  switch (id) {
    case RtxTimerId::T1Init: report_handshake(std::unexpected(Error::Kind::ErrHandshakeInitAck)); break;
    case RtxTimerId::T1Cookie: report_handshake(std::unexpected(Error::Kind::ErrHandshakeCookieEcho)); break;
    default: break;
  }
  // The peer is unreachable: the association ends (RFC 4960 8.1, 8.2).
  close(Error::other(fmt::format("retransmission failure: {}", rtx_timer_name(id))));
}

void AssociationInternal::on_ack_timeout() {
  ++stats.n_ack_timeouts;
  ack_state = AckState::Immediate;
  request_flush();
}

std::optional<util::Instant> AssociationInternal::next_timer_deadline() const {
  std::optional<util::Instant> next;
  auto consider = [&](bool running, util::Instant d) {
    if (running && (!next || d < *next)) next = d;
  };
  for (const RtxTimer* t : {&t1init, &t1cookie, &t2shutdown, &t3rtx, &treconfig}) consider(t->running, t->deadline);
  consider(ack_timer.running, ack_timer.deadline);
  return next;
}

void AssociationInternal::fire_due_timers() {
  const auto now = clock->now();
  for (RtxTimer* t : {&t1init, &t1cookie, &t2shutdown, &t3rtx, &treconfig}) {
    if (closed) return;
    if (!t->running || t->deadline > now) continue;
    uint32_t n = ++t->n;
    if (t->max_retrans == 0 || n <= t->max_retrans) {
      on_retransmission_timeout(t->id, n);
      // The callback may have stopped or restarted the timer; back off only the same run. T3 runs
      // on with the association's RTO, which the expiry has doubled (it stays so for the next
      // start too); the other timers back off on their own.
      if (t->running && t->n == n) {
        if (t->id == RtxTimerId::T3Rtx) t->rto = rto_mgr.rto;
        const uint64_t ms = t->id == RtxTimerId::T3Rtx ? rto_mgr.rto : rtx_interval_ms(t->rto, t->backoff());
        t->deadline = now + std::chrono::milliseconds(ms);
      }
    } else {
      t->running = false;
      on_retransmission_failure(t->id);
    }
  }
  if (!closed && ack_timer.running && ack_timer.deadline <= now) {
    ack_timer.running = false;
    on_ack_timeout();
  }
}

// ---------------------------------------------------------------- shutdown and close

bool AssociationInternal::begin_shutdown() {
  if (closed) return false;
  switch (get_state()) {
    case AssociationState::Established:
      // RFC 9260 9.2: no new data from the user; what is queued and in flight is delivered first.
      if (inflight_queue.is_empty() && shared->pending_queue.empty()) {
        will_send_shutdown = true;
        set_state(AssociationState::ShutdownSent);
      } else {
        set_state(AssociationState::ShutdownPending);
      }
      request_flush();
      return true;
    case AssociationState::ShutdownPending:
    case AssociationState::ShutdownReceived:
    case AssociationState::ShutdownSent:
    case AssociationState::ShutdownAckSent: return true;  // an end under way
    default: return false;
  }
}

std::optional<Packet> AssociationInternal::user_abort_packet() const {
  if (closed || peer_verification_tag == 0) return std::nullopt;
  auto abort = std::make_unique<ChunkAbort>();
  abort->error_causes.push_back(ErrorCause{ErrorCauseCode::UserInitiatedAbort, util::Bytes()});
  return new_packet(std::move(abort));
}

Result<void> AssociationInternal::handle_shutdown(const ChunkShutdown& c) {
  auto state = get_state();
  if (state == AssociationState::ShutdownSent) {
    peer_data_final = true;
    will_send_shutdown_ack = true;
    set_state(AssociationState::ShutdownAckSent);
    request_flush();
    return {};
  }
  if (state != AssociationState::Established && state != AssociationState::ShutdownPending &&
      state != AssociationState::ShutdownReceived) {
    return {};
  }
  peer_data_final = true;
  // RFC 9260 9.2: no new data is taken from our user; what is queued and in flight is still
  // delivered, and the SHUTDOWN-ACK follows once the peer has acknowledged all of it. (In our own
  // close, shutdown-pending, the SHUTDOWN that follows ends it as before.)
  if (state == AssociationState::Established) {
    set_state(AssociationState::ShutdownReceived);
    shared->pending_queue.stop_taking();
  }
  // The chunk's Cumulative TSN Ack acknowledges our chunks as a SACK's would: what the peer has
  // needs no retransmission time-out to be known.
  ChunkSelectiveAck ack;
  ack.cumulative_tsn_ack = c.cumulative_tsn_ack;
  if (auto r = handle_sack(ack, false); !r) return r;
  if (get_state() == AssociationState::ShutdownReceived && inflight_queue.is_empty() && shared->pending_queue.empty()) {
    will_send_shutdown_ack = true;
    set_state(AssociationState::ShutdownAckSent);
  }
  request_flush();
  return {};
}

void AssociationInternal::handle_shutdown_ack() {
  auto state = get_state();
  if (state == AssociationState::ShutdownSent || state == AssociationState::ShutdownAckSent) {
    peer_data_final = true;  // it answers our SHUTDOWN once all it sent is acknowledged
    stop_timer(t2shutdown);
    will_send_shutdown_complete = true;
    request_flush();
  }
}

void AssociationInternal::handle_shutdown_complete() {
  if (get_state() == AssociationState::ShutdownAckSent) {
    stop_timer(t2shutdown);
    close();
  }
}

void AssociationInternal::close(std::optional<Error> reason) {
  if (closed) return;
  closed = true;
  set_state(AssociationState::Closed);
  log_internal()->debug(
      "[{}] association counters: datas_in={} dups_in={} refused_in={} sacks_in={} sacks_out={} t3={} fast_rtx={} "
      "ack_timeouts={}",
      name, stats.n_datas, stats.n_dup_datas, stats.n_refused_datas, stats.n_sacks, stats.n_sacks_out,
      stats.n_t3_timeouts, stats.n_fast_retrans, stats.n_ack_timeouts);
  for (RtxTimer* t : {&t1init, &t1cookie, &t2shutdown, &t3rtx, &treconfig}) t->stop();
  ack_timer.stop();
  if (reason && !shared->close_error) shared->close_error = reason;
  report_handshake(std::unexpected(reason ? *reason : Error(Error::Kind::ErrAssociationClosedBeforeConn)));
  // Every use ends. What arrived whole is read at an orderly end, and at a failure once the
  // peer's data was final (its SHUTDOWN came: it counts what we acknowledged delivered, and only
  // the last steps of the end failed); otherwise the uses go with what they hold. The peer's uses
  // kept aside (the use of their identifier before them was not closed both ways yet, our reset
  // of it unanswered) are then handed out: what we acknowledged of them is read, then their end.
  const bool keep_whole = !reason || peer_data_final;
  std::vector<const Stream*> aside;
  if (keep_whole && accepts_streams) {
    lifecycle.for_each_stream([&](const Stream& s) {
      if (lifecycle.current(s.stream_identifier()) != &s) aside.push_back(&s);
    });
  }
  std::sort(aside.begin(), aside.end());
  auto streams = lifecycle.clear();
  auto is_aside = [&](const std::shared_ptr<Stream>& s) {
    return std::binary_search(aside.begin(), aside.end(), static_cast<const Stream*>(s.get()));
  };
  // The uses holding whole messages, and whether each is kept aside (checked builds only).
  std::vector<std::pair<Stream*, bool>> whole;
  if constexpr (kCheckAccounting) {
    for (auto& s : streams) {
      if (keep_whole && s->reassembly_queue().is_readable()) whole.emplace_back(s.get(), is_aside(s));
    }
  }
  auto end_use = [&](const std::shared_ptr<Stream>& s) {
    s->unregister(reason, peer_data_final);
    settle_accept_entry(s);
    s->mark_closed();
  };
  // The uses the application holds first: their accept entries are settled before a next use of
  // their identifier takes one.
  for (auto& s : streams) {
    if (!is_aside(s)) end_use(s);
  }
  for (auto& s : streams) {
    if (!is_aside(s)) continue;
    if (s->reassembly_queue().is_readable()) {
      s->set_awaiting_accept(true);
      queue_for_accept(s);
    }
    end_use(s);
  }
  if constexpr (kCheckAccounting) check_whole_kept(whole);
  shared->pending_queue.close();
  // No stream will be accepted any more: accept_stream ends once it has taken those still queued.
  accepts_streams = false;
  accept_notify.notify_waiters();
  accept_notify.notify_one();
  request_flush();
  if (stop_tasks) stop_tasks();
  closed_notify.notify_waiters();
  closed_notify.notify_one();
}

}  // namespace detail
}  // namespace sctp
