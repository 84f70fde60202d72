// The OTP fuse library against the OTP controller model: reads and their bound, bit programming
// and its failures, blank-field programming with read-back, start-up fusing, both anti-rollback
// counters against an independent Python model, revocation, the Brenn chip key, the "dev/otp"
// client and the assertions.

#include "otp/otp.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "halden/testing.h"
#include "hw/mmio.h"
#include "hw/otp/otp_controller.h"
#include "hw/testing.h"
#include "keys/trusted_keys.h"
#include "services/otp.h"
#include "testsupport/log_lines.h"
#include "testsupport/oracle.h"

namespace {

using halden::testing::Call;
using halden::testing::Fault;
using hw::otp::OtpController;

constexpr uint32_t kShadowRoot = 1088, kShadowApm = 1216;

// Puts a simulated controller behind otp_base, which takes the place of otp_dev_init: the
// library's register accesses land in otp_. The read-only block is not mapped, so tests on this
// fixture cannot call otp_ro_read.
class OtpTest : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    hw::testing::HwTest::SetUp();
    otp_base = hw::mmio_map(otp_, hw::otp::kWindowSize);
    ASSERT_NE(otp_base, 0u);
  }
  void TearDown() override {
    // Checked after each test, so a path that returns without sleeping fails even where the test
    // itself looks only at the status.
    EXPECT_FALSE(otp_.awake()) << "an operation left the controller awake";
    hw::mmio_unmap(otp_base);
    otp_base = 0;
    world_.shutdown();
    hw::testing::HwTest::TearDown();
  }

  // A log line of the library's tag whose text begins with `text`.
  bool logged(const std::string& text) const {
    return testsupport::has_log_line(world_.logs(), "otp-user", text);
  }
  // Bits programmed through the controller, in the order they were programmed. Bits a test sets
  // with blow or blow_bytes are not in the list, which lets tests tell preset fuses from the
  // library's work.
  std::vector<uint32_t> programmed() {
    auto lock = otp_.guard();
    return otp_.programmed();
  }
  std::array<uint32_t, 8> shadow_field(uint32_t first_word) {
    std::array<uint32_t, 8> w{};
    auto lock = otp_.guard();
    for (uint32_t i = 0; i < 8; ++i) w[i] = otp_.shadow_word(first_word + i);
    return w;
  }
  // Copies the bytes in memory order, so on a little-endian host byte 0 becomes the low byte of
  // word 0, as in the shadow.
  static std::array<uint32_t, 8> words_of(const uint8_t bytes[32]) {
    std::array<uint32_t, 8> w{};
    std::memcpy(w.data(), bytes, 32);
    return w;
  }

  OtpController otp_;
  halden::testing::World world_;  // captures the log lines
};

// ---- Reads ----

TEST_F(OtpTest, ReadsEightWordsOfAReadableBank) {
  // Bit 0 of word 0, bit 1 of word 1 (33 = 32 + 1) and bit 31 of word 7, giving 1, 2 and
  // 0x80000000; the last one is the final bit of the 256-bit range.
  for (uint32_t bit : {12288u, 12288u + 33, 12288u + 224 + 31}) otp_.blow(bit);
  uint32_t out[8] = {};
  ASSERT_EQ(otp_read_32(12288, out), 0);
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[1], 2u);
  EXPECT_EQ(out[7], 0x80000000u);
}

TEST_F(OtpTest, HardwareOnlyBankIsRefusedWithoutTouchingTheAddress) {
  uint32_t out[8] = {};
  // 13312 is 13 * 1024, the first bit of bank 13, so the very first word is refused.
  EXPECT_EQ(otp_read_32(13312, out), ERR_INVALID_ARGS);
  EXPECT_TRUE(logged("bank_num(13) is OTP_REGION_HWONLY\n")) << world_.logs();
  EXPECT_EQ(otp_.writes(hw::otp::kRegAddress), 0u);
  // A read that runs into a hardware-only bank stops there: bank 19 starts at 19456.
  EXPECT_EQ(otp_read_32(19456 - 64, out), ERR_INVALID_ARGS);
  EXPECT_TRUE(logged("bank_num(19) is OTP_REGION_HWONLY\n"));
  // Both reads come from the second call, as the first was refused before any command.
  EXPECT_EQ(otp_.reads_started(), 2u);
}

