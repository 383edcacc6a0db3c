#include "webrtc/src/json.hpp"

#include <fmt/format.h>

namespace webrtc::json {

std::string Error::message() const { return fmt::format("{} at line {} column {}", text_, line_, column_); }

std::string Error::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", util::debug_quote(text_), line_, column_);
}

namespace {

constexpr size_t kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> document() {
    skip_ws();
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    if (pos_ < s_.size()) return fail_here("trailing characters");
    return v;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t column_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void advance() {
    if (s_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  // A refusal at the character under the cursor (counted as read, as a streaming reader does).
  std::unexpected<Error> fail_here(std::string text) {
    if (!at_end()) advance();
    return std::unexpected(Error(std::move(text), line_, column_));
  }
  std::unexpected<Error> fail_eof(std::string_view what) {
    return std::unexpected(Error(fmt::format("EOF while parsing {}", what), line_, column_));
  }
  void finish(Value& v) {
    v.line = line_;
    v.column = column_;
  }

  Result<Value> value(size_t depth) {
    if (at_end()) return fail_eof("a value");
    char c = peek();
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        Value v;
        v.type = Value::Type::String;
        auto s = string();
        if (!s) return std::unexpected(s.error());
        v.text = std::move(*s);
        finish(v);
        return v;
      }
      case 't': return literal("true", Value::Type::Bool);
      case 'f': return literal("false", Value::Type::Bool);
      case 'n': return literal("null", Value::Type::Null);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail_here("expected value");
    }
  }

  Result<Value> literal(std::string_view word, Value::Type type) {
    for (char w : word) {
      if (at_end()) return fail_eof("a value");
      if (peek() != w) return fail_here("expected ident");
      advance();
    }
    Value v;
    v.type = type;
    v.text = std::string(word);
    finish(v);
    return v;
  }

  Result<Value> number() {
    size_t start = pos_;
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (peek() == '-') advance();
    if (!digit()) return at_end() ? fail_eof("a value") : fail_here("invalid number");
    if (peek() == '0') {
      advance();
      if (digit()) return fail_here("invalid number");
    } else {
      while (digit()) advance();
    }
    if (!at_end() && peek() == '.') {
      advance();
      if (!digit()) return at_end() ? fail_eof("a value") : fail_here("invalid number");
      while (digit()) advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (!digit()) return at_end() ? fail_eof("a value") : fail_here("invalid number");
      while (digit()) advance();
    }
    Value v;
    v.type = Value::Type::Number;
    v.text = std::string(s_.substr(start, pos_ - start));
    finish(v);
    return v;
  }

  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::expected<uint32_t, Error> hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_eof("a string");
      char c = peek();
      uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return fail_here("invalid escape");
      v = v * 16 + d;
      advance();
    }
    return v;
  }

  // The cursor is on the opening quotation mark.
  std::expected<std::string, Error> string() {
    advance();
    std::string out;
    while (true) {
      if (at_end()) return fail_eof("a string");
      char c = peek();
      if (c == '"') {
        advance();
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out += c;
        advance();
        continue;
      }
      advance();
      if (at_end()) return fail_eof("a string");
      char e = peek();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          advance();
          auto cp = hex4();
          if (!cp) return std::unexpected(cp.error());
          uint32_t code = *cp;
          if (code >= 0xDC00 && code <= 0xDFFF) {
            return std::unexpected(Error("lone leading surrogate in hex escape", line_, column_));
          }
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              return std::unexpected(Error("unexpected end of hex escape", line_, column_));
            }
            advance();
            advance();
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) {
              return std::unexpected(Error("lone leading surrogate in hex escape", line_, column_));
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, code);
          continue;  // hex4 has moved past the digits
        }
        default: return fail_here("invalid escape");
      }
      advance();
    }
  }

  Result<Value> array(size_t depth) {
    if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
    advance();
    Value v;
    v.type = Value::Type::Array;
    skip_ws();
    if (!at_end() && peek() == ']') {
      advance();
      finish(v);
      return v;
    }
    while (true) {
      skip_ws();
      auto item = value(depth + 1);
      if (!item) return item;
      v.items.push_back(std::move(*item));
      skip_ws();
      if (at_end()) return fail_eof("a list");
      if (peek() == ',') {
        advance();
        skip_ws();
        if (!at_end() && peek() == ']') return fail_here("trailing comma");
        continue;
      }
      if (peek() == ']') {
        advance();
        finish(v);
        return v;
      }
      return fail_here("expected `,` or `]`");
    }
  }

  Result<Value> object(size_t depth) {
    if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
    advance();
    Value v;
    v.type = Value::Type::Object;
    skip_ws();
    if (!at_end() && peek() == '}') {
      advance();
      finish(v);
      return v;
    }
    while (true) {
      skip_ws();
      if (at_end()) return fail_eof("an object");
      if (peek() != '"') return fail_here("key must be a string");
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skip_ws();
      if (at_end()) return fail_eof("an object");
      if (peek() != ':') return fail_here("expected `:`");
      advance();
      skip_ws();
      auto item = value(depth + 1);
      if (!item) return item;
      v.keys.push_back(std::move(*key));
      v.items.push_back(std::move(*item));
      skip_ws();
      if (at_end()) return fail_eof("an object");
      if (peek() == ',') {
        advance();
        skip_ws();
        if (!at_end() && peek() == '}') return fail_here("trailing comma");
        continue;
      }
      if (peek() == '}') {
        advance();
        finish(v);
        return v;
      }
      return fail_here("expected `,` or `}`");
    }
  }
};

}  // namespace

