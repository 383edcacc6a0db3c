// The data path: inbound DATA and SACK generation, SACK processing with congestion control,
// outbound gathering, partial reliability, stream reset and FORWARD-TSN.
#include <unordered_map>

#include "sctp/src/association/detail/association_internal.hpp"
#include "util/src/byteorder.hpp"
#include "util/src/log.hpp"

namespace sctp::detail {

namespace {
const std::shared_ptr<spdlog::logger>& log_data() {
  static auto l = util::log::get("webrtc_sctp::association::association_internal");
  return l;
}
uint32_t sat_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }
uint32_t sat_sub(uint64_t a, uint64_t b) {
  return a > b ? static_cast<uint32_t>(std::min<uint64_t>(a - b, UINT32_MAX)) : 0;
}
}  // namespace

// ---------------------------------------------------------------- inbound DATA

Result<std::vector<Packet>> AssociationInternal::handle_data(ChunkPayloadData& c) {
  ++stats.n_datas;
  if (c.user_data.empty()) {
    // RFC 4960 6.2: DATA without user data is answered with an ABORT ("No User Data").
    auto abort = std::make_unique<ChunkAbort>();
    std::vector<uint8_t> tsn(4);
    util::store_be32(tsn.data(), c.tsn.value());
    abort->error_causes.push_back(ErrorCause{ErrorCauseCode::NoUserData, util::Bytes(std::move(tsn))});
    abort_packet = new_packet(std::move(abort));
    return std::unexpected(Error::other("received DATA chunk without user data"));
  }
  const Tsn tsn = c.tsn;
  bool is_dup = tsn <= peer_last_tsn || payload_queue.has(tsn);
  if (is_dup) {
    ++stats.n_dup_datas;
    if (payload_queue.dup_tsn().size() < kMaxDupTsns) payload_queue.dup_tsn().push_back(tsn);
    duplicate_in_packet = true;
    // A duplicate means our SACK was lost or late: answer at once (RFC 4960 6.2).
    immediate_ack_triggered = true;
  } else if (Tsn::forward_distance(peer_last_tsn, tsn) > kMaxTsnAhead) {
    log_data()->warn("[{}] dropping DATA with TSN {} far beyond the cumulative TSN {}", name, tsn, peer_last_tsn);
  } else {
    // The chunk's stream: the use of the identifier it belongs to (the next one after a reset of
    // the peer's that it follows), if that use has a stream yet.
    Stream* known = lifecycle.stream_for(c.stream_identifier, tsn);
    // What keeping the chunk costs counts against the window: a small payload is copied out of a
    // large datagram rather than keep all of it alive, and a stream that holds nothing yet (or is
    // still to be made) adds its own cost.
    const size_t len = c.user_data.size();
    const bool copy = !keeps_datagram(c.user_data);
    const size_t held = kHeldChunkOverhead + (copy ? util::Bytes::footprint_of_copy(len) : inbound_slice_share_);
    const size_t cost = held + (known ? known->cost_of_first_hold() : Stream::footprint(name));
    // Only what fits the window we advertised is kept (RFC 4960 6.2): the bytes held for
    // reassembly count against it, wherever in the TSN space a chunk lands. The next TSN in
    // sequence is taken while any credit is left, so delivery can always go on, and beyond the
    // window while TSNs after it are held: a window used up by what arrived beyond a gap would
    // otherwise turn the chunks that fill the gap away for good, and the association would fail
    // on its timers. Those chunks have a bounded allowance of their own (fits_gap_fill). A chunk
    // that is not taken makes no stream.
    const uint32_t credit = receive_window_credit();
    const bool next = tsn == peer_last_tsn + 1;
    const bool accept = next ? credit > 0 || (!payload_queue.empty() && fits_gap_fill(len, cost)) : credit >= len;
    if (accept) {
      Stream* stream = lifecycle.take_chunk(
          c.stream_identifier, tsn, [&] { return make_peer_stream(c.stream_identifier); }, lifecycle_events_);
      if (!lifecycle_events_.empty()) apply(lifecycle_events_);
      if (!stream) return std::vector<Packet>{};
      // The next TSN in sequence needs no bookkeeping beyond the cumulative TSN.
      const bool in_sequence = payload_queue.empty() && next;
      if (!in_sequence) payload_queue.push(tsn, peer_last_tsn);
      // A stream whose read half is shut keeps nothing: its TSN is taken, its data let go.
      if (stream->takes_data()) {
        if (copy) c.user_data = util::Bytes::copy_from(c.user_data.span());
        c.held_footprint = static_cast<uint32_t>(std::min<size_t>(held, UINT32_MAX));
        auto& rq = stream->reassembly_queue();
        const AssociationShared::QueueUse before(*stream);
        bool complete = rq.push(std::move(c));
        shared->track_reassembly(before, *stream);
        if (complete && rq.is_readable()) stream->notify_readable();
      }
      if (in_sequence) peer_last_tsn = tsn;
    } else {
      ++stats.n_refused_datas;
    }
  }
  return advance_peer_last_tsn(c.immediate_sack);
}

std::vector<Packet> AssociationInternal::advance_peer_last_tsn(bool immediate) {
  std::vector<Packet> replies;
  while (auto last = payload_queue.pop_run(peer_last_tsn + 1)) peer_last_tsn = *last;
  // The peer's resets that waited for this data are performed, in order.
  if (lifecycle.due(peer_last_tsn)) {
    std::vector<uint32_t> performed;
    lifecycle.perform_due(peer_last_tsn, performed, lifecycle_events_);
    apply(lifecycle_events_);
    for (auto rsn : performed) replies.push_back(reconfig_response(rsn, ReconfigResult::SuccessPerformed));
    if (lifecycle.has_queued()) request_flush();
  }
  const bool loss = !payload_queue.empty();
  if (ack_mode == AckMode::AlwaysDelay ||
      (ack_mode == AckMode::Normal && ack_state != AckState::Immediate && !immediate && !loss)) {
    if (ack_state == AckState::Idle) {
      delayed_ack_triggered = true;
    } else {
      immediate_ack_triggered = true;
    }
  } else {
    immediate_ack_triggered = true;
  }
  return replies;
}

std::unique_ptr<ChunkSelectiveAck> AssociationInternal::make_sack() {
  ack_timer.stop();
  ack_state = AckState::Idle;
  ++stats.n_sacks_out;
  auto sack = std::make_unique<ChunkSelectiveAck>();
  sack->cumulative_tsn_ack = peer_last_tsn;
  sack->advertised_receiver_window_credit = receive_window_credit();
  last_advertised_rwnd = sack->advertised_receiver_window_credit;
  // One block per run of TSNs received beyond the cumulative TSN, as far as offsets reach (the
  // first blocks when there are more than a SACK takes): the cost is that of the gaps, not of
  // the span of TSNs they cover.
  for (const auto& run : payload_queue.runs()) {
    if (sack->gap_ack_blocks.size() >= kMaxGapBlocks) break;
    const uint32_t start = Tsn::forward_distance(peer_last_tsn, run.first);
    if (start > 0xFFFF) break;
    const uint32_t end = std::min<uint32_t>(Tsn::forward_distance(peer_last_tsn, run.last), 0xFFFF);
    sack->gap_ack_blocks.push_back({static_cast<uint16_t>(start), static_cast<uint16_t>(end)});
  }
  auto& dups = payload_queue.dup_tsn();
  sack->duplicate_tsn.assign(dups.begin(), dups.end());
  dups.clear();
  return sack;
}

