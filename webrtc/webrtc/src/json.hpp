// A strict JSON reader and the compact writer used by the records that travel as JSON
// (session descriptions, signalling envelopes). The reader, built on nlohmann's SAX reader,
// keeps object members in document order, duplicates included, and records where each value
// ends, so that record readers can refuse duplicate or missing fields with a position. Strings
// must be UTF-8. The writer is our own: its bytes are fixed (see append_string).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/src/error.hpp"

namespace webrtc::json {

// A refusal of the JSON reader: its message, and the line and column where reading stopped.
class Error final : public util::ErrorInterface {
 public:
  Error(std::string text, size_t line, size_t column)
      : text_(std::move(text)), line_(line), column_(column) {}
  const std::string& text() const { return text_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }
  std::string message() const override;  // "<text> at line L column C"
  std::string debug() const override;    // Error("<text>", line: L, column: C)

 private:
  std::string text_;
  size_t line_;
  size_t column_;
};

template <class T>
using Result = std::expected<T, Error>;

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  std::string text;               // String: the decoded text; Number, Bool: the literal
  std::vector<std::string> keys;  // Object: member names, in document order
  std::vector<Value> items;       // Array: elements; Object: member values (keys[i] -> items[i])
  size_t line = 1;                // where the value ends
  size_t column = 0;

  bool is_string() const { return type == Type::String; }
};

// Parses exactly one JSON value, with optional white space around it.
Result<Value> parse(std::string_view text);

// How a refusal names a value it did not expect: `integer `5``, `string "x"`, `map`, ...
std::string describe(const Value& v);

// Appends `s` as a JSON string: quotation mark and backslash escaped, \b \t \n \f \r for those
// controls, \u00xx for the other bytes below 0x20, every other byte unchanged.
void append_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Reads a record from an object (members in any order, unknown members skipped, duplicates
// and missing fields refused) or from an array of its fields in order. Returns the value of
// each field, in field order. `name` is the record's name in refusals ("struct <name>").
Result<std::vector<const Value*>> read_struct(const Value& v, std::string_view name,
                                              std::span<const std::string_view> fields);

// The refusal of a value of the wrong kind: "invalid type: <found>, expected <what>".
Error invalid_type(const Value& found, std::string_view expected);

// Reads a record whose fields are all strings (the common case here).
Result<std::vector<std::string>> read_string_struct(std::string_view text, std::string_view name,
                                                    std::span<const std::string_view> fields);

}  // namespace webrtc::json
