// The transports' pure rules: candidate record conversions, fingerprint checks, channel types
// and reliability, stream identifiers, DTLS role choice.
#include <gtest/gtest.h>

#include "util/testkit/testkit.hpp"
#include "webrtc/src/sctp_transport/sctp_transport.hpp"

namespace {

using namespace webrtc;

// Converts core ICE candidates to records and back, for a TCP host candidate and a UDP
// server-reflexive one.
TEST(RTCIceCandidate, ConversionsBothWays) {
  ice::HostCandidateConfig host;
  host.base.network = "tcp";
  host.base.address = "192.0.2.7";
  host.base.port = 9;
  host.base.component = 1;
  host.tcp_type = ice::TcpType::Passive;
  auto h = ice::new_host_candidate(host);
  ASSERT_TRUE(h);
  auto rec = RTCIceCandidate::from_candidate(**h);
  EXPECT_EQ(rec.candidate_type, RTCIceCandidateType::Host);
  EXPECT_EQ(rec.protocol, RTCIceProtocol::Tcp);
  // The TCP type becomes a lowercase string. A host candidate has no related address, so that
  // becomes an empty string and port 0.
  EXPECT_EQ(rec.tcp_type, "passive");
  EXPECT_EQ(rec.related_address, "");
  EXPECT_EQ(rec.related_port, 0);
  EXPECT_EQ(rec.address, "192.0.2.7");
  EXPECT_EQ(rec.port, 9);
  // The record's stats id is the candidate's id, and its priority is copied unchanged.
  EXPECT_EQ(rec.stats_id, (*h)->id());
  EXPECT_EQ(rec.priority, (*h)->priority());
  auto back = rec.to_candidate();
  ASSERT_TRUE(back) << back.error().message();
  // The way back rebuilds address and priority but not the TCP type.
  EXPECT_EQ((*back)->tcp_type(), ice::TcpType::Unspecified) << "the TCP type is not carried back";
  EXPECT_EQ((*back)->address(), "192.0.2.7");
  EXPECT_EQ((*back)->priority(), rec.priority);

  ice::SrflxCandidateConfig srflx;
  srflx.base.network = "udp";
  srflx.base.address = "198.51.100.1";
  srflx.base.port = 4000;
  srflx.base.component = 1;
  srflx.related_address = "10.0.0.1";
  srflx.related_port = 5000;
  auto s = ice::new_srflx_candidate(srflx);
  ASSERT_TRUE(s);
  auto srec = RTCIceCandidate::from_candidate(**s);
  EXPECT_EQ(srec.candidate_type, RTCIceCandidateType::Srflx);
  EXPECT_EQ(srec.protocol, RTCIceProtocol::Udp);
  EXPECT_EQ(srec.related_address, "10.0.0.1");
  EXPECT_EQ(srec.related_port, 5000);
  // Srflx, Prflx and Relay each rebuild with the related address kept. The cast in the check
  // relies on the record and core enums sharing these numeric values.
  for (auto t : {RTCIceCandidateType::Srflx, RTCIceCandidateType::Prflx, RTCIceCandidateType::Relay}) {
    srec.candidate_type = t;
    auto c = srec.to_candidate();
    ASSERT_TRUE(c) << static_cast<int>(t);
    EXPECT_EQ((*c)->candidate_type(), static_cast<ice::CandidateType>(t));
    ASSERT_TRUE((*c)->related_address());
    EXPECT_EQ((*c)->related_address()->port, 5000);
  }
  // Unspecified has no core candidate kind and is refused by message.
  srec.candidate_type = RTCIceCandidateType::Unspecified;
  auto refused = srec.to_candidate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown candidate type");
  // A host record whose address does not parse fails with an ICE error.
  srec.candidate_type = RTCIceCandidateType::Host;
  srec.address = "not an address";
  EXPECT_EQ(srec.to_candidate().error().kind(), ErrorKind::Ice);
}

// RFC 8122 5: a peer may announce several fingerprints, of several hashes, hash names being
// case-insensitive tokens; the certificate is accepted when an entry of a hash we compute matches.
TEST(DtlsTransport, FingerprintCheckTable) {
  // `right` is the certificate's first fingerprint; the check at 438 shows it is the SHA-256 one.
  auto cert = RTCCertificate::generate();
  ASSERT_TRUE(cert);
  const auto& der = cert->certificate().certificate[0];
  const auto right = cert->get_fingerprints()[0].value;
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // `spoil` swaps the first character between 'a' and 'b', giving a value of the same length and
  // form that cannot match.
  auto spoil = [](std::string s) {
    s[0] = s[0] == 'a' ? 'b' : 'a';
    return s;
  };
  const auto wrong = spoil(right);
  const auto sha384 = certificate_fingerprint("sha-384", der)->value;
  const auto sha512 = certificate_fingerprint("SHA-512", der)->value;
  // Hex pairs joined by colons: 48 bytes give 96 digits plus 47 colons, 143 characters; 64 bytes
  // give 191.
  EXPECT_EQ(sha384.size(), 48u * 3 - 1);
  EXPECT_EQ(sha512.size(), 64u * 3 - 1);
  // SHA-1 is not computed. A mixed-case hash name is accepted and reported back in lower case.
  EXPECT_FALSE(certificate_fingerprint("sha-1", der).has_value());
  EXPECT_EQ(certificate_fingerprint("Sha-256", der), (RTCDtlsFingerprint{"sha-256", right}));
  using K = ErrorKind;
  struct Case {
    const char* name;
    std::vector<RTCDtlsFingerprint> fps;
    std::optional<K> err;
  };
  // An entry matches when its hash is one that is computed and its value equals the computed one,
  // ignoring case. Unsupported entries are skipped. With no supported hash at all, the error is
  // ErrUnsupportedFingerprintAlgorithm. When a supported one is present but nothing matches, or
  // the list is empty, it is ErrNoMatchingCertificateFingerprint. A SHA-256 value under the
  // "sha-384" name is compared against the SHA-384 digest and fails.
  const Case cases[] = {
      {"sha-256", {{"sha-256", right}}, {}},
      {"value in upper case", {{"sha-256", upper(right)}}, {}},
      {"a wrong sha-256 beside a right one", {{"sha-256", wrong}, {"sha-256", right}}, {}},
      {"sha-1 then sha-256", {{"sha-1", "00:11"}, {"sha-256", right}}, {}},
      {"name in upper case", {{"SHA-256", upper(right)}}, {}},
      {"sha-512 then sha-256", {{"sha-512", sha512}, {"sha-256", right}}, {}},
      {"a wrong sha-512 then the right sha-256", {{"sha-512", spoil(sha512)}, {"sha-256", right}}, {}},
      {"sha-384 only", {{"Sha-384", upper(sha384)}}, {}},
      {"sha-512 only", {{"sha-512", sha512}}, {}},
      {"only sha-1", {{"sha-1", "00:11"}}, K::ErrUnsupportedFingerprintAlgorithm},
      {"only unknown hashes", {{"md5", "00"}, {"sha-224", right}}, K::ErrUnsupportedFingerprintAlgorithm},
      {"a sha-256 value under another hash's name", {{"sha-384", right}}, K::ErrNoMatchingCertificateFingerprint},
      {"wrong sha-256", {{"sha-256", wrong}}, K::ErrNoMatchingCertificateFingerprint},
      {"sha-1 and a wrong sha-256", {{"sha-1", "00"}, {"sha-256", wrong}}, K::ErrNoMatchingCertificateFingerprint},
      {"none", {}, K::ErrNoMatchingCertificateFingerprint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_fingerprints(der, c.fps);
    if (!c.err) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.err);
    }
  }
}

