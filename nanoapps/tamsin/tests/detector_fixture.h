#pragma once

// Fixture of the detector unit tests: the detectors log through the runtime, which keeps the lines.

#include <gtest/gtest.h>

#include <string>

#include "mosa/runtime.h"

namespace tamsin_test {

class DetectorFixture : public ::testing::Test {
 protected:
  // Some log line begins with `prefix` (tag, then text).
  bool HasLog(const std::string& prefix) const;

  mosa::Runtime runtime_;
};

}  // namespace tamsin_test
