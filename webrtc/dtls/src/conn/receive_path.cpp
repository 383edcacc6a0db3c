// The receive path: the connection below hands each datagram to on_packet (this connection bound
// as its sink), which cuts it into records, checks epochs and replay windows, decrypts,
// reassembles handshake messages into the cache, follows ChangeCipherSpec, answers close_notify
// and hands application data to the layer above or the reader's ring, all in that call. Nothing
// here logs: dropped records leave no trace.
#include <algorithm>

#include "dtls/src/cipher_suite/cipher_suite.hpp"
#include "dtls/src/conn/conn_inner.hpp"
#include "util/src/byteorder.hpp"

namespace dtls {

namespace {

// Cuts a datagram into its records, as views into the datagram.
Status split_datagram(std::span<uint8_t> d, std::vector<std::span<uint8_t>>& out) {
  out.clear();
  size_t off = 0;
  while (off != d.size()) {
    if (d.size() - off <= kRecordLayerHeaderSize) return fail(Error(Error::Kind::ErrInvalidPacketLength));
    size_t n = kRecordLayerHeaderSize + util::load_be16(d.data() + off + 11);
    if (n > d.size() - off) return fail(Error(Error::Kind::ErrInvalidPacketLength));
    out.push_back(d.subspan(off, n));
    off += n;
  }
  return {};
}

// Spare buffers kept for records on their way to the reader.
constexpr size_t kMaxSpareBuffers = 4;

IncomingResult drop() { return {}; }

}  // namespace

// A held record can be read once its epoch has begun and the keys exist: every record held is
// protected or a ChangeCipherSpec, which counts only once the keys exist.
bool ConnInner::can_read_held(std::span<const uint8_t> record) const {
  const auto& suite = state.record->cipher_suite;
  return util::load_be16(record.data() + 3) <= state.record->remote_epoch && suite && suite->is_initialized();
}

void ConnInner::hold_record(std::span<const uint8_t> record) {
  // Once the handshake has completed no later epoch comes.
  if (handshake_completed) return;
  if (queued_records.size() >= kMaxQueuedRecords || queued_bytes + record.size() > kMaxQueuedBytes) return;
  // A repeat of a record held (a duplicated datagram) is not held again: once the window has
  // moved past its number, it would be taken in twice.
  for (const auto& q : queued_records) {
    if (std::ranges::equal(q, record)) return;
  }
  queued_bytes += record.size();
  queued_records.emplace_back(record.begin(), record.end());
}

std::vector<uint8_t> ConnInner::take_buffer() {
  if (spare_buffers.empty()) return {};
  auto b = std::move(spare_buffers.back());
  spare_buffers.pop_back();
  return b;
}

void ConnInner::give_back(std::vector<uint8_t> b) {
  if (spare_buffers.size() < kMaxSpareBuffers && b.capacity() != 0) spare_buffers.push_back(std::move(b));
}

void ConnInner::cancel_reading() {
  if (bound_to_next) {
    bound_to_next = false;
    (void)next->set_sink(nullptr);
  }
  end_reading();
}

void ConnInner::end_reading() {
  if (reader_done.is_cancelled()) return;
  // A waiting reader fails once the ring is empty; the handshake sees the end.
  decrypted_tx.reset();
  reader_done.cancel();
  handshake_notify.notify_one();
  if (auto* u = std::exchange(upper, nullptr)) u->on_close();
}

void ConnInner::on_packet(util::Instant now, std::span<uint8_t> datagram, util::PacketAddrs) {
  if (reader_done.is_cancelled()) return;
  // The layer above may drop its last reference to this connection while it handles a record.
  auto keep = shared_from_this();
  rx_now = now;
  auto st = read_datagram(datagram);
  if (!st && st.error() == Error::Kind::ErrAlertFatalOrClose) cancel_reading();
}

void ConnInner::flush(util::Instant now) {
  if (upper) upper->flush(now);
}

void ConnInner::on_close() {
  if (!bound_to_next) return;
  bound_to_next = false;
  end_reading();
}

void ConnInner::send_read_path_alert(const Alert& a) {
  if (a.alert_description == AlertDescription::CloseNotify) close_notify_sent = true;
  std::vector<Packet> batch;
  batch.push_back(alert_packet(a.alert_level, a.alert_description));
  (void)send_packets(std::move(batch));
}

void ConnInner::deliver(std::span<uint8_t> data) {
  if (upper) {
    upper->on_packet(rx_now, data, {});
    return;
  }
  // A record that finds the ring full is dropped, as a socket's full receive buffer drops a
  // datagram.
  if (decrypted_rx.len() >= kMaxPendingRecords) {
    ++dropped_records;
    return;
  }
  auto buf = take_buffer();
  buf.assign(data.begin(), data.end());
  (void)decrypted_tx.try_send(std::move(buf));
}

void ConnInner::hand_pending_to_upper() {
  while (upper) {
    auto rec = decrypted_rx.try_recv();
    if (!rec) break;
    upper->on_packet(clock->now(), *rec, {});
    give_back(std::move(*rec));
  }
  if (upper) upper->flush(clock->now());
}

Status ConnInner::read_datagram(std::span<uint8_t> datagram) {
  // The list's storage is reused from one datagram to the next.
  struct Lend {
    std::vector<std::span<uint8_t>>& home;
    std::vector<std::span<uint8_t>> list;
    explicit Lend(std::vector<std::span<uint8_t>>& h) : home(h) { list.swap(home); }
    ~Lend() { list.swap(home); }
  } lend(rx_records);
  auto& mine = lend.list;
  if (auto st = split_datagram(datagram, mine); !st) return st;
  bool has_handshake = false;
  bool peer_final_flight = false;
  for (auto rec : mine) {
    uint16_t epoch = util::load_be16(rec.data() + 3);
    auto res = handle_incoming_packet(rec, true);
    if (res.alert) {
      send_read_path_alert(*res.alert);
      if (res.alert->alert_level == AlertLevel::Fatal ||
          res.alert->alert_description == AlertDescription::CloseNotify) {
        return fail(Error(Error::Kind::ErrAlertFatalOrClose));
      }
    }
    if (res.error) return fail(*res.error);
    if (res.is_handshake) {
      has_handshake = true;
      if (epoch > 0) peer_final_flight = true;
    }
  }
  if (!has_handshake) return Status{};
  if (!handshake_completed) {
    handshake_notify.notify_one();
    return Status{};
  }
  // The client repeats its last flight when our final flight was lost: send ours again.
  if (!is_client && peer_final_flight && !flight_packets.empty()) {
    if (auto st = send_packets(flight_packets); !st) return st;
  }
  return Status{};
}

Status ConnInner::handle_queued_records() {
  while (!queued_records.empty()) {
    std::deque<std::vector<uint8_t>> held;
    held.swap(queued_records);
    queued_bytes = 0;
    bool progressed = false;
    for (auto& rec : held) {
      // A record that cannot be read yet keeps its place until it can (its epoch's
      // ChangeCipherSpec may come after it, or the keys exist only once the peer's flight is
      // complete), or the handshake ends.
      if (!can_read_held(rec)) {
        queued_bytes += rec.size();
        queued_records.push_back(std::move(rec));
        continue;
      }
      const uint16_t before = state.record->remote_epoch;
      auto res = handle_incoming_packet(rec, false);
      if (res.alert) {
        send_read_path_alert(*res.alert);
        if (res.alert->alert_level == AlertLevel::Fatal ||
            res.alert->alert_description == AlertDescription::CloseNotify) {
          cancel_reading();
          return fail(Error(Error::Kind::ErrAlertFatalOrClose));
        }
      }
      if (res.error) return fail(*res.error);
      if (res.is_handshake) handshake_notify.notify_one();
      if (state.record->remote_epoch != before) progressed = true;
    }
    if (!progressed) break;
  }
  return Status{};
}

IncomingResult ConnInner::handle_incoming_packet(std::span<uint8_t> rec, bool enqueue) {
  auto header = RecordLayerHeader::unmarshal(rec);
  if (!header) return drop();
  // Once established, the peer sends nothing in the clear that we still need (a repeated
  // ChangeCipherSpec or handshake message of its final flight is recognised by its protected
  // Finished): any plaintext record, well-formed or not, may come from anyone who can send a
  // datagram from the peer's address, and is dropped without an answer.
  if (header->epoch == 0 && handshake_completed) return drop();
  const uint16_t remote_epoch = state.record->remote_epoch;
  if (header->epoch > remote_epoch + 1) return drop();
  // Every record is judged by the replay window of its epoch as it arrives, a record held for
  // later included. A held record is taken in once it can be read though the window may have
  // moved past it while it waited (a Certificate completed by a retransmission numbered 64 or
  // more on): only a number taken in since (a duplicate) refuses it. No record is held twice.
  while (replay.size() <= header->epoch) replay.emplace_back(replay_window, kMaxSequenceNumber);
  auto& detector = replay[header->epoch];
  if (!detector.check(header->sequence_number)) {
    const uint64_t newest = detector.latest_seq();
    const bool moved_past = header->sequence_number <= newest && newest - header->sequence_number >= replay_window;
    if (enqueue || !moved_past) return drop();
  }
  if (header->epoch > remote_epoch) {
    if (enqueue) hold_record(rec);
    return drop();
  }

  if (header->epoch != 0) {
    auto* suite = state.record->cipher_suite.get();
    if (!suite || !suite->is_initialized()) {
      if (enqueue) hold_record(rec);
      return drop();
    }
    // A record that does not decrypt is dropped, whatever the suite (RFC 6347 4.1.2.7).
    // The opened record lives in rx_plain until the next record is opened.
    if (!suite->decrypt_into(rec, rx_plain)) return drop();
    rec = rx_plain;
  }

  auto pushed = fragments.push(rec);
  if (!pushed) return drop();
  if (*pushed) {
    bool taken = false;
    while (true) {
      auto m = fragments.pop();
      if (!m) break;
      auto h = Handshake::unmarshal(m->first);
      if (!h) continue;
      taken |= cache_received(std::move(m->first), m->second, h->handshake_header);
    }
    // A protected record is the peer's own. A plaintext one proves nothing: it marks its number
    // as seen only once it has completed a message that the handshake took, so that a repeat of
    // a fragment already held or delivered, or a forged message the handshake does not read
    // (a plaintext Finished), numbered near the top, cannot push the window past the peer's
    // next records.
    if (header->epoch != 0 || taken) detector.accept();
    IncomingResult r;
    r.is_handshake = true;
    return r;
  }

  if (header->content_type == ContentType::ApplicationData) {
    // Plaintext application data is never the peer's (RFC 6347 4.1.2.7: discarded silently).
    if (header->epoch == 0) return drop();
    auto body = rec.subspan(kRecordLayerHeaderSize);
    if (body.size() > header->length) body = body.first(header->length);
    detector.accept();
    deliver(body);
    return drop();
  }
  return handle_control_record(rec, *header, enqueue);
}

IncomingResult ConnInner::handle_control_record(std::span<uint8_t> rec, RecordLayerHeader hdr, bool enqueue) {
  const RecordLayerHeader* header = &hdr;
  const uint16_t remote_epoch = state.record->remote_epoch;
  auto& detector = replay[header->epoch];
  auto record = RecordLayer::unmarshal(rec);
  if (!record) {
    // A plaintext record that cannot be read may come from anyone who can send from the peer's
    // address: it is discarded silently (RFC 6347 4.1.2.7), as a malformed handshake record is.
    // A protected one is the peer's own.
    if (header->epoch == 0) return drop();
    return IncomingResult{false, Alert{AlertLevel::Fatal, AlertDescription::DecodeError}, record.error()};
  }
  if (auto* a = std::get_if<Alert>(&record->content)) {
    // Of plaintext records only handshake messages move the window (see handle_incoming_packet).
    if (header->epoch != 0) detector.accept();
    IncomingResult r;
    if (a->alert_description == AlertDescription::CloseNotify) {
      close_notify_received = true;
      // Answer close_notify once; other alerts are not echoed.
      if (!close_notify_sent) r.alert = Alert{AlertLevel::Warning, AlertDescription::CloseNotify};
      r.error = Error(Error::Kind::ErrAlertFatalOrClose);
      return r;
    }
    if (a->alert_level == AlertLevel::Fatal) {
      r.error = Error(Error::Kind::ErrAlertFatalOrClose);
      return r;
    }
    r.error = Error::other("Error of Alert " + a->to_string());
    return r;
  }
  if (std::holds_alternative<ChangeCipherSpec>(record->content)) {
    auto suite = state.record->cipher_suite;
    if (!suite || !suite->is_initialized()) {
      if (enqueue) hold_record(rec);
      return drop();
    }
    // Only the epoch-0 ChangeCipherSpec that starts the peer's protected epoch counts.
    if (header->epoch == 0 && remote_epoch == 0) {
      state.record->remote_epoch = 1;
      // Records of epoch 1 that came before the ChangeCipherSpec can be read now.
      if (!queued_records.empty()) {
        auto st = handle_queued_records();
        if (!st) return IncomingResult{false, std::nullopt, st.error()};
      }
    }
    return drop();
  }
  return IncomingResult{false, Alert{AlertLevel::Fatal, AlertDescription::UnexpectedMessage},
                        Error(Error::Kind::ErrUnhandledContextType)};
}

}  // namespace dtls
