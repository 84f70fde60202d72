// The hardware core end to end: a small driver runs the toy engine through a register window,
// prepared memory and its interrupt line, and the core catches the driver faults it is made to
// commit.

#include "toy_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "hw/fault.h"
#include "hw/irq.h"
#include "hw/mmio.h"
#include "hw/phys.h"
#include "hw/testing.h"

namespace {

constexpr size_t kPage = hw::kDmaPageSize;

// Mistakes that `copy` can be told to make, one at a time.
enum class Bug {
  kNone,
  kFinishBeforeStart,  // ends the preparations before the engine runs
  kDropHighWord,       // programs only the low half of each address
  kWrongDirection,     // prepares the destination towards the device
  kFirstRangeOnly,     // hands the engine the first range with the whole length
};

// A driver as firmware would write it: prepare, describe, start, poll, acknowledge, finish.
class ToyDriver {
 public:
  // One page-aligned page needs a single range under either policy. It holds two lists of 64
  // entries of 16 bytes: the source's at byte 0, the destination's at byte 1024.
  explicit ToyDriver(uintptr_t base)
      : base_(base), table_(static_cast<uint32_t*>(std::aligned_alloc(kPage, kPage))) {}
  ~ToyDriver() { std::free(table_); }

  // Returns 0 on success, -20 when the engine reports an error, -13 when it never completes, or
  // the code of a failed preparation. Buffers are prepared before any register is touched, so a
  // failed preparation causes no register access.
  int copy(uint8_t* src, uint8_t* dst, uint32_t len, uint8_t key, Bug bug, bool irq = false) {
    hw::PhysRange src_ranges[toy::kMaxEntries], dst_ranges[toy::kMaxEntries];
    const uint32_t dst_dir = bug == Bug::kWrongDirection ? hw::kDmaToDevice : hw::kDmaFromDevice;
    const int src_n =
        hw::dma_prepare(src, len, hw::kDmaToDevice | hw::kDmaMultiRange, src_ranges, toy::kMaxEntries);
    if (src_n < 0) {
      return src_n;
    }
    const int dst_n = hw::dma_prepare(dst, len, dst_dir | hw::kDmaMultiRange, dst_ranges, toy::kMaxEntries);
    if (dst_n < 0) {
      // The source is already prepared at this point and has to be ended before leaving.
      hw::dma_finish(src, len, hw::kDmaToDevice | hw::kDmaMultiRange);
      return dst_n;
    }
    // CTRL has one list bit for both sides, so if either buffer is split, both are described by
    // lists, the other perhaps with a single entry.
    const bool list = (src_n > 1 || dst_n > 1) && bug != Bug::kFirstRangeOnly;
    uint64_t src_pa = src_ranges[0].addr, dst_pa = dst_ranges[0].addr;
    hw::PhysRange table_range{};
    if (list) {
      describe(table_, src_ranges, src_n);
      describe(table_ + 4 * toy::kMaxEntries, dst_ranges, dst_n);
      if (hw::dma_prepare(table_, kPage, hw::kDmaToDevice, &table_range, 1) != 1) {
        return -5;
      }
      src_pa = table_range.addr;
      // 16 bytes times 64 entries is 1024, the same place as word 256 of the table, where the
      // destination list was written.
      dst_pa = table_range.addr + 16 * toy::kMaxEntries;
    }
    // Each finish repeats the flags of its preparation, `dst_dir` included, since a mismatch would
    // be rejected and leave the buffer outstanding.
    auto finish_all = [&] {
      hw::dma_finish(src, len, hw::kDmaToDevice | hw::kDmaMultiRange);
      hw::dma_finish(dst, len, dst_dir | hw::kDmaMultiRange);
      if (list) {
        hw::dma_finish(table_, kPage, hw::kDmaToDevice);
      }
    };

    const auto hi = [bug](uint64_t pa) {
      return bug == Bug::kDropHighWord ? 0u : static_cast<uint32_t>(pa >> 32);
    };
    mmio_write32(base_ + toy::kKey, key);
    mmio_write32(base_ + toy::kLen, len);
    mmio_write32(base_ + toy::kSrcLo, static_cast<uint32_t>(src_pa));
    mmio_write32(base_ + toy::kSrcHi, hi(src_pa));
    mmio_write32(base_ + toy::kDstLo, static_cast<uint32_t>(dst_pa));
    mmio_write32(base_ + toy::kDstHi, hi(dst_pa));
    if (bug == Bug::kFinishBeforeStart) {
      finish_all();
    }
    // Has to be the last of the setup writes: with a poll count of zero the engine runs the entire
    // pass inside this one, using the registers as they stand.
    mmio_write32(base_ + toy::kCtrl,
                 toy::kCtrlStart | (list ? toy::kCtrlList : 0) | (irq ? toy::kCtrlIrqEnable : 0));

    // Stays in place if neither done nor error appears within 1000 polls.
    int rc = -13;
    for (int poll = 0; poll < 1000; ++poll) {
      const uint32_t status = mmio_read32(base_ + toy::kStatus);
      if ((status & (toy::kStatusDone | toy::kStatusError)) != 0) {
        rc = (status & toy::kStatusError) != 0 ? -20 : 0;
        break;
      }
    }
    // Writing both bits clears whichever is set, which also lowers the interrupt line.
    mmio_write32(base_ + toy::kStatus, toy::kStatusDone | toy::kStatusError);
    // The ranges must stay prepared until the engine is done with them, so the normal finish waits
    // for the end of polling.
    if (bug != Bug::kFinishBeforeStart) {
      finish_all();
    }
    return rc;
  }

