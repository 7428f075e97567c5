/*
 * Wraps errors inside one another and checks what stays reachable from the outermost one: the
 * joined message, the immediate cause, an attached detail and the codes.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace fernwick::base {
namespace {

constexpr ErrorCode kOther{"other"};

struct HttpStatus {
  int code;
};

TEST(ErrorTest, WrappingKeepsTheCauseTestable) {
  Error root = Error::WithDetail(HttpStatus{503}, "Tally returned HTTP 503");
  Error timed = Error(kTimedOut, "deadline passed");
  Error mid = Error::Wrap("fetch from Tally", root);
  Error top = Error::Wrap(kOther, "sync", mid);

  EXPECT_EQ(top.Message(), "sync: fetch from Tally: Tally returned HTTP 503");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), "fetch from Tally: Tally returned HTTP 503");
  ASSERT_NE(top.Find<HttpStatus>(), nullptr);
  EXPECT_EQ(top.Find<HttpStatus>()->code, 503);
  EXPECT_TRUE(top.Is(kOther));
  // kTimedOut sits only in timed, which is not part of top's chain.
  EXPECT_FALSE(top.Is(kTimedOut));
  // Wrapping without a code still lets Is find the cause's code.
  EXPECT_TRUE(Error::Wrap("read", timed).Is(kTimedOut));
  EXPECT_EQ(Error("x").Find<HttpStatus>(), nullptr);
}

}  // namespace
}  // namespace fernwick::base
