#pragma once

// Fixture of the detector unit tests: the detectors log through the runtime, which keeps the lines.

#include <gtest/gtest.h>

#include <string>

#include "mosa/runtime.h"

namespace tamsin_test {

class DetectorFixture : public ::testing::Test {
 protected:
  // Some log line contains `fragment`.
  bool HasLog(const std::string& fragment) const;

  mosa::Runtime runtime_;
};

}  // namespace tamsin_test
