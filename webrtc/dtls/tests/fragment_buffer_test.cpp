#include "dtls/src/fragment_buffer/fragment_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>


#include "dtls/src/handshake/handshake_header.hpp"
#include "dtls/src/record_layer/record_layer_header.hpp"
#include "util/testkit/heap.hpp"

namespace dtls {
namespace {

struct Frag {
  uint16_t seq;
  uint32_t length;
  uint32_t offset;
  uint32_t frag_len;
  uint8_t type = 11;
};

// Body byte i of every message is (i * 7 + seq) & 0xff, so a reassembled body is checkable.
std::vector<uint8_t> fragment_bytes(const Frag& f) {
  std::vector<uint8_t> out;
  HandshakeHeader h{handshake_type_from(f.type), f.length, f.seq, f.offset, f.frag_len};
  h.marshal(out);
  for (uint32_t i = 0; i < f.frag_len; ++i) out.push_back(static_cast<uint8_t>((f.offset + i) * 7 + f.seq));
  return out;
}

std::vector<uint8_t> record(const std::vector<Frag>& frags, uint16_t epoch = 0,
                            ContentType ct = ContentType::Handshake) {
  std::vector<uint8_t> body;
  for (const auto& f : frags) {
    auto b = fragment_bytes(f);
    body.insert(body.end(), b.begin(), b.end());
  }
  RecordLayerHeader rh;
  rh.content_type = ct;
  rh.epoch = epoch;
  rh.length = static_cast<uint16_t>(body.size());
  std::vector<uint8_t> out;
  EXPECT_TRUE(rh.marshal(out));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void expect_message(const std::vector<uint8_t>& msg, uint16_t seq, uint32_t length) {
  ASSERT_EQ(msg.size(), 12 + length);
  auto h = HandshakeHeader::unmarshal(msg);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->message_sequence, seq);
  EXPECT_EQ(h->length, length);
  EXPECT_EQ(h->fragment_offset, 0u);
  EXPECT_EQ(h->fragment_length, length);
  for (uint32_t i = 0; i < length; ++i) ASSERT_EQ(msg[12 + i], static_cast<uint8_t>(i * 7 + seq)) << i;
}

TEST(FragmentBuffer, OutOfOrderFragmentsAreDeliveredOnceCompleteWithARewrittenHeader) {
  FragmentBuffer fb;
  ASSERT_EQ(fb.push(record({{0, 300, 200, 100}})), true);
  EXPECT_EQ(fb.pop().error(), Error::Kind::ErrEmptyFragment);
  ASSERT_EQ(fb.push(record({{0, 300, 0, 100}})), true);
  EXPECT_FALSE(fb.pop());
  ASSERT_EQ(fb.push(record({{0, 300, 100, 100}}, 0)), true);
  auto m = fb.pop();
  ASSERT_TRUE(m);
  expect_message(m->first, 0, 300);
  EXPECT_EQ(m->second, 0);
  EXPECT_FALSE(fb.pop());
  EXPECT_EQ(fb.size(), 0u);
}

TEST(FragmentBuffer, MessagesComeOutInSequenceOrder) {
  FragmentBuffer fb;
  ASSERT_TRUE(fb.push(record({{2, 10, 0, 10}})));
  EXPECT_FALSE(fb.pop());
  ASSERT_TRUE(fb.push(record({{0, 10, 0, 10}})));
  auto m0 = fb.pop();
  ASSERT_TRUE(m0);
  expect_message(m0->first, 0, 10);
  EXPECT_FALSE(fb.pop());
  ASSERT_TRUE(fb.push(record({{1, 5, 0, 5}})));
  auto m1 = fb.pop();
  auto m2 = fb.pop();
  ASSERT_TRUE(m1 && m2);
  expect_message(m1->first, 1, 5);
  expect_message(m2->first, 2, 10);
}

TEST(FragmentBuffer, TwoMessagesInOneRecordAndEmptyMessages) {
  FragmentBuffer fb;
  ASSERT_TRUE(fb.push(record({{0, 4, 0, 4}, {1, 0, 0, 0, 14}})));
  auto a = fb.pop();
  auto b = fb.pop();
  ASSERT_TRUE(a && b);
  expect_message(a->first, 0, 4);
  expect_message(b->first, 1, 0);
  EXPECT_EQ(b->first[0], 14);
}

TEST(FragmentBuffer, ZeroLengthFragmentCompletesNothingAndGapsStayIncomplete) {
  FragmentBuffer fb;
  ASSERT_TRUE(fb.push(record({{0, 100, 0, 0}})));
  EXPECT_FALSE(fb.pop());
  // Fragments that overlap but leave a hole are not a message.
  ASSERT_TRUE(fb.push(record({{0, 100, 0, 40}, {0, 100, 30, 20}, {0, 100, 60, 40}})));
  EXPECT_FALSE(fb.pop());
  ASSERT_TRUE(fb.push(record({{0, 100, 45, 20}})));
  auto m = fb.pop();
  ASSERT_TRUE(m);
  expect_message(m->first, 0, 100);
}

// A zero-length fragment of a non-empty message holds nothing, however many sequences it
// names, and does not decide the length or type of the message that comes later.
TEST(FragmentBuffer, ZeroLengthFragmentsOfLongerMessagesHoldNothing) {
  struct Case {
    const char* what;
    Frag empty;
    Frag real;
  };
  const Case cases[] = {
      {"same length and type", {3, 40, 0, 0}, {3, 40, 0, 40}},
      {"another length", {3, 500, 0, 0}, {3, 40, 0, 40}},
      {"another type", {3, 40, 0, 0, 12}, {3, 40, 0, 40}},
      {"an offset inside the message", {3, 40, 20, 0}, {3, 40, 0, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FragmentBuffer fb;
    for (uint16_t seq = 0; seq < 3; ++seq) ASSERT_TRUE(fb.push(record({{seq, 10, 0, 10}})));
    const uint64_t held = fb.size();
    for (uint16_t seq = 3; seq < 1000; ++seq) {
      Frag f = c.empty;
      f.seq = seq;
      ASSERT_EQ(fb.push(record({f})), true);
    }
    EXPECT_EQ(fb.held_messages(), 3u);
    EXPECT_EQ(fb.size(), held);
    ASSERT_TRUE(fb.push(record({c.real})));
    for (uint16_t seq = 0; seq < 3; ++seq) ASSERT_TRUE(fb.pop());
    auto m = fb.pop();
    ASSERT_TRUE(m);
    expect_message(m->first, 3, 40);
    EXPECT_EQ(fb.held_messages(), 0u);
    EXPECT_EQ(fb.size(), 0u);
  }
}

TEST(FragmentBuffer, RetransmissionsOfDeliveredMessagesAreNotKept) {
  FragmentBuffer fb;
  auto r = record({{0, 50, 0, 50}});
  ASSERT_TRUE(fb.push(r));
  ASSERT_TRUE(fb.pop());
  EXPECT_EQ(fb.push(r), true);  // still a handshake record, so the handshake is woken
  EXPECT_EQ(fb.size(), 0u);
  EXPECT_FALSE(fb.pop());
}

TEST(FragmentBuffer, MalformedFragmentsAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> rec;
  };
  auto past_message = record({{0, 10, 8, 4}});  // offset + length beyond the message
  std::vector<uint8_t> short_hdr = record({});
  short_hdr[12] = 5;
  short_hdr.insert(short_hdr.end(), {1, 0, 0, 0, 0});
  Case cases[] = {{"fragment past its message", past_message}, {"five-byte body", short_hdr}};
  for (auto& c : cases) {
    FragmentBuffer fb;
    EXPECT_FALSE(fb.push(c.rec)) << c.name;
    EXPECT_EQ(fb.size(), 0u) << c.name;
  }
  // A fragment header claiming more data than the record holds.
  auto claim = record({{0, 100, 0, 10}});
  claim[13 + 11] = 50;  // fragment_length low byte
  FragmentBuffer fb;
  EXPECT_FALSE(fb.push(claim));
}

TEST(FragmentBuffer, OtherContentTypesAreNotHandshake) {
  FragmentBuffer fb;
  EXPECT_EQ(fb.push(record({}, 0, ContentType::ApplicationData)), false);
}

// A fragment that disagrees with what is held for its message (its length, its type, the epoch
// of its record) does not decide the message: the peer's real fragments still complete it, and
// the real message is delivered as it was sent.
TEST(FragmentBuffer, AFragmentThatDisagreesWithWhatIsHeldDoesNotKeepTheRealMessageBack) {
  struct Case {
    const char* what;
    Frag stray;
    uint16_t stray_epoch;
    uint16_t real_epoch;
  };
  const Case cases[] = {
      {"a longer message", {1, 5000, 0, 1}, 0, 0},
      {"a shorter message", {1, 100, 0, 1}, 0, 0},
      {"another type", {1, 300, 0, 1, 20}, 0, 0},
      {"a plaintext piece of a message that comes protected", {1, 300, 0, 1}, 0, 1},
      {"pieces at every offset of a longer message", {1, 5000, 0, 1}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FragmentBuffer fb;
    ASSERT_TRUE(fb.push(record({{0, 10, 0, 10}})));
    ASSERT_TRUE(fb.pop());
    std::vector<Frag> strays{c.stray};
    if (std::string_view(c.what).starts_with("pieces")) {
      for (uint32_t off = 1; off < 300; off += 2) strays.push_back({1, 5000, off, 1});
    }
    ASSERT_TRUE(fb.push(record(strays, c.stray_epoch)));
    // The real message, in three fragments, the middle one first.
    for (uint32_t off : {100u, 0u, 200u}) {
      EXPECT_FALSE(fb.pop());
      ASSERT_TRUE(fb.push(record({{1, 300, off, 100}}, c.real_epoch)));
    }
    auto m = fb.pop();
    ASSERT_TRUE(m);
    expect_message(m->first, 1, 300);
    EXPECT_EQ(m->first[0], 11);
    EXPECT_EQ(m->second, c.real_epoch);
    // What lost goes with it.
    EXPECT_EQ(fb.held_messages(), 0u);
    EXPECT_EQ(fb.size(), 0u);
  }
}

// One-byte fragments at every other offset (nothing to merge, the most bookkeeping per byte):
// the bytes the buffer counts cover what the heap holds for it, so the bound holds the heap too,
// and a full buffer still takes the message it is to deliver next, and the ones after it, but
// not a message further than everything it holds. The count is what the C library takes (each
// chunk's header and rounding, as FragmentBuffer::charge has it; the sanitizers' count is the
// bytes asked, less), so the heap may exceed it only by what the C library's per-thread cache
// keeps of the test's own freed vectors (the fragment lists it builds, a few small chunks):
// 4 KiB, in every build.
TEST(FragmentBuffer, TheBoundCountsWhatIsHeldAndAFullBufferTakesTheNextMessages) {
  const size_t heap_before = testkit::heap_in_use();
  FragmentBuffer fb;
  uint32_t n = 0;
  // Until records stop adding to it (fragments of the nearest message still make room, by
  // evicting further ones).
  for (uint64_t before = 0, round = 0; round < 40 && (round == 0 || fb.size() > before + before / 100); ++round) {
    before = fb.size();
    for (int rec = 0; rec < 20; ++rec) {
      std::vector<Frag> frags;
      for (int k = 0; k < 91; ++k, ++n) frags.push_back({static_cast<uint16_t>(n % 8), 0xFFFFFF, 2 * (n / 8), 1, 11});
      ASSERT_TRUE(fb.push(record(frags)));
      ASSERT_LE(fb.size(), kFragmentBufferMaxSize);
    }
  }
  const size_t heap_growth = testkit::heap_in_use() - heap_before;
  EXPECT_GT(fb.size(), kFragmentBufferMaxSize * 8 / 10);  // as full as such fragments make it
  constexpr size_t kFreedChunksKept = 4096;
  EXPECT_LE(heap_growth, fb.size() + kFreedChunksKept);
  EXPECT_GT(heap_growth, fb.size() / 2);  // and the count is not far above what is held

  // A message beyond everything held takes what room is left and evicts nothing for more.
  const size_t versions = fb.held_messages();
  const uint64_t refused = fb.refused_fragments();
  for (uint32_t off = 0; off < 1'000'000 && fb.refused_fragments() == refused; off += 12'000) {
    ASSERT_TRUE(fb.push(record({{9, 1'000'000, off, 12'000}})));
    ASSERT_LE(fb.size(), kFragmentBufferMaxSize);
  }
  EXPECT_GT(fb.refused_fragments(), refused);
  EXPECT_EQ(fb.held_messages(), versions + 1);
  // The messages to deliver next do, in any order, however large.
  ASSERT_TRUE(fb.push(record({{1, 3000, 0, 1000}, {1, 3000, 1000, 1000}, {1, 3000, 2000, 1000}})));
  ASSERT_TRUE(fb.push(record({{0, 20000, 10000, 10000}})));
  ASSERT_TRUE(fb.push(record({{0, 20000, 0, 10000}})));
  ASSERT_LE(fb.size(), kFragmentBufferMaxSize);
  auto m0 = fb.pop();
  auto m1 = fb.pop();
  ASSERT_TRUE(m0 && m1);
  expect_message(m0->first, 0, 20000);
  expect_message(m1->first, 1, 3000);
  EXPECT_FALSE(fb.pop());
}

TEST(FragmentBuffer, AMessageOfOneByteFragmentsSentBackToFrontReassembles) {
  FragmentBuffer fb;
  const uint32_t length = 20'000;
  for (int64_t off = length - 1; off >= 0;) {
    std::vector<Frag> frags;
    for (int i = 0; i < 40 && off >= 0; ++i, --off) frags.push_back({0, length, static_cast<uint32_t>(off), 1});
    ASSERT_TRUE(fb.push(record(frags)));
    if (off >= 0) {
      ASSERT_FALSE(fb.pop());
    }
  }
  auto m = fb.pop();
  ASSERT_TRUE(m);
  expect_message(m->first, 0, length);
  EXPECT_EQ(fb.size(), 0u);
}

// A message cut into random overlapping fragments, sent in a random order (each range joined to
// its neighbours on either side, in place or in new storage): it is delivered whole and intact
// once the last gap is filled, and not before.
TEST(FragmentBuffer, RandomOverlappingFragmentsInAnyOrderReassembleIntact) {
  std::mt19937_64 rng(66);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const uint32_t length = 1 + static_cast<uint32_t>(rng() % 6000);
    std::vector<Frag> frags;
    for (uint32_t off = 0; off < length;) {
      const uint32_t n = std::min<uint32_t>(length - off, 1 + static_cast<uint32_t>(rng() % 700));
      frags.push_back({1, length, off, n});
      off += n;
    }
    for (int extra = static_cast<int>(rng() % 20); extra > 0; --extra) {
      const uint32_t off = static_cast<uint32_t>(rng() % length);
      frags.push_back({1, length, off, 1 + static_cast<uint32_t>(rng() % (length - off))});
    }
    std::shuffle(frags.begin(), frags.end(), rng);
    FragmentBuffer fb;
    ASSERT_TRUE(fb.push(record({{0, 1, 0, 1}})));
    ASSERT_TRUE(fb.pop());
    std::vector<bool> have(length);
    uint32_t missing = length;
    for (const auto& f : frags) {
      ASSERT_FALSE(fb.pop());
      ASSERT_TRUE(fb.push(record({f})));
      for (uint32_t i = f.offset; i < f.offset + f.frag_len; ++i) {
        if (!have[i]) have[i] = true, --missing;
      }
      if (missing == 0) break;
    }
    auto m = fb.pop();
    ASSERT_TRUE(m);
    expect_message(m->first, 1, length);
    EXPECT_EQ(fb.size(), 0u);
  }
}

// Random and half-valid fragments: the buffer never crashes, never holds more than its cap,
// and whatever it delivers is a well-formed unfragmented message.
TEST(FragmentBuffer, RandomFragmentsNeverBreakIt) {
  std::mt19937_64 rng(11);
  FragmentBuffer fb;
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> rec;
    if (rng() % 3 == 0) {
      rec.resize(rng() % 64);
      for (auto& b : rec) b = static_cast<uint8_t>(rng());
    } else {
      uint32_t length = static_cast<uint32_t>(rng() % 300);
      uint32_t off = length ? static_cast<uint32_t>(rng() % length) : 0;
      uint32_t len = static_cast<uint32_t>(rng() % (length - off + 2));
      rec = record({{static_cast<uint16_t>(rng() % 6), length, off, std::min(len, length - off)}});
      if (rng() % 4 == 0) rec[13 + rng() % (rec.size() - 13)] = static_cast<uint8_t>(rng());
    }
    (void)fb.push(rec);
    ASSERT_LE(fb.size(), kFragmentBufferMaxSize);
    while (auto m = fb.pop()) {
      auto h = HandshakeHeader::unmarshal(m->first);
      ASSERT_TRUE(h);
      EXPECT_EQ(m->first.size(), 12 + h->length);
      EXPECT_EQ(h->fragment_length, h->length);
    }
  }
}

// A forged one-byte fragment at the end of a message that claims almost 2 MB, for a message the
// buffer holds part of or will need: what it costs grows with the byte it carries.
std::vector<uint8_t> far_fragment(uint16_t seq, uint32_t claimed) { return record({{seq, claimed, claimed - 1, 1}}); }

// A 3,000-byte Certificate in two records with forged fragments of the same message between
// them (one or several, each claiming another length close to 2 MB): the Certificate is
// delivered when its second record comes, the forged versions go with it.
TEST(FragmentBuffer, AForgedFarFragmentBetweenTheRecordsOfAMessageDoesNotEvictIt) {
  for (int spoofs : {1, 2, 50}) {
    SCOPED_TRACE(std::to_string(spoofs) + " forged fragments");
    FragmentBuffer fb;
    ASSERT_TRUE(fb.push(record({{0, 10, 0, 10}})));
    ASSERT_TRUE(fb.pop());
    ASSERT_TRUE(fb.push(record({{1, 3000, 0, 1500}})));
    for (int i = 0; i < spoofs; ++i) ASSERT_TRUE(fb.push(far_fragment(1, 1'990'000 - 1000 * i)));
    EXPECT_FALSE(fb.pop());
    ASSERT_TRUE(fb.push(record({{1, 3000, 1500, 1500}})));
    auto m = fb.pop();
    ASSERT_TRUE(m);
    expect_message(m->first, 1, 3000);
    EXPECT_EQ(fb.refused_fragments(), 0u);
    EXPECT_EQ(fb.held_messages(), 0u);
    EXPECT_EQ(fb.size(), 0u);
  }
}

// A full buffer, holding half of the message to deliver next and sparse forged fragments of later
// ones: forged far fragments of the next message, each claiming another length, evict the later
// ones and then each other, never the half held (it holds the most of the message); its second
// record completes it.
TEST(FragmentBuffer, AFullBufferKeepsWhatItHoldsOfTheNextMessageAgainstForgedVersionsOfIt) {
  FragmentBuffer fb;
  ASSERT_TRUE(fb.push(record({{0, 10, 0, 10}})));
  ASSERT_TRUE(fb.pop());
  ASSERT_TRUE(fb.push(record({{1, 3000, 0, 1500}})));
  uint32_t n = 0;
  while (fb.refused_fragments() == 0) {
    std::vector<Frag> frags;
    for (int k = 0; k < 91; ++k, ++n) frags.push_back({static_cast<uint16_t>(2 + n % 8), 0xFFFFFF, 2 * (n / 8), 1});
    ASSERT_TRUE(fb.push(record(frags)));
  }
  const uint64_t refused = fb.refused_fragments();
  for (uint32_t i = 0; i < 20000; ++i) {
    ASSERT_TRUE(fb.push(far_fragment(1, 1'990'000 - i)));
    ASSERT_LE(fb.size(), kFragmentBufferMaxSize);
  }
  EXPECT_EQ(fb.refused_fragments(), refused);
  ASSERT_TRUE(fb.push(record({{1, 3000, 1500, 1500}})));
  auto m = fb.pop();
  ASSERT_TRUE(m);
  expect_message(m->first, 1, 3000);
}

// Fills the buffer with forged versions of message `seq`, then sends as many again: whole
// records of `per_record` fragments at offset 0 of `bytes` bytes each, every one claiming another
// length from `bytes + 1` up (none is complete).
void fill_with_forged_versions(FragmentBuffer& fb, uint16_t seq, uint8_t type, uint32_t bytes, int per_record) {
  uint32_t length = bytes + 1;
  int records = 0;
  auto send = [&] {
    std::vector<Frag> frags;
    for (int k = 0; k < per_record; ++k, ++length) frags.push_back({seq, length, 0, bytes, type});
    ASSERT_TRUE(fb.push(record(frags)));
  };
  for (; records < 40000 && fb.size() + 64 * 1024 < kFragmentBufferMaxSize; ++records) send();
  for (int i = 0; i < records; ++i) send();
  ASSERT_GT(fb.size(), kFragmentBufferMaxSize * 9 / 10);
}

// After the buffer fills with forged versions of the message it needs next, as dense as the real
// one or denser, the real message, sent as its peer sends it (its records back to back), is
// delivered; and so is its retransmission when its first transmission was partly lost.
TEST(FragmentBuffer, ForgedVersionsOfTheNextMessageNeverKeepTheRealOneOut) {
  struct Case {
    const char* what;
    uint8_t type;
    uint32_t forged_bytes;  // each forged fragment, at offset 0
    int per_record;
    uint16_t epoch;            // of the real message's records
    uint32_t length, record;   // the real message and the most one record carries of it
  };
  const Case cases[] = {
      {"a protected Finished against 12-byte plaintext versions", 20, 12, 50, 1, 12, 12},
      {"a protected Finished against 13-byte plaintext versions", 20, 13, 50, 1, 12, 12},
      {"a ServerHelloDone against 1-byte versions", 14, 1, 60, 0, 0, 0},
      {"a Certificate record against 1,024-byte versions", 11, 1024, 1, 0, 1100, 1100},
      {"a Certificate of three records against 1,024-byte versions", 11, 1024, 1, 0, 3300, 1100},
      {"a Certificate of three records against 16,000-byte versions", 11, 16000, 1, 0, 3300, 1100},
      {"a 200,000-byte Certificate against 1,024-byte versions", 11, 1024, 1, 0, 200000, 16000},
  };
  for (const auto& c : cases) {
    for (int lost_first : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (lost_first ? ", its first record lost once" : ""));
      FragmentBuffer fb;
      ASSERT_TRUE(fb.push(record({{0, 10, 0, 10}})));
      ASSERT_TRUE(fb.pop());
      fill_with_forged_versions(fb, 1, c.type, c.forged_bytes, c.per_record);
      if (HasFatalFailure()) return;
      std::optional<std::pair<std::vector<uint8_t>, uint16_t>> m;
      int transmissions = 0;
      for (; transmissions < 4 && !m; ++transmissions) {
        uint32_t off = 0;
        do {
          const uint32_t n = std::min(c.record, c.length - off);
          if (!(lost_first && transmissions == 0 && off == 0)) {
            ASSERT_TRUE(fb.push(record({{1, c.length, off, n, c.type}}, c.epoch)));
          }
          off += n;
        } while (off < c.length);
        if (auto got = fb.pop()) m = std::move(*got);
      }
      ASSERT_TRUE(m) << "not delivered after 4 transmissions";
      EXPECT_EQ(transmissions, 1 + lost_first);
      expect_message(m->first, 1, c.length);
      EXPECT_EQ(m->first[0], c.type);
      EXPECT_EQ(m->second, c.epoch);
      EXPECT_EQ(fb.held_messages(), 0u);
    }
  }
}

// Fragments of one version (`version`'s sequence, length and type), apart from each other and
// smaller and smaller, until the buffer has no room for even 16 bytes more.
void fill_to_the_last_byte(FragmentBuffer& fb, Frag version) {
  uint32_t off = 0;
  for (uint32_t n = 16384; n >= 16; n /= 2) {
    for (uint64_t refused = fb.refused_fragments(); fb.refused_fragments() == refused; off += 2 * n) {
      ASSERT_TRUE(fb.push(record({{version.seq, version.length, off, n, version.type}})));
    }
  }
}

// The peer's protected Finished, arriving before the messages ahead of it are complete, in a buffer
// that forged versions of those messages fill, with a large forged plaintext version of the
// Finished itself (the one that holds the most of it): the protected one takes its place.
TEST(FragmentBuffer, AProtectedRecordMakesRoomAmongThePlaintextVersionsOfItsMessage) {
  FragmentBuffer fb;
  ASSERT_TRUE(fb.push(record({{0, 10, 0, 10}})));
  ASSERT_TRUE(fb.pop());
  for (uint32_t length = 2000; fb.size() < 1'600'000; ++length) ASSERT_TRUE(fb.push(record({{1, length, 0, 1024}})));
  fill_to_the_last_byte(fb, {2, 1'000'000, 0, 0, 20});
  ASSERT_GT(fb.size() + 200, kFragmentBufferMaxSize);
  ASSERT_GT(fb.held_of(2, 0, HandshakeType::Finished, 1'000'000), 100'000u);
  ASSERT_TRUE(fb.push(record({{2, 12, 0, 12, 20}}, 1)));
  EXPECT_EQ(fb.held_of(2, 1, HandshakeType::Finished, 12), 12u);
  EXPECT_EQ(fb.held_of(2, 0, HandshakeType::Finished, 1'000'000), 0u);
}

// One forged version of the next message that fills the buffer on its own (it holds the most of
// the message, but more than half the bound): the real message takes its place.
TEST(FragmentBuffer, AForgedVersionThatFillsTheBufferGivesWayToTheRealMessage) {
  FragmentBuffer fb;
  ASSERT_TRUE(fb.push(record({{0, 10, 0, 10}})));
  ASSERT_TRUE(fb.pop());
  fill_to_the_last_byte(fb, {1, 5'000'000, 0, 0});
  ASSERT_GT(fb.size() + 200, kFragmentBufferMaxSize);
  ASSERT_GT(fb.held_of(1, 0, HandshakeType::Certificate, 5'000'000), 1'000'000u);
  ASSERT_TRUE(fb.push(record({{1, 1100, 0, 1100}})));
  auto m = fb.pop();
  ASSERT_TRUE(m);
  expect_message(m->first, 1, 1100);
}

// What is held of the message needed next stays between two of its records, whatever comes in
// that gap short of a buffer-full of forged versions: forged versions holding less of it, however
// many, and one holding more. Forged versions holding more, sent in the gap, evict it only once
// what they take fills the buffer, or half of it when an older forged version holds more still
// (it keeps its place, as the one that holds the most).
TEST(FragmentBuffer, WhatIsHeldOfTheNextMessageOutlastsAnythingShortOfABufferFullOfForgeries) {
  struct Case {
    const char* what;
    uint32_t older;                  // bytes of an older forged version, 0 for none
    uint32_t gap_bytes, gap_count;   // forged versions in the gap, each in one record
    uint64_t takes_at_least;         // when they evict it: what as many of them take, counted
  };
  const Case cases[] = {
      {"20,000 one-byte far fragments", 0, 1, 20000, 0},
      {"5,000 versions of 1,024 bytes", 0, 1024, 5000, 0},
      {"one 16,000-byte version", 0, 16000, 1, 0},
      {"one 16,000-byte version after an older 40,000-byte one", 40000, 16000, 1, 0},
      {"2,000-byte versions", 0, 2000, 2000, kFragmentBufferMaxSize * 95 / 100},
      {"2,000-byte versions after an older 900,000-byte one", 900000, 2000, 2000, kFragmentBufferMaxSize / 2},
  };
  auto forged_in_gap = [](const Case& c, uint32_t i) {
    return c.gap_bytes == 1 ? far_fragment(1, 1'980'000 - i) : record({{1, 500'000 + i, 0, c.gap_bytes}});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FragmentBuffer fb;
    ASSERT_TRUE(fb.push(record({{0, 10, 0, 10}})));
    ASSERT_TRUE(fb.pop());
    for (uint32_t off = 0; off < c.older; off += 16000) {
      ASSERT_TRUE(fb.push(record({{1, 2'000'000, off, std::min<uint32_t>(16000, c.older - off)}})));
    }
    // Forged sparse versions of this message and a later one fill the rest.
    for (uint32_t i = 0; fb.size() + 4096 < kFragmentBufferMaxSize; i += 91) {
      std::vector<Frag> frags;
      for (uint32_t k = i; k < i + 91; ++k) frags.push_back({static_cast<uint16_t>(1 + k % 2), 1'990'000 - k, 1'989'998 - k, 1});
      ASSERT_TRUE(fb.push(record(frags)));
    }
    ASSERT_TRUE(fb.push(record({{1, 3300, 0, 1100}})));
    uint32_t sent = 0;
    for (; sent < c.gap_count && fb.held_of(1, 0, HandshakeType::Certificate, 3300) != 0; ++sent) {
      ASSERT_TRUE(fb.push(forged_in_gap(c, sent)));
    }
    if (c.takes_at_least == 0) {
      ASSERT_EQ(fb.held_of(1, 0, HandshakeType::Certificate, 3300), 1100u);
      ASSERT_TRUE(fb.push(record({{1, 3300, 1100, 1100}})));
      ASSERT_TRUE(fb.push(record({{1, 3300, 2200, 1100}})));
      auto m = fb.pop();
      ASSERT_TRUE(m);
      expect_message(m->first, 1, 3300);
      continue;
    }
    ASSERT_EQ(fb.held_of(1, 0, HandshakeType::Certificate, 3300), 0u) << "not evicted by " << sent;
    FragmentBuffer one;
    ASSERT_TRUE(one.push(forged_in_gap(c, 0)));
    EXPECT_GE(sent * one.size(), c.takes_at_least) << sent << " forged versions of " << one.size() << " bytes each";
  }
}

// A message's storage never exceeds the length it claims and grows by doubling: a 256 KiB
// message in order, reversed or shuffled never makes the buffer count more than twice its
// length; a 1.9 MB message fits an empty buffer whole.
TEST(FragmentBuffer, AMessageTakesAtMostTwiceItsLengthAndOneOfAlmostTheBoundFits) {
  struct Case {
    const char* what;
    uint32_t length, fragment;
    int order;  // 0 in order, 1 reversed, 2 shuffled
    uint64_t peak_at_most;
  };
  const Case cases[] = {
      {"256 KiB in order", 256 * 1024, 1000, 0, 2 * 256 * 1024},
      {"256 KiB reversed", 256 * 1024, 1000, 1, 2 * 256 * 1024},
      {"256 KiB shuffled", 256 * 1024, 1000, 2, 2 * 256 * 1024},
      {"1.9 MB in order", 1'900'000, 16000, 0, kFragmentBufferMaxSize},
      {"1.9 MB reversed", 1'900'000, 16000, 1, kFragmentBufferMaxSize},
  };
  std::mt19937_64 rng(69);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Frag> frags;
    for (uint32_t off = 0; off < c.length; off += c.fragment) frags.push_back({1, c.length, off, std::min(c.fragment, c.length - off)});
    if (c.order == 1) std::reverse(frags.begin(), frags.end());
    if (c.order == 2) std::shuffle(frags.begin(), frags.end(), rng);
    FragmentBuffer fb;
    ASSERT_TRUE(fb.push(record({{0, 10, 0, 10}})));
    ASSERT_TRUE(fb.pop());
    uint64_t peak = 0;
    for (const auto& f : frags) {
      ASSERT_TRUE(fb.push(record({f})));
      peak = std::max(peak, fb.size());
    }
    EXPECT_EQ(fb.refused_fragments(), 0u);
    EXPECT_LE(peak, c.peak_at_most);
    auto m = fb.pop();
    ASSERT_TRUE(m);
    expect_message(m->first, 1, c.length);
    EXPECT_EQ(fb.size(), 0u);
  }
}

// 2,000 forged 26-byte records, each a one-byte fragment at the end of a later message that
// claims another length close to 2 MB: each adds to the heap a small multiple of its own size
// (the version's bookkeeping and the byte), not the length it claims, and the buffer's count
// follows what the heap holds.
TEST(FragmentBuffer, AForgedFragmentCostsWhatItCarriesNotWhatItClaims) {
  FragmentBuffer fb;
  ASSERT_TRUE(fb.push(record({{0, 10, 0, 10}})));
  ASSERT_TRUE(fb.pop());
  const size_t datagram = far_fragment(3, 1'990'000).size();
  ASSERT_EQ(datagram, 26u);
  constexpr size_t kMultiple = 20;
  std::vector<std::vector<uint8_t>> spoofs;
  for (uint32_t i = 0; i < 2000; ++i) spoofs.push_back(far_fragment(3, 1'990'000 - i));
  const size_t heap_before = testkit::heap_in_use();
  for (size_t i = 0; i < spoofs.size(); ++i) {
    ASSERT_TRUE(fb.push(spoofs[i]));
    const size_t held = testkit::heap_in_use() - heap_before;
    // A few KiB for what the C library's per-thread cache keeps of freed chunks.
    ASSERT_LE(held, (i + 1) * kMultiple * datagram + 4096) << i;
    ASSERT_LE(fb.size(), (i + 1) * kMultiple * datagram) << i;
  }
  EXPECT_EQ(fb.held_messages(), 2000u);
  EXPECT_EQ(fb.refused_fragments(), 0u);
  // The message still completes, in its own fragments.
  ASSERT_TRUE(fb.push(record({{1, 5, 0, 5}})));
  ASSERT_TRUE(fb.push(record({{2, 5, 0, 5}})));
  ASSERT_TRUE(fb.push(record({{3, 700, 350, 350}, {3, 700, 0, 350}})));
  for (uint16_t seq : {1, 2}) {
    auto m = fb.pop();
    ASSERT_TRUE(m);
    expect_message(m->first, seq, 5);
  }
  auto m3 = fb.pop();
  ASSERT_TRUE(m3);
  expect_message(m3->first, 3, 700);
  EXPECT_EQ(fb.size(), 0u);
}

// A forged plaintext message (a Finished, or anything else) complete at the sequence of a
// message that comes protected is delivered first; the protected one still is, once complete,
// in whatever fragments it comes, and once only.
TEST(FragmentBuffer, AProtectedMessageIsDeliveredAfterAPlaintextOneOfItsSequence) {
  for (uint8_t forged_type : {uint8_t{20}, uint8_t{14}}) {
    SCOPED_TRACE(forged_type);
    FragmentBuffer fb;
    ASSERT_TRUE(fb.push(record({{0, 10, 0, 10}})));
    ASSERT_TRUE(fb.push(record({{1, 12, 0, 12, forged_type}}, 0)));
    auto m0 = fb.pop();
    auto forged = fb.pop();
    ASSERT_TRUE(m0 && forged);
    EXPECT_EQ(forged->second, 0);
    EXPECT_EQ(fb.next_message_sequence(), 2);
    // The peer's, protected, in two fragments.
    ASSERT_TRUE(fb.push(record({{1, 12, 6, 6, 20}}, 1)));
    EXPECT_FALSE(fb.pop());
    ASSERT_TRUE(fb.push(record({{1, 12, 0, 6, 20}}, 1)));
    auto real = fb.pop();
    ASSERT_TRUE(real);
    expect_message(real->first, 1, 12);
    EXPECT_EQ(real->first[0], 20);
    EXPECT_EQ(real->second, 1);
    EXPECT_EQ(fb.next_message_sequence(), 2);
    // Its retransmission, and more plaintext, are not kept.
    ASSERT_TRUE(fb.push(record({{1, 12, 0, 12, 20}}, 1)));
    ASSERT_TRUE(fb.push(record({{1, 12, 0, 12, 20}}, 0)));
    EXPECT_FALSE(fb.pop());
    EXPECT_EQ(fb.size(), 0u);
  }
}

// What the buffer counts for an allocation covers what each allocator the project links takes
// for it: the C library's chunk (its usable size and header, as malloc_usable_size reports them
// with glibc 2.36) and mimalloc 2.0.9's block (malloc_usable_size with it preloaded).
TEST(FragmentBuffer, TheChargeOfAnAllocationCoversTheCLibraryAndMimalloc) {
  struct Case {
    uint64_t n, glibc, mimalloc;
  };
  const Case cases[] = {
      {1, 32, 8},           {16, 32, 16},         {24, 32, 32},           {40, 48, 48},
      {64, 80, 64},         {72, 80, 80},         {120, 128, 128},        {128, 144, 128},
      {136, 144, 160},      {1000, 1008, 1024},   {2048, 2064, 2048},     {4096, 4112, 4096},
      {65536, 65552, 65536}, {200'000, 200'704, 262'144}, {600'000, 602'112, 1'048'576},
      {1 << 20, (1 << 20) + 4096, 1 << 20},      {2 << 20, (2 << 20) + 4096, 2 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_GE(FragmentBuffer::charge(c.n), std::max(c.glibc, c.mimalloc));
    EXPECT_LE(FragmentBuffer::charge(c.n), std::max(c.glibc, c.mimalloc) + 4096);
  }
}

}  // namespace
}  // namespace dtls
