/*
 * Builds a sample error type with the error-kind macros and checks what its base gives it: text
 * and names for unit kinds, payloads of three types, cause pointers, equality and FL_TRY
 * propagation. The unit list pairs each kind with a fixed text, and the payload list names the
 * kinds that carry a value. SampleError's factories bind each payload kind to one of the types
 * given to ErrorBase. Its message() picks per kind between fixed text, its own wording and the
 * base form. The tests then read message(), debug(), cause(), get<T>() and text() for each kind.
 */
#include "util/src/error_base.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "util/src/error.hpp"

namespace {

// Each entry is a name and its text; the tests expect message() to give the text and debug() the
// bare name.
#define FL_SAMPLE_ERROR_UNIT(X) \
  X(ErrFirst, "first failed")   \
  X(ErrSecond, "second failed")

// Payload kinds are listed by name only; which value each holds is fixed by the factories of
// SampleError.
#define FL_SAMPLE_ERROR_PAYLOAD(X) X(Util) X(Size) X(Other)
FL_ERROR_KINDS(SampleKind, FL_SAMPLE_ERROR_UNIT, FL_SAMPLE_ERROR_PAYLOAD)
FL_ERROR_KIND_NAME(SampleKind, FL_SAMPLE_ERROR_UNIT, FL_SAMPLE_ERROR_PAYLOAD)

struct Sizes {
  uint64_t have = 0;
  uint64_t want = 0;
  bool operator==(const Sizes&) const = default;
};

// After the class itself and its kind enum come the payload types, util::Error, Sizes and
// std::string, that get<T>() can return.
class SampleError final : public util::ErrorBase<SampleError, SampleKind, util::Error, Sizes, std::string> {
 public:
  using ErrorBase::ErrorBase;
  static SampleError util(util::Error e) { return {Kind::Util, std::move(e)}; }
  static SampleError size(uint64_t have, uint64_t want) { return {Kind::Size, Sizes{have, want}}; }
  static SampleError other(std::string t) { return {Kind::Other, std::move(t)}; }

  // Unit kinds expand to cases returning their fixed text. Size builds its own text from `have`
  // alone, so size(3, 4) reads "size 3". Util and Other take the base form, which the tests show
  // is the wrapped error's message or the stored string.
  std::string message() const override {
    switch (kind()) {
      FL_SAMPLE_ERROR_UNIT(FL_ERROR_TEXT_CASE)
      case Kind::Size: return "size " + std::to_string(get<Sizes>()->have);
      case Kind::Util:
      case Kind::Other: return ErrorBase::message();
    }
    // Reached only for a kind value outside those listed above.
    return {};
  }
};

// Negative input fails with size(0, 1); anything else is doubled.
std::expected<int, SampleError> parse(int v) {
  if (v < 0) return util::fail(SampleError::size(0, 1));
  return v * 2;
}

std::expected<int, SampleError> twice(int v) {
  // FL_TRY returns the failure from twice() at once: for 3 the steps give 6 then 12, and for -1
  // the first parse fails so the second never runs.
  int a = FL_TRY(parse(v));
  int b = FL_TRY(parse(a));
  return b;
}

TEST(ErrorBase, UnitKindsCarryTheirTextAndNoCause) {
  SampleError e = SampleKind::ErrSecond;
  EXPECT_EQ(e.message(), "second failed");
  EXPECT_EQ(e.debug(), "ErrSecond");
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_EQ(e.get<std::string>(), nullptr);
  EXPECT_EQ(e.text(), "");
  EXPECT_TRUE(e == SampleKind::ErrSecond);
  EXPECT_FALSE(e == SampleError(SampleKind::ErrFirst));
}

TEST(ErrorBase, DefaultDebugFormsNameTheKindAndShowThePayload) {
  struct Case {
    SampleError error;
    std::string message;
    std::string debug;
  };
  // Payload text in debug forms is quoted with inner quotes escaped, but the Size row expects only
  // the kind name.
  const Case cases[] = {
      {SampleKind::ErrFirst, "first failed", "ErrFirst"},
      {SampleError::util(util::Error::other("a\"b")), "a\"b", "Util(Other(\"a\\\"b\"))"},
      {SampleError::other("free \"text\""), "free \"text\"", "Other(\"free \\\"text\\\"\")"},
      {SampleError::size(3, 4), "size 3", "Size"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(SampleError::other("t").text(), "t");
}

TEST(ErrorBase, WrappedErrorIsTheCauseWithoutACopy) {
  auto e = SampleError::util(util::Error(util::Error::Kind::ErrBufferFull));
  auto cause = e.cause();
  ASSERT_NE(cause, nullptr);
  // The cause is the stored util::Error payload itself, at the same address, not a copy.
  EXPECT_EQ(cause.get(), static_cast<const util::ErrorInterface*>(e.get<util::Error>()));
  EXPECT_EQ(cause->message(), "buffer: full");
  EXPECT_EQ(e.message(), "buffer: full");
}

TEST(ErrorBase, EqualityComparesKindAndPayload) {
  EXPECT_EQ(SampleError::size(1, 2), SampleError::size(1, 2));
  EXPECT_FALSE(SampleError::size(1, 2) == SampleError::size(1, 3));
  EXPECT_FALSE(SampleError::other("a") == SampleError::other("b"));
  SampleError copy = SampleError::other("a");
  EXPECT_EQ(copy, SampleError::other("a"));
}

TEST(ErrorBase, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(twice(3).value(), 12);
  ASSERT_FALSE(twice(-1).has_value());
  EXPECT_EQ(twice(-1).error(), SampleError::size(0, 1));
}

}  // namespace