 private:
  static void describe(uint32_t* entries, const hw::PhysRange* ranges, int count) {
    for (int i = 0; i < count; ++i) {
      uint32_t* e = entries + 4 * i;
      e[0] = static_cast<uint32_t>(ranges[i].addr);
      e[1] = static_cast<uint32_t>(ranges[i].addr >> 32);
      e[2] = static_cast<uint32_t>(ranges[i].size);
      // Only the final entry carries the end flag; the engine rejects a list that lacks it.
      e[3] = i + 1 == count ? toy::kEntryLast : 0;
    }
  }

  uintptr_t base_;
  uint32_t* table_;
};

// The engine mapped at a window, with page-aligned source and destination memory.
class ToyEngineTest : public hw::testing::HwTest {
 protected:
  static constexpr size_t kBufferPages = 8;

  void SetUp() override {
    HwTest::SetUp();
    base_ = hw::mmio_map(engine_, toy::kWindowSize);
    ASSERT_NE(base_, 0u);
    src_ = static_cast<uint8_t*>(std::aligned_alloc(kPage, kBufferPages * kPage));
    dst_ = static_cast<uint8_t*>(std::aligned_alloc(kPage, kBufferPages * kPage));
    // `i * 13` alone repeats every 256 bytes, so all pages would look the same. The slow `i / 251`
    // term makes them differ, and data taken from the wrong page is noticed.
    for (size_t i = 0; i < kBufferPages * kPage; ++i) {
      src_[i] = static_cast<uint8_t>(i * 13 + i / 251);
    }
    memset(dst_, 0, kBufferPages * kPage);
  }
  void TearDown() override {
    // The window goes first, while the engine behind it still exists; members are destroyed only
    // after this method.
    hw::mmio_unmap(base_);
    std::free(src_);
    std::free(dst_);
    HwTest::TearDown();
  }

  bool dst_untouched() const {
    for (size_t i = 0; i < kBufferPages * kPage; ++i) {
      if (dst_[i] != 0) {
        return false;
      }
    }
    return true;
  }

