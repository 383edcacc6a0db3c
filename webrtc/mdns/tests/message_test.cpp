/*
 * Tests the DNS message code. They check the exact packed bytes of small messages, the rules for
 * packing and unpacking names with their error kinds, compression and the record-type override,
 * the count limits with their rollback, and the parser's section order; a seeded mutation run ends
 * the file. Helpers build the wire bytes by hand so output can be compared byte for byte.
 */
#include "mdns/src/message/message.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace mdns;
using Bytes = std::vector<uint8_t>;

// "host.local." on the wire takes 12 bytes.
Bytes host_local_wire() { return {4, 'h', 'o', 's', 't', 5, 'l', 'o', 'c', 'a', 'l', 0}; }

// Only the low byte of each count is set, so counts must stay below 256; the id and the authority
// and additional counts are zero.
Bytes header(uint16_t flags, uint16_t qd, uint16_t an) {
  return {0, 0, uint8_t(flags >> 8), uint8_t(flags), 0, uint8_t(qd), 0, uint8_t(an), 0, 0, 0, 0};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The declared type lets a test give a header type that Resource::pack then replaces with A.
Resource a_record(std::string name, std::array<uint8_t, 4> ip, DnsType declared = DnsType::A) {
  Resource r;
  r.header = ResourceHeader{Name{std::move(name)}, declared, kDnsClassInet, 120, 0};
  r.body = AResource{ip};
  return r;
}

TEST(DnsMessage, QuestionAndAnswerForHostLocalAreTheKnownBytes) {
  Message q;
  q.questions.push_back({Name{"host.local."}, DnsType::A, kDnsClassInet});
  Bytes out;
  ASSERT_TRUE(q.pack(out));
  // 12 header bytes + 12 name bytes + type A and class IN (2 bytes each) = 28.
  EXPECT_EQ(out, cat({header(0, 1, 0), host_local_wire(), {0, 1, 0, 1}}));
  EXPECT_EQ(out.size(), 28u);

  Message a;
  a.header.response = true;
  a.header.authoritative = true;
  a.answers.push_back(a_record("host.local.", {192, 168, 1, 5}));
  Bytes ans;
  ASSERT_TRUE(a.pack(ans));
  // 0x8400 sets response (bit 15) and authoritative (bit 10). The record is type 1, class 1, TTL
  // 120 = 0x78, length 4, then the address: 12 + 12 + 14 = 38.
  EXPECT_EQ(ans, cat({header(0x8400, 0, 1), host_local_wire(), {0, 1, 0, 1, 0, 0, 0, 0x78, 0, 4, 0xc0, 0xa8, 1, 5}}));
  EXPECT_EQ(ans.size(), 38u);
}

TEST(DnsMessage, NamesPackAsTheirRulesSay) {
  struct Case {
    std::string name;
    std::optional<ErrorKind> error;
    Bytes wire;
  };
  const std::string l63(63, 'a'), l64(64, 'a');
  // An empty wire means only success is checked; ".a." fails because its first label is empty.
  const Case cases[] = {
      {".", {}, {0}},
      {"a.", {}, {1, 'a', 0}},
      {"", ErrorKind::ErrNonCanonicalName, {}},
      {"host.local", ErrorKind::ErrNonCanonicalName, {}},
      {"a..b.", ErrorKind::ErrZeroSegLen, {}},
      {".a.", ErrorKind::ErrZeroSegLen, {}},
      {l64 + ".", ErrorKind::ErrSegTooLong, {}},
      {l63 + ".", {}, {}},
  };
  for (const auto& c : cases) {
    Bytes out;
    CompressionTable table;
    auto r = Name{c.name}.pack(out, &table, 0);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      if (!c.wire.empty()) {
        EXPECT_EQ(out, c.wire) << c.name;
      }
    }
  }
  EXPECT_FALSE(Name::create(std::string(256, 'a')));
  EXPECT_TRUE(Name::create(std::string(255, 'a')));
}

