// The RSA, EC and random-byte firmware on the mailbox model alone, through its registers: commands
// out of sequence and parameters out of range are refused with their error words (driver misuse is
// also a model fault), and inputs no key or point can have are refused without a fault.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hw/fault.h"
#include "hw/qor_sss/qor_sss_hardware.h"
#include "hw/testing.h"

namespace {

using namespace hw::qor_sss;

class PkFirmwareModel : public hw::testing::HwTest {
 public:  // tables of cases reach the helpers
  void SetUp() override {
    HwTest::SetUp();
    base_ = hw::mmio_map(hw_.mailbox, kMailboxSize);
    ASSERT_NE(base_, 0u);
  }
  void TearDown() override {
    hw::mmio_unmap(base_);
    HwTest::TearDown();
  }
  void w32(uint32_t off, uint32_t v) { mmio_write32(base_ + off, v); }
  uint32_t r32(uint32_t off) { return mmio_read32(base_ + off); }
  // Runs a command; its error word, 0 on success.
  uint32_t run(uint32_t cmd, uint32_t p1, uint32_t p2 = 0) {
    w32(0x2004, p1);
    w32(0x2008, p2);
    w32(0x200C, 0);
    w32(0x2000, cmd);
    return r32(0x2000) == kStatusSuccess ? 0 : r32(0x2004);
  }
  void fill(uint32_t first_word, uint32_t words, uint32_t value) {
    for (uint32_t w = 0; w < words; ++w) w32(0x2000 + 4 * (first_word + w), value);
  }

  QorSssHardware hw_;
  uintptr_t base_ = 0;
};

TEST_F(PkFirmwareModel, RefusedCommands) {
  struct Row {
    const char* name;
    std::function<uint32_t(PkFirmwareModel&)> drive;
    uint32_t error;
    bool misuse;
  };
  const Row rows[] = {
      {"RSA check without loads", [](PkFirmwareModel& t) { return t.run(0x41601, 0x23B2); }, kErrSequence,
       true},
      {"RSA check of another size than the loads",
       [](PkFirmwareModel& t) {
         t.fill(4, 64, 0x01010101);
         t.run(0x11601, 0x23B2);
         t.run(0x21601, 0x23B2);
         t.run(0x31601, 0x23B2);
         return t.run(0x41601, 0x23B3);
       },
       kErrSequence, true},
      {"RSA load with an unknown size", [](PkFirmwareModel& t) { return t.run(0x11601, 0x23B1); },
       kErrBadParameter, true},
      {"sign without a held key", [](PkFirmwareModel& t) { return t.run(0x21101, 0x2313); }, kErrSequence,
       true},
      {"the key is used up by the sign",
       [](PkFirmwareModel& t) {
         t.fill(4, 8, 0x11111111);
         t.run(0x11101, 0x2313);
         t.run(0x21101, 0x2313);
         return t.run(0x21101, 0x2313);
       },
       kErrSequence, true},
      {"1009 random bytes", [](PkFirmwareModel& t) { return t.run(0x16101, 1009); }, kErrBadParameter, true},
      {"random bytes from source 1", [](PkFirmwareModel& t) { return t.run(0x16101, 16, 1); },
       kErrBadParameter, true},
      {"P-384 device key", [](PkFirmwareModel& t) { return t.run(0x0F012201, 0x14); }, kErrBadParameter,
       true},
      {"public key of key 0",
       [](PkFirmwareModel& t) {
         t.fill(4, 8, 0);
         return t.run(0x12201, 0x13);
       },
       kErrBadParameter, false},
      {"ECDH with a point off the curve",
       [](PkFirmwareModel& t) {
         t.fill(4, 8, 0x11111111);
         t.fill(12, 16, 0x22222222);
         return t.run(0x12301, 0x13);
       },
       kErrBadParameter, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.drive(*this), row.error);
    EXPECT_EQ(!hw::take_faults().empty(), row.misuse);
  }
}

}  // namespace
