// Log lines and assertions of secure apps.

#include "halden/log.h"

#include <gtest/gtest.h>

#include "halden/testing.h"

#define LOG_TAG "keyforge_srv"

using namespace halden::testing;

namespace {

TEST(Log, LinesCarryTheTagAndTheSourceLine) {
  World world;
  testing::internal::CaptureStderr();
  // The expected number is that of the next line, so the HALDEN_LOG call must stay directly below
  // this one.
  int line = __LINE__ + 1;
  HALDEN_LOG("failed (%d) to init sss device\n", -42);
  std::string err = testing::internal::GetCapturedStderr();
  std::string expected = "keyforge_srv: " + std::to_string(line) + ": failed (-42) to init sss device\n";
  EXPECT_EQ(err, expected);
  EXPECT_EQ(world.logs(), expected);
}

TEST(LogDeathTest, AFailedAssertionNamesExpressionFileFunctionAndLineThenAborts) {
  int rc = -13;
  // gtest puts the code of a test in a method named TestBody, hence the function name here; the
  // escaped parentheses match literally.
  EXPECT_DEATH(HALDEN_ASSERT(rc == 0), "Assert fail: rc == 0 \\(.*log_test.cpp: TestBody: [0-9]+\\)\n");
}

}  // namespace