// One way a fuse read can end: how the model answers, and the status and log line expected from
// it.
struct ReadOutcomeRow {
  const char* name;
  OtpController::Outcome outcome;
  uint32_t done_after_polls;
  int status;
  const char* log;  // null: none
};

class ReadOutcome : public OtpTest, public ::testing::WithParamInterface<ReadOutcomeRow> {};

// The read-done poll is bounded at 65537 status reads; a bit that shows at the last of them counts.
TEST_P(ReadOutcome, EndsAsTheControllerAnswers) {
  const ReadOutcomeRow& row = GetParam();
  otp_.knobs().read = row.outcome;
  otp_.knobs().read_done_after_polls = row.done_after_polls;
  // A set bit in the first word shows, on success, that the data register was really copied out
  // and not left at the initial zero.
  otp_.blow(12288);
  uint32_t out[8] = {};
  EXPECT_EQ(otp_read_32(12288, out), row.status);
  if (row.log) {
    EXPECT_TRUE(logged(row.log)) << world_.logs();
  }
  if (row.status == 0) {
    EXPECT_EQ(out[0], 1u);
  }
  if (row.status != 0) {
    // A library that carried on after a failure would have started up to eight reads.
    EXPECT_EQ(otp_.reads_started(), 1u) << "the first failing word ends the read";
  }
}

