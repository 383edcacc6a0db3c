/*
 * Tests `Context`, which keeps per-SSRC state around a cipher. The tests cover the key and salt
 * checks at creation, how a receiver infers the rollover counter, that failed or forged packets
 * change no state, replay refusal, the cap on SSRC states, SRTCP index counting and its limit, and
 * the refusal of malformed headers. Most tests run for both profiles. `ContextAccess` from the
 * helpers inspects the per-SSRC states.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace srtp {
namespace {

using detail::ContextAccess;
constexpr auto kCm = ProtectionProfile::AesCmHmacSha1Tag80;
constexpr auto kGcm = ProtectionProfile::AeadAesGcm128;

TEST(Context, KeyAndSaltLengthsAreChecked) {
  struct Case {
    ProtectionProfile profile;
    size_t key, salt;
    Error want;
  } cases[] = {
      {kCm, 15, 14, Error::srtp_master_key_length(16, 15)},
      {kCm, 16, 12, Error::srtp_salt_length(14, 12)},
      {kGcm, 16, 14, Error::srtp_salt_length(12, 14)},
  };
  for (const auto& c : cases) {
    // Keys are filled with 1 and salts with 2. CM expects a 16-byte key and 14-byte salt, GCM a
    // 16-byte key and 12-byte salt, and each error takes (expected, got).
    auto r = Context::create(std::vector<uint8_t>(c.key, 1), std::vector<uint8_t>(c.salt, 2), c.profile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << c.want.message();
  }
  EXPECT_EQ(Error::srtp_master_key_length(16, 15).message(), "SRTP Master Key must be len 16, got 15");
  EXPECT_EQ(Error::srtp_ssrc_duplicated(1234, 7).message(), "srtp ssrc=1234 index=7: duplicated");
  EXPECT_EQ(Error::util(util::Error(util::Error::Kind::ErrBufferClosed)).message(), "buffer: closed");
}

// The rollover counter a receiver uses for each packet of a sequence, and the counter it keeps.
TEST(Context, RolloverCounterFollowsTheHighestIndex) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    std::vector<uint32_t> rocs;  // counter each packet is protected with (the sender's truth)
    uint32_t stored;             // the receiver's counter afterwards
    uint16_t highest;
  } cases[] = {
      {"first packet any number", {50000}, {0}, 0, 50000},
      {"65535 then 0", {65535, 0}, {0, 1}, 1, 0},
      {"40 then 0", {40, 0}, {0, 0}, 0, 40},
      {"65530 then 10", {65530, 10}, {0, 1}, 1, 10},
      {"late pre-wrap packet keeps the counter", {65530, 10, 65500, 11}, {0, 1, 0, 1}, 1, 11},
      {"straggler before the first cycle", {20, 65500, 21}, {0, 0xFFFFFFFF, 0}, 0, 21},
      {"loss burst of 200 across the wrap", {65400, 65401, 65, 66}, {0, 0, 1, 1}, 1, 66},
      {"gap of 30000 across the wrap", {40000, 4464}, {0, 1}, 1, 4464},
      {"two wraps", {65000, 100, 30000, 62000, 200}, {0, 1, 1, 1, 2}, 2, 200},
  };
  // Example traces: 65530 then 10 is 16 forward across the wrap, so the next counter applies.
  // 40000 then 4464 is 30000 forward, under half the space, so the counter becomes 1. After 20,
  // 65500 lies far behind, so it belongs to the cycle below 0, whose counter wraps to 0xFFFFFFFF,
  // and the stored counter stays 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto profile : {kCm, kGcm}) {
      // The sender's cipher protects each packet with the counter given; the receiver must find it.
      auto tx = test::make_cipher(profile);
      auto rx = test::make_context(profile);
      std::vector<uint8_t> prot, out;
      for (size_t i = 0; i < c.seqs.size(); ++i) {
        auto plain = test::rtp_packet(77, c.seqs[i]);
        ASSERT_TRUE(tx->encrypt_rtp(plain, RtpHeaderInfo{12, c.seqs[i], 77}, c.rocs[i], prot));
        auto r = rx.decrypt_rtp_into(prot, out);
        ASSERT_TRUE(r) << "packet " << i << ": " << r.error().message();
        EXPECT_EQ(out, plain);
      }
      EXPECT_EQ(ContextAccess::srtp(rx, 77)->rollover.roc(), c.stored);
      EXPECT_EQ(ContextAccess::srtp(rx, 77)->rollover.highest(), c.highest);
    }
  }
}

TEST(Context, FailedPacketChangesNothingAndArrivesLater) {
  for (auto profile : {kCm, kGcm}) {
    auto tx = test::make_context(profile);
    auto rx = test::make_context(profile);
    std::vector<uint8_t> a, b, out;
    // The sender context goes from 65535 to 0, so the second packet is protected with counter 1.
    ASSERT_TRUE(tx.encrypt_rtp_into(test::rtp_packet(5, 65535), a));
    ASSERT_TRUE(tx.encrypt_rtp_into(test::rtp_packet(5, 0), b));
    ASSERT_TRUE(rx.decrypt_rtp_into(a, out));
    auto bad = b;
    // Corrupts the last byte, which lies in the tag.
    bad.back() ^= 0x55;
    EXPECT_FALSE(rx.decrypt_rtp_into(bad, out));
    // The failed packet left both the counter and the highest sequence untouched.
    EXPECT_EQ(ContextAccess::srtp(rx, 5)->rollover.roc(), 0u);
    EXPECT_EQ(ContextAccess::srtp(rx, 5)->rollover.highest(), 65535);
    ASSERT_TRUE(rx.decrypt_rtp_into(b, out));
    EXPECT_EQ(ContextAccess::srtp(rx, 5)->rollover.roc(), 1u);
    // A replay is refused before decryption.
    EXPECT_EQ(rx.decrypt_rtp_into(b, out).error(), Error::srtp_ssrc_duplicated(5, 0));
  }
}

TEST(Context, WithoutReplayOptionsRepeatsPass) {
  // Without replay options there is no window, so the same packet decrypts twice.
  auto tx = test::make_context(kCm, false);
  auto rx = test::make_context(kCm, false);
  std::vector<uint8_t> p, out;
  ASSERT_TRUE(tx.encrypt_rtp_into(test::rtp_packet(5, 9), p));
  EXPECT_TRUE(rx.decrypt_rtp_into(p, out));
  EXPECT_TRUE(rx.decrypt_rtp_into(p, out));
}

TEST(Context, StateIsCreatedOnlyForAuthenticPackets) {
  for (auto profile : {kCm, kGcm}) {
    auto rx = test::make_context(profile);
    // Seed 9 gives a different master key and salt, so every packet fails authentication.
    auto forger = test::make_context(profile, false, 9);  // other keys
    std::vector<uint8_t> p, out;
    for (uint32_t ssrc = 1; ssrc <= 50; ++ssrc) {
      ASSERT_TRUE(forger.encrypt_rtp_into(test::rtp_packet(ssrc, 1), p));
      EXPECT_FALSE(rx.decrypt_rtp_into(p, out));
      ASSERT_TRUE(forger.encrypt_rtcp_into(test::rtcp_receiver_report(ssrc), p));
      EXPECT_FALSE(rx.decrypt_rtcp_into(p, out));
    }
    // No SRTP or SRTCP state was created for any of the 50 forged SSRCs.
    EXPECT_EQ(ContextAccess::srtp_count(rx), 0u);
    EXPECT_EQ(ContextAccess::srtcp(rx, 1), nullptr);
  }
}

TEST(Context, NumberOfSsrcsIsCapped) {
  auto tx = test::make_context(kGcm);
  auto rx = test::make_context(kGcm);
  std::vector<uint8_t> p, out;
  // Fills exactly `kMaxSsrcStates` SSRCs, numbered 0 up to the cap minus one.
  for (uint32_t ssrc = 0; ssrc < Context::kMaxSsrcStates; ++ssrc) {
    ASSERT_TRUE(tx.encrypt_rtp_into(test::rtp_packet(ssrc, 1), p));
    ASSERT_TRUE(rx.decrypt_rtp_into(p, out));
  }
  // The sender refuses one SSRC beyond the cap, and the receiver holds exactly the cap.
  EXPECT_FALSE(tx.encrypt_rtp_into(test::rtp_packet(Context::kMaxSsrcStates, 1), p));
  EXPECT_EQ(ContextAccess::srtp_count(rx), Context::kMaxSsrcStates);
}

TEST(Context, SrtcpIndexCountsFromOneAndIsNeverReused) {
  for (auto profile : {kCm, kGcm}) {
    auto tx = test::make_context(profile);
    auto rx = test::make_context(profile);
    std::vector<uint8_t> p, out;
    const auto rr = test::rtcp_receiver_report(42);
    ASSERT_TRUE(tx.encrypt_rtcp_into(rr, p));
    // With CM the index word precedes the 10-byte tag; with GCM it is the last 4 bytes. The first
    // index is 1, with the encryption flag set.
    EXPECT_EQ(util::load_be32(p.data() + (profile == kCm ? p.size() - 14 : p.size() - 4)), 0x80000001u);
    ASSERT_TRUE(rx.decrypt_rtcp_into(p, out));
    EXPECT_EQ(out, rr);
    // The same packet again is a replay of index 1.
    EXPECT_EQ(rx.decrypt_rtcp_into(p, out).error(), Error::srtcp_ssrc_duplicated(42, 1));
    ASSERT_TRUE(tx.encrypt_rtcp_into(rr, p));
    EXPECT_EQ(util::load_be32(p.data() + (profile == kCm ? p.size() - 14 : p.size() - 4)), 0x80000002u);

    // At the last index the next packet is refused, not wrapped to 0.
    ContextAccess::srtcp_mut(tx, 42)->srtcp_index = 0x7FFFFFFE;
    ASSERT_TRUE(tx.encrypt_rtcp_into(rr, p));
    EXPECT_EQ(ContextAccess::srtcp(tx, 42)->srtcp_index, 0x7FFFFFFFu);
    auto r = tx.encrypt_rtcp_into(rr, p);
    ASSERT_FALSE(r);
    // The refused packet does not move the index.
    EXPECT_EQ(r.error().kind(), Error::Kind::Other);
    EXPECT_EQ(ContextAccess::srtcp(tx, 42)->srtcp_index, 0x7FFFFFFFu);
  }
}

TEST(Context, MalformedHeadersAreRefused) {
  for (auto profile : {kCm, kGcm}) {
    auto c = test::make_context(profile);
    std::vector<uint8_t> out;
    struct Case {
      const char* name;
      std::vector<uint8_t> bytes;
      bool rtp;
    } cases[] = {
        {"rtp 11 bytes", std::vector<uint8_t>(11, 0x80), true},
        {"rtp csrc count past the end", [] { auto p = test::rtp_packet(1, 1, 10); p[0] = 0x8F; return p; }(), true},
        {"rtp extension past the end",
         [] {
           auto p = test::rtp_packet(1, 1, 8);
           // 0x90 sets the extension bit; the length word at offset 14 says 100 words (400 bytes),
           // past the 20-byte packet.
           p[0] = 0x90;
           util::store_be16(p.data() + 14, 100);
           return p;
         }(),
         true},
        {"rtcp 3 bytes", {0x80, 0xc8, 0x00}, false},
        {"rtcp 7 bytes", std::vector<uint8_t>(7, 0x80), false},
        {"rtcp version 1", [] { auto p = test::rtcp_receiver_report(1); p[0] = 0x40; return p; }(), false},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      EXPECT_FALSE(k.rtp ? c.decrypt_rtp_into(k.bytes, out) : c.decrypt_rtcp_into(k.bytes, out));
      // Malformed input is refused in both directions.
      EXPECT_FALSE(k.rtp ? c.encrypt_rtp_into(k.bytes, out) : c.encrypt_rtcp_into(k.bytes, out));
    }
  }
}

}  // namespace
}  // namespace srtp
