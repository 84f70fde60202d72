// Secure-JTAG sessions through the port: a whole session on the block model, each step's failure
// and how it carries into the next status report, the bounded waits on virtual time, refusal while
// sessions are not allowed, and the framing of requests.

#include <gtest/gtest.h>

#include <numeric>

#include "hw/testing.h"
#include "sjtag_rig.h"

namespace sjtag_test {
namespace {

using halden::testing::Call;
using halden::testing::Fault;
using halden::testing::SharedBuffer;
using hw::sjtag::State;

constexpr uint32_t kStateShift = 16;
constexpr uint32_t kAnswerReady = 1u << 7;
constexpr uint32_t kUnlocked = 1u << 8;
constexpr uint32_t kMarkWrongState = 0x10000000;
constexpr uint32_t kMarkFailed = 0x20000000;
constexpr uint32_t kIdentity0 = 0x51A70001, kIdentity1 = 0x0000C0DE, kStatusWord = 0x00A5F00D;

uint32_t state_word(uint32_t state) {
  return state << kStateShift;
}

Bytes session_data(size_t len = SJTAG_SESSION_DATA_SIZE) {
  Bytes d(len);
  std::iota(d.begin(), d.end(), uint8_t{0x30});
  return d;
}

Bytes unlock_data(size_t len = SJTAG_UNLOCK_DATA_SIZE) {
  Bytes u(len);
  for (size_t i = 0; i < len; ++i) u[i] = uint8_t(0x5A ^ (3 * i));
  return u;
}

// The block's answer: the session data's bytes 72 to 135, so the test knows it without the model.
hw::sjtag::Answer tail_answer(std::span<const uint8_t, hw::sjtag::kSessionDataSize> data) {
  hw::sjtag::Answer a{};
  std::copy(data.begin() + 72, data.end(), a.begin());
  return a;
}

class SjtagSession : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    board_.set_configured(true);
    board_.block.set_identity(kIdentity0, kIdentity1);
    board_.block.set_status_word(kStatusWord);
    board_.block.set_answer_fn(tail_answer);
    board_.block.set_expected_unlock(unlock_data());
    for (size_t i = 0; i < key_hash_.size(); ++i) key_hash_[i] = uint8_t(0xE0 + i);
    board_.set_sjtag_key_hash(key_hash_);
  }
  void TearDown() override {
    if (buf_.handle != INVALID_IPC_HANDLE) relay_->release(buf_);
    EXPECT_TRUE(world_.shutdown().empty());
    HwTest::TearDown();
  }

  // Starts the service with sessions allowed by the chip (LCS 3) or refused.
  void start(bool chip_allows = true) {
    set_lcs(3);
    chip_.start(world_);
    chip_.set_sjtag_allowed(chip_allows);
    app_ = world_.start_app(kCore, "boardkeeper", kBoardkeeperUuid, sjtag_app, board_.manifest());
    ASSERT_TRUE(world_.wait_port(kCore, SJTAG_PORT));
    relay_.emplace(world_, qor_mb_relay_uuid);
    buf_ = relay_->buffer(4096);
    ASSERT_GT(buf_.handle, 0);
  }

  MbReply command(uint32_t cmd, std::vector<uint32_t> args = {}) {
    return sjtag_call(*relay_, cmd, std::move(args));
  }
  // A data command: `data` placed in the shared buffer, argument 3 its length unless given.
  MbReply data_command(uint32_t cmd, const Bytes& data, std::optional<uint32_t> data_len = {}) {
    std::fill(buf_.data, buf_.data + buf_.size, 0);
    std::copy(data.begin(), data.end(), buf_.data);
    return sjtag_call(*relay_, {.command = cmd,
                                .args = {0, 0, 0, data_len.value_or(static_cast<uint32_t>(data.size()))},
                                .memref = buf_.handle});
  }
  Bytes shared(size_t len) const { return Bytes(buf_.data, buf_.data + len); }

  // The two UASC blocks' access-word writes, in the order they happened: (block, value).
  std::vector<std::pair<std::string, uint32_t>> access_writes() const {
    std::vector<std::pair<uint64_t, std::pair<std::string, uint32_t>>> all;
    for (const hw::sjtag::UascBlock* b : {&board_.apm_uasc, &board_.dbg_uasc})
      for (const auto& w : b->writes())
        if (w.offset == hw::sjtag::kUascAccess0 || w.offset == hw::sjtag::kUascAccess1)
          all.push_back({w.seq, {b->name(), w.value}});
    std::sort(all.begin(), all.end());
    std::vector<std::pair<std::string, uint32_t>> out;
    for (auto& [seq, w] : all) out.push_back(w);
    return out;
  }

