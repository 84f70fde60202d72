// The secure-JTAG service's start-up decision: configured or not, every LCS, every answer of the
// Brenn chip, with the registers each case writes; then the mapping failures.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "hw/testing.h"
#include "sjtag_rig.h"

namespace sjtag_test {
namespace {

using halden::testing::Call;
using halden::testing::Fault;

// The first two are the chip model's own yes and no; the next three put a scripted reply in its
// place; the last makes the connection fail. Once the service asks, every value except `allows`
// must end in a refusal.
enum class Chip { allows, refuses, proxy_fails, app_status, wrong_length, unreachable };

const char* chip_name(Chip c) {
  switch (c) {
    case Chip::allows:
      return "ChipAllows";
    case Chip::refuses:
      return "ChipRefuses";
    case Chip::proxy_fails:
      return "ProxyFails";
    case Chip::app_status:
      return "AppStatusSet";
    case Chip::wrong_length:
      return "WrongLength";
    case Chip::unreachable:
      return "Unreachable";
  }
  return "?";
}

void PrintTo(Chip c, std::ostream* os) {
  *os << chip_name(c);
}

using StartupCase = std::tuple<bool, std::optional<uint32_t>, Chip>;

// GoogleTest needs unique names made of letters, digits and underscores, so the LCS is printed in
// decimal: configured, 0xFFFFFFFF and `wrong_length` give "Configured_Lcs4294967295_WrongLength".
std::string case_name(const testing::TestParamInfo<StartupCase>& info) {
  auto [configured, lcs, chip] = info.param;
  return std::string(configured ? "Configured" : "NotConfigured") + "_" +
         (lcs ? "Lcs" + std::to_string(*lcs) : std::string("LcsUnknown")) + "_" + chip_name(chip);
}

class SjtagStartup : public hw::testing::HwTest, public testing::WithParamInterface<StartupCase> {
 protected:
  // The app works on the device models, so the world stops before the base fixture is torn down.
  // The member order serves the same end: `world_` is declared last and so destroyed first.
  void TearDown() override {
    world_.shutdown();
    HwTest::TearDown();
  }

  brenn_chip::BrennChip chip_;
  SjtagBoard board_;
  World world_;
};

// The expected results are computed from the parameters through `asked` and `allowed`, so a change
// to the service's decision rule must be made in those two as well.
TEST_P(SjtagStartup, DecidesOnceAndWritesOnlyWhatItsCaseNeeds) {
  auto [configured, lcs, chip] = GetParam();
  board_.set_configured(configured);
  set_lcs(lcs);
  chip_.start(world_);
  switch (chip) {
    case Chip::allows:
      chip_.set_sjtag_allowed(true);
      break;
    case Chip::refuses:
      chip_.set_sjtag_allowed(false);
      break;
    case Chip::proxy_fails:
      chip_.expect({.app_id = 0, .method_id = 19}, brenn_chip::Reply::proxy_failure(ERR_IO));
      break;
    // The reply carries the one byte the service has room for, so its length is right and the
    // application status 7 alone must cause the refusal.
    case Chip::app_status:
      chip_.expect({.app_id = 0, .method_id = 19}, brenn_chip::Reply::answer({1}, 7));
      break;
    case Chip::wrong_length:
      chip_.expect({.app_id = 0, .method_id = 19}, brenn_chip::Reply::answer({}));
      break;
    case Chip::unreachable:
      world_.inject(Fault(Call::connect).port(brenn_chip::kPort).status(ERR_NOT_FOUND));
      break;
  }
  world_.start_app(kCore, "boardkeeper", kBoardkeeperUuid, sjtag_app, board_.manifest());
  // The port must come up in the refused cases too: a refusal shows in the replies to commands and
  // does not end the app.
  ASSERT_TRUE(world_.wait_port(kCore, SJTAG_PORT));

  // An unknown LCS counts as a production device, and so does one the device does not define.
  const bool asked = configured && (!lcs || *lcs > 2);
  // Not asking means allowed. Configured with LCS 2, `asked` is false and even an unreachable chip
  // changes nothing; configured with LCS 3 and a wrong reply length, `asked` is true and the
  // session is refused.
  const bool allowed = !asked || chip == Chip::allows;

  MailboxRelay relay(world_, qor_mb_relay_uuid);
  MbReply status = sjtag_call(relay, QOR_MB_CMD_SJTAG_STATUS);
  ASSERT_EQ(status.transport, 0);
  EXPECT_EQ(status.vals[0], allowed ? 1u : 0u);
  MbReply end = sjtag_call(relay, QOR_MB_CMD_SJTAG_END);
  EXPECT_EQ(end.status, allowed ? 131u : 2u) << "106 without an unlock, or refused";
  // The comparison works both ways: the line must be there after a refusal and absent otherwise.
  EXPECT_EQ(logged(world_, "boardkeeper-sjtag-srv", "SJTAG session is not allowed\n"), !allowed);

  // Who was asked.
  std::vector<brenn_chip::Request> requests = chip_.requests();
  // A failed connect leaves no request at the chip although the service tried, hence the extra
  // condition. The size is asserted first because the checks below index element 0.
  if (asked && chip != Chip::unreachable) {
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].app_id, 0u);
    EXPECT_EQ(requests[0].method_id, 19u);
    EXPECT_EQ(requests[0].reply_capacity, 1u);
    EXPECT_TRUE(requests[0].body.empty());
  } else {
    EXPECT_TRUE(requests.empty());
  }
  EXPECT_EQ(chip_.mismatches(), std::vector<std::string>{});
  // Stays null for a plain yes or no, since both are well-formed replies without an error line to
  // expect.
  const char* chip_line = nullptr;
  switch (chip) {
    case Chip::proxy_fails:
      chip_line = "Failed (-20) to make brenn call: status=0xdeadbeef\n";
      break;
    case Chip::app_status:
      chip_line = "Failed (0) to make brenn call: status=0x7\n";
      break;
    case Chip::wrong_length:
      chip_line = "Unexpected reply len: 0\n";
      break;
    case Chip::unreachable:
      chip_line = "Failed (-2) to connect to brennproxy\n";
      break;
    default:
      break;
  }
  if (asked && chip_line) {
    EXPECT_TRUE(logged(world_, "boardkeeper-sjtag-srv", chip_line)) << world_.logs();
  }

