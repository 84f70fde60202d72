/*
 * Tests mapped register windows from the driver's side: an access to a window address must reach
 * the device behind it, and a wrong one must become a fault. The targets are Scratch, which takes
 * 32-bit accesses only, and hw::MemoryDevice, which holds bytes. Tests that provoke faults take
 * them before they end, because HwTest fails on leftovers. Windows from map() are unmapped in
 * TearDown; tests that call hw::mmio_map directly unmap their own.
 */
#include "hw/mmio.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "hw/fault.h"
#include "hw/testing.h"

namespace {

using hw::testing::HwTest;

// Answers reads with a value derived from the offset and remembers the last write; 32-bit only.
class Scratch : public hw::Device {
 public:
  // Passes only a name and so keeps the default access rules, which refuse byte, 64-bit and
  // unaligned accesses in the misuse test below.
  Scratch() : hw::Device("scratch") {}
  // Offset 0x10 reads as 0xA5000010.
  uint64_t read(uint64_t offset, unsigned) override { return 0xA5000000u | offset; }
  void write(uint64_t offset, uint64_t value, unsigned) override {
    last_offset = offset;
    last_value = value;
    calls++;
  }
  uint64_t last_offset = 0;
  uint64_t last_value = 0;
  // Counts writes only.
  int calls = 0;
};

constexpr size_t kWindow = 0x100;

class MmioTest : public HwTest {
 protected:
  void TearDown() override {
    // Done before HwTest::TearDown checks for faults, so a fault from unmapping still fails the
    // test.
    for (uintptr_t base : bases_) {
      hw::mmio_unmap(base);
    }
    HwTest::TearDown();
  }
  uintptr_t map(hw::Device& device, size_t len = kWindow) {
    uintptr_t base = hw::mmio_map(device, len);
    // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void.
    EXPECT_NE(base, 0u);
    bases_.push_back(base);
    return base;
  }
  std::vector<uintptr_t> bases_;
};

TEST_F(MmioTest, WindowsRouteToTheirDevice) {
  hw::MemoryDevice a("a", kWindow);
  hw::MemoryDevice b("b", kWindow);
  // Later compared as a difference, so windows that already exist do not matter.
  const size_t before = hw::mmio_windows();
  const uintptr_t a1 = map(a);
  const uintptr_t a2 = map(a);
  const uintptr_t b1 = map(b);
  EXPECT_EQ(hw::mmio_windows(), before + 3);
  for (uintptr_t x : {a1, a2, b1}) {
    for (uintptr_t y : {a1, a2, b1}) {
      // Two windows may touch but not overlap, hence <= on both sides.
      EXPECT_TRUE(x == y || x + kWindow <= y || y + kWindow <= x) << "windows overlap";
    }
  }

  mmio_write32(a1 + 0x10, 0x11223344);
  mmio_write32(b1 + 0x10, 0x55667788);
  EXPECT_EQ(mmio_read32(a2 + 0x10), 0x11223344u);  // a second window shows the same model
  EXPECT_EQ(mmio_read32(b1 + 0x10), 0x55667788u);
  EXPECT_EQ(a.word(0x10), 0x11223344u);

  // The pointer forms reach the same registers as the integer forms.
  mmio_write32(reinterpret_cast<volatile uint32_t*>(a1 + 0x20), 0xCAFEF00D);
  EXPECT_EQ(mmio_read32(a1 + 0x20), 0xCAFEF00Du);
  EXPECT_EQ(mmio_read32(reinterpret_cast<const volatile uint32_t*>(a2 + 0x20)), 0xCAFEF00Du);
}

TEST_F(MmioTest, EveryWidthIsLittleEndian) {
  hw::MemoryDevice mem("mem", kWindow);
  const uintptr_t base = map(mem);
  // The bytes count up from 01 at offset 8, so each narrower read shows which ones it got: offsets
  // 10 and 11 hold 03 and 04, read as 0x0403.
  mmio_write64(base + 8, 0x0807060504030201ull);
  EXPECT_EQ(mmio_read8(base + 8), 0x01);
  EXPECT_EQ(mmio_read8(base + 15), 0x08);
  EXPECT_EQ(mmio_read16(base + 10), 0x0403);
  EXPECT_EQ(mmio_read32(base + 12), 0x08070605u);
  mmio_write8(base + 9, 0xEE);
  mmio_write16(base + 14, 0xBBAA);
  // From offset 8 up the bytes are now 01 EE 03 04 05 06 AA BB.
  EXPECT_EQ(mmio_read64(base + 8), 0xBBAA06050403EE01ull);
}

TEST_F(MmioTest, DirectDereferenceOfAWindowCrashes) {
  // This style runs the test binary afresh for the child instead of continuing from a fork, which
  // matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Scratch dev;
  const uintptr_t base = map(dev);
  // volatile keeps the compiler from dropping a load whose result is not used.
  EXPECT_DEATH((void)*reinterpret_cast<volatile uint32_t*>(base + 4), "");
  EXPECT_EQ(dev.calls, 0);
}

TEST_F(MmioTest, TraceKeepsOrderAndFoldsRepeatedReads) {
  hw::MemoryDevice mem("mem", kWindow);
  const uintptr_t base = map(mem);
  mmio_write32(base + 4, 7);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(mmio_read32(base + 4), 7u);
  }
  mem.store32(4, 8);  // the model's own change: the next read is a new entry
  EXPECT_EQ(mmio_read32(base + 4), 8u);
  // A write between two reads ends the run, so the read after it gets its own entry.
  mmio_write8(base + 4, 9);
  EXPECT_EQ(mmio_read32(base + 4), 9u);
  EXPECT_EQ(mmio_read32(base + 8), 0u);
  EXPECT_EQ(mmio_read32(base + 8), 0u);

