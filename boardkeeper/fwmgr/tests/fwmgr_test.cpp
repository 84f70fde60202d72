// The NMX and Hux image managers on their blocks: the configuration checks of prepare, the regions
// and protections through "dev/slc", the firmware region zeroed past the body, the exact register
// writes of each start, the DVFS points, the state machines, the kept configuration, and the
// assertions.

#include "fwmgr/fwmgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app_thread.h"
#include "board.h"
#include "fwmgr/upc.h"
#include "hw/phys.h"
#include "hw/testing.h"
#include "mbox/mbox.h"
#include "mbox/regions.h"
#include "otp/otp.h"
#include "services/slc.h"
#include "testsupport/log_lines.h"

namespace bktest {
namespace {

using hw::coproc::Write;
using Writes = std::vector<Write>;
using services::SlcService;

constexpr uint32_t kLoad = 0x80000000;
// Half of the firmware region, so a load with the default values has 0x8000 bytes past the body to
// clear.
constexpr uint32_t kBodyLen = 0x8000;
constexpr uint32_t kFwSize = 0x10000;

// Both ways of naming the second region are filled in: version 0 uses region_start, 1 MiB below
// the load address, and version 1 uses region2_base and region2_size. The base address found in
// the service shows which one was taken.
nmx_img_config nmx_cfg(uint32_t version, uint32_t level) {
  nmx_img_config c{};
  c.region_start = 0x7FF00000;
  c.load_addr = kLoad;
  c.fw_size = kFwSize;
  c.version = version;
  c.prot_level = level;
  c.region2_base = 0x90000000;
  c.region2_size = 0x2000;
  return c;
}

// The default boot loader ends exactly at the end of the configuration, 200 + 56 = 256. The
// version stays 0, the one value prepare accepts.
hux_img_config hux_cfg(uint32_t level, uint16_t bl_offset = 200, uint16_t bl_len = 56) {
  hux_img_config c{};
  c.load_addr = kLoad;
  c.fw_size = kFwSize;
  c.prot_level = level;
  c.bl_offset = bl_offset;
  c.bl_len = bl_len;
  // A counting pattern, so that bytes copied from the wrong offset show up. The field starts at
  // offset 20, which makes the byte at offset 24 0xA4.
  for (int i = 0; i < 256 - 20; ++i) c.unused[i] = uint8_t(0xA0 + i);
  return c;
}

template <class Cfg>
fw_img_header header(const Cfg& cfg, uint32_t body_len = kBodyLen) {
  // Fields not set here stay zero. The configuration may be of either core, since both structs
  // fill the same 256 bytes.
  fw_img_header h{};
  h.generation = FW_IMG_GENERATION;
  h.body_len = body_len;
  std::memcpy(h.img_cfg, &cfg, sizeof cfg);
  return h;
}

// Runs both managers on an app thread against a model board and a region service. The members are
// destroyed in reverse order, so the app thread and the world go before the memory, the service
// and the board they use.
class Managers : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    hw::testing::HwTest::SetUp();
    // Backs the firmware region with host memory, so the mapping that clears the tail succeeds and
    // a test can look at the bytes.
    ASSERT_TRUE(hw::phys_register(kLoad, fw_memory_.data(), fw_memory_.size()));
    // Differs from the product without value pairs, so a start writes the pairs unless a test sets
    // another product.
    board_.otp_ro.set_product(0x12345678);
    start_service(slc_, world_);
    bk_.start(world_, board_.manifest());
    // The order matters: nmx_mgr_init sends an operating point through the APM mailbox, so the
    // mailbox comes before it. The separate negative codes tell which step failed.
    ASSERT_EQ(bk_.run([] {
      if (upc_init() < 0 || otp_dev_init() < 0 || apm_mbox_init(&apm_mbox) < 0) return -100;
      slc_chan = halden_connect(SLC_PORT, IPC_CONNECT_WAIT_FOR_PORT);
      if (slc_chan < 0) return -101;
      return nmx_mgr_init() < 0 ? -102 : hux_mgr_init();
    }),
              0);
    // Drops whatever set-up wrote, so the tests can compare whole write lists. The mailbox is not
    // in the list, which is why the recorded operating points begin with the 0 sent by
    // nmx_mgr_init.
    for (hw::Device* d :
         std::initializer_list<hw::Device*>{&board_.nmx, &board_.upc_first, &board_.upc_second,
                                            &board_.hux_pcu, &board_.hux_sram, &board_.hux_ssmt})
      d->clear_trace();
  }
  void TearDown() override {
    world_.shutdown();
    hw::testing::HwTest::TearDown();
  }
  // A log line of `tag` whose text begins with `text`.
  bool logged(const char* tag, const std::string& text) const {
    return testsupport::has_log_line(world_.logs(), tag, text);
  }

