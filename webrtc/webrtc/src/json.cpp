/*
 * Parses JSON through nlohmann's SAX reader into a Value tree and words refusals in its own terms,
 * with line and column. A Cursor publishes the reader's progress into one shared pointer; the
 * Builder reads that pointer on each event to record where values end and, when the reader
 * refuses, to find the punctuation after the last token. The message follows from the Builder's
 * last state and those bytes; the reader's own text only tells string faults apart. The rest turns
 * Value trees into records and writes JSON strings.
 */
#include "webrtc/src/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace webrtc::json {

std::string Error::message() const { return fmt::format("{} at line {} column {}", text_, line_, column_); }

std::string Error::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", util::debug_quote(text_), line_, column_);
}

namespace {

// Open containers allowed at once; opening the 129th is refused.
constexpr size_t kMaxDepth = 128;
// The reader's code for a number beyond the range of a double.
constexpr int kNumberOverflow = 406;

// Line and column of a byte offset: the line counts the line feeds before it, the column the
// bytes since the last one. Offsets only grow while a text is read, so this walks forward.
class Position {
 public:
  explicit Position(std::string_view text) : s_(text) {}
  std::pair<size_t, size_t> at(size_t offset) {
    if (offset < done_) {  // a refusal may look back: count afresh
      done_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    // Offsets past the end (the reader reports one more than the text holds at EOF) are clamped to
    // the text's length.
    offset = std::min(offset, s_.size());
    for (; done_ < offset; ++done_) {
      if (s_[done_] == '\n') {
        ++line_;
        line_start_ = done_ + 1;
      }
    }
    return {line_, offset - line_start_};
  }

 private:
  std::string_view s_;
  size_t done_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
};

// An input iterator over the text that publishes how far the reader has read, so that each
// event knows where its value ends.
struct Cursor {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** read = nullptr;

  reference operator*() const { return *p; }
  // Every advance writes the new position through read, which Builder::consumed reads; all cursors
  // of one parse share that pointer.
  Cursor& operator++() {
    *read = ++p;
    return *this;
  }
  Cursor operator++(int) {
    Cursor old = *this;
    ++*this;
    return old;
  }
  // Compares only the position; the shared pointer is not part of equality.
  bool operator==(const Cursor& o) const { return p == o.p; }
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Builds the Value tree from the reader's events and words its refusals. The reader says where
// it stopped; what it expected there follows from the last event and the punctuation after it.
class Builder {
 public:
  using json_t = nlohmann::json;
  using number_integer_t = json_t::number_integer_t;
  using number_unsigned_t = json_t::number_unsigned_t;
  using number_float_t = json_t::number_float_t;
  using string_t = json_t::string_t;
  using binary_t = json_t::binary_t;

  Builder(std::string_view text, const char* const* read) : s_(text), read_(read), pos_(text) {}

  Result<Value> result() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(root_);
  }