void AssociationInternal::append_sack_if_due(std::vector<Packet>& out, std::vector<Packet>* data) {
  // A SACK goes out when it is due; one that waits for the delayed-ack timer goes earlier when
  // DATA leaves anyway (RFC 4960 6.2 allows acknowledging sooner, never later).
  const bool data_leaves = data && !data->empty();
  if (ack_state != AckState::Immediate && !(ack_state == AckState::Delay && data_leaves)) return;
  auto sack = make_sack();
  if (data_leaves) {
    // Bundled ahead of the DATA of the first packet that has room (control chunks come before
    // DATA in a packet, RFC 4960 6.10): one packet fewer for the peer to take.
    Packet& first = data->front();
    size_t size = Packet::kCommonHeaderSize;
    for (const auto& c : first.chunks) size += 4 + c->value_length() + padding_of(c->value_length());
    if (size + 4 + sack->value_length() <= mtu) {
      first.chunks.insert(first.chunks.begin(), std::move(sack));
      return;
    }
  }
  out.push_back(new_packet(std::move(sack)));
}

// ---------------------------------------------------------------- SACK processing

void AssociationInternal::sample_rtt(const ChunkPayloadData& c) {
  auto now = clock->now();
  if (now < c.sent_at) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.sent_at).count();
  rto_mgr.update_rto(static_cast<uint64_t>(ms));
}

// Whether the acknowledgement of a chunk measures the round trip (RFC 9260 6.3.1 C4, C5): only a
// chunk sent once, and neither marked for retransmission since (by T3, fast retransmit or a
// closed window's probe: what acknowledges it may come long after its time-out) nor given up,
// and once per round trip: the first chunk sent after the last measurement, or later.
static bool measures_rtt(const ChunkPayloadData& c, Tsn min_tsn2measure_rtt) {
  return c.nsent == 1 && !c.retransmit && !c.abandoned() && !(c.tsn < min_tsn2measure_rtt);
}

