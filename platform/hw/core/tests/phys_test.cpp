/*
 * Drives the simulated DMA layer from both ends: tests prepare host buffers, then act as the
 * device by reading and writing the physical addresses they got back. The active policy decides
 * whether a buffer comes back as one range, as one range per page or as an error, and it stays in
 * force until it is set again or `hw::reset()` runs. Each successful preparation stays outstanding
 * until a finish with the same address, length and flags. Outcomes are checked through return
 * codes, the outstanding count, the event log and the fault list, which `take_faults()` empties,
 * so each later count covers new faults only.
 */
#include "hw/phys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>

#include "hw/fault.h"
#include "hw/testing.h"

namespace {

class PhysTest : public hw::testing::HwTest {};

constexpr size_t kPage = hw::kDmaPageSize;
constexpr uint32_t kBoth = hw::kDmaToDevice | hw::kDmaFromDevice;
// Permits several ranges in one preparation; with `kBoth` alone, a buffer that would need more
// than one is refused.
constexpr uint32_t kData = kBoth | hw::kDmaMultiRange;

// Page-aligned memory filled with a counting pattern.
struct Pages {
  // `aligned_alloc` wants a size that is a multiple of the alignment, hence whole pages. The
  // factor 7 is odd, so 256 consecutive bytes all differ and a read shifted by a few bytes cannot
  // match.
  explicit Pages(size_t count)
      : size(count * kPage), bytes(static_cast<uint8_t*>(std::aligned_alloc(kPage, size))) {
    for (size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
  }
  ~Pages() { std::free(bytes); }
  // Must stay declared before `bytes`: members are initialised in declaration order, and the
  // allocation reads `size`.
  size_t size;
  uint8_t* bytes;
};

// Every byte of the buffer must be reachable through its ranges, in order.
void expect_ranges_cover(const uint8_t* buffer, size_t len, const hw::PhysRange* ranges, int count) {
  // Buffer position that the next range has to continue from; it advances by each range's size, so
  // swapped or overlapping ranges show up as wrong bytes.
  size_t done = 0;
  for (int i = 0; i < count; ++i) {
    EXPECT_GE(ranges[i].addr, hw::kDmaPhysBase);
    std::vector<uint8_t> got(ranges[i].size);
    // A failed assertion returns from this helper only, and the calling test carries on.
    ASSERT_TRUE(hw::phys_read(ranges[i].addr, got.data(), got.size()));
    EXPECT_EQ(0, memcmp(got.data(), buffer + done, got.size())) << "range " << i;
    done += ranges[i].size;
  }
  // Catches a list that stops short of the buffer's end or runs beyond it, even when the bytes
  // compared so far matched.
  EXPECT_EQ(done, len);
}

// One buffer placement under one policy, with the number of ranges it must produce. For example,
// offset 2 plus 0xFFFFF bytes ends at 0x100001, which is 256 pages of 4096 bytes and one byte
// more, so 257 ranges.
struct Layout {
  const char* name;
  hw::DmaPolicy policy;
  size_t offset;  // of the buffer within its first page
  size_t len;
  int ranges;
};

TEST_F(PhysTest, PreparationLayouts) {
  const Layout cases[] = {
      {"contiguous, one byte", hw::DmaPolicy::kContiguous, 0, 1, 1},
      {"contiguous, unaligned over four pages", hw::DmaPolicy::kContiguous, 5, 3 * kPage + 7, 1},
      {"split, exactly one page", hw::DmaPolicy::kSplitPerPage, 0, kPage, 1},
      {"split, two bytes across a page boundary", hw::DmaPolicy::kSplitPerPage, kPage - 1, 2, 2},
      {"split, unaligned 0xFFFFF bytes over 257 pages", hw::DmaPolicy::kSplitPerPage, 2, 0xFFFFF, 257},
      {"split, aligned five pages", hw::DmaPolicy::kSplitPerPage, 0, 5 * kPage, 5},
  };
  for (const Layout& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case an empty log and no leftover preparations; the policy is set afterwards
    // because a reset replaces it.
    hw::reset();
    hw::dma_set_policy(c.policy);
    // Two extra pages cover the division remainder and an offset of up to one page less a byte.
    // For 0xFFFFF bytes that is 255 + 2 = 257 pages, exactly what the offset of 2 needs.
    Pages mem(c.len / kPage + 2);
    uint8_t* buffer = mem.bytes + c.offset;
    // Room for more than the largest case, 257 ranges, so capacity never decides the result here.
    std::vector<hw::PhysRange> ranges(300);
    const int n = hw::dma_prepare(buffer, c.len, kData, ranges.data(), ranges.size());
    ASSERT_EQ(n, c.ranges);
    // The in-page offset survives, so physical alignment matches the buffer's.
    EXPECT_EQ(ranges[0].addr % kPage, c.offset);
    // Ranges after the first start on a page boundary, and no range may end where another begins,
    // whichever comes first in the list. A device that runs off one range therefore cannot slide
    // into the next unnoticed.
    for (int i = 1; i < n; ++i) {
      EXPECT_EQ(ranges[i].addr % kPage, 0u);
      for (int j = 0; j < n; ++j) {
        EXPECT_NE(ranges[j].addr + ranges[j].size, ranges[i].addr)
            << "ranges " << j << " and " << i << " adjacent";
      }
    }
    expect_ranges_cover(buffer, c.len, ranges.data(), n);
    EXPECT_EQ(hw::dma_outstanding(), 1u);
    EXPECT_EQ(hw::dma_finish(buffer, c.len, kData), 0);
    EXPECT_EQ(hw::dma_outstanding(), 0u);
  }
}

TEST_F(PhysTest, RangeCountIsBoundedByCapacityAndFlags) {
  Pages mem(4);
  hw::PhysRange ranges[4];
  hw::dma_set_policy(hw::DmaPolicy::kSplitPerPage);
  // Three pages but room for two; without the multi-range flag room for one.
  EXPECT_EQ(hw::dma_prepare(mem.bytes, 3 * kPage, kData, ranges, 2), hw::kDmaErrNotEnoughBuffer);
  // Capacity for four does not help: two pages need two ranges, and the flags allow one.
  EXPECT_EQ(hw::dma_prepare(mem.bytes, 2 * kPage, kBoth, ranges, 4), hw::kDmaErrNotEnoughBuffer);
  // A refused preparation leaves nothing behind that would have to be finished.
  EXPECT_EQ(hw::dma_outstanding(), 0u);
  // One page needs one range whatever the flags (a descriptor table).
  ASSERT_EQ(hw::dma_prepare(mem.bytes, kPage, kBoth, ranges, 4), 1);
  EXPECT_EQ(hw::dma_finish(mem.bytes, kPage, kBoth), 0);
  // Under this policy three pages still form one range, so neither the missing flag nor a capacity
  // of one matters.
  hw::dma_set_policy(hw::DmaPolicy::kContiguous);
  ASSERT_EQ(hw::dma_prepare(mem.bytes, 3 * kPage, kBoth, ranges, 1), 1);
  EXPECT_EQ(ranges[0].size, 3 * kPage);
  EXPECT_EQ(hw::dma_finish(mem.bytes, 3 * kPage, kBoth), 0);
}

// Each case spoils one argument of an otherwise acceptable call, so the refusal can be pinned on
// that argument. The wrapping case starts 8 bytes below the top of the address space, and 16 bytes
// from there would end at address 8.
TEST_F(PhysTest, InvalidPreparationsAreRefused) {
  Pages mem(1);
  hw::PhysRange range;
  struct Case {
    const char* name;
    void* va;
    size_t len;
    uint32_t flags;
    hw::PhysRange* out;
    size_t capacity;
  } const cases[] = {
      {"null buffer", nullptr, 16, kBoth, &range, 1},
      {"zero length", mem.bytes, 0, kBoth, &range, 1},
      {"null output", mem.bytes, 16, kBoth, nullptr, 1},
      {"zero capacity", mem.bytes, 16, kBoth, &range, 0},
      {"unknown flag bit", mem.bytes, 16, kBoth | 0x8, &range, 1},
      {"no direction", mem.bytes, 16, hw::kDmaMultiRange, &range, 1},
      {"wrapping range", reinterpret_cast<void*>(UINTPTR_MAX - 7), 16, kBoth, &range, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hw::dma_prepare(c.va, c.len, c.flags, c.out, c.capacity), hw::kDmaErrInvalidArgs);
  }
  EXPECT_EQ(hw::dma_outstanding(), 0u);
  const std::vector<hw::DmaEvent> log = hw::dma_log();
  // Refused calls are logged as well, one event per case, with the error as status and no ranges.
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0].status, hw::kDmaErrInvalidArgs);
  EXPECT_TRUE(log[0].ranges.empty());
}

