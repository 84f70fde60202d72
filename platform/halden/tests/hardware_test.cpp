// Kernel calls that reach the hardware core: device windows of the manifest, DMA preparation and
// interrupt handles, driven by a toy copy engine.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "halden/testing.h"
#include "hw/irq.h"
#include "hw/mmio.h"
#include "hw/phys.h"
#include "hw/testing.h"

using namespace halden::testing;

namespace {

// A copy engine: copies LEN bytes from SRC to DST (physical addresses), inverting every byte, when
// 1 is written to CTRL; then sets STATUS bit 0 and raises "toy_irq" until 1 is written to ACK.
class ToyEngine : public hw::Device {
 public:
  // Byte offsets of 32-bit registers, so offset / 4 is the index into regs_. The 64-bit addresses
  // are split into a low and a high half.
  enum : uint64_t {
    SRC_LO = 0x00,
    SRC_HI = 0x04,
    DST_LO = 0x08,
    DST_HI = 0x0c,
    LEN = 0x10,
    CTRL = 0x14,
    STATUS = 0x18,
    ACK = 0x1c
  };
  // With sticky set, the interrupt line stays raised after a copy until ACK is written; otherwise
  // a completion is a single pulse.
  explicit ToyEngine(bool sticky = false) : Device("toy"), irq_("toy_irq"), sticky_(sticky) {}

  // Offsets past the last register read as 0 without a report, unlike writes, which are recorded
  // as misuse. The access width is ignored.
  uint64_t read(uint64_t offset, unsigned) override { return offset < sizeof regs_ ? regs_[offset / 4] : 0; }
  void write(uint64_t offset, uint64_t value, unsigned) override {
    // The size is in bytes, like the offset: 8 registers of 4 bytes make 0x20 the first bad
    // offset.
    if (offset >= sizeof regs_) return misuse("write to 0x%llx", static_cast<unsigned long long>(offset));
    regs_[offset / 4] = static_cast<uint32_t>(value);
    // The copy runs inside this register write, so by the time it returns STATUS is set and the
    // interrupt has fired, or the copy has failed.
    if (offset == CTRL && value == 1) run();
    if (offset == ACK && value == 1) {
      regs_[STATUS / 4] = 0;
      irq_.lower();
    }
  }

 private:
  // A copy that cannot read its source or write its destination returns early, with STATUS
  // unchanged and no interrupt. The driver notices only that its wait times out.
  void run() {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    uint64_t src = (uint64_t{regs_[SRC_HI / 4]} << 32) | regs_[SRC_LO / 4];
    uint64_t dst = (uint64_t{regs_[DST_HI / 4]} << 32) | regs_[DST_LO / 4];
    // The whole source is read into this buffer before anything is written, so SRC and DST may be
    // the same range, as some tests below have it.
    std::vector<uint8_t> data(regs_[LEN / 4]);
    if (!hw::phys_read(src, data.data(), data.size())) return;
    for (uint8_t& b : data) b = static_cast<uint8_t>(~b);
    if (!hw::phys_write(dst, data.data(), data.size())) return;
    regs_[STATUS / 4] = 1;
    if (sticky_)
      irq_.raise();
    else
      irq_.pulse();
  }