  const std::vector<hw::Access> trace = mem.trace();
  struct Want {
    uint64_t offset, value;
    uint8_t size;
    bool write;
    uint64_t count;
  };
  // Nine accesses make six entries: the three equal reads at offset 4 fold into one, and so do the
  // two at offset 8.
  const Want want[] = {{4, 7, 4, true, 1}, {4, 7, 4, false, 3}, {4, 8, 4, false, 1},
                       {4, 9, 1, true, 1}, {4, 9, 4, false, 1}, {8, 0, 4, false, 2}};
  ASSERT_EQ(trace.size(), std::size(want));
  for (size_t i = 0; i < trace.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(trace[i].offset, want[i].offset);
    EXPECT_EQ(trace[i].value, want[i].value);
    EXPECT_EQ(trace[i].size, want[i].size);
    EXPECT_EQ(trace[i].write, want[i].write);
    EXPECT_EQ(trace[i].count, want[i].count);
  }
  // Counted by access and not by entry: 3 + 1 + 1 reads at offset 4.
  EXPECT_EQ(mem.reads(4), 5u);
  EXPECT_EQ(mem.writes(4), 2u);
  EXPECT_EQ(mem.reads(8), 2u);
  EXPECT_EQ(mem.reads(12), 0u);

  mem.clear_trace();
  EXPECT_TRUE(mem.trace().empty());
  EXPECT_EQ(mem.reads(4), 0u);
}

TEST_F(MmioTest, TraceStopsAtItsLimitButCountsGoOn) {
  hw::MemoryDevice mem("mem", kWindow);
  const uintptr_t base = map(mem);
  const size_t total = hw::Device::kTraceLimit + 5;
  for (size_t i = 0; i < total; ++i) {
    // Each write has its own value, so the trace can be checked for order.
    mmio_write32(base, static_cast<uint32_t>(i));
  }
  const std::vector<hw::Access> trace = mem.trace();
  ASSERT_EQ(trace.size(), hw::Device::kTraceLimit);
  size_t out_of_order = 0;  // the kept entries are the first writes, in order
  for (size_t i = 0; i < trace.size(); ++i) {
    // Added up and checked once, so a broken trace gives one failure and not one for each entry.
    out_of_order += trace[i].value != static_cast<uint32_t>(i) || !trace[i].write;
  }
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_TRUE(mem.trace_truncated());
  EXPECT_EQ(mem.writes(0), total);
  EXPECT_EQ(mem.word(0), static_cast<uint32_t>(total - 1));  // dropped from the trace, not from the model
}