TEST_F(PhysTest, ForcedFailureUntilReset) {
  Pages mem(1);
  hw::PhysRange range;
  hw::dma_set_policy(hw::DmaPolicy::kFail);
  EXPECT_EQ(hw::dma_prepare(mem.bytes, 64, kBoth, &range, 1), hw::kDmaErrNoMemory);
  // The optional second argument replaces the default out-of-memory code, and `dma_prepare`
  // returns it unchanged.
  hw::dma_set_policy(hw::DmaPolicy::kFail, -33);
  EXPECT_EQ(hw::dma_prepare(mem.bytes, 64, kBoth, &range, 1), -33);
  EXPECT_EQ(hw::dma_outstanding(), 0u);
  // Reset also drops the failure policy, so the same call succeeds again.
  hw::reset();
  EXPECT_EQ(hw::dma_prepare(mem.bytes, 64, kBoth, &range, 1), 1);
  EXPECT_EQ(hw::dma_finish(mem.bytes, 64, kBoth), 0);
}

TEST_F(PhysTest, FinishMustMatchAnOutstandingPreparation) {
  Pages mem(1);
  hw::PhysRange a, b;
  ASSERT_EQ(hw::dma_prepare(mem.bytes, 64, hw::kDmaToDevice, &a, 1), 1);
  ASSERT_EQ(hw::dma_prepare(mem.bytes, 64, hw::kDmaFromDevice, &b, 1), 1);  // the same buffer again
  // Two live preparations of one buffer get separate addresses, so each keeps its own direction
  // and lifetime.
  EXPECT_NE(a.addr, b.addr);

  EXPECT_EQ(hw::dma_finish(mem.bytes, 64, kBoth), hw::kDmaErrInvalidArgs);             // flags of neither
  EXPECT_EQ(hw::dma_finish(mem.bytes, 32, hw::kDmaToDevice), hw::kDmaErrInvalidArgs);  // other length
  EXPECT_EQ(hw::dma_finish(mem.bytes + 8, 64, hw::kDmaToDevice), hw::kDmaErrInvalidArgs);
  const std::vector<hw::Fault> faults = hw::take_faults();
  ASSERT_EQ(faults.size(), 3u);
  // Right address and length with wrong flags is reported as a flags mismatch; a different length
  // or start address counts as unknown.
  EXPECT_EQ(faults[0].kind, hw::FaultKind::kDmaFlagsMismatch);
  EXPECT_EQ(faults[1].kind, hw::FaultKind::kDmaFinishUnknown);
  EXPECT_EQ(faults[2].kind, hw::FaultKind::kDmaFinishUnknown);
  // The three rejected calls ended neither preparation.
  EXPECT_EQ(hw::dma_outstanding(), 2u);

  // The later preparation is finished by its own flags; the earlier stays readable.
  EXPECT_EQ(hw::dma_finish(mem.bytes, 64, hw::kDmaFromDevice), 0);
  uint8_t byte = 0;
  EXPECT_TRUE(hw::phys_read(a.addr, &byte, 1));
  EXPECT_EQ(byte, mem.bytes[0]);
  EXPECT_EQ(hw::dma_finish(mem.bytes, 64, hw::kDmaToDevice), 0);
  EXPECT_EQ(hw::dma_finish(mem.bytes, 64, hw::kDmaToDevice), hw::kDmaErrInvalidArgs);  // twice
  EXPECT_EQ(hw::take_faults().size(), 1u);

  const std::vector<hw::DmaEvent> log = hw::dma_log();
  // Two preparations, three rejected finishes, two good ones and the repeated one make eight.
  // Entry 5 is thus the first successful finish, the one from the device.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_FALSE(log[0].finish);
  ASSERT_EQ(log[0].ranges.size(), 1u);
  EXPECT_EQ(log[0].ranges[0].addr, a.addr);
  EXPECT_TRUE(log[5].finish);
  EXPECT_EQ(log[5].status, 0);
  EXPECT_EQ(log[5].flags, hw::kDmaFromDevice);
}

