// A second stack driven by hand as the offering peer: an ICE agent on a loopback multiplexer,
// a DTLS server, an SCTP association and a data channel, composed from the layers directly.
// Its offer is Chromium's captured data-only offer with this peer's credentials, fingerprint
// and candidate in place of Chromium's.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "data/src/data_channel.hpp"
#include "data/tests/next_message.hpp"
#include "dtls/src/conn/conn.hpp"
#include "ice/src/agent/agent.hpp"
#include "ice/src/udp_mux/udp_mux.hpp"
#include "sctp/src/association/association.hpp"
#include "util/src/host_udp_conn.hpp"
#include "webrtc/src/peer_connection/remote_description.hpp"
#include "webrtc/src/peer_connection/sdp/sdp.hpp"
#include "webrtc/tests/sdp_fixtures.hpp"

namespace hand {

using util::awaitable;
namespace asio = boost::asio;

// A certificate's digest as an SDP fingerprint value: upper-case hex pairs joined by colons.
inline std::string colon_hex(const EVP_MD* md, std::span<const uint8_t> der) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), digest, &n, md, nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
  return out;
}

inline std::string sha256_colon_hex(std::span<const uint8_t> der) { return colon_hex(EVP_sha256(), der); }
inline std::string sha1_colon_hex(std::span<const uint8_t> der) { return colon_hex(EVP_sha1(), der); }

// The next data message of the offerer's channel (see data_testing::next_message).
using data_testing::next_message;

struct Offerer {
  std::shared_ptr<ice::UdpMuxSocket> mux;
  std::shared_ptr<ice::Agent> agent;
  std::optional<dtls::Certificate> certificate;
  std::shared_ptr<dtls::DTLSConn> dtls;
  std::shared_ptr<sctp::Association> association;
  std::string error;
  bool tamper_fingerprint = false;

  // Gathers one loopback host candidate and writes the offer.
  awaitable<std::string> offer() {
    auto ex = co_await asio::this_coro::executor;
    auto lo = util::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    mux = ice::UdpMuxSocket::create(*util::HostUdpConn::bind(ex, lo));
    ice::AgentConfig c;
    c.multicast_dns_mode = ice::MulticastDnsMode::Disabled;
    c.candidate_types = {ice::CandidateType::Host};
    c.network_types = {ice::NetworkType::Udp4};
    c.udp_network = std::shared_ptr<ice::UdpMux>(mux);
    agent = *co_await ice::Agent::create(c);
    auto done = std::make_shared<bool>(false);
    agent->set_candidate_handler([done](std::shared_ptr<ice::Candidate> cand) -> awaitable<void> {
      if (!cand) *done = true;
      co_return;
    });
    (void)agent->gather_candidates();
    while (!*done) co_await util::system_clock()->sleep(std::chrono::milliseconds(1));
    certificate = *dtls::Certificate::generate_self_signed(std::vector<std::string>{"hand"});
    auto fp = sha256_colon_hex(certificate->certificate.front());
    if (tamper_fingerprint) fp = (fp[0] == 'A' ? "B" : "A") + fp.substr(1);
    auto [ufrag, pwd] = agent->local_credentials();
    std::string candidates;
    for (const auto& cand : agent->local_candidates())
      candidates += fmt::format("a=candidate:1 1 udp 2122260223 {} {} typ host generation 0\r\n", cand->address(),
                                cand->port());
    // Chromium's offer with our values.
    std::string text = webrtc_fixtures::read("chromium_data_offer.sdp");
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
      auto end = text.find("\r\n", pos);
      std::string line = text.substr(pos, end - pos);
      pos = end + 2;
      if (line.starts_with("a=candidate:")) {
        out += std::exchange(candidates, "");
        continue;
      }
      if (line.starts_with("a=ice-ufrag:")) line = "a=ice-ufrag:" + ufrag;
      if (line.starts_with("a=ice-pwd:")) line = "a=ice-pwd:" + pwd;
      if (line.starts_with("a=fingerprint:")) line = "a=fingerprint:sha-256 " + fp;
      out += line + "\r\n";
    }
    co_return out;
  }

  // Connects to the answerer: ICE as the controlling agent, DTLS as server (the answer says
  // active), SCTP; the answerer's certificate must match its fingerprint.
  awaitable<bool> connect(std::string answer_text) {
    auto answer = sdp::SessionDescription::unmarshal(answer_text);
    if (!answer) co_return set_error("answer does not parse");
    auto ice_params = webrtc::read_remote_ice_parameters(*answer);
    if (!ice_params) co_return set_error("answer ICE: " + ice_params.error().message());
    auto fps = webrtc::extract_fingerprints(*answer);
    if (!fps || fps->empty()) co_return set_error("answer fingerprint: " + (fps ? "none" : fps.error().message()));
    const auto* fp = &fps->front();
    for (auto& cand : ice_params->candidates)
      if (!co_await agent->add_remote_candidate(cand)) co_return set_error("remote candidate refused");
    auto [tx, rx] = util::sync::channel<ice::Unit>(1);
    auto conn = co_await agent->dial(std::move(rx), ice_params->ufrag, ice_params->pwd);
    if (!conn) co_return set_error("ice: " + conn.error().message());
    dtls::Config cfg;
    cfg.certificates = {*certificate};
    cfg.srtp_protection_profiles = {dtls::SrtpProtectionProfile::Srtp_Aead_Aes_128_Gcm,
                                    dtls::SrtpProtectionProfile::Srtp_Aes128_Cm_Hmac_Sha1_80};
    cfg.client_auth_policy = dtls::ClientAuthType::RequireAnyClientCert;
    cfg.skip_peer_verification = true;
    const std::string want = fp->value;
    cfg.peer_certificate_callback = [want](const std::vector<std::vector<uint8_t>>& raw,
                                           const std::vector<std::vector<uint8_t>>&) -> dtls::Status {
      if (raw.empty() || sha256_colon_hex(raw.front()) != want)
        return std::unexpected(dtls::Error(dtls::Error::Kind::ErrInvalidCertificate));
      return {};
    };
    auto d = co_await dtls::DTLSConn::create(*conn, cfg, false);
    if (!d) co_return set_error("dtls: " + d.error().message());
    dtls = *d;
    sctp::Config sc;
    sc.net_conn = dtls;
    sc.name = "offerer";
    auto a = co_await sctp::Association::client(sc);
    if (!a) co_return set_error("sctp: " + a.error().message());
    association = *a;
    co_return true;
  }

  bool set_error(std::string e) {
    error = std::move(e);
    return false;
  }
};

}  // namespace hand
