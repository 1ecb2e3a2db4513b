/*
 * Checks that the helpers which make failures give them distinct codes, and that a code and its
 * text survive the way from one Result through `failure()` into a Result of another type, then
 * into a Status and from there into another Status.
 */
#include "base/status.h"

#include <string>

#include <gtest/gtest.h>

namespace orvenna::base {
namespace {

Result<int> Parsed(bool ok) {
  if (!ok) return Invalid("invalid setting [es] timeout = \"x\": it must be a number");
  return 7;
}

// A failure keeps its code and text on its way up, through Status and
// Result alike.
TEST(StatusTest, AFailurePassesOnWithItsCode) {
  EXPECT_EQ(Status().code(), Code::kOk);
  EXPECT_EQ(Status(Fail("no")).code(), Code::kPermanent);
  EXPECT_EQ(Status(Transient("later")).code(), Code::kTransient);
  EXPECT_EQ(Status(Cancelled("context canceled")).code(), Code::kCancelled);

  Result<int> good = Parsed(true);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_EQ(good.code(), Code::kOk);
  EXPECT_EQ(good.error(), "");

  Result<int> bad = Parsed(false);
  // The lambda returns another type than `bad` has, so what crosses over is the failure alone,
  // with no value to convert.
  auto pass_on = [&]() -> Result<std::string> { return bad.failure(); };
  Result<std::string> passed = pass_on();
  EXPECT_EQ(passed.code(), Code::kInvalid);
  EXPECT_EQ(passed.error(), "invalid setting [es] timeout = \"x\": it must be a number");
  Status status = passed.status();
  EXPECT_EQ(status.code(), Code::kInvalid);
  EXPECT_EQ(status.error(), passed.error());
  EXPECT_EQ(Status(status.failure()).code(), Code::kInvalid);
}

}  // namespace
}  // namespace orvenna::base
