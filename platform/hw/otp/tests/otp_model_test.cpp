// The OTP controller model through its registers: commands and write-1-to-clear status, fuses that
// only go from 0 to 1, the shadow words each fuse field drives, hardware-only banks, knobs, and the
// misuses it records.

#include <gtest/gtest.h>

#include <string>

#include "hw/otp/otp_controller.h"
#include "hw/otp/otp_ro_block.h"
#include "hw/testing.h"

namespace {

using namespace hw::otp;

// Maps a fresh model for each test, so that the tests reach it through MMIO accesses as a driver
// would. The mapping is made after the base set-up and removed before the base tear-down.
class OtpModel : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    hw::testing::HwTest::SetUp();
    base_ = hw::mmio_map(otp_, kWindowSize);
  }
  void TearDown() override {
    hw::mmio_unmap(base_);
    hw::testing::HwTest::TearDown();
  }
  uint32_t rd(uint32_t off) { return mmio_read32(base_ + off); }
  void wr(uint32_t off, uint32_t v) { mmio_write32(base_ + off, v); }
  // The address goes first because the command write runs at once with whatever the address
  // register holds.
  void command(uint32_t cmd, uint32_t address) {
    wr(kRegAddress, address);
    wr(kRegCommand, cmd);
  }
  // Turns a word index into a byte offset: word 1152 is read at 0x1200.
  uint32_t shadow(uint32_t word) { return rd(4 * word); }

  OtpController otp_;
  uintptr_t base_ = 0;
};

TEST_F(OtpModel, CommandsSetTheirDoneBitsWhichWritesOfOneClear) {
  wr(kRegCommand, kCmdWake);
  EXPECT_EQ(rd(kRegStatus), kStWakeDone);
  command(kCmdProgram, 0x80000000u | 5240);
  EXPECT_EQ(rd(kRegStatus), kStWakeDone | kStProgramDone);
  wr(kRegStatus, kStWakeDone);
  EXPECT_EQ(rd(kRegStatus), kStProgramDone);
  // The read returns the 32 fuses from 5216 on, so fuse 5240 shows in bit 24.
  command(kCmdRead, 5216);
  EXPECT_EQ(rd(kRegReadData), 1u << 24);
  // Program-done and read-done are both still set here; one write of ones clears them together.
  wr(kRegStatus, 0x7FF);
  EXPECT_EQ(rd(kRegStatus), 0u);
  wr(kRegCommand, kCmdSleep);
  EXPECT_EQ(rd(kRegStatus), kStSleepDone);
  EXPECT_FALSE(otp_.awake());
}

TEST_F(OtpModel, FusesOnlyGoFromZeroToOne) {
  wr(kRegCommand, kCmdWake);
  command(kCmdProgram, 0x80000000u | 5250);
  // Programming a set bit again succeeds and is listed a second time, while the fuse stays 1.
  command(kCmdProgram, 0x80000000u | 5250);
  EXPECT_EQ(shadow(1152), 1u << 2);
  command(kCmdRead, 5248);
  EXPECT_EQ(rd(kRegReadData), 1u << 2);
  EXPECT_EQ((std::vector<uint32_t>{5250, 5250}), otp_.programmed());
}

// Each fuse field, its first bit and its last bit, against the shadow words that show it.
struct ShadowRow {
  const char* name;
  uint32_t first_fuse, bits, first_word;
};

class ShadowMapping : public OtpModel, public ::testing::WithParamInterface<ShadowRow> {};

TEST_P(ShadowMapping, FieldBitsShowInTheirWords) {
  const ShadowRow& row = GetParam();
  // Needs a width that is a multiple of 32: 256 bits from word 1088 end at word 1095.
  const uint32_t last_word = row.first_word + row.bits / 32 - 1;
  wr(kRegCommand, kCmdWake);
  command(kCmdProgram, 0x80000000u | row.first_fuse);
  EXPECT_EQ(shadow(row.first_word), 1u);
  command(kCmdProgram, 0x80000000u | (row.first_fuse + row.bits - 1));
  // A 32-bit field has its first and last bit in the same word, so both show there; in a wider
  // field the last word holds only its top bit.
  EXPECT_EQ(shadow(last_word), row.bits == 32 ? 0x80000001u : 0x80000000u);
  // The neighbours may belong to other fields, as word 1152 does for Counter1. They read 0 because
  // each row runs on its own blank model.
  EXPECT_EQ(shadow(row.first_word - 1) | shadow(last_word + 1), 0u) << "a neighbouring word changed";
  wr(kRegCommand, kCmdSleep);
}

const ShadowRow kShadowRows[] = {
    {"RootHash0", 3072, 256, 1088}, {"RootHash3", 3840, 256, 1112}, {"Revoke", 5248, 32, 1152},
    {"Counter1", 5120, 128, 1153},  {"Counter2", 5344, 128, 1160},  {"ApmHash0", 6144, 256, 1216},
    {"ApmHash1", 6400, 256, 1224},  {"PskCopy1", 11264, 256, 1280}, {"PskCopy2", 11520, 256, 1288},
};

