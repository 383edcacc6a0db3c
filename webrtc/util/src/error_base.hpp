// The one shape of every layer's error: a kind from the layer's enumeration and, for the kinds
// that carry one, a typed payload (a number, a text, a wrapped lower-layer error, ...).
//
// A layer declares its kinds with an X-list of unit kinds (name, fixed text) and one of the
// kinds with a payload, names them with `kind_name` (found by argument-dependent lookup), and
// derives its `Error` from `util::ErrorBase`:
//
//   #define FL_FOO_ERROR_UNIT(X) X(ErrThing, "thing failed") X(ErrOther, "other failed")
//   #define FL_FOO_ERROR_PAYLOAD(X) X(Util) X(Other)
//   FL_ERROR_KINDS(FooErrorKind, FL_FOO_ERROR_UNIT, FL_FOO_ERROR_PAYLOAD)  // the enum and kind_name
//
//   class Error final : public util::ErrorBase<Error, FooErrorKind, util::Error, std::string> {
//    public:
//     using ErrorBase::ErrorBase;
//     static Error util(util::Error e) { return {Kind::Util, std::move(e)}; }
//     static Error other(std::string t) { return {Kind::Other, std::move(t)}; }
//     std::string message() const override;   // switch over the kind, FL_ERROR_TEXT_CASE
//   };
//
// The payload lives in one shared immutable box: an error is two words, copying it allocates
// nothing, and unit kinds allocate nothing at all. A payload that is itself an error is the
// error's cause, returned without a copy. Equality compares the kind and the payload (a layer
// may define `static bool payloads_equal(const Payload&, const Payload&)` to compare its own
// way). The default texts: a wrapped error's message; a text payload itself. The default
// debugging forms: `Name` for a unit kind, `Name(inner debug)` for a wrapped error,
// `Name("text")` for a text.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

// What every error of the stack offers: its message (fixed text, placeholders filled), its
// debugging form (the variant's name, wrapped errors' debugging forms in parentheses) and
// its cause (the wrapped error, if any).
class ErrorInterface {
 public:
  virtual ~ErrorInterface() = default;
  virtual std::string message() const = 0;
  virtual std::string debug() const = 0;
  virtual std::shared_ptr<const ErrorInterface> cause() const { return nullptr; }
};

inline std::ostream& operator<<(std::ostream& os, const ErrorInterface& e) {
  return os << e.debug() << " \"" << e.message() << "\"";
}

// Renders a text as a quoted literal for debugging forms: quotation marks, backslashes and
// control characters escaped.
std::string debug_quote(std::string_view text);

// An error of fixed message and debugging form without a cause: the leaf of a chain whose
// failure is not itself one of our errors (a parser's refusal, a cipher's refusal, ...).
class LeafError final : public ErrorInterface {
 public:
  LeafError(std::string message, std::string debug) : message_(std::move(message)), debug_(std::move(debug)) {}
  std::string message() const override { return message_; }
  std::string debug() const override { return debug_; }
  bool operator==(const LeafError& o) const { return message_ == o.message_ && debug_ == o.debug_; }

 private:
  std::string message_;
  std::string debug_;
};

template <class Derived, class KindT, class... Payloads>
class ErrorBase : public ErrorInterface {
 public:
  using Kind = KindT;
  using Payload = std::variant<Payloads...>;

  // A kind without payload. Kinds with a payload use the layer's named constructors.
  ErrorBase(Kind kind) noexcept : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  template <class P>
    requires std::is_constructible_v<Payload, P&&>
  ErrorBase(Kind kind, P&& payload)
      : kind_(kind), box_(std::make_shared<const Payload>(std::forward<P>(payload))) {}

  Kind kind() const noexcept { return kind_; }

  // The payload if it holds a T, else nullptr.
  template <class T>
  const T* get() const noexcept {
    return box_ ? std::get_if<T>(box_.get()) : nullptr;
  }

  // The text payload, or an empty text.
  const std::string& text() const
    requires(std::same_as<Payloads, std::string> || ...)
  {
    static const std::string empty;
    const auto* t = get<std::string>();
    return t ? *t : empty;
  }

