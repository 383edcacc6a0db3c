// The one shape of every layer's error: a kind from the layer's enumeration and, for the kinds
// that carry one, a typed payload (a number, a text, a wrapped lower-layer error, ...).
//
// A layer declares its kinds with an X-list of unit kinds (name, fixed text) followed by the
// kinds with a payload, and derives its `Error` from `util::ErrorBase`:
//
//   #define FL_FOO_ERROR_UNIT(X) X(ErrThing, "thing failed") X(ErrOther, "other failed")
//   enum class FooErrorKind : uint8_t { FL_FOO_ERROR_UNIT(FL_ERROR_ENUM_ENTRY) Util, Other };
//
//   class Error final : public util::ErrorBase<Error, FooErrorKind, util::Error, std::string> {
//    public:
//     using ErrorBase::ErrorBase;
//     static Error util(util::Error e) { return {Kind::Util, std::move(e)}; }
//     static Error other(std::string t) { return {Kind::Other, std::move(t)}; }
//     std::string message() const override;   // switch over the kind, FL_ERROR_TEXT_CASE
//     std::string debug() const override;     // switch over the kind, FL_ERROR_NAME_CASE
//   };
//
// The payload lives in one shared immutable box: an error is two words, copying it allocates
// nothing, and unit kinds allocate nothing at all. A payload that is itself an error is the
// error's cause, returned without a copy. Equality compares the kind and the payload.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/src/error.hpp"

namespace util {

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
    return *x.box_ == *y.box_;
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

// X-list helpers: entries of the kind enumeration, and switch cases for names and fixed texts.
#define FL_ERROR_ENUM_ENTRY(name, text) name,
#define FL_ERROR_NAME_CASE(name, text) \
  case Kind::name:                     \
    return #name;
#define FL_ERROR_TEXT_CASE(name, text) \
  case Kind::name:                     \
    return text;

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