  brenn_chip::BrennChip chip_;
  SjtagBoard board_;
  World world_;
  AppId app_ = 0;
  std::optional<MailboxRelay> relay_;
  SharedBuffer buf_;
  std::array<uint8_t, 64> key_hash_{};  // what the OTP shadow holds
};

TEST_F(SjtagSession, WholeSessionOpensTheWindowsAndEndingLocksThem) {
  start();
  const auto init_writes = access_writes().size();

  MbReply put = data_command(QOR_MB_CMD_SJTAG_PUT_DATA, session_data());
  EXPECT_EQ(put.cmd, 0x80000000u | 103);
  EXPECT_EQ(put.status, 0u);
  ASSERT_EQ(put.nvals, 2u);
  EXPECT_EQ(put.vals[0], state_word(2) | kAnswerReady);
  EXPECT_EQ(put.vals[1], 0u);
  EXPECT_EQ(board_.block.session_data(), session_data());

  MbReply get = data_command(QOR_MB_CMD_SJTAG_GET_DATA, {}, 72);
  EXPECT_EQ(get.status, 0u);
  ASSERT_EQ(get.nvals, 2u);
  EXPECT_EQ(get.vals[0], state_word(2) | kAnswerReady);
  EXPECT_EQ(get.vals[1], 72u);
  Bytes answer = shared(72);
  Bytes expected = {0x01, 0x00, 0xA7, 0x51, 0xDE, 0xC0, 0x00, 0x00};
  Bytes data = session_data();
  expected.insert(expected.end(), data.begin() + 72, data.end());
  EXPECT_EQ(answer, expected);

  MbReply unlock = data_command(QOR_MB_CMD_SJTAG_UNLOCK, unlock_data());
  EXPECT_EQ(unlock.status, 0u);
  EXPECT_EQ(unlock.vals[0], state_word(3) | kAnswerReady | kUnlocked);
  EXPECT_EQ(unlock.vals[1], 0u);
  EXPECT_EQ(board_.block.unlock_data(), unlock_data());
  EXPECT_TRUE(board_.apm_uasc.open());
  EXPECT_TRUE(board_.dbg_uasc.open());

  MbReply end = command(QOR_MB_CMD_SJTAG_END);
  EXPECT_EQ(end.cmd, 0x80000000u | 106);
  EXPECT_EQ(end.status, 0u);
  ASSERT_EQ(end.nvals, 1u);
  EXPECT_EQ(end.vals[0], state_word(5)) << "the control word read after the end";
  EXPECT_EQ(board_.block.sessions_ended(), 1u);
  EXPECT_TRUE(board_.apm_uasc.locked());
  EXPECT_TRUE(board_.dbg_uasc.locked());

  // Opened and locked, the APM entry before the debug entry each time.
  auto writes = access_writes();
  std::vector<std::pair<std::string, uint32_t>> session_writes(writes.begin() + init_writes, writes.end());
  std::vector<std::pair<std::string, uint32_t>> want = {
      {"APM UASC", 12}, {"APM UASC", 12}, {"debug UASC", 12}, {"debug UASC", 12},
      {"APM UASC", 0},  {"APM UASC", 0},  {"debug UASC", 0},  {"debug UASC", 0}};
  EXPECT_EQ(session_writes, want);

  MbReply status = command(QOR_MB_CMD_SJTAG_STATUS);
  ASSERT_EQ(status.nvals, 3u);
  EXPECT_EQ(status.vals[0], 1u);
  EXPECT_EQ(status.vals[1], state_word(5));
  EXPECT_EQ(status.vals[2], kStatusWord);
  MbReply info = command(QOR_MB_CMD_SJTAG_GET_INFO);
  ASSERT_EQ(info.nvals, 2u);
  EXPECT_EQ(info.vals[0], kIdentity0);
  EXPECT_EQ(info.vals[1], kIdentity1);

  // A new session may follow the ended one.
  EXPECT_EQ(data_command(QOR_MB_CMD_SJTAG_PUT_DATA, session_data()).vals[0], state_word(2) | kAnswerReady);
  EXPECT_EQ(world_.resources(app_).memrefs, 0u) << "every received buffer closed";
  EXPECT_EQ(world_.resources(app_).memref_mappings, 0u);
}

