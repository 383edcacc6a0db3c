#include <gtest/gtest.h>

#include "dtls/src/crypto/crypto_aead.hpp"
#include "dtls/src/crypto/crypto_cbc.hpp"
#include "dtls/src/record_layer/record_layer.hpp"
#include "dtls/tests/xorshift.hpp"
#include "util/src/byteorder.hpp"

namespace {

using namespace dtls;
using Bytes = std::vector<uint8_t>;

Bytes hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes record(const RecordLayerHeader& h, const Bytes& content) {
  Bytes out;
  RecordLayerHeader hh = h;
  hh.length = static_cast<uint16_t>(content.size());
  EXPECT_TRUE(hh.marshal(out));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The record's epoch and sequence number form the explicit nonce, so a published vector whose
// 12-byte nonce is fixed IV || epoch || sequence goes through the record protection unchanged:
// its ciphertext (counter mode) must come out byte for byte; the tag covers our additional
// data and is checked by opening the record again.
TEST(CryptoRecordProtection, NistVectorsThroughTheRecordLayer) {
  struct Case {
    const char* name;
    std::string key, nonce, plain, cipher;
    bool ccm;
    CryptoCcmTagLen tag;
  };
  const std::vector<Case> cases = {
      // SP 800-38D (GCM spec test case 3).
      {"gcm", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       false, CryptoCcmTagLen::CryptoCcmTagLength},
      // SP 800-38C example 3 (12-byte nonce).
      {"ccm8", "404142434445464748494a4b4c4d4e4f", "101112131415161718191a1b",
       "202122232425262728292a2b2c2d2e2f3031323334353637", "e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5", true,
       CryptoCcmTagLen::CryptoCcm8TagLength},
      {"ccm16", "404142434445464748494a4b4c4d4e4f", "101112131415161718191a1b",
       "202122232425262728292a2b2c2d2e2f3031323334353637", "e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5", true,
       CryptoCcmTagLen::CryptoCcmTagLength},
  };
  for (const auto& c : cases) {
    Bytes key = hex(c.key), nonce = hex(c.nonce);
    Bytes iv(nonce.begin(), nonce.begin() + 4);
    RecordLayerHeader h{ContentType::ApplicationData, kProtocolVersion1_2, util::load_be16(nonce.data() + 4),
                        util::load_be48(nonce.data() + 6), 0};
    Bytes raw = record(h, hex(c.plain));
    // Sender and receiver share one key in each direction.
    std::vector<uint8_t> sealed, opened;
    if (c.ccm) {
      auto a = CryptoCcm::create(c.tag, key, iv, key, iv).value();
      ASSERT_TRUE(a.encrypt_into(h, raw, sealed));
      ASSERT_TRUE(a.decrypt_into(sealed, opened));
    } else {
      auto a = CryptoGcm::create(key, iv, key, iv).value();
      ASSERT_TRUE(a.encrypt_into(h, raw, sealed));
      ASSERT_TRUE(a.decrypt_into(sealed, opened));
    }
    size_t tag = c.ccm ? static_cast<size_t>(c.tag) : 16;
    EXPECT_EQ(Bytes(sealed.begin() + 13, sealed.begin() + 21), Bytes(nonce.begin() + 4, nonce.end())) << c.name;
    EXPECT_EQ(Bytes(sealed.begin() + 21, sealed.end() - tag), hex(c.cipher)) << c.name;
    EXPECT_EQ(util::load_be16(sealed.data() + 11), sealed.size() - 13);
    EXPECT_EQ(Bytes(opened.begin() + 13, opened.end()), hex(c.plain)) << c.name;
  }
}

// Local and remote keys of two ends that talk to each other.
struct Pair {
  std::function<Result<Bytes>(const RecordLayerHeader&, const Bytes&)> seal;
  std::function<Result<Bytes>(const Bytes&)> open;
  size_t overhead;
};

std::vector<std::pair<std::string, Pair>> pairs() {
  Bytes k1(16, 1), k2(16, 2), iv1(4, 3), iv2(4, 4), k256a(32, 5), k256b(32, 6), m1(20, 7), m2(20, 8);
  auto gcm_a = std::make_shared<CryptoGcm>(CryptoGcm::create(k1, iv1, k2, iv2).value());
  auto gcm_b = std::make_shared<CryptoGcm>(CryptoGcm::create(k2, iv2, k1, iv1).value());
  auto ccm_a = std::make_shared<CryptoCcm>(CryptoCcm::create(CryptoCcmTagLen::CryptoCcmTagLength, k1, iv1, k2, iv2).value());
  auto ccm_b = std::make_shared<CryptoCcm>(CryptoCcm::create(CryptoCcmTagLen::CryptoCcmTagLength, k2, iv2, k1, iv1).value());
  auto ccm8_a = std::make_shared<CryptoCcm>(CryptoCcm::create(CryptoCcmTagLen::CryptoCcm8TagLength, k1, iv1, k2, iv2).value());
  auto ccm8_b = std::make_shared<CryptoCcm>(CryptoCcm::create(CryptoCcmTagLen::CryptoCcm8TagLength, k2, iv2, k1, iv1).value());
  auto cbc_a = std::make_shared<CryptoCbc>(CryptoCbc::create(k256a, m1, k256b, m2).value());
  auto cbc_b = std::make_shared<CryptoCbc>(CryptoCbc::create(k256b, m2, k256a, m1).value());
  auto mk = [](auto a, auto b, size_t overhead) {
    return Pair{[a](const RecordLayerHeader& h, const Bytes& raw) { return a->encrypt(h, raw); },
                [b](const Bytes& in) { return b->decrypt(in); }, overhead};
  };
  return {{"gcm", mk(gcm_a, gcm_b, 24)}, {"ccm", mk(ccm_a, ccm_b, 24)}, {"ccm8", mk(ccm8_a, ccm8_b, 16)},
          {"cbc", mk(cbc_a, cbc_b, 0)}};
}

TEST(CryptoRecordProtection, EveryProtectionRoundTripsAndDetectsTampering) {
  RecordLayerHeader h{ContentType::ApplicationData, kProtocolVersion1_2, 1, 0x123456789a, 0};
  for (auto& [name, p] : pairs()) {
    for (size_t n : {0, 1, 11, 12, 15, 16, 100, 1200}) {
      Bytes content(n, 0x42);
      auto sealed = p.seal(h, record(h, content)).value();
      if (name != "cbc") {
        EXPECT_EQ(sealed.size(), 13 + n + p.overhead) << name;
      } else {
        EXPECT_EQ((sealed.size() - 29) % 16, 0u);
        EXPECT_GE(sealed.size(), 13 + 16 + n + 21);
      }
      auto opened = p.open(sealed);
      ASSERT_TRUE(opened) << name << " " << n << " " << opened.error();
      EXPECT_EQ(Bytes(opened->begin() + 13, opened->end()), content);
      // The header bytes come back as received: the length still counts the protection.
      EXPECT_EQ(Bytes(opened->begin(), opened->begin() + 13), Bytes(sealed.begin(), sealed.begin() + 13));
      // Epoch, sequence number, content type, body and tag are all covered.
      for (size_t at : {size_t{0}, size_t{4}, size_t{9}, size_t{22}, sealed.size() - 1}) {
        if (at >= sealed.size()) continue;
        Bytes bad = sealed;
        bad[at] ^= 0x01;
        EXPECT_FALSE(p.open(bad)) << name << " byte " << at;
      }
    }
  }
}

TEST(CryptoRecordProtection, ShortAndMalformedRecordsAreRefused) {
  auto all = pairs();
  auto& gcm = all[0].second;
  auto& ccm8 = all[2].second;
  auto& cbc = all[3].second;
  RecordLayerHeader h{ContentType::ApplicationData, kProtocolVersion1_2, 1, 1, 0};
  Bytes hdr = record(h, {});
  auto with_body = [&](size_t n) {
    Bytes b = hdr;
    b.resize(13 + n, 0x11);
    return b;
  };
  EXPECT_EQ(gcm.open(Bytes(hdr.begin(), hdr.begin() + 12)).error(), Error::unexpected_eof());
  EXPECT_EQ(gcm.open(with_body(8)).error(), Error::Kind::ErrNotEnoughRoomForNonce);
  EXPECT_EQ(gcm.open(with_body(9)).error().kind(), Error::Kind::Other);
  EXPECT_EQ(gcm.open(with_body(23)).error().kind(), Error::Kind::Other);
  Bytes bad_version = with_body(40);
  bad_version[2] = 0xfc;
  EXPECT_EQ(gcm.open(bad_version).error(), Error::Kind::ErrUnsupportedProtocolVersion);
  // Empty content sealed under GCM: 37 bytes, length field 24; under CCM-8: 29 bytes.
  auto empty = gcm.seal(h, hdr).value();
  EXPECT_EQ(empty.size(), 37u);
  EXPECT_EQ(util::load_be16(empty.data() + 11), 24);
  EXPECT_EQ(gcm.open(empty)->size(), 13u);
  EXPECT_EQ(ccm8.open(ccm8.seal(h, hdr).value())->size(), 13u);
  // Two seals of one record at different sequence numbers never share a nonce.
  RecordLayerHeader h2 = h;
  h2.sequence_number = 2;
  EXPECT_NE(gcm.seal(h, hdr).value(), gcm.seal(h2, hdr).value());

  EXPECT_EQ(cbc.open(with_body(15)).error(), Error::Kind::ErrInvalidPacketLength);
  EXPECT_EQ(cbc.open(with_body(16)).error(), Error::Kind::ErrInvalidPacketLength);
  EXPECT_EQ(cbc.open(with_body(16 + 20)).error(), Error::Kind::ErrInvalidPacketLength);
  // A well-formed ciphertext of random bytes fails the padding or the MAC, never passes.
  auto r = cbc.open(with_body(16 + 48));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == Error::Kind::ErrInvalidPacketLength || r.error() == Error::Kind::ErrInvalidMac);
}

TEST(CryptoRecordProtection, ChangeCipherSpecPassesOnlyInEpochZero) {
  auto all = pairs();
  for (auto& [name, p] : all) {
    Bytes ccs0{0x14, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 3, 0, 1, 1, 9, 9};
    EXPECT_EQ(p.open(ccs0).value(), ccs0) << name;
    // In a protected epoch an unauthenticated change cipher spec is not accepted.
    Bytes ccs1{0x14, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 3, 0, 1, 1};
    EXPECT_FALSE(p.open(ccs1)) << name;
  }
}

TEST(CryptoRecordProtection, CbcPaddingLayoutAndPaddingOracleResistance) {
  Bytes key(32, 5), mac(20, 7);
  auto a = CryptoCbc::create(key, mac, key, mac).value();
  RecordLayerHeader h{ContentType::ApplicationData, kProtocolVersion1_2, 1, 1, 0};
  // Decrypt with a raw AES-256-CBC to inspect the padding that was written.
  auto padding_of = [&](size_t n) {
    auto sealed = a.encrypt(h, record(h, Bytes(n, 1))).value();
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex2(c, EVP_aes_256_cbc(), key.data(), sealed.data() + 13, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes plain(sealed.size() - 29);
    int len = 0;
    EVP_DecryptUpdate(c, plain.data(), &len, sealed.data() + 29, static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(c);
    return Bytes(plain.begin() + n + 20, plain.end());
  };
  EXPECT_EQ(padding_of(12), Bytes(16, 0x0f));
  EXPECT_EQ(padding_of(11), Bytes(1, 0x00));
  EXPECT_EQ(padding_of(0), Bytes(12, 0x0b));

  // Forge ciphertexts whose last plaintext byte is chosen (by flipping the previous block):
  // a padding byte of 16 or more, or an inconsistent padding, is refused as a length fault.
  auto sealed = a.encrypt(h, record(h, Bytes(12, 1))).value();  // 12 + 20 + 16 = 48 bytes
  for (uint8_t last : {0x10, 0xff, 0x03}) {
    Bytes bad = sealed;
    size_t prev_block_last = bad.size() - 17;
    bad[prev_block_last] ^= static_cast<uint8_t>(0x0f ^ last);
    auto r = a.decrypt(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::Kind::ErrInvalidPacketLength) << int(last);
  }
  EXPECT_EQ(CryptoCbc::create(Bytes(16, 1), mac, key, mac).error(), Error::aes_invalid_length());
}

}  // namespace

namespace {

// Mutated and truncated protected records never crash an opener and never open.
TEST(CryptoRecordProtection, OpenersSurviveMutatedRecords) {
  dtls::fixture::XorShift next{0x243f6a8885a308d3ull};
  RecordLayerHeader h{ContentType::ApplicationData, kProtocolVersion1_2, 1, 9, 0};
  for (auto& [name, p] : pairs()) {
    std::vector<Bytes> seeds;
    for (size_t n : {0, 5, 31, 200}) seeds.push_back(p.seal(h, record(h, Bytes(n, 0x33))).value());
    for (int i = 0; i < 3000; ++i) {
      Bytes b = seeds[next() % seeds.size()];
      size_t flips = 1 + next() % 3;
      for (size_t f = 0; f < flips; ++f) b[13 + next() % (b.size() - 13)] ^= static_cast<uint8_t>(1 + next() % 255);
      if (next() % 3 == 0) b.resize(next() % (b.size() + 1));
      auto r = p.open(b);
      EXPECT_FALSE(r && b.size() > 13 && b[0] != 0x14) << name;
    }
  }
}

}  // namespace
