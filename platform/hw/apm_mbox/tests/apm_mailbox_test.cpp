// The APM mailbox model through its registers: a DVFS request and its reply, the ready bit that the
// ack clears, a delayed reply, and the protocol errors it records.

#include "hw/apm_mbox/apm_mailbox.h"

#include <gtest/gtest.h>

#include "hw/testing.h"

namespace {

using namespace hw::apm_mbox;

class ApmMailboxModel : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    hw::testing::HwTest::SetUp();
    base_ = hw::mmio_map(mbox_, kWindowSize);
  }
  void TearDown() override {
    hw::mmio_unmap(base_);
    hw::testing::HwTest::TearDown();
  }
  uint32_t rd(uint32_t off) { return mmio_read32(base_ + off); }
  void wr(uint32_t off, uint32_t v) { mmio_write32(base_ + off, v); }
  void request(uint32_t cmd, uint32_t arg) {
    wr(kRegData, cmd);
    wr(kRegData + 4, arg);
    // The reply's status lands in this word and the next, so zeroing them keeps an earlier reply
    // from showing through.
    wr(kRegData + 8, 0);
    wr(kRegData + 12, 0);
  }

  ApmMailbox mbox_;
  uintptr_t base_ = 0;
};

TEST_F(ApmMailboxModel, DvfsRequestIsAnsweredAndTheAckClearsReady) {
  wr(kRegControl, 0xFFFF);
  request(kCmdDvfs, 3);
  // Only bit 0 changes from 0xFFFF; with it still set the doorbell would be refused and no reply
  // would appear.
  wr(kRegControl, 0xFFFE);
  EXPECT_EQ(rd(kRegReady), 0u);
  wr(kRegDoorbell, 1);
  EXPECT_EQ(rd(kRegReady), 1u);
  EXPECT_EQ(rd(kRegData), kCmdDvfs);
  EXPECT_EQ(rd(kRegData + 4), 3u);
  EXPECT_EQ(rd(kRegData + 8), 0u);
  wr(kRegAck, 1);
  EXPECT_EQ(rd(kRegReady), 0u);
  wr(kRegControl, 0xFFFF);
  EXPECT_EQ(mbox_.operating_points(), std::vector<uint32_t>{3});

  mbox_.set_dvfs_status(0x00020001);
  request(kCmdDvfs, 0);
  wr(kRegControl, 0xFFFE);
  wr(kRegDoorbell, 1);
  // The status can be read without polling first, because the model fills in the reply during the
  // doorbell write.
  EXPECT_EQ(rd(kRegData + 8), 0x00020001u);
  EXPECT_EQ(mbox_.operating_points(), (std::vector<uint32_t>{3, 0}));
}

TEST_F(ApmMailboxModel, DelayedReplyShowsAtTheNthPoll) {
  mbox_.set_ready_after_polls(3);
  request(kCmdDvfs, 1);
  // No control write is needed before this, as the control word of a new model is 0 and so bit 0
  // is already clear.
  wr(kRegDoorbell, 1);
  EXPECT_EQ(rd(kRegReady), 0u);
  EXPECT_EQ(rd(kRegReady), 0u);
  EXPECT_EQ(rd(kRegReady), 1u);
  wr(kRegAck, 1);
}

TEST_F(ApmMailboxModel, ProtocolErrorsAreRecordedAndRunNothing) {
  request(kCmdDvfs, 2);
  wr(kRegControl, 1);
  wr(kRegDoorbell, 1);  // control bit 0 still set
  wr(kRegControl, 0);
  // The refused doorbell left the data words alone, so the same request, operating point 2, runs
  // now without being written again.
  wr(kRegDoorbell, 1);
  wr(kRegDoorbell, 1);  // the first reply was not acked
  wr(kRegAck, 1);
  request(0x1234, 0);
  wr(kRegDoorbell, 1);  // unknown command
  wr(kRegAck, 1);
  // The ready word is read-only, so this write is the fourth fault, after the three marked
  // doorbells.
  wr(kRegReady, 1);
  std::vector<hw::Fault> faults = hw::take_faults();
  ASSERT_EQ(faults.size(), 4u);
  EXPECT_NE(faults[0].message.find("control bit 0 still set"), std::string::npos);
  EXPECT_NE(faults[1].message.find("before the previous reply was acked"), std::string::npos);
  EXPECT_NE(faults[2].message.find("unknown command 0x00001234"), std::string::npos);
  // Of the four doorbells only the second ran a DVFS request, which leaves a single entry.
  EXPECT_EQ(mbox_.operating_points(), std::vector<uint32_t>{2});
}

}  // namespace
