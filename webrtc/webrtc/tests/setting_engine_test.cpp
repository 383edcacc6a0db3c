/*
 * Checks how ICE server settings are reported and parsed and what SettingEngine hands to the lower
 * layers by default. It also covers how its ICE fields become an agent configuration, when it
 * supplies SRTP and SRTCP replay detectors, and which answering DTLS roles it refuses. The tests
 * call only public methods on fresh objects, except that the replay and translation loops reuse or
 * rebuild an engine per case.
 */
#include "webrtc/src/api/setting_engine.hpp"

#include <gtest/gtest.h>

#include "webrtc/src/peer_connection/configuration.hpp"

namespace {

using namespace webrtc;
using namespace std::chrono_literals;

// get_ice_servers drops everything from the first '?' only for lowercase stun: and stuns: URLs.
// TURN URLs, uppercase schemes and strings too short for a scheme come back unchanged.
TEST(RTCConfiguration, StunUrlsLoseTheirQueryOthersKeepIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"stun:192.0.2.1:3478?transport=udp", "stun:192.0.2.1:3478"},
      {"turn:192.0.2.1:3478?transport=tcp", "turn:192.0.2.1:3478?transport=tcp"},
      {"stuns:192.0.2.1?x", "stuns:192.0.2.1"},
      {"stun:192.0.2.1?a?b", "stun:192.0.2.1"},
      {"stun:192.0.2.1", "stun:192.0.2.1"},
      {"stu", "stu"},
      {"", ""},
      {"STUN:192.0.2.1?x", "STUN:192.0.2.1?x"},
  };
  RTCConfiguration cfg;
  EXPECT_TRUE(cfg.get_ice_servers().empty());
  RTCIceServer s{{}, "user", "secret", RTCIceCredentialType::Password};
  for (const auto& [in, out] : cases) s.urls.push_back(in);
  // The second server shows the same trimming on a server with no credentials.
  cfg.ice_servers = {s, RTCIceServer{{"stun:a?b"}, "", "", RTCIceCredentialType::Unspecified}};
  auto got = cfg.get_ice_servers();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].urls.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[0].urls[i], cases[i].second) << cases[i].first;
  EXPECT_EQ(got[0].username, "user");
  EXPECT_EQ(got[0].credential, "secret");
  EXPECT_EQ(got[0].credential_type, RTCIceCredentialType::Password);
  EXPECT_EQ(got[1].urls, std::vector<std::string>{"stun:a"});
  EXPECT_EQ(cfg.ice_servers[0].urls[0], cases[0].first) << "the configuration itself is unchanged";
}

// TURN URLs need the Password or Oauth type, or else ErrTurnCredentials is given. They also need
// both a username and a credential, or else ErrNoTurnCredentials. An unknown scheme fails with an
// ICE error, and each URL in the list is checked.
TEST(RTCIceServer, UrlsParseWithTurnCredentialRules) {
  using K = ErrorKind;
  struct Case {
    std::vector<std::string> urls;
    std::string user, cred;
    RTCIceCredentialType type;
    std::optional<K> err;
  };
  const Case cases[] = {
      {{"stun:192.0.2.1:3478", "stuns:example.org"}, "", "", RTCIceCredentialType::Unspecified, {}},
      {{"turn:192.0.2.1:3478"}, "u", "p", RTCIceCredentialType::Unspecified, K::ErrTurnCredentials},
      {{"turn:192.0.2.1:3478?transport=tcp"}, "u", "p", RTCIceCredentialType::Password, {}},
      {{"turn:192.0.2.1"}, "u", "p", RTCIceCredentialType::Oauth, {}},
      {{"stun:192.0.2.1", "turns:192.0.2.1"}, "u", "", RTCIceCredentialType::Password, K::ErrNoTurnCredentials},
      {{"turn:192.0.2.1"}, "", "p", RTCIceCredentialType::Password, K::ErrNoTurnCredentials},
      {{"stun:192.0.2.1", "http://x"}, "", "", RTCIceCredentialType::Unspecified, K::Ice},
  };
  for (const auto& c : cases) {
    RTCIceServer s{c.urls, c.user, c.cred, c.type};
    auto r = s.parse_urls();
    if (c.err) {
      ASSERT_FALSE(r) << c.urls.back();
      EXPECT_EQ(r.error().kind(), *c.err) << c.urls.back();
      continue;
    }
    ASSERT_TRUE(r) << c.urls.back() << ": " << r.error().message();
    ASSERT_EQ(r->size(), c.urls.size());
    // Only TURN and TURNS URLs get the username, and only the Password type also copies the
    // credential, so Oauth leaves the password empty.
    for (const auto& u : *r) {
      bool turn = u.scheme == ice::SchemeType::Turn || u.scheme == ice::SchemeType::Turns;
      EXPECT_EQ(u.username, turn ? c.user : "");
      EXPECT_EQ(u.password, turn && c.type == RTCIceCredentialType::Password ? c.cred : "");
    }
  }
  EXPECT_EQ(RTCIceServer({{"turn:a"}, "u", "p", RTCIceCredentialType::Unspecified}).parse_urls().error().message(),
            "invalid turn server credentials");
  EXPECT_EQ(RTCIceServer({{"turn:a"}, "", "", RTCIceCredentialType::Password}).parse_urls().error().message(),
            "turn server credentials required");
}