  uint32_t regs_[8] = {};
  hw::IrqLine irq_;
  bool sticky_;
};

// The region id has to match between the app's Manifest row and its halden_mmap() call.
constexpr uint32_t kEngineRegion = 24;
// MMAP_FLAG_IO_HANDLE makes halden_mmap() take its last argument as a region id of the manifest.
constexpr uint32_t kMapFlags = MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE;

// Runs one copy through the engine window `base`; returns the wait status of the interrupt.
int copy_once(uintptr_t base, handle_t irq, const dma_pmem& src, const dma_pmem& dst, uint32_t len,
              uint32_t timeout_ms) {
  mmio_write32(base + ToyEngine::SRC_LO, static_cast<uint32_t>(src.paddr));
  mmio_write32(base + ToyEngine::SRC_HI, static_cast<uint32_t>(src.paddr >> 32));
  mmio_write32(base + ToyEngine::DST_LO, static_cast<uint32_t>(dst.paddr));
  mmio_write32(base + ToyEngine::DST_HI, static_cast<uint32_t>(dst.paddr >> 32));
  mmio_write32(base + ToyEngine::LEN, len);
  // Has to come last: this write starts the copy with whatever the other registers hold at that
  // moment.
  mmio_write32(base + ToyEngine::CTRL, 1);
  uevent ev{};
  int rc = halden_wait(irq, &ev, timeout_ms);
  // A wait that succeeds without the message bit is turned into an error, so callers can read 0 as
  // a real completion.
  return rc == 0 && !(ev.event & IPC_HANDLE_POLL_MSG) ? ERR_BAD_STATE : rc;
}

class Hardware : public hw::testing::HwTest {};

TEST_F(Hardware, ADriverMovesDataByDmaAndWaitsForTheInterruptWhichMustBeRearmed) {
  // Declared before the World, so that it is destroyed after it: the manifest hands the world a
  // pointer to the engine.
  ToyEngine engine;
  World world;
  // Filled in by the driver and checked once it has exited. The statuses start at 1, which no
  // check below accepts, so a step that was skipped shows up as a failure.
  struct Seen {
    int first = 1, unarmed = 1, unarmed_forever = 1, rearm = 1, rearmed = 1;
    dma_pmem src{}, dst{};
    uint8_t out[16] = {};
    int finish_src = 1, finish_dst = 1;
  } seen;
  AppId driver = world.start_app(
      "driver", uuid_of(1),
      [&] {
        auto* regs = halden_mmap(nullptr, 0x1000, kMapFlags, kEngineRegion);
        handle_t irq = uirq_open("toy_irq", 0);
        if (IS_ERR(regs) || irq < 0) return -1;
        auto base = reinterpret_cast<uintptr_t>(regs);
        static uint8_t in[16], out[16];
        for (int i = 0; i < 16; ++i) in[i] = static_cast<uint8_t>(i);
        // The result is the number of ranges written. The engine is programmed with one address
        // per side, so anything but a single range ends the driver.
        if (prepare_dma(in, sizeof in, DMA_FLAG_TO_DEVICE, &seen.src, 1) != 1) return -2;
        if (prepare_dma(out, sizeof out, DMA_FLAG_FROM_DEVICE, &seen.dst, 1) != 1) return -3;
        seen.first = copy_once(base, irq, seen.src, seen.dst, 16, 1000);
        mmio_write32(base + ToyEngine::ACK, 1);
        std::memcpy(seen.out, out, sizeof out);
        // Until re-armed, a second completion does not wake the driver (and a wait without a limit
        // would never end)...
        seen.unarmed = copy_once(base, irq, seen.src, seen.dst, 16, 50);
        uevent forever{};
        // The wait has no limit and nothing is left to wake it, so it is expected to return
        // ERR_BAD_STATE instead of hanging the test.
        seen.unarmed_forever = halden_wait(irq, &forever, INFINITE_TIME);
        mmio_write32(base + ToyEngine::ACK, 1);
        // ...and re-arming delivers the completion that came meanwhile.
        uint32_t one = 1;
        // Writing the 32-bit value 1 to the interrupt handle re-arms it.
        seen.rearm = halden_write(irq, &one, sizeof one);
        uevent ev{};
        // No third copy is started. This wait gets the completion of the second one, although the
        // engine has already been acknowledged.
        seen.rearmed = halden_wait(irq, &ev, 50);
        seen.finish_src = finish_dma(in, sizeof in, DMA_FLAG_TO_DEVICE);
        seen.finish_dst = finish_dma(out, sizeof out, DMA_FLAG_FROM_DEVICE);
        return 0;
      },
      Manifest{{{kEngineRegion, 0x1000, &engine, nullptr}}});
  ASSERT_EQ(world.wait_exit(driver, 5000), 0);
  EXPECT_EQ(seen.first, 0);
  // The input was 0 to 15 and the engine inverts it, so byte 3 comes out as 0xfc.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(seen.out[i], static_cast<uint8_t>(~i));
  EXPECT_GE(seen.src.paddr, hw::kDmaPhysBase);
  EXPECT_EQ(seen.unarmed, ERR_TIMED_OUT);
  EXPECT_EQ(seen.unarmed_forever, ERR_BAD_STATE);
  EXPECT_EQ(seen.rearm, 0);
  EXPECT_EQ(seen.rearmed, 0);
  EXPECT_EQ(seen.finish_src, 0);
  EXPECT_EQ(seen.finish_dst, 0);
  // One write per copy_once() call, which confirms that the last successful wait did not come from
  // another copy.
  EXPECT_EQ(engine.writes(ToyEngine::CTRL), 2u);
  EXPECT_TRUE(world.shutdown().empty());
}

// On a line that stays raised, the order of acknowledging and re-arming decides the result.
// Re-arming first delivers another event for a completion already seen; acknowledging first leaves
// nothing to deliver, and the wait times out.
TEST_F(Hardware, AStickyInterruptDeliversAgainWhenRearmedBeforeItIsCleared) {
  ToyEngine engine(true);
  World world;
  int again = 1, cleared = 1;
  AppId driver = world.start_app(
      "driver", uuid_of(1),
      [&] {
        auto base = reinterpret_cast<uintptr_t>(halden_mmap(nullptr, 0x1000, kMapFlags, kEngineRegion));
        handle_t irq = uirq_open("toy_irq", 0);
        static uint8_t buf[8];
        dma_pmem range{};
        // The engine reads and writes this one buffer, so it is prepared for both directions, and
        // finish_dma() has to be given the same flags.
        prepare_dma(buf, sizeof buf, DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE, &range, 1);
        if (copy_once(base, irq, range, range, sizeof buf, 1000) != 0) return -1;
        uint32_t one = 1;
        uevent ev{};
        halden_write(irq, &one, sizeof one);  // re-armed while the line is still raised
        again = halden_wait(irq, &ev, 50);
        mmio_write32(base + ToyEngine::ACK, 1);
        halden_write(irq, &one, sizeof one);  // re-armed after the driver cleared it
        cleared = halden_wait(irq, &ev, 50);
        return finish_dma(buf, sizeof buf, DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE);
      },
      Manifest{{{kEngineRegion, 0x1000, &engine, nullptr}}});
  ASSERT_EQ(world.wait_exit(driver, 5000), 0);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(cleared, ERR_TIMED_OUT);
}

TEST_F(Hardware, InterruptHandlesRefuseUnknownLinesAndAnyWriteButTheValueOne) {
  // Its constructor creates the "toy_irq" line, which the client can open by name without a
  // manifest row.
  ToyEngine engine;
  World world;
  Client& c = world.client(uuid_of(1));
  c.run([] {
    EXPECT_EQ(uirq_open("no_such_irq", 0), ERR_NOT_FOUND);
    handle_t irq = uirq_open("toy_irq", 0);
    ASSERT_GT(irq, 0);
    // The first two rows have the right length and a wrong value. The last two hold the value 1
    // but pass 2 or 8 bytes, so only a 4-byte 1 is accepted.
    struct Case {
      uint64_t value;
      size_t len;
    } cases[] = {{0, 4}, {2, 4}, {1, 2}, {1, 8}};
    for (const Case& t : cases) EXPECT_EQ(halden_write(irq, &t.value, t.len), ERR_INVALID_ARGS);
    EXPECT_EQ(halden_close(irq), 0);
  });
}

TEST_F(Hardware, TwoMappingsOfADeviceRegionReachTheSameModel) {
  ToyEngine engine;
  World world;
  uint32_t seen = 0;
  AppId app = world.start_app(
      "app", uuid_of(1),
      [&] {
        auto a = reinterpret_cast<uintptr_t>(halden_mmap(nullptr, 0x1000, kMapFlags, kEngineRegion));
        auto b = reinterpret_cast<uintptr_t>(halden_mmap(nullptr, 0x1000, kMapFlags, kEngineRegion));
        // With equal addresses the check below would pass without showing anything about two
        // mappings.
        if (a == b) return -1;
        // LEN serves as a scratch register here, since writing it starts nothing in the engine.
        mmio_write32(a + ToyEngine::LEN, 0x1234);
        seen = mmio_read32(b + ToyEngine::LEN);
        // Only the first mapping is undone. The second is left on purpose, to be counted after the
        // app has exited and released by shutdown.
        return halden_munmap(reinterpret_cast<void*>(a), 0x1000);
      },
      Manifest{{{kEngineRegion, 0x1000, &engine, nullptr}}});
  ASSERT_EQ(world.wait_exit(app), 0);
  EXPECT_EQ(seen, 0x1234u);
  EXPECT_EQ(world.resources(app).region_mappings, 1u);
  world.shutdown();
  EXPECT_EQ(hw::mmio_windows(), 0u);  // shutdown gave the remaining window back
}

// Physical memory outside any I/O region is mapped where the physical map holds it, and only where
// it holds all of the range; a mapping left behind is a leak.
TEST_F(Hardware, PhysicalMemoryIsMappedWhereItIsRegistered) {
  // The fill value makes untouched bytes distinguishable from the page that is zeroed through the
  // mapping.
  std::vector<uint8_t> carve_out(0x2000, 0xCC);
  ASSERT_TRUE(hw::phys_register(0x80000000, carve_out.data(), carve_out.size()));
  World world;
  Client& c = world.client(uuid_of(1));
  c.run([] {
    // Maps the second page of the carve-out, which is offset 0x1000 in the vector.
    void* p = mmap_physical(0x80001000, 0x1000, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE);
    ASSERT_FALSE(IS_ERR(p));
    std::memset(p, 0, 0x1000);
    EXPECT_EQ(halden_munmap(p, 0x1000), 0);
    // The registered range ends at 0x80002000. The first row reaches one byte beyond it, and the
    // second starts one page too early although it ends inside. The last two rows have a good
    // address and size but flags that are refused: write without read, and the flag for manifest
    // regions.
    struct {
      uint64_t paddr;
      size_t size;
      uint32_t flags;
      long status;
    } const refused[] = {
        {0x80001000, 0x1001, MMAP_FLAG_PROT_READ, ERR_NOT_FOUND},  // past the registered end
        {0x7FFFF000, 0x2000, MMAP_FLAG_PROT_READ, ERR_NOT_FOUND},  // before its start
        {0x90000000, 0x1000, MMAP_FLAG_PROT_READ, ERR_NOT_FOUND},
        {0xFFFFFFFFFFFFF000ull, 0x2000, MMAP_FLAG_PROT_READ, ERR_INVALID_ARGS},  // wraps
        {0x80000000, 0, MMAP_FLAG_PROT_READ, ERR_INVALID_ARGS},
        {0x80000000, 0x1000, MMAP_FLAG_PROT_WRITE, ERR_INVALID_ARGS},
        {0x80000000, 0x1000, MMAP_FLAG_PROT_READ | MMAP_FLAG_IO_HANDLE, ERR_INVALID_ARGS},
    };
    for (const auto& r : refused) EXPECT_EQ(PTR_ERR(mmap_physical(r.paddr, r.size, r.flags)), r.status);
  });
  // The last byte before the mapped page keeps its fill, while the first and last bytes of the
  // page are zero.
  EXPECT_EQ(carve_out[0xFFF], 0xCC);
  EXPECT_EQ(carve_out[0x1000], 0);
  EXPECT_EQ(carve_out[0x1FFF], 0);

  AppId app = world.start_app("app", uuid_of(2), [] {
    void* p = mmap_physical(0x80000000, 0x2000, MMAP_FLAG_PROT_READ);
    if (IS_ERR(p) || memref_create(p, 0x1000, MMAP_FLAG_PROT_READ) != ERR_INVALID_ARGS) return -1;
    uevent ev{};
    // Nothing is in this handle set, so the app stays here with its mapping in place until
    // shutdown ends the wait.
    halden_wait(handle_set_create(), &ev, INFINITE_TIME);
    return 0;
  });
  ASSERT_TRUE(world.wait_idle());
  EXPECT_EQ(world.resources(app).physical_mappings, 1u);
  std::vector<Leak> leaks = world.shutdown();
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].what, "mapping of 8192 bytes of physical memory never unmapped");
  // The app returns -1 if memref_create() accepts the mapping, so an exit status of 0 shows the
  // refusal.
  EXPECT_EQ(world.wait_exit(app, 0), 0) << "physical memory cannot be shared as a memory reference";
  // The physical map refers to the vector's storage, so the entry has to go before the vector
  // does.
  hw::phys_unregister(0x80000000);
}