Result<void> AssociationInternal::handle_sack(const ChunkSelectiveAck& s, bool window) {
  const auto state = get_state();
  if (state != AssociationState::Established && state != AssociationState::ShutdownPending &&
      state != AssociationState::ShutdownReceived) {
    return {};
  }
  if (window) ++stats.n_sacks;
  const Tsn cum = s.cumulative_tsn_ack;
  if (cum < cumulative_tsn_ack_point) return {};
  // A SACK for a TSN never sent (or half the space away) is bogus: drop it.
  if (!(cum <= my_next_tsn - 1)) {
    log_data()->warn("[{}] SACK acknowledges unsent TSN {} (next {})", name, cum, my_next_tsn);
    return {};
  }
  // Whether the window was in use (RFC 9260 7.2.1, 7.2.2): the data outstanding before this
  // SACK, or when data last left if several SACKs are handled before anything is sent again (a
  // peer's SACKs read in one batch), since the earlier ones of the batch have already taken
  // theirs off the flight.
  const size_t flight_before = std::max(flight_size, flight_at_send);
  const uint32_t cwnd_before = cwnd;
  // Bytes released per use of a stream; a SACK names few, so a short list in reused storage.
  auto& released = sack_released_;
  released.clear();
  auto release = [&](const ChunkPayloadData& c, size_t n, uint64_t messages = 0) {
    const uint64_t use = c.flags ? c.flags->stream_use : 0;
    for (auto& r : released) {
      if (r.use == use && r.id == c.stream_identifier) {
        r.bytes += static_cast<int64_t>(n);
        r.messages += messages;
        return;
      }
    }
    released.push_back({c.stream_identifier, use, static_cast<int64_t>(n), messages});
  };
  uint32_t bytes_acked = 0;
  bool have_htna = false;
  Tsn htna;  // highest TSN newly acknowledged by this SACK
  // When the newest of the chunks newly acknowledged left: a chunk sent again before it and still
  // missing was lost again.
  std::optional<util::Instant> newest_acked_sent;
  auto note_htna = [&](Tsn tsn, util::Instant sent) {
    if (!have_htna || tsn > htna) htna = tsn;
    have_htna = true;
    if (!newest_acked_sent || sent > *newest_acked_sent) newest_acked_sent = sent;
  };
  bool cum_advanced = false;

  for (Tsn i = cumulative_tsn_ack_point + 1; i <= cum && i != cumulative_tsn_ack_point; ++i) {
    auto c = inflight_queue.pop(i);
    if (!c) {
      // The in-flight queue holds every TSN after the ack point up to my_next_tsn - 1.
      log_data()->warn("[{}] SACK: TSN {} not in flight", name, i);
      break;
    }
    cum_advanced = true;
    if (c->retransmit) --retransmit_marked;
    // A message is acknowledged for good once the cumulative ack passes its last chunk.
    const uint64_t ended = c->ending_fragment ? 1 : 0;
    if (c->acked && ended) release(*c, 0, ended);
    if (!c->acked) {
      size_t n = c->user_data.size();
      if (c->outstanding) flight_size -= n;
      bytes_acked += static_cast<uint32_t>(n);
      release(*c, n, ended);
      note_htna(i, c->sent_at);
      if (measures_rtt(*c, min_tsn2measure_rtt)) {
        min_tsn2measure_rtt = my_next_tsn;
        sample_rtt(*c);
      }
    }
  }
  if (cum_advanced) cumulative_tsn_ack_point = cum;

  // Gap blocks cover at most what is in flight; overlapping or repeated blocks are walked once.
  uint32_t max_off = 0;
  if (!inflight_queue.is_empty() && inflight_queue.back_tsn() > cum) max_off = Tsn::forward_distance(cum, inflight_queue.back_tsn());
  uint32_t walked = 0;
  for (auto& g : s.gap_ack_blocks) {
    uint32_t start = std::max<uint32_t>({g.start, 1u, walked + 1});
    uint32_t end = std::min<uint32_t>(g.end, max_off);
    if (start > end) continue;
    walked = end;
    // `walked` ends as the offset of the highest TSN the SACK reports received: what it leaves
    // out below that is reported missing.
    for (uint32_t off = start; off <= end; ++off) {
      const Tsn tsn = cum + off;
      auto* c = inflight_queue.get(tsn);
      if (!c || c->acked) continue;
      const bool measures = measures_rtt(*c, min_tsn2measure_rtt);
      if (c->retransmit) {
        c->retransmit = false;
        --retransmit_marked;
      }
      bool was_outstanding = c->outstanding;
      c->outstanding = false;
      size_t n = inflight_queue.mark_as_acked(tsn);
      if (was_outstanding) flight_size -= n;
      bytes_acked += static_cast<uint32_t>(n);
      release(*c, n);
      note_htna(tsn, c->sent_at);
      if (measures) {
        min_tsn2measure_rtt = my_next_tsn;
        sample_rtt(*c);
      }
    }
  }

  if (have_htna) clear_error_counts();

  // The peer's window: what it advertises less what is still on the way (RFC 4960 6.2.1).
  if (window) {
    rwnd = sat_sub(s.advertised_receiver_window_credit, flight_size);
    track_closed_window(s.advertised_receiver_window_credit);
  } else {
    // No window in the chunk: the one last advertised, less what is still outstanding.
    rwnd = sat_add(rwnd, bytes_acked);
  }

  // Fast retransmit (RFC 9260 7.2.4): a chunk reported missing by three SACKs is resent. A miss
  // counts for a chunk below the highest TSN newly acknowledged, and in fast recovery, when the
  // SACK moves the cumulative TSN, for every chunk it reports missing (the SACK for a repaired
  // chunk may acknowledge nothing above a later loss, which would otherwise wait for T3). For a
  // chunk already sent again by fast retransmit a miss counts only when chunks that left after
  // that resend are newly acknowledged: its resend was lost too, and three such reports resend it
  // once more instead of waiting for the retransmission timer.
  const bool recovery_advance = in_fast_recovery && cum_advanced && walked > 0;
  const Tsn highest_reported = cum + walked;
  if (have_htna && !s.gap_ack_blocks.empty()) {
    bool marked = false;
    inflight_queue.for_each([&](ChunkPayloadData& c) {
      if (c.acked || c.retransmit || c.abandoned()) return;
      const bool missed = c.fast_retransmitted ? c.sent_at < *newest_acked_sent
                                               : c.tsn < htna || (recovery_advance && c.tsn < highest_reported);
      if (!missed) return;
      if (++c.miss_indicator == 3) {
        c.miss_indicator = 0;
        c.fast_retransmitted = true;
        mark_retransmit(c);
        apply_partial_reliability(c, true);
        ++stats.n_fast_retrans;
        marked = true;
      }
    });
    if (marked) {
      fast_rtx_pending = true;
      if (!in_fast_recovery) {
        in_fast_recovery = true;
        fast_recover_exit_point = my_next_tsn - 1;
        ssthresh = std::max(cwnd / 2, 4 * mtu);
        cwnd = ssthresh;
        partial_bytes_acked = 0;
      }
    }
  }
  if (in_fast_recovery && !(cumulative_tsn_ack_point < fast_recover_exit_point)) in_fast_recovery = false;

  if (cum_advanced) {
    if (inflight_queue.is_empty()) {
      stop_timer(t3rtx);
    } else {
      // The earliest outstanding TSN was acknowledged: restart T3 (RFC 4960 6.3.2 R3).
      stop_timer(t3rtx);
      start_timer(t3rtx);
    }
  }
  // Window growth (RFC 9260 7.2.1, 7.2.2), never in fast recovery and only when the window was
  // in use: slow start on a SACK that moves the cumulative TSN, congestion avoidance counting
  // every byte newly acknowledged, by gap blocks too.
  if (!in_fast_recovery && cwnd == cwnd_before) {
    const bool in_use = flight_before + mtu >= cwnd;
    if (cwnd <= ssthresh) {
      if (cum_advanced && in_use) {
        // At most an MTU per SACK; a SACK that acknowledges many packets at once (a peer that
        // answers a batch with one) counts as the SACKs for every second packet would.
        const uint32_t full = mtu > Packet::kCommonHeaderSize + 32 ? mtu - Packet::kCommonHeaderSize - 16 : 16;
        const uint64_t sacks = std::max<uint64_t>(1, (uint64_t{bytes_acked} + 2 * full - 1) / (2 * full));
        const uint32_t most = static_cast<uint32_t>(std::min<uint64_t>(sacks * mtu, UINT32_MAX));
        cwnd = sat_add(cwnd, std::min(bytes_acked, most));
      }
    } else {
      partial_bytes_acked = sat_add(partial_bytes_acked, bytes_acked);
      if (partial_bytes_acked >= cwnd) {
        if (in_use) {
          partial_bytes_acked -= cwnd;
          cwnd = sat_add(cwnd, mtu);
        } else {
          partial_bytes_acked = cwnd;  // what a window not in use acknowledges is not saved up
        }
      }
    }
  }
  if (cum_advanced && flight_size == 0) partial_bytes_acked = 0;

  for (auto& r : released) {
    if (auto s = lifecycle.current_shared(r.id); s && s->use() == r.use) {
      if (s->release_buffer(r.bytes, r.messages)) low_water_streams.push_back(std::move(s));
    } else if (Stream* old = lifecycle.stream_of_use(r.id, r.use)) {
      (void)old->release_buffer(r.bytes, r.messages);
    } else if (Stream* gone = shared->live_stream_of_use(r.use)) {
      // A use that left the table (reset, closed): its own count goes down, and nothing is run.
      (void)gone->release_buffer(r.bytes, r.messages);
    }
  }

  if (use_forward_tsn) {
    if (advanced_peer_tsn_ack_point < cumulative_tsn_ack_point) advanced_peer_tsn_ack_point = cumulative_tsn_ack_point;
    advance_abandoned_ack_point();
  }

  bool transition = false;
  if (!inflight_queue.is_empty()) {
    start_timer(t3rtx);
  } else if (state == AssociationState::ShutdownPending && shared->pending_queue.empty()) {
    will_send_shutdown = true;
    set_state(AssociationState::ShutdownSent);
    transition = true;
  } else if (state == AssociationState::ShutdownReceived && shared->pending_queue.empty()) {
    will_send_shutdown_ack = true;
    set_state(AssociationState::ShutdownAckSent);
    transition = true;
  }
  acked_since_gather += bytes_acked;
  if (cum_advanced || bytes_acked > 0 || transition || will_send_forward_tsn || retransmit_marked > 0) request_flush();
  return {};
}

void AssociationInternal::track_closed_window(uint32_t advertised) {
  const std::optional<Tsn> probe_before = closed_window_probe_;
  closed_window_probe_.reset();
  ChunkPayloadData* first = inflight_queue.is_empty() ? nullptr : inflight_queue.get(cumulative_tsn_ack_point + 1);
  if (!first || first->acked || first->abandoned()) return;
  const bool room_before = room_since_sent_ == first->tsn;
  if (advertised < first->user_data.size()) {
    // The peer has no room for the earliest chunk outstanding (RFC 9260 6.1 A: its window is
    // smaller than the chunk), which thus probes a closed window. A receiver may keep its window
    // closed for as long as it likes; one that goes on acknowledging is there, and the probes it
    // leaves unanswered are no errors. The timer keeps its back-off, and a peer that falls silent
    // ends the association after as many unanswered expiries as any other. The expiries that
    // timed out a send the peer had room for stay counted (room_errors_): that send was no probe.
    closed_window_probe_ = first->tsn;
    if (t3rtx.running) t3rtx.forgive(room_errors_of(first->tsn));
    return;
  }
  room_since_sent_ = first->tsn;
  if (probe_before == first->tsn && !room_before) {
    // The window opened and the probe is still not acknowledged: the peer dropped it while its
    // window was closed (RFC 9260 6.2). It goes again now, with the data that waited, instead of
    // when the backed-off timer ends (up to RTO.max later), and the timer runs from the RTO
    // backed off by the expiries that count only: the rest of its back-off was the closed
    // window's, not the path's. The expiries that count stay counted, and this send has room: a
    // peer that leaves it unanswered too gains nothing by closing its window again.
    mark_retransmit(*first);
    rto_mgr.set_backoffs(std::min(rto_mgr.backoffs, t3rtx.n));
    restart_t3();
  }
}

