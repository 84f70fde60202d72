#pragma once

// A fixture that runs the health nanoapp linked into the test program, so tests can call its
// parts directly in the nanoapp's context.

#include <gtest/gtest.h>

#include <functional>

#include "mosa/runtime.h"

namespace health_test {

class LinkedAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = runtime_.LoadLinked(_mosaNslDsoNanoappInfo);
    ASSERT_NE(id_, 0u) << runtime_.LastLoadError();
    runtime_.RunUntilIdle();
    runtime_.TakeHostMessages();
  }
  void RunAs(const std::function<void()>& fn) { runtime_.RunAs(id_, fn); }

  mosa::Runtime runtime_;
  uint32_t id_ = 0;
};

}  // namespace health_test
