// The mailbox core on the engine model: start-up, one command in interrupt and polled mode, the
// window copies, the TRNG health check and the bounded waits, each failure row through the model's
// knobs or a kernel fault, and each assertion as a death test.

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "hw/qor_sss/sub_block.h"
#include "sss_fixture.h"

namespace qsss_test {
namespace {

using halden::testing::Call;
using halden::testing::Fault;
using namespace hw::qor_sss;

constexpr uint32_t kTestCommand = 0x0E101;  // a firmware command of the test's own

// Adds to the parameterised fixture one firmware command whose handler the test controls, so that
// the mailbox exchange can be followed without a hash or cipher behind it. Fixture members hold
// what the handler saw.
class MailboxCore : public SssTest {
 public:
  void SetUp() override {
    SssTest::SetUp();
    // The handler runs when the driver starts the command. It keeps word 4 as the engine found it
    // at that moment, and answers with a result length of 8, which the driver later reads back
    // from SSS_MB_RES_LEN.
    hw_.mailbox.add_command(kTestCommand, [this](FirmwareCall& call) {
      seen_word4_ = call.word(4);
      return Outcome::done(8);
    });
  }
  // One command through the whole pattern: idle, TRNG health, parameters, word 4, the command.
  uint32_t run(uint32_t word4 = 0x1234) {
    // The order matters: sss_mb_begin waits until the mailbox is idle and fills words 1 to 3,
    // further words follow, and the command word comes last because writing it starts the engine.
    // The result is 0, or the error word of a failed command.
    return as_app([&] {
      sss_mb_begin(1, 2, 3);
      sss_mb_write32(SSS_MB_CMD + 16, word4);
      return sss_mb_exec_cmd(kTestCommand);
    });
  }
  // Only writes, in the order they reached the mailbox block. Reads are left out because their
  // number depends on how long the driver polls.
  std::vector<std::pair<uint32_t, uint32_t>> writes() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const hw::Access& a : hw_.mailbox.trace())
      if (a.write) out.push_back({uint32_t(a.offset), uint32_t(a.value)});
    return out;
  }

  uint32_t seen_word4_ = 0;
};

TEST_P(MailboxCore, InitMapsBothBlocksAndOpensTheInterruptWhenNamed) {
  EXPECT_EQ(world_.resources(app_).region_mappings, 2u);
  if (GetParam() == Mode::interrupt) {
    EXPECT_GT(sss_mb_irq_handle, 0);
    EXPECT_EQ(world_.resources(app_).interrupts, 1u);
  } else {
    EXPECT_EQ(sss_mb_irq_handle, 0);
    EXPECT_EQ(world_.resources(app_).interrupts, 0u);
  }
}

TEST_P(MailboxCore, InitFailures) {
  struct Row {
    Fault fault;
    int32_t status;
    const char* log;
  };
  // Both modes run all rows, since the call below names the interrupt itself. A failed mapping is
  // reported as ERR_GENERIC whatever the kernel answered, while a failed uirq_open passes its
  // status through. That row must stay last: the check after the loop reads the handle it leaves
  // behind.
  const Row rows[] = {
      {Fault(Call::mmap).region(kSssSfrRegion).status(ERR_NO_MEMORY), ERR_GENERIC, "mb mmap failed\n"},
      {Fault(Call::mmap).region(kSssMbRegion).status(ERR_NO_MEMORY), ERR_GENERIC, "mb mmap failed\n"},
      {Fault(Call::uirq_open).interrupt(kSssMbIrqName).status(ERR_NOT_FOUND), ERR_NOT_FOUND,
       "uirq_open failed(-2)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.log);
    // The first two rows expect the same text, so a line left from the first would satisfy the
    // second.
    world_.clear_logs();
    int id = world_.inject(row.fault);
    EXPECT_EQ(as_app([] {
                return sss_mb_init(kSssSfrRegion, kSssSfrSize, kSssMbRegion, kSssMbSize, kSssMbIrqName);
              }),
              row.status);
    EXPECT_EQ(world_.hits(id), 1u);
    EXPECT_TRUE(logged("sss-user", row.log)) << world_.logs();
  }
  EXPECT_EQ(sss_mb_irq_handle, ERR_NOT_FOUND);  // the handle keeps the failed status
}

TEST_P(MailboxCore, CommandRunsAndReports) {
  // Drops the accesses made during SetUp, so that the comparison below sees this command alone.
  hw_.mailbox.clear_trace();
  EXPECT_EQ(run(0xCAFE), 0u);
  EXPECT_EQ(seen_word4_, 0xCAFEu);
  ASSERT_EQ(hw_.mailbox.commands().size(), 1u);
  CommandRecord r = hw_.mailbox.commands()[0];
  EXPECT_EQ(r.params[0], 1u);
  EXPECT_EQ(r.params[1], 2u);
  EXPECT_EQ(r.params[2], 3u);
  EXPECT_EQ(as_app([] { return sss_mb_read32(SSS_MB_RES_LEN); }), 8u);

  // Words 1 to 4 of the window, four bytes apart from 0x2000: word 4 is at 0x2000 + 4 * 4 =
  // 0x2010. Word 0, the command itself, is expected only after them.
  std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {0x2004, 1}, {0x2008, 2}, {0x200C, 3}, {0x2010, 0xCAFE}};
  if (GetParam() == Mode::interrupt) {
    // In interrupt mode two register writes come before the command word and two after the
    // completion; polling must touch none of these registers. The order is part of the check.
    expected.insert(expected.end(), {{0x3C, 1}, {0x34, 1}, {0x2000, kTestCommand}, {0x3C, 1}, {0x38, 1}});
  } else {
    expected.push_back({0x2000, kTestCommand});
  }
  EXPECT_EQ(writes(), expected);
  EXPECT_FALSE(hw_.mailbox.irq_enabled());

  // The interrupt was re-armed: the next command completes the same way.
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(hw_.mailbox.commands().size(), 2u);
}

