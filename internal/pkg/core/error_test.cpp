#include "internal/pkg/core/error.hpp"

#include <gtest/gtest.h>

#include "internal/pkg/core/result.hpp"

namespace velkor::core {
namespace {

TEST(Error, FindsKindAlongTheChain) {
  Error not_found("ent: schedule not found", ErrorKind::kNotFound, "schedule");
  // Two prefixes over a not-found error give a chain of three errors, whose messages grow outward.
  Error wrapped = Error::WithPrefix("get schedule: ", not_found);
  Error outer = Error::WithPrefix("tool: ", wrapped);

  EXPECT_EQ(outer.Message(), "tool: get schedule: ent: schedule not found");
  EXPECT_TRUE(outer.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(outer.Is(ErrorKind::kConstraint));
  ASSERT_NE(outer.Find(ErrorKind::kNotFound), nullptr);
  // Find reaches the innermost error, so its detail is returned, not an outer one's.
  EXPECT_EQ(outer.Find(ErrorKind::kNotFound)->Detail(), "schedule");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), wrapped.Message());
  EXPECT_EQ(not_found.Cause(), nullptr);
}

TEST(Error, ResultCarriesValueOrError) {
  auto ok = []() -> Result<int> { return 7; }();
  // Fail turns the text into the error side of the Result.
  auto bad = []() -> Result<int> { return Fail("boom"); }();
  EXPECT_EQ(*ok, 7);
  // A success gives an empty error text.
  EXPECT_EQ(ErrorText(ok), "");
  EXPECT_EQ(ErrorText(bad), "boom");
}

}  // namespace
}  // namespace velkor::core
