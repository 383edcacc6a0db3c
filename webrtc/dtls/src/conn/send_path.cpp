// The send path: numbers, fragments, protects and packs outgoing records and hands them to the
// connection below in the call (`try_send`). What it cannot take at once is held, in order, and
// goes once it is writable again; nothing is sent past held datagrams, so records leave in the
// order their sequence numbers were handed out.
#include "dtls/src/cipher_suite/cipher_suite.hpp"
#include "dtls/src/conn/conn_inner.hpp"
#include "util/src/log.hpp"

namespace dtls {

namespace {

// The most a record protection adds to a record (CBC: explicit IV, MAC and padding).
constexpr size_t kMaxProtectionOverhead = 16 + 20 + 16;

std::vector<std::vector<uint8_t>> pack_datagrams(std::vector<std::vector<uint8_t>> records, size_t mtu) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> cur;
  for (auto& r : records) {
    if (!cur.empty() && cur.size() + r.size() > mtu) out.push_back(std::move(cur)), cur.clear();
    cur.insert(cur.end(), r.begin(), r.end());
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

Result<uint64_t> ConnInner::next_sequence_number(uint16_t epoch) {
  auto& seqs = state.record->local_sequence_numbers;
  if (seqs.size() <= epoch) seqs.resize(size_t{epoch} + 1, 0);
  uint64_t n = seqs[epoch]++;
  if (n > kMaxSequenceNumber) return fail(Error(Error::Kind::ErrSequenceNumberOverflow));
  return n;
}

namespace {
// Protects one written record when asked; a record that must be protected is never sent in
// the clear, so a missing or unkeyed suite is an error.
Result<std::vector<uint8_t>> seal(RecordState& rs, bool should_encrypt, const RecordLayerHeader& h,
                                  std::vector<uint8_t> raw) {
  if (!should_encrypt) return raw;
  if (!rs.cipher_suite || !rs.cipher_suite->is_initialized()) return fail(Error(Error::Kind::ErrCipherSuiteUnset));
  return rs.cipher_suite->encrypt(h, raw);
}
}  // namespace

Result<std::vector<std::vector<uint8_t>>> ConnInner::protect_packet(Packet& p) {
  auto seq = next_sequence_number(p.record.record_layer_header.epoch);
  if (!seq) return fail(seq.error());
  p.record.record_layer_header.sequence_number = *seq;
  std::vector<uint8_t> raw;
  if (auto st = p.record.marshal(raw); !st) return fail(st.error());
  auto sealed = seal(*state.record, p.should_encrypt, p.record.record_layer_header, std::move(raw));
  if (!sealed) return fail(sealed.error());
  std::vector<std::vector<uint8_t>> out;
  out.push_back(std::move(*sealed));
  return out;
}

Result<std::vector<std::vector<uint8_t>>> ConnInner::protect_handshake_packet(Packet& p) {
  const auto* hs = std::get_if<Handshake>(&p.record.content);
  std::vector<uint8_t> body;
  if (auto st = hs->handshake_message.marshal(body); !st) return fail(st.error());
  // The MTU bounds the whole datagram: headers and protection come off the fragment size.
  size_t overhead = kRecordLayerHeaderSize + kHandshakeHeaderLength + (p.should_encrypt ? kMaxProtectionOverhead : 0);
  size_t piece = mtu > overhead + 16 ? mtu - overhead : 16;

  std::vector<std::vector<uint8_t>> out;
  size_t off = 0;
  do {
    size_t n = std::min(piece, body.size() - off);
    HandshakeHeader hh = hs->handshake_header;
    hh.length = static_cast<uint32_t>(body.size());
    hh.fragment_offset = static_cast<uint32_t>(off);
    hh.fragment_length = static_cast<uint32_t>(n);
    std::vector<uint8_t> frag;
    hh.marshal(frag);
    frag.insert(frag.end(), body.begin() + off, body.begin() + off + n);

    auto seq = next_sequence_number(p.record.record_layer_header.epoch);
    if (!seq) return fail(seq.error());
    RecordLayerHeader rh = p.record.record_layer_header;
    rh.sequence_number = *seq;
    rh.length = static_cast<uint16_t>(frag.size());
    std::vector<uint8_t> raw;
    if (auto st = rh.marshal(raw); !st) return fail(st.error());
    raw.insert(raw.end(), frag.begin(), frag.end());
    auto sealed = seal(*state.record, p.should_encrypt, rh, std::move(raw));
    if (!sealed) return fail(sealed.error());
    out.push_back(std::move(*sealed));
    off += n;
  } while (off < body.size());
  return out;
}

Result<std::vector<std::vector<uint8_t>>> ConnInner::prepare_datagrams(std::vector<Packet>& packets) {
  std::vector<std::vector<uint8_t>> records;
  for (auto& p : packets) {
    if (const auto* hs = std::get_if<Handshake>(&p.record.content)) {
      std::vector<uint8_t> whole;
      if (auto st = p.record.marshal(whole); !st) return fail(st.error());
      cache.push(std::vector<uint8_t>(whole.begin() + kRecordLayerHeaderSize, whole.end()),
                 p.record.record_layer_header.epoch, hs->handshake_header.message_sequence,
                 hs->handshake_header.handshake_type, is_client);
      auto recs = protect_handshake_packet(p);
      if (!recs) return fail(recs.error());
      for (auto& r : *recs) records.push_back(std::move(r));
    } else {
      auto recs = protect_packet(p);
      if (!recs) return fail(recs.error());
      for (auto& r : *recs) records.push_back(std::move(r));
    }
  }
  return pack_datagrams(std::move(records), mtu);
}

namespace {
const std::shared_ptr<spdlog::logger>& send_log() {
  static auto l = util::log::get("webrtc_dtls::conn");
  return l;
}
}  // namespace

Status ConnInner::send_packets(std::vector<Packet> packets) {
  if (send_closed) return fail(Error::mpsc_send("channel closed"));
  auto datagrams = prepare_datagrams(packets);
  if (!datagrams) return fail(datagrams.error());
  for (auto& d : *datagrams) {
    if (auto st = send_datagram(d); !st) return st;
  }
  return Status{};
}

Status ConnInner::send_datagram(std::vector<uint8_t>& datagram) {
  if (held.empty()) {
    auto now = next->try_send(datagram);
    if (now) {
      if (!*now) return fail(Error::util(now->error()));
      return Status{};
    }
  }
  held.push_back(std::move(datagram));
  wait_writable();
  return Status{};
}

void ConnInner::wait_writable() {
  if (waiting_writable || held.empty()) return;
  waiting_writable = true;
  util::spawn(executor, send_held(shared_from_this()), "dtls writable");
}

awaitable<void> ConnInner::send_held(std::shared_ptr<ConnInner> self) {
  auto w = co_await self->next->writable();
  self->waiting_writable = false;
  if (!w) {
    // The connection below is gone: what it never took is lost with it.
    if (!self->held.empty()) send_log()->debug("{} records not sent: {}", self->held.size(), w.error().message());
    self->held.clear();
  }
  while (!self->held.empty()) {
    auto now = self->next->try_send(self->held.front());
    if (!now) {
      self->wait_writable();
      co_return;
    }
    // A failure costs that datagram only, as on the way.
    if (!*now) send_log()->warn("sending a record failed: {}", now->error().message());
    self->held.pop_front();
  }
  self->held_gone.notify_waiters();
}

awaitable<void> ConnInner::sent_held() {
  auto keep = shared_from_this();
  while (!held.empty()) co_await held_gone.notified();
}

Status ConnInner::seal_application_data(std::span<const uint8_t> data) {
  if (send_closed) return fail(Error::mpsc_send("channel closed"));
  RecordLayerHeader h;
  h.content_type = ContentType::ApplicationData;
  h.epoch = state.record->local_epoch;
  h.length = static_cast<uint16_t>(data.size());
  auto seq = next_sequence_number(h.epoch);
  if (!seq) return fail(seq.error());
  h.sequence_number = *seq;
  tx_plain.resize(kRecordLayerHeaderSize + data.size());
  if (auto st = h.marshal_into(tx_plain); !st) return st;
  std::copy(data.begin(), data.end(), tx_plain.begin() + kRecordLayerHeaderSize);
  auto& rs = *state.record;
  if (!rs.cipher_suite || !rs.cipher_suite->is_initialized()) return fail(Error(Error::Kind::ErrCipherSuiteUnset));
  return rs.cipher_suite->encrypt_into(h, tx_plain, tx_sealed);
}

std::optional<Status> ConnInner::try_write(std::span<const uint8_t> data) {
  if (!held.empty()) return std::nullopt;
  if (auto st = seal_application_data(data); !st) return st;
  auto now = next->try_send(tx_sealed);
  if (!now) {
    // Its sequence number is spent: the record goes, after the connection below has room.
    held.push_back(tx_sealed);
    wait_writable();
    return Status{};
  }
  if (!*now) return Status(fail(Error::util(now->error())));
  return Status{};
}

Packet ConnInner::alert_packet(AlertLevel level, AlertDescription description) {
  // An alert goes at the current local epoch and, past epoch 0, protected like every record of
  // that epoch: the client's alerts while it waits for the server's last flight included.
  const uint16_t epoch = state.record->local_epoch;
  return Packet{RecordLayer(epoch, Alert{level, description}), epoch != 0, false};
}

Status ConnInner::notify(AlertLevel level, AlertDescription description) {
  std::vector<Packet> batch;
  batch.push_back(alert_packet(level, description));
  return send_packets(std::move(batch));
}

}  // namespace dtls
