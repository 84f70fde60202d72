#pragma once

// GoogleTest glue for the hardware core. CMake: link `hw_core_testing`.

#include <gtest/gtest.h>

#include <string>

#include "hw/fault.h"
#include "hw/phys.h"

namespace hw::testing {

// All recorded faults, one per line, for assertion messages.
std::string describe_faults();

// Starts each test from a clean core and fails it when a fault is left at its end, or a DMA
// preparation is still outstanding.
class HwTest : public ::testing::Test {
 protected:
  void SetUp() override { hw::reset(); }
  void TearDown() override {
    EXPECT_EQ(hw::fault_count(), 0u) << describe_faults();
    EXPECT_EQ(hw::dma_outstanding(), 0u) << "DMA preparations left outstanding";
    hw::reset();
  }
};

}  // namespace hw::testing