// The first two rows sit on either side of the poll bound: done at status read 65537 succeeds,
// done at 65538 is one too late.
const ReadOutcomeRow kReadOutcomeRows[] = {
    {"DoneAtLastPoll", OtpController::Outcome::normal, 65537, 0, nullptr},
    {"DoneOnePollTooLate", OtpController::Outcome::normal, 65538, ERR_TIMED_OUT,
     "otp_read_32() ERR_TIMED_OUT\n"},
    {"NeverDone", OtpController::Outcome::never_done, 0, ERR_TIMED_OUT, "otp_read_32() ERR_TIMED_OUT\n"},
    {"SecureFailure", OtpController::Outcome::secure_fail, 0, ERR_GENERIC, "otp_read_32() SECURE_FAIL\n"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ReadOutcome, ::testing::ValuesIn(kReadOutcomeRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(OtpTest, ReadPollStopsAtItsBound) {
  otp_.knobs().read = OtpController::Outcome::never_done;
  uint32_t out[8] = {};
  // Makes the count below cover this call alone.
  otp_.clear_trace();
  ASSERT_EQ(otp_read_32(12288, out), ERR_TIMED_OUT);
  // The wake poll reads the status once, the sleep poll once, the read poll 65537 times.
  EXPECT_EQ(otp_.reads(hw::otp::kRegStatus), 65537u + 2);
}

// ---- Programming ----

struct ProgramFailureRow {
  const char* name;
  OtpController::Outcome outcome;
  bool locked;
  const char* log;
};

class ProgramFailure : public OtpTest, public ::testing::WithParamInterface<ProgramFailureRow> {};

TEST_P(ProgramFailure, IsMinusOneWithItsLineAndClearsTheStatus) {
  const ProgramFailureRow& row = GetParam();
  otp_.knobs().program = row.outcome;
  // Fuse 5250 lies in bank 5, since 5250 / 1024 is 5 with a remainder.
  if (row.locked) otp_.knobs().locked_banks.insert(5);
  mmio_write32(otp_base + hw::otp::kRegCommand, hw::otp::kCmdWake);  // the caller wakes
  EXPECT_EQ(otp_con_set_bit(5250), ERR_GENERIC);
  // The sleep is the caller's duty too; without it the check in TearDown would fail.
  mmio_write32(otp_base + hw::otp::kRegCommand, hw::otp::kCmdSleep);
  EXPECT_TRUE(logged(row.log)) << world_.logs();
  EXPECT_FALSE(otp_.fuse(5250));
  constexpr uint32_t kProgramBits =
      hw::otp::kStProgramDone | hw::otp::kStProgramFailed | hw::otp::kStSecureFail | hw::otp::kStRegionLocked;
  // A failure must clear its own bits: one left set would end the wait for the next programmed bit
  // at once.
  EXPECT_EQ(mmio_read32(otp_base + hw::otp::kRegStatus) & kProgramBits, 0u);
}

const ProgramFailureRow kProgramFailureRows[] = {
    {"RegionLocked", OtpController::Outcome::normal, true, "Region locked\n"},
    {"SecureRegion", OtpController::Outcome::secure_fail, false, "Secure region accessed\n"},
    {"ProgramFailed", OtpController::Outcome::program_failed, false, "Programing failed\n"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ProgramFailure, ::testing::ValuesIn(kProgramFailureRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(OtpTest, BlankFieldIsProgrammedAndShowsInTheShadow) {
  uint8_t data[32];
  for (int k = 0; k < 32; ++k) data[k] = uint8_t(k + 1);
  ASSERT_EQ(otp_write_and_read_array(3072, data), 0);
  std::array<uint32_t, 8> w = shadow_field(kShadowRoot);
  // Bytes 1, 2, 3 and 4 form the first word with byte 0 lowest; the last word is made of 0x1D to
  // 0x20 in the same way.
  EXPECT_EQ(w[0], 0x04030201u);
  EXPECT_EQ(w[7], 0x201F1E1Du);
  // Byte by byte, each byte from its bit 0 up: the first bits are those of 0x01 and 0x02.
  std::vector<uint32_t> bits = programmed();
  ASSERT_GE(bits.size(), 3u);
  EXPECT_EQ(bits[0], 3072u);
  EXPECT_EQ(bits[1], 3072u + 9);
  // Bit 0 of byte 2, whose value is 0x03: 8 * 2 + 0 = 16.
  EXPECT_EQ(bits[2], 3072u + 16);
}

// Zero bits need no programming, and the blank field then reads back equal to the data, so the
// call succeeds and the field remains blank.
TEST_F(OtpTest, AllZeroDataProgramsNothing) {
  const uint8_t zero[32] = {};
  EXPECT_EQ(otp_write_and_read_array(3072, zero), 0);
  EXPECT_TRUE(programmed().empty());
}

TEST_F(OtpTest, FieldThatIsNotBlankIsRefusedBeforeAnyBit) {
  // Only the last bit of the field is set, so a blank check that stopped short of byte 31 would
  // miss it.
  otp_.blow(3072 + 255);
  uint8_t data[32];
  std::memset(data, 0xA5, sizeof data);
  EXPECT_EQ(otp_write_and_read_array(3072, data), ERR_BAD_STATE);
  EXPECT_TRUE(logged("OTP HW register is not all zero! \n"));
  EXPECT_TRUE(programmed().empty());
}

TEST_F(OtpTest, ProgramErrorLeavesThePartialFieldWhichIsThenRefused) {
  uint8_t data[32];
  std::memset(data, 0xFF, sizeof data);
  // Bit 12 is the thirteenth to be programmed, as every bit of the data is one: bits 0 to 11
  // succeed and leave 0xFFF in the first word.
  otp_.knobs().failing_bits.insert(3072 + 12);
  EXPECT_EQ(otp_write_and_read_array(3072, data), ERR_GENERIC);
  EXPECT_TRUE(logged("Programing failed\n"));
  EXPECT_TRUE(logged("otp_bank_write_byte_array() fail, ret = -1\n")) << world_.logs();
  EXPECT_EQ(programmed().size(), 12u) << "the first failing bit stops the loop";
  EXPECT_EQ(shadow_field(kShadowRoot)[0], 0x00000FFFu);

  // With the fault gone the second attempt would program without error, so its refusal comes from
  // the twelve bits left behind.
  otp_.knobs().failing_bits.clear();
  EXPECT_EQ(otp_write_and_read_array(3072, data), ERR_BAD_STATE);
  EXPECT_EQ(programmed().size(), 12u);
}

TEST_F(OtpTest, ReadBackMismatchIsAuthFailure) {
  // Only bit 7 of byte 0 is set, which is the one bit made weak below.
  uint8_t data[32] = {0x80};
  // A weak bit is reported as programmed but does not read back as set, so only the final
  // comparison can notice it.
  otp_.knobs().weak_bits.insert(3072 + 7);
  EXPECT_EQ(otp_write_and_read_array(3072, data), ERR_AUTH_FAILED);
  EXPECT_TRUE(logged("otp data mismatch, address = 0xc00\n")) << world_.logs();
}

TEST_F(OtpTest, ReadFailureOfTheBlankCheckIsReturned) {
  // Every read fails, so the call ends at its first read and no bit may be programmed.
  otp_.knobs().read = OtpController::Outcome::secure_fail;
  uint8_t data[32] = {1};
  EXPECT_EQ(otp_write_and_read_array(3072, data), ERR_GENERIC);
  EXPECT_TRUE(logged("otp_read_byte_array() fail, ret = -1\n"));
  EXPECT_TRUE(programmed().empty());
}

// ---- Start-up fusing and the hash slots ----

TEST_F(OtpTest, StartupFusesOnlyTheBlankSlots) {
  uint8_t other[32];
  std::memset(other, 0x5A, sizeof other);
  // Root slot 1 starts at 3072 + 256 = 3328 and holds a value that differs from the built-in hash;
  // start-up must accept it as it is.
  otp_.blow_bytes(3072 + 256, other, sizeof other);  // root slot 1 fused before
  ASSERT_EQ(otp_fuse_builtin_pk_hashes(), 0);
  EXPECT_EQ(shadow_field(kShadowRoot), words_of(otp_builtin_root_pk_hashes[0]));
  EXPECT_EQ(shadow_field(kShadowRoot + 8), words_of(other));
  EXPECT_EQ(shadow_field(kShadowRoot + 16), words_of(otp_builtin_root_pk_hashes[2]));
  EXPECT_EQ(shadow_field(kShadowRoot + 24), words_of(otp_builtin_root_pk_hashes[3]));
  EXPECT_EQ(shadow_field(kShadowApm), words_of(otp_builtin_apm_pk_hashes[0]));
  EXPECT_EQ(shadow_field(kShadowApm + 8), words_of(otp_builtin_apm_pk_hashes[1]));
  // The range is exactly slot 1, fuses 3328 to 3583. Comparing the content alone would not show an
  // attempt to program bits into it.
  for (uint32_t bit : programmed()) EXPECT_FALSE(bit >= 3328 && bit < 3584) << bit;

  // A second start-up finds nothing blank.
  size_t before = programmed().size();
  ASSERT_EQ(otp_fuse_builtin_pk_hashes(), 0);
  EXPECT_EQ(programmed().size(), before);
}

TEST_F(OtpTest, StartupStopsAtTheFirstSlotThatFails) {
  // Slots 0 and 1 fused before, so slot 2 is the first written; all four root slots lie in bank 3.
  otp_.blow(3072);
  otp_.blow(3328);
  otp_.knobs().locked_banks.insert(3);
  EXPECT_EQ(otp_fuse_builtin_pk_hashes(), ERR_GENERIC);
  EXPECT_TRUE(logged("Region locked\n"));
  // The status -1 is printed as an unsigned hexadecimal number, hence 0xffffffff.
  EXPECT_TRUE(logged("Error: failed to fuse QOR PKHASH2! ret=0xffffffff\n")) << world_.logs();
  EXPECT_NE(world_.logs().find("ret=0xffffffff\n\r"), std::string::npos) << "the line ends in \\n\\r";
  EXPECT_TRUE(programmed().empty());
  EXPECT_EQ(shadow_field(kShadowApm), (std::array<uint32_t, 8>{})) << "the APM slots are not reached";
}

TEST_F(OtpTest, StartupApmSlotFailureNamesItsIndex) {
  // Bank 6 starts at fuse 6144, the first APM slot. The root slots are in bank 3 and are fused
  // before the failure, which the last check confirms.
  otp_.knobs().locked_banks.insert(6);
  EXPECT_EQ(otp_fuse_builtin_pk_hashes(), ERR_GENERIC);
  EXPECT_TRUE(logged("Error: failed to fuse APM PKHASH0! ret=0xffffffff\n")) << world_.logs();
  EXPECT_EQ(shadow_field(kShadowRoot + 24), words_of(otp_builtin_root_pk_hashes[3]));
}

TEST_F(OtpTest, RootHashCompareMatchesOnlyTheWholeHash) {
  ASSERT_EQ(otp_fuse_builtin_pk_hashes(), 0);
  alignas(4) uint32_t hash[8];
  std::memcpy(hash, otp_builtin_root_pk_hashes[3], sizeof hash);
  EXPECT_TRUE(otp_pk_hash_compare(3, hash, sizeof hash));
  EXPECT_FALSE(otp_pk_hash_compare(2, hash, sizeof hash));
  // Flips the highest bit of the last word, so a comparison that left out the end of the hash
  // would still report a match.
  hash[7] ^= 0x80000000u;
  EXPECT_FALSE(otp_pk_hash_compare(3, hash, sizeof hash));
}

TEST_F(OtpTest, CustomAndSecureJtagHashesComeFromTheShadow) {
  ASSERT_EQ(otp_fuse_builtin_pk_hashes(), 0);
  // Written straight into the shadow, because the library has no call that programs this field.
  // Each word gets its own value, so a wrong start or order shows.
  for (uint32_t i = 0; i < 16; ++i) otp_.set_shadow_word(1408 + i, 0x1000 + i);
  alignas(4) uint32_t apm[8];
  // Index 1 is asked for so that an ignored index would return the wrong hash.
  EXPECT_EQ(otp_get_custom_pk_hash(apm, sizeof apm, 1), 32);
  EXPECT_EQ(std::memcmp(apm, otp_builtin_apm_pk_hashes[1], 32), 0);
  alignas(4) uint32_t sjtag[16];
  EXPECT_EQ(otp_get_sjtag_pub_key_hash(sjtag, sizeof sjtag), 64);
  EXPECT_EQ(sjtag[0], 0x1000u);
  EXPECT_EQ(sjtag[15], 0x100Fu);
}

// ---- Anti-rollback counters ----

struct CounterRow {
  const char* name;
  int counter;
  std::vector<uint32_t> preset;  // fuse bits set before
  uint32_t version;
  int status;
  std::vector<uint32_t> programs;
  const char* log;
};

class CounterRaise : public OtpTest, public ::testing::WithParamInterface<CounterRow> {};

TEST_P(CounterRaise, ProgramsOneBitOrRefuses) {
  const CounterRow& row = GetParam();
  for (uint32_t bit : row.preset) otp_.blow(bit);
  int rc = row.counter == 1 ? otp_set_ar_counter1(row.version) : otp_set_ar_counter2(row.version);
  EXPECT_EQ(rc, row.status);
  // Compares the whole list, so an extra bit fails as well as a missing or wrong one; refused and
  // unchanged versions expect an empty list.
  EXPECT_EQ(programmed(), row.programs);
  if (row.log) {
    EXPECT_TRUE(logged(row.log)) << world_.logs();
  }
}

// The rows sit on the edges of the layout. Going from 8 to 9 moves from fuse 5247 to 5232, the
// start of the byte before; 128 is the last version and 129 the first refused. For counter 2,
// version 16 is fuse 5456 + 7 and version 17 is 5464 - 16 = 5448.
const CounterRow kCounterRows[] = {
    {"BlankToOne", 1, {}, 1, 0, {5240}, nullptr},
    {"EightToNine", 1, {5247}, 9, 0, {5232}, nullptr},
    {"BlankTo128", 1, {}, 128, 0, {5127}, nullptr},
    {"SameVersion", 1, {5247}, 8, 0, {}, nullptr},
    {"BlankToZero", 1, {}, 0, 0, {}, nullptr},
    {"Obsolete", 1, {5240, 5232}, 8, ERR_INVALID_ARGS, {}, "Obsolete version: 0x8 (new) vs. 0x9 (current)\n"},
    {"AboveMax", 1, {}, 129, ERR_INVALID_ARGS, {}, "Invalid version: 0x81 (new) vs. 0x80 (max)\n"},
    {"SecondBlankToOne", 2, {}, 1, 0, {5464}, nullptr},
    {"SecondSixteenTo17", 2, {5456 + 7}, 17, 0, {5448}, nullptr},
    {"SecondObsolete",
     2,
     {5464 - 8},
     1,
     ERR_INVALID_ARGS,
     {},
     "Obsolete version: 0x1 (new) vs. 0x9 (current)\n"},
};

INSTANTIATE_TEST_SUITE_P(Rows, CounterRaise, ::testing::ValuesIn(kCounterRows),
                         [](const auto& p) { return std::string(p.param.name); });

// Both bits are set, and the higher one alone decides the value; it is neither a count of bits (2)
// nor the lower version (1).
TEST_F(OtpTest, VersionsOneAndNineReadNine) {
  otp_.blow(5240);
  otp_.blow(5232);
  uint32_t value = 0;
  otp_get_ar_counter1(&value);
  EXPECT_EQ(value, 9u);
}

// Both counters over versions 0 to 128, raised one version at a time and straight from blank,
// against the Python model: the bit each raise programs, the shadow words and the value read.
TEST_F(OtpTest, CountersAgreeWithTheIndependentModel) {
  testsupport::OracleResult model = testsupport::run_oracle(BK_OTP_ORACLE_DIR "/ar_counters.py", {});
  ASSERT_EQ(model.exit_code, 0) << model.err;
  std::istringstream lines(model.out);
  std::string mode;
  int counter = 0, checked = 0;
  uint32_t version = 0;
  int64_t bit = 0;
  // Each line of the model's output holds the mode, counter, version and programmed bit, then four
  // shadow words and the counter value. The loop simply ends at a line it cannot parse, which is
  // why the number of cases is checked afterwards.
  while (lines >> mode >> counter >> version >> bit) {
    uint32_t words[4], value;
    for (uint32_t& w : words) lines >> w;
    lines >> value;
    const uint32_t first_word = counter == 1 ? 1153 : 1160;
    // A jump starts from blank fuses each time, while a step-by-step run is cleared only at
    // version 0 and then builds on the bits of the versions before.
    if (mode == "jump" || version == 0) {
      auto lock = otp_.guard();
      otp_.reset();
    }
    // Taken after the possible reset, so the difference counts only the raise below.
    size_t before = programmed().size();
    ASSERT_EQ(counter == 1 ? otp_set_ar_counter1(version) : otp_set_ar_counter2(version), 0)
        << mode << " " << counter << " " << version;
    std::vector<uint32_t> now = programmed();
    // Version 0 on a blank counter succeeds without a fuse of its own, so the model's bit column
    // is not compared.
    if (version == 0) {
      EXPECT_EQ(now.size(), before);
    } else {
      ASSERT_EQ(now.size(), before + 1) << mode << " " << counter << " " << version;
      EXPECT_EQ(int64_t(now.back()), bit) << mode << " " << counter << " " << version;
    }
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(otp_shadow_read(first_word + k), words[k]) << version;
    // Only counter 1 has a function that returns its value; counter 2 is checked through its
    // shadow words alone.
    if (counter == 1) {
      uint32_t read = 0;
      otp_get_ar_counter1(&read);
      EXPECT_EQ(read, value) << mode << " " << version;
    }
    ++checked;
  }
  // Two modes, two counters and versions 0 to 128: 516 cases. Without this, empty or shortened
  // output would pass.
  EXPECT_EQ(checked, 2 * 2 * 129);
}

// ---- Revocation ----

TEST_F(OtpTest, RootHashTwoIsRevokedOnce) {
  ASSERT_EQ(otp_revoke_root_pk_hash2(), 0);
  EXPECT_EQ(programmed(), std::vector<uint32_t>{5250});
  // Fuse 5250 must appear as bit 2 of the revoke word, the bit the second call looks at to decide
  // that nothing is left to do.
  EXPECT_EQ(otp_shadow_read(OTP_SHADOW_REVOKE), OTP_REVOKE_ROOT_PK_HASH2);
  ASSERT_EQ(otp_revoke_root_pk_hash2(), 0);
  EXPECT_EQ(programmed().size(), 1u);
}

TEST_F(OtpTest, RootHashRevokeFailureIsLogged) {
  otp_.knobs().program = OtpController::Outcome::program_failed;
  EXPECT_EQ(otp_revoke_root_pk_hash2(), ERR_GENERIC);
  EXPECT_TRUE(logged("Revoke qor root pkhash2 failed (-1)\n"));
}

// One starting state of the two firmware revoke fuses, with the fuses that refuse programming and
// the result expected.
struct FwRevokeRow {
  const char* name;
  std::vector<uint32_t> preset;
  std::set<uint32_t> failing;
  int status;
  std::vector<uint32_t> programs;
  const char* log;
};

class FwRevoke : public OtpTest, public ::testing::WithParamInterface<FwRevokeRow> {};

TEST_P(FwRevoke, ProgramsBothBitsOrNone) {
  const FwRevokeRow& row = GetParam();
  for (uint32_t bit : row.preset) otp_.blow(bit);
  otp_.knobs().failing_bits = row.failing;
  EXPECT_EQ(otp_revoke_fw_pk_hashes(), row.status);
  EXPECT_EQ(programmed(), row.programs);
  if (row.log) {
    EXPECT_TRUE(logged(row.log)) << world_.logs();
  }
}

// Covers the four combinations of the two fuses and a failure of each. In the last row the first
// fuse is already programmed when the second fails, so it stays in the list.
const FwRevokeRow kFwRevokeRows[] = {
    {"Blank", {}, {}, 0, {5264, 5272}, nullptr},
    {"BothSet", {5264, 5272}, {}, 0, {}, nullptr},
    {"OnlyFirstSet", {5264}, {}, ERR_BAD_STATE, {}, "qor fw revoke bits are not all zero!\n"},
    {"OnlySecondSet", {5272}, {}, ERR_BAD_STATE, {}, "qor fw revoke bits are not all zero!\n"},
    {"FirstFails", {}, {5264}, ERR_GENERIC, {}, "Revoke qor fw pkhash 0 failed (-1)\n"},
    {"SecondFails", {}, {5272}, ERR_GENERIC, {5264}, "Revoke qor fw pkhash 1 failed (-1)\n"},
};

INSTANTIATE_TEST_SUITE_P(Rows, FwRevoke, ::testing::ValuesIn(kFwRevokeRows),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The key shared with the Brenn chip ----

TEST_F(OtpTest, BrennKeyFillsBothCopiesOnce) {
  uint8_t key[32];
  for (int k = 0; k < 32; ++k) key[k] = uint8_t(0xC0 + k);
  ASSERT_EQ(otp_provision_qor_brenn_pre_shared_key(key, sizeof key), 0);
  EXPECT_EQ(shadow_field(OTP_SHADOW_PSK_COPY1), words_of(key));
  EXPECT_EQ(shadow_field(OTP_SHADOW_PSK_COPY2), words_of(key));
  // The same key is refused the second time: the check is for a blank field, not for equal
  // content.
  EXPECT_EQ(otp_provision_qor_brenn_pre_shared_key(key, sizeof key), ERR_BAD_STATE);
  EXPECT_TRUE(logged("otp_write_and_read_array fail, ret = -31\n"));
}

TEST_F(OtpTest, BrennKeySecondCopyIsNotTriedAfterTheFirstFails) {
  // Fuse 11364 lies inside copy 1 and makes it not blank, while copy 2 is still blank and could
  // have been programmed.
  otp_.blow(11264 + 100);
  uint8_t key[32];
  std::memset(key, 0x11, sizeof key);
  EXPECT_EQ(otp_provision_qor_brenn_pre_shared_key(key, sizeof key), ERR_BAD_STATE);
  EXPECT_EQ(shadow_field(OTP_SHADOW_PSK_COPY2), (std::array<uint32_t, 8>{}));
}

// ---- "dev/otp" ----

class CommittedVersion : public OtpTest {
 protected:
  void start_service(int32_t value) {
    otp_service_.set_committed_version(value);
    otp_service_.start(world_);
    world_.wait_idle();
  }
  // Created at first use and then reused, so the faults and channel counts that name this app's id
  // refer to the app that makes the calls.
  halden::testing::Client& boardkeeper() {
    if (!client_)
      client_ = &world_.client(halden::testing::Domain::security_core, halden::testing::uuid_of(0xB4));
    return *client_;
  }
  // Runs the call inside the client app, so the channel it opens is counted against that app.
  int ask() {
    return boardkeeper().run([] { return otp_get_committed_version(); });
  }
  uint32_t channels_held() { return world_.resources(boardkeeper().id()).channels; }

  services::OtpService otp_service_;
  halden::testing::Client* client_ = nullptr;
};

TEST_F(CommittedVersion, IsTheReplysSecondWordOverAFreshChannel) {
  start_service(7);
  EXPECT_EQ(ask(), 7) << "the stand-in answers only the request {u32 1}";
  EXPECT_EQ(ask(), 7);
  EXPECT_EQ(otp_service_.connections(), 2u) << "one channel per call";
  // The channel must be closed by the call itself, not left to the end of the app.
  EXPECT_EQ(channels_held(), 0u);
}

TEST_F(CommittedVersion, NegativeValueIsReturnedAsItCame) {
  // A negative number in a well-formed reply takes the same way back as a version; the caller
  // cannot tell it from a local error.
  start_service(-24);
  EXPECT_EQ(ask(), -24);
}

TEST_F(CommittedVersion, ReplyOfTwelveBytesIsBadLength) {
  start_service(3);
  // Four bytes more than the eight the library expects; the reply is refused because of its length
  // and its value 3 is not used.
  otp_service_.faults.push(services::ReplyFault::resize(4));
  EXPECT_EQ(ask(), ERR_BAD_LEN);
  EXPECT_TRUE(logged("Failed (-32) read reply\n")) << world_.logs();
}

TEST_F(CommittedVersion, HangUpIsAReadFailure) {
  start_service(3);
  otp_service_.faults.push(services::ReplyFault::hang_up());
  EXPECT_LT(ask(), 0);
  EXPECT_TRUE(logged("Failed (-4) read reply\n")) << world_.logs();  // no message came, only the hang-up
}

TEST_F(CommittedVersion, ConnectAndSendFailuresAreReturned) {
  start_service(3);
  // The service is running, so the error can come only from the injected fault; the call must hand
  // it on unchanged.
  world_.inject(Fault(Call::connect).port("dev/otp").app(boardkeeper().id()).status(ERR_NOT_FOUND));
  EXPECT_EQ(ask(), ERR_NOT_FOUND);
  EXPECT_TRUE(logged("Failed (-2) to connect to otp service\n"));
  world_.inject(Fault(Call::send_msg).port("dev/otp").app(boardkeeper().id()).status(ERR_IO));
  EXPECT_EQ(ask(), ERR_IO);
  EXPECT_TRUE(logged("Failed (-20) send request\n"));
  // After a failed send the channel was already open, so this shows that the error path closes it
  // too.
  EXPECT_EQ(channels_held(), 0u);
}

// ---- Assertions: programming errors stop the app ----

using OtpDeathTest = OtpTest;

TEST_F(OtpDeathTest, MisusedCallsFailTheirAssertions) {
  // The threadsafe style runs each death test in a freshly started process instead of continuing
  // from a plain fork, which matters when other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint32_t out[8];
  // Nine words, one more than a hash needs, so that the pointer moved by one byte further down
  // still has 32 bytes of the array behind it.
  alignas(4) uint32_t hash[9] = {};
  uint8_t data[32] = {};
  EXPECT_DEATH(otp_read_32(13, out), "Assert fail: \\(address % 32\\) == 0 \\(");
  // The limit itself is the first address refused.
  EXPECT_DEATH(otp_con_set_bit(OTP_ADDRESS_MAX), "Assert fail: address < OTP_ADDRESS_MAX");
  // The field would start at 896 and end at 1152, across the end of bank 0 at 1024.
  EXPECT_DEATH(
      otp_write_and_read_array(1024 - 128, data),
      "Assert fail: address \\+ \\(data_len \\* 8\\) <= \\(OTP_GET_BANK_NUM\\(address\\) \\+ 1\\) \\* "
      "OTP_BANK_SIZE");
  EXPECT_DEATH(otp_write_and_read_array(3072, nullptr), "Assert fail: data \\(");
  EXPECT_DEATH(otp_pk_hash_compare(4, hash, 32), "Assert fail: idx < OTP_ROOT_PK_HASH_CNT");
  // The comparison demands exactly 32 bytes, while the copying calls below accept any size that is
  // large enough.
  EXPECT_DEATH(otp_pk_hash_compare(0, hash, 31), "Assert fail: hash_size == OTP_ROOT_PK_HASH_SIZE");
  // One byte past an aligned array is never a multiple of four, so the alignment check is the one
  // that fails; index and size are valid.
  EXPECT_DEATH(otp_pk_hash_compare(0, reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(hash) + 1), 32),
               "Assert fail: is_u32_aligned\\(hash\\)");
  EXPECT_DEATH(otp_get_custom_pk_hash(hash, 32, 2), "Assert fail: idx < OTP_CUSTOM_PK_HASH_CNT");
  EXPECT_DEATH(otp_get_custom_pk_hash(hash, 31, 0), "Assert fail: hash_size >= OTP_CUSTOM_PK_HASH_SIZE");
  // 36 bytes is the size of the whole array here and would hold a 32-byte hash, but this field
  // needs 64.
  EXPECT_DEATH(otp_get_sjtag_pub_key_hash(hash, 36),
               "Assert fail: size >= OTP_SJTAG_KEY_HASH_WCNT \\* sizeof\\(uint32_t\\)");
  EXPECT_DEATH(otp_provision_qor_brenn_pre_shared_key(nullptr, 32), "Assert fail: pre_shared_key \\(");
  EXPECT_DEATH(otp_provision_qor_brenn_pre_shared_key(data, 16),
               "Assert fail: key_len == QOR_BRENN_PSK_SIZE");
}

}  // namespace