Result<Value> parse(std::string_view text) { return Parser(text).document(); }

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return fmt::format("boolean `{}`", v.text);
    case Value::Type::Number:
      if (v.text.find_first_of(".eE") != std::string::npos) return fmt::format("floating point `{}`", v.text);
      return fmt::format("integer `{}`", v.text);
    case Value::Type::String: return fmt::format("string {}", util::debug_quote(v.text));
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_string(out, s);
  return out;
}

Error invalid_type(const Value& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(found), expected), found.line, found.column);
}

Result<std::vector<const Value*>> read_struct(const Value& v, std::string_view name,
                                              std::span<const std::string_view> fields) {
  std::vector<const Value*> out(fields.size(), nullptr);
  if (v.type == Value::Type::Array) {
    if (v.items.size() < fields.size()) {
      return std::unexpected(Error(fmt::format("invalid length {}, expected struct {} with {} elements",
                                               v.items.size(), name, fields.size()),
                                   v.line, v.column));
    }
    if (v.items.size() > fields.size()) {
      const Value& extra = v.items[fields.size()];
      return std::unexpected(Error("trailing characters", extra.line, extra.column));
    }
    for (size_t i = 0; i < fields.size(); ++i) out[i] = &v.items[i];
    return out;
  }
  if (v.type != Value::Type::Object) {
    return std::unexpected(invalid_type(v, fmt::format("struct {}", name)));
  }
  for (size_t m = 0; m < v.keys.size(); ++m) {
    for (size_t f = 0; f < fields.size(); ++f) {
      if (v.keys[m] != fields[f]) continue;
      if (out[f]) {
        return std::unexpected(Error(fmt::format("duplicate field `{}`", fields[f]), v.items[m].line, v.items[m].column));
      }
      out[f] = &v.items[m];
    }
  }
  for (size_t f = 0; f < fields.size(); ++f) {
    if (!out[f]) return std::unexpected(Error(fmt::format("missing field `{}`", fields[f]), v.line, v.column));
  }
  return out;
}

Result<std::vector<std::string>> read_string_struct(std::string_view text, std::string_view name,
                                                    std::span<const std::string_view> fields) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto values = read_struct(*doc, name, fields);
  if (!values) return std::unexpected(values.error());
  std::vector<std::string> out;
  for (const Value* f : *values) {
    if (!f->is_string()) return std::unexpected(invalid_type(*f, "a string"));
    out.push_back(f->text);
  }
  return out;
}

}  // namespace webrtc::json
