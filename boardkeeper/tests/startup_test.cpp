// boardkeeper's start-up on its board: the LCS query and its failures, every mapping failure with
// its log lines, the handle set, a fusing failure that is only logged, and the ports it serves.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "boardkeeper_main.h"
#include "crypto_port_double.h"
#include "hw/testing.h"
#include "keys/trusted_keys.h"
#include "lcs.h"
#include "otp/otp.h"
#include "services/slc.h"
#include "services/sysregs.h"
#include "sysregs_client.h"
#include "testsupport/log_lines.h"

namespace bktest {
namespace {

using halden::testing::Call;
using halden::testing::Fault;

class Startup : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    hw::testing::HwTest::SetUp();
    // These are globals that the app writes inside the test process, so a value left by an earlier
    // test would otherwise hide a query that failed.
    lcs_state = 0;
    lcs_known = false;
    start_service(slc_, world_);
    crypto_.start(world_);
  }
  void TearDown() override {
    // The app must be stopped before the base fixture and the models go away. For the same reason
    // `world_` is declared after the board and the services, and is destroyed before them.
    world_.shutdown();
    hw::testing::HwTest::TearDown();
  }
  void start_boardkeeper() {
    app_ = world_.start_app(kCore, "boardkeeper", kBoardkeeperUuid, boardkeeper_main, board_.manifest());
  }
  // The secure-JTAG port is added after the image-manager and OTP ports, so once it is up the
  // earlier start-up steps are done and their results can be examined.
  bool serving() { return world_.wait_port(kCore, "com.orvik.qor.sjtag"); }
  // A log line of `tag` whose text begins with `text`.
  bool logged(const char* tag, const std::string& text) const {
    return testsupport::has_log_line(world_.logs(), tag, text);
  }
  // Each text is matched as a prefix, and neither the order of the lines nor extra lines are
  // checked.
  void expect_lines(const std::vector<testsupport::LogLine>& lines) const {
    for (const testsupport::LogLine& l : lines)
      EXPECT_TRUE(logged(l.tag, l.text)) << l.tag << ": " << l.text << world_.logs();
  }

  Board board_;
  services::SysregsService sysregs_;
  services::SlcService slc_;
  CryptoPortDouble crypto_;
  halden::testing::World world_;
  halden::testing::AppId app_ = 0;
};

// The full successful path: one LCS request, one crypto connection, three ports, and fused key
// hashes.
TEST_F(Startup, ReadsTheLcsFusesTheBlankSlotsAndServes) {
  sysregs_.set_lcs(2);
  start_service(sysregs_, world_);
  {
    // The inner scope releases the device's guard before the app starts and needs the mailbox
    // itself.
    auto lock = board_.apm_mbox.guard();
    // The upper half is given a pattern so that a plain overwrite would show: 0x12340000 with bits
    // 0 to 15 set must read back as 0x1234FFFF.
    board_.apm_mbox.write(hw::apm_mbox::kRegControl, 0x12340000, 4);
  }
  start_boardkeeper();
  ASSERT_TRUE(serving()) << world_.logs();
  EXPECT_TRUE(world_.wait_port(kCore, "image-manager-port"));
  EXPECT_EQ(crypto_.connections(), 1u);
  EXPECT_TRUE(world_.wait_port(kCore, "com.orvik.qor.otp"));
  EXPECT_TRUE(lcs_known);
  EXPECT_EQ(lcs_state, 2u);
  EXPECT_EQ(sysregs_.requests(), 1u);
  {
    auto lock = board_.otp.guard();
    uint32_t first_word = 0;
    // The first four bytes of the built-in hash are copied into a word, the unit in which the OTP
    // model is read. One word of each of two hashes is compared, not the full hashes.
    std::memcpy(&first_word, otp_builtin_root_pk_hashes[0], 4);
    EXPECT_EQ(board_.otp.shadow_word(1088), first_word);
    std::memcpy(&first_word, otp_builtin_apm_pk_hashes[1], 4);
    EXPECT_EQ(board_.otp.shadow_word(1224), first_word);
  }
  {
    auto lock = board_.apm_mbox.guard();
    EXPECT_EQ(board_.apm_mbox.control(), 0x1234FFFFu) << "bits 0 to 15 set, the others kept";
  }
  // An empty result means that the app is still running when the wait ends, so it went on to serve
  // instead of returning.
  EXPECT_FALSE(world_.wait_exit(app_, 20).has_value());
}

