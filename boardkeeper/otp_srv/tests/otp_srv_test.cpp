// The OTP service through the mailbox relay, on the OTP model: the anti-rollback counters and their
// once-per-boot lock, revocation, provisioning of the key shared with the Brenn chip (random bytes
// from qor_keyforge's engine, the chip's echo, fusing once), and the framing of requests.

#include <gtest/gtest.h>

#include <functional>

#include "otp_rig.h"

namespace otp_test {
namespace {

// Fuse bits of the counter encoding: version v of counter 1 is bit
// 5240 + (v - 1) % 8 - 8 * ((v - 1) / 8), of counter 2 the same from 5464.
constexpr uint32_t kCounter1V5 = 5244, kCounter1V6 = 5245;
// Eight versions share a byte and the bytes run downwards: version 9 gives (9 - 1) / 8 = 1 and (9
// - 1) % 8 = 0, so its bit is 5464 + 0 - 8 = 5456, below version 1's, and version 10 is the next
// bit up, 5457.
constexpr uint32_t kCounter2V9 = 5456, kCounter2V10 = 5457;

using OtpCounters = OtpSrvTest;

// Refused requests come first and the successful raise after them, because that raise sets the
// lock and a later one could then show nothing but 131.
TEST_F(OtpCounters, RiseOnceABootAndReadBack) {
  {
    auto lock = otp().guard();
    // Counter 2 starts at 9 so that the 8 sent further down is a step back, while counter 1 starts
    // at 0.
    otp().blow(kCounter2V9);
  }
  boot();
  const size_t at_start = programmed().size();  // the built-in key hashes fused at start-up
  // Counter 1 could take version 3, so the empty fuse list below shows that the argument count is
  // checked before either counter is touched.
  EXPECT_EQ(command(QOR_MB_CMD_SET_ROLLBACK, {3, 4, 0}).rsp.status, 1u) << "argc 3";
  EXPECT_TRUE(logged(kSrvTag, "Unexpected argc\n"));
  EXPECT_TRUE(programmed_since(at_start).empty());

  // Counter 1 is raised, counter 2 refuses a lower version: the first raise stays fused, no lock.
  EXPECT_EQ(command(QOR_MB_CMD_SET_ROLLBACK, {5, 8}).rsp.status, 1u);
  EXPECT_TRUE(logged("otp-user", "Obsolete version: 0x8 (new) vs. 0x9 (current)\n")) << world().logs();
  // Going from 0 to 5 programs one bit, that of version 5; the bits of versions 1 to 4 stay clear.
  // The two raises are not atomic: counter 1 is fused before counter 2 is checked.
  EXPECT_EQ(programmed_since(at_start), (std::vector<uint32_t>{kCounter1V5}));

  // This goes through only if the half-done request before it left the lock clear. Counter 1 moves
  // from 5 to 6 and counter 2 from 9 to 10.
  Reply ok = command(QOR_MB_CMD_SET_ROLLBACK, {6, 10});
  EXPECT_TRUE(ok.answers(QOR_MB_CMD_SET_ROLLBACK));
  EXPECT_EQ(ok.rsp.status, 0u);
  EXPECT_EQ(ok.rsp.nvals, 0u);
  // The list is in programming order, so this also pins counter 1 being fused before counter 2.
  EXPECT_EQ(programmed_since(at_start), (std::vector<uint32_t>{kCounter1V5, kCounter1V6, kCounter2V10}));

  // Both versions are one above the current ones and would be legal raises, so 131 can come only
  // from the lock.
  EXPECT_EQ(command(QOR_MB_CMD_SET_ROLLBACK, {7, 11}).rsp.status, 131u);
  EXPECT_TRUE(logged(kSrvTag, "ARs are locked\n"));
  EXPECT_EQ(programmed_since(at_start).size(), 3u) << "nothing fused while locked";

  // Unlike the raise, the read accepts stray arguments. It answers with counter 1 alone: 6, not
  // counter 2's 10.
  Reply get = command(QOR_MB_CMD_GET_ROLLBACK, {1, 2, 3});
  EXPECT_TRUE(get.answers(QOR_MB_CMD_GET_ROLLBACK));
  EXPECT_EQ(get.rsp.status, 0u);
  EXPECT_EQ(get.values(), (std::vector<uint32_t>{6}));
}

// One refused raise: the state to set up, the versions to send, and the status and log text
// expected back.
struct CounterRefusal {
  const char* name;
  // Runs with the controller's guard already held, so it must not take the guard itself; null when
  // the versions alone cause the refusal.
  std::function<void(hw::otp::OtpController&)> arrange;
  std::vector<uint32_t> versions;
  uint32_t status;
  const char* line;  // of "otp-user"
};

class OtpCounterRefusal : public OtpSrvTest, public ::testing::WithParamInterface<CounterRefusal> {};

// A refused raise answers its status and leaves the lock clear: the next raise goes through.
TEST_P(OtpCounterRefusal, LeavesTheLockClear) {
  const CounterRefusal& c = GetParam();
  boot();
  {
    auto lock = otp().guard();
    // Applied after boot() because start-up fuses the built-in key hashes, which a failing program
    // knob would disturb.
    if (c.arrange) c.arrange(otp());
  }
  EXPECT_EQ(command(QOR_MB_CMD_SET_ROLLBACK, c.versions).rsp.status, c.status);
  EXPECT_TRUE(logged("otp-user", c.line)) << world().logs();
  {
    auto lock = otp().guard();
    // Puts the knobs back to their defaults; otherwise the row with failing fuses would make the
    // next raise fail too.
    otp().knobs() = {};
  }
  // 128 is the highest version allowed and above anything a refused row may have left in counter
  // 1, so the raise is legal after each row. A lock set by mistake would answer 131 here.
  EXPECT_EQ(command(QOR_MB_CMD_SET_ROLLBACK, {128, 128}).rsp.status, 0u);
  EXPECT_EQ(command(QOR_MB_CMD_GET_ROLLBACK).values(), (std::vector<uint32_t>{128}));
}

// 129 is 0x81, one past the maximum of 0x80, tried in each position. Bad versions answer 1, while
// a legal version whose fuse fails answers 128. The second row gives only the start of its log
// line.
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
  boot();
  const size_t at_start = programmed().size();
  EXPECT_EQ(command(QOR_MB_CMD_REVOKE, {0}).rsp.status, 0u);
  EXPECT_EQ(command(QOR_MB_CMD_REVOKE, {1}).rsp.status, 0u);
  // Operation 0 programs 5250; operation 1 programs the pair 5264 and 5272.
  EXPECT_EQ(programmed_since(at_start), (std::vector<uint32_t>{5250, 5264, 5272}));
  Reply word = command(QOR_MB_CMD_REVOKE, {2});
  EXPECT_EQ(word.rsp.status, 0u);
  // The word starts at fuse bit 5248, so the three fuses are its bits 2, 16 and 24: 0x4 + 0x10000
  // + 0x1000000 = 0x01010004.
  EXPECT_EQ(word.values(), (std::vector<uint32_t>{0x01010004u}));
  EXPECT_EQ(command(QOR_MB_CMD_REVOKE, {0}).rsp.status, 0u);
  // With both of its bits set, operation 1 succeeds without fusing. With just one set it is
  // refused, as the OneFirmwareHashRevoked row below expects.
  EXPECT_EQ(command(QOR_MB_CMD_REVOKE, {1}).rsp.status, 0u);
  EXPECT_EQ(programmed_since(at_start).size(), 3u) << "revoked bits are not programmed again";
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
  boot();
  // Taken before the row's setup, yet the list must still be empty at the end: bits preset with
  // blow() do not count as programmed, only those the service fuses.
  const size_t at_start = programmed().size();
  {
    auto lock = otp().guard();
    if (c.arrange) c.arrange(otp());
  }
  Reply r = command(QOR_MB_CMD_REVOKE, c.args);
  EXPECT_EQ(r.rsp.status, c.status);
  EXPECT_EQ(r.rsp.nvals, 0u);
  EXPECT_TRUE(logged(c.tag, c.line)) << world().logs();
  EXPECT_TRUE(programmed_since(at_start).empty());
}

// The first two rows fail on the request itself and answer 1. The others send a valid operation
// and fail on the fuses: 131 for a half-revoked pair, 128 when bank 5 is locked and programming
// returns -1.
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

TEST_F(OtpFraming, UnknownCommandsStrayHandlesAndShortMessages) {
  boot();
  Reply r = command(99);
  EXPECT_TRUE(r.answers(99));
  EXPECT_EQ(r.rsp.status, 1u);
  EXPECT_TRUE(logged(kSrvTag, "unsupported cmd 99\n"));
  // A buffer sent with a command that takes none is closed after the request.
  EXPECT_EQ(command(QOR_MB_CMD_GET_ROLLBACK, {}, {}, buf_.handle).rsp.status, 0u);
  // The count is settled by now, since otp_call() waits for the world to go idle after the reply.
  EXPECT_EQ(world().resources(chain_.boardkeeper).memrefs, 0u);
  // A 60-byte message reads the missing arguments as 0: {0, 0} raises nothing and locks.
  Reply short_one = chain_.otp_call({.command = QOR_MB_CMD_SET_ROLLBACK, .args = {0, 0}, .size = 60});
  EXPECT_EQ(short_one.rsp.status, 0u);
  EXPECT_EQ(command(QOR_MB_CMD_SET_ROLLBACK, {0, 0}).rsp.status, 131u);
}

TEST_F(OtpFraming, UnreadableRequestOrFailedReplyClosesTheChannel) {
  boot();
  // One byte below and one above the accepted range of 60 to 64.
  for (size_t size : {59, 65}) {
    Reply r = chain_.otp_call({.command = QOR_MB_CMD_GET_ROLLBACK, .size = size});
    // Reply::status is the outcome of the exchange with the port; the service's own answer is in
    // rsp.status and means nothing when the channel closed.
    EXPECT_EQ(r.status, ERR_CHANNEL_CLOSED) << size;
  }
  EXPECT_TRUE(logged(kSrvTag, "Failed (-32) to read otp request\n")) << world().logs();

  // Limited to boardkeeper's sends on the OTP port, so the request still arrives and only its
  // reply is lost. The fault is spent on that one reply, which lets the last request here succeed.
  world().inject(Fault(Call::send_msg).port(OTP_SRV_PORT).app(chain_.boardkeeper).status(ERR_IO));
  EXPECT_EQ(command(QOR_MB_CMD_GET_ROLLBACK).status, ERR_CHANNEL_CLOSED);
  EXPECT_TRUE(logged(kSrvTag, "Failed (-20) to send response\n")) << world().logs();
  EXPECT_EQ(command(QOR_MB_CMD_GET_ROLLBACK).rsp.status, 0u) << "a new channel is served";
}

// ---- The key shared with the Brenn chip ----

class OtpPsk : public OtpSrvTest {
 protected:
  // For tests that fuse a key beforehand and give the chip the same one. Tests that start unfused
  // get theirs from the engine.
  const Bytes kPsk = from_hex("5c0f3a91d27e48b6a1c59e03f7286db4e91a0c53b87f2d64a0e93c71b58f2e16");
};

// Follows the key along its whole path: drawn from the engine, sent to the chip, echoed back, then
// fused into both copies. The second command starts from the fuses instead.
TEST_F(OtpPsk, IsGeneratedEchoedAndFusedOnce) {
  boot();
  const size_t at_start = programmed().size();
  Reply first = command(QOR_MB_CMD_PROVISION_PSK);
  EXPECT_TRUE(first.answers(QOR_MB_CMD_PROVISION_PSK));
  EXPECT_EQ(first.rsp.status, 0u) << world().logs();
  std::optional<Bytes> held = chain_.chip.psk();
  ASSERT_TRUE(held.has_value());
  std::vector<hw::qor_sss::PkFirmware::RandomDraw> draws;
  {
    auto lock = chain_.qor_sss.engine.mailbox.guard();
    draws = chain_.qor_sss.engine.pk_firmware.random_draws();
  }
  ASSERT_FALSE(draws.empty());
  // The last draw is compared because the engine may have served others before this command.
  EXPECT_EQ(*held, draws.back().bytes) << "the engine's random bytes";
  std::vector<brenn_chip::Request> calls = chain_.chip.requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_id, 0u);
  EXPECT_EQ(calls[0].method_id, 23u);
  EXPECT_EQ(calls[0].reply_capacity, 32u);
  EXPECT_EQ(calls[0].body, *held);
  EXPECT_EQ(shadow_field(OTP_SHADOW_PSK_COPY1), *held);
  EXPECT_EQ(shadow_field(OTP_SHADOW_PSK_COPY2), *held);
  const size_t fused = programmed().size();
  EXPECT_GT(fused, at_start);

