#include "util/src/error_base.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

#define FL_SAMPLE_ERROR_UNIT(X) \
  X(ErrFirst, "first failed")   \
  X(ErrSecond, "second failed")

enum class SampleKind : uint8_t { FL_SAMPLE_ERROR_UNIT(FL_ERROR_ENUM_ENTRY) Util, Size, Other };

struct Sizes {
  uint64_t have = 0;
  uint64_t want = 0;
  bool operator==(const Sizes&) const = default;
};

class SampleError final : public util::ErrorBase<SampleError, SampleKind, util::Error, Sizes, std::string> {
 public:
  using ErrorBase::ErrorBase;
  static SampleError util(util::Error e) { return {Kind::Util, std::move(e)}; }
  static SampleError size(uint64_t have, uint64_t want) { return {Kind::Size, Sizes{have, want}}; }
  static SampleError other(std::string t) { return {Kind::Other, std::move(t)}; }

  std::string message() const override {
    switch (kind()) {
      FL_SAMPLE_ERROR_UNIT(FL_ERROR_TEXT_CASE)
      case Kind::Util: return get<util::Error>()->message();
      case Kind::Size: return "size " + std::to_string(get<Sizes>()->have);
      case Kind::Other: return *get<std::string>();
    }
    return {};
  }
  std::string debug() const override {
    switch (kind()) {
      FL_SAMPLE_ERROR_UNIT(FL_ERROR_NAME_CASE)
      case Kind::Util: return "Util(" + get<util::Error>()->debug() + ")";
      case Kind::Size: return "Size";
      case Kind::Other: return "Other";
    }
    return {};
  }
};

std::expected<int, SampleError> parse(int v) {
  if (v < 0) return util::fail(SampleError::size(0, 1));
  return v * 2;
}

std::expected<int, SampleError> twice(int v) {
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
  EXPECT_TRUE(e == SampleKind::ErrSecond);
  EXPECT_FALSE(e == SampleError(SampleKind::ErrFirst));
}

TEST(ErrorBase, WrappedErrorIsTheCauseWithoutACopy) {
  auto e = SampleError::util(util::Error(util::Error::Kind::ErrBufferFull));
  auto cause = e.cause();
  ASSERT_NE(cause, nullptr);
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
