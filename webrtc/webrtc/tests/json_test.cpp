/*
 * Tests webrtc::json::parse and json::describe. Malformed text is refused with a message ending in
 * the line and column where reading stopped, and nesting deeper than 128 levels is refused. A
 * parsed object keeps its keys and values in two parallel lists in document order, duplicates
 * included. Strings are decoded to UTF-8, numbers keep the text they were written with, and every
 * Value records the line and column of its last character.
 */
#include "webrtc/src/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace json = webrtc::json;

// Every refusal of malformed JSON, with the line and column where the reader stopped: the
// character that broke the rule counts as read; at the end of the text, the end.
TEST(JsonReader, RefusesMalformedTextWithItsPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a value at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing an object at line 1 column 7"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"}", "expected value at line 1 column 1"},
      {",", "expected value at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"a" x})", "expected `:` at line 1 column 6"},
      {R"({"a":1 x})", "expected `,` or `}` at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,}", "expected value at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"[01]", "invalid number at line 1 column 3"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"trux", "expected ident at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"1 \"abc", "trailing characters at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12x4")", "invalid escape at line 1 column 6"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 7"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 7"},
      {R"("\ud800\)", "unexpected end of hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"{\n  \"a\": [1,\n  2,,\n]}", "expected value at line 3 column 5"},
      {"[1,\n]", "trailing comma at line 2 column 1"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"[1e400]", "number out of range at line 1 column 6"},
  };
  // Every case must fail, and the whole message including its position must match; streaming the
  // input names the failing case.
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message(), c.message) << c.text;
  }
}

TEST(JsonReader, RefusesNestingDeeperThan128) {
  EXPECT_TRUE(json::parse(std::string(128, '[') + std::string(128, ']')).has_value());
  // Wrapping the same 128 arrays in an object adds one level, 129 in all, and that is refused.
  auto deep = json::parse("{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}");
  ASSERT_FALSE(deep.has_value());
  // The prefix {"a": takes five columns, so the 128th [ sits at column 133, where the 129th level
  // opens.
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 133");
  // No stack is spent on what is never read.
  EXPECT_FALSE(json::parse(std::string(1000000, '[')).has_value());
}

// Members in document order with duplicates, decoded strings, numbers as written, and where
// each value ends (what the record readers name in their refusals).
TEST(JsonReader, KeepsMembersInOrderWithTheirEnds) {
  using At = std::pair<size_t, size_t>;
  const auto end_of = [](const json::Value& x) { return At(x.line, x.column); };
  auto v = json::parse(" {\"b\": \"x\\ty\\u00e9\\ud83d\\ude00\",\n\"a\":[-0, 1.5e3, 12345678901234567890],"
                       "\"b\":{\"c\":null},\"d\":true} ");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->type, json::Value::Type::Object);
  // keys and items run in parallel, so items[0] and items[2] are the two values under "b"; the
  // later one does not replace the earlier.
  EXPECT_EQ(v->keys, (std::vector<std::string>{"b", "a", "b", "d"}));
  EXPECT_EQ(end_of(*v), At(2, 62));
  const auto& s = v->items[0];
  EXPECT_EQ(s.text, "x\ty\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(end_of(s), At(1, 31));
  const auto& a = v->items[1];
  ASSERT_EQ(a.items.size(), 3u);
  EXPECT_EQ(a.items[0].text, "-0");
  EXPECT_EQ(a.items[1].text, "1.5e3");
  // This integer is above the largest signed 64-bit value, yet it is accepted and kept verbatim;
  // 1e400 in the refusal table is the out-of-range case.
  EXPECT_EQ(a.items[2].text, "12345678901234567890");
  EXPECT_EQ(json::describe(a.items[0]), "integer `-0`");
  EXPECT_EQ(json::describe(a.items[1]), "floating point `1.5e3`");
  EXPECT_EQ(end_of(a.items[0]), At(2, 7));
  EXPECT_EQ(end_of(a.items[2]), At(2, 36));
  EXPECT_EQ(end_of(a), At(2, 37));
  EXPECT_EQ(v->items[2].keys, std::vector<std::string>{"c"});
  EXPECT_EQ(v->items[2].items[0].type, json::Value::Type::Null);
  EXPECT_EQ(json::describe(v->items[3]), "boolean `true`");
}

}  // namespace