TEST_P(MailboxCore, FailedCommandReturnsTheErrorWord) {
  hw_.mailbox.fail_command(kTestCommand, 0x450F);
  EXPECT_EQ(run(), 0x450Fu);
  EXPECT_TRUE(logged("sss-user", "cmd e101: failed (a2): 450f\n")) << world_.logs();
  // A failure whose error word is 0 is no success: ERR_GENERIC.
  hw_.mailbox.fail_command(kTestCommand, 0);
  EXPECT_EQ(int32_t(run()), ERR_GENERIC);
  EXPECT_TRUE(logged("sss-user", "cmd e101: failed (a2): 0\n")) << world_.logs();
}

TEST_P(MailboxCore, WaitsForIdleBeforeACommandAndForItsEndWhenPolling) {
  // The model shows busy for five status reads. sss_mb_begin has to use them all up, or the
  // assertion at the start of sss_mb_exec_cmd would stop the app.
  hw_.mailbox.knobs().busy_reads = 5;
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(hw_.mailbox.knobs().busy_reads, 0u);
  if (GetParam() == Mode::polled) {
    // Polled mode only: in interrupt mode a busy mailbox after the interrupt is an assertion
    // failure, not something to wait for.
    hw_.mailbox.knobs().busy_after_command = 4;
    hw_.mailbox.clear_trace();
    EXPECT_EQ(run(), 0u);
    // After the command word: four busy reads and one idle one before the status is read.
    EXPECT_EQ(hw_.mailbox.reads(SSS_MB_STATUS), 2u + 5u);
  }
}

// Each assertion of a command: busy when a command starts, then in interrupt mode a failed wait, an
// event without the message bit, busy after the interrupt, a failed re-arm.
TEST_P(MailboxCore, BusyAtTheStartOfACommandStopsTheApp) {
  // The world runs apps on threads, and a plain fork would carry over only the calling one. This
  // style starts the test program afresh and runs the test again up to the death statement, so
  // knobs and faults set inside that statement never reach the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        hw_.mailbox.knobs().busy_reads = 1;
        as_app([] { return sss_mb_exec_cmd(kTestCommand); });
      },
      "Assert fail: !sss_mb_is_busy\\(\\) \\(.*sss_user.cpp: sss_mb_exec_cmd: [0-9]+\\)");
}

using InterruptCore = MailboxCore;