void AssociationInternal::clear_error_counts() {
  // Every expiry counted so far stops counting (RFC 9260 8.1; RFC 6525 5.1.1 counts the RECONFIG
  // timer's among them), the T3 expiries a closed window did not forgive too. The intervals keep
  // backing off from where they are: that is each timer's own rule (RFC 9260 6.3.3).
  room_errors_.reset();
  for (RtxTimer* t : {&t3rtx, &treconfig}) {
    if (t->running) t->forgive();
  }
}

void AssociationInternal::restart_t3() {
  if (!t3rtx.running) {
    start_timer(t3rtx);
    return;
  }
  t3rtx.restart_counted(clock->now(), rto_mgr.rto);
  if (reschedule_timers && !(timer_wake && *timer_wake <= t3rtx.deadline)) reschedule_timers();
}

uint32_t AssociationInternal::room_errors_of(Tsn tsn) const {
  return room_errors_ && room_errors_->tsn == tsn ? room_errors_->count : 0;
}

void AssociationInternal::note_sent(const ChunkPayloadData& c, bool room) {
  if (c.tsn != cumulative_tsn_ack_point + 1) return;
  if (room) {
    room_since_sent_ = c.tsn;
  } else {
    room_since_sent_.reset();
  }
}

void AssociationInternal::advance_abandoned_ack_point() {
  if (advanced_peer_tsn_ack_point < cumulative_tsn_ack_point) advanced_peer_tsn_ack_point = cumulative_tsn_ack_point;
  while (true) {
    auto* c = inflight_queue.get(advanced_peer_tsn_ack_point + 1);
    if (!c || !c->abandoned()) break;
    ++advanced_peer_tsn_ack_point;
  }
  if (advanced_peer_tsn_ack_point > cumulative_tsn_ack_point) will_send_forward_tsn = true;
}

void AssociationInternal::mark_retransmit(ChunkPayloadData& c) {
  if (c.retransmit) return;
  c.retransmit = true;
  ++retransmit_marked;
  if (c.outstanding) {
    c.outstanding = false;
    flight_size -= c.user_data.size();
  }
}

void AssociationInternal::apply_partial_reliability(ChunkPayloadData& c, bool retransmission) {
  if (!use_forward_tsn || c.payload_type == PayloadProtocolIdentifier::Dcep || !c.flags || c.flags->abandoned) return;
  // The message keeps the reliability its stream had when it was written, whatever became of the
  // stream since (reset by the peer, closed, used again).
  const MessageFlags& f = *c.flags;
  bool give_up = false;
  switch (f.reliability) {
    case ReliabilityType::Reliable: return;
    case ReliabilityType::Rexmit:
      // Up to reliability_value retransmissions are made; the next one is not.
      give_up = retransmission && c.nsent > f.reliability_value;
      break;
    case ReliabilityType::Timed: {
      auto now = clock->now();
      if (now < c.since) return;
      auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.since).count();
      give_up = static_cast<uint64_t>(age) >= f.reliability_value;
      break;
    }
  }
  if (!give_up) return;
  c.flags->abandoned = true;
  leave_flight_given_up(c);
}

void AssociationInternal::leave_flight_given_up(const ChunkPayloadData& c) {
  // Given up only once every fragment has a TSN (abandoned()): until then what of it is in flight
  // is still sent again, and the rest never leaves.
  if (!c.abandoned()) return;
  // A message's fragments took consecutive TSNs; those cumulatively acknowledged have left the
  // queue already, and `c` itself may not be in it yet (move_to_inflight).
  auto leave = [&](Tsn t) {
    ChunkPayloadData* f = inflight_queue.get(t);
    if (!f || f->flags != c.flags) return false;
    if (f->outstanding) {
      f->outstanding = false;
      flight_size -= f->user_data.size();
    }
    return true;
  };
  (void)leave(c.tsn);
  for (Tsn t = c.tsn - 1; leave(t); t -= 1) {
  }
  for (Tsn t = c.tsn + 1; leave(t); ++t) {
  }
}

// ---------------------------------------------------------------- outbound gathering

bool AssociationInternal::move_to_inflight(ChunkPayloadData& c, util::Instant now) {
  if (c.ending_fragment) c.flags->all_inflight = true;
  const bool given_up_before = c.flags->abandoned;
  c.tsn = my_next_tsn++;
  c.nsent = 1;
  c.sent_at = now;
  apply_partial_reliability(c, false);
  // A message given up before it was sent (lifetime spent while queued) is not sent; the
  // FORWARD-TSN moves the peer past it.
  bool send = !c.flags->abandoned;
  c.outstanding = send;
  if (send) flight_size += c.user_data.size();
  inflight_queue.push_no_check(c);
  // A message given up while some of it was still queued is given up for good with its last
  // fragment: what of it was sent leaves the flight now.
  if (c.ending_fragment && given_up_before) leave_flight_given_up(c);
  return send;
}