TEST_F(PhysTest, ModelAccessOutsidePreparedMemoryFaults) {
  Pages mem(3);
  hw::PhysRange to_dev, from_dev, split[2];
  ASSERT_EQ(hw::dma_prepare(mem.bytes, 64, hw::kDmaToDevice, &to_dev, 1), 1);
  ASSERT_EQ(hw::dma_prepare(mem.bytes + kPage, 64, hw::kDmaFromDevice, &from_dev, 1), 1);
  hw::dma_set_policy(hw::DmaPolicy::kSplitPerPage);
  // Starts 8 bytes before a page boundary, so the 16 bytes split into two ranges of 8.
  ASSERT_EQ(hw::dma_prepare(mem.bytes + 2 * kPage - 8, 16, kData, split, 2), 2);

  std::vector<uint8_t> before(mem.bytes, mem.bytes + mem.size);
  uint8_t buf[32];
  // Each access must fail with exactly one fault of the given kind. An access has to lie wholly
  // inside one range: reading 8 bytes at offset 60 of a 64-byte range would end at 68, and 16
  // bytes from the first split range would need the second as well. The lambdas capture by
  // reference, so they share `buf`.
  struct Case {
    const char* name;
    std::function<bool()> access;
    hw::FaultKind kind;
  } const cases[] = {
      {"read below every preparation", [&] { return hw::phys_read(0x2000, buf, 4); },
       hw::FaultKind::kPhysUnmapped},
      {"address without its high word", [&] { return hw::phys_read(to_dev.addr & 0xFFFFFFFFu, buf, 4); },
       hw::FaultKind::kPhysUnmapped},
      {"read running past a range", [&] { return hw::phys_read(to_dev.addr + 60, buf, 8); },
       hw::FaultKind::kPhysUnmapped},
      {"read across two split ranges", [&] { return hw::phys_read(split[0].addr, buf, 16); },
       hw::FaultKind::kPhysUnmapped},
      {"write of memory prepared towards the device", [&] { return hw::phys_write(to_dev.addr, buf, 4); },
       hw::FaultKind::kPhysDirection},
      {"read of memory prepared from the device", [&] { return hw::phys_read(from_dev.addr, buf, 4); },
       hw::FaultKind::kPhysDirection},
      {"wrapping address", [&] { return hw::phys_read(UINT64_MAX - 1, buf, 4); },
       hw::FaultKind::kPhysUnmapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled with a non-zero value before every access, so that zeros found after the loop must
    // come from the last failed read.
    memset(buf, 0x5A, sizeof buf);
    EXPECT_FALSE(c.access());
    const std::vector<hw::Fault> faults = hw::take_faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kind, c.kind);
  }
  EXPECT_EQ(buf[0], 0u) << "a failed read leaves the buffer zeroed";
  EXPECT_EQ(before, std::vector<uint8_t>(mem.bytes, mem.bytes + mem.size)) << "a failed write wrote";

  // The allowed directions work, and a finished buffer is gone at once.
  const uint8_t word[4] = {9, 8, 7, 6};
  EXPECT_TRUE(hw::phys_write(from_dev.addr + 4, word, 4));
  EXPECT_EQ(0, memcmp(mem.bytes + kPage + 4, word, 4));
  // The second split range begins at the page boundary, 8 bytes into the prepared buffer.
  EXPECT_TRUE(hw::phys_read(split[1].addr, buf, 8));
  EXPECT_EQ(0, memcmp(buf, mem.bytes + 2 * kPage, 8));
  // A read of zero bytes at a valid address succeeds.
  EXPECT_TRUE(hw::phys_read(to_dev.addr, buf, 0));
  ASSERT_EQ(hw::dma_finish(mem.bytes, 64, hw::kDmaToDevice), 0);
  EXPECT_FALSE(hw::phys_read(to_dev.addr, buf, 4));
  EXPECT_EQ(hw::take_faults().at(0).kind, hw::FaultKind::kPhysUnmapped);
  EXPECT_EQ(hw::dma_finish(mem.bytes + kPage, 64, hw::kDmaFromDevice), 0);
  EXPECT_EQ(hw::dma_finish(mem.bytes + 2 * kPage - 8, 16, kData), 0);
}