  // A wrapped error's message, a text payload itself; empty otherwise (the layer's message()
  // gives the fixed texts and the formatted payloads).
  std::string message() const override {
    if (!box_) return {};
    return std::visit(
        [](const auto& p) -> std::string {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_base_of_v<ErrorInterface, P>) {
            return p.message();
          } else if constexpr (std::is_convertible_v<P, std::shared_ptr<const ErrorInterface>>) {
            return p ? p->message() : std::string();
          } else if constexpr (std::is_same_v<P, std::string>) {
            return p;
          } else {
            return {};
          }
        },
        *box_);
  }

  // A layer whose kinds have no `kind_name` writes its debug() itself.
  std::string debug() const override {
    std::string name;
    if constexpr (requires { kind_name(kind_); }) name = kind_name(kind_);
    if (!box_) return name;
    return std::visit(
        [&name](const auto& p) -> std::string {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_base_of_v<ErrorInterface, P>) {
            return name + "(" + p.debug() + ")";
          } else if constexpr (std::is_convertible_v<P, std::shared_ptr<const ErrorInterface>>) {
            return name + "(" + (p ? p->debug() : std::string()) + ")";
          } else if constexpr (std::is_same_v<P, std::string>) {
            return name + "(" + debug_quote(p) + ")";
          } else {
            return name;
          }
        },
        *box_);
  }

  // The wrapped error, if the payload is one (a layer's error or a boxed foreign error).
  std::shared_ptr<const ErrorInterface> cause() const override {
    if (!box_) return nullptr;
    return std::visit(
        [this](const auto& p) -> std::shared_ptr<const ErrorInterface> {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_base_of_v<ErrorInterface, P>) {
            return std::shared_ptr<const ErrorInterface>(box_, &p);
          } else if constexpr (std::is_convertible_v<P, std::shared_ptr<const ErrorInterface>>) {
            return p;
          } else {
            return nullptr;
          }
        },
        *box_);
  }

  friend bool operator==(const Derived& a, const Derived& b) {
    const ErrorBase& x = a;
    const ErrorBase& y = b;
    if (x.kind_ != y.kind_) return false;
    if (x.box_ == y.box_) return true;
    if (!x.box_ || !y.box_) return false;
    if constexpr (requires { Derived::payloads_equal(*x.box_, *y.box_); }) {
      return Derived::payloads_equal(*x.box_, *y.box_);
    } else {
      return *x.box_ == *y.box_;
    }
  }
  friend bool operator==(const Derived& a, Kind k) noexcept { return static_cast<const ErrorBase&>(a).kind_ == k; }

 private:
  Kind kind_;
  std::shared_ptr<const Payload> box_;
};

// Returns a failure from a function whose result is a std::expected.
template <class E>
  requires std::derived_from<std::decay_t<E>, ErrorInterface>
std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace util

// X-list helpers. A layer lists its unit kinds as X(name, "fixed text") and its kinds with a
// payload as X(name); these give the entries of the kind enumeration, the switch cases of the
// names and of the fixed texts, and the whole `kind_name` function.
#define FL_ERROR_ENUM_ENTRY(name, ...) name,
#define FL_ERROR_NAME_CASE(name, ...) \
  case Kind::name:                    \
    return #name;
#define FL_ERROR_TEXT_CASE(name, text) \
  case Kind::name:                     \
    return text;
// Declares the kind enumeration (the unit kinds, then the kinds with a payload) and its names.
#define FL_ERROR_KINDS(Enum, UNIT, PAYLOAD)                                       \
  enum class Enum : uint8_t { UNIT(FL_ERROR_ENUM_ENTRY) PAYLOAD(FL_ERROR_ENUM_ENTRY) }; \
  const char* kind_name(Enum kind);
#define FL_ERROR_KIND_NAME(Enum, UNIT, PAYLOAD)                   \
  const char* kind_name(Enum kind) {                              \
    using Kind = Enum;                                            \
    switch (kind) { UNIT(FL_ERROR_NAME_CASE) PAYLOAD(FL_ERROR_NAME_CASE) } \
    return "";                                                    \
  }

// Propagates the failure of a std::expected expression, or yields its value (a GNU statement
// expression, which g++ and clang both accept). FL_CO_TRY is the same inside a coroutine; give it
// a named local, never a co_await expression (g++ 12 crashes on that).
#define FL_TRY(...)                                                            \
  ({                                                                           \
    auto&& fl_try_r_ = (__VA_ARGS__);                                          \
    if (!fl_try_r_) return std::unexpected(std::move(fl_try_r_).error());      \
    std::move(fl_try_r_).value();                                              \
  })
#define FL_CO_TRY(...)                                                         \
  ({                                                                           \
    auto&& fl_try_r_ = (__VA_ARGS__);                                          \
    if (!fl_try_r_) co_return std::unexpected(std::move(fl_try_r_).error());   \
    std::move(fl_try_r_).value();                                              \
  })

// The utilities' own errors, which every layer's error wraps (after the template they use).
#include "util/src/error.hpp"  // IWYU pragma: export