// A default engine offers AES-GCM first and then AES-CM, and the DTLS profile list mirrors that
// order.
TEST(SettingEngine, DefaultsGiveTheLayersTheirOwnDefaults) {
  auto se = SettingEngine::create_default();
  EXPECT_EQ(se->receive_mtu(), 1460u);
  EXPECT_EQ(se->offered_srtp_profiles(),
            (std::vector{srtp::ProtectionProfile::AeadAesGcm128, srtp::ProtectionProfile::AesCmHmacSha1Tag80}));
  EXPECT_EQ(se->dtls_srtp_profiles(), (std::vector{dtls::SrtpProtectionProfile::Srtp_Aead_Aes_128_Gcm,
                                                   dtls::SrtpProtectionProfile::Srtp_Aes128_Cm_Hmac_Sha1_80}));
  EXPECT_FALSE(se->remote_srtp_replay_option());
  EXPECT_FALSE(se->remote_srtcp_replay_option());
  EXPECT_EQ(se->answering_dtlsrole, DTLSRole::Unspecified);
  EXPECT_TRUE(std::holds_alternative<ice::PortRange>(se->udp_network));

  // With an empty input and an Unspecified policy, no timeout or nomination wait is set, so the
  // agent keeps its own values.
  auto c = se->agent_config({}, RTCIceTransportPolicy::Unspecified);
  EXPECT_EQ(c.multicast_dns_mode, ice::MulticastDnsMode::QueryOnly);
  EXPECT_EQ(c.network_types, (std::vector{ice::NetworkType::Udp4, ice::NetworkType::Udp6}));
  EXPECT_TRUE(c.candidate_types.empty()) << "the agent's own set";
  EXPECT_FALSE(c.lite);
  EXPECT_FALSE(c.disconnected_timeout || c.failed_timeout || c.keepalive_interval || c.host_nomination_wait ||
               c.srflx_nomination_wait || c.prflx_nomination_wait || c.relay_nomination_wait);
  EXPECT_EQ(c.nat_1to1_candidate_type, ice::CandidateType::Unspecified);

  // A nonzero rtp_receive_mtu replaces the 1460 default.
  se->rtp_receive_mtu = 9000;
  EXPECT_EQ(se->receive_mtu(), 9000u);
  se->srtp_protection_profiles = {srtp::ProtectionProfile::AesCmHmacSha1Tag80};
  EXPECT_EQ(se->dtls_srtp_profiles(), std::vector{dtls::SrtpProtectionProfile::Srtp_Aes128_Cm_Hmac_Sha1_80});
}