void AssociationInternal::gather_data(std::vector<Packet>* out) {
  const bool after_sack = out == nullptr;
  auto& chunks = gather_chunks_;
  chunks.clear();
  // Everything gathered here leaves together: one clock reading stamps it all.
  std::optional<util::Instant> sent_at;
  auto now = [&] {
    if (!sent_at) sent_at = clock->now();
    return *sent_at;
  };

  // Chunks marked for retransmission go first, in TSN order. The first packet after a fast
  // retransmit ignores the window (RFC 4960 7.2.4).
  if (retransmit_marked > 0) {
    size_t budget_packet = fast_rtx_pending ? mtu - Packet::kCommonHeaderSize : 0;
    fast_rtx_pending = false;
    bool stop = false;
    bool earlier_outstanding = false;  // a chunk before this one is neither acknowledged nor given up
    bool restart = false;
    inflight_queue.for_each([&](ChunkPayloadData& c) {
      const bool earliest = !earlier_outstanding;
      if (!c.acked && !c.abandoned()) earlier_outstanding = true;
      if (stop || !c.retransmit) return;
      if (c.acked) return;
      if (c.abandoned()) {
        c.retransmit = false;
        --retransmit_marked;
        return;
      }
      size_t len = c.user_data.size();
      size_t wire = 16 + len + padding_of(len);
      if (budget_packet >= wire) {
        budget_packet -= wire;
      } else if (flight_size >= cwnd) {
        stop = true;
        return;
      }
      ++c.nsent;
      c.sent_at = now();
      c.retransmit = false;
      --retransmit_marked;
      c.outstanding = true;
      c.miss_indicator = 0;
      flight_size += len;
      // The last SACK left it outstanding with no room for it: it probes a closed window.
      note_sent(c, closed_window_probe_ != c.tsn);
      // The earliest chunk outstanding fast-retransmitted: T3 runs from now (RFC 9260 7.2.4 step
      // 4), or it could expire, timing out this very chunk, before the SACK for it can return.
      if (earliest && c.fast_retransmitted) restart = true;
      chunks.push_back(c);
    });
    if (restart) restart_t3();
  }

  // New data leaves in at most max_burst packets per sending opportunity (RFC 9260 6.1 D, by
  // limiting what the output routine emits; the congestion window itself is left alone): the
  // rest follows at the next opportunity, a SACK that acknowledges some of it. Packets are
  // counted as the packing below fills them, retransmissions first. A peer acknowledges at
  // least every second packet, each SACK an opportunity (gathered right after it); one SACK for
  // a whole batch of packets counts as one opportunity per two full packets it acknowledges, or
  // the window would never open past one burst per round trip.
  const uint64_t full_packet = mtu > Packet::kCommonHeaderSize + 32 ? mtu - Packet::kCommonHeaderSize - 16 : 16;
  const uint64_t pair_bytes = 2 * full_packet;
  // Output that follows SACKs whose data already left (gather_after_sack) is no opportunity of
  // its own.
  const uint64_t least = after_sack || !gathered_after_sack_ ? 1 : 0;
  gathered_after_sack_ = after_sack;
  const size_t opportunities = static_cast<size_t>(std::max<uint64_t>(least, (acked_since_gather + pair_bytes - 1) / pair_bytes));
  acked_since_gather = 0;
  const size_t burst_limit = max_burst * std::min<size_t>(opportunities, 1024);
  size_t burst_packets = 0;
  size_t burst_fill = 0;  // bytes in the last packet counted
  auto fits_burst = [&](size_t len) {
    const size_t wire = 16 + len + padding_of(len);
    if (burst_packets > 0 && burst_fill + wire <= mtu) {
      burst_fill += wire;
      return true;
    }
    if (burst_packets >= burst_limit) return false;
    ++burst_packets;
    burst_fill = Packet::kCommonHeaderSize + wire;
    return true;
  };
  for (const auto& c : chunks) (void)fits_burst(c.user_data.size());
  bool window_closed = false;
  bool given_up_unsent = false;
  while (const ChunkPayloadData* peek = shared->pending_queue.peek()) {
    if (window_closed) break;
    const size_t len = peek->user_data.size();
    // RFC 4960 6.1: within the congestion window (which a chunk may overrun by less than an
    // MTU), and within the peer's window unless nothing is in flight (zero-window probe).
    if (flight_size >= cwnd) break;
    if (len > rwnd && flight_size > 0) break;
    const auto burst_before = std::pair(burst_packets, burst_fill);
    if (max_burst > 0 && !fits_burst(len)) break;
    auto c = shared->pending_queue.pop(peek->beginning_fragment, peek->unordered);
    if (!c) {
      log_data()->error("[{}] failed to pop from pending queue", name);
      break;
    }
    const bool room = len <= rwnd;
    rwnd = sat_sub(rwnd, len);
    const bool sent = move_to_inflight(*c, now());
    if (sent) note_sent(*c, room);
    // A whole message has left the queue: a reset of its stream that waited for it may go now.
    if (c->beginning_fragment) message_first_tsn_ = c->tsn;
    if (c->ending_fragment) lifecycle.message_left(c->stream_identifier, c->flags->stream_use, message_first_tsn_, c->tsn);
    if (sent) {
      chunks.push_back(std::move(*c));
    } else {
      given_up_unsent = true;
      std::tie(burst_packets, burst_fill) = burst_before;  // not sent: takes no room
    }
    if (rwnd == 0) window_closed = true;
  }
  flight_at_send = flight_size;
  // Messages given up before they were sent are skipped with a FORWARD-TSN at once.
  if (given_up_unsent && use_forward_tsn) advance_abandoned_ack_point();
  if (given_up_unsent && !inflight_queue.is_empty()) start_timer(t3rtx);

  if (after_sack) {
    if (!chunks.empty()) {
      start_timer(t3rtx);
      for (auto& c : chunks) early_chunks_.push_back(std::move(c));
      chunks.clear();
      // They count as sent: they go at the flush that ends the batch, even when the SACK asked
      // for none (one that only opened the peer's window).
      request_flush();
    }
    // A reset whose stream's data the peer has acknowledged goes in the request of that flush.
    if (lifecycle.has_queued() && !lifecycle.outstanding()) request_flush();
    return;
  }
  // What the SACKs of this batch let go already (gather_after_sack) leads, in the order it left.
  if (!early_chunks_.empty()) {
    chunks.insert(chunks.begin(), std::make_move_iterator(early_chunks_.begin()), std::make_move_iterator(early_chunks_.end()));
    early_chunks_.clear();
  }
  if (!chunks.empty()) {
    start_timer(t3rtx);
    // Pack by the MTU, counting headers and padding.
    Packet p = new_packet(nullptr);
    p.chunks.clear();
    size_t size = Packet::kCommonHeaderSize;
    for (auto& c : chunks) {
      size_t wire = 16 + c.user_data.size() + padding_of(c.user_data.size());
      if (!p.chunks.empty() && size + wire > mtu) {
        out->push_back(std::move(p));
        p = new_packet(nullptr);
        p.chunks.clear();
        size = Packet::kCommonHeaderSize;
      }
      size += wire;
      p.chunks.push_back(std::make_unique<ChunkPayloadData>(std::move(c)));
    }
    if (!p.chunks.empty()) out->push_back(std::move(p));
    chunks.clear();
  }

  if (will_retransmit_reconfig) {
    will_retransmit_reconfig = false;
    if (const auto& req = lifecycle.outstanding()) out->push_back(reset_request_packet(*req, "out again"));
  }
  // Our resets whose data the peer has acknowledged go in the next request.
  if (!lifecycle.outstanding() && lifecycle.has_queued()) queue_reset_request();
}

Packet AssociationInternal::reset_request_packet(const OurResetRequest& r, std::string_view how) const {
  auto rc = std::make_unique<ChunkReconfig>();
  auto req = std::make_unique<ParamOutgoingResetRequest>();
  req->reconfig_request_sequence_number = r.rsn;
  // The peer's last request we received (the next one expected, minus 1, RFC 6525 4.1): the peer
  // tells by it a request of ours sent after its reset of a use reached us (it resets our next
  // use) from that use listed again.
  req->reconfig_response_sequence_number = lifecycle.peer_next_rsn() - 1;
  req->sender_last_tsn = r.last_tsn;
  req->stream_identifiers = r.ids;
  log_reset_request(how, *req);
  rc->param_a = std::move(req);
  return new_packet(std::move(rc));
}

void AssociationInternal::queue_reset_request() {
  // A request fits one packet: the common header, the chunk's and the parameter's, and two bytes
  // per identifier. What does not fit goes in the next request.
  constexpr size_t kFixed = Packet::kCommonHeaderSize + 4 + 16;
  const size_t max_ids = mtu > kFixed ? (mtu - kFixed) / 2 : 1;
  // As of the peer's cumulative acknowledgement, for the resets whose data it covers: the peer
  // has all of it and performs the request at once. A peer that lacks some data a request covers
  // has to keep it "in progress", and some mishandle the DATA that follows a request they keep.
  // The others wait for the acknowledgement, which a SACK brings within about a round trip (the
  // streams' data has left), while the DATA of other streams goes on.
  const OurResetRequest* req = lifecycle.take_request(cumulative_tsn_ack_point, max_ids);
  if (!req) return;
  // Among the control chunks, which lead this gathering's DATA.
  control_queue.push_back(reset_request_packet(*req, "out"));
  stop_timer(treconfig);
  start_timer(treconfig);
}