TEST_F(SjtagSession, KeyHashComesFromTheOtp) {
  start();
  MbReply r = data_command(QOR_MB_CMD_SJTAG_GET_KEY_HASH, {}, 64);
  EXPECT_EQ(r.status, 0u);
  ASSERT_EQ(r.nvals, 2u);
  EXPECT_EQ(r.vals[0], 0u) << "an idle block, no mark";
  EXPECT_EQ(r.vals[1], 64u);
  EXPECT_EQ(shared(64), Bytes(key_hash_.begin(), key_hash_.end()));
}

// A failing step is answered with status 0; its mark shows in the values and in the next status.
struct StepFailure {
  const char* name;
  std::function<void(SjtagBoard&)> arrange;
  uint32_t cmd;
  Bytes data;
  uint32_t want_word;  // unmarked control word
  uint32_t want_mark;
  const char* tag;
  const char* line;
};

void PrintTo(const StepFailure& f, std::ostream* os) {
  *os << f.name;
}

class SjtagStepFailure : public SjtagSession, public testing::WithParamInterface<StepFailure> {};

TEST_P(SjtagStepFailure, IsMarkedInTheReplyAndInTheNextStatus) {
  const StepFailure& f = GetParam();
  if (f.arrange) f.arrange(board_);
  start();
  MbReply r = data_command(f.cmd, f.data);
  EXPECT_EQ(r.status, 0u);
  ASSERT_EQ(r.nvals, 2u);
  EXPECT_EQ(r.vals[0], f.want_word | f.want_mark);
  EXPECT_EQ(r.vals[1], 0u);
  EXPECT_TRUE(logged(world_, f.tag, f.line)) << world_.logs();
  EXPECT_EQ(command(QOR_MB_CMD_SJTAG_STATUS).vals[1], f.want_word | f.want_mark);
  EXPECT_FALSE(board_.apm_uasc.open());
  EXPECT_FALSE(board_.dbg_uasc.open());
}

void answer_ready(SjtagBoard& b) {
  b.block.force_state(State::answer_ready);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SjtagStepFailure,
    testing::Values(
        StepFailure{"SessionDataOf135Bytes", nullptr, QOR_MB_CMD_SJTAG_PUT_DATA, session_data(135), 0,
                    kMarkFailed, "boardkeeper-sjtag-srv", "Unexpected data len (135)\n"},
        StepFailure{"UnlockDataOf153Bytes", answer_ready, QOR_MB_CMD_SJTAG_UNLOCK, unlock_data(153),
                    state_word(2) | kAnswerReady, kMarkFailed, "boardkeeper-sjtag-srv",
                    "Unexpected data len (153)\n"},
        StepFailure{"StartInState3", [](SjtagBoard& b) { b.block.force_state(State::unlocked); },
                    QOR_MB_CMD_SJTAG_PUT_DATA, session_data(), state_word(3) | kAnswerReady | kUnlocked,
                    kMarkWrongState, "sjtag", "Unexpected state: 0x30180\n"},
        StepFailure{"AnswerBeforeItIsReady",
                    nullptr,
                    QOR_MB_CMD_SJTAG_GET_DATA,
                    {},
                    0,
                    kMarkWrongState,
                    "sjtag",
                    "Unexpected state: 0x0\n"},
        StepFailure{"UnlockBeforeTheAnswer", nullptr, QOR_MB_CMD_SJTAG_UNLOCK, unlock_data(), 0,
                    kMarkWrongState, "sjtag", "Unexpected state: 0x0\n"},
        StepFailure{"WrongUnlockData", answer_ready, QOR_MB_CMD_SJTAG_UNLOCK, Bytes(152, 0x11),
                    state_word(2) | kAnswerReady | (1u << 20), kMarkFailed, "sjtag",
                    "bad state = 0x120080\n"},
        StepFailure{
            "BlockErrorOnData",
            [](SjtagBoard& b) {
              b.block.set_step(hw::sjtag::SjtagBlock::Step::data, {hw::sjtag::SjtagBlock::Outcome::error, 3});
            },
            QOR_MB_CMD_SJTAG_PUT_DATA, session_data(), state_word(1) | (1u << 6) | (3u << 20), kMarkFailed,
            "sjtag", "bad state = 0x310040\n"}),
    [](const testing::TestParamInfo<StepFailure>& p) { return std::string(p.param.name); });

struct Timeout {
  const char* name;
  hw::sjtag::SjtagBlock::Step step;
  std::function<void(SjtagBoard&)> arrange;
  uint32_t cmd;
  Bytes data;
  uint32_t bit;
  uint32_t want_word;
};

void PrintTo(const Timeout& t, std::ostream* os) {
  *os << t.name;
}

