#pragma once

// Runs nanoapp code linked into the test under the host runtime: a minimal linked nanoapp gives
// the calls an owner, so logs, time and the heap behave as they do inside the loaded module.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mosa/runtime.h"
#include "unit_record.h"

namespace noisegauge::testing {

class HostedTest : public ::testing::Test {
 protected:
  HostedTest() : runtime_(Options()) {
    instance_ = runtime_.LoadLinked(kUnitTestRecord);
    EXPECT_NE(instance_, 0u) << runtime_.LastLoadError();
  }

  static mosa::Options Options() {
    mosa::Options options;
    options.echo_logs = true;  // death tests read the assert line from stderr
    return options;
  }

  void Run(const std::function<void()>& fn) { runtime_.RunAs(instance_, fn); }

  size_t CountLogs(const std::string& text) const {
    size_t n = 0;
    for (const mosa::LogLine& line : runtime_.Logs()) n += line.text == text;
    return n;
  }

  mosa::Runtime runtime_;
  uint32_t instance_ = 0;
};

}  // namespace noisegauge::testing
