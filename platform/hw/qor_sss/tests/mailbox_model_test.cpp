// The mailbox block on its own, through its registers: command dispatch, completion words, the
// window, the interrupt line and the knobs.

#include <gtest/gtest.h>

#include <atomic>

#include "hw/irq.h"
#include "hw/qor_sss/qor_sss_hardware.h"
#include "hw/testing.h"

namespace {

using namespace hw::qor_sss;

// Drives the mailbox as a driver would: parameters go into the window words first, then the write
// of word 0 starts the command, and the outcome is read back from words 0 to 2. Setup adds a
// command that succeeds and one that fails, so a test picks the outcome by the code it writes. The
// knobs then delay, silence or withhold the completion. Model faults collect until take_faults()
// drains them, so a count covers what happened since the last drain.
constexpr uint32_t kEcho = 0x0E101;  // a command of the test's own: copies word 4 to word 5
constexpr uint32_t kRefuse = 0x0E201;

class MailboxModel : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    base_ = hw::mmio_map(hw_.mailbox, kMailboxSize);
    ASSERT_NE(base_, 0u);
    // Adding parameter 1 proves that both inputs reach the handler: word 4 = 100 and word 1 = 7
    // give 107 in word 5. done(4) sets the length that lands in word 2.
    hw_.mailbox.add_command(kEcho, [](FirmwareCall& call) {
      call.set_word(5, call.word(4) + call.param(1));
      return Outcome::done(4);
    });
    hw_.mailbox.add_command(kRefuse, [](FirmwareCall&) { return Outcome::failed(0x450F); });
    raised_ = 0;
    subscription_ = hw::irq_subscribe(kMailboxIrqName, [this] { ++raised_; });
    ASSERT_NE(subscription_, 0u);
  }
  void TearDown() override {
    // Unsubscribe first: the callback holds `this` and counts into raised_.
    hw::irq_unsubscribe(subscription_);
    hw::mmio_unmap(base_);
    HwTest::TearDown();
  }
  uint32_t r32(uint32_t off) { return mmio_read32(base_ + off); }
  void w32(uint32_t off, uint32_t v) { mmio_write32(base_ + off, v); }
  uint32_t word(uint32_t i) { return r32(kMbWindow + 4 * i); }
  void set_word(uint32_t i, uint32_t v) { w32(kMbWindow + 4 * i, v); }

  QorSssHardware hw_;
  uintptr_t base_ = 0;
  uint64_t subscription_ = 0;
  std::atomic<int> raised_{0};
};

TEST_F(MailboxModel, ACommandRunsOnItsWordAndLeavesOtherWordsAlone) {
  set_word(1, 7);
  set_word(4, 100);
  set_word(6, 0xDEADBEEF);
  set_word(2, 0x11111111);
  w32(kMbWindow, kEcho);
  EXPECT_EQ(word(0), kStatusSuccess);
  EXPECT_EQ(word(2), 4u);  // the result length replaces parameter 2
  EXPECT_EQ(word(5), 107u);
  EXPECT_EQ(word(6), 0xDEADBEEFu);
  EXPECT_EQ(word(1), 7u);  // parameter 1 stays: only a failure writes the error word
  ASSERT_EQ(hw_.mailbox.commands().size(), 1u);
  EXPECT_EQ(hw_.mailbox.commands()[0].params[0], 7u);
  EXPECT_EQ(r32(kMbStatus) & kMbStatusBusy, 0u);
}

