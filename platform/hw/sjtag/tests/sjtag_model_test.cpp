// The secure-JTAG block and UASC models through their registers only.

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "hw/fault.h"
#include "hw/sjtag/sjtag_block.h"
#include "hw/sjtag/uasc_block.h"
#include "hw/testing.h"

namespace hw::sjtag {
namespace {

// Maps the model for each test, so register traffic takes the path a driver's would, while knobs
// and observations go straight to block_.
class SjtagModel : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    base_ = hw::mmio_map(block_, kWindowSize);
    ASSERT_NE(base_, 0u);
  }
  void TearDown() override {
    // The window is unmapped while block_ still exists, since the fixture's members outlive
    // TearDown().
    hw::mmio_unmap(base_);
    HwTest::TearDown();
  }

  uint32_t control() { return mmio_read32(base_ + kRegControl); }
  uint32_t state() { return (control() & kStateMask) >> kStateShift; }
  // Takes lengths that are a multiple of 4, as each turn reads four bytes. The ascending order
  // matters: the block acts on the last word of a group.
  void write_bytes(uint64_t offset, const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; i += 4)
      mmio_write32(base_ + offset + i, uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 |
                                           uint32_t(data[i + 2]) << 16 | uint32_t(data[i + 3]) << 24);
  }
  std::vector<uint8_t> read_bytes(uint64_t offset, size_t len) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < len; i += 4) {
      uint32_t w = mmio_read32(base_ + offset + i);
      for (int b = 0; b < 4; ++b) out.push_back(uint8_t(w >> (8 * b)));
    }
    return out;
  }
  void put_session_data(const std::array<uint8_t, kSessionDataSize>& data) {
    write_bytes(kRegSessionData, data.data(), data.size());
  }
  // The head goes first because the last tail word triggers the comparison, which reads the head
  // registers too.
  void put_unlock(const std::array<uint8_t, kUnlockSize>& unlock) {
    write_bytes(kRegUnlockHead, unlock.data(), kUnlockHeadSize);
    write_bytes(kRegUnlockTail, unlock.data() + kUnlockHeadSize, kUnlockSize - kUnlockHeadSize);
  }

  SjtagBlock block_;
  uintptr_t base_ = 0;
};

// Counts from 1 to 136, so no two bytes are equal and a swapped or misplaced byte shows up.
std::array<uint8_t, kSessionDataSize> session_bytes() {
  std::array<uint8_t, kSessionDataSize> d{};
  std::iota(d.begin(), d.end(), uint8_t{1});
  return d;
}

