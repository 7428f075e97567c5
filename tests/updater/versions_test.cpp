#include "updater/versions.h"

#include <gtest/gtest.h>

#include <string>

namespace fernwick::updater {
namespace {

int Sign(std::int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

TEST(CompareVersionsTest, OrdersVersionTexts) {
  struct Case {
    std::string a, b;
    int want;  // sign of the result
  };
  const Case cases[] = {
      // The running release against what a manifest may name.
      {"1.16.0", "1.16.0", 0},
      {"1.16", "1.16.0", 0},
      {"v1.16.0", "1.16.0", 0},
      {"1.16.0-beta", "1.16.0", 0},
      {"1.16.0+build.7", "1.16.0", 0},
      {"1.16.1", "1.16.0", 1},
      {"1.17", "1.16.0", 1},
      {"v2", "1.16.0", 1},
      {"1.16.0.1", "1.16.0", 1},
      // Numbers, not text.
      {"1.9", "1.10", -1},
      {"1.10", "1.9", 1},
      // Parts that are not plain numbers count as 0.
      {"1.16.0rc1", "1.16.0", 0},
      {"V1.17.0", "1.16.0", -1},
      {"vv1", "0", 0},
      {"1. 2", "1.0", 0},
      {"1.-2", "1", 0},
      {"", "0", 0},
      {"", "0.0.0", 0},
      {"1..2", "1.0.2", 0},
      {"99999999999999999999", "0", 0},  // beyond 64 bits
      {"9223372036854775807", "0", 1},
      {"9223372036854775808", "0", 0},
      // White space around the text, not inside it.
      {"  v1.2\t", "1.2", 0},
      {"1.2 ", "1.3", -1},
      {"+5", "0", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sign(compareVersions(c.a, c.b)), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(Sign(compareVersions(c.b, c.a)), -c.want) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

TEST(CompareVersionsTest, GivesTheDifferenceOfTheFirstUnequalNumbers) {
  EXPECT_EQ(compareVersions("1.20.3", "1.16.9"), 4);
  EXPECT_EQ(compareVersions("2", "2.0.7"), -7);
  EXPECT_EQ(compareVersions("9223372036854775807", "0"), 9223372036854775807);
}

}  // namespace
}  // namespace fernwick::updater
