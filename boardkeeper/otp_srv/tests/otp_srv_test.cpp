// The OTP service through its port, on the OTP model: the anti-rollback counters and their
// once-per-boot lock, revocation, provisioning of the key shared with the Brenn chip (random bytes
// from the crypto port, the chip's echo, fusing once), and the framing of requests.

#include <gtest/gtest.h>

#include <functional>

#include "otp_rig.h"

namespace otp_test {
namespace {

using halden::testing::Call;
using halden::testing::Fault;

// Fuse bits of the Part's counter encoding: version v of counter 1 is bit
// 5240 + (v - 1) % 8 - 8 * ((v - 1) / 8), of counter 2 the same from 5464.
constexpr uint32_t kCounter1V5 = 5244, kCounter1V6 = 5245;
constexpr uint32_t kCounter2V9 = 5456, kCounter2V10 = 5457;

using OtpCounters = OtpSrvTest;

TEST_F(OtpCounters, RiseOnceABootAndReadBack) {
  {
    auto lock = otp_.guard();
    otp_.blow(kCounter2V9);
  }
  start();
  EXPECT_EQ(command(QOR_MB_CMD_SET_ROLLBACK, {3, 4, 0}).status, 1u) << "argc 3";
  EXPECT_TRUE(logged(kSrvTag, "Unexpected argc\n"));
  EXPECT_TRUE(programmed().empty());

  // Counter 1 is raised, counter 2 refuses a lower version: the first raise stays fused, no lock.
  EXPECT_EQ(command(QOR_MB_CMD_SET_ROLLBACK, {5, 8}).status, 1u);
  EXPECT_TRUE(logged("otp-user", "Obsolete version: 0x8 (new) vs. 0x9 (current)\n")) << world_.logs();
  EXPECT_EQ(programmed(), (std::vector<uint32_t>{kCounter1V5}));

  MbReply ok = command(QOR_MB_CMD_SET_ROLLBACK, {6, 10});
  EXPECT_EQ(ok.cmd, 0x80000000u | QOR_MB_CMD_SET_ROLLBACK);
  EXPECT_EQ(ok.status, 0u);
  EXPECT_EQ(ok.nvals, 0u);
  EXPECT_EQ(programmed(), (std::vector<uint32_t>{kCounter1V5, kCounter1V6, kCounter2V10}));

  EXPECT_EQ(command(QOR_MB_CMD_SET_ROLLBACK, {7, 11}).status, 131u);
  EXPECT_TRUE(logged(kSrvTag, "ARs are locked\n"));
  EXPECT_EQ(programmed().size(), 3u) << "nothing fused while locked";

  MbReply get = command(QOR_MB_CMD_GET_ROLLBACK, {1, 2, 3});
  EXPECT_EQ(get.cmd, 0x80000000u | QOR_MB_CMD_GET_ROLLBACK);
  EXPECT_EQ(get.status, 0u);
  ASSERT_EQ(get.nvals, 1u);
  EXPECT_EQ(get.vals[0], 6u);
}

struct CounterRefusal {
  const char* name;
  std::function<void(hw::otp::OtpController&)> arrange;
  std::vector<uint32_t> versions;
  uint32_t status;
  const char* line;  // of "otp-user"
};

class OtpCounterRefusal : public OtpSrvTest, public ::testing::WithParamInterface<CounterRefusal> {};

// A refused raise answers its status and leaves the lock clear: the next raise goes through.
TEST_P(OtpCounterRefusal, LeavesTheLockClear) {
  const CounterRefusal& c = GetParam();
  {
    auto lock = otp_.guard();
    if (c.arrange) c.arrange(otp_);
  }
  start();
  EXPECT_EQ(command(QOR_MB_CMD_SET_ROLLBACK, c.versions).status, c.status);
  EXPECT_TRUE(logged("otp-user", c.line)) << world_.logs();
  {
    auto lock = otp_.guard();
    otp_.knobs() = {};
  }
  EXPECT_EQ(command(QOR_MB_CMD_SET_ROLLBACK, {128, 128}).status, 0u);
  EXPECT_EQ(command(QOR_MB_CMD_GET_ROLLBACK).vals[0], 128u);
}

INSTANTIATE_TEST_SUITE_P(
    Raises, OtpCounterRefusal,
    ::testing::Values(
        CounterRefusal{"AboveTheLast", nullptr, {129, 1}, 1, "Invalid version: 0x81 (new) vs. 0x80 (max)\n"},
        CounterRefusal{"SecondAboveTheLast", nullptr, {1, 129}, 1, "Invalid version: 0x81"},
        CounterRefusal{"FuseFails",
                       [](hw::otp::OtpController& otp) {
                         otp.knobs().program = hw::otp::OtpController::Outcome::program_failed;
                       },
                       {1, 1},
                       128,
                       "Programing failed\n"}),
    [](const ::testing::TestParamInfo<CounterRefusal>& p) { return std::string(p.param.name); });

// ---- Revocation ----

using OtpRevoke = OtpSrvTest;

TEST_F(OtpRevoke, ProgramsItsBitsOnceAndReportsTheWord) {
  start();
  EXPECT_EQ(command(QOR_MB_CMD_REVOKE, {0}).status, 0u);
  EXPECT_EQ(command(QOR_MB_CMD_REVOKE, {1}).status, 0u);
  EXPECT_EQ(programmed(), (std::vector<uint32_t>{5250, 5264, 5272}));
  MbReply word = command(QOR_MB_CMD_REVOKE, {2});
  EXPECT_EQ(word.status, 0u);
  ASSERT_EQ(word.nvals, 1u);
  EXPECT_EQ(word.vals[0], 0x01010004u);
  EXPECT_EQ(command(QOR_MB_CMD_REVOKE, {0}).status, 0u);
  EXPECT_EQ(command(QOR_MB_CMD_REVOKE, {1}).status, 0u);
  EXPECT_EQ(programmed().size(), 3u) << "revoked bits are not programmed again";
}

struct RevokeRefusal {
  const char* name;
  std::function<void(hw::otp::OtpController&)> arrange;
  std::vector<uint32_t> args;
  uint32_t status;
  const char* tag;
  const char* line;
};

class OtpRevokeRefusal : public OtpSrvTest, public ::testing::WithParamInterface<RevokeRefusal> {};

TEST_P(OtpRevokeRefusal, AnswersItsStatus) {
  const RevokeRefusal& c = GetParam();
  {
    auto lock = otp_.guard();
    if (c.arrange) c.arrange(otp_);
  }
  start();
  MbReply r = command(QOR_MB_CMD_REVOKE, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.nvals, 0u);
  EXPECT_TRUE(logged(c.tag, c.line)) << world_.logs();
  EXPECT_TRUE(programmed().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, OtpRevokeRefusal,
    ::testing::Values(
        RevokeRefusal{"UnknownOperation", nullptr, {3}, 1, kSrvTag, "Unsupported revoke cmd 3\n"},
        RevokeRefusal{"TwoArguments", nullptr, {0, 0}, 1, kSrvTag, "Unexpected revoke req argc\n"},
        RevokeRefusal{"OneFirmwareHashRevoked",
                      [](hw::otp::OtpController& otp) { otp.blow(5264); },
                      {1},
                      131,
                      "otp-user",
                      "qor fw revoke bits are not all zero!\n"},
        RevokeRefusal{"LockedBank",
                      [](hw::otp::OtpController& otp) { otp.knobs().locked_banks.insert(5); },
                      {0},
                      128,
                      "otp-user",
                      "Revoke qor root pkhash2 failed (-1)\n"}),
    [](const ::testing::TestParamInfo<RevokeRefusal>& p) { return std::string(p.param.name); });

// ---- Framing ----

using OtpFraming = OtpSrvTest;

TEST_F(OtpFraming, UnknownCommandsAndStrayHandles) {
  start();
  MbReply r = command(99);
  EXPECT_EQ(r.cmd, 0x80000063u);
  EXPECT_EQ(r.status, 1u);
  EXPECT_TRUE(logged(kSrvTag, "unsupported cmd 99\n"));
  // A buffer sent with a command that takes none is closed after the request.
  EXPECT_EQ(command(QOR_MB_CMD_GET_ROLLBACK, {}, {}, true).status, 0u);
  EXPECT_EQ(world_.resources(app_).memrefs, 0u);
  // A 60-byte message reads the missing arguments as 0.
  MbReply short_one = decode(relay_->call(chan_, mb_request(QOR_MB_CMD_SET_ROLLBACK, {0, 0}, {}, 60)));
  EXPECT_EQ(short_one.status, 0u);
}

TEST_F(OtpFraming, UnreadableRequestOrFailedReplyClosesTheChannel) {
  start();
  ASSERT_EQ(relay_->send_unchecked(chan_, mb_request(QOR_MB_CMD_GET_ROLLBACK, {}, {}, 59)), 59);
  EXPECT_TRUE(relay_->wait_hangup(chan_));
  EXPECT_TRUE(logged(kSrvTag, "Failed (-32) to read otp request\n")) << world_.logs();
  relay_->close(chan_);

  chan_ = relay_->connect(OTP_SRV_PORT);
  ASSERT_GT(chan_, 0);
  world_.inject(Fault(Call::send_msg).port(OTP_SRV_PORT).app(app_).status(ERR_IO));
  ASSERT_EQ(relay_->send(chan_, mb_request(QOR_MB_CMD_GET_ROLLBACK)), 64);
  EXPECT_TRUE(relay_->wait_hangup(chan_));
  EXPECT_TRUE(logged(kSrvTag, "Failed (-20) to send response\n")) << world_.logs();
}

// ---- The key shared with the Brenn chip ----

const Bytes kPsk = from_hex("5c0f3a91d27e48b6a1c59e03f7286db4e91a0c53b87f2d64a0e93c71b58f2e16");

class OtpPsk : public OtpSrvTest {
 protected:
  std::array<uint32_t, 8> psk_copy(uint32_t first_word) {
    std::array<uint32_t, 8> w{};
    for (uint32_t i = 0; i < 8; ++i) w[i] = shadow(first_word + i);
    return w;
  }
  static std::array<uint32_t, 8> words_of(const Bytes& b) {
    std::array<uint32_t, 8> w{};
    std::memcpy(w.data(), b.data(), 32);
    return w;
  }
};

TEST_F(OtpPsk, IsGeneratedEchoedAndFusedOnce) {
  start();
  keyforge_.then(reply(KEYFORGE_CMD_RNG, 0, kPsk));
  MbReply first = command(QOR_MB_CMD_PROVISION_PSK);
  EXPECT_EQ(first.cmd, 0x80000053u);
  EXPECT_EQ(first.status, 0u) << world_.logs();
  EXPECT_EQ(crypto_requests(), (std::vector<std::string>{to_hex(words({KEYFORGE_CMD_RNG, 32}))}));
  std::vector<brenn_chip::Request> calls = chip_.requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_id, 0u);
  EXPECT_EQ(calls[0].method_id, 23u);
  EXPECT_EQ(calls[0].reply_capacity, 32u);
  EXPECT_EQ(calls[0].body, kPsk);
  EXPECT_EQ(psk_copy(OTP_SHADOW_PSK_COPY1), words_of(kPsk));
  EXPECT_EQ(psk_copy(OTP_SHADOW_PSK_COPY2), words_of(kPsk));
  const size_t fused_bits = programmed().size();

  // Fused now: checked against the chip again, with no random bytes and no fusing.
  EXPECT_EQ(command(QOR_MB_CMD_PROVISION_PSK).status, 0u);
  EXPECT_EQ(keyforge_.requests().size(), 1u);
  EXPECT_EQ(chip_.requests().size(), 2u);
  EXPECT_EQ(chip_.requests()[1].body, kPsk);
  EXPECT_EQ(programmed().size(), fused_bits);
  EXPECT_EQ(world_.resources(app_).channels, 2u)
      << "the relay's and the crypto channel; the chip's is closed";
}

// The fused key is the word-wise OR of the two copies.
TEST_F(OtpPsk, FusedCopiesAreCombined) {
  Bytes low(32), high(32);
  for (size_t i = 0; i < 32; ++i) low[i] = kPsk[i] & 0x0F, high[i] = kPsk[i] & 0xF0;
  fuse_field(11264, low);
  fuse_field(11520, high);
  chip_.set_psk(kPsk);
  start();
  EXPECT_EQ(command(QOR_MB_CMD_PROVISION_PSK).status, 0u) << world_.logs();
  ASSERT_EQ(chip_.requests().size(), 1u);
  EXPECT_EQ(chip_.requests()[0].body, kPsk);
  EXPECT_TRUE(keyforge_.requests().empty());
  EXPECT_TRUE(programmed().empty());
}

struct PskGate {
  const char* name;
  bool gate;                  // shadow word 1024 bit 27
  uint32_t status1, status2;  // the read-only block's words at 0xF008 and 0xF048
  uint32_t status;
};

class OtpPskGate : public OtpPsk, public ::testing::WithParamInterface<PskGate> {};

TEST_P(OtpPskGate, RefusesOnlyWhenBothBitsSay) {
  const PskGate& c = GetParam();
  {
    auto lock = otp_.guard();
    otp_.set_shadow_word(OTP_SHADOW_PSK_GATE, c.gate ? 1u << 27 : 0xF7FFFFFFu);
  }
  otp_ro_.set_status_words(c.status1, c.status2);
  chip_.set_psk(kPsk);
  fuse_field(11264, kPsk);
  start();
  EXPECT_EQ(command(QOR_MB_CMD_PROVISION_PSK).status, c.status);
  EXPECT_EQ(logged(kProvisionTag, "QOR-BRENN PSK key provision not allowed\n"), c.status != 0);
  EXPECT_EQ(chip_.requests().size(), c.status == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Bits, OtpPskGate,
                         ::testing::Values(PskGate{"GateAndFirstStatus", true, 1u << 3, 0, 2},
                                           PskGate{"GateAndSecondStatus", true, 0, 1u << 3, 2},
                                           PskGate{"GateAlone", true, ~(1u << 3), ~(1u << 3), 0},
                                           PskGate{"StatusBitsAlone", false, 1u << 3, 1u << 3, 0}),
                         [](const ::testing::TestParamInfo<PskGate>& p) {
                           return std::string(p.param.name);
                         });

// What a failure row arranges, once the app serves.
struct PskRig {
  brenn_chip::BrennChip& chip;
  ScriptedKeyforge& keyforge;
  World& world;
  AppId app;
  hw::otp::OtpController& otp;

  void random_bytes() { keyforge.then(reply(KEYFORGE_CMD_RNG, 0, kPsk)); }
};

struct PskFailure {
  const char* name;
  std::function<void(PskRig&)> arrange;
  uint32_t status;
  std::vector<const char*> lines;  // of the provisioning tag
  bool fused_partly;
};

class OtpPskFailure : public OtpPsk, public ::testing::WithParamInterface<PskFailure> {};

TEST_P(OtpPskFailure, AnswersItsStatus) {
  const PskFailure& c = GetParam();
  start();
  PskRig rig{chip_, keyforge_, world_, app_, otp_};
  c.arrange(rig);
  EXPECT_EQ(command(QOR_MB_CMD_PROVISION_PSK).status, c.status);
  for (const char* line : c.lines) EXPECT_TRUE(logged(kProvisionTag, line)) << line << "\n" << world_.logs();
  if (!c.fused_partly) {
    EXPECT_TRUE(programmed().empty()) << "the OTP stays untouched";
  }
  EXPECT_EQ(world_.resources(app_).channels, 2u) << "the chip's channel is closed";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OtpPskFailure,
    ::testing::Values(
        PskFailure{"ChipHoldsAnother",
                   [](PskRig& r) {
                     r.random_bytes();
                     r.chip.set_psk(Bytes(32, 0x11));
                   },
                   2,
                   {"QOR-BRENN PSK mismatch !\n"},
                   false},
        PskFailure{"ProxyFails",
                   [](PskRig& r) {
                     r.random_bytes();
                     r.chip.expect({}, brenn_chip::Reply::proxy_failure(ERR_IO));
                   },
                   128,
                   {"Failed (-20) to make brenn call: kro_res=0xdeadbeef\n",
                    "Failed to send PSK key to BRENN (-1)\n"},
                   false},
        PskFailure{"AppStatus",
                   [](PskRig& r) {
                     r.random_bytes();
                     r.chip.expect({}, brenn_chip::Reply::answer(kPsk, 7));
                   },
                   128,
                   {"Failed (0) to make brenn call: kro_res=0x7\n", "Failed to send PSK key to BRENN (-1)\n"},
                   false},
        PskFailure{"ShortEcho",
                   [](PskRig& r) {
                     r.random_bytes();
                     r.chip.expect({}, brenn_chip::Reply::answer(Bytes(kPsk.begin(), kPsk.end() - 1)));
                   },
                   129,
                   {"BRENN reply unexpected len: 31\n", "Failed to send PSK key to BRENN (-32)\n"},
                   false},
        PskFailure{"ChipUnreachable",
                   [](PskRig& r) {
                     r.random_bytes();
                     r.world.inject(
                         Fault(Call::connect).port(brenn_chip::kPort).app(r.app).status(ERR_NOT_FOUND));
                   },
                   129,
                   {"Failed (-2) to connect to brennproxy\n", "Failed to send PSK key to BRENN (-2)\n"},
                   false},
        PskFailure{"RandomBytesFail",
                   [](PskRig& r) { r.keyforge.then(reply(KEYFORGE_CMD_RNG, ERR_IO)); },
                   129,
                   {"keyforge_get_rng_data() fail! (-20)\n"},
                   false},
        PskFailure{"FusingFails",
                   [](PskRig& r) {
                     r.random_bytes();
                     auto lock = r.otp.guard();
                     r.otp.knobs().failing_bits.insert(11264 + 8 * 31 + 4);  // a 1 bit of the last byte
                   },
                   128,
                   {"otp_provision_pre_shared_key() fail! (-1)\n"},
                   true}),
    [](const ::testing::TestParamInfo<PskFailure>& p) { return std::string(p.param.name); });

// A failed crypto call reopens the crypto channel before the next request.
TEST_F(OtpPsk, FailedRandomBytesReopenTheCryptoChannel) {
  start();
  keyforge_.then(reply(KEYFORGE_CMD_RNG, ERR_IO));
  int reconnect = world_.inject(Fault(Call::connect).port(KEYFORGE_QOR_PORT).app(app_).status(ERR_NOT_FOUND));
  EXPECT_EQ(command(QOR_MB_CMD_PROVISION_PSK).status, 129u);
  EXPECT_EQ(world_.hits(reconnect), 1u);
  EXPECT_TRUE(logged("boardkeeper-auth-srv", "Failed (-2) to open keyforge session\n")) << world_.logs();
}

}  // namespace
}  // namespace otp_test