// ---- The LCS query ----

struct LcsRow {
  const char* name;
  int32_t status;
  long resize;  // bytes added to the reply
  bool known;
  uint32_t lcs;
  std::vector<testsupport::LogLine> logs;
};

class LcsQuery : public Startup, public ::testing::WithParamInterface<LcsRow> {};

// No failure of the query may end start-up, so each row still expects the ports. The first row is
// the successful counterpart, with a real LCS of 3.
TEST_P(LcsQuery, LeavesTheLcsUnknownOnAnyFailure) {
  const LcsRow& row = GetParam();
  sysregs_.set_status(row.status);
  // Zero stands for an unaltered reply, so no fault is queued for it. The proper reply has 12
  // bytes: -4 makes it 8 and +4 makes it 16, and both must be rejected.
  if (row.resize) sysregs_.faults.push(services::ReplyFault::resize(row.resize));
  start_service(sysregs_, world_);
  start_boardkeeper();
  ASSERT_TRUE(serving()) << world_.logs();
  EXPECT_EQ(lcs_known, row.known);
  // After a failure this is still the 0 from `SetUp`, which by itself looks like a real LCS 0;
  // `lcs_known` is what tells the two apart.
  EXPECT_EQ(lcs_state, row.lcs);
  // Holds for every row: the first reports 3, and the others are unknown and so count as 3.
  EXPECT_EQ(lcs_effective(), 3u) << "an unknown LCS counts as LCS 3";
  expect_lines(row.logs);
}

constexpr const char* kMain = "boardkeeper";
constexpr const char* kSysregs = "sysregs-ipc-client";

// A negative status arrives in a reply of the right length, so that row lists no session reset. A
// wrong length is reported as -32 and resets the channel.
const LcsRow kLcsRows[] = {
    {"Production", 0, 0, true, 3, {}},
    {"NegativeStatus", ERR_NOT_READY, 0, false, 0, {{kMain, "Failed (-3) to get LCS state\n"}}},
    {"EightByteReply",
     0,
     -4,
     false,
     0,
     {{kSysregs, "Failed (-32) to read reply\n"},
      {kSysregs, "reset ipc session\n"},
      {kMain, "Failed (-32) to get LCS state\n"}}},
    {"SixteenByteReply",
     0,
     4,
     false,
     0,
     {{kSysregs, "Failed (-32) to read reply\n"}, {kSysregs, "reset ipc session\n"}}},
};