TEST(DnsMessage, RepeatedNamesAreCompressedAndRecordTypeFollowsTheBody) {
  Message m;
  m.questions.push_back({Name{"host.local."}, DnsType::A, kDnsClassInet});
  m.answers.push_back(a_record("host.local.", {10, 0, 0, 7}, DnsType::AAAA));
  m.answers.push_back(a_record("peer.local.", {10, 0, 0, 8}));
  Bytes out;
  ASSERT_TRUE(m.pack(out));
  // The answer's name is one pointer to offset 12; its type is A although the header said AAAA.
  EXPECT_EQ(Bytes(out.begin() + 28, out.begin() + 32), (Bytes{0xC0, 0x0C, 0, 1}));
  EXPECT_EQ(m.answers[0].header.rr_type, DnsType::A);
  EXPECT_EQ(m.answers[0].header.length, 4u);
  // "peer.local." keeps its first label and points at "local." inside the question name.
  EXPECT_EQ(Bytes(out.begin() + 44, out.begin() + 51), (Bytes{4, 'p', 'e', 'e', 'r', 0xC0, 0x11}));
}

TEST(DnsMessage, RecordCountsAreLimitedBeforeAnythingIsWritten) {
  Message m;
  // 65535 one-label questions are the most a 16-bit count allows.
  m.questions.assign(65535, Question{Name{"a."}, DnsType::A, kDnsClassInet});
  Bytes out;
  EXPECT_TRUE(m.pack(out));
  m.questions.push_back(Question{Name{"a."}, DnsType::A, kDnsClassInet});
  Bytes none;
  auto r = m.pack(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrorKind::ErrTooManyQuestions);
  EXPECT_TRUE(none.empty());

  Message bad;
  // A resource with no body fails only after the header was written; the rollback leaves the
  // buffer empty again.
  bad.answers.push_back(Resource{});
  auto nil = bad.pack(none);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error(), ErrorKind::ErrNilResourceBody);
  EXPECT_TRUE(none.empty());
}

// A name at offset 12 reached through `pointers` chained pointers placed before it.
Bytes pointer_chain(int pointers) {
  // Each pointer at 12 + 2i targets the two bytes after it, so the last one lands on the name
  // placed right after the chain; with 3 pointers the name starts at 18.
  Bytes msg = header(0, 1, 0);
  msg.resize(12 + 2 * pointers);
  for (int i = 0; i < pointers; ++i) {
    const size_t target = i + 1 < pointers ? 12 + 2 * (i + 1) : 12 + 2 * pointers;
    msg[12 + 2 * i] = uint8_t(0xC0 | (target >> 8));
    msg[12 + 2 * i + 1] = uint8_t(target);
  }
  Bytes name = host_local_wire();
  msg.insert(msg.end(), name.begin(), name.end());
  return msg;
}

