// Records that come before they can be read (the peer's Finished before its ChangeCipherSpec, a
// ChangeCipherSpec before the keys exist) are held and read once they can be: in the order of
// the handshake, each once, nothing that may still be read dropped. A reordering or lossy path
// must cost no retransmission round the records that did arrive can spare.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <memory>
#include <string>
#include <vector>

#include "dtls/src/cipher_suite/cipher_suite.hpp"
#include "dtls/src/conn/conn_inner.hpp"
#include "dtls/tests/conn_fixture.hpp"
#include "dtls/tests/stray_fixture.hpp"
#include "util/src/byteorder.hpp"
#include "util/testkit/recording_sink.hpp"
#include "util/testkit/testkit.hpp"

using namespace std::chrono_literals;

namespace dtls::stray {
namespace {

// The records of a datagram, each on its own.
Datagrams records_of(std::span<const uint8_t> d) {
  Datagrams out;
  for (size_t off = 0; off + 13 <= d.size();) {
    const size_t n = 13 + util::load_be16(d.data() + off + 11);
    if (off + n > d.size()) break;
    out.emplace_back(d.begin() + static_cast<long>(off), d.begin() + static_cast<long>(off + n));
    off += n;
  }
  return out;
}

bool is_ccs(const Datagram& r) { return r[0] == 20; }
bool is_finished(const Datagram& r) { return r[0] == 22 && util::load_be16(r.data() + 3) == 1; }
bool is_plain_handshake(const Datagram& r, uint8_t type) {
  return r.size() >= 25 && r[0] == 22 && util::load_be16(r.data() + 3) == 0 && r[13] == type;
}
bool is_certificate(const Datagram& r) { return is_plain_handshake(r, 11); }

// A flight's epoch-0 handshake records, in the order they were sent.
Datagrams handshake_records(const Datagrams& flight) {
  Datagrams out;
  for (const auto& r : flight) {
    if (r[0] == 22 && util::load_be16(r.data() + 3) == 0) out.push_back(r);
  }
  return out;
}
const Datagram& first_of(const Datagrams& flight, bool (*pred)(const Datagram&)) {
  for (const auto& r : flight) {
    if (pred(r)) return r;
  }
  static const Datagram none;
  ADD_FAILURE() << "no such record in the flight";
  return none;
}
// A copy of a record under another record number (as a retransmission numbers it; a plain copy
// is refused as a replay).
Datagram renumbered(Datagram r, uint64_t sequence) {
  util::store_be48(r.data() + 5, sequence);
  return r;
}
uint64_t sequence_of(const Datagram& r) { return util::load_be48(r.data() + 5); }
Datagrams certificate_records(const Datagrams& flight) {
  Datagrams out;
  for (const auto& r : flight) {
    if (is_certificate(r)) out.push_back(r);
  }
  return out;
}

// What reaches the end under test of each transmission of its peer's last flight (the one with
// the ChangeCipherSpec), each record alone in a datagram, in this order; `gap` apart.
struct Row {
  const char* what;
  bool target_is_server;
  std::function<Datagrams(int transmission, const Datagrams& flight)> deliver;
  // Transmissions of the peer's last flight the handshake takes, and of the target's flight that
  // it answers (the server's flight 4, the client's flight 5).
  int peer_sends;
  int target_sends;
  util::Duration gap{};
  // The client's MTU, and the records its Certificate spans at least (a chain of copies of one
  // certificate, long enough).
  size_t client_mtu = 0;
  size_t min_certificate_records = 0;
};

// The peer's datagrams to the target are cut into records; those of a transmission of its last
// flight go as the row says, the others one a datagram as they were sent.
struct Script {
  const Row* row;
  std::function<void(const Datagram&)> send;
  std::shared_ptr<util::Clock> clock;
  bool passing = false;
  Datagrams burst;
  int transmissions = 0;
  size_t certificate_records = 0;
};

awaitable<void> send_spaced(std::shared_ptr<Script> s, Datagrams out) {
  for (auto& d : out) {
    s->passing = true;
    s->send(d);
    s->passing = false;
    co_await s->clock->sleep(s->row->gap);
  }
}

void release(asio::io_context& io, const std::shared_ptr<Script>& s) {
  Datagrams flight;
  flight.swap(s->burst);
  Datagrams out = flight;
  if (std::any_of(flight.begin(), flight.end(), is_ccs)) {
    ++s->transmissions;
    if (s->transmissions == 1) s->certificate_records = certificate_records(flight).size();
    // Past the transmissions the row needs, the flight arrives whole: a fault costs a round
    // rather than the handshake.
    if (s->transmissions <= s->row->peer_sends) out = s->row->deliver(s->transmissions, flight);
  }
  if (s->row->gap == util::Duration{}) {
    for (auto& d : out) {
      s->passing = true;
      s->send(d);
      s->passing = false;
    }
    return;
  }
  asio::co_spawn(io, send_spaced(s, std::move(out)), asio::detached);
}

testkit::LinkProfile scripted(asio::io_context& io, std::shared_ptr<Script> s) {
  testkit::LinkProfile p;
  p.filter = [&io, s](std::span<const uint8_t> d) {
    if (s->passing) return true;
    const bool first = s->burst.empty();
    for (auto& r : records_of(d)) s->burst.push_back(std::move(r));
    // A flight leaves in one call: its datagrams are all here once this turn has ended.
    if (first) asio::post(io, [&io, s] { release(io, s); });
    return false;
  };
  return p;
}

// The target's own sends of the flight it waits on with: a ServerHello starts the server's
// flight 4, a ChangeCipherSpec marks the client's flight 5.
testkit::LinkProfile counting(std::shared_ptr<int> sends, bool target_is_server) {
  testkit::LinkProfile p;
  p.filter = [sends, target_is_server](std::span<const uint8_t> d) {
    for (const auto& r : records_of(d)) {
      if (target_is_server ? is_plain_handshake(r, 2) : is_ccs(r)) ++*sends;
    }
    return true;
  };
  return p;
}

Certificate client_certificate(size_t chain) {
  static const fixture::DerIdentity id = fixture::make_identity();
  return Certificate{std::vector<std::vector<uint8_t>>(chain, id.certificate),
                     *CertificateKey::from_pkcs8(id.pkcs8)};
}

// A client certificate whose Certificate message needs more than `records` records at `mtu`.
size_t chain_spanning(size_t records, size_t mtu) {
  const size_t per_record = mtu - kRecordLayerHeaderSize - kHandshakeHeaderLength;
  const size_t der = client_certificate(1).certificate[0].size() + 3;
  return (records * per_record) / der + 1;
}

constexpr size_t kSmallMtu = 120;

Datagrams concat(std::initializer_list<Datagrams> parts) {
  Datagrams out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Row kRows[] = {
    {"the client's Finished before its ChangeCipherSpec, arriving together", true,
     [](int, const Datagrams& f) {
       return concat({handshake_records(f), {first_of(f, is_finished), first_of(f, is_ccs)}});
     },
     1, 1},
    {"the client's first ChangeCipherSpec and second Finished lost", true,
     [](int n, const Datagrams& f) {
       return concat({handshake_records(f), {first_of(f, n == 1 ? is_finished : is_ccs)}});
     },
     2, 1},
    {"the client's Finished, a repeated Certificate fragment, then its ChangeCipherSpec, apart", true,
     [](int, const Datagrams& f) {
       const auto& ccs = first_of(f, is_ccs);
       return concat({handshake_records(f),
                      {first_of(f, is_finished), renumbered(first_of(f, is_certificate), sequence_of(ccs) + 1), ccs}});
     },
     1, 1, 2ms},
    {"the client's ChangeCipherSpec and Finished held while its Certificate completes 70 records later", true,
     [](int n, const Datagrams& f) {
       // The first transmission lacks the Certificate's last fragment, which alone of the second
       // arrives.
       auto certificate = certificate_records(f);
       if (n != 1) return Datagrams{certificate.back()};
       Datagrams out;
       for (const auto& r : f) {
         if (r != certificate.back()) out.push_back(r);
       }
       return out;
     },
     2, 1, 0ms, kSmallMtu, 70},
    {"the server's Finished before its ChangeCipherSpec", false,
     [](int, const Datagrams& f) { return Datagrams{first_of(f, is_finished), first_of(f, is_ccs)}; }, 1, 1},
    {"the server's first ChangeCipherSpec and second Finished lost", false,
     [](int n, const Datagrams& f) { return Datagrams{first_of(f, n == 1 ? is_finished : is_ccs)}; }, 2, 2},
};

struct HeldRecords : StrayFixture {};

// Each row: the end under test reads the records it held as soon as they can be read, so the
// handshake takes no more transmissions than the records that arrived need (the server sends
// its flight 4 once), within the time that many take, and carries data.
TEST_F(HeldRecords, ARecordHeldUntilItCanBeReadIsReadThen) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    auto script = std::make_shared<Script>();
    script->row = &row;
    script->clock = clock;
    const bool to_server = row.target_is_server;
    script->send = [this, to_server](const Datagram& d) { (void)(to_server ? pipe.a : pipe.b)->try_send(d); };
    auto target_sends = std::make_shared<int>(0);
    auto to_target = scripted(io, script);
    auto from_target = counting(target_sends, to_server);
    auto c2s = to_server ? to_target : from_target;
    auto s2c = to_server ? from_target : to_target;
    c2s.delay = s2c.delay = 10ms;
    pipe = testkit::pipe(io.get_executor(), clock, std::move(c2s), std::move(s2c));

    // The server waits longer than the client before it sends a flight again: a row that needs
    // the client's second transmission gets it before the server's timer.
    Config sc = config(clock, true);
    sc.retransmit_interval = 3s;
    Config cc = config(clock, false, row.client_mtu);
    cc.retransmit_interval = 1s;
    const size_t chain =
        row.min_certificate_records ? chain_spanning(row.min_certificate_records + 2, row.client_mtu) : 1;
    cc.certificates = {client_certificate(chain)};
    auto s = testkit::spawn(io, DTLSConn::create(pipe.b, sc, false));
    auto c = testkit::spawn(io, DTLSConn::create(pipe.a, cc, true));
    util::Duration took{};
    const auto start = clock->now();
    for (int i = 0; i < 3000 && !(s->done && c->done); ++i) {
      clock->advance(10ms);
      if ((to_server ? s : c)->done && took == util::Duration{}) took = clock->now() - start;
    }
    ASSERT_TRUE(s->done && c->done);
    server_result = std::move(*s->value);
    client_result = std::move(*c->value);
    ASSERT_TRUE(server_result) << server_result.error();
    ASSERT_TRUE(client_result) << client_result.error();
    server = *server_result;
    client = *client_result;

    EXPECT_GE(script->certificate_records, row.min_certificate_records);
    EXPECT_EQ(script->transmissions, row.peer_sends) << "transmissions of the peer's last flight";
    EXPECT_EQ(*target_sends, row.target_sends)
        << (to_server ? "the server's flight 4 sent" : "the client's flight 5 sent");
    // Within the time a handshake without loss takes, and the client's timer (1 s) when the row
    // needs its second transmission.
    EXPECT_LT(took, row.peer_sends == 1 ? 500ms : 1500ms);
    expect_data_both_ways();
    TearDown();
  }
}

// A repeat of a held record is held once: held records are taken in though the window has moved
// past them, so a second copy would be read twice.
TEST(ReceivePath, ARepeatedHeldRecordIsReadOnce) {
  asio::io_context io;
  auto c = std::make_shared<ConnInner>();
  std::vector<uint8_t> ms(48, 1), cr(32, 2), sr(32, 3);
  auto opener = cipher_suite_for_id(CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256);
  auto sealer = cipher_suite_for_id(CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256);
  ASSERT_TRUE((*opener)->init(ms, cr, sr, false));
  ASSERT_TRUE((*sealer)->init(ms, cr, sr, true));
  c->state.record->cipher_suite = std::shared_ptr<CipherSuite>(std::move(*opener));
  testkit::RecordingSink up;
  c->upper = &up;

  auto data = [&](uint64_t seq) {
    RecordLayer r(1, ApplicationData{{static_cast<uint8_t>(seq)}});
    r.record_layer_header.sequence_number = seq;
    std::vector<uint8_t> raw;
    (void)r.marshal(raw);
    return *(*sealer)->encrypt(r.record_layer_header, raw);
  };
  // Before the peer's ChangeCipherSpec: record 0, records 65 to 126 (once they are read the
  // window has moved past 0), and the datagram of record 0 again.
  auto first = data(0);
  (void)c->handle_incoming_packet(first, true);
  for (uint64_t seq = 65; seq <= 126; ++seq) {
    auto rec = data(seq);
    (void)c->handle_incoming_packet(rec, true);
  }
  auto again = first;  // the same datagram twice
  (void)c->handle_incoming_packet(again, true);

  RecordLayer ccs(0, ChangeCipherSpec{});
  std::vector<uint8_t> ccs_bytes;
  (void)ccs.marshal(ccs_bytes);
  (void)c->handle_incoming_packet(ccs_bytes, true);
  ASSERT_EQ(c->state.record->remote_epoch, 1);
  EXPECT_EQ(up.got.size(), 63u);
  const auto record_zero = [](const testkit::Datagram& d) { return d.bytes == std::vector<uint8_t>{0}; };
  EXPECT_EQ(std::count_if(up.got.begin(), up.got.end(), record_zero), 1);
  EXPECT_TRUE(c->queued_records.empty());
}

}  // namespace
}  // namespace dtls::stray