TEST_F(MailboxModel, FailuresCarryTheErrorWord) {
  set_word(2, 0x2222);
  w32(kMbWindow, kRefuse);
  EXPECT_EQ(word(0), kStatusFailed);
  EXPECT_EQ(word(1), 0x450Fu);
  EXPECT_EQ(word(2), 0x2222u);

  w32(kMbWindow, 0x77777);
  EXPECT_EQ(word(1), kErrUnknownCommand);
  ASSERT_EQ(hw::fault_count(hw::FaultKind::kModel), 1u);
  EXPECT_NE(hw::take_faults()[0].message.find("unknown command 0x77777"), std::string::npos);

  // The second and third echo fail as asked; the first and fourth run.
  hw_.mailbox.fail_command(kEcho, 0x0201100F, 1, 2);
  const uint32_t expected[] = {kStatusSuccess, kStatusFailed, kStatusFailed, kStatusSuccess};
  for (uint32_t status : expected) {
    w32(kMbWindow, kEcho);
    EXPECT_EQ(word(0), status);
  }
  // A failure may name no error: the status says failed, the error word is 0.
  set_word(1, 7);
  hw_.mailbox.fail_command(kEcho, 0);
  w32(kMbWindow, kEcho);
  EXPECT_EQ(word(0), kStatusFailed);
  EXPECT_EQ(word(1), 0u);
}

TEST_F(MailboxModel, CompletionRaisesTheLineOnlyWhileEnabled) {
  w32(kMbWindow, kEcho);
  EXPECT_EQ(raised_, 0);
  EXPECT_TRUE(hw_.mailbox.completion_pending());

  // Drops the completion left by the first echo; still pending, it would raise the line at the
  // enable and make the count below one too high.
  w32(kMbIrqClear, 1);
  w32(kMbIrqEnable, 1);
  EXPECT_FALSE(hw_.mailbox.irq().raised());
  w32(kMbWindow, kEcho);
  EXPECT_EQ(raised_, 1);
  EXPECT_TRUE(hw_.mailbox.irq().raised());
  w32(kMbIrqClear, 1);
  EXPECT_FALSE(hw_.mailbox.irq().raised());
  w32(kMbIrqDisable, 1);
  EXPECT_FALSE(hw_.mailbox.irq_enabled());

  // A pending completion raises the line as soon as the interrupt is enabled.
  w32(kMbWindow, kEcho);
  w32(kMbIrqEnable, 1);
  EXPECT_EQ(raised_, 2);

  hw_.mailbox.knobs().no_interrupt = true;
  // Lowers the line before the next echo, so that an unchanged count shows the knob at work and
  // not a line that was already up.
  w32(kMbIrqClear, 1);
  w32(kMbWindow, kEcho);
  EXPECT_EQ(raised_, 2);
  EXPECT_EQ(word(0), kStatusSuccess);

  w32(kMbIrqEnable, 2);
  EXPECT_EQ(hw::take_faults().size(), 1u);
}

TEST_F(MailboxModel, BusyKnobsShowInTheStatusRegister) {
  hw_.mailbox.knobs().busy_reads = 2;
  EXPECT_EQ(r32(kMbStatus), kMbStatusBusy);
  EXPECT_EQ(r32(kMbStatus), kMbStatusBusy);
  EXPECT_EQ(r32(kMbStatus), 0u);

  hw_.mailbox.knobs().busy_after_command = 3;
  w32(kMbWindow, kEcho);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r32(kMbStatus), kMbStatusBusy);
  EXPECT_EQ(r32(kMbStatus), 0u);
  EXPECT_EQ(word(0), kStatusSuccess);
}

TEST_F(MailboxModel, ACommandThatNeverCompletesMeetsTheSafetyValve) {
  w32(kMbIrqEnable, 1);
  hw_.mailbox.knobs().never_complete = true;
  w32(kMbWindow, kEcho);
  EXPECT_EQ(raised_, 0);
  EXPECT_EQ(word(0), kEcho);  // no completion status
  w32(kMbWindow, kEcho);      // written while busy: refused
  EXPECT_EQ(hw_.mailbox.commands().size(), 1u);
  // Drains the refusal's fault, so that the one found after the loop is the valve's alone.
  EXPECT_EQ(hw::take_faults().size(), 1u);

  uint64_t polls = 0;
  while (r32(kMbStatus) & kMbStatusBusy) ++polls;
  // The loop counts busy reads only; the added one is the read that ended it, which found the bit
  // clear.
  EXPECT_EQ(polls + 1, Mailbox::kSafetyValveReads);
  std::vector<hw::Fault> faults = hw::take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].message.find("busy bit was read"), std::string::npos);
  EXPECT_EQ(hw_.mailbox.commands()[0].status, 0u);
}

}  // namespace