  toy::Engine engine_;
  uintptr_t base_ = 0;
  uint8_t* src_ = nullptr;
  uint8_t* dst_ = nullptr;
};

// In the last case the source starts at offset 100 and the destination at 4000, so their first
// pieces are 3996 and 96 bytes. The two lists share no boundaries, which shows that the engine
// walks them independently.
TEST_F(ToyEngineTest, CopiesThroughPreparedMemory) {
  struct Case {
    const char* name;
    hw::DmaPolicy policy;
    size_t src_offset, dst_offset, len;
    size_t src_ranges;
  } const cases[] = {
      {"contiguous, small", hw::DmaPolicy::kContiguous, 0, 0, 16, 1},
      {"contiguous, unaligned over pages", hw::DmaPolicy::kContiguous, 5, 3, 3 * kPage + 7, 1},
      {"split, one page", hw::DmaPolicy::kSplitPerPage, 0, 0, kPage, 1},
      {"split, unaligned over pages", hw::DmaPolicy::kSplitPerPage, 100, 4000, 5 * kPage + 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log and faults of the previous case; the window mapped in `SetUp` stays usable.
    hw::reset();
    memset(dst_, 0, kBufferPages * kPage);
    hw::dma_set_policy(c.policy);
    ToyDriver driver(base_);
    ASSERT_EQ(
        driver.copy(src_ + c.src_offset, dst_ + c.dst_offset, static_cast<uint32_t>(c.len), 0x3C, Bug::kNone),
        0)
        << hw::testing::describe_faults();
    for (size_t i = 0; i < c.len; ++i) {
      ASSERT_EQ(dst_[c.dst_offset + i], src_[c.src_offset + i] ^ 0x3C) << "byte " << i;
    }
    EXPECT_EQ(dst_[c.dst_offset + c.len], 0) << "wrote past the destination";
    // The source is prepared first, so event 0 is its preparation.
    EXPECT_EQ(hw::dma_log().at(0).ranges.size(), c.src_ranges);
    EXPECT_EQ(hw::dma_outstanding(), 0u);
    EXPECT_EQ(hw::fault_count(), 0u) << hw::testing::describe_faults();
  }
}

TEST_F(ToyEngineTest, PollsAreCountedAndFoldedInTheTrace) {
  engine_.complete_after_polls(5);
  ToyDriver driver(base_);
  ASSERT_EQ(driver.copy(src_, dst_, 64, 1, Bug::kNone), 0);
  // The count covers every read, although the trace folds equal neighbours into one entry.
  EXPECT_EQ(engine_.reads(toy::kStatus), 5u);
  const std::vector<hw::Access> trace = engine_.trace();
  ASSERT_GE(trace.size(), 3u);
  // ... CTRL start, four busy polls as one entry, the done poll, the acknowledgement.
  const hw::Access& busy = trace[trace.size() - 3];
  EXPECT_EQ(busy.offset, toy::kStatus);
  EXPECT_EQ(busy.value, toy::kStatusBusy);
  EXPECT_EQ(busy.count, 4u);
  EXPECT_EQ(trace[trace.size() - 2].value, toy::kStatusDone);
  EXPECT_TRUE(trace.back().write);
  EXPECT_EQ(trace[trace.size() - 4].offset, toy::kCtrl);
  EXPECT_EQ(engine_.passes(), 1u);
}

TEST_F(ToyEngineTest, InterruptFollowsTheDonePendingBit) {
  int raised = 0;
  bool pending_in_callback = false;
  uint64_t sub = 0;
  // The callback captures `sub` by reference because the id is known only once this call returns;
  // the interrupt comes later, during `copy`.
  sub = hw::irq_subscribe("toy_irq", [&] {
    raised++;
    pending_in_callback = hw::irq_pending(sub);
  });
  ASSERT_NE(sub, 0u);
  ToyDriver driver(base_);
  ASSERT_EQ(driver.copy(src_, dst_, 32, 7, Bug::kNone, /*irq=*/true), 0);
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(pending_in_callback);
  EXPECT_FALSE(hw::irq_pending(sub)) << "acknowledging STATUS lowers the line";
  // Without the enable bit the pass still completes, but the line is not raised and the count
  // stays at 1.
  ASSERT_EQ(driver.copy(src_, dst_, 32, 7, Bug::kNone, /*irq=*/false), 0);
  EXPECT_EQ(raised, 1);
  hw::irq_unsubscribe(sub);
}

// Each mistake must end in an engine error and exactly one fault, since the engine gives up at its
// first refused access. With the wrong direction, the source is read and the write is refused.
// With only the first range, LEN asks for two pages from a range of one.
TEST_F(ToyEngineTest, DriverFaultsAreCaught) {
  struct Case {
    const char* name;
    Bug bug;
    hw::DmaPolicy policy;
    hw::FaultKind kind;
  } const cases[] = {
      {"finish before start", Bug::kFinishBeforeStart, hw::DmaPolicy::kContiguous,
       hw::FaultKind::kPhysUnmapped},
      {"high address word dropped", Bug::kDropHighWord, hw::DmaPolicy::kContiguous,
       hw::FaultKind::kPhysUnmapped},
      {"destination prepared the wrong way", Bug::kWrongDirection, hw::DmaPolicy::kContiguous,
       hw::FaultKind::kPhysDirection},
      {"split buffer treated as contiguous", Bug::kFirstRangeOnly, hw::DmaPolicy::kSplitPerPage,
       hw::FaultKind::kPhysUnmapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hw::reset();
    hw::dma_set_policy(c.policy);
    ToyDriver driver(base_);
    EXPECT_EQ(driver.copy(src_, dst_, 2 * kPage, 0x11, c.bug), -20);
    const std::vector<hw::Fault> faults = hw::take_faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kind, c.kind) << faults[0].message;
    EXPECT_TRUE(dst_untouched());
    // Even the faulty runs finish what they prepared.
    EXPECT_EQ(hw::dma_outstanding(), 0u);
  }
}

TEST_F(ToyEngineTest, FailedPreparationNeverStartsTheEngine) {
  hw::dma_set_policy(hw::DmaPolicy::kFail, -9);
  ToyDriver driver(base_);
  // The preparation's code comes back from `copy` as it is, and no register has been written by
  // then.
  EXPECT_EQ(driver.copy(src_, dst_, 64, 0, Bug::kNone), -9);
  EXPECT_EQ(engine_.passes(), 0u);
  EXPECT_TRUE(engine_.trace().empty());
}

// Three accesses are misuse: writing the read-only ID, reading the unknown offset 0x40 and setting
// a reserved CTRL bit. Reading ID is allowed, and 0x80 lacks the start bit, so no pass runs.
TEST_F(ToyEngineTest, ModelReportsItsOwnMisuse) {
  mmio_write32(base_ + toy::kId, 0);
  EXPECT_EQ(mmio_read32(base_ + toy::kId), toy::kIdValue);
  mmio_read32(base_ + 0x40);
  mmio_write32(base_ + toy::kCtrl, 0x80);
  const std::vector<hw::Fault> faults = hw::take_faults();
  ASSERT_EQ(faults.size(), 3u);
  for (const hw::Fault& f : faults) {
    EXPECT_EQ(f.kind, hw::FaultKind::kModel);
    // Searching backwards from position 0 can match only at the very start, so this tests for the
    // device's name as a prefix.
    EXPECT_EQ(f.message.rfind("toy: ", 0), 0u) << f.message;
  }
}

}  // namespace
