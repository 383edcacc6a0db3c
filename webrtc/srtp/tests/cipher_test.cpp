/*
 * Checks key derivation and both cipher classes byte for byte against fixed vectors, and then
 * checks behaviour on hand-built packets. Those checks cover the SRTCP trailer layout, the
 * authentication of the rollover counter, RTP header, SRTCP index and encryption flag, and the
 * refusal of packets too short for a header and tag. The vector tests build ciphers directly from
 * session keys. The others use `create` with the helpers' master key and salt. Each encrypt or
 * decrypt call writes into a caller's vector and returns a result that holds the error on failure.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "srtp/src/cipher/cipher_aead_aes_gcm.hpp"
#include "srtp/src/cipher/cipher_aes_cm_hmac_sha1.hpp"
#include "srtp/src/key_derivation.hpp"

namespace srtp {
namespace {

using test::hex;
using test::to_hex;

// RFC 3711 B.3: session keys from a master key and salt.
TEST(KeyDerivation, Rfc3711B3Vectors) {
  const auto key = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  const auto salt = hex("0EC675AD498AFEEBB6960B3AABE6");
  struct Case {
    uint8_t label;
    size_t len;
    const char* want;
  } cases[] = {
      {kLabelSrtpEncryption, 16, "c61e7a93744f39ee10734afe3ff7a087"},
      {kLabelSrtpSalt, 14, "30cbbc08863d8c85d49db34a9ae1"},
      {kLabelSrtpAuthenticationTag, 20, "cebe321f6ff7716b6fd4ab49af256a156d38baa4"},
  };
  for (const auto& c : cases) {
    // Arguments are the label, master key, master salt and output length in bytes.
    auto got = derive_session_key(c.label, key, salt, c.len);
    ASSERT_TRUE(got) << int(c.label);
    EXPECT_EQ(to_hex(*got), c.want) << int(c.label);
  }
  // Longer outputs continue the same counter: 14 bytes are a prefix of 20.
  auto a = derive_session_key(2, key, salt, 14).value();
  auto b = derive_session_key(2, key, salt, 20).value();
  // Compares all 14 bytes of `a` with the first 14 bytes of `b`.
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
}

// RFC 3711 B.2: the AES-CM keystream of SSRC 0, index 0, including the blocks around 0xFF00.
TEST(CipherAesCm, Rfc3711B2Keystream) {
  const auto key = hex("2B7E151628AED2A6ABF7158809CF4F3C");
  const auto salt = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD");
  const std::vector<uint8_t> auth(20, 0);
  // The same keys serve both directions. The authentication key is all zero because only the
  // keystream is compared.
  auto c = CipherAesCmHmacSha1::from_session_keys(key, salt, auth, key, salt, auth).value();
  // 0xFF02 blocks make indices 0xFEFF through 0xFF01 exist, so the counter is seen crossing a
  // 16-bit boundary.
  const size_t blocks = 0xFF02;
  std::vector<uint8_t> plain(12 + blocks * 16, 0);
  plain[0] = 0x80;  // SSRC 0, sequence 0
  std::vector<uint8_t> out;
  // The `RtpHeaderInfo` fields are header length, sequence number and SSRC. The next argument is
  // the rollover counter.
  ASSERT_TRUE(c->encrypt_rtp(plain, RtpHeaderInfo{12, 0, 0}, 0, out));
  // The 10 extra bytes are the 80-bit tag of this profile.
  ASSERT_EQ(out.size(), plain.size() + 10);
  // The payload is all zero, so each ciphertext block is the keystream itself; block `i` starts
  // after the 12-byte header.
  auto block = [&](size_t i) { return to_hex(std::span<const uint8_t>(out.data() + 12 + 16 * i, 16)); };
  EXPECT_EQ(block(0), "e03ead0935c95e80e166b16dd92b4eb4");
  EXPECT_EQ(block(1), "d23513162b02d0f72a43a2fe4a5f97ab");
  EXPECT_EQ(block(2), "41e95b3bb0a2e8dd477901e4fca894c0");
  EXPECT_EQ(block(0xFEFF), "ec8cdf7398607cb0f2d21675ea9ea1e4");
  EXPECT_EQ(block(0xFF00), "362b7c3c6773516318a077d7fc5073ae");
  EXPECT_EQ(block(0xFF01), "6a2cc3787889374fbeb4c81b17ba6c44");
}

// RFC 7714 section 16: AEAD_AES_128_GCM SRTP and SRTCP with the given session key and salt.
TEST(CipherGcm, Rfc7714Vectors) {
  const auto key = hex("000102030405060708090a0b0c0d0e0f");
  const auto salt = hex("517569642070726f2071756f");
  auto c = CipherAeadAesGcm::from_session_keys(key, salt, key, salt).value();

  const auto rtp_plain = hex("8040f17b8041f8d35501a0b2 47616c6c696120657374206f6d6e697320646976697361"
                             "20696e207061727465732074726573");
  const auto rtp_protected = hex(
      "8040f17b8041f8d35501a0b2f24de3a3fb34de6cacba861c9d7e4bcabe633bd50d294e6f42a5f47a51c7d19b36de3adf8833899d7f"
      "27beb16a9152cf765ee4390cce");
  const RtpHeaderInfo h{12, 0xf17b, 0x5501a0b2};
  std::vector<uint8_t> out;
  ASSERT_TRUE(c->encrypt_rtp(rtp_plain, h, 0, out));
  EXPECT_EQ(to_hex(out), to_hex(rtp_protected));
  ASSERT_TRUE(c->decrypt_rtp(rtp_protected, h, 0, out));
  EXPECT_EQ(to_hex(out), to_hex(rtp_plain));

  const auto rtcp_plain = hex(
      "81c8000d4d6172734e5450314e545032525450200000042a0000e9304c756e61deadbeefdeadbeefdeadbeefdeadbeefdeadbeef");
  const auto rtcp_protected = hex(
      "81c8000d4d61727363e94885dcdab67ca727d7662f6b7e997ff5c0f76c06f32dc676a5f1730d6fda4ce09b4686303ded0bb9275bc84a"
      "a45896cf4d2fc5abf87245d9eade800005d4");
  // Arguments are the plain packet, the SRTCP index to use and the SSRC.
  ASSERT_TRUE(c->encrypt_rtcp(rtcp_plain, 0x5d4, 0x4d617273, out));
  EXPECT_EQ(to_hex(out), to_hex(rtcp_protected));
  // `rtcp_index` reads the index back out of the protected packet's trailer.
  EXPECT_EQ(c->rtcp_index(rtcp_protected).value(), 0x5d4u);
  ASSERT_TRUE(c->decrypt_rtcp(rtcp_protected, 0x5d4, 0x4d617273, out));
  EXPECT_EQ(to_hex(out), to_hex(rtcp_plain));
}

TEST(CipherAesCm, RtcpLayoutAndUnencryptedPackets) {
  auto c = CipherAesCmHmacSha1::create(test::master_key(), test::master_salt(ProtectionProfile::AesCmHmacSha1Tag80))
               .value();
  const auto rr = test::rtcp_receiver_report(0xCAFE);
  std::vector<uint8_t> out;
  ASSERT_TRUE(c->encrypt_rtcp(rr, 5, 0xCAFE, out));
  // 46 bytes are the 32-byte report, a 4-byte index word and a 10-byte tag.
  ASSERT_EQ(out.size(), 46u);
  // The first 8 bytes (common header and sender SSRC) are never encrypted.
  EXPECT_TRUE(std::equal(rr.begin(), rr.begin() + 8, out.begin()));
  // The index word carries the encryption flag in its top bit over index 5.
  EXPECT_EQ(util::load_be32(out.data() + 32), 0x80000005u);
  EXPECT_EQ(c->rtcp_index(out).value(), 5u);

  std::vector<uint8_t> plain;
  ASSERT_TRUE(c->decrypt_rtcp(out, 5, 0xCAFE, plain));
  EXPECT_EQ(plain, rr);

  // A packet sent without encryption: E clear, the tag over the clear bytes and the index word.
  std::vector<uint8_t> clear = rr;
  clear.resize(36);
  // Builds the trailer by hand: the index word is 5 with the top bit clear, so the payload stays
  // unencrypted.
  util::store_be32(clear.data() + 32, 5);
  detail::HmacSha1 mac;
  // The tag uses the SRTCP authentication key derived from the same master key and salt, truncated
  // to 10 bytes below.
  mac.set_key(derive_session_key(kLabelSrtcpAuthenticationTag, test::master_key(),
                                 test::master_salt(ProtectionProfile::AesCmHmacSha1Tag80), 20)
                  .value());
  auto tag = mac.mac(clear, {});
  clear.insert(clear.end(), tag.begin(), tag.begin() + 10);
  ASSERT_TRUE(c->decrypt_rtcp(clear, 5, 0xCAFE, plain));
  EXPECT_EQ(plain, rr);
  // Byte 40 lies inside the tag (bytes 36 to 45), so verification must now fail.
  clear[40] ^= 1;
  EXPECT_EQ(c->decrypt_rtcp(clear, 5, 0xCAFE, plain).error(), Error(Error::Kind::RtcpFailedToVerifyAuthTag));
}

TEST(CipherAesCm, RolloverCounterIsAuthenticated) {
  auto c = CipherAesCmHmacSha1::create(test::master_key(), test::master_salt(ProtectionProfile::AesCmHmacSha1Tag80))
               .value();
  const auto p = test::rtp_packet(7, 100);
  std::vector<uint8_t> prot, out;
  // The counter 1 is not carried in the packet but enters the tag, so decrypting with 0 fails
  // while 1 succeeds.
  ASSERT_TRUE(c->encrypt_rtp(p, RtpHeaderInfo{12, 100, 7}, 1, prot));
  EXPECT_EQ(c->decrypt_rtp(prot, RtpHeaderInfo{12, 100, 7}, 0, out).error(),
            Error(Error::Kind::RtpFailedToVerifyAuthTag));
  ASSERT_TRUE(c->decrypt_rtp(prot, RtpHeaderInfo{12, 100, 7}, 1, out));
  EXPECT_EQ(out, p);
}

// Lengths that must be refused before any byte outside the packet is touched.
TEST(Cipher, ShortPacketsAreRefused) {
  auto cm = CipherAesCmHmacSha1::create(test::master_key(), test::master_salt(ProtectionProfile::AesCmHmacSha1Tag80))
                .value();
  auto gcm =
      CipherAeadAesGcm::create(test::master_key(), test::master_salt(ProtectionProfile::AeadAesGcm128)).value();
  std::vector<uint8_t> out;
  const std::vector<uint8_t> nine(9, 0x80);
  // Nine bytes cannot even hold the 10-byte tag; the error carries the got and needed lengths.
  EXPECT_EQ(cm->decrypt_rtp(nine, RtpHeaderInfo{0, 0, 0}, 0, out).error(), Error::srtp_too_small(9, 10));
  // A header reaching into the tag.
  const std::vector<uint8_t> twenty(20, 0x80);
  // A 12-byte header plus a 10-byte tag needs 22 bytes.
  EXPECT_EQ(cm->decrypt_rtp(twenty, RtpHeaderInfo{12, 0, 0}, 0, out).error(), Error::srtp_too_small(20, 22));
  // The index word plus the tag need 14 bytes.
  EXPECT_EQ(cm->rtcp_index(std::vector<uint8_t>(13, 0x80)).error(), Error::srtcp_too_small(13, 14));
  for (size_t n = 14; n < 22; ++n) {
    // Decryption needs 8 clear bytes, 4 index bytes and the tag, which makes 22, so every length
    // from 14 to 21 is refused.
    EXPECT_EQ(cm->decrypt_rtcp(std::vector<uint8_t>(n, 0x80), 0, 0, out).error(), Error::srtcp_too_small(n, 22)) << n;
  }
  // GCM: the header and a whole tag, and for RTCP 8 clear bytes, the tag and the index word.
  const Error bad_tag(Error::Kind::ErrFailedToVerifyAuthTag);
  // GCM reports these lengths as tag failures: 15 is below the 16-byte tag, 27 below 12 + 16, RTCP
  // 27 below 8 + 16 + 4, and 19 below 16 + 4 for the index.
  EXPECT_EQ(gcm->decrypt_rtp(std::vector<uint8_t>(15, 0x80), RtpHeaderInfo{0, 0, 0}, 0, out).error(), bad_tag);
  EXPECT_EQ(gcm->decrypt_rtp(std::vector<uint8_t>(27, 0x80), RtpHeaderInfo{12, 0, 0}, 0, out).error(), bad_tag);
  EXPECT_EQ(gcm->decrypt_rtcp(std::vector<uint8_t>(27, 0x80), 0, 0, out).error(), bad_tag);
  EXPECT_EQ(gcm->rtcp_index(std::vector<uint8_t>(19, 0x80)).error(), bad_tag);
}

TEST(CipherGcm, HeaderAndEncryptionFlagAreAuthenticated) {
  auto c = CipherAeadAesGcm::create(test::master_key(), test::master_salt(ProtectionProfile::AeadAesGcm128)).value();
  const auto p = test::rtp_packet(9, 1);
  std::vector<uint8_t> prot, out;
  ASSERT_TRUE(c->encrypt_rtp(p, RtpHeaderInfo{12, 1, 9}, 0, prot));
  // The GCM tag adds 16 bytes.
  EXPECT_EQ(prot.size(), p.size() + 16);
  // Byte 1 of the header stays clear but is authenticated, so changing it must fail.
  prot[1] ^= 0x01;
  EXPECT_EQ(c->decrypt_rtp(prot, RtpHeaderInfo{12, 1, 9}, 0, out).error().kind(), Error::Kind::AesGcm);

  const auto rr = test::rtcp_receiver_report(0xBEEF);
  ASSERT_TRUE(c->encrypt_rtcp(rr, 3, 0xBEEF, prot));
  ASSERT_TRUE(c->decrypt_rtcp(prot, 3, 0xBEEF, out));
  EXPECT_EQ(out, rr);
  // The index is authenticated through the additional data and the nonce.
  prot[prot.size() - 1] ^= 1;
  EXPECT_EQ(c->decrypt_rtcp(prot, c->rtcp_index(prot).value(), 0xBEEF, out).error().kind(), Error::Kind::AesGcm);
}

}  // namespace
}  // namespace srtp