// The 152 values are all different, so a mix-up between head and tail would show in the
// comparison.
std::array<uint8_t, kUnlockSize> unlock_bytes() {
  std::array<uint8_t, kUnlockSize> u{};
  for (size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(0xC0 ^ i);
  return u;
}

// The answer reverses the session data's first 64 bytes: the test knows it without the model.
Answer reversed_head(std::span<const uint8_t, kSessionDataSize> data) {
  Answer a{};
  // With the bytes of session_bytes(), a[0] is data[63] = 64 and a[63] is data[0] = 1.
  for (size_t i = 0; i < a.size(); ++i) a[i] = data[a.size() - 1 - i];
  return a;
}

TEST_F(SjtagModel, WholeSessionRaisesEachBitAtItsStep) {
  block_.set_answer_fn(reversed_head);
  const auto unlock = unlock_bytes();
  block_.set_expected_unlock(unlock);
  EXPECT_EQ(control(), 0u);

  mmio_write32(base_ + kRegControl, kCmdStart);
  // Compares the whole word, here 0x10040, so a stray error or answer bit would fail the test as
  // well.
  EXPECT_EQ(control(), kDataReady | (1u << kStateShift));

  const auto data = session_bytes();
  // Holds back the word at 0x884 to show that 132 of the 136 bytes do not set the block off.
  write_bytes(kRegSessionData, data.data(), data.size() - 4);
  EXPECT_EQ(control() & (kDataReady | kAnswerReady), kDataReady) << "answer before the last word";
  write_bytes(kRegSessionData + data.size() - 4, data.data() + data.size() - 4, 4);
  EXPECT_EQ(control(), kAnswerReady | (2u << kStateShift));
  // The last 64 steps of the reverse range cover the first 64 bytes backwards, from 64 down to 1.
  std::vector<uint8_t> expected_answer(data.rend() - 64, data.rend());
  EXPECT_EQ(read_bytes(kRegAnswer, kAnswerSize), expected_answer);

  put_unlock(unlock);
  // Bit 7 stays up beside bit 8 in state 3, which makes the word 0x30180.
  EXPECT_EQ(control(), kAnswerReady | kUnlocked | (3u << kStateShift));
  EXPECT_EQ(block_.unlock_data(), std::vector<uint8_t>(unlock.begin(), unlock.end()));

  mmio_write32(base_ + kRegControl, kCmdEnd);
  // Just the state field is left after the end, so the word is 0x50000.
  EXPECT_EQ(control(), 5u << kStateShift);
  EXPECT_EQ(block_.sessions_ended(), 1u);

  // A new session may start from the ended state.
  mmio_write32(base_ + kRegControl, kCmdStart);
  EXPECT_EQ(state(), 1u);
}

TEST_F(SjtagModel, WrongUnlockDataSetsTheErrorCodeAndStaysLocked) {
  block_.set_expected_unlock(unlock_bytes());
  mmio_write32(base_ + kRegControl, kCmdStart);
  put_session_data(session_bytes());
  auto wrong = unlock_bytes();
  wrong[kUnlockHeadSize] ^= 1;  // first byte of the tail words
  put_unlock(wrong);
  // Code 1 comes from the comparison itself, as no knob is set in this test.
  EXPECT_EQ(control() & kErrorMask, 1u << kErrorShift);
  EXPECT_EQ(control() & kUnlocked, 0u);
  EXPECT_EQ(state(), 2u);
}

TEST_F(SjtagModel, KnobsHoldBackABitOrFailTheStep) {
  block_.set_step(SjtagBlock::Step::start, {SjtagBlock::Outcome::never_done});
  mmio_write32(base_ + kRegControl, kCmdStart);
  EXPECT_EQ(control(), 1u << kStateShift) << "bit 6 must never rise";

  // The block is still in state 1 after the held-back start, where another start would be refused
  // as misuse.
  block_.force_state(State::idle);
  // A default knob brings the start step back to normal, so bit 6 rises again and only the data
  // step fails.
  block_.set_step(SjtagBlock::Step::start, {});
  block_.set_step(SjtagBlock::Step::data, {SjtagBlock::Outcome::error, 5});
  mmio_write32(base_ + kRegControl, kCmdStart);
  put_session_data(session_bytes());
  // Code 5 differs from the default of 1, which shows that the knob's own value reaches bits
  // 20-22.
  EXPECT_EQ(control() & kErrorMask, 5u << kErrorShift);
  EXPECT_EQ(control() & kAnswerReady, 0u);
}

// A driver spinning on a bit that never rises, with no clock to end its wait, meets the valve; a
// block that owes the driver nothing can be read any number of times (each request reads its state).
TEST_F(SjtagModel, SafetyValveEndsASpinOnAHeldBackBitOnly) {
  for (uint64_t i = 0; i < 2 * kSafetyValveReads; ++i) ASSERT_EQ(control() & kErrorMask, 0u) << i;
  EXPECT_TRUE(hw::take_faults().empty());

  block_.set_step(SjtagBlock::Step::start, {SjtagBlock::Outcome::never_done});
  mmio_write32(base_ + kRegControl, kCmdStart);
  for (uint64_t i = 1; i < kSafetyValveReads; ++i) ASSERT_EQ(control() & kErrorMask, 0u) << i;
  EXPECT_TRUE(hw::take_faults().empty());
  EXPECT_EQ(control() & kErrorMask, kErrorMask);
  EXPECT_EQ(hw::take_faults().size(), 1u);
}

TEST_F(SjtagModel, DriverMisuseIsRecorded) {
  // Jumps to the unlocked state without a session, so the faults counted below come from the four
  // accesses alone.
  block_.force_state(State::unlocked);
  mmio_write32(base_ + kRegControl, kCmdStart);  // start while unlocked
  mmio_write32(base_ + kRegIdentity0, 1);        // read-only
  mmio_write32(base_ + kRegControl, 7);          // no such command
  EXPECT_EQ(mmio_read32(base_ + 0x400), 0u);     // unknown register
  EXPECT_EQ(state(), 3u) << "a refused start changes nothing";
  EXPECT_EQ(hw::take_faults().size(), 4u);
}

// The identity and status words go in through the setters because the driver cannot write them;
// the configuration word makes the round trip over the registers.
TEST_F(SjtagModel, TestSetWordsAreReadableAndTheConfigWordIsStorage) {
  block_.set_identity(0x11223344, 0x55667788);
  block_.set_status_word(0xA5A5);
  mmio_write32(base_ + kRegConfig, 1u << 16);
  EXPECT_EQ(mmio_read32(base_ + kRegIdentity0), 0x11223344u);
  EXPECT_EQ(mmio_read32(base_ + kRegIdentity1), 0x55667788u);
  EXPECT_EQ(mmio_read32(base_ + kRegStatusWord), 0xA5A5u);
  EXPECT_EQ(mmio_read32(base_ + kRegConfig), 1u << 16);
}

class UascModel : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    base_ = hw::mmio_map(uasc_, kWindowSize);
  }
  void TearDown() override {
    hw::mmio_unmap(base_);
    HwTest::TearDown();
  }
  UascBlock uasc_{"apm uasc"};
  uintptr_t base_ = 0;
};