TEST_F(Hardware, DmaRangesFollowTheLayoutAndTheCallersCapacity) {
  World world;
  Client& c = world.client(uuid_of(1));
  // Makes each page a range of its own, with a gap before the next.
  hw::dma_set_policy(hw::DmaPolicy::kSplitPerPage);
  // The alignment keeps the buffer on exactly three pages. A shifted buffer of this size would
  // touch four and change the counts below.
  static uint8_t pages[3 * 4096] __attribute__((aligned(4096)));
  c.run([] {
    dma_pmem ranges[4] = {};
    // There is room for four ranges, so it is the missing flag that causes this refusal. In the
    // next call the flag is set and the room for two is what falls short of three.
    EXPECT_EQ(prepare_dma(pages, sizeof pages, DMA_FLAG_TO_DEVICE, ranges, 4), ERR_NOT_ENOUGH_BUFFER)
        << "without the multi-range flag one range at most";
    EXPECT_EQ(prepare_dma(pages, sizeof pages, DMA_FLAG_TO_DEVICE | DMA_FLAG_MULTI_PMEM, ranges, 2),
              ERR_NOT_ENOUGH_BUFFER);
    ASSERT_EQ(prepare_dma(pages, sizeof pages, DMA_FLAG_TO_DEVICE | DMA_FLAG_MULTI_PMEM, ranges, 4), 3);
    uint64_t total = 0;
    for (int i = 0; i < 3; ++i) total += ranges[i].size;
    EXPECT_EQ(total, sizeof pages);
    // A gap between the first two ranges shows that they could not have been reported as one.
    EXPECT_NE(ranges[0].paddr + ranges[0].size, ranges[1].paddr);
    EXPECT_EQ(finish_dma(pages, sizeof pages, DMA_FLAG_TO_DEVICE | DMA_FLAG_MULTI_PMEM), 0);
  });
}

