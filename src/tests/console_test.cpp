#include "bin/ferrylink/console.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/codec.hpp"

namespace {

using namespace ferrylink;

// A read end of a pipe holding `input`, then the end of the input.
int pipe_with(const std::string& input) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  EXPECT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p[1]);
  return p[0];
}

TEST(ConsoleSignalling, LineMode) {
  struct Case {
    std::string input;
    std::optional<std::string> offer;
  };
  const Case cases[] = {
      {"abc\r\n", "abc"},
      {"abc\n", "abc"},
      {"abc", "abc"},
      {"abc \n", "abc "},
      {"first\nsecond\n", "first"},
      {"a\rb\n", "a\rb"},
      {"", ""},
      {"\xff\n", std::nullopt},
  };
  for (const auto& c : cases) {
    int fd = pipe_with(c.input);
    std::FILE* in = ::fdopen(fd, "r");
    auto r = read_offer_line(in);
    std::fclose(in);
    if (c.offer) {
      ASSERT_TRUE(r.has_value()) << c.input;
      EXPECT_EQ(*r, *c.offer);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "Cannot read the offer!: stream did not contain valid UTF-8");
    }
  }
}

TEST(ConsoleSignalling, ConsoleHostMode) {
  struct Case {
    std::string input;
    std::optional<std::string> offer;
  };
  const Case cases[] = {
      {"ab\nc d\r\n/", "abcd"},
      {"abc/def/", "abc"},
      {"abc", "ab"},
      {"", ""},
      {"a\tb/", "a\tb"},
      {"ab\xc3\xa9", "ab"},  // the last character is a whole UTF-8 sequence
      {"\xff/", std::nullopt},
  };
  for (const auto& c : cases) {
    int fd = pipe_with(c.input);
    auto r = read_offer_con_host(fd);
    ::close(fd);
    if (c.offer) {
      ASSERT_TRUE(r.has_value()) << c.input;
      EXPECT_EQ(*r, *c.offer);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "Input not UTF-8");
    }
  }
}

TEST(ConsoleSignalling, AnswerIsOneBase64LineThatDecodesBack) {
  char buf[512] = {};
  std::FILE* out = ::fmemopen(buf, sizeof buf, "w");
  webrtc::RTCSessionDescription answer{webrtc::RTCSdpType::Answer, "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n", nullptr};
  ASSERT_TRUE(write_answer(out, answer).has_value());
  std::fclose(out);
  std::string line(buf);
  ASSERT_TRUE(line.ends_with('\n'));
  line.pop_back();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.size() % 4, 0u);
  auto json = base64_decode(line);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(std::string(json->begin(), json->end()), answer.to_json());
  EXPECT_EQ(write_answer(stdout, std::nullopt).error().message(), "Empty local SD.");
}

TEST(ConsoleSignalling, DecodingTheOffer) {
  const std::string json = R"({"type":"offer","sdp":"v=0\r\n"})";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {base64_encode(json), ""},
      {base64_encode(R"(["offer","v=0\r\n"])"), ""},
      {base64_encode(json) + "\n", "base64 conversion error: "},
      {base64_encode(json + "  ").substr(0, 46), "base64 conversion error: "},  // "==" cut off
      {base64_encode("\xff\xfe"), "base64 conversion error: invalid utf-8 sequence from index 0"},
      {base64_encode(R"({"type":"Offer","sdp":""})"), "Error parsing the offer!: unknown variant `Offer`"},
      {"", "Error parsing the offer!: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = decode_offer(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->sdp_type, webrtc::RTCSdpType::Offer);
      EXPECT_EQ(r->sdp, "v=0\r\n");
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
}

}  // namespace