INSTANTIATE_TEST_SUITE_P(Replies, LcsQuery, ::testing::ValuesIn(kLcsRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Startup, ResetAfterABadReplyReopensAndThenClosesTheChannel) {
  sysregs_.faults.push(services::ReplyFault::resize(-4));
  start_service(sysregs_, world_);
  start_boardkeeper();
  ASSERT_TRUE(serving());
  EXPECT_EQ(sysregs_chan, INVALID_IPC_HANDLE);
  // The reset connects again, so a channel that was reopened but not closed afterwards would make
  // this count 3.
  EXPECT_EQ(world_.resources(app_).channels, 2u) << "the crypto port's and dev/slc's; none to dev/sysregs";
  EXPECT_FALSE(lcs_known);
}

// The app waits for the missing service instead of giving up: no port appears during the first
// wait, and start-up completes with the right LCS once the service is there.
TEST_F(Startup, WaitsForALateSysregsService) {
  sysregs_.set_lcs(1);
  start_boardkeeper();
  EXPECT_FALSE(world_.wait_port(kCore, "com.orvik.qor.sjtag", 50));
  start_service(sysregs_, world_);
  ASSERT_TRUE(serving());
  EXPECT_EQ(lcs_state, 1u);
}

TEST_F(Startup, ConnectOrSendFailureIsOnlyLogged) {
  start_service(sysregs_, world_);
  world_.inject(Fault(Call::connect).port("dev/sysregs").status(ERR_NOT_FOUND));
  start_boardkeeper();
  ASSERT_TRUE(serving());
  EXPECT_TRUE(logged(kMain, "Failed (-2) to connect to sysregs service\n")) << world_.logs();
  EXPECT_FALSE(lcs_known);
  EXPECT_EQ(sysregs_.requests(), 0u);
}

TEST_F(Startup, SendFailureResetsTheSession) {
  start_service(sysregs_, world_);
  world_.inject(Fault(Call::send_msg).port("dev/sysregs").status(ERR_IO));  // its first send is boardkeeper's
  start_boardkeeper();
  ASSERT_TRUE(serving());
  // A failed send takes the same reset path as a bad reply, and the error of the send, ERR_IO or
  // -20, is what the caller logs.
  expect_lines({{kSysregs, "Failed (-20) to send request\n"},
                {kSysregs, "reset ipc session\n"},
                {kMain, "Failed (-20) to get LCS state\n"}});
  EXPECT_FALSE(lcs_known);
}

// ---- Steps that end the app ----

// Each row also pins its step in the order of start-up: the LCS is read first, then the regions are
// mapped in the order 209, 210, 201, 200, 204, 303, 203, 202, 301, 300, 302 (`mapped`: how many the
// app holds when it ends), and the built-in key hashes are fused between 200 and 204 (`fused`).
struct FailureRow {
  const char* name;
  Fault fault;
  // Failures while mapping regions or making the handle set end in -1 whatever the cause; failures
  // while creating the services keep the original error, such as -2 or -5.
  int status;
  std::vector<testsupport::LogLine> logs;
  uint32_t mapped;
  bool fused;
};

class StartupFailure : public Startup, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(StartupFailure, EndsWithItsStatusAndLines) {
  const FailureRow& row = GetParam();
  start_service(sysregs_, world_);
  int fault = world_.inject(row.fault);
  start_boardkeeper();
  std::optional<int> exit = world_.wait_exit(app_);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, row.status);
  // Shows that the injected fault really fired, and that the app did not retry the step; an exit
  // for some other reason would not pass.
  EXPECT_EQ(world_.hits(fault), 1u);
  expect_lines(row.logs);
  EXPECT_EQ(sysregs_.requests(), 1u) << "the LCS is read before anything else";
  EXPECT_EQ(world_.resources(app_).region_mappings, row.mapped);
  auto lock = board_.otp.guard();
  EXPECT_EQ(!board_.otp.programmed().empty(), row.fused);
}

// The injected error is ERR_NO_MEMORY (-5) while the rows expect -1, which shows that the mapping
// steps replace the kernel's code with their own.
Fault region(int id) {
  return Fault(Call::mmap).region(id).status(ERR_NO_MEMORY);
}

constexpr const char* kAuth = "boardkeeper-auth-srv";

