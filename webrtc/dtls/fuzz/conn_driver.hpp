// Drives one DTLS connection (server or client) on virtual time with datagrams taken from a
// fuzz input: each datagram is a 2-byte big-endian length and that many bytes; after each one
// the clock moves on by 0 to 255 ms (the byte that follows), so retransmissions and time-outs
// interleave with the input. At the end the link closes and the connection runs to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dtls/src/conn/conn.hpp"
#include "util/testkit/core/pipe.hpp"
#include "util/testkit/core/run.hpp"

namespace dtls_fuzz {

inline const dtls::Certificate& certificate() {
  static const dtls::Certificate c = dtls::Certificate::generate_self_signed({}).value();
  return c;
}

inline void drive(const uint8_t* data, size_t size, bool is_client) {
  boost::asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  auto link = testkit::pipe(io.get_executor(), clock);  // the connection binds as below ICE
  dtls::Config cfg;
  cfg.clock = clock;
  cfg.certificates = {certificate()};
  cfg.skip_peer_verification = true;
  cfg.srtp_protection_profiles = {dtls::SrtpProtectionProfile::Srtp_Aead_Aes_128_Gcm,
                                  dtls::SrtpProtectionProfile::Srtp_Aes128_Cm_Hmac_Sha1_80};
  if (!is_client) cfg.client_auth_policy = dtls::ClientAuthType::RequestClientCert;
  auto conn = testkit::spawn(io, dtls::DTLSConn::create(link.b, std::move(cfg), is_client));
  clock->settle();

  std::span<const uint8_t> in(data, size);
  while (in.size() >= 2 && !conn->done) {
    const size_t n = std::min<size_t>((size_t{in[0]} << 8) | in[1], in.size() - 2);
    std::vector<uint8_t> datagram(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    in = in.subspan(2 + n);
    auto sent = testkit::spawn(io, link.a->send(datagram));
    clock->settle();
    if (!in.empty()) {
      clock->advance(std::chrono::milliseconds(in[0]));
      in = in.subspan(1);
    }
  }
  // An established connection also reads and writes once.
  if (conn->done && conn->value && *conn->value) {
    auto c = **conn->value;
    const std::vector<uint8_t> hello{'h', 'i'};
    (void)testkit::spawn(io, c->write(hello));
    clock->settle();
  }
  testkit::spawn(io, link.a->close());
  clock->advance(std::chrono::seconds(2));
  conn->value.reset();
  clock->settle();
}

}  // namespace dtls_fuzz