TEST(DnsMessage, NamesReadOrAreRefusedWithTheRightError) {
  struct Case {
    const char* what;
    Bytes msg;
    size_t off;
    std::optional<ErrorKind> error;
    std::string text;
  };
  // A pointer at offset 12 back to offset 12 is followed until the eleventh pointer is refused.
  Bytes self_ptr = cat({header(0, 1, 0), {0xC0, 12}});
  Bytes long_name = header(0, 1, 0);
  for (int i = 0; i < 4; ++i) {  // 4 labels of 63 + 4 dots = 256 characters
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);
  Bytes ok_name = header(0, 1, 0);
  for (int i = 0; i < 3; ++i) {
    ok_name.push_back(63);
    ok_name.insert(ok_name.end(), 63, 'a');
  }
  // 3 × (63 + dot) + 62 + dot = 255 characters.
  ok_name.push_back(62);
  ok_name.insert(ok_name.end(), 62, 'a');
  ok_name.push_back(0);  // 255 characters
  // "pointer past the end" targets offset 255 in a 14-byte message and is caught on the next read
  // as ErrBaseLen; "no terminator" runs off the end after one label.
  const Case cases[] = {
      {"root", cat({header(0, 1, 0), {0}}), 12, {}, "."},
      {"ten pointers", pointer_chain(10), 12, {}, "host.local."},
      {"eleven pointers", pointer_chain(11), 12, ErrorKind::ErrTooManyPtr, ""},
      {"pointer to itself", self_ptr, 12, ErrorKind::ErrTooManyPtr, ""},
      {"reserved 0x40", cat({header(0, 1, 0), {0x40, 0}}), 12, ErrorKind::ErrReserved, ""},
      {"reserved 0x80", cat({header(0, 1, 0), {0x80, 0}}), 12, ErrorKind::ErrReserved, ""},
      {"pointer as last byte", cat({header(0, 1, 0), {0xC0}}), 12, ErrorKind::ErrInvalidPtr, ""},
      {"pointer past the end", cat({header(0, 1, 0), {0xC0, 0xFF}}), 12, ErrorKind::ErrBaseLen, ""},
      {"label past the end", cat({header(0, 1, 0), {5, 'a', 'b'}}), 12, ErrorKind::ErrCalcLen, ""},
      {"no terminator", cat({header(0, 1, 0), {1, 'a'}}), 12, ErrorKind::ErrBaseLen, ""},
      {"255 characters", ok_name, 12, {}, ""},
      {"256 characters", long_name, 12, ErrorKind::ErrCalcLen, ""},
      {"not utf-8", cat({header(0, 1, 0), {1, 0xFF, 0}}), 12, ErrorKind::Utf8, ""},
      {"case kept", cat({header(0, 1, 0), {4, 'H', 'o', 'S', 't', 0}}), 12, {}, "HoSt."},
  };
  for (const auto& c : cases) {
    Name n;
    auto r = n.unpack(c.msg, c.off);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      if (!c.text.empty()) {
        EXPECT_EQ(n.data, c.text) << c.what;
      }
    }
  }
  Name n;
  auto utf = n.unpack(cat({header(0, 1, 0), {1, 0xFF, 0}}), 12);
  EXPECT_EQ(utf.error().message().rfind("utf-8 error: ", 0), 0u);
  // After a pointer the offset returned is the byte after the first pointer.
  EXPECT_EQ(*n.unpack(pointer_chain(3), 12), 14u);
}

TEST(DnsMessage, TypesAndTexts) {
  // Code 47 is not in the type table, so it reads as Unsupported; a one-byte span is too short for
  // a code.
  EXPECT_EQ(unpack_dns_type(Bytes{0, 47}, 0)->first, DnsType::Unsupported);
  EXPECT_EQ(unpack_dns_type(Bytes{0, 28}, 0)->first, DnsType::AAAA);
  EXPECT_EQ(unpack_dns_type(Bytes{0}, 0).error(), ErrorKind::ErrBaseLen);
  EXPECT_EQ((AResource{{192, 0, 2, 1}}.to_string()), "dnsmessage.AResource{A: [192, 0, 2, 1]}");
  EXPECT_EQ((AResource{{10, 0, 0, 7}}.debug()), "AResource { a: [10, 0, 0, 7] }");
  EXPECT_EQ(Error(ErrorKind::ErrBaseLen).debug(), "ErrBaseLen");
  EXPECT_EQ(Error::other("x").debug(), "Other(\"x\")");
  EXPECT_EQ(Error(ErrorKind::ErrJoiningMulticastGroup).message(), "mDNS: failed to join multicast group");
}