TEST_F(PhysTest, PhysicalAddressesAreNeverHandedOutTwice) {
  Pages mem(2);
  hw::PhysRange first, second;
  ASSERT_EQ(hw::dma_prepare(mem.bytes, 2 * kPage, kBoth, &first, 1), 1);
  ASSERT_EQ(hw::dma_finish(mem.bytes, 2 * kPage, kBoth), 0);
  ASSERT_EQ(hw::dma_prepare(mem.bytes, 2 * kPage, kBoth, &second, 1), 1);
  // Two pages were prepared and finished, yet the next address must lie at least one whole page
  // past their end.
  EXPECT_GE(second.addr, first.addr + first.size + kPage) << "stale addresses must not come back, nor touch";
  uint8_t byte;
  EXPECT_FALSE(hw::phys_read(first.addr, &byte, 1));
  // Takes the fault that the stale read has just recorded.
  hw::take_faults();
  EXPECT_EQ(hw::dma_finish(mem.bytes, 2 * kPage, kBoth), 0);
}

TEST_F(PhysTest, RegisteredRanges) {
  std::vector<uint8_t> carve(1024);
  std::iota(carve.begin(), carve.end(), 0);
  // Occupies 0x800 to 0xBFF. The refusals below probe its edges: 0xBFF is its last byte, and 0x400
  // plus 0x401 bytes reaches 0x800, its first.
  ASSERT_TRUE(hw::phys_register(0x800, carve.data(), carve.size()));
  EXPECT_FALSE(hw::phys_register(0xBFF, carve.data(), 4)) << "overlap";
  EXPECT_FALSE(hw::phys_register(0x400, carve.data(), 0x401)) << "overlap from below";
  EXPECT_FALSE(hw::phys_register(hw::kDmaPhysBase + 0x1000, carve.data(), 16)) << "inside the DMA space";
  EXPECT_FALSE(hw::phys_register(hw::kDmaPhysBase - 8, carve.data(), 16)) << "into the DMA space";
  EXPECT_FALSE(hw::phys_register(UINT64_MAX - 3, carve.data(), 16)) << "wraps";
  EXPECT_FALSE(hw::phys_register(0x10000, nullptr, 16));
  EXPECT_TRUE(hw::phys_register(0xC00, carve.data(), 4)) << "adjacent is fine";

  uint8_t buf[8];
  ASSERT_TRUE(hw::phys_read(0x800 + 100, buf, sizeof buf));
  EXPECT_EQ(buf[0], 100);
  const uint8_t patch[2] = {0xEE, 0xFF};
  ASSERT_TRUE(hw::phys_write(0x800 + 1022, patch, 2));
  // The write landed in the caller's own vector: a registration refers to that memory, which must
  // therefore outlive it.
  EXPECT_EQ(carve[1023], 0xFF);
  // 1020 + 8 is 1028, four bytes into the registration at 0xC00. Adjacent registrations are not
  // joined for one access.
  EXPECT_FALSE(hw::phys_read(0x800 + 1020, buf, 8)) << "runs off the end into the next registration";
  // Only the failed read counts; the refused registrations above recorded no fault.
  EXPECT_EQ(hw::take_faults().size(), 1u);

  EXPECT_TRUE(hw::phys_unregister(0x800));
  // The start address no longer names a registration, so this returns false, again without a
  // fault.
  EXPECT_FALSE(hw::phys_unregister(0x800));
  EXPECT_FALSE(hw::phys_read(0x800, buf, 1));
  EXPECT_EQ(hw::take_faults().size(), 1u);
  hw::reset();  // drops the rest
  EXPECT_FALSE(hw::phys_read(0xC00, buf, 1));
  EXPECT_EQ(hw::take_faults().size(), 1u);
}

}  // namespace