  // For these literals the reader has read exactly the word, so the value ends where it has read
  // to.
  bool null() { return scalar(Value::Type::Null, "null", consumed()); }
  bool boolean(bool b) { return scalar(Value::Type::Bool, b ? "true" : "false", consumed()); }
  bool number_integer(number_integer_t) { return number(); }
  bool number_unsigned(number_unsigned_t) { return number(); }
  bool number_float(number_float_t, const string_t&) { return number(); }
  bool string(string_t& text) {
    Value v;
    v.type = Value::Type::String;
    v.text = std::move(text);
    return add(std::move(v), consumed());
  }
  bool binary(binary_t&) { return true; }  // not produced by a JSON text
  // The name goes to keys now and its value to items later, which keeps keys[i] paired with
  // items[i].
  bool key(string_t& name) {
    stack_.back()->keys.push_back(std::move(name));
    state_ = State::AfterKey;
    last_end_ = consumed();
    return true;
  }
  bool start_object(size_t) { return open(Value::Type::Object); }
  bool start_array(size_t) { return open(Value::Type::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // Only the number-overflow code gets its own wording; refuse keeps any earlier refusal, and
    // returning false stops the reader.
    if (!error_ && e.id == kNumberOverflow) {
      error_ = error_at("number out of range", position);
    } else {
      refuse(position, e.what());
    }
    return false;
  }

 private:
  enum class State { Start, AfterOpen, AfterKey, AfterValue };

  std::string_view s_;
  const char* const* read_;
  Position pos_;
  Value root_;
  std::vector<Value*> stack_;  // the open containers, innermost last
  State state_ = State::Start;
  size_t last_end_ = 0;        // where the last event's token ends
  bool last_number_ = false;   // the last value was a number
  std::optional<Error> error_;

  // Offset of the byte the reader will read next.
  size_t consumed() const { return static_cast<size_t>(*read_ - s_.data()); }

  Error error_at(std::string text, size_t offset) {
    auto [line, column] = pos_.at(offset);
    return Error(std::move(text), line, column);
  }

  void finish(Value& v, size_t end) {
    auto [line, column] = pos_.at(end);
    v.line = line;
    v.column = column;
  }

  bool scalar(Value::Type type, std::string_view text, size_t end) {
    Value v;
    v.type = type;
    v.text = std::string(text);
    return add(std::move(v), end);
  }

  // The reader has looked one byte past a number, so it is found again in the text: it starts
  // after the last token and its separator, and the reader has checked its form already.
  bool number() {
    // For "[1, 25]": after 1, last_end_ is 2; skipping the comma and the blank puts start at 4,
    // and the digits end at 6, giving text "25".
    size_t i = skip_ws(last_end_);
    if (state_ != State::Start && state_ != State::AfterOpen) i = skip_ws(i + 1);  // `,` or `:`
    const size_t start = i;
    const auto digits = [&] {
      while (i < s_.size() && is_digit(s_[i])) ++i;
    };
    if (s_[i] == '-') ++i;
    // A leading 0 takes no more digits, so "01" yields "0" and the stray 1 is caught in refuse as
    // an invalid number.
    if (s_[i] == '0') {
      ++i;
    } else {
      digits();
    }
    if (i < s_.size() && s_[i] == '.') {
      ++i;
      digits();
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      digits();
    }
    bool ok = scalar(Value::Type::Number, s_.substr(start, i - start), i);
    // Set after add, which clears it, so refuse can tell that the last value was a number.
    last_number_ = true;
    return ok;
  }

  bool add(Value v, size_t end) {
    finish(v, end);
    last_end_ = end;
    last_number_ = false;
    state_ = State::AfterValue;
    // With no open container the value is the root; otherwise it joins the innermost container, in
    // an object as the value of the last key.
    if (stack_.empty()) {
      root_ = std::move(v);
    } else {
      stack_.back()->items.push_back(std::move(v));
    }
    return true;
  }

  bool open(Value::Type type) {
    last_end_ = consumed();
    // The limit is checked before anything is added, so the refused container leaves no element
    // behind.
    if (stack_.size() >= kMaxDepth) {
      error_ = error_at("recursion limit exceeded", last_end_);
      return false;
    }
    Value* v;
    if (stack_.empty()) {
      v = &root_;
    } else {
      // Only the innermost container ever grows, so the pointers deeper in stack_ stay valid.
      stack_.back()->items.emplace_back();
      v = &stack_.back()->items.back();
    }
    v->type = type;
    stack_.push_back(v);
    state_ = State::AfterOpen;
    last_number_ = false;
    return true;
  }

  bool close() {
    last_end_ = consumed();
    // A container's position is that of its closing bracket, set only when it closes.
    finish(*stack_.back(), last_end_);
    stack_.pop_back();
    state_ = State::AfterValue;
    last_number_ = false;
    return true;
  }

  size_t skip_ws(size_t i) const {
    while (i < s_.size() && is_ws(s_[i])) ++i;
    return i;
  }

  void refuse(size_t position, std::string_view what) {
    if (error_) return;
    const size_t n = s_.size();
    const bool in_object = !stack_.empty() && stack_.back()->type == Value::Type::Object;
    const char* eof_container = in_object ? "EOF while parsing an object" : "EOF while parsing a list";
    // The refusal is placed by the first non-blank byte after the last token, not by where the
    // reader stopped.
    size_t p = skip_ws(last_end_);
    // A digit straight after a number that began with 0: a leading zero.
    if (state_ == State::AfterValue && last_number_ && p == last_end_ && p < n && is_digit(s_[p])) {
      error_ = error_at("invalid number", p + 1);
      return;
    }
    switch (state_) {
      case State::Start:
        // At the start a refusal concerns the first value itself.
        error_ = value_error(p, position, what);
        return;
      case State::AfterOpen:
        if (!in_object) {
          error_ = value_error(p, position, what);
        } else if (p >= n) {
          error_ = error_at(eof_container, n);
        } else if (s_[p] != '"') {
          error_ = error_at("key must be a string", p + 1);
        } else {
          error_ = value_error(p, position, what);
        }
        return;
      case State::AfterKey:
        if (p >= n) {
          error_ = error_at("EOF while parsing an object", n);
        } else if (s_[p] != ':') {
          error_ = error_at("expected `:`", p + 1);
        } else {
          error_ = value_error(skip_ws(p + 1), position, what);
        }
        return;
      case State::AfterValue: {
        if (stack_.empty()) {
          // The root value is complete; any further non-blank byte is trailing, reported at its
          // own column.
          error_ = error_at("trailing characters", p + 1);
          return;
        }
        if (p >= n) {
          error_ = error_at(eof_container, n);
          return;
        }
        // For "[1 2]": p is 3 and s_[3] is '2', so "expected `,` or `]`" at column 4.
        if (s_[p] != ',') {
          error_ = error_at(in_object ? "expected `,` or `}`" : "expected `,` or `]`", p + 1);
          return;
        }
        size_t q = skip_ws(p + 1);
        // For "[1,]": q is 3 and holds ']', so "trailing comma" at column 4.
        if (q < n && s_[q] == (in_object ? '}' : ']')) {
          error_ = error_at("trailing comma", q + 1);
        } else if (in_object && q >= n) {
          error_ = error_at(eof_container, n);
        } else if (in_object && s_[q] != '"') {
          error_ = error_at("key must be a string", q + 1);
        } else {
          error_ = value_error(q, position, what);
        }
        return;
      }
    }
  }

  // A refusal of the value (or key) that starts at `q`; the reader stopped after reading
  // `position` bytes (one more than the text holds when it ran out).
  Error value_error(size_t q, size_t position, std::string_view what) {
    const size_t n = s_.size();
    // A position past the end means the reader ran out of input.
    const bool at_eof = position > n;
    // The reader's wording is matched only by substring to choose a message; the text given back
    // is this code's own.
    const auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
    if (q >= n) return error_at("EOF while parsing a value", n);
    const char c = s_[q];
    if (c == '"') {
      if (has("must be followed by U+DC00..U+DFFF")) {
        // Either a second escape that is no trailing surrogate, or no second escape at all
        // (the reader then stopped one or two bytes after the first).
        if (position >= 6 && position <= n && s_[position - 6] == '\\' && s_[position - 5] == 'u') {
          return error_at("lone leading surrogate in hex escape", position);
        }
        // Otherwise the error points one byte before the stop, or two when a backslash sits there.
        size_t end = position >= 2 && s_[position - 2] == '\\' ? position - 2 : position - 1;
        return error_at("unexpected end of hex escape", end);
      }
      if (at_eof) return error_at("EOF while parsing a string", n);
      if (has("must follow U+D800..U+DBFF")) return error_at("lone leading surrogate in hex escape", position);
      if (has("control character")) {
        return error_at("control character (\\u0000-\\u001F) found while parsing a string", position);
      }
      if (has("ill-formed UTF-8")) return error_at("invalid unicode code point", position);
      return error_at("invalid escape", position);
    }
    // For numbers and literals, running out mid-token is an EOF; anything else is a malformed
    // token at the stop point.
    if (c == '-' || is_digit(c)) return at_eof ? error_at("EOF while parsing a value", n) : error_at("invalid number", position);
    if (c == 't' || c == 'f' || c == 'n') {
      return at_eof ? error_at("EOF while parsing a value", n) : error_at("expected ident", position);
    }
    // Any other first byte cannot start a value; its own column is reported.
    return error_at("expected value", q + 1);
  }
};

}  // namespace

Result<Value> parse(std::string_view text) {
  // The reader skips a byte order mark; a JSON text here never carries one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(Error("expected value", 1, 1));
  const char* read = text.data();
  Builder builder(text, &read);
  Cursor first{text.data(), &read};
  Cursor last{text.data() + text.size(), &read};
  // Strict mode refuses text after the value, and comments are not allowed; the return is unused
  // because the Builder holds either the tree or the refusal.
  nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  return std::move(builder).result();
}

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return fmt::format("boolean `{}`", v.text);
    case Value::Type::Number:
      // Any '.', 'e' or 'E' in the literal makes it floating point: "1e3" is described as floating
      // point `1e3`, "15" as integer `15`.
      if (v.text.find_first_of(".eE") != std::string::npos) return fmt::format("floating point `{}`", v.text);
      return fmt::format("integer `{}`", v.text);
    case Value::Type::String: return fmt::format("string {}", util::debug_quote(v.text));
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  // Reached only for a type outside the enumerators.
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
  // Two more for the quotation marks; escapes may still grow the string.
  out.reserve(s.size() + 2);
  append_string(out, s);
  return out;
}

Error invalid_type(const Value& found, std::string_view expected) {
  // The position is where the offending value ends.
  return Error(fmt::format("invalid type: {}, expected {}", describe(found), expected), found.line, found.column);
}

Result<std::vector<const Value*>> read_struct(const Value& v, std::string_view name,
                                              std::span<const std::string_view> fields) {
  std::vector<const Value*> out(fields.size(), nullptr);
  if (v.type == Value::Type::Array) {
    // Array form: exactly one element per field; too few reports both counts at the array's end,
    // too many points at the first extra element.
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
  // Each member is matched against every field; unknown names match none and are skipped, and a
  // repeated field is refused at its second value.
  for (size_t m = 0; m < v.keys.size(); ++m) {
    for (size_t f = 0; f < fields.size(); ++f) {
      if (v.keys[m] != fields[f]) continue;
      if (out[f]) {
        return std::unexpected(Error(fmt::format("duplicate field `{}`", fields[f]), v.items[m].line, v.items[m].column));
      }
      out[f] = &v.items[m];
    }
  }
  // Fields are checked in field order, so the first missing one is reported, at the object's end.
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
  // Values come back in field order; the first non-string is refused at its own position.
  for (const Value* f : *values) {
    if (!f->is_string()) return std::unexpected(invalid_type(*f, "a string"));
    out.push_back(f->text);
  }
  return out;
}

}  // namespace webrtc::json