TEST_P(InterruptCore, InterruptFaultsStopTheApp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        world_.inject(Fault(Call::wait).app(app_).status(ERR_IO));
        run();
      },
      "Assert fail: rc == 0 \\(.*: sss_mb_exec_cmd: ");
  // With the model's interrupt held back, the injected error event is what ends the wait. The wait
  // itself succeeds, so the check of the event bits fires and not the one on rc.
  EXPECT_DEATH(
      {
        hw_.mailbox.knobs().no_interrupt = true;
        world_.inject_error_event(app_, sss_mb_irq_handle);
        run();
      },
      "Assert fail: uevt.event & IPC_HANDLE_POLL_MSG \\(");
  EXPECT_DEATH(
      {
        hw_.mailbox.knobs().busy_after_command = 1;
        run();
      },
      "Assert fail: !sss_mb_is_busy\\(\\) \\(");
  EXPECT_DEATH(
      {
        world_.inject(Fault(Call::write).app(app_).status(ERR_IO));
        run();
      },
      "Assert fail: rc == 0 \\(");
}

// A completion without an interrupt leaves the app asleep in its wait; the app ends when that wait
// fails, never by polling on its own.
TEST_P(InterruptCore, AnInterruptThatNeverComesKeepsTheAppWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        hw_.mailbox.knobs().no_interrupt = true;
        AppId waiter = world_.start_app(
            Domain::security_core, "qor_keyforge", halden::testing::uuid_of(0x52),
            [] {
              sss_mb_init(kSssSfrRegion, kSssSfrSize, kSssMbRegion, kSssMbSize, kSssMbIrqName);
              sss_mb_begin(0, 0, 0);
              return int(sss_mb_exec_cmd(kTestCommand));
            },
            sss_manifest(hw_));
        if (!world_.wait_idle() || world_.wait_exit(waiter, 10) || hw_.mailbox.commands().size() != 1)
          std::_Exit(3);
        world_.inject(Fault(Call::wait).app(waiter).status(ERR_IO));
        world_.wait_exit(waiter);
      },
      "Assert fail: rc == 0 \\(");
}

// Words 4 to 7 are filled first so that an untouched word can be recognised. Bytes 1 to 4 make
// word 4, lowest byte first; the fifth goes alone into word 5 with zeros above it, and word 6
// keeps its filling.
TEST_P(MailboxCore, WriteFifoPacksTheTailIntoOneWord) {
  as_app([] {
    for (uint32_t i = 4; i < 8; ++i) sss_mb_write32(SSS_MB_CMD + 4 * i, 0xA5A5A5A5);
  });
  alignas(4) const uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(as_app([&] { return sss_write_fifo(4, data, sizeof data); }), 5u);
  EXPECT_EQ(hw_.mailbox.window_word(4), 0x04030201u);
  EXPECT_EQ(hw_.mailbox.window_word(5), 0x00000005u);
  EXPECT_EQ(hw_.mailbox.window_word(6), 0xA5A5A5A5u);
}

// Six bytes are all of word 4 and the low two of word 5, 0x55 and 0x66. The last two bytes of the
// buffer must keep 0xEE, so the driver may not store the tail as a whole word.
TEST_P(MailboxCore, ReadFifoWritesExactlyTheBytesAsked) {
  as_app([] {
    sss_mb_write32(SSS_MB_CMD + 16, 0x44332211);
    sss_mb_write32(SSS_MB_CMD + 20, 0x88776655);
  });
  alignas(4) std::array<uint8_t, 8> out;
  out.fill(0xEE);
  as_app([&] { sss_read_fifo(4, out.data(), 6); });
  EXPECT_EQ(out, (std::array<uint8_t, 8>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xEE, 0xEE}));
}

TEST_P(MailboxCore, MisalignedOrNullWindowBuffersStopTheApp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  alignas(4) uint8_t buf[12] = {};
  const char* text = "Assert fail: buf && is_ptr_u32_aligned\\(buf\\) \\(.*sss_user.cpp: ";
  EXPECT_DEATH(as_app([&] { sss_write_fifo(4, buf + 1, 4); }), std::string(text) + "sss_write_fifo: ");
  // A null buffer is refused even for a length of 0: the assertion does not depend on the length.
  EXPECT_DEATH(as_app([&] { sss_write_fifo(4, nullptr, 0); }), std::string(text) + "sss_write_fifo: ");
  EXPECT_DEATH(as_app([&] { sss_read_fifo(4, buf + 2, 4); }), std::string(text) + "sss_read_fifo: ");
}