// Relay policy limits candidates to Relay, and lite limits them to Host even under Relay. The NAT
// 1:1 type passes only when it is Host or ServerReflexive, and lite clears it. host_accept_wait
// becomes host_nomination_wait.
TEST(SettingEngine, AgentConfigTranslation) {
  SettingEngine se;
  se.nat_1to1_addresses = {"198.51.100.1"};
  se.failed_timeout = 3s;
  se.host_accept_wait = 10ms;
  se.local_ufrag = "ufrag";
  se.local_pwd = "passwordpasswordpassword";
  se.mdns_mode = ice::MulticastDnsMode::Disabled;
  se.gather_network_types = {ice::NetworkType::Udp4};
  struct Case {
    bool lite;
    RTCIceTransportPolicy policy;
    ice::CandidateType nat_type_in;
    std::vector<ice::CandidateType> types;
    ice::CandidateType nat_type_out;
  };
  using CT = ice::CandidateType;
  const Case cases[] = {
      {false, RTCIceTransportPolicy::All, CT::Host, {}, CT::Host},
      {false, RTCIceTransportPolicy::Relay, CT::ServerReflexive, {CT::Relay}, CT::ServerReflexive},
      {true, RTCIceTransportPolicy::Relay, CT::Relay, {CT::Host}, CT::Unspecified},
      {false, RTCIceTransportPolicy::Unspecified, CT::PeerReflexive, {}, CT::Unspecified},
  };
  for (const auto& c : cases) {
    se.ice_lite = c.lite;
    se.nat_1to1_candidate_type = c.nat_type_in;
    auto a = se.agent_config({}, c.policy);
    EXPECT_EQ(a.candidate_types, c.types);
    EXPECT_EQ(a.lite, c.lite);
    EXPECT_EQ(a.nat_1to1_candidate_type, c.nat_type_out);
    EXPECT_EQ(a.nat_1to1_ips, se.nat_1to1_addresses);
    EXPECT_EQ(a.failed_timeout, std::optional<util::Duration>(3s));
    EXPECT_EQ(a.host_nomination_wait, std::optional<util::Duration>(10ms));
    EXPECT_EQ(a.local_ufrag, "ufrag");
    EXPECT_EQ(a.network_types, std::vector{ice::NetworkType::Udp4});
    EXPECT_EQ(a.multicast_dns_mode, ice::MulticastDnsMode::Disabled);
  }
}

// An option is given when the window is nonzero or the no-check flag is set. Replays are accepted
// only when the window is 0 and no check is asked, so a set window outranks the flag.
TEST(SettingEngine, ReplayOptionsAndAnsweringRole) {
  struct Case {
    uint64_t window;
    bool no_check;
    bool given;
    bool accepts_replay;  // when given
  };
  const Case cases[] = {{0, false, false, false}, {0, true, true, true}, {128, true, true, false}, {64, false, true, false}};
  for (const auto& c : cases) {
    SettingEngine se;
    se.srtp_replay_window = se.srtcp_replay_window = c.window;
    se.no_srtp_replay_check = se.no_srtcp_replay_check = c.no_check;
    for (auto opt : {se.remote_srtp_replay_option(), se.remote_srtcp_replay_option()}) {
      ASSERT_EQ(opt.has_value(), c.given) << c.window << c.no_check;
      if (!opt) continue;
      // Each option holds a factory, and calling it yields a fresh detector.
      auto det = (*opt)();
      // The first sight of 5 passes, and after accept() a second check of 5 is a replay unless the
      // detector accepts everything.
      ASSERT_TRUE(det->check(5));
      det->accept();
      EXPECT_EQ(det->check(5), c.accepts_replay) << c.window << c.no_check;
      // A window of 128 keeps 100 behind the newest; 64 does not.
      ASSERT_TRUE(det->check(205));
      det->accept();
      if (!c.accepts_replay) {
        EXPECT_EQ(det->check(105), c.window >= 128) << c.window;
      }
    }
  }
  // Unspecified and Auto are refused with ErrSettingEngineSetAnsweringDTLSRole, and a concrete
  // role such as Client is stored.
  SettingEngine se;
  for (auto r : {DTLSRole::Unspecified, DTLSRole::Auto}) {
    auto res = se.set_answering_dtls_role(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::ErrSettingEngineSetAnsweringDTLSRole);
  }
  EXPECT_TRUE(se.set_answering_dtls_role(DTLSRole::Client));
  EXPECT_EQ(se.answering_dtlsrole, DTLSRole::Client);
}

}  // namespace