  // The registers each case writes.
  using W = std::vector<std::pair<uint64_t, uint64_t>>;
  // The order counts, as the whole list is compared. All eight words from 0x4B0 to 0x4CC are first
  // set to ones, and a second pass clears them if the chip allows. A refusal or a failed query
  // therefore leaves them set, and a case that does not ask writes none.
  W debug_words;
  if (asked) {
    for (uint64_t i = 0; i < 8; ++i) debug_words.emplace_back(0x4B0 + 4 * i, 0xFFFFFFFF);
    if (allowed)
      for (uint64_t i = 0; i < 8; ++i) debug_words.emplace_back(0x4B0 + 4 * i, 0);
  }
  EXPECT_EQ(writes_of(board_.apm_sysregs), debug_words);
  EXPECT_EQ(writes_of(board_.pmu_s2d), (asked && !allowed ? W{{0xB70, 0}} : W{}));
  // Both entries depend on `asked` alone, so they are set up and locked whatever the chip answers.
  // The window bounds are inclusive: 0x18800000 to 0x1883FFFF is 0x40000 bytes.
  for (const hw::sjtag::UascBlock* uasc : {&board_.dbg_uasc, &board_.apm_uasc}) {
    EXPECT_EQ(uasc->initialised(), asked) << uasc->name();
    if (!asked) continue;
    EXPECT_EQ(uasc->owner(), hw::sjtag::kOwnerSecurityCore);
    EXPECT_EQ(uasc->word(hw::sjtag::kUascWindowStart), 0x18800000u);
    EXPECT_EQ(uasc->word(hw::sjtag::kUascWindowEnd), 0x1883FFFFu);
    EXPECT_TRUE(uasc->locked());
  }
  // The guard is needed because `front()` requires a non-empty list, and neither entry is expected
  // to be initialised when the chip is not asked.
  if (asked) {
    // The debug entry is initialised before the APM entry.
    EXPECT_LT(board_.dbg_uasc.writes().front().seq, board_.apm_uasc.writes().front().seq);
  }
  // The block itself is only told to keep bit 16 of its word 0x200 set.
  auto block_writes = writes_of(board_.block);
  ASSERT_EQ(block_writes.size(), 1u);
  EXPECT_EQ(block_writes[0], std::make_pair(hw::sjtag::kRegConfig, uint64_t{1} << 16));
}

// This gives 2 * 8 * 6 = 96 cases. The chip is asked in 30 of them: configured, with LCS 3, 4, 7,
// 0xFFFFFFFF or unknown, times six answers. Of those, 5 are allowed and 25 refused.
INSTANTIATE_TEST_SUITE_P(
    Matrix, SjtagStartup,
    testing::Combine(testing::Bool(),
                     testing::Values(std::optional<uint32_t>(0), std::optional<uint32_t>(1),
                                     std::optional<uint32_t>(2), std::optional<uint32_t>(3),
                                     std::optional<uint32_t>(4), std::optional<uint32_t>(7),
                                     std::optional<uint32_t>(0xFFFFFFFF), std::nullopt),
                     testing::Values(Chip::allows, Chip::refuses, Chip::proxy_fails, Chip::app_status,
                                     Chip::wrong_length, Chip::unreachable)),
    case_name);

