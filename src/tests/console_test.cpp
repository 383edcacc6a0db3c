#include "bin/ferrylink/console.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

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

// An offer pasted into a terminal: longer than the 4,095 characters a terminal keeps of a line
// in its line editing, ended by Enter (a carriage return the terminal turns into a line feed).
// It arrives whole, and the terminal's settings are as they were afterwards.
TEST(ConsoleSignalling, LineModeReadsALongLineFromATerminalWhole) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // nothing reads the echo here
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  ASSERT_TRUE(t.c_lflag & ICANON);
  std::string offer;
  for (int i = 0; i < 6000; ++i) offer += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7) % 64];
  std::thread typist([&] {
    // Types once the reader has taken the terminal out of line editing, as a person pastes
    // after the tool has started.
    termios now{};
    for (int i = 0; i < 500 && ::tcgetattr(master, &now) == 0 && (now.c_lflag & ICANON); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string typed = offer + "\r";
    for (size_t off = 0; off < typed.size();) {
      ssize_t n = ::write(master, typed.data() + off, typed.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  std::FILE* in = ::fdopen(slave, "r");
  auto r = read_offer_line(in);
  typist.join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->size(), offer.size());
  EXPECT_EQ(*r, offer);
  termios after{};
  ASSERT_EQ(::tcgetattr(::fileno(in), &after), 0);
  EXPECT_TRUE(after.c_lflag & ICANON);
  std::fclose(in);
  ::close(master);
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