bool AssociationInternal::forward_skip_needed(uint16_t id, uint64_t use, Tsn new_cum) const {
  if (const StreamUses* uses = lifecycle.uses(id)) {
    for (const auto& u : *uses) {
      if (!u.stream || u.stream->use() != use) continue;
      switch (u.out) {
        case OutState::Reset: return false;
        // The peer applies a skip to the use its new cumulative TSN falls in: past the Sender's
        // Last TSN of our reset, that is the next use. Everything of this use up to there is
        // given up anyway (the FORWARD-TSN passes it), and its reset ends it.
        case OutState::Requested: return !u.out_end || new_cum <= *u.out_end;
        default: return true;
      }
    }
  }
  // The use is over: our reset of it was performed (the peer has taken everything of it, and the
  // identifier may carry a new use), or refused, which leaves the peer's direction open: its
  // messages and those of a use the peer began since are one sequence there.
  return lifecycle.open_refusal(id) == StreamLifecycle::Refusal::Refused || lifecycle.numbered_on(id);
}

void AssociationInternal::gather_forward_tsn(std::vector<Packet>& out) {
  if (!will_send_forward_tsn) return;
  will_send_forward_tsn = false;
  if (advanced_peer_tsn_ack_point <= cumulative_tsn_ack_point) return;
  // Per identifier, the last ordered message given up of the latest use among the chunks passed
  // (RFC 3758 3.2: only ordered messages have a sequence number to skip). The peer applies an
  // entry to the use of the identifier that the new cumulative TSN falls in, so an entry names
  // that use's sequence number, never an earlier use's: a use is followed by another of ours only
  // once the peer has reset it, and what it gave up needs no skip then (forward_skip_needed).
  // The chunk fits a packet of the MTU: the walk stops before a chunk whose entry would not fit,
  // and what is left goes in the next FORWARD-TSN, once the peer's SACK has moved the cumulative
  // TSN to where this one ends.
  constexpr size_t kFixed = Packet::kCommonHeaderSize + 4 + 4;
  const size_t max_entries = mtu >= kFixed + 4 ? (mtu - kFixed) / 4 : 1;
  struct Skip {
    uint64_t use;
    Ssn ssn;
  };
  std::map<uint16_t, Skip> skips;
  Tsn new_cum = cumulative_tsn_ack_point;
  for (Tsn t = cumulative_tsn_ack_point + 1; t <= advanced_peer_tsn_ack_point; ++t) {
    auto* c = inflight_queue.get(t);
    if (!c) break;
    if (!c->unordered) {
      const uint64_t use = c->flags ? c->flags->stream_use : 0;
      auto it = skips.find(c->stream_identifier);
      if (it == skips.end()) {
        if (skips.size() >= max_entries) break;
        skips.emplace(c->stream_identifier, Skip{use, c->stream_sequence_number});
      } else if (use > it->second.use || (use == it->second.use && it->second.ssn < c->stream_sequence_number)) {
        it->second = Skip{use, c->stream_sequence_number};
      }
    }
    new_cum = t;
  }
  if (new_cum == cumulative_tsn_ack_point) return;
  auto f = std::make_unique<ChunkForwardTsn>();
  f->new_cumulative_tsn = new_cum;
  for (auto& [id, skip] : skips) {
    if (forward_skip_needed(id, skip.use, new_cum)) f->streams.push_back({id, skip.ssn});
  }
  out.push_back(new_packet(std::move(f)));
}

bool AssociationInternal::collect_shutdown_chunk(std::vector<Packet>& out) {
  if (will_send_shutdown) {
    will_send_shutdown = false;
    auto s = std::make_unique<ChunkShutdown>();
    // What we received in sequence, as a SACK says it (RFC 9260 3.3.8), not our own ack point.
    s->cumulative_tsn_ack = peer_last_tsn;
    start_timer(t2shutdown);
    out.push_back(new_packet(std::move(s)));
    return true;
  }
  if (will_send_shutdown_ack) {
    will_send_shutdown_ack = false;
    start_timer(t2shutdown);
    out.push_back(new_packet(std::make_unique<ChunkShutdownAck>()));
    return true;
  }
  if (will_send_shutdown_complete) {
    will_send_shutdown_complete = false;
    out.push_back(new_packet(std::make_unique<ChunkShutdownComplete>()));
    return false;
  }
  return true;
}

namespace {
// Chunks that go in a packet of their own: INIT, INIT-ACK and SHUTDOWN-COMPLETE are never
// bundled (RFC 4960 6.10), and an ABORT (whose T bit decides the packet's tag) leaves alone too.
bool chunk_stands_alone(ChunkType t) {
  return t == ChunkType::Init || t == ChunkType::InitAck || t == ChunkType::ShutdownComplete || t == ChunkType::Abort;
}
// Chunks that may lead a packet but never follow another chunk: COOKIE-ECHO and COOKIE-ACK must
// be the first chunk of theirs (RFC 4960 5.1).
bool chunk_leads_only(ChunkType t) { return t == ChunkType::CookieEcho || t == ChunkType::CookieAck; }
size_t packet_chunk_bytes(const Packet& p) {
  size_t n = 0;
  for (const auto& c : p.chunks) n += 4 + c->value_length() + padding_of(c->value_length());
  return n;
}
bool packet_has_chunk(const Packet& p, bool (*pred)(ChunkType)) {
  return std::any_of(p.chunks.begin(), p.chunks.end(), [&](const ChunkPtr& c) { return pred(c->type()); });
}
bool chunk_is_sack(ChunkType t) { return t == ChunkType::Sack; }
// Whether the chunks of `next` may be appended to `into`: same ports and tag, no chunk that must
// stand alone on either side, none in `next` that must lead, and at most one SACK in a packet
// (the SACKs made for the packets of one batch are several on purpose: the peer counts a miss
// indication per SACK, and one lost packet must not take all of them).
bool control_packets_bundle(const Packet& into, const Packet& next) {
  if (into.verification_tag != next.verification_tag || into.source_port != next.source_port ||
      into.destination_port != next.destination_port) {
    return false;
  }
  if (packet_has_chunk(into, chunk_stands_alone) || packet_has_chunk(next, chunk_stands_alone) ||
      packet_has_chunk(next, chunk_leads_only)) {
    return false;
  }
  return !(packet_has_chunk(into, chunk_is_sack) && packet_has_chunk(next, chunk_is_sack));
}
}  // namespace

void AssociationInternal::bundle_control_packets() {
  // Each control packet was made with one chunk as its handler answered: the answers to a packet
  // of many small chunks (RECONFIG responses, ERRORs) leave together instead of a packet each. A
  // chunk larger than the MTU on its own still leaves, alone.
  auto& q = control_queue;
  if (q.size() < 2) return;
  size_t kept = 0;
  size_t kept_size = 0;  // chunk bytes of the last packet kept
  for (size_t i = 0; i < q.size(); ++i) {
    const size_t size = packet_chunk_bytes(q[i]);
    if (kept > 0 && Packet::kCommonHeaderSize + kept_size + size <= mtu && control_packets_bundle(q[kept - 1], q[i])) {
      for (auto& c : q[i].chunks) q[kept - 1].chunks.push_back(std::move(c));
      kept_size += size;
      continue;
    }
    if (kept != i) q[kept] = std::move(q[i]);
    kept_size = size;
    ++kept;
  }
  q.erase(q.begin() + static_cast<std::ptrdiff_t>(kept), q.end());
}