class SjtagStartupFailure : public hw::testing::HwTest {
 protected:
  void TearDown() override {
    world_.shutdown();
    HwTest::TearDown();
  }
  SjtagBoard board_;
  World world_;
};

// One UASC entry that cannot be claimed does not stop start-up: the other entry is still
// initialised and the port served. The PMU write, otherwise expected after a refusal, happens here
// although the chip allows sessions.
TEST_F(SjtagStartupFailure, AnOwnedUascEntryLocksThePmuAndIsLeftAlone) {
  board_.set_configured(true);
  set_lcs(3);
  brenn_chip::BrennChip chip;
  chip.start(world_);
  chip.set_sjtag_allowed(true);
  board_.dbg_uasc.set_other_owner(2);
  world_.start_app(kCore, "boardkeeper", kBoardkeeperUuid, sjtag_app, board_.manifest());
  ASSERT_TRUE(world_.wait_port(kCore, SJTAG_PORT));
  EXPECT_TRUE(logged(world_, "boardkeeper-sjtag-srv", "Failed to grab QOR ownership for UASC region\n"));
  EXPECT_FALSE(board_.dbg_uasc.initialised());
  EXPECT_EQ(board_.dbg_uasc.word(hw::sjtag::kUascWindowStart), 0u);
  EXPECT_TRUE(board_.apm_uasc.initialised());
  EXPECT_EQ(writes_of(board_.pmu_s2d), (std::vector<std::pair<uint64_t, uint64_t>>{{0xB70, 0}}));
  EXPECT_TRUE(sjtag_sessions_allowed()) << "the chip still decides";
  // `chip` is local and dies at the end of this body, before `TearDown` runs, so the world has to
  // stop here while the model still exists.
  world_.shutdown();
}

struct MapFailure {
  const char* name;
  int region;
  int exit;
  const char* tag;
  const char* line;
};

void PrintTo(const MapFailure& f, std::ostream* os) {
  *os << f.name;
}

class SjtagMapFailure : public SjtagStartupFailure, public testing::WithParamInterface<MapFailure> {};

TEST_P(SjtagMapFailure, EndsStartUpWithItsLine) {
  const MapFailure& f = GetParam();
  // With LCS 2 the service does not ask, so no chip model is needed here.
  set_lcs(2);
  world_.inject(Fault(Call::mmap).region(f.region));
  AppId app = world_.start_app(kCore, "boardkeeper", kBoardkeeperUuid, sjtag_app, board_.manifest());
  EXPECT_EQ(world_.wait_exit(app), f.exit);
  EXPECT_TRUE(logged(world_, f.tag, f.line)) << world_.logs();
  // The app has already exited, so a single look with no waiting time is enough.
  EXPECT_FALSE(world_.wait_port(kCore, SJTAG_PORT, 0));
}

// The first two mappings log under "sjtag" without a code; the other four log under the service's
// own tag with -1. The exit status is -1 for all six.
INSTANTIATE_TEST_SUITE_P(
    Regions, SjtagMapFailure,
    testing::Values(
        MapFailure{"Block", 204, -1, "sjtag", "qor sjtag mmap failed\n"},
        MapFailure{"Config", 303, -1, "sjtag", "alive sjtag mmap failed\n"},
        MapFailure{"PmuS2d", 208, -1, "boardkeeper-sjtag-srv", "Failed (-1) to init pmu s2d\n"},
        MapFailure{"ApmSysregs", 205, -1, "boardkeeper-sjtag-srv", "Failed (-1) to init apm sysregs\n"},
        MapFailure{"ApmUasc", 206, -1, "boardkeeper-sjtag-srv", "Failed (-1) to init apm uasc\n"},
        MapFailure{"DbgUasc", 207, -1, "boardkeeper-sjtag-srv", "Failed (-1) to init dbg uasc\n"}),
    [](const testing::TestParamInfo<MapFailure>& p) { return std::string(p.param.name); });

// Unlike a mapping failure, which ends in -1, the port's error is passed on unchanged:
// ERR_NO_MEMORY is both the exit status and the -5 in the log line.
TEST_F(SjtagStartupFailure, APortThatCannotBeAddedEndsStartUp) {
  set_lcs(0);
  world_.inject(Fault(Call::port_create).port(SJTAG_PORT).status(ERR_NO_MEMORY));
  AppId app = world_.start_app(kCore, "boardkeeper", kBoardkeeperUuid, sjtag_app, board_.manifest());
  EXPECT_EQ(world_.wait_exit(app), ERR_NO_MEMORY);
  EXPECT_TRUE(logged(world_, "boardkeeper-sjtag-srv", "Failed (-5) to add sjtag service\n"));
}

}  // namespace
}  // namespace sjtag_test