// Accesses the registry refuses: each is a fault, and the model never sees it.
struct Misuse {
  const char* name;
  std::function<uint64_t(uintptr_t scratch, uintptr_t memory)> access;  // returns what a read gave
  hw::FaultKind kind;
  // All ones for a read outside every window, 0 for a refused read inside one. Write cases return
  // 0 themselves to fit the signature.
  uint64_t read_value;
};

TEST_F(MmioTest, MisuseIsRecordedAndNotDelivered) {
  const uintptr_t unmapped = 0x1000;  // the zero page is never a window
  const Misuse cases[] = {
      {"read outside every window", [=](uintptr_t, uintptr_t) { return mmio_read32(unmapped); },
       hw::FaultKind::kUnmappedAccess, 0xFFFFFFFFu},
      {"write outside every window",
       [=](uintptr_t, uintptr_t) {
         mmio_write32(unmapped, 1);
         return 0;
       },
       hw::FaultKind::kUnmappedAccess, 0},
      {"unaligned 32-bit read", [](uintptr_t s, uintptr_t) { return mmio_read32(s + 2); },
       hw::FaultKind::kBadAccess, 0},
      {"byte read of a 32-bit-only model", [](uintptr_t s, uintptr_t) { return mmio_read8(s + 4); },
       hw::FaultKind::kBadAccess, 0},
      {"64-bit write to a 32-bit-only model",
       [](uintptr_t s, uintptr_t) {
         // Aligned and inside the window, so the width alone is wrong.
         mmio_write64(s + 8, 1);
         return 0;
       },
       hw::FaultKind::kBadAccess, 0},
      {"read past the window inside its page",
       [](uintptr_t s, uintptr_t) { return mmio_read32(s + kWindow); }, hw::FaultKind::kBadAccess, 0},
      {"64-bit read straddling the window end",
       [](uintptr_t, uintptr_t m) { return mmio_read64(m + kWindow - 4); }, hw::FaultKind::kBadAccess, 0},
      {"unaligned 16-bit write to memory",
       [](uintptr_t, uintptr_t m) {
         // Inside the window and of a width memory accepts, so the alignment alone is wrong.
         mmio_write16(m + 1, 1);
         return 0;
       },
       hw::FaultKind::kBadAccess, 0},
  };
  for (const Misuse& c : cases) {
    SCOPED_TRACE(c.name);
    // New devices for each case, so traces and counts start empty.
    Scratch scratch;
    hw::MemoryDevice memory("memory", kWindow);
    const uintptr_t s = hw::mmio_map(scratch, kWindow);
    const uintptr_t m = hw::mmio_map(memory, kWindow);
    EXPECT_EQ(c.access(s, m), c.read_value);
    const std::vector<hw::Fault> faults = hw::take_faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kind, c.kind);
    EXPECT_TRUE(scratch.trace().empty());
    EXPECT_TRUE(memory.trace().empty());
    EXPECT_EQ(scratch.calls, 0);
    // A vector built from a size alone is all zeros, as the memory must still be.
    EXPECT_EQ(memory.contents(), std::vector<uint8_t>(kWindow));
    hw::mmio_unmap(s);
    hw::mmio_unmap(m);
  }
}

TEST_F(MmioTest, WindowOfADestroyedDeviceFaultsAndStillUnmaps) {
  auto dev = std::make_unique<Scratch>();
  const uintptr_t base = hw::mmio_map(*dev, kWindow);
  ASSERT_NE(base, 0u);
  dev.reset();
  // Reads as all ones, like an address outside every window, but with a fault kind of its own.
  EXPECT_EQ(mmio_read32(base), 0xFFFFFFFFu);
  mmio_write32(base, 1);
  EXPECT_EQ(hw::fault_count(hw::FaultKind::kDeviceGone), 2u);
  // Cleared so that the last check shows unmapping adds no fault.
  hw::take_faults();
  EXPECT_TRUE(hw::mmio_unmap(base));
  EXPECT_EQ(hw::fault_count(), 0u);
}

