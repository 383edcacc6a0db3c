// Debian's libsrtp2 as an independent peer: byte-for-byte equal protection, and each side
// unprotecting the other's packets across the sequence wrap with reordering, replays and loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "helpers.hpp"

#ifdef FL_HAVE_LIBSRTP2
#include <srtp2/srtp.h>
#endif

namespace srtp {
namespace {

#ifdef FL_HAVE_LIBSRTP2

constexpr auto kPeerCm = ProtectionProfile::AesCmHmacSha1Tag80;
constexpr auto kPeerGcm = ProtectionProfile::AeadAesGcm128;

// One libsrtp session for one direction, keyed with our test master key and salt.
class Peer {
 public:
  Peer(ProtectionProfile profile, bool inbound, uint8_t seed = 1) {
    // The function-local static runs srtp_init once per process. If that fails, every Peer returns
    // early with ok_ still false.
    static const bool initialised = srtp_init() == srtp_err_status_ok;
    if (!initialised) return;
    // libsrtp takes the master key followed directly by the salt in one buffer. The buffer is kept
    // in a member so the pointer handed to policy.key stays valid while srtp_create reads it.
    key_ = test::master_key(seed);
    auto salt = test::master_salt(profile, seed);
    key_.insert(key_.end(), salt.begin(), salt.end());
    srtp_policy_t policy;
    // Zeroing means every policy field not set below starts as zero.
    std::memset(&policy, 0, sizeof policy);
    if (profile == kPeerCm) {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    }
    // The session accepts any SSRC. Outbound sessions protect and inbound ones unprotect, so each
    // test picks the direction matching its calls.
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    policy.key = key_.data();
    // A 128-packet replay window holds the schedule's swapped pairs and its immediate duplicates.
    policy.window_size = 128;
    policy.next = nullptr;
    ok_ = srtp_create(&session_, &policy) == srtp_err_status_ok;
  }
  ~Peer() {
    if (ok_) srtp_dealloc(session_);
  }
  // Copying would leave two objects that both call srtp_dealloc on the same session.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool ok() const { return ok_; }

  // The protected or unprotected packet, or the status code.
  std::pair<srtp_err_status_t, std::vector<uint8_t>> run(std::span<const uint8_t> in, bool protect, bool rtp) {
    std::vector<uint8_t> buf(in.begin(), in.end());
    // libsrtp writes in place and appends its trailer (tag, SRTCP index), so the buffer needs room
    // past the input.
    buf.resize(in.size() + SRTP_MAX_TRAILER_LEN + 4);
    // On input this is the packet length; libsrtp writes the output length back into it.
    int len = static_cast<int>(in.size());
    srtp_err_status_t st;
    if (rtp) {
      st = protect ? srtp_protect(session_, buf.data(), &len) : srtp_unprotect(session_, buf.data(), &len);
    } else {
      st = protect ? srtp_protect_rtcp(session_, buf.data(), &len) : srtp_unprotect_rtcp(session_, buf.data(), &len);
    }
    // On failure the buffer is emptied, so callers compare only the status.
    buf.resize(st == srtp_err_status_ok ? static_cast<size_t>(len) : 0);
    return {st, buf};
  }

