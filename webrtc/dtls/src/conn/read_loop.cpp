// The receive path: cuts datagrams into records, checks epochs and replay windows, decrypts,
// reassembles handshake messages into the cache, follows ChangeCipherSpec, answers
// close_notify and hands application data to the reader. Nothing here logs: dropped records
// leave no trace.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "dtls/src/cipher_suite/cipher_suite.hpp"
#include "dtls/src/conn/conn_inner.hpp"
#include "util/src/byteorder.hpp"

namespace dtls {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr size_t kReceiveBufferSize = 8192;

// Cuts a datagram into its records, as views into the datagram.
Status split_datagram(std::span<const uint8_t> d, std::vector<std::span<const uint8_t>>& out) {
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

void ConnInner::hold_record(std::span<const uint8_t> record) {
  if (queued_records.size() >= kMaxQueuedRecords || queued_bytes + record.size() > kMaxQueuedBytes) return;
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

awaitable<void> ConnInner::read_loop(std::shared_ptr<ConnInner> self) {
  std::vector<uint8_t> buf(kReceiveBufferSize);
  int failures = 0;
  try {
    // Started with spawn_until on `stop`: its cancellation ends the receive in progress.
    while (!self->stop.is_cancelled()) {
      auto got = co_await self->next->recv(buf);
      if (self->stop.is_cancelled()) break;
      if (!got) {
        if (++failures >= kMaxConsecutiveRecvFailures) break;
        continue;
      }
      failures = 0;
      auto st = co_await self->read_datagram(std::span<const uint8_t>(buf.data(), std::min(*got, buf.size())));
      if (!st && st.error() == Error::Kind::ErrAlertFatalOrClose) break;
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  // Ending closes the decrypted channel (a waiting reader then fails) and tells the handshake.
  self->decrypted_tx.reset();
  self->reader_done.cancel();
  self->handshake_notify.notify_one();
}

awaitable<Status> ConnInner::send_read_path_alert(const Alert& a) {
  auto st = co_await notify(a.alert_level, a.alert_description);
  if (a.alert_description == AlertDescription::CloseNotify) close_notify_sent = true;
  co_return st;
}

awaitable<Status> ConnInner::read_datagram(std::span<const uint8_t> datagram) {
  // The list's storage is reused from one datagram to the next.
  struct Lend {
    std::vector<std::span<const uint8_t>>& home;
    std::vector<std::span<const uint8_t>> list;
    explicit Lend(std::vector<std::span<const uint8_t>>& h) : home(h) { list.swap(home); }
    ~Lend() { list.swap(home); }
  } lend(rx_records);
  auto& mine = lend.list;
  if (auto st = split_datagram(datagram, mine); !st) co_return st;
  bool has_handshake = false;
  bool peer_final_flight = false;
  for (auto rec : mine) {
    uint16_t epoch = util::load_be16(rec.data() + 3);
    auto res = co_await handle_incoming_packet(rec, true);
    if (res.alert) {
      (void)co_await send_read_path_alert(*res.alert);
      if (res.alert->alert_level == AlertLevel::Fatal ||
          res.alert->alert_description == AlertDescription::CloseNotify) {
        co_return fail(Error(Error::Kind::ErrAlertFatalOrClose));
      }
    }
    if (res.error) co_return fail(*res.error);
    if (res.is_handshake) {
      has_handshake = true;
      if (epoch > 0) peer_final_flight = true;
    }
  }
  if (!has_handshake) co_return Status{};
  if (!handshake_completed) {
    handshake_notify.notify_one();
    co_return Status{};
  }
  // The client repeats its last flight when our final flight was lost: send ours again.
  if (!is_client && peer_final_flight && !flight_packets.empty()) {
    auto st = co_await write_packets(flight_packets);
    if (!st) co_return st;
  }
  co_return Status{};
}

awaitable<Status> ConnInner::handle_queued_records() {
  while (!queued_records.empty()) {
    std::deque<std::vector<uint8_t>> held;
    held.swap(queued_records);
    queued_bytes = 0;
    bool progressed = false;
    for (auto& rec : held) {
      const uint16_t before = state.record->remote_epoch;
      auto res = co_await handle_incoming_packet(rec, false);
      if (res.alert) {
        (void)co_await send_read_path_alert(*res.alert);
        if (res.alert->alert_level == AlertLevel::Fatal ||
            res.alert->alert_description == AlertDescription::CloseNotify) {
          stop.cancel();
          co_return fail(Error(Error::Kind::ErrAlertFatalOrClose));
        }
      }
      if (res.error) co_return fail(*res.error);
      if (res.is_handshake) handshake_notify.notify_one();
      if (state.record->remote_epoch != before) progressed = true;
    }
    if (!progressed) break;
  }
  co_return Status{};
}

awaitable<IncomingResult> ConnInner::handle_incoming_packet(std::span<const uint8_t> rec, bool enqueue) {
  auto header = RecordLayerHeader::unmarshal(rec);
  if (!header) co_return drop();
  const uint16_t remote_epoch = state.record->remote_epoch;
  if (header->epoch > remote_epoch) {
    if (header->epoch == remote_epoch + 1 && enqueue) hold_record(rec);
    co_return drop();
  }
  while (replay.size() <= header->epoch) replay.emplace_back(replay_window, kMaxSequenceNumber);
  auto& detector = replay[header->epoch];
  if (!detector.check(header->sequence_number)) co_return drop();

  if (header->epoch != 0) {
    auto suite = state.record->cipher_suite;
    if (!suite || !suite->is_initialized()) {
      if (enqueue) hold_record(rec);
      co_return drop();
    }
    // A record that does not decrypt is dropped, whatever the suite (RFC 6347 4.1.2.7).
    // The opened record lives in rx_plain until the next record is opened.
    if (!suite->decrypt_into(rec, rx_plain)) co_return drop();
    rec = rx_plain;
  }

  auto pushed = fragments.push(rec);
  if (!pushed) co_return drop();
  if (*pushed) {
    detector.accept();
    while (true) {
      auto m = fragments.pop();
      if (!m) break;
      auto h = Handshake::unmarshal(m->first);
      if (!h) continue;
      cache.push(std::move(m->first), m->second, h->handshake_header.message_sequence,
                 h->handshake_header.handshake_type, !is_client);
    }
    IncomingResult r;
    r.is_handshake = true;
    co_return r;
  }

  if (header->content_type == ContentType::ApplicationData) {
    // The common case, without building a record: the plaintext goes to the reader in a
    // buffer of its own, reused once the reader has copied it out.
    if (header->epoch == 0) {
      if (handshake_completed) co_return drop();
      co_return IncomingResult{false, Alert{AlertLevel::Fatal, AlertDescription::UnexpectedMessage},
                               Error(Error::Kind::ErrApplicationDataEpochZero)};
    }
    auto body = rec.subspan(kRecordLayerHeaderSize);
    if (body.size() > header->length) body = body.first(header->length);
    detector.accept();
    auto data = take_buffer();
    data.assign(body.begin(), body.end());
    // The reader holds at most one record; wait for it unless the connection is going away.
    // The read loop itself (enqueue) waits plainly: stop's cancellation ends its wait.
    if (enqueue || decrypted_rx.len() == 0) {
      (void)co_await decrypted_tx.send(std::move(data));
    } else {
      (void)co_await (stop.cancelled() || decrypted_tx.send(std::move(data)));
    }
    co_return drop();
  }
  // The rarer records are handled in a frame of their own: a parsed record is large, and a
  // coroutine frame that large is not recycled, which would cost every record an allocation.
  co_return co_await handle_control_record(rec, *header, enqueue);
}

awaitable<IncomingResult> ConnInner::handle_control_record(std::span<const uint8_t> rec, RecordLayerHeader hdr,
                                                           bool enqueue) {
  const RecordLayerHeader* header = &hdr;
  const uint16_t remote_epoch = state.record->remote_epoch;
  auto& detector = replay[header->epoch];
  auto record = RecordLayer::unmarshal(rec);
  if (!record) {
    co_return IncomingResult{false, Alert{AlertLevel::Fatal, AlertDescription::DecodeError}, record.error()};
  }
  if (auto* a = std::get_if<Alert>(&record->content)) {
    // Once the session is protected, unprotected alerts are not the peer's: ignore them.
    if (handshake_completed && header->epoch == 0) co_return drop();
    detector.accept();
    IncomingResult r;
    if (a->alert_description == AlertDescription::CloseNotify) {
      // Answer close_notify once; other alerts are not echoed.
      if (!close_notify_sent) r.alert = Alert{AlertLevel::Warning, AlertDescription::CloseNotify};
      r.error = Error(Error::Kind::ErrAlertFatalOrClose);
      co_return r;
    }
    if (a->alert_level == AlertLevel::Fatal) {
      r.error = Error(Error::Kind::ErrAlertFatalOrClose);
      co_return r;
    }
    r.error = Error::other("Error of Alert " + a->to_string());
    co_return r;
  }
  if (std::holds_alternative<ChangeCipherSpec>(record->content)) {
    auto suite = state.record->cipher_suite;
    if (!suite || !suite->is_initialized()) {
      if (enqueue) hold_record(rec);
      co_return drop();
    }
    // Only the epoch-0 ChangeCipherSpec that starts the peer's protected epoch counts.
    if (header->epoch == 0 && remote_epoch == 0) {
      state.record->remote_epoch = 1;
      detector.accept();
      // Records of epoch 1 that came before the ChangeCipherSpec can be read now.
      if (!queued_records.empty()) {
        auto st = co_await handle_queued_records();
        if (!st) co_return IncomingResult{false, std::nullopt, st.error()};
      }
    }
    co_return drop();
  }
  co_return IncomingResult{false, Alert{AlertLevel::Fatal, AlertDescription::UnexpectedMessage},
                           Error(Error::Kind::ErrUnhandledContextType)};
}

}  // namespace dtls
