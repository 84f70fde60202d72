// The APM mailbox driver against the mailbox model: the exact register sequence of one command,
// polling for a late reply, the start-up mapping that sets the control word's low half, and the
// assertion on a missing device.

#include "mbox/mbox.h"

#include <gtest/gtest.h>

#include <vector>

#include "halden/testing.h"
#include "hw/apm_mbox/apm_mailbox.h"
#include "hw/testing.h"

namespace {

using halden::testing::Call;
using halden::testing::Fault;
using hw::apm_mbox::ApmMailbox;
namespace reg = hw::apm_mbox;

// Each test runs driver code inside a simulated app, because the mapping is granted by the app's
// manifest. The mailbox model and the world belong to the fixture, so a test can inspect
// registers, trace and logs after the app has exited.
class MboxTest : public hw::testing::HwTest {
 protected:
  void TearDown() override {
    // The world is shut down before the base fixture's own clean-up runs.
    world_.shutdown();
    hw::testing::HwTest::TearDown();
  }
  // Runs `body` as an app whose manifest holds the mailbox block.
  int run_app(std::function<int()> body) {
    halden::testing::Manifest m;
    m.regions.push_back({APM_MBOX_REGION, APM_MBOX_SIZE, &mbox_, nullptr});
    auto app = world_.start_app(halden::testing::Domain::security_core, "boardkeeper",
                                halden::testing::uuid_of(0xB4), std::move(body), m);
    // -9999 marks an app that gave no exit code, which keeps it apart from the driver's 0 and -1.
    return world_.wait_exit(app).value_or(-9999);
  }

  ApmMailbox mbox_;
  halden::testing::World world_;
};

TEST_F(MboxTest, OneCommandFollowsTheMailboxProtocol) {
  {
    auto lock = mbox_.guard();
    // Ready on the fourth poll: the trace must then show three reads of 0 and one read of 1.
    mbox_.set_ready_after_polls(4);
  }
  uint32_t rx[4] = {};
  ASSERT_EQ(run_app([&] {
              apm_mbox_dev dev{};
              int rc = apm_mbox_init(&dev);
              if (rc != 0) return rc;
              // Drops the control-word read and write made by the start-up, so the trace holds the
              // command alone.
              mbox_.clear_trace();
              const uint32_t tx[4] = {reg::kCmdDvfs, 3, 0, 0};
              return mbox_send_raw_cmd(&dev, tx, 4, rx, 4);
            }),
            0);
  // The reply is read from the words the request was written to, and here it begins with the same
  // command and value.
  EXPECT_EQ(rx[0], reg::kCmdDvfs);
  EXPECT_EQ(rx[1], 3u);
  EXPECT_EQ(mbox_.operating_points(), std::vector<uint32_t>{3});

  // Writes and reads in order, the poll of the ready word folded into one entry.
  struct Step {
    bool write;
    uint64_t offset, value, count;
  };
  // Start-up left the control word at 0xFFFF. Sending clears bit 0, giving 0xFFFE, and finishing
  // sets it again. The data words must come before the doorbell at 0x40, and the acknowledgement
  // at 0x24 after the last reply word.
  const std::vector<Step> expected = {
      {true, 0x80, reg::kCmdDvfs, 1},
      {true, 0x84, 3, 1},
      {true, 0x88, 0, 1},
      {true, 0x8C, 0, 1},
      {false, 0x28, 0xFFFF, 1},
      {true, 0x28, 0xFFFE, 1},
      {true, 0x40, 1, 1},
      {false, 0x2C, 0, 3},
      {false, 0x2C, 1, 1},
      {false, 0x80, reg::kCmdDvfs, 1},
      {false, 0x84, 3, 1},
      {false, 0x88, 0, 1},
      {false, 0x8C, 0, 1},
      {true, 0x24, 1, 1},
      {false, 0x28, 0xFFFE, 1},
      {true, 0x28, 0xFFFF, 1},
  };
  std::vector<hw::Access> trace = mbox_.trace();
  ASSERT_EQ(trace.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(trace[i].write, expected[i].write) << i;
    EXPECT_EQ(trace[i].offset, expected[i].offset) << i;
    EXPECT_EQ(trace[i].value, expected[i].value) << i;
    EXPECT_EQ(trace[i].count, expected[i].count) << i;
  }
}

TEST_F(MboxTest, StartupKeepsTheControlWordsUpperBits) {
  uintptr_t window = hw::mmio_map(mbox_, APM_MBOX_SIZE);
  // 0xABCD0010 | 0xFFFF is 0xABCDFFFF: the upper half has to survive the read-modify-write.
  mmio_write32(window + reg::kRegControl, 0xABCD0010);
  hw::mmio_unmap(window);
  apm_mbox_dev dev{};
  ASSERT_EQ(run_app([&] { return apm_mbox_init(&dev); }), 0);
  EXPECT_EQ(dev.size, APM_MBOX_SIZE);
  auto lock = mbox_.guard();
  EXPECT_EQ(mbox_.control(), 0xABCDFFFFu);
}

TEST_F(MboxTest, FailedMappingIsMinusOne) {
  world_.inject(Fault(Call::mmap).region(APM_MBOX_REGION).status(ERR_NO_MEMORY));
  apm_mbox_dev dev{};
  EXPECT_EQ(run_app([&] { return apm_mbox_init(&dev); }), ERR_GENERIC);
  EXPECT_NE(world_.logs().find("mbox-client: "), std::string::npos);
  EXPECT_NE(world_.logs().find("mmap failed\n"), std::string::npos);
  // The caller's device must remain unmapped, as base 0 is what says so.
  EXPECT_EQ(dev.base, 0u);
}

using MboxDeathTest = MboxTest;

// The assertion comes before any register access, so neither the null device nor `rx` is touched.
// The suite name ends in DeathTest so that googletest runs it ahead of the ordinary suites.
TEST_F(MboxDeathTest, MissingDeviceFailsTheAssertion) {
  uint32_t rx[4];
  EXPECT_DEATH(mbox_send_raw_cmd(nullptr, nullptr, 0, rx, 4), "Assert fail: dev \\(");
}

}  // namespace