  // Fused now: checked against the chip again, with no random bytes and no fusing.
  EXPECT_EQ(command(QOR_MB_CMD_PROVISION_PSK).rsp.status, 0u);
  {
    auto lock = chain_.qor_sss.engine.mailbox.guard();
    EXPECT_EQ(chain_.qor_sss.engine.pk_firmware.random_draws().size(), draws.size());
  }
  ASSERT_EQ(chain_.chip.requests().size(), 2u);
  // The key sent this time was read back from the fuses, so it must equal the one the chip kept.
  EXPECT_EQ(chain_.chip.requests()[1].body, *held);
  EXPECT_EQ(programmed().size(), fused);
}

// The fused key is the word-wise OR of the two copies. Copies that each hold only part of it are a
// provisioning that cannot be completed (a fuse field is programmed only while blank): refused.
TEST_F(OtpPsk, FusedCopiesAreCombined) {
  Bytes low(32), high(32);
  for (size_t i = 0; i < 32; ++i) low[i] = kPsk[i] & 0x0F, high[i] = kPsk[i] & 0xF0;
  fuse_field(11264, low);
  fuse_field(11520, high);
  chain_.chip.set_psk(kPsk);
  boot();
  const size_t at_start = programmed().size();
  EXPECT_EQ(command(QOR_MB_CMD_PROVISION_PSK).rsp.status, 128u) << world().logs();
  ASSERT_EQ(chain_.chip.requests().size(), 1u);
  EXPECT_EQ(chain_.chip.requests()[0].body, kPsk);
  EXPECT_TRUE(logged("otp-user", "OTP HW register is not all zero! \n")) << world().logs();
  EXPECT_TRUE(logged(kProvisionTag, "otp_provision_pre_shared_key() fail! (-31)\n"));
  EXPECT_TRUE(programmed_since(at_start).empty());
}