  // Follows the order of a real load. A refused prepare returns its error without a finalize;
  // nothing is released here when finalize fails.
  int load_nmx(const fw_img_header& h, uint64_t addr = kLoad) {
    return bk_.run([&] {
      int rc = nmx_prepare(&h, addr);
      return rc ? rc : nmx_finalize(&h);
    });
  }
  int load_hux(const fw_img_header& h, uint64_t addr = kLoad) {
    return bk_.run([&] {
      int rc = hux_prepare(&h, addr);
      return rc ? rc : hux_finalize(&h);
    });
  }
  int nmx(uint32_t op) {
    return bk_.run([op] { return nmx_ctrl(op); });
  }
  int hux(uint32_t op) {
    return bk_.run([op] { return hux_ctrl(op); });
  }
  std::vector<uint32_t> dvfs_points() {
    // The list is copied while the guard is held, so the test compares a copy and not the live
    // record.
    auto lock = board_.apm_mbox.guard();
    return board_.apm_mbox.operating_points();
  }

  Board board_;
  SlcService slc_;
  // Filled with 0xCC so that both an untouched byte and a zeroed one can be recognised.
  std::vector<uint8_t> fw_memory_ = std::vector<uint8_t>(kFwSize, 0xCC);  // the firmware region at kLoad
  halden::testing::World world_;
  AppThread bk_;
};

// ---- NMX ----

// The writes of nmx_start, by configuration, as the start sequence lays them out.
const Writes kNmxHead = {{0x390058, 0x10000000}, {0x390060, 0x12000000}};
// The boot address and its attributes change together: only version 1 at level 1 uses the second
// set.
const Writes kNmxBootAtLoad = {{0x390068, kLoad}, {0x390070, 0x8020}};
const Writes kNmxBootLevel1 = {{0x390068, 0x10000000}, {0x390070, 0x000C0020}};
const Writes kNmxEnables = {{0x390050, 1}, {0xF0004, 1}};
const Writes kSsmtType2 = {{0xF0010, 0xF}, {0xF0030, 0}, {0xF0050, 0xF},
                           {0xF0020, 0xF}, {0xF0040, 0}, {0xF0060, 0xF}};
// These types get just two zero writes, where type 2 gets six.
const Writes kSsmtType4Or5 = {{0xF0010, 0}, {0xF0020, 0}};
// Each pair shows the complement at the higher address first, then the value. The order is value
// 2, 1, 0, 5, 4, 3, so the list begins at 0x30218 and ends at 0x10224.
const Writes kPairsA = {{0x30218, 0x00000000}, {0x30214, 0xFFFFFFFF}, {0x30208, 0x00000000},
                        {0x30204, 0xFFFFFFFF}, {0x10208, 0x7B2E7B2E}, {0x10204, 0x84D184D1},
                        {0x30238, 0x00000000}, {0x30234, 0xFFFFFFFF}, {0x30228, 0x00000000},
                        {0x30224, 0xFFFFFFFF}, {0x10228, 0x3FFF3FFF}, {0x10224, 0xC000C000}};
// Differs from the first set in values 1, 3 and 4, which land at 0x30204, 0x10224 and 0x30224.
const Writes kPairsB = {{0x30218, 0x00000000}, {0x30214, 0xFFFFFFFF}, {0x30208, 0x7FFF7FFF},
                        {0x30204, 0x80008000}, {0x10208, 0x7B2E7B2E}, {0x10204, 0x84D184D1},
                        {0x30238, 0x00000000}, {0x30234, 0xFFFFFFFF}, {0x30228, 0xFFFFFFFF},
                        {0x30224, 0x00000000}, {0x10228, 0x00000000}, {0x10224, 0xFFFFFFFF}};
const Writes kRun = {{0x390010, 0}};