class SjtagTimeout : public SjtagSession, public testing::WithParamInterface<Timeout> {};

TEST_P(SjtagTimeout, GivesUpAfter400MsOfVirtualTime) {
  const Timeout& t = GetParam();
  board_.block.set_step(t.step, {hw::sjtag::SjtagBlock::Outcome::never_done});
  if (t.arrange) t.arrange(board_);
  start();
  world_.set_gettime_step_ns(1000000);  // each clock read moves 1 ms
  const int64_t before = world_.now_ns();
  MbReply r = data_command(t.cmd, t.data);
  const int64_t waited = world_.now_ns() - before;
  world_.set_gettime_step_ns(0);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.vals[0], t.want_word | kMarkFailed);
  EXPECT_GT(waited, 400000000);
  EXPECT_LT(waited, 410000000) << "the wait ends soon after its limit";
  char line[64];
  std::snprintf(line, sizeof line, "Waiting for 0x%x timed out\n", t.bit);
  EXPECT_TRUE(logged(world_, "sjtag", line)) << world_.logs();
  std::snprintf(line, sizeof line, "bad state = 0x%x\n", t.want_word);
  EXPECT_TRUE(logged(world_, "sjtag", line));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SjtagTimeout,
    testing::Values(Timeout{"DataReadyNeverRises", hw::sjtag::SjtagBlock::Step::start, nullptr,
                            QOR_MB_CMD_SJTAG_PUT_DATA, session_data(), 1u << 6, state_word(1)},
                    Timeout{"AnswerNeverRises", hw::sjtag::SjtagBlock::Step::data, nullptr,
                            QOR_MB_CMD_SJTAG_PUT_DATA, session_data(), 1u << 7, state_word(1) | (1u << 6)},
                    Timeout{"UnlockNeverRises", hw::sjtag::SjtagBlock::Step::unlock, answer_ready,
                            QOR_MB_CMD_SJTAG_UNLOCK, unlock_data(), 1u << 8, state_word(2) | kAnswerReady}),
    [](const testing::TestParamInfo<Timeout>& p) { return std::string(p.param.name); });

// A clock that cannot be read ends a wait as a time-out at its first poll, instead of polling for
// good.
TEST_F(SjtagSession, WaitWithEveryClockReadFailingTimesOut) {
  board_.block.set_step(hw::sjtag::SjtagBlock::Step::start, {hw::sjtag::SjtagBlock::Outcome::never_done});
  start();
  int fault = world_.inject(Fault(Call::gettime).app(app_).status(ERR_GENERIC).times(0));
  MbReply r = data_command(QOR_MB_CMD_SJTAG_PUT_DATA, session_data());
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.vals[0], state_word(1) | kMarkFailed);
  EXPECT_TRUE(logged(world_, "sjtag", "Waiting for 0x40 timed out\n")) << world_.logs();
  EXPECT_GE(world_.hits(fault), 1u);
  world_.clear_faults();
}

TEST_F(SjtagSession, EndWithoutAnUnlockIsWrongStateAndLocksTheWindowsAnyway) {
  start();
  ASSERT_EQ(data_command(QOR_MB_CMD_SJTAG_PUT_DATA, session_data()).status, 0u);
  const auto before = access_writes().size();
  MbReply end = command(QOR_MB_CMD_SJTAG_END);
  EXPECT_EQ(end.status, 131u);
  ASSERT_EQ(end.nvals, 1u);
  EXPECT_EQ(end.vals[0], state_word(2) | kAnswerReady | kMarkWrongState);
  EXPECT_TRUE(logged(world_, "sjtag", "Unexpected state: 0x20080\n"));
  EXPECT_EQ(access_writes().size(), before + 4) << "both access words of both entries written";
  EXPECT_TRUE(board_.apm_uasc.locked());
  EXPECT_TRUE(board_.dbg_uasc.locked());
  EXPECT_EQ(board_.block.sessions_ended(), 0u) << "the block is not told to end";
  EXPECT_EQ(command(QOR_MB_CMD_SJTAG_STATUS).vals[1], state_word(2) | kAnswerReady | kMarkWrongState);
}