TEST_P(MailboxCore, HealthyTrngIsCheckedOnceBeforeEachCommand) {
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(hw_.sfr.reads(kTrngTestStat), 2u);
  EXPECT_EQ(hw_.sfr.trng.reprogrammings(), 0u);
  EXPECT_FALSE(logged("sss-trng", ""));
}

TEST_P(MailboxCore, UnhealthyTrngIsReprogrammedUntilItRecovers) {
  hw_.sfr.trng.knobs().unhealthy_for = 3;
  hw_.sfr.trng.knobs().not_ready_reads = 2;
  hw_.sfr.trng.knobs().ready_reads_after_reprogram = 3;
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(hw_.sfr.trng.reprogrammings(), 3u);
  EXPECT_EQ(log_count("sss-trng", "Unexpected TRNG_TEST_STAT = 0x00000020\n"), 3u) << world_.logs();
  // The first check takes two not-ready reads and a ready one, 3 in all. Each of the three
  // reprogrammings then costs three not-ready reads and a ready one, 4 * 3 = 12.
  EXPECT_EQ(hw_.sfr.reads(kTrngStatus), 3u + 4u * 3u);  // every not-ready read waited out
  EXPECT_EQ(hw_.mailbox.commands().size(), 1u);
}

// Eleven log lines are the first check plus one after each of ten reprogrammings. With ten
// unhealthy results the check after the tenth reprogramming passes, and the command runs.
TEST_P(MailboxCore, TrngStillUnhealthyAfterTenReprogrammingsStopsTheApp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        hw_.sfr.trng.knobs().unhealthy_for = 11;
        run();
      },
      "(sss-trng: [0-9]+: Unexpected TRNG_TEST_STAT = 0x00000020\n){11}"
      "Assert fail: !rc \\(.*sss_trng.cpp: sss_assert_trng_health: [0-9]+\\)");
  hw_.sfr.trng.knobs().unhealthy_for = 10;  // the tenth reprogramming is the last one tried
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(hw_.sfr.trng.reprogrammings(), 10u);
}

TEST_P(MailboxCore, BoundedWaitsReturnOnceTheConditionHolds) {
  hw_.pka.hold_busy(3);
  hw_.sfr.clear_trace();
  as_app([] { sss_pka_sfr1_wait_for_value(1, 0); });
  EXPECT_EQ(hw_.sfr.reads(SSS_PKA_SFR1), 5u);  // three busy, the idle one, and the assertion's read

  // The hash wait takes any bit of the mask: the input-free bit alone ends a wait on 0x41, at its
  // first read and without a second one.
  as_app([] { sss_hash_status_wait_for_any_bit(sss_io_base, kHashInputFree | kHashDigestReady); });
  EXPECT_EQ(hw_.sfr.reads(kHashStatus), 1u);
}

// Plain function pointers, so the lambdas in the rows cannot capture: the model is passed to
// stall, and wait works on the driver's global base address.
struct TimeoutRow {
  const char* name;
  void (*stall)(QorSssHardware&);
  void (*wait)();
  const char* expected;
};

TEST_P(MailboxCore, EachBoundedWaitTimesOutOnVirtualTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each reading of the clock moves virtual time on by 1 ms, so a wait reaches its limit after a
  // finite number of polls without real delay.
  world_.set_gettime_step_ns(1000000);
  // The patterns hold the asserted condition with its macros expanded, register offsets included.
  // Rewriting a condition or an offset macro in the driver changes this text, even if the
  // behaviour stays the same.
  const TimeoutRow rows[] = {
      {"feeder", [](QorSssHardware& hw) { hw.sfr.feeder.knobs().never_done = true; },
       [] { sss_wait_for_feeder_dma(sss_io_base, 0x400); },
       "sss-wait: [0-9]+: DMA: op 0x00000000 timedout\nAssert fail: \\(mmio_read32\\(\\(volatile uint32_t "
       "\\*\\)\\(base \\+ \\(\\(0x0000\\) \\+ \\(0x018C\\)\\)\\)\\) & mask\\) == mask \\(.*sss_wait.cpp: "
       "sss_wait_for_feeder_dma: "},
      {"hash", [](QorSssHardware& hw) { hw.sfr.hash.knobs().digest_stall = true; },
       [] { sss_hash_status_wait_for_any_bit(sss_io_base, 0x40); },
       "sss-wait: [0-9]+: Waiting for HASH status=0x00000001 timedout\nAssert fail: "
       "\\(mmio_read32\\(\\(volatile "
       "uint32_t \\*\\)\\(base \\+ \\(\\(0x1000\\) \\+ \\(0x0010\\)\\)\\)\\) & mask\\) \\(.*: "
       "sss_hash_status_wait_for_any_bit: "},
      {"pka", [](QorSssHardware& hw) { hw.pka.hold_busy(UINT32_MAX); },
       [] { sss_pka_sfr1_wait_for_value(1, 0); },
       "sss-wait: [0-9]+: Waiting for PKA sfr1=0x00000001 timedout\nAssert fail: "
       "\\(mmio_read32\\(\\(volatile "
       "uint32_t \\*\\)\\(\\(\\(sss_io_base \\+ 0x00004000\\) \\+ 0x0004\\)\\)\\) & mask\\) == val \\(.*: "
       "sss_pka_sfr1_wait_for_value: "},
  };
  for (const TimeoutRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(
        {
          row.stall(hw_);
          as_app(row.wait);
        },
        row.expected);
  }
}

