// The hash and AES firmware modules on their own, through the mailbox's registers: commands out of
// sequence answer the documented error words, and the documented key constructions match the
// Python oracle.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <utility>

#include "hw/phys.h"
#include "hw/qor_sss/qor_sss_hardware.h"
#include "hw/testing.h"
#include "testsupport/hex.h"
#include "testsupport/oracle.h"

namespace {

using namespace hw::qor_sss;
using testsupport::Bytes;

class FirmwareModel : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    base_ = hw::mmio_map(hw_.mailbox, kMailboxSize);
  }
  void TearDown() override {
    hw::mmio_unmap(base_);
    HwTest::TearDown();
  }
  void set_word(uint32_t i, uint32_t v) { mmio_write32(base_ + kMbWindow + 4 * i, v); }
  uint32_t word(uint32_t i) { return mmio_read32(base_ + kMbWindow + 4 * i); }
  // Runs a command with parameter 1 and some window words; the error word, 0 on success.
  uint32_t run(uint32_t command, uint32_t p1,
               std::initializer_list<std::pair<uint32_t, uint32_t>> words = {}) {
    set_word(1, p1);
    set_word(2, 0);
    set_word(3, 0);
    for (auto [i, v] : words) set_word(i, v);
    mmio_write32(base_ + kMbWindow, command);
    return word(0) == kStatusSuccess ? 0 : word(1);
  }
  // Runs a command that must be refused as misuse with `error`.
  void expect_misuse(uint32_t command, uint32_t p1, uint32_t error,
                     std::initializer_list<std::pair<uint32_t, uint32_t>> words = {}) {
    EXPECT_EQ(run(command, p1, words), error) << std::hex << command;
    EXPECT_EQ(hw::take_faults().size(), 1u) << std::hex << command;
  }

  QorSssHardware hw_;
  uintptr_t base_ = 0;
};

TEST_F(FirmwareModel, HashCommandsOutOfSequence) {
  expect_misuse(0x23101, 0x4300, kErrSequence);   // update without start
  expect_misuse(0x33201, 0x14300, kErrSequence);  // HMAC finish without start
  EXPECT_EQ(run(0x13101, 0x4300, {{4, 960}}), 0u);
  expect_misuse(0x23101, 0x4300, kErrSequence);  // 960 left: only the finish may come
  EXPECT_EQ(run(0x13101, 0x4300, {{4, 1921}}), 0u);
  EXPECT_EQ(run(0x23101, 0x4300), 0u);
  expect_misuse(0x33101, 0x4300, kErrSequence);  // 961 left
  EXPECT_EQ(run(0x13101, 0x4300, {{4, 10}}), 0u);
  expect_misuse(0x33201, 0x14300, kErrSequence);  // the other family's finish
  expect_misuse(0x13101, 0x14300, kErrBadParameter);
  expect_misuse(0x13201, 0x14300, kErrBadParameter, {{5, 0}, {6, kSelectorDevice}, {7, 4}});
  expect_misuse(0x13201, 0x14300, kErrBadParameter, {{5, 65}, {6, kSelectorPlain}, {7, 0}});
}

TEST_F(FirmwareModel, AesCommandsOutOfSequence) {
  expect_misuse(0x24101, 0, kErrSequence);
  expect_misuse(0x34301, 0, kErrSequence);
  auto gcm_start = [&](uint32_t len) {
    return run(0x14201, kAesModeGcmEncrypt,
               {{20, len}, {21, 12}, {22, 0}, {36, 16}, {37, 0}, {38, kSelectorPlain}});
  };
  ASSERT_EQ(gcm_start(992), 0u);
  expect_misuse(0x24101, 0, kErrSequence);  // 992 left: only the finish
  ASSERT_EQ(gcm_start(1985), 0u);
  EXPECT_EQ(run(0x24101, 0), 0u);
  expect_misuse(0x34201, 0, kErrSequence);  // 993 left
  ASSERT_EQ(gcm_start(10), 0u);
  expect_misuse(0x34301, 0, kErrSequence);  // a CMAC finish in a GCM operation
  expect_misuse(0x14201, 0x12345, kErrBadParameter, {{38, kSelectorPlain}});
  expect_misuse(0x14201, kAesModeGcmEncrypt, kErrAesKey,
                {{20, 1}, {21, 12}, {36, 16}, {37, 0}, {38, 0xCC000009}});
  // A 48-byte key that does not unwrap is the caller's key refused, not misuse.
  EXPECT_EQ(run(0x14201, kAesModeGcmEncrypt, {{21, 12}, {38, kSelectorKey48}, {39, 48}}), kErrAesKey);
  EXPECT_EQ(hw::fault_count(), 0u);
}

TEST_F(FirmwareModel, DmaHashOfUnpreparedMemoryFails) {
  EXPECT_EQ(run(0x13301, 0x4300, {{4, 64}, {8, 0}, {9, 0x1000}, {10, 0}, {11, 64}}), kErrDma);
  EXPECT_EQ(hw::take_faults().size(), 1u);
}

// The documented constructions, recomputed from the model header's description.
TEST_F(FirmwareModel, KeyConstructionsMatchTheirDescription) {
  const DeviceSecret secret = default_device_secret();
  uint8_t desc[31];
  for (size_t i = 0; i < sizeof desc; ++i) desc[i] = uint8_t(i * 5);
  const Key32 derived = derive_device_key(secret, desc, sizeof desc);
  Key32 raw;
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(0x40 + i);
  const Key48 wrapped = make_key48(secret, raw);
  const std::string code =
      "import hashlib, hmac, sys\n"
      "from cryptography.hazmat.primitives.keywrap import aes_key_wrap\n"
      "s, d, k = (bytes.fromhex(a) for a in sys.argv[1:4])\n"
      "kdf = lambda label, ctx: hmac.new(s, b'\\x00\\x00\\x00\\x01' + label + b'\\x00' + ctx + "
      "b'\\x00\\x00\\x01\\x00',"
      " hashlib.sha256).digest()\n"
      "print(kdf(b'qor sss device key', d).hex())\n"
      "print((b'QK48\\x01\\x00\\x20\\x00' + aes_key_wrap(kdf(b'qor sss key wrapping key', b''), k)).hex())\n";
  testsupport::OracleResult r = testsupport::run_oracle_code(
      code, {testsupport::to_hex(secret.data(), secret.size()), testsupport::to_hex(desc, sizeof desc),
             testsupport::to_hex(raw.data(), raw.size())});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, testsupport::to_hex(derived.data(), derived.size()) + "\n" +
                       testsupport::to_hex(wrapped.data(), wrapped.size()) + "\n");
  EXPECT_EQ(unwrap_key48(secret, wrapped.data()), raw);
  Key48 bad = wrapped;
  bad[0] ^= 1;
  EXPECT_FALSE(unwrap_key48(secret, bad.data()));
}

}  // namespace