TEST_F(UascModel, OwnershipFieldIsTakenUnlessAnotherOwnerHoldsIt) {
  // 0x1234 has bits 14 and 15 clear, so the read-modify-write below gives 0x5234 and the other
  // bits can be compared directly.
  uasc_.store(kUascOwnership, 0x1234);
  mmio_write32(base_ + kUascOwnership,
               (mmio_read32(base_ + kUascOwnership) & ~kOwnerMask) | (1u << kOwnerShift));
  EXPECT_EQ(uasc_.owner(), kOwnerSecurityCore);
  EXPECT_EQ(mmio_read32(base_ + kUascOwnership) & ~kOwnerMask, 0x1234u) << "other bits kept";

  // The field reads 2 from this call on, and the write that asks for owner 1 must not change it.
  uasc_.set_other_owner(2);
  mmio_write32(base_ + kUascOwnership, 1u << kOwnerShift);
  EXPECT_EQ((mmio_read32(base_ + kUascOwnership) & kOwnerMask) >> kOwnerShift, 2u);
}

TEST_F(UascModel, AccessWordsTellOpenFromLocked) {
  EXPECT_TRUE(uasc_.locked());
  // With one word open and the other locked, the entry counts as neither open nor locked.
  mmio_write32(base_ + kUascAccess0, kAccessOpen);
  EXPECT_FALSE(uasc_.open());
  EXPECT_FALSE(uasc_.locked());
  mmio_write32(base_ + kUascAccess1, kAccessOpen);
  EXPECT_TRUE(uasc_.open());
  // The queries above read the words directly and not through the mapped window, so the trace
  // holds the two writes alone, in the order they were made.
  ASSERT_EQ(uasc_.trace().size(), 2u);
  EXPECT_EQ(uasc_.trace()[0].offset, kUascAccess0);
  EXPECT_EQ(uasc_.trace()[1].offset, kUascAccess1);
}

}  // namespace
}  // namespace hw::sjtag