// On the wire, the high bit 0x80 marks unordered. The low part is 0 for reliable, 1 for a
// retransmit limit and 2 for a lifetime. With both limits set (3 and 500), the retransmit limit
// wins and the parameter is 3.
TEST(RTCDataChannel, ChannelTypeOnTheWireFromParameters) {
  using CT = data::ChannelType;
  struct Case {
    bool ordered;
    uint16_t rexmit, lifetime;
    CT type;
    uint8_t wire;
    uint32_t param;
  };
  const Case cases[] = {
      {true, 0, 0, CT::Reliable, 0x00, 0},
      {false, 0, 0, CT::ReliableUnordered, 0x80, 0},  // not partially reliable
      {true, 3, 500, CT::PartialReliableRexmit, 0x01, 3},
      {false, 3, 0, CT::PartialReliableRexmitUnordered, 0x81, 3},
      {true, 0, 500, CT::PartialReliableTimed, 0x02, 500},
      {false, 0, 500, CT::PartialReliableTimedUnordered, 0x82, 500},
  };
  for (const auto& c : cases) {
    // Field order: label, protocol, identifier, lifetime, retransmits, ordered.
    RTCDataChannelParameters p{"l", "", {}, c.lifetime, c.rexmit, c.ordered};
    auto [type, param] = channel_type_for(p);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data::channel_type_wire(type), c.wire);
    EXPECT_EQ(param, c.param);
  }
}