// The row name becomes part of the test name, so it has to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Fields, ShadowMapping, ::testing::ValuesIn(kShadowRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(OtpModel, OtherShadowWordsReadWhatTheTestSet) {
  otp_.set_shadow_word(1024, 1u << 27);
  otp_.set_shadow_word(1423, 0xABCD);
  EXPECT_EQ(shadow(1024), 1u << 27);
  EXPECT_EQ(shadow(1423), 0xABCDu);
  EXPECT_EQ(shadow(1408), 0u);
}

TEST_F(OtpModel, HardwareOnlyBankReadIsASecureFailure) {
  wr(kRegCommand, kCmdWake);
  for (uint32_t bank : {13u, 19u, 20u, 21u}) {
    // Status bits stay set until cleared. Without this, wake-done would spoil the first
    // comparison, and the failure bit of one bank would make the next one pass unearned.
    wr(kRegStatus, 0x7FF);
    command(kCmdRead, bank * kBankBits);
    EXPECT_EQ(rd(kRegStatus), kStSecureFail) << bank;
  }
  wr(kRegStatus, 0x7FF);
  // Bank 12 borders on a hardware-only bank, so a mask shifted by one bit would show up here.
  command(kCmdRead, 12 * kBankBits);
  EXPECT_EQ(rd(kRegStatus), kStReadDone);
  wr(kRegCommand, kCmdSleep);
}

TEST_F(OtpModel, KnobsShapeHowReadsAndProgramsEnd) {
  otp_.knobs().read_done_after_polls = 3;
  // Fuse 5250 lies in bank 5 (5120 to 6143) and 6144 is the first bit of bank 6, so each program
  // below meets only its own knob.
  otp_.knobs().locked_banks.insert(5);
  otp_.knobs().failing_bits.insert(6144);
  wr(kRegCommand, kCmdWake);
  wr(kRegStatus, 0x7FF);
  command(kCmdRead, 0);
  // Each status read counts as a poll, so these three lines must stay exactly three reads: two
  // without the done bit, the third with it.
  EXPECT_EQ(rd(kRegStatus), 0u);
  EXPECT_EQ(rd(kRegStatus), 0u);
  EXPECT_EQ(rd(kRegStatus), kStReadDone);
  command(kCmdProgram, 0x80000000u | 5250);
  // Masks the bit instead of comparing the whole word, since read-done is still set.
  EXPECT_TRUE(rd(kRegStatus) & kStRegionLocked);
  command(kCmdProgram, 0x80000000u | 6144);
  EXPECT_TRUE(rd(kRegStatus) & kStProgramFailed);
  EXPECT_FALSE(otp_.fuse(5250) || otp_.fuse(6144));
  wr(kRegCommand, kCmdSleep);
}

TEST_F(OtpModel, DriverMisusesAreRecorded) {
  command(kCmdRead, 0);                      // asleep
  command(kCmdProgram, 0x80000000u | 5250);  // asleep
  wr(kRegCommand, kCmdWake);
  command(kCmdProgram, 5250);                  // no program flag
  command(kCmdProgram, 0x80000000u | 0x8000);  // past the fuses
  // Commands are compared as whole values, so 3 is not taken as wake and read together.
  wr(kRegCommand, 3);                          // unknown command
  wr(4 * 1153, 1);                             // a shadow word
  wr(kRegCommand, kCmdSleep);
  std::vector<hw::Fault> faults = hw::take_faults();
  // Stops the test on a wrong count, because the checks below index up to faults[5]. The wake and
  // the final sleep are valid and add no fault.
  ASSERT_EQ(faults.size(), 6u);
  EXPECT_NE(faults[0].message.find("read of fuse bit 0 while the controller sleeps"), std::string::npos);
  EXPECT_NE(faults[5].message.find("shadow word 1153"), std::string::npos);
  EXPECT_FALSE(otp_.fuse(5250));
  EXPECT_EQ(shadow(1153), 0u);
}

TEST_F(OtpModel, ReadOnlyBlockKeepsItsWordsAgainstWrites) {
  OtpReadOnlyBlock ro;
  ro.set_product(0x09845000);
  ro.set_device_id(0x11111111, 0x22222222);
  ro.set_status_words(8, 0);
  uintptr_t base = hw::mmio_map(ro, OtpReadOnlyBlock::kSize);
  // Aims at the first device-identity word: the write must leave one fault and the old value.
  mmio_write32(base + 4, 0);
  EXPECT_EQ(hw::take_faults().size(), 1u);
  EXPECT_EQ(mmio_read32(base + 0), 0x09845000u);
  EXPECT_EQ(mmio_read32(base + 4), 0x11111111u);
  EXPECT_EQ(mmio_read32(base + 8), 0x22222222u);
  EXPECT_EQ(mmio_read32(base + 0xF008), 8u);
  // The block is a local object, so its mapping has to end before it goes out of scope.
  hw::mmio_unmap(base);
}

}  // namespace