// A provisioning that fused the first copy and failed on the second before any bit of it: the
// retry finds the key fused, the chip agrees, and the blank second copy is fused now. Success is
// reported only once both copies hold the key.
TEST_F(OtpPsk, SecondCopyLeftBlankIsFusedOnTheRetry) {
  boot();
  {
    auto lock = otp().guard();
    for (uint32_t bit = 11520; bit < 11776; ++bit) otp().knobs().failing_bits.insert(bit);
  }
  EXPECT_EQ(command(QOR_MB_CMD_PROVISION_PSK).rsp.status, 128u);
  std::optional<Bytes> held = chain_.chip.psk();
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(shadow_field(OTP_SHADOW_PSK_COPY1), *held);
  ASSERT_EQ(shadow_field(OTP_SHADOW_PSK_COPY2), Bytes(32, 0));
  {
    auto lock = otp().guard();
    otp().knobs() = {};
  }
  EXPECT_EQ(command(QOR_MB_CMD_PROVISION_PSK).rsp.status, 0u) << world().logs();
  EXPECT_EQ(chain_.chip.requests().back().body, *held);
  EXPECT_EQ(shadow_field(OTP_SHADOW_PSK_COPY1), *held);
  EXPECT_EQ(shadow_field(OTP_SHADOW_PSK_COPY2), *held);
  const size_t fused = programmed().size();
  EXPECT_EQ(command(QOR_MB_CMD_PROVISION_PSK).rsp.status, 0u);
  EXPECT_EQ(programmed().size(), fused) << "nothing is fused once both copies hold the key";
}