// Maps an accepted channel's configuration back to parameters. The reliability parameter goes to
// max_retransmits for retransmit types and to max_packet_life_time for timed ones. The identifier
// is only set when negotiated.
TEST(RTCSctpTransport, AcceptedParametersFromTheChannelConfiguration) {
  using CT = data::ChannelType;
  struct Case {
    CT type;
    uint32_t param;
    bool negotiated;
    bool ordered;
    uint16_t rexmit, lifetime;
  };
  const Case cases[] = {
      {CT::Reliable, 0, false, true, 0, 0},
      {CT::ReliableUnordered, 0, false, false, 0, 0},
      {CT::PartialReliableRexmit, 7, false, true, 7, 0},
      // A 32-bit parameter beyond 16 bits saturates instead of wrapping (65,539 would read 3).
      {CT::PartialReliableRexmitUnordered, 65539, false, false, 65535, 0},
      {CT::PartialReliableTimed, 100, true, true, 0, 100},
      {CT::PartialReliableTimedUnordered, 100, false, false, 0, 100},
  };
  for (const auto& c : cases) {
    data::DataChannelConfig cfg;
    cfg.channel_type = c.type;
    cfg.reliability_parameter = c.param;
    cfg.negotiated = c.negotiated;
    cfg.label = "x";
    cfg.protocol = "p";
    // 42 is the stream identifier, expected back in `negotiated` only for the negotiated row.
    auto p = parameters_of(cfg, 42);
    EXPECT_EQ(p.ordered, c.ordered);
    EXPECT_EQ(p.max_retransmits, c.rexmit);
    EXPECT_EQ(p.max_packet_life_time, c.lifetime);
    EXPECT_EQ(p.negotiated, c.negotiated ? std::optional<uint16_t>(42) : std::nullopt);
    EXPECT_EQ(p.label, "x");
    EXPECT_EQ(p.protocol, "p");
  }
}

// A client takes even identifiers from 0 and a server odd ones from 1. Identifiers in use by added
// channels are skipped. Asking twice gives the same answer, since generating alone does not mark
// an identifier taken.
TEST(RTCSctpTransport, StreamIdentifiersByRoleSkipTakenAndUnsetOnes) {
  boost::asio::io_context io;
  auto se = SettingEngine::create_default();
  auto t = std::make_shared<RTCSctpTransport>(RTCDtlsTransport::create_default(), se);
  EXPECT_EQ(t->generate_and_set_data_channel_id(DTLSRole::Client), Result<uint16_t>(0));
  EXPECT_EQ(t->generate_and_set_data_channel_id(DTLSRole::Server), Result<uint16_t>(1));
  // A channel without an identifier yet takes none.
  t->add_data_channel(std::make_shared<RTCDataChannel>(RTCDataChannelParameters{"a"}, se));
  EXPECT_EQ(t->generate_and_set_data_channel_id(DTLSRole::Client), Result<uint16_t>(0));
  t->add_data_channel(std::make_shared<RTCDataChannel>(RTCDataChannelParameters{"b", "", 0}, se));
  t->add_data_channel(std::make_shared<RTCDataChannel>(RTCDataChannelParameters{"c", "", 1}, se));
  // With 0 and 1 taken, the client gets 2 and the server 3.
  EXPECT_EQ(t->generate_and_set_data_channel_id(DTLSRole::Client), Result<uint16_t>(2));
  EXPECT_EQ(t->generate_and_set_data_channel_id(DTLSRole::Server), Result<uint16_t>(3));
  // Every even identifier below 65,534 taken: none left for a client; 65,534 is never handed out.
  for (uint32_t id = 2; id < 65534; id += 2) {
    t->add_data_channel(
        std::make_shared<RTCDataChannel>(RTCDataChannelParameters{"", "", static_cast<uint16_t>(id)}, se));
  }
  // Every even identifier from 0 to 65,532 is now taken, and the client gets an error instead of
  // 65,534.
  auto none = t->generate_and_set_data_channel_id(DTLSRole::Client);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "maximum number ID for datachannel specified");
  // Odd identifiers are untouched, so the server still gets 3.
  EXPECT_EQ(t->generate_and_set_data_channel_id(DTLSRole::Server), Result<uint16_t>(3));
}

// ICE was never started, so it offers no endpoint for DTLS.
TEST(RTCDtlsTransport, StartRefusalsBeforeIce) {
  boost::asio::io_context io;
  auto se = SettingEngine::create_default();
  auto ice = std::make_shared<RTCIceTransport>(std::make_shared<RTCIceGatherer>(
      std::vector<ice::Url>{}, RTCIceTransportPolicy::Unspecified, se));
  EXPECT_EQ(ice->new_endpoint(match_dtls), nullptr);
  auto cert = RTCCertificate::generate();
  RTCDtlsTransport t(ice, {*cert}, se);
  const DTLSParameters p{};
  // Starting DTLS then fails by message and leaves the state at New.
  auto r = testkit::run(io, t.start(p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ICE connection not started");
  EXPECT_EQ(t.state(), RTCDtlsTransportState::New);
  // Role: the opposite of the remote's, else the answering role, else by the ICE role.
  EXPECT_EQ(t.role(), DTLSRole::Client);  // ICE role unset counts as controlled
  // Setting an answering role on the engine overrides the choice derived from the ICE role.
  se->answering_dtlsrole = DTLSRole::Server;
  EXPECT_EQ(t.role(), DTLSRole::Server);
}

}  // namespace