Result<void> AssociationInternal::report_unrecognized_param(const Param& p, std::vector<Packet>& replies) const {
  // The parameters of a RECONFIG chunk to report are listed in one "Unrecognized Parameters"
  // cause of one ERROR chunk (RFC 4960 3.2.1, 3.3.10.8), each as it came, padded to 4 bytes. The
  // ERROR fits a packet of our MTU: a parameter that would take it beyond is not reported (the
  // cause quotes each whole), the others still are.
  const size_t tlv_size = 4 + p.value_length();
  auto fits = [&](size_t raw) { return 4 + raw + padding_of(4 + raw) <= error_cause_room(); };
  for (auto& r : replies) {
    for (auto& c : r.chunks) {
      auto* e = c->as<ChunkError>();
      if (!e) continue;
      for (auto& cause : e->error_causes) {
        if (cause.code != ErrorCauseCode::UnrecognizedParameters) continue;
        const size_t listed_size = cause.raw.size() + padding_of(cause.raw.size());
        if (!fits(listed_size + tlv_size)) return {};
        auto tlv = p.marshal();
        if (!tlv) return std::unexpected(tlv.error());
        std::vector<uint8_t> listed = cause.raw.to_vector();
        listed.resize(listed_size, 0);
        listed.insert(listed.end(), tlv->begin(), tlv->end());
        cause.raw = util::Bytes(std::move(listed));
        return {};
      }
    }
  }
  if (!fits(tlv_size)) return {};
  auto tlv = p.marshal();
  if (!tlv) return std::unexpected(tlv.error());
  auto e = std::make_unique<ChunkError>();
  e->error_causes.push_back(ErrorCause{ErrorCauseCode::UnrecognizedParameters, std::move(*tlv)});
  replies.push_back(new_packet(std::move(e)));
  return {};
}

std::pair<std::vector<Packet>, bool> AssociationInternal::collect_outbound_packets() {
  std::vector<Packet> out;
  bool cont = collect_outbound_packets(out);
  return {std::move(out), cont};
}

void AssociationInternal::gather_after_sack() {
  const auto state = get_state();
  if (state != AssociationState::Established && state != AssociationState::ShutdownPending &&
      state != AssociationState::ShutdownReceived) {
    return;
  }
  if (retransmit_marked == 0 && shared->pending_queue.empty()) return;
  gather_data(nullptr);
}

bool AssociationInternal::collect_outbound_packets(std::vector<Packet>& out) {
  struct LifecycleCheck {
    const AssociationInternal& a;
    ~LifecycleCheck() {
      if constexpr (kCheckAccounting) {
        a.check_lifecycle();
        a.check_flight();
      }
    }
  } check{*this};
  const auto state = get_state();
  sack_sent_in_batch = false;
  bool cont = true;
  auto drain_control = [&] {
    bundle_control_packets();
    // Control packets lead: into an empty list by trading storage, the packets unmoved.
    if (out.empty()) {
      out.swap(control_queue);
    } else {
      for (auto& p : control_queue) out.push_back(std::move(p));
    }
    control_queue.clear();
  };
  switch (state) {
    case AssociationState::Established: {
      auto& data = gather_packets_;
      data.clear();
      gather_data(&data);
      drain_control();  // includes a stream-reset request queued by the gathering
      append_sack_if_due(out, &data);
      for (auto& p : data) out.push_back(std::move(p));
      data.clear();
      gather_forward_tsn(out);
      break;
    }
    case AssociationState::ShutdownPending:
    case AssociationState::ShutdownReceived: {
      // The user's close, or the peer's SHUTDOWN (RFC 9260 9.2): what was queued before it still
      // leaves, and the SHUTDOWN or SHUTDOWN-ACK follows once everything is acknowledged (SACK
      // handling, or here when nothing needed sending).
      auto& data = gather_packets_;
      data.clear();
      gather_data(&data);
      drain_control();
      append_sack_if_due(out, &data);
      for (auto& p : data) out.push_back(std::move(p));
      data.clear();
      gather_forward_tsn(out);
      if (inflight_queue.is_empty() && shared->pending_queue.empty()) {
        if (state == AssociationState::ShutdownPending) {
          will_send_shutdown = true;
          set_state(AssociationState::ShutdownSent);
        } else {
          will_send_shutdown_ack = true;
          set_state(AssociationState::ShutdownAckSent);
        }
      }
      cont = collect_shutdown_chunk(out);
      break;
    }
    case AssociationState::ShutdownSent: {
      drain_control();
      append_sack_if_due(out);
      // Outstanding data is still recovered while the association shuts down.
      if (retransmit_marked > 0 || !early_chunks_.empty()) {
        auto& data = gather_packets_;
        data.clear();
        gather_data(&data);
        for (auto& p : data) out.push_back(std::move(p));
        data.clear();
      }
      cont = collect_shutdown_chunk(out);
      break;
    }
    case AssociationState::ShutdownAckSent:
      early_chunks_.clear();
      drain_control();
      cont = collect_shutdown_chunk(out);
      break;
    default:
      early_chunks_.clear();
      drain_control();
      break;
  }
  return cont;
}

// ---------------------------------------------------------------- RECONFIG and FORWARD-TSN

Packet AssociationInternal::reconfig_response(uint32_t rsn, ReconfigResult result) const {
  log_data()->debug("[{}] RECONFIG out: response rsn={} result={}", name, rsn, reconfig_result_name(result));
  auto rc = std::make_unique<ChunkReconfig>();
  auto resp = std::make_unique<ParamReconfigResponse>();
  resp->reconfig_response_sequence_number = rsn;
  resp->result = result;
  rc->param_a = std::move(resp);
  return new_packet(std::move(rc));
}

void AssociationInternal::log_reset_request(std::string_view how, const ParamOutgoingResetRequest& r) const {
  if (!log_data()->should_log(spdlog::level::debug)) return;
  std::string ids;
  const auto& sids = r.stream_identifiers;
  for (size_t i = 0; i < sids.size() && i < kLoggedResetStreams; ++i) fmt::format_to(std::back_inserter(ids), "{}{}", i ? "," : "", sids[i]);
  if (sids.size() > kLoggedResetStreams) fmt::format_to(std::back_inserter(ids), ",+{}", sids.size() - kLoggedResetStreams);
  log_data()->debug("[{}] RECONFIG {}: request rsn={} response rsn={} last_tsn={} streams=[{}]", name, how,
                    r.reconfig_request_sequence_number, r.reconfig_response_sequence_number, r.sender_last_tsn, ids);
}

void AssociationInternal::answer_reset_request(const ParamOutgoingResetRequest& r, std::vector<Packet>& replies) {
  const ReconfigResult result = lifecycle.peer_reset_request(r, peer_last_tsn, lifecycle_events_);
  apply(lifecycle_events_);
  if (lifecycle.has_queued()) request_flush();
  replies.push_back(reconfig_response(r.reconfig_request_sequence_number, result));
  // "In progress" waits for TSNs we lack. A SACK goes with it (RFC 9260 allows one at any time):
  // a peer that gave those TSNs up and lost its FORWARD-TSN sees our cumulative TSN behind its
  // ack point and sends the FORWARD-TSN again (RFC 3758 3.5 C3). Without it, a peer with no DATA
  // to send gets no SACK from us, and its request waits for ever. One per request received.
  if (result == ReconfigResult::InProgress) immediate_ack_triggered = true;
}