TEST_F(Hardware, FinishingWithOtherFlagsKeepsThePreparationWhichShutdownReports) {
  World world;
  static uint8_t buf[64];
  AppId app = world.start_app("app", uuid_of(1), [&] {
    dma_pmem range{};
    prepare_dma(buf, sizeof buf, DMA_FLAG_TO_DEVICE, &range, 1);
    // The direction differs from the preparation, so the call is refused and the preparation
    // stays. The status is returned as the exit status and checked after shutdown.
    int wrong = finish_dma(buf, sizeof buf, DMA_FLAG_FROM_DEVICE);
    uevent ev{};
    halden_wait(handle_set_create(), &ev, INFINITE_TIME);
    return wrong;
  });
  // Once the world is idle the app is blocked in its endless wait, so the count below is taken
  // after both DMA calls.
  ASSERT_TRUE(world.wait_idle());
  EXPECT_EQ(world.resources(app).dma_preparations, 1u);
  std::vector<Leak> leaks = world.shutdown();
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_NE(leaks[0].what.find("64-byte DMA preparation"), std::string::npos) << leaks[0].what;
  EXPECT_EQ(world.wait_exit(app, 0), ERR_INVALID_ARGS);
  EXPECT_EQ(hw::dma_outstanding(), 0u);  // shutdown finished it in the hardware core
}