 private:
  std::vector<uint8_t> key_;
  srtp_t session_ = nullptr;
  bool ok_ = false;
};

class LibSrtpPeer : public ::testing::TestWithParam<ProtectionProfile> {
 protected:
  void SetUp() override {
    // This probe creates a session and discards it. If libsrtp cannot build one for this profile,
    // every test of that parameter is skipped instead of failing inside Peer.
    Peer probe(GetParam(), false);
    if (!probe.ok()) GTEST_SKIP() << "libsrtp2 cannot create a session for this profile";
  }
};

// RTP packets of several shapes: CSRCs, a one-byte extension block, one whose element claims
// more bytes than its block holds (the payload still starts where the block's length says),
// an empty payload.
std::vector<uint8_t> shaped_packet(uint32_t ssrc, uint16_t seq, size_t shape) {
  // The payload length comes from the shape. For example, shape 0 gives 20 bytes, shape 1 gives
  // 57, shape 2 gives none, and shape 4 gives 20 + 37*4 = 168.
  auto p = test::rtp_packet(ssrc, seq, shape % 3 == 2 ? 0 : 20 + 37 * (shape % 5));
  // This is tested before the modulo-4 cases, so shape 13 (13 % 7 == 6) gets the overlong element
  // even though 13 % 4 == 1 would have chosen CSRCs.
  if (shape % 7 == 6) {
    // This sets the X bit. The four-byte block header says one word follows, but the element's
    // length nibble claims more data than that word holds.
    p[0] |= 0x10;
    std::vector<uint8_t> ext = {0xBE, 0xDE, 0x00, 0x01, 0x1F, 0xAA, 0xBB, 0xCC};
    p.insert(p.begin() + 12, ext.begin(), ext.end());
  } else if (shape % 4 == 1) {  // two CSRCs
    // This sets the CSRC count (the low four bits) to 2, matching the two words inserted after the
    // 12-byte fixed header.
    p[0] |= 2;
    std::vector<uint8_t> csrc = {0, 0, 0, 1, 0, 0, 0, 2};
    p.insert(p.begin() + 12, csrc.begin(), csrc.end());
  } else if (shape % 4 == 3) {  // a one-byte extension block of one word
    p[0] |= 0x10;
    std::vector<uint8_t> ext = {0xBE, 0xDE, 0x00, 0x01, 0x10, 0xAA, 0x00, 0x00};
    p.insert(p.begin() + 12, ext.begin(), ext.end());
  }
  return p;
}

TEST_P(LibSrtpPeer, ProtectionIsByteForByteEqual) {
  Peer peer(GetParam(), false);
  auto ours = test::make_context(GetParam(), false);
  std::vector<uint8_t> out;
  size_t shape = 0;
  // The shape counter keeps running across both SSRCs, so the second stream meets different shapes
  // at the same sequence numbers.
  for (uint32_t ssrc : {0x11223344u, 0x55667788u}) {
    for (uint32_t i = 0; i < 300; ++i) {
      const auto seq = static_cast<uint16_t>(65400 + i);  // wraps after 136 packets
      const auto plain = shaped_packet(ssrc, seq, shape++);
      auto theirs = peer.run(plain, true, true);
      ASSERT_EQ(theirs.first, srtp_err_status_ok);
      ASSERT_TRUE(ours.encrypt_rtp_into(plain, out));
      // Comparing hex strings makes a mismatch print both packets byte by byte.
      ASSERT_EQ(test::to_hex(out), test::to_hex(theirs.second)) << "ssrc " << ssrc << " seq " << seq;
    }
    for (uint32_t i = 0; i < 20; ++i) {
      auto rr = test::rtcp_receiver_report(ssrc, i);
      // An even i gives 8 bytes (header and sender SSRC only); an odd i gives 36 bytes.
      rr.resize(8 + 24 * (i % 2) + 4 * (i % 2));  // with and without a report block
      // The RTCP length field is the size in words minus one, so 8 bytes gives 1 and 36 bytes
      // gives 8.
      util::store_be16(rr.data() + 2, static_cast<uint16_t>(rr.size() / 4 - 1));
      // Version 2 with a report count of 0 or 1, following the size chosen above.
      rr[0] = static_cast<uint8_t>(0x80 | (i % 2));
      auto theirs = peer.run(rr, true, false);
      ASSERT_EQ(theirs.first, srtp_err_status_ok);
      ASSERT_TRUE(ours.encrypt_rtcp_into(rr, out));
      ASSERT_EQ(test::to_hex(out), test::to_hex(theirs.second)) << "rtcp " << i;
    }
  }
}

// Packets 0..n-1 of one stream starting before the wrap: every fifth pair swapped, 200 packets
// lost across the wrap, and some delivered twice.
struct Delivery {
  size_t packet;
  bool replay;
};
// For example, with n=800, lost_from=200 and lost=200, 600 deliveries remain. After the swaps the
// order begins 1, 0, 2, 3, 4, 6, 5. Because index 0 is a multiple of 37, packet 1 is delivered
// again straight after itself.
std::vector<Delivery> schedule(size_t n, size_t lost_from, size_t lost) {
  std::vector<Delivery> d;
  for (size_t i = 0; i < n; ++i) {
    if (i >= lost_from && i < lost_from + lost) continue;
    d.push_back({i, false});
  }
  for (size_t i = 0; i + 1 < d.size(); i += 5) std::swap(d[i], d[i + 1]);
  std::vector<Delivery> with_replays;
  for (size_t i = 0; i < d.size(); ++i) {
    with_replays.push_back(d[i]);
    if (i % 37 == 0) with_replays.push_back({d[i].packet, true});
  }
  return with_replays;
}

// kFirstSeq is 65236, so the 200 lost packets 200..399 span the wrap. The receiver goes straight
// from sequence 65435 to sequence 100.
constexpr uint16_t kFirstSeq = 65535 - 299;  // packet 300 is sequence 0
constexpr size_t kPackets = 800;

TEST_P(LibSrtpPeer, TheyProtectWeUnprotectAcrossTheWrap) {
  Peer peer(GetParam(), false);
  auto ours = test::make_context(GetParam(), true);
  std::vector<std::vector<uint8_t>> plain, prot;
  for (size_t i = 0; i < kPackets; ++i) {
    plain.push_back(test::rtp_packet(0xABCD, static_cast<uint16_t>(kFirstSeq + i), 100 + i % 50));
    auto r = peer.run(plain.back(), true, true);
    ASSERT_EQ(r.first, srtp_err_status_ok);
    prot.push_back(r.second);
  }
  std::vector<uint8_t> out;
  size_t delivered = 0;
  for (const auto& d : schedule(kPackets, 200, 200)) {
    auto r = ours.decrypt_rtp_into(prot[d.packet], out);
    if (d.replay) {
      ASSERT_FALSE(r) << d.packet;
      // A duplicate is rejected with its own error kind, not taken as a failed authentication.
      EXPECT_EQ(r.error().kind(), Error::Kind::SrtpSsrcDuplicated);
      continue;
    }
    ASSERT_TRUE(r) << "packet " << d.packet << ": " << r.error().message();
    ASSERT_EQ(out, plain[d.packet]);
    ++delivered;
  }
  EXPECT_EQ(delivered, kPackets - 200);
  // One wrap has happened, so the rollover counter must be exactly 1.
  EXPECT_EQ(detail::ContextAccess::srtp(ours, 0xABCD)->rollover.roc(), 1u);

  for (uint32_t i = 0; i < 30; ++i) {
    const auto rr = test::rtcp_receiver_report(0xABCD, i);
    auto r = peer.run(rr, true, false);
    ASSERT_EQ(r.first, srtp_err_status_ok);
    ASSERT_TRUE(ours.decrypt_rtcp_into(r.second, out)) << i;
    EXPECT_EQ(out, rr);
    // The same SRTCP packet fed in a second time must be rejected as a duplicate by its index.
    EXPECT_EQ(ours.decrypt_rtcp_into(r.second, out).error().kind(), Error::Kind::SrtcpSsrcDuplicated);
  }
}

TEST_P(LibSrtpPeer, WeProtectTheyUnprotectAcrossTheWrap) {
  Peer peer(GetParam(), true);
  auto ours = test::make_context(GetParam(), false);
  std::vector<std::vector<uint8_t>> plain, prot;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < kPackets; ++i) {
    plain.push_back(test::rtp_packet(0xABCD, static_cast<uint16_t>(kFirstSeq + i), 100 + i % 50));
    ASSERT_TRUE(ours.encrypt_rtp_into(plain.back(), out));
    prot.push_back(out);
  }
  size_t delivered = 0;
  for (const auto& d : schedule(kPackets, 200, 200)) {
    auto r = peer.run(prot[d.packet], false, true);
    if (d.replay) {
      // libsrtp reports the duplicated deliveries from the schedule as replays.
      EXPECT_EQ(r.first, srtp_err_status_replay_fail) << d.packet;
      continue;
    }
    ASSERT_EQ(r.first, srtp_err_status_ok) << "packet " << d.packet;
    ASSERT_EQ(r.second, plain[d.packet]);
    ++delivered;
  }
  EXPECT_EQ(delivered, kPackets - 200);

  for (uint32_t i = 0; i < 30; ++i) {
    const auto rr = test::rtcp_receiver_report(0xABCD, i);
    ASSERT_TRUE(ours.encrypt_rtcp_into(rr, out));
    auto r = peer.run(out, false, false);
    ASSERT_EQ(r.first, srtp_err_status_ok) << i;
    EXPECT_EQ(r.second, rr);
    // A second unprotect of the same SRTCP packet must fail the replay check.
    EXPECT_EQ(peer.run(out, false, false).first, srtp_err_status_replay_fail);
  }
}

// The name generator gives the two instantiations readable names instead of parameter indices.
INSTANTIATE_TEST_SUITE_P(Profiles, LibSrtpPeer, ::testing::Values(kPeerCm, kPeerGcm),
                         [](const auto& info) { return info.param == kPeerCm ? "AesCm" : "Gcm"; });

#else

// Without libsrtp2 a single skipped test stands in for the suite.
TEST(LibSrtpPeer, NeedsLibSrtp2) { GTEST_SKIP() << "libsrtp2 is not installed (scripts/setup.sh installs libsrtp2-dev)"; }

#endif

}  // namespace
}  // namespace srtp