Result<void> AssociationInternal::handle_reconfig_response(const ParamReconfigResponse& resp) {
  const uint32_t rsn = resp.reconfig_response_sequence_number;
  log_data()->debug("[{}] RECONFIG in: response rsn={} result={}", name, rsn, reconfig_result_name(resp.result));
  std::vector<uint16_t> refused;
  switch (lifecycle.our_request_answered(rsn, resp.result, lifecycle_events_, refused)) {
    case StreamLifecycle::Answer::Ignored: return {};
    case StreamLifecycle::Answer::Retry: {
      // To be sent again later. The request left once the peer had acknowledged all our data it
      // covers, so nothing of ours holds it back: such answers are counted, the time-outs go on
      // counting, and past the retransmission limit the association ends as with a peer that
      // does not answer (our resets, and the uses kept aside behind them, would otherwise wait
      // for ever).
      const uint32_t held = lifecycle.note_held_answer();
      if (held <= kMaxAssocRetrans) {
        if (!treconfig.running) start_timer(treconfig);
        return {};
      }
      const std::string why = fmt::format("the peer kept our stream reset request {} in progress {} times with all its data acknowledged",
                                          rsn, held);
      log_data()->error("[{}] {}", name, why);
      auto abort = std::make_unique<ChunkAbort>();
      abort->error_causes.push_back(ErrorCause{ErrorCauseCode::ProtocolViolation, util::Bytes::copy_from(why)});
      abort_packet = new_packet(std::move(abort));
      return std::unexpected(Error::other(why));
    }
    case StreamLifecycle::Answer::Split:
      log_data()->info("[{}] the peer refused our stream reset rsn={}: {}; its streams are requested again, at most {} at a time",
                       name, rsn, reconfig_result_name(resp.result), lifecycle.refused_request_bound());
      break;
    case StreamLifecycle::Answer::Done: break;
  }
  apply(lifecycle_events_);
  if (!refused.empty()) {
    // Sending it again would not change the answer. Our direction of those streams was never
    // reset: their identifiers are not used again, or a new use's first messages would reach
    // the peer's old one.
    std::string ids;
    for (size_t i = 0; i < refused.size() && i < kLoggedResetStreams; ++i) fmt::format_to(std::back_inserter(ids), "{}{}", i ? "," : "", refused[i]);
    if (refused.size() > kLoggedResetStreams) fmt::format_to(std::back_inserter(ids), ",+{}", refused.size() - kLoggedResetStreams);
    log_data()->warn("[{}] the peer refused our stream reset rsn={}: {}; streams [{}] are not used again", name, rsn,
                     reconfig_result_name(resp.result), ids);
  }
  stop_timer(treconfig);
  if (lifecycle.has_queued()) request_flush();
  return {};
}

Result<std::vector<Packet>> AssociationInternal::handle_reconfig(const ChunkReconfig& c) {
  std::vector<Packet> replies;
  for (const Param* p : {c.param_a.get(), c.param_b.get()}) {
    if (!p) continue;
    if (auto* req = p->as<ParamOutgoingResetRequest>()) {
      log_reset_request("in", *req);
      answer_reset_request(*req, replies);
    } else if (auto* resp = p->as<ParamReconfigResponse>()) {
      if (auto r = handle_reconfig_response(*resp); !r) return std::unexpected(r.error());
    } else if (auto rsn = reconfig_request_sequence_number(*p)) {
      // Resetting our outgoing streams, the SSNs and TSNs of the association, adding streams:
      // not done here.
      log_data()->debug("[{}] RECONFIG in: {} rsn={}, not done here", name, param_type_name(p->type()), *rsn);
      replies.push_back(reconfig_response(*rsn, lifecycle.peer_other_request(*rsn)));
    } else {
      // A parameter unknown here, or without a place in a RECONFIG: its type's upper two bits
      // tell whether to report it, and whether the rest of the chunk is read (RFC 4960 3.2.1).
      const auto code = static_cast<uint16_t>(p->type());
      log_data()->debug("[{}] RECONFIG in: parameter of type {:#06x} skipped", name, code);
      if (code & 0x4000) {
        if (auto r = report_unrecognized_param(*p, replies); !r) return std::unexpected(r.error());
      }
      if (!(code & 0x8000)) break;
    }
  }
  return replies;
}

std::vector<Packet> AssociationInternal::handle_forward_tsn(const ChunkForwardTsn& c) {
  std::vector<Packet> replies;
  if (!use_forward_tsn) {
    log_data()->warn("[{}] received FwdTSN but not enabled", name);
    auto raw = c.marshal();
    auto e = std::make_unique<ChunkError>();
    e->error_causes.push_back(ErrorCause{ErrorCauseCode::UnrecognizedChunkType, raw ? *raw : util::Bytes()});
    replies.push_back(new_packet(std::move(e)));
    return replies;
  }
  const Tsn new_cum = c.new_cumulative_tsn;
  if (new_cum <= peer_last_tsn) {
    ack_state = AckState::Immediate;
    ack_timer.stop();
    request_flush();
    return replies;
  }
  if (Tsn::forward_distance(peer_last_tsn, new_cum) > kMaxTsnAhead) {
    log_data()->warn("[{}] refusing FwdTSN to {} far beyond the cumulative TSN {}", name, new_cum, peer_last_tsn);
    return replies;
  }
  // The next uses it would begin, kept aside, must fit the lifecycle's bounds: otherwise none of
  // it is applied (the cumulative TSN stays, and the peer sends it again), so that no skip is
  // lost.
  const Tsn from = peer_last_tsn;
  if (!lifecycle.forward_tsn_fits(from, new_cum, c.streams)) {
    log_data()->warn("[{}] refusing FwdTSN to {}: it begins more uses than are kept aside", name, new_cum);
    return replies;
  }
  payload_queue.drop_through(new_cum);
  peer_last_tsn = new_cum;
  // Each skip belongs to the use of the stream whose messages it passes: one the skipped sequence
  // number can be in (never a use that begins after the reset of the use it ends, when the
  // FORWARD-TSN passes that reset too); one that has no stream yet keeps it for its first DATA.
  const std::vector<Stream*> skipped = lifecycle.forward_tsn(from, new_cum, c.streams);
  for (size_t i = 0; i < c.streams.size(); ++i) {
    Stream* s = skipped[i];
    if (!s) continue;
    auto& rq = s->reassembly_queue();
    const AssociationShared::QueueUse before(*s);
    rq.forward_tsn_for_ordered(c.streams[i].sequence);
    shared->track_reassembly(before, *s);
    if (rq.is_readable()) s->notify_readable();
  }
  lifecycle.for_each_receiving([&](Stream& s) {
    auto& rq = s.reassembly_queue();
    const AssociationShared::QueueUse before(s);
    rq.forward_tsn_for_unordered(new_cum);
    shared->track_reassembly(before, s);
    if (rq.is_readable()) s.notify_readable();
  });
  // The sender waits for this SACK to release what it gave up (RFC 3758 3.6).
  return advance_peer_last_tsn(true);
}

}  // namespace sctp::detail