TEST(DnsParser, WalksSectionsInOrder) {
  // The second question points back to offset 12 with type 28 (AAAA); the TXT answer has 2 bytes
  // of data and the A answer 4.
  Bytes msg = cat({header(0x8400, 2, 2), host_local_wire(), {0, 1, 0, 1}, {0xC0, 12, 0, 28, 0, 1},
                   // TXT answer then an A answer
                   {0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 120, 0, 2, 1, 'x'},
                   {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 10, 1, 2, 3}});
  Parser p;
  EXPECT_EQ(p.start(Bytes(11)).error(), ErrorKind::ErrBaseLen);
  ASSERT_TRUE(p.start(msg));
  EXPECT_TRUE(p.header().response);
  // Answers cannot be read before the questions are drained.
  EXPECT_EQ(p.answer_header().error(), ErrorKind::ErrNotStarted);
  auto q1 = p.question();
  ASSERT_TRUE(q1);
  EXPECT_EQ(q1->name.data, "host.local.");
  auto q2 = p.question();
  ASSERT_TRUE(q2);
  EXPECT_EQ(q2->rr_type, DnsType::AAAA);
  // This call moves the parser into answers and reports the end of questions; the next call fails
  // because that section is past.
  EXPECT_EQ(p.question().error(), ErrorKind::ErrSectionDone);
  EXPECT_EQ(p.section(), Section::Answers);
  EXPECT_EQ(p.question().error(), ErrorKind::ErrSectionDone);

  auto h1 = p.answer_header();
  ASSERT_TRUE(h1);
  EXPECT_EQ(h1->rr_type, DnsType::TXT);
  EXPECT_EQ(*p.answer_header(), *h1);  // cached until skipped
  // A TXT record carries no address.
  EXPECT_FALSE(p.answer_address());
  ASSERT_TRUE(p.skip_answer());
  auto h2 = p.answer_header();
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->ttl, 120u);
  EXPECT_EQ(p.answer_address()->to_string(), "10.1.2.3");
  ASSERT_TRUE(p.skip_answer());
  // Both answers were skipped, so the index equals the answer count.
  EXPECT_EQ(p.answer_header().error(), ErrorKind::ErrSectionDone);
}

TEST(DnsParser, SkipsQuestionsAndRefusesShortRecordData) {
  // The AAAA data is 16 bytes, fe80::1; the A record declares 9 bytes but only 1 follows.
  Bytes msg = cat({header(0x8400, 1, 2), host_local_wire(), {0, 1, 0, 1},
                   {0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 120, 0, 16, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                   {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 120, 0, 9, 1}});
  Parser p;
  ASSERT_TRUE(p.start(msg));
  ASSERT_TRUE(p.skip_all_questions());
  EXPECT_EQ(p.answer_address()->to_string(), "fe80::1");
  ASSERT_TRUE(p.skip_answer());
  ASSERT_TRUE(p.answer_header());
  // Length 9 is not 4, and the skip fails too since 9 bytes are not left.
  EXPECT_EQ(p.answer_address().error(), ErrorKind::ErrResourceLen);
  EXPECT_EQ(p.skip_answer().error(), ErrorKind::ErrResourceLen);
}

// Mutated datagrams never crash the parser, and a name never grows past its limit.
TEST(DnsParser, MutatedMessagesAreReadOrRefused) {
  Message m;
  m.header.response = true;
  m.questions.push_back({Name{"host.local."}, DnsType::A, kDnsClassInet});
  m.answers.push_back(a_record("host.local.", {10, 0, 0, 1}));
  m.answers.push_back(a_record("other.host.local.", {10, 0, 0, 2}));
  Bytes seed;
  ASSERT_TRUE(m.pack(seed));
  // A fixed seed makes every run mutate the same way.
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    Bytes b = seed;
    // One to four random bytes are overwritten, and a quarter of the copies are also truncated,
    // possibly below the 12-byte header, where start refuses them.
    const int flips = 1 + int(rng() % 4);
    for (int k = 0; k < flips; ++k) b[rng() % b.size()] = uint8_t(rng());
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    Parser p;
    if (!p.start(b)) continue;
    // The loops stop at 8 because mutated counts can be far larger than the items present.
    for (int k = 0; k < 8; ++k) {
      auto q = p.question();
      if (!q) break;
      EXPECT_LE(q->name.data.size(), kMaxNameLength);
    }
    (void)p.skip_all_questions();
    for (int k = 0; k < 8; ++k) {
      auto h = p.answer_header();
      if (!h) break;
      EXPECT_LE(h->name.data.size(), kMaxNameLength);
      (void)p.answer_address();
      if (!p.skip_answer()) break;
    }
  }
}

}  // namespace