// A second copy programmed in part is not blank, so it stays refused: the failure is reported on
// every retry, and the copy is left as it is.
TEST_F(OtpPsk, SecondCopyProgrammedInPartStaysRefused) {
  Bytes part = kPsk;
  std::fill(part.begin() + 16, part.end(), 0);
  fuse_field(11264, kPsk);
  fuse_field(11520, part);
  chain_.chip.set_psk(kPsk);
  boot();
  const size_t at_start = programmed().size();
  for (int retry = 0; retry < 2; ++retry) EXPECT_EQ(command(QOR_MB_CMD_PROVISION_PSK).rsp.status, 128u);
  EXPECT_TRUE(logged(kProvisionTag, "otp_provision_pre_shared_key() fail! (-31)\n")) << world().logs();
  EXPECT_TRUE(programmed_since(at_start).empty());
  EXPECT_EQ(shadow_field(OTP_SHADOW_PSK_COPY2), part);
}

// The chip's echo is compared in all of its 32 bytes.
TEST_F(OtpPsk, EchoDifferingInOneByteIsAMismatch) {
  fuse_field(11264, kPsk);
  fuse_field(11520, kPsk);
  boot();
  for (size_t byte : {0u, 15u, 16u, 31u}) {
    Bytes echo = kPsk;
    echo[byte] ^= 0x01;
    chain_.chip.expect({.app_id = 0, .method_id = 23, .body = kPsk}, brenn_chip::Reply::answer(echo));
    world().clear_logs();
    EXPECT_EQ(command(QOR_MB_CMD_PROVISION_PSK).rsp.status, 2u) << byte;
    EXPECT_TRUE(logged(kProvisionTag, "QOR-BRENN PSK mismatch !\n")) << byte << "\n" << world().logs();
  }
  EXPECT_TRUE(chain_.chip.mismatches().empty());
}