TEST_F(SjtagSession, RefusedSessionsAnswerNotAllowed) {
  start(/*chip_allows=*/false);
  for (uint32_t cmd : {102u, 103u, 104u, 105u}) {
    MbReply r = data_command(cmd, session_data());
    EXPECT_EQ(r.status, 2u) << cmd;
    EXPECT_EQ(r.nvals, 0u) << cmd;
  }
  MbReply end = command(QOR_MB_CMD_SJTAG_END);
  EXPECT_EQ(end.status, 2u);
  EXPECT_EQ(end.nvals, 0u);
  EXPECT_EQ(board_.block.session_data(), Bytes{}) << "the block is never touched";
  MbReply status = command(QOR_MB_CMD_SJTAG_STATUS);
  EXPECT_EQ(status.status, 0u);
  EXPECT_EQ(status.vals[0], 0u);
  EXPECT_EQ(command(QOR_MB_CMD_SJTAG_GET_INFO).vals[0], kIdentity0) << "100 and 101 still answer";
}

// Framing faults of the data commands: status 1, no values, nothing carried into the status.
struct BadRequest {
  const char* name;
  uint32_t cmd;
  uint32_t argc;
  uint32_t data_len;
  enum class Buffer { read_write, none, read_only } buffer;
  const char* line;
};

void PrintTo(const BadRequest& b, std::ostream* os) {
  *os << b.name;
}

class SjtagBadRequest : public SjtagSession, public testing::WithParamInterface<BadRequest> {};

TEST_P(SjtagBadRequest, IsInvalidArgumentsWithoutValues) {
  const BadRequest& b = GetParam();
  start();
  mailbox_relay::Request req{.command = b.cmd, .args = {0, 0, 0, b.data_len}, .argc = b.argc};
  SharedBuffer ro;
  if (b.buffer == BadRequest::Buffer::read_write) req.memref = buf_.handle;
  if (b.buffer == BadRequest::Buffer::read_only) {
    ro = relay_->header_page(Bytes(4096, 0));
    req.memref = ro.handle;
  }
  MbReply r = sjtag_call(*relay_, req);
  if (ro.handle > 0) relay_->release(ro);
  EXPECT_EQ(r.cmd, 0x80000000u | b.cmd);
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.nvals, 0u);
  EXPECT_TRUE(logged(world_, "boardkeeper-sjtag-srv", b.line)) << world_.logs();
  EXPECT_EQ(command(QOR_MB_CMD_SJTAG_STATUS).vals[1], 0u);
  EXPECT_EQ(world_.resources(app_).memrefs, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Framing, SjtagBadRequest,
    testing::Values(
        BadRequest{"Argc3", 103, 3, 136, BadRequest::Buffer::read_write, "Unexpected REQ argc\n"},
        BadRequest{"Argc5", 102, 5, 64, BadRequest::Buffer::read_write, "Unexpected REQ argc\n"},
        BadRequest{"Length4097", 104, 4, 4097, BadRequest::Buffer::read_write, "Invalid msg length\n"},
        BadRequest{"NoBuffer", 103, 4, 136, BadRequest::Buffer::none, "Failed to mmap request\n"},
        BadRequest{"ReadOnlyBuffer", 104, 4, 72, BadRequest::Buffer::read_only, "Failed to mmap request\n"},
        BadRequest{"Command99", 99, 4, 0, BadRequest::Buffer::read_write, "unsupported cmd 99\n"},
        BadRequest{"Command107", 107, 0, 0, BadRequest::Buffer::none, "unsupported cmd 107\n"}),
    [](const testing::TestParamInfo<BadRequest>& p) { return std::string(p.param.name); });

TEST_F(SjtagSession, MessagesOutside60To64BytesCloseTheChannelWithoutAReply) {
  start();
  for (size_t size : {59, 65}) {
    MbReply r = sjtag_call(*relay_, {.command = QOR_MB_CMD_SJTAG_STATUS, .size = size});
    EXPECT_EQ(r.transport, ERR_CHANNEL_CLOSED) << size;
  }
  EXPECT_TRUE(logged(world_, "boardkeeper-sjtag-srv", "Recv failed (-32)\n"));
  MbReply r = sjtag_call(*relay_, {.command = QOR_MB_CMD_SJTAG_GET_INFO, .size = 60});
  EXPECT_EQ(r.status, 0u) << "a 60-byte request is served";
  EXPECT_EQ(r.vals[0], kIdentity0);
}

TEST_F(SjtagSession, AFailedReplySendClosesTheChannel) {
  start();
  world_.inject(Fault(Call::send_msg).port(SJTAG_PORT).app(app_).status(ERR_IO));
  EXPECT_EQ(command(QOR_MB_CMD_SJTAG_STATUS).transport, ERR_CHANNEL_CLOSED);
  EXPECT_TRUE(logged(world_, "boardkeeper-sjtag-srv", "Send failed (-20)\n"));
}

}  // namespace
}  // namespace sjtag_test