TEST_F(MmioTest, UnmapOnlyTakesALiveWindowBase) {
  Scratch dev;
  const uintptr_t base = hw::mmio_map(dev, kWindow);
  ASSERT_NE(base, 0u);
  // An address inside the window is not its base, so the window stays mapped.
  EXPECT_FALSE(hw::mmio_unmap(base + 4));
  EXPECT_TRUE(hw::mmio_unmap(base));
  EXPECT_FALSE(hw::mmio_unmap(base));
  // One fault for each refused call; the unmap that worked adds none.
  const std::vector<hw::Fault> faults = hw::take_faults();
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].kind, hw::FaultKind::kBadUnmap);
  EXPECT_EQ(faults[1].kind, hw::FaultKind::kBadUnmap);
  // An unmapped window is gone: a late access is an access outside every window.
  mmio_write32(base, 1);
  // at(0) throws if no fault was recorded, which gtest reports as a failure.
  EXPECT_EQ(hw::take_faults().at(0).kind, hw::FaultKind::kUnmappedAccess);
  EXPECT_EQ(dev.calls, 0);
  // An empty window is refused with 0. No faults are taken after this, so one recorded here would
  // fail the teardown.
  EXPECT_EQ(hw::mmio_map(dev, 0), 0u);
}

TEST_F(MmioTest, ReadOnlyMemoryKeepsItsContents) {
  hw::MemoryDevice rom("rom", 16, /*read_only=*/true);
  const uint8_t preset[4] = {1, 2, 3, 4};
  // load is the model's own way in and works on read-only memory. Here 12 + 4 reaches exactly the
  // end at 16.
  ASSERT_TRUE(rom.load(12, preset, sizeof preset));
  // 13 + 4 is one byte too many.
  EXPECT_FALSE(rom.load(13, preset, sizeof preset));
  // Offset 17 is past the end, which is refused even with nothing to copy.
  EXPECT_FALSE(rom.load(17, preset, 0));
  const uintptr_t base = map(rom);
  EXPECT_EQ(mmio_read32(base + 12), 0x04030201u);
  // The access itself is valid, so it reaches the model, which refuses it with a kModel fault and
  // keeps the bytes.
  mmio_write32(base + 12, 0);
  EXPECT_EQ(mmio_read32(base + 12), 0x04030201u);
  const std::vector<hw::Fault> faults = hw::take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].kind, hw::FaultKind::kModel);
  EXPECT_NE(faults[0].message.find("rom"), std::string::npos);
  // The window is 16 bytes of a page: beyond them the model refuses.
  EXPECT_EQ(mmio_read32(base + 16), 0u);
  EXPECT_EQ(hw::take_faults().at(0).kind, hw::FaultKind::kBadAccess);
}

TEST_F(MmioTest, RunawayFaultsAreCountedNotKept) {
  for (int i = 0; i < 5000; ++i) {
    mmio_read32(0x1000);
  }
  // The count runs past the 4096 faults that are kept, and take_faults sets it back to 0 as well.
  EXPECT_EQ(hw::fault_count(), 5000u);
  EXPECT_EQ(hw::faults().size(), 4096u);
  EXPECT_EQ(hw::take_faults().size(), 4096u);
  EXPECT_EQ(hw::fault_count(), 0u);
}

// The fixture itself: a fault left at the end of a test fails it, and reset clears it.
class ProbeFixture : public HwTest {
 public:
  // TestBody is pure virtual in gtest, so the class needs one before a test can create it by hand.
  void TestBody() override {}
  // gtest declares TearDown protected; this lets a test call it.
  void Finish() { TearDown(); }
};

TEST_F(MmioTest, FaultLeftAtTheEndFailsTheTest) {
  hw::record_fault(hw::FaultKind::kModel, 0x40, "left behind");
  ProbeFixture probe;
  // Catches the failure that the probe's teardown reports and requires its text to contain the
  // message, so this test itself passes.
  EXPECT_NONFATAL_FAILURE(probe.Finish(), "left behind");
  // The probe's teardown has cleared the fault, so this test's own teardown finds nothing.
  EXPECT_EQ(hw::fault_count(), 0u);
}

}  // namespace