// A model's report of driver misuse that the test leaves in the record is a leak of the world; one
// the test takes, as a test of that misuse does, is not.
TEST_F(Hardware, ShutdownReportsTheHardwareFaultsNoTestTook) {
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken" : "left");
    ToyEngine engine;
    World world;
    AppId app = world.start_app(
        "driver", uuid_of(1),
        [] {
          auto* regs = halden_mmap(nullptr, 0x1000, kMapFlags, kEngineRegion);
          if (IS_ERR(regs)) return -1;
          // Offset 0x40 lies inside the mapped window but beyond the 0x20 bytes of registers, so
          // the model itself gets the write and reports it.
          mmio_write32(reinterpret_cast<uintptr_t>(regs) + 0x40, 1);  // past the engine's registers
          return halden_munmap(regs, 0x1000);
        },
        Manifest{{{kEngineRegion, 0x1000, &engine, nullptr}}});
    ASSERT_EQ(world.wait_exit(app), 0);
    if (taken) {
      // Taking the fault before shutdown empties the record, so there is nothing left to report as
      // a leak.
      EXPECT_EQ(hw::take_faults().size(), 1u);
    }
    std::vector<Leak> leaks = world.shutdown();
    ASSERT_EQ(leaks.size(), taken ? 0u : 1u);
    if (!taken) {
      EXPECT_EQ(leaks[0].app, "hardware");
      EXPECT_NE(leaks[0].what.find("model: "), std::string::npos) << leaks[0].what;
      EXPECT_NE(leaks[0].what.find("write to 0x40"), std::string::npos) << leaks[0].what;
      // This also clears the record for the second round, which expects to find exactly one fault.
      EXPECT_EQ(hw::take_faults().size(), 1u) << "the world reports a fault without taking it";
    }
  }
}