Writes concat(std::initializer_list<Writes> parts) {
  Writes out;
  // Appends in argument order, which matters because the tests compare the sequence of writes and
  // not just the set.
  for (const Writes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One configuration with all that it should cause: the second region's allocation argument, the
// firmware region's update value, the writes to each of the three blocks, and the state that start
// returns.
struct NmxStartRow {
  const char* name;
  uint32_t version, level, product;
  uint32_t region2_arg, fw_update;
  Writes nmx, upc_first, upc_second;
  int state;
};

class NmxStart : public Managers, public ::testing::WithParamInterface<NmxStartRow> {};

TEST_P(NmxStart, ProtectsAndProgramsTheCoreInOrder) {
  const NmxStartRow& row = GetParam();
  // Setting the product after SetUp still counts, because nmx_start does the reading.
  board_.otp_ro.set_product(row.product);
  ASSERT_EQ(load_nmx(header(nmx_cfg(row.version, row.level))), 0);
  // Keyed by region id. The service is fresh in each test, so the firmware region, allocated
  // first, has id 1 and the second region id 2.
  std::map<uint32_t, SlcService::Region> live = slc_.live();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[1].base, kLoad);
  EXPECT_EQ(live[1].size, 0x10000u);
  EXPECT_EQ(live[1].argument, 1u);
  EXPECT_EQ(live[1].protection, row.fw_update) << "the firmware region, tightened by finalize";
  EXPECT_EQ(live[2].argument, row.region2_arg);
  EXPECT_EQ(live[2].protection, 0u) << "only the firmware region is updated";
  // Version 0 derives this region: from 0x7FF00000 up to the load address 0x80000000 is 0x100000
  // bytes.
  EXPECT_EQ(live[2].base, row.version == 1 ? 0x90000000u : 0x7FF00000u);
  EXPECT_EQ(live[2].size, row.version == 1 ? 0x2000u : 0x100000u);

  EXPECT_EQ(nmx(FW_CTRL_START), row.state);
  // Compares the full ordered list, so an extra, missing or misplaced register write fails the
  // test.
  EXPECT_EQ(hw::coproc::writes(board_.nmx), row.nmx);
  EXPECT_EQ(hw::coproc::writes(board_.upc_first), row.upc_first);
  EXPECT_EQ(hw::coproc::writes(board_.upc_second), row.upc_second);
  // The 0 comes from nmx_mgr_init and the 3 from the start.
  EXPECT_EQ(dvfs_points(), (std::vector<uint32_t>{0, 3}));
}

// At level 0 the first UPC block gets no write at all.
const Writes kUpcLevel0 = {{0x218, 0x04000400}, {0x204, 0x04000400}};
const Writes kUpcSecondLevel12 = {{0x208, 0x04000400}, {0x214, 0x04000400}};

// The Version0 row carries level 2 on purpose: the results are those of level 0, which shows that
// the level is ignored for that version. The rows without pairs repeat a configuration with the
// other product, and their write lists differ by the missing pairs alone.
const NmxStartRow kNmxStartRows[] = {
    {"Version0",
     0,
     2,
     0x12345678,
     34,
     2,
     concat({kNmxHead, kNmxBootAtLoad, kNmxEnables, kSsmtType2, kPairsA, kRun}),
     {},
     kUpcLevel0,
     2},
    {"Version0ProductWithoutPairs",
     0,
     0,
     0x09845000,
     34,
     2,
     concat({kNmxHead, kNmxBootAtLoad, kNmxEnables, kSsmtType2, kRun}),
     {},
     kUpcLevel0,
     2},
    {"Version1Level0",
     1,
     0,
     0x12345678,
     34,
     2,
     concat({kNmxHead, kNmxBootAtLoad, kNmxEnables, kSsmtType2, kPairsA, kRun}),
     {},
     kUpcLevel0,
     2},
    {"Version1Level1",
     1,
     1,
     0x12345678,
     68,
     4,
     concat({kNmxHead, kNmxBootLevel1, kNmxEnables, kSsmtType4Or5, kPairsB}),
     {{0x208, 0x04000400}},
     kUpcSecondLevel12,
     4},
    {"Version1Level2",
     1,
     2,
     0x12345678,
     204,
     12,
     concat({kNmxHead, kNmxBootAtLoad, kNmxEnables, kSsmtType4Or5, kPairsB}),
     {{0x204, 0x04000400}},
     kUpcSecondLevel12,
     4},
    {"Version1Level2ProductWithoutPairs",
     1,
     2,
     0x09845000,
     204,
     12,
     concat({kNmxHead, kNmxBootAtLoad, kNmxEnables, kSsmtType4Or5}),
     {{0x204, 0x04000400}},
     kUpcSecondLevel12,
     4},
};

// Uses the row's name as the test's suffix, so a failure names the configuration.
INSTANTIATE_TEST_SUITE_P(Configurations, NmxStart, ::testing::ValuesIn(kNmxStartRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Managers, NmxStateMachine) {
  // Nothing is loaded yet: start and resume are errors, while stop simply reports state 0.
  EXPECT_EQ(nmx(FW_CTRL_START), ERR_BAD_STATE);
  EXPECT_TRUE(logged("nmx-mgr", "FW is not loaded\n"));
  EXPECT_EQ(nmx(FW_CTRL_RESUME), ERR_BAD_STATE);
  EXPECT_EQ(nmx(FW_CTRL_STOP), 0);
  // Level 2 is used because its start ends halted, which lets the test reach state 4 both from a
  // start and from a halt.
  ASSERT_EQ(load_nmx(header(nmx_cfg(1, 2))), 0);
  EXPECT_EQ(nmx(FW_CTRL_STATE), 1);
  EXPECT_EQ(nmx(FW_CTRL_STOP), 1) << "stop in state 1 changes nothing";
  EXPECT_EQ(nmx(FW_CTRL_HALT), 1);
  EXPECT_EQ(nmx(FW_CTRL_START), 4) << "a level-2 image waits for a resume";
  EXPECT_EQ(nmx(FW_CTRL_HALT), 4);
  // Cleared so that the next comparison sees the resume alone, which is a single write of 0 to the
  // halt word.
  board_.nmx.clear_trace();
  EXPECT_EQ(nmx(FW_CTRL_RESUME), 2);
  EXPECT_EQ(hw::coproc::writes(board_.nmx), kRun);
  // A second resume is harmless and reports the running state again.
  EXPECT_EQ(nmx(FW_CTRL_RESUME), 2);
  // A start while running gives 0, not the state, and leaves a log line.
  EXPECT_EQ(nmx(FW_CTRL_START), 0);
  EXPECT_TRUE(logged("nmx-mgr", "NMX is already running\n"));
  board_.nmx.clear_trace();
  EXPECT_EQ(nmx(FW_CTRL_HALT), 4);
  EXPECT_EQ(hw::coproc::writes(board_.nmx), (Writes{{0x390010, 1}}));
  EXPECT_EQ(nmx(FW_CTRL_RESUME), 2);
  board_.nmx.clear_trace();
  // The one halt write belongs to stop, as the core was running; the idle operating point shows up
  // in the mailbox record below.
  EXPECT_EQ(nmx(FW_CTRL_STOP), 1) << "halted, then idle";
  EXPECT_EQ(hw::coproc::writes(board_.nmx), (Writes{{0x390010, 1}}));
  EXPECT_EQ(dvfs_points(), (std::vector<uint32_t>{0, 3, 0}));
  // The defined operations are 0, 1, 4, 5 and 6, so these values fall in the gaps and past the
  // end.
  for (uint32_t bad : {2u, 3u, 7u}) EXPECT_EQ(nmx(bad), ERR_INVALID_ARGS) << bad;
}

TEST_F(Managers, NmxUnloadFromRunningReleasesEverything) {
  ASSERT_EQ(load_nmx(header(nmx_cfg(0, 0))), 0);
  ASSERT_EQ(nmx(FW_CTRL_START), 2);
  // Larger than needed: the call reports the 256 bytes it wrote, not the size of the buffer.
  std::vector<uint8_t> cfg(4096);
  EXPECT_EQ(bk_.run([&] { return nmx_get_img_config(cfg.data(), cfg.size()); }), 256);
  nmx_img_config expected = nmx_cfg(0, 0);
  EXPECT_EQ(std::memcmp(cfg.data(), &expected, 256), 0);
  // Called while the core runs, so the unload has to halt and idle it before the regions can go.
  bk_.run([] { nmx_unload(); });
  EXPECT_EQ(nmx(FW_CTRL_STATE), 0);
  EXPECT_TRUE(slc_.live().empty());
  EXPECT_EQ(dvfs_points(), (std::vector<uint32_t>{0, 3, 0}));
  // Once unloaded there is no configuration to hand out, even though the buffer is large enough.
  EXPECT_EQ(bk_.run([&] { return nmx_get_img_config(cfg.data(), cfg.size()); }), ERR_BAD_STATE);
  // A new load succeeds only if the state went back to 0.
  EXPECT_EQ(load_nmx(header(nmx_cfg(0, 0))), 0) << "loads again";
}

TEST_F(Managers, SecondNmxLoadIsBusyAndLeavesTheFirstAlone) {
  ASSERT_EQ(load_nmx(header(nmx_cfg(1, 1))), 0);
  fw_img_header second = header(nmx_cfg(0, 0));
  // The second header is a valid one, so the refusal comes from the state and not from its
  // contents.
  EXPECT_EQ(bk_.run([&] { return nmx_prepare(&second, kLoad); }), ERR_BUSY);
  EXPECT_TRUE(logged("nmx-mgr", "NMX fw is already loaded\n"));
  // Takes the level-1 image first to state 4 and then to state 2, so prepare and release are tried
  // in both states in which the core holds its firmware.
  for (uint32_t op : {FW_CTRL_START, FW_CTRL_RESUME}) {
    int state = nmx(op);
    EXPECT_EQ(bk_.run([&] { return nmx_prepare(&second, kLoad); }), ERR_BUSY) << state;
    EXPECT_EQ(bk_.run([] { return nmx_release(); }), state) << "release outside state 1 does nothing";
    EXPECT_EQ(slc_.live().size(), 2u);
  }
}

// Shared by the NMX and Hux suites: a header, the requested load address, and the status and log
// line expected from prepare.
struct PrepareRow {
  const char* name;
  fw_img_header hdr;
  uint64_t load_addr;
  int status;
  const char* log;
};

class NmxPrepare : public Managers, public ::testing::WithParamInterface<PrepareRow> {};

TEST_P(NmxPrepare, RefusesABadConfiguration) {
  const PrepareRow& row = GetParam();
  EXPECT_EQ(bk_.run([&] { return nmx_prepare(&row.hdr, row.load_addr); }), row.status);
  EXPECT_TRUE(logged("nmx-mgr", row.log)) << world_.logs();
  // The service saw no request at all, so the refusal came before any allocation.
  EXPECT_TRUE(slc_.log().empty());
}

template <class Cfg, class Field>
Cfg with(Cfg c, Field Cfg::*field, Field value) {
  // Works on its own copy and returns it, so calls can be nested to change several fields of one
  // configuration.
  c.*field = value;
  return c;
}

// A version-1 NMX configuration whose second region is `size` bytes at `base`.
nmx_img_config nmx_second_region(uint32_t base, uint32_t size) {
  // Version 1 is needed here, because version 0 ignores both of these fields.
  return with(with(nmx_cfg(1, 0), &nmx_img_config::region2_base, base), &nmx_img_config::region2_size, size);
}

// Most rows break one rule of an otherwise good configuration. The two partial overlaps cover both
// edges of the firmware region: 0x8000F000 lies in its last 0x1000 bytes, and 0x7FFFF000 + 0x2000
// reaches 0x1000 bytes into its start. The body of 0x10001 bytes is one byte too long for its
// region.
const PrepareRow kNmxPrepareRows[] = {
    {"Version2", header(nmx_cfg(2, 0)), kLoad, ERR_NOT_SUPPORTED, "Unsupported version 0x2"},
    {"Level3", header(nmx_cfg(1, 3)), kLoad, ERR_NOT_SUPPORTED, "Unsupported prot level: 0x3\n"},
    {"LoadAddressHighWord", header(nmx_cfg(0, 0)), 0x180000000ull, ERR_NOT_SUPPORTED,
     "Load address doesn't match image body address: 80000000 != 180000000\n"},
    {"LoadAddressLowWord", header(nmx_cfg(0, 0)), 0x80001000, ERR_NOT_SUPPORTED,
     "Load address doesn't match image body address: 80000000 != 80001000\n"},
    {"RegionStartAboveLoad", header(with(nmx_cfg(0, 0), &nmx_img_config::region_start, 0x80100000u)), kLoad,
     ERR_INVALID_ARGS, "Invalid region start 80100000 > 80000000\n"},
    {"FirmwareRegionPast4GiB",
     header(with(with(nmx_cfg(0, 0), &nmx_img_config::load_addr, 0xFFFFF000u), &nmx_img_config::fw_size,
                 0x2000u),
            0x2000),
     0xFFFFF000, ERR_INVALID_ARGS, "Region 0xfffff000 + 0x2000 ends past 4 GiB\n"},
    {"SecondRegionPast4GiB", header(nmx_second_region(0xFFFFF000, 0xFFFFF000)), kLoad, ERR_INVALID_ARGS,
     "Region 0xfffff000 + 0xfffff000 ends past 4 GiB\n"},
    {"SecondRegionIsTheFirmwareRegion", header(nmx_second_region(kLoad, kFwSize)), kLoad, ERR_INVALID_ARGS,
     "Regions 0 and 1 overlap\n"},
    {"SecondRegionOverlapsTheFirmwareRegionsEnd", header(nmx_second_region(kLoad + 0xF000, 0x2000)), kLoad,
     ERR_INVALID_ARGS, "Regions 0 and 1 overlap\n"},
    {"SecondRegionOverlapsTheFirmwareRegionsStart", header(nmx_second_region(kLoad - 0x1000, 0x2000)), kLoad,
     ERR_INVALID_ARGS, "Regions 0 and 1 overlap\n"},
    {"BodyAboveFirmwareRegion", header(nmx_cfg(0, 0), 0x10001), kLoad, ERR_INVALID_ARGS,
     "Invalid firmware length: 65537 > 65536\n"},
};

INSTANTIATE_TEST_SUITE_P(Checks, NmxPrepare, ::testing::ValuesIn(kNmxPrepareRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Managers, NmxAllocationAndUpdateFailures) {
  fw_img_header h = header(nmx_cfg(0, 0));
  // Calls to the service are counted from 1: the firmware region is the first and this one the
  // second.
  slc_.fail_call(2, ERR_NO_MEMORY);  // the second region
  EXPECT_EQ(bk_.run([&] { return nmx_prepare(&h, kLoad); }), ERR_NO_MEMORY);
  EXPECT_TRUE(logged("nmx-mgr", "Failed (-5) to alloc UASC region\n")) << world_.logs();
  // The firmware region had already been allocated, so an empty set means that it was given back.
  EXPECT_TRUE(slc_.live().empty()) << "the set is rolled back";

  slc_.fail_call(6, ERR_GENERIC);  // 3 was the roll-back, 4 and 5 allocate, 6 is the update
  // Prepare can be tried again straight away, since the failed one left the state at 0.
  ASSERT_EQ(bk_.run([&] { return nmx_prepare(&h, kLoad); }), 0);
  EXPECT_EQ(bk_.run([&] { return nmx_finalize(&h); }), ERR_GENERIC);
  EXPECT_TRUE(logged("nmx-mgr", "Failed (-1) to update uasc region\n"));
  // A failed finalize does not reach the loaded state, yet the two regions are still allocated at
  // this point.
  EXPECT_EQ(nmx(FW_CTRL_STATE), 0);
  // A load that failed after its prepare hands the regions back (image authentication calls release).
  EXPECT_EQ(bk_.run([] { return nmx_release(); }), 0);
  EXPECT_TRUE(slc_.live().empty());
}

// ---- Hux ----

TEST_F(Managers, HuxLevel0CopiesTheBootLoaderAndReleasesTheCore) {
  // A length of 23 is not a multiple of 4, so the copy ends with three single bytes after five
  // whole words.
  hux_img_config cfg = hux_cfg(0, 24, 23);
  ASSERT_EQ(load_hux(header(cfg)), 0);
  ASSERT_EQ(slc_.live().size(), 1u);
  EXPECT_EQ(slc_.live().begin()->second.protection, 42u);
  EXPECT_EQ(hux(FW_CTRL_START), 2);
  // Six writes, with the mask 0xFFFFFFFF that Hux passes where NMX passes 0xF.
  EXPECT_EQ(hw::coproc::writes(board_.hux_ssmt), (Writes{{0x10, 0xFFFFFFFF},
                                                         {0x30, 0},
                                                         {0x50, 0xFFFFFFFF},
                                                         {0x20, 0xFFFFFFFF},
                                                         {0x40, 0},
                                                         {0x60, 0xFFFFFFFF}}));
  EXPECT_EQ(hw::coproc::writes(board_.upc_second), (Writes{{0x218, 0x10001000}, {0x204, 0x10001000}}));
  EXPECT_TRUE(hw::coproc::writes(board_.upc_first).empty());
  std::vector<uint8_t> sram = board_.hux_sram.contents();
  // The boot loader lies inside the configuration itself, so the expected bytes are read from the
  // struct at offset 24.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&cfg);
  EXPECT_EQ(std::vector<uint8_t>(sram.begin(), sram.begin() + 23),
            std::vector<uint8_t>(bytes + 24, bytes + 47));
  EXPECT_EQ(sram[23], 0) << "copied past the boot loader";
  // A single write with bit 0 set: this word is where the core leaves reset.
  EXPECT_EQ(hw::coproc::writes(board_.hux_pcu), (Writes{{0x0, 1}}));
  EXPECT_FALSE(logged("hux-mgr", "A32 is not in reset state"));
}

TEST_F(Managers, HuxCoreAlreadyOutOfResetIsLogged) {
  // Bit 0 says that the core is already out of reset; bit 2 is an unrelated bit that has to
  // survive the start.
  board_.hux_pcu.store32(0, 0x5);
  ASSERT_EQ(load_hux(header(hux_cfg(0))), 0);
  EXPECT_EQ(hux(FW_CTRL_START), 2);
  EXPECT_TRUE(logged("hux-mgr", "A32 is not in reset state: 0x5\n")) << world_.logs();
  // Setting bit 0 again leaves 0x5; a plain write of 1 would have lost bit 2.
  EXPECT_EQ(board_.hux_pcu.word(0), 0x5u);
}

TEST_F(Managers, HuxStateMachine) {
  // Level 1 starts halted, so state 4 is reached before the core has ever run.
  ASSERT_EQ(load_hux(header(hux_cfg(1))), 0);
  EXPECT_EQ(slc_.live().begin()->second.protection, 76u);
  EXPECT_EQ(hux(FW_CTRL_START), 4);
  EXPECT_TRUE(hw::coproc::writes(board_.hux_pcu).empty()) << "a level-1 core stays in reset";
  EXPECT_EQ(hw::coproc::writes(board_.hux_ssmt), (Writes{{0x10, 0}, {0x20, 0}}));
  EXPECT_EQ(hw::coproc::writes(board_.upc_first), (Writes{{0x208, 0x10001000}}));
  // Halting a core that is already held changes nothing and reports state 4.
  EXPECT_EQ(hux(FW_CTRL_HALT), 4);
  EXPECT_EQ(hux(FW_CTRL_RESUME), 2);
  // Only the resume takes the core out of reset.
  EXPECT_EQ(board_.hux_pcu.word(0), 1u);
  EXPECT_EQ(hux(FW_CTRL_START), 0);
  EXPECT_TRUE(logged("hux-mgr", "HUX is already running\n"));
  EXPECT_EQ(hux(FW_CTRL_HALT), 4);
  EXPECT_EQ(board_.hux_pcu.word(0), 0u);
  std::vector<uint8_t> cfg(4096);
  EXPECT_EQ(bk_.run([&] { return hux_get_img_config(cfg.data(), cfg.size()); }), 256) << "also while halted";
  EXPECT_EQ(hux(FW_CTRL_STOP), 1);
  // A second stop finds state 1 and leaves it as it is.
  EXPECT_EQ(hux(FW_CTRL_STOP), 1);
  // Stop goes back to loaded, not halted, so a resume is refused until the next start.
  EXPECT_EQ(hux(FW_CTRL_RESUME), ERR_BAD_STATE);
  // Starts again from the kept configuration, without a new load.
  EXPECT_EQ(hux(FW_CTRL_START), 4);
  EXPECT_EQ(hux(FW_CTRL_RESUME), 2);
  // Leaves just the unload in the trace: one write of 0 puts the running core back in reset.
  board_.hux_pcu.clear_trace();
  bk_.run([] { hux_unload(); });
  EXPECT_EQ(hw::coproc::writes(board_.hux_pcu), (Writes{{0x0, 0}}));
  EXPECT_EQ(hux(FW_CTRL_STATE), 0);
  EXPECT_TRUE(slc_.live().empty());
  EXPECT_EQ(bk_.run([&] { return hux_get_img_config(cfg.data(), cfg.size()); }), ERR_BAD_STATE);
  for (uint32_t bad : {2u, 3u, 7u}) EXPECT_EQ(hux(bad), ERR_INVALID_ARGS) << bad;
}

// The boot loader rows sit on the limits: 200 + 57 is 257, one byte past the end, and offset 256
// is refused although its length is 0. As with NMX, the load address and region rows reach the
// shared checks through this manager.
const PrepareRow kHuxPrepareRows[] = {
    {"Version1", header(with(hux_cfg(0), &hux_img_config::version, 1u)), kLoad, ERR_NOT_SUPPORTED,
     "Unsupported img cfg version: 0x1\n"},
    {"Level3", header(hux_cfg(3)), kLoad, ERR_NOT_SUPPORTED, "Unsupported protection level: 0x3\n"},
    {"LoadAddress", header(hux_cfg(0)), 0x80002000, ERR_NOT_SUPPORTED,
     "Load address doesn't match image body address: 80000000 != 80002000\n"},
    {"BodyAboveFirmwareRegion", header(hux_cfg(0), 0x20000), kLoad, ERR_INVALID_ARGS,
     "Invalid firmware length: 131072 > 65536\n"},
    {"BootLoaderPastTheConfiguration", header(hux_cfg(0, 200, 57)), kLoad, ERR_INVALID_ARGS,
     "Invalid bootloader params: off=200 len=57\n"},
    {"BootLoaderOffset256", header(hux_cfg(0, 256, 0)), kLoad, ERR_INVALID_ARGS,
     "Invalid bootloader params: off=256 len=0\n"},
    // 200 + 0xFFC0 is 136 in 16 bits.
    {"BootLoaderEndWrapsSixteenBits", header(hux_cfg(0, 200, 0xFFC0)), kLoad, ERR_INVALID_ARGS,
     "Invalid bootloader params: off=200 len=65472\n"},
    {"FirmwareRegionPast4GiB",
     header(
         with(with(hux_cfg(0), &hux_img_config::load_addr, 0xFFFFF000u), &hux_img_config::fw_size, 0x2000u),
         0x2000),
     0xFFFFF000, ERR_INVALID_ARGS, "Region 0xfffff000 + 0x2000 ends past 4 GiB\n"},
};

class HuxPrepare : public Managers, public ::testing::WithParamInterface<PrepareRow> {};

TEST_P(HuxPrepare, RefusesABadConfiguration) {
  const PrepareRow& row = GetParam();
  EXPECT_EQ(bk_.run([&] { return hux_prepare(&row.hdr, row.load_addr); }), row.status);
  EXPECT_TRUE(logged("hux-mgr", row.log)) << world_.logs();
  // Each refusal comes before the first request to the service.
  EXPECT_TRUE(slc_.log().empty());
}

INSTANTIATE_TEST_SUITE_P(Checks, HuxPrepare, ::testing::ValuesIn(kHuxPrepareRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Managers, HuxBootLoaderFillingTheConfigurationIsAccepted) {
  // The largest boot loader possible at offset 200, since 200 + 56 is exactly 256.
  fw_img_header h = header(hux_cfg(0, 200, 56));
  EXPECT_EQ(bk_.run([&] { return hux_prepare(&h, kLoad); }), 0);
  fw_img_header busy = header(hux_cfg(0));
  ASSERT_EQ(bk_.run([&] { return hux_finalize(&h); }), 0);
  // Refused only because finalize has moved the state to loaded; the configuration itself would
  // pass.
  EXPECT_EQ(bk_.run([&] { return hux_prepare(&busy, kLoad); }), ERR_BUSY);
  EXPECT_TRUE(logged("hux-mgr", "HUX fw is already loaded\n"));
}

// One protection level with the writes expected in each block; an empty pcu list means that the
// core stays in reset.
struct HuxStartRow {
  const char* name;
  uint32_t level, fw_update;
  Writes ssmt, upc_first, upc_second, pcu;
  int state;
};

class HuxStart : public Managers, public ::testing::WithParamInterface<HuxStartRow> {};

TEST_P(HuxStart, ProtectsTheCoreByItsLevel) {
  const HuxStartRow& row = GetParam();
  ASSERT_EQ(load_hux(header(hux_cfg(row.level))), 0);
  ASSERT_EQ(slc_.live().size(), 1u);
  // Read before the start, so the value comes from finalize alone.
  EXPECT_EQ(slc_.live().begin()->second.protection, row.fw_update);
  EXPECT_EQ(hux(FW_CTRL_START), row.state);
  EXPECT_EQ(hw::coproc::writes(board_.hux_ssmt), row.ssmt);
  EXPECT_EQ(hw::coproc::writes(board_.upc_first), row.upc_first);
  EXPECT_EQ(hw::coproc::writes(board_.upc_second), row.upc_second);
  EXPECT_EQ(hw::coproc::writes(board_.hux_pcu), row.pcu);
}

const Writes kHuxSsmtType2 = {{0x10, 0xFFFFFFFF}, {0x30, 0}, {0x50, 0xFFFFFFFF},
                              {0x20, 0xFFFFFFFF}, {0x40, 0}, {0x60, 0xFFFFFFFF}};
const Writes kHuxSsmtType4Or5 = {{0x10, 0}, {0x20, 0}};  // a held core: enables cleared only
const Writes kHuxUpcSecondLevel12 = {{0x208, 0x10001000}, {0x214, 0x10001000}};

// Levels 1 and 2 differ in the region's protection value and in the offset written in the first
// UPC block, 0x208 against 0x204. Only level 0 leaves that block alone and touches the reset word.
const HuxStartRow kHuxStartRows[] = {
    {"Level0", 0, 42, kHuxSsmtType2, {}, {{0x218, 0x10001000}, {0x204, 0x10001000}}, {{0x0, 1}}, 2},
    {"Level1", 1, 76, kHuxSsmtType4Or5, {{0x208, 0x10001000}}, kHuxUpcSecondLevel12, {}, 4},
    {"Level2", 2, 204, kHuxSsmtType4Or5, {{0x204, 0x10001000}}, kHuxUpcSecondLevel12, {}, 4},
};

INSTANTIATE_TEST_SUITE_P(Levels, HuxStart, ::testing::ValuesIn(kHuxStartRows),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The firmware region past the body ----

struct ClearRow {
  const char* name;
  fw_img_header hdr;
  // Function pointers let one test body run against both managers, with the tag telling whose log
  // line to expect.
  int (*prepare)(const fw_img_header*, uint64_t);
  int (*release)();
  const char* tag;
};

class FirmwareRegionPastTheBody : public Managers, public ::testing::WithParamInterface<ClearRow> {
 protected:
  bool all_of(size_t from, size_t to, uint8_t value) const {
    // Checks the range from `from` up to but not including `to`.
    return std::all_of(fw_memory_.begin() + long(from), fw_memory_.begin() + long(to),
                       [value](uint8_t b) { return b == value; });
  }
};

// Zeroed once the regions are allocated, before they are protected for the core: a failed
// allocation leaves the memory alone, and memory that cannot be cleared fails the load.
TEST_P(FirmwareRegionPastTheBody, IsZeroedOnceAllocated) {
  const ClearRow& row = GetParam();
  // Fails the first allocation, so the wipe that would follow it must not happen.
  slc_.fail_call(1, ERR_NO_MEMORY);
  EXPECT_EQ(bk_.run([&] { return row.prepare(&row.hdr, kLoad); }), ERR_NO_MEMORY);
  EXPECT_TRUE(all_of(0, kFwSize, 0xCC)) << "nothing is cleared before the allocation";

  // The failed attempt left the state at 0, so the same header can be prepared again.
  ASSERT_EQ(bk_.run([&] { return row.prepare(&row.hdr, kLoad); }), 0);
  EXPECT_TRUE(all_of(0, kBodyLen, 0xCC)) << "the body is left as it is";
  EXPECT_TRUE(all_of(kBodyLen, kFwSize, 0)) << "what follows the body is zeroed";
  // The mapping used for the wipe is gone again by the time prepare returns.
  EXPECT_EQ(world_.resources(bk_.id()).physical_mappings, 0u);
  // No finalize has run, so this is a release in state 0; it still has to free what prepare
  // allocated.
  bk_.run([&] { return row.release(); });
  ASSERT_TRUE(slc_.live().empty());

  hw::phys_unregister(kLoad);
  // Registers only the first 0x8000 bytes, so mapping the tail fails although the allocation
  // before it succeeds.
  ASSERT_TRUE(hw::phys_register(kLoad, fw_memory_.data(), kBodyLen));  // no memory past the body
  EXPECT_EQ(bk_.run([&] { return row.prepare(&row.hdr, kLoad); }), ERR_NOT_FOUND);
  EXPECT_TRUE(logged(row.tag, "Failed (-2) to clear the firmware region past the body\n")) << world_.logs();
  EXPECT_TRUE(slc_.live().empty()) << "the regions allocated are given back";
}

// The NMX row is version 1, whose second region at 0x90000000 has no memory behind it in this
// test. Its prepare can succeed only because the firmware region alone is mapped.
const ClearRow kClearRows[] = {
    {"Nmx", header(nmx_cfg(1, 1)), nmx_prepare, nmx_release, "nmx-mgr"},
    {"Hux", header(hux_cfg(1)), hux_prepare, hux_release, "hux-mgr"},
};

INSTANTIATE_TEST_SUITE_P(Managers, FirmwareRegionPastTheBody, ::testing::ValuesIn(kClearRows),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Assertions ----

using ManagersDeathTest = Managers;

TEST_F(ManagersDeathTest, ProgrammingErrorsFailTheirAssertions) {
  // This style runs the test binary afresh for each death test instead of continuing in a forked
  // child, which matters because the fixture has threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One byte short of the 256 that both calls demand.
  uint8_t small[255];
  fw_img_header h = header(nmx_cfg(0, 0));
  // Any generation other than FW_IMG_GENERATION makes get_img_cfg end in its assertion, so prepare
  // never sees the configuration.
  h.generation = 2;
  EXPECT_DEATH(bk_.run([&] { return nmx_get_img_config(small, sizeof small); }),
               "Assert fail: sz >= sizeof\\(nmx_img_config\\)");
  EXPECT_DEATH(bk_.run([&] { return hux_get_img_config(small, sizeof small); }),
               "Assert fail: sz >= sizeof\\(hux_img_config\\)");
  EXPECT_DEATH(bk_.run([&] { return nmx_prepare(&h, kLoad); }), "Assert fail: img_cfg \\(");
  {
    // The inner scope lets go of the guard before the command below uses the mailbox.
    auto lock = board_.apm_mbox.guard();
    // A status of 1 has a bit set in its low half, which nmx_set_dvfs_opp does not accept.
    board_.apm_mbox.set_dvfs_status(0x00000001);
  }
  EXPECT_DEATH(bk_.run([] { nmx_set_dvfs_opp(3); }), "Assert fail: \\(rsp\\[2\\] & 0xFFFF\\) == 0");
}

}  // namespace
}  // namespace bktest