struct PskGate {
  const char* name;
  bool gate;                  // shadow word 1024 bit 27
  uint32_t status1, status2;  // the read-only block's words at 0xF008 and 0xF048
  uint32_t status;
};

class OtpPskGate : public OtpPsk, public ::testing::WithParamInterface<PskGate> {};

// Provisioning is refused when the gate bit is set and bit 3 is set in either status word. Neither
// condition is enough alone.
TEST_P(OtpPskGate, RefusesOnlyWhenBothBitsSay) {
  const PskGate& c = GetParam();
  {
    auto lock = otp().guard();
    // With the gate off, every bit except 27 is set, which shows that no other bit of the word
    // closes it.
    otp().set_shadow_word(OTP_SHADOW_PSK_GATE, c.gate ? 1u << 27 : 0xF7FFFFFFu);
  }
  chain_.board.otp_ro.set_status_words(c.status1, c.status2);
  chain_.chip.set_psk(kPsk);
  // Fuses and chip hold the same key, so a row that is let through ends in a match and answers 0.
  fuse_field(11264, kPsk);
  boot();
  EXPECT_EQ(command(QOR_MB_CMD_PROVISION_PSK).rsp.status, c.status);
  EXPECT_EQ(logged(kProvisionTag, "QOR-BRENN PSK key provision not allowed\n"), c.status != 0);
  // No request reaches the chip on a refusal: the gate is checked before the key is sent.
  EXPECT_EQ(chain_.chip.requests().size(), c.status == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Bits, OtpPskGate,
                         ::testing::Values(PskGate{"GateAndFirstStatus", true, 1u << 3, 0, 2},
                                           PskGate{"GateAndSecondStatus", true, 0, 1u << 3, 2},
                                           PskGate{"GateAlone", true, ~(1u << 3), ~(1u << 3), 0},
                                           PskGate{"StatusBitsAlone", false, 1u << 3, 1u << 3, 0}),
                         [](const ::testing::TestParamInfo<PskGate>& p) {
                           return std::string(p.param.name);
                         });

struct PskFailure {
  const char* name;
  // Gets the whole chain without any guard held, unlike the setups of the counter and revocation
  // rows, so it takes the guard itself where it needs one.
  std::function<void(OtpChain&)> arrange;  // once the secure side runs
  uint32_t status;
  std::vector<const char*> lines;  // of the provisioning tag
  // True when the failure comes during fusing itself, so the check for an untouched OTP is
  // skipped.
  bool fused_partly;
};

class OtpPskFailure : public OtpPsk, public ::testing::WithParamInterface<PskFailure> {};

TEST_P(OtpPskFailure, AnswersItsStatus) {
  const PskFailure& c = GetParam();
  boot();
  const size_t at_start = programmed().size();
  c.arrange(chain_);
  ASSERT_EQ(command(QOR_MB_CMD_GET_ROLLBACK).status, 0);  // the relay's channel is open
  // Counted with the relay's channel already included, so a chip channel left open would show as
  // one more at the end.
  const uint32_t channels = world().resources(chain_.boardkeeper).channels;
  EXPECT_EQ(command(QOR_MB_CMD_PROVISION_PSK).rsp.status, c.status);
  for (const char* line : c.lines) EXPECT_TRUE(logged(kProvisionTag, line)) << line << "\n" << world().logs();
  if (!c.fused_partly) {
    EXPECT_TRUE(programmed_since(at_start).empty()) << "the OTP stays untouched";
  }
  EXPECT_EQ(world().resources(chain_.boardkeeper).channels, channels) << "the chip's channel is closed again";
}

// Status 2 means the chip echoed a different key. Otherwise the status follows the error in the
// log: -1 answers 128, and -2, -20 and -32 answer 129. A failed call or a nonzero app status is
// logged as -1 by the sending step, while a 31-byte echo keeps its -32.
INSTANTIATE_TEST_SUITE_P(
    Steps, OtpPskFailure,
    ::testing::Values(
        PskFailure{"ChipHoldsAnother",
                   [](OtpChain& c) { c.chip.set_psk(Bytes(32, 0x11)); },
                   2,
                   {"QOR-BRENN PSK mismatch !\n"},
                   false},
        PskFailure{"ProxyFails",
                   [](OtpChain& c) { c.chip.expect({}, brenn_chip::Reply::proxy_failure(ERR_IO)); },
                   128,
                   {"Failed (-20) to make brenn call: kro_res=0xdeadbeef\n",
                    "Failed to send PSK key to BRENN (-1)\n"},
                   false},
        PskFailure{"AppStatus",
                   [](OtpChain& c) { c.chip.expect({}, brenn_chip::Reply::answer(Bytes(32, 1), 7)); },
                   128,
                   {"Failed (0) to make brenn call: kro_res=0x7\n", "Failed to send PSK key to BRENN (-1)\n"},
                   false},
        PskFailure{"ShortEcho",
                   [](OtpChain& c) { c.chip.expect({}, brenn_chip::Reply::answer(Bytes(31, 1))); },
                   129,
                   {"BRENN reply unexpected len: 31\n", "Failed to send PSK key to BRENN (-32)\n"},
                   false},
        PskFailure{
            "ChipUnreachable",
            [](OtpChain& c) {
              c.world.inject(
                  Fault(Call::connect).port(brenn_chip::kPort).app(c.boardkeeper).status(ERR_NOT_FOUND));
            },
            129,
            {"Failed (-2) to connect to brennproxy\n", "Failed to send PSK key to BRENN (-2)\n"},
            false},
        PskFailure{"RandomBytesFail",
                   [](OtpChain& c) {
                     // Must outlast the rollback read the test sends first, which works because
                     // that read needs nothing from the crypto port.
                     c.world.inject(
                         Fault(Call::send_msg).port(KEYFORGE_QOR_PORT).app(c.boardkeeper).status(ERR_IO));
                   },
                   129,
                   {"keyforge_get_rng_data() fail! (-20)\n"},
                   false},
        PskFailure{"FusingFails",
                   [](OtpChain& c) {
                     // Every bit of the first copy fails: its first 1 bit stops the fusing.
                     auto lock = c.board.otp.guard();
                     // The key is random, so the test cannot know which bits will be programmed;
                     // making all 256 fail catches whichever 1 bit comes first.
                     for (uint32_t bit = 11264; bit < 11520; ++bit)
                       c.board.otp.knobs().failing_bits.insert(bit);
                   },
                   128,
                   {"otp_provision_pre_shared_key() fail! (-1)\n"},
                   true}),
    [](const ::testing::TestParamInfo<PskFailure>& p) { return std::string(p.param.name); });

// After a qor_keyforge restart the first random-byte request fails on the old channel, which is
// reopened: the next provisioning goes through.
TEST_F(OtpPsk, RandomBytesAfterAQorKeyforgeRestart) {
  boot();
  ASSERT_TRUE(world().stop_app(chain_.qor_keyforge).has_value());
  // The restarted app's id replaces the old one, so that the chain goes on naming the running
  // instance.
  chain_.qor_keyforge = world().restart_app(chain_.qor_keyforge);
  // Waiting for the port makes sure the failure below comes from the stale channel and not from a
  // service that is still starting.
  ASSERT_TRUE(world().wait_port(kCore, KEYFORGE_QOR_PORT));
  EXPECT_NE(command(QOR_MB_CMD_PROVISION_PSK).rsp.status, 0u);
  EXPECT_TRUE(logged(kProvisionTag, "keyforge_get_rng_data() fail!")) << world().logs();
  EXPECT_EQ(command(QOR_MB_CMD_PROVISION_PSK).rsp.status, 0u) << world().logs();
  // The first attempt stopped before the chip was called, so the key it holds came from the
  // second.
  EXPECT_TRUE(chain_.chip.psk().has_value());
}

}  // namespace
}  // namespace otp_test