// The interrupt rows of a security-core driver, one world per row: the line fires once per arming,
// and each fault the driver must handle shows at the call it hits.
TEST_F(Hardware, InterruptRowsOfASecurityCoreDriver) {
  struct Row {
    const char* name;
    std::optional<Fault> fault;
    int wait1;
    uint32_t event1;
    int wait2;  // a second wait for the same completion, without re-arming
    int rearm;
    int wait3;  // after the re-arm, for a second completion
  };
  // A fault on the first wait does not use up the completion, so in the second and third rows
  // wait2 still gets it and returns 0. In the last row the handle stays unarmed after the failed
  // write, so the second completion does not wake wait3.
  const Row rows[] = {
      {"fires once, then again once re-armed", std::nullopt, 0, IPC_HANDLE_POLL_MSG, ERR_TIMED_OUT, 0, 0},
      {"the wait fails", Fault(Call::wait).interrupt("toy_irq").status(-99), -99, 0, 0, 0, 0},
      {"an event without the message bit",
       Fault(Call::wait).interrupt("toy_irq").reports(IPC_HANDLE_POLL_READY), 0, IPC_HANDLE_POLL_READY, 0, 0,
       0},
      {"the re-arm fails", Fault(Call::write).interrupt("toy_irq").status(-98), 0, IPC_HANDLE_POLL_MSG,
       ERR_TIMED_OUT, -98, ERR_TIMED_OUT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one test, so the hardware core is started over for each, before the row's
    // engine is built.
    hw::reset();
    ToyEngine engine;
    World world;
    if (row.fault) world.inject(*row.fault);
    struct Seen {
      handle_t irq = 0;
      int wait1 = 1, wait2 = 1, rearm = 1, wait3 = 1;
      uint32_t event1 = 0;
    } seen;
    AppId driver = world.start_app(
        Domain::security_core, "driver", uuid_of(1),
        [&] {
          auto base = reinterpret_cast<uintptr_t>(halden_mmap(nullptr, 0x1000, kMapFlags, kEngineRegion));
          seen.irq = uirq_open("toy_irq", 0);
          static uint8_t buf[8];
          dma_pmem range{};
          prepare_dma(buf, sizeof buf, DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE, &range, 1);
          // Starts a copy without waiting, unlike copy_once(), so that the driver can record the
          // raw event and wait twice for one completion.
          auto start = [&] {
            mmio_write32(base + ToyEngine::SRC_LO, static_cast<uint32_t>(range.paddr));
            mmio_write32(base + ToyEngine::SRC_HI, static_cast<uint32_t>(range.paddr >> 32));
            mmio_write32(base + ToyEngine::DST_LO, static_cast<uint32_t>(range.paddr));
            mmio_write32(base + ToyEngine::DST_HI, static_cast<uint32_t>(range.paddr >> 32));
            mmio_write32(base + ToyEngine::LEN, sizeof buf);
            mmio_write32(base + ToyEngine::CTRL, 1);
          };
          uevent ev{};
          start();
          seen.wait1 = halden_wait(seen.irq, &ev, 50);
          // Saved at once, because the next wait reuses ev.
          seen.event1 = ev.event;
          seen.wait2 = halden_wait(seen.irq, &ev, 50);
          mmio_write32(base + ToyEngine::ACK, 1);
          uint32_t one = 1;
          seen.rearm = halden_write(seen.irq, &one, sizeof one);
          start();
          seen.wait3 = halden_wait(seen.irq, &ev, 50);
          mmio_write32(base + ToyEngine::ACK, 1);
          return finish_dma(buf, sizeof buf, DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE);
        },
        Manifest{{{kEngineRegion, 0x1000, &engine, nullptr}}});
    ASSERT_EQ(world.wait_exit(driver, 5000), 0);
    EXPECT_GT(seen.irq, 0) << "an interrupt handle is never 0: the driver reads 0 as 'poll'";
    EXPECT_EQ(seen.wait1, row.wait1);
    // The event is compared only when the wait succeeded.
    if (row.wait1 == 0) {
      EXPECT_EQ(seen.event1, row.event1);
    }
    EXPECT_EQ(seen.wait2, row.wait2);
    EXPECT_EQ(seen.rearm, row.rearm);
    EXPECT_EQ(seen.wait3, row.wait3);
    EXPECT_TRUE(world.shutdown().empty());
  }
}

// DMA as the security core's drivers use it: physical ranges keep the buffer's alignment within a
// page, a contiguous buffer is one range, a carve-out at a fixed address is reachable, and a model
// touching anything else (memory never prepared, or prepared and finished) is a recorded fault.
TEST_F(Hardware, DmaRangesKeepAlignmentAndModelsReachOnlyPreparedMemoryAndCarveOuts) {
  static uint8_t pages[3 * 4096] __attribute__((aligned(4096)));
  struct Buffer {
    size_t offset, len;
  };
  // The fourth buffer has 8 bytes on either side of a page boundary, and the last touches three
  // pages. Both must still come back as one range.
  const Buffer buffers[] = {{0, 64}, {4, 64}, {16, 48}, {0xFF8, 16}, {0x10, 2 * 4096}};
  World world;
  Client& c = world.client(Domain::security_core, uuid_of(1));
  c.run([&] {
    for (const Buffer& b : buffers) {
      SCOPED_TRACE(b.offset);
      dma_pmem range[2] = {};
      // With the multi-range flag and room for two, a split buffer would show as a count of 2
      // instead of an error.
      ASSERT_EQ(prepare_dma(pages + b.offset, b.len, DMA_FLAG_TO_DEVICE | DMA_FLAG_MULTI_PMEM, range, 2), 1);
      EXPECT_EQ(range[0].paddr % 4096, b.offset % 4096)
          << "a 16-byte rule must see the buffer's own alignment";
      EXPECT_EQ(range[0].size, b.len);
      EXPECT_EQ(finish_dma(pages + b.offset, b.len, DMA_FLAG_TO_DEVICE | DMA_FLAG_MULTI_PMEM), 0);
    }
  });

  ToyEngine engine;
  std::vector<uint8_t> carve_out(1024);
  for (size_t i = 0; i < carve_out.size(); ++i) carve_out[i] = static_cast<uint8_t>(i * 3);
  ASSERT_TRUE(hw::phys_register(0x800, carve_out.data(), carve_out.size()));
  struct Seen {
    int from_carve_out = 1, into_finished = 1, from_unprepared = 1;
    uint8_t out[16] = {};
  } seen;
  AppId driver = world.start_app(
      Domain::security_core, "driver", uuid_of(2),
      [&] {
        auto base = reinterpret_cast<uintptr_t>(halden_mmap(nullptr, 0x1000, kMapFlags, kEngineRegion));
        handle_t irq = uirq_open("toy_irq", 0);
        static uint8_t out[16];
        uint32_t one = 1;
        dma_pmem dst{};
        prepare_dma(out, sizeof out, DMA_FLAG_FROM_DEVICE, &dst, 1);
        // A range written by hand: the carve-out is registered at a fixed address and needs no
        // prepare_dma().
        const dma_pmem carve{0x800 + 16, 16};
        seen.from_carve_out = copy_once(base, irq, carve, dst, 16, 50);
        std::memcpy(seen.out, out, sizeof out);
        mmio_write32(base + ToyEngine::ACK, 1);
        // Re-armed so that the time-outs below can only mean that the engine raised no interrupt,
        // not that the handle was unarmed.
        halden_write(irq, &one, sizeof one);
        finish_dma(out, sizeof out, DMA_FLAG_FROM_DEVICE);
        // Reading the carve-out works, but the address in dst is no longer reachable after
        // finish_dma(), so the write fails and records the first fault.
        seen.into_finished = copy_once(base, irq, carve, dst, 16, 50);
        const dma_pmem unprepared{hw::kDmaPhysBase + 0x100000, 16};
        // The read fails first, so nothing is written to the carve-out, and the second fault
        // carries the source address.
        seen.from_unprepared = copy_once(base, irq, unprepared, carve, 16, 50);
        return 0;
      },
      Manifest{{{kEngineRegion, 0x1000, &engine, nullptr}}});
  ASSERT_EQ(world.wait_exit(driver, 5000), 0);
  EXPECT_EQ(seen.from_carve_out, 0);
  // The copy starts 16 bytes into the carve-out, so byte 0 is the inverse of 16 * 3 = 0x30, which
  // is 0xcf.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(seen.out[i], static_cast<uint8_t>(~((16 + i) * 3)));
  EXPECT_EQ(seen.into_finished, ERR_TIMED_OUT) << "the engine refused to write a finished buffer";
  EXPECT_EQ(seen.from_unprepared, ERR_TIMED_OUT);
  // Taking the two expected faults also keeps them out of the leak list that shutdown returns
  // below.
  std::vector<hw::Fault> faults = hw::take_faults();
  ASSERT_EQ(faults.size(), 2u) << hw::testing::describe_faults();
  EXPECT_EQ(faults[0].kind, hw::FaultKind::kPhysUnmapped);
  EXPECT_EQ(faults[1].kind, hw::FaultKind::kPhysUnmapped);
  EXPECT_EQ(faults[1].address, hw::kDmaPhysBase + 0x100000);
  EXPECT_TRUE(world.shutdown().empty());
}

}  // namespace