// Read `mapped` as the regions held before the failing step: when 303 fails, 209, 210, 201, 200
// and 204 are held, giving 5. The last row has 14 because the secure-JTAG service maps regions of
// its own before it adds its port. A new mapping step shifts the counts of all later rows, and the
// twelfth-mapping fault too.
const FailureRow kFailureRows[] = {
    {"FirstProtectionController",
     region(209),
     -1,
     {{"upc", "tzpc mmap failed\n"}, {kMain, "failed (-1) to init upc device\n"}},
     0,
     false},
    {"SecondProtectionController",
     region(210),
     -1,
     {{"upc", "tzpc mmap failed\n"}, {kMain, "failed (-1) to init upc device\n"}},
     1,
     false},
    {"OtpBlock",
     region(201),
     -1,
     {{"otp-user", "otp mmap failed\n"}, {kMain, "failed (-1) to init otp device\n"}},
     2,
     false},
    {"OtpReadOnlyBlock",
     region(200),
     -1,
     {{"otp-user", "otp mmap failed\n"}, {kMain, "failed (-1) to init otp device\n"}},
     3,
     false},
    {"SecureJtagBlock", region(204), -1, {{kMain, "failed (-1) to init otp device\n"}}, 4, true},
    {"SecureJtagConfiguration", region(303), -1, {{kMain, "failed (-1) to init otp device\n"}}, 5, true},
    {"ApmMailbox",
     region(203),
     -1,
     {{"mbox-client", "mmap failed\n"}, {kMain, "failed (-1) to init APM mailbox\n"}},
     6,
     true},
    {"NmxBlock",
     region(202),
     -1,
     {{"nmx-mgr", "NMX mmap failed\n"}, {kMain, "failed (-1) to init NMX image manager\n"}},
     7,
     true},
    {"HuxPcu",
     region(301),
     -1,
     {{"hux-mgr", "HUX PCU mmap failed\n"}, {kMain, "failed (-1) to init HUX image manager\n"}},
     8,
     true},
    {"HuxSram",
     region(300),
     -1,
     {{"hux-mgr", "HUX SRAM mmap failed\n"}, {kMain, "failed (-1) to init HUX image manager\n"}},
     9,
     true},
    {"HuxMasterSecurity",
     region(302),
     -1,
     {{"hux-mgr", "HUX SSSMT mmap failed\n"}, {kMain, "failed (-1) to init HUX image manager\n"}},
     10,
     true},
    {"HandleSetRecord",
     Fault(Call::hipc_alloc).status(ERR_NO_MEMORY),
     -1,
     {{kMain, "Failed (-5) to create handle set"}},
     11,
     true},
    {"HandleSet",
     Fault(Call::handle_set_create).status(ERR_GENERIC),
     -1,
     {{kMain, "Failed (-1) to create handle set"}},
     11,
     true},
    {"CryptoPort",
     Fault(Call::connect).port("com.orvik.qor.keyforge.qor").status(ERR_NOT_FOUND),
     ERR_NOT_FOUND,
     {{kAuth, "Failed (-2) to connect to keyforge service\n"},
      {kMain, "failed (-2) to create image auth service\n"}},
     11,
     true},
    {"SlcService",
     Fault(Call::connect).port("dev/slc").status(ERR_NOT_FOUND),
     ERR_NOT_FOUND,
     {{kAuth, "Failed (-2) to connect to slc service\n"},
      {kMain, "failed (-2) to create image auth service\n"}},
     11,
     true},
    {"HeaderCopy",
     Fault(Call::mmap).nth(12).status(ERR_NO_MEMORY),  // after the eleven regions: the app's header page
     ERR_NO_MEMORY,
     {{kAuth, "Failed (-5) to allocate the header copy\n"},
      {kMain, "failed (-5) to create image auth service\n"}},
     11,
     true},
    {"AuthPort",
     Fault(Call::port_create).port("image-manager-port").status(ERR_NO_MEMORY),
     ERR_NO_MEMORY,
     {{kAuth, "Failed (-5) to add auth service\n"}, {kMain, "failed (-5) to create image auth service\n"}},
     11,
     true},
    {"OtpService",
     Fault(Call::port_create).port("com.orvik.qor.otp").status(ERR_NO_MEMORY),
     ERR_NO_MEMORY,
     {{"boardkeeper-otp-srv", "Failed (-5) to add otp service\n"},
      {kMain, "failed (-5) to create otp service\n"}},
     11,
     true},
    {"SecureJtagService",
     Fault(Call::port_create).port("com.orvik.qor.sjtag").status(ERR_NO_MEMORY),
     ERR_NO_MEMORY,
     {{kMain, "failed (-5) to create sjtag service\n"}},
     14,
     true},
};

INSTANTIATE_TEST_SUITE_P(Steps, StartupFailure, ::testing::ValuesIn(kFailureRows),
                         [](const auto& p) { return std::string(p.param.name); });

// A locked bank makes the OTP model refuse the fusing. The return value is logged in hexadecimal,
// so -1 appears as 0xffffffff, and the app must still reach its last port.
TEST_F(Startup, FailedFusingIsOnlyLogged) {
  {
    auto lock = board_.otp.guard();
    board_.otp.knobs().locked_banks.insert(3);
  }
  start_service(sysregs_, world_);
  start_boardkeeper();
  ASSERT_TRUE(serving());
  EXPECT_TRUE(logged("otp-user", "Error: failed to fuse QOR PKHASH0! ret=0xffffffff\n")) << world_.logs();
}

}  // namespace
}  // namespace bktest