struct BoundRow {
  const char* name;
  int64_t bound_ns;
  void (*hold)(QorSssHardware&, uint32_t reads);  // the condition fails for that many reads
  void (*wait)();
  const char* timeout_log;
};

const BoundRow kBoundRows[] = {
    {"feeder", 1000000000, [](QorSssHardware& hw, uint32_t reads) { hw.sfr.feeder.hold_done(reads); },
     [] { sss_wait_for_feeder_dma(sss_io_base, 0x400); }, "DMA: op 0x00000000 timedout\n"},
    {"hash", 100000000, [](QorSssHardware& hw, uint32_t reads) { hw.sfr.hash.hold_input_busy(reads); },
     [] { sss_hash_status_wait_for_any_bit(sss_io_base, kHashInputFree); },
     "Waiting for HASH status=0x00000000 timedout\n"},
    {"pka", 100000000, [](QorSssHardware& hw, uint32_t reads) { hw.pka.hold_busy(reads); },
     [] { sss_pka_sfr1_wait_for_value(1, 0); }, "Waiting for PKA sfr1=0x00000001 timedout\n"},
};

// Each wait's bound on virtual time, each clock read moving it 1 ms: a condition that fails for as
// many reads as a wait makes up to its bound, and holds at the check after the time-out, ends the
// wait with its time-out line once the bound has passed, and not later than two clock reads after
// it. (A shorter bound gives up while the condition still fails and stops the app; a longer one
// sees the condition hold first and logs nothing.)
TEST_P(MailboxCore, EachBoundedWaitGivesUpAtItsBound) {
  constexpr int64_t kStepNs = 1000000;
  world_.set_gettime_step_ns(kStepNs);
  for (const BoundRow& row : kBoundRows) {
    SCOPED_TRACE(row.name);
    world_.clear_logs();
    row.hold(hw_, uint32_t(row.bound_ns / kStepNs) + 1);
    const int64_t before = world_.now_ns();
    as_app(row.wait);
    const int64_t waited = world_.now_ns() - before;
    EXPECT_TRUE(logged("sss-wait", row.timeout_log)) << world_.logs();
    EXPECT_GE(waited, row.bound_ns);
    EXPECT_LE(waited, row.bound_ns + 2 * kStepNs);
  }
}

// A clock that cannot be read is a time-out: the wait logs it at once and checks its condition a
// last time (here it holds by then) instead of polling without a bound.
TEST_P(MailboxCore, AFailingClockEndsEachBoundedWait) {
  for (const BoundRow& row : kBoundRows) {
    SCOPED_TRACE(row.name);
    world_.clear_logs();
    int id = world_.inject(Fault(Call::gettime).app(app_).times(0));
    row.hold(hw_, 1);
    as_app(row.wait);
    EXPECT_TRUE(logged("sss-wait", row.timeout_log)) << world_.logs();
    EXPECT_EQ(world_.hits(id), 1u);
    world_.clear_faults();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MailboxCore, ::testing::Values(Mode::interrupt, Mode::polled), mode_name);
// The alias gives these tests a suite name of their own on the same fixture class, which is what
// allows them to run in interrupt mode only.
INSTANTIATE_TEST_SUITE_P(Modes, InterruptCore, ::testing::Values(Mode::interrupt), mode_name);

}  // namespace
}  // namespace qsss_test
