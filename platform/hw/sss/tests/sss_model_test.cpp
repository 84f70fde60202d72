// The SSS engine models on their own, through their registers and physical memory only.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "hw/mmio.h"
#include "hw/phys.h"
#include "hw/sss/sss_hardware.h"
#include "hw/testing.h"
#include "testsupport/hex.h"
#include "testsupport/oracle.h"

namespace {

using testsupport::Bytes;
using testsupport::from_hex;

constexpr uint64_t kMemBase = 0x20000000;  // where the tests' memory appears physically

// Members are public: case tables reach them.
class SssModel : public hw::testing::HwTest {
 public:
  void SetUp() override {
    HwTest::SetUp();
    base_ = hw::mmio_map(hw_.engine, hw::sss::kEngineWindowSize);
    ASSERT_NE(base_, 0u);
    ASSERT_TRUE(hw::phys_register(kMemBase, mem_.data(), mem_.size()));
  }
  // The mapping refers to hw_.engine, so it is removed here, before the fixture's members are
  // destroyed.
  void TearDown() override {
    hw::mmio_unmap(base_);
    HwTest::TearDown();
  }
  uint32_t r32(uint32_t off) { return mmio_read32(base_ + off); }
  void w32(uint32_t off, uint32_t v) { mmio_write32(base_ + off, v); }
  // Copies bytes into register words in memory order, without swapping. The length must be a
  // multiple of 4, because each step reads four bytes.
  void w_bytes(uint32_t off, const Bytes& b) {
    for (size_t i = 0; i < b.size(); i += 4) {
      uint32_t w = 0;
      std::memcpy(&w, b.data() + i, 4);
      w32(off + uint32_t(i), w);
    }
  }
  // The inverse of w_bytes, with the same need for a length that is a multiple of 4.
  Bytes r_bytes(uint32_t off, size_t len) {
    Bytes b(len);
    for (size_t i = 0; i < len; i += 4) {
      uint32_t w = r32(off + uint32_t(i));
      std::memcpy(b.data() + i, &w, 4);
    }
    return b;
  }
  // A descriptor half: {0x40, address high, address low, length}.
  void half(size_t entry, bool output, uint64_t pa, uint32_t len) {
    uint32_t words[4] = {0x40, uint32_t(pa >> 32), uint32_t(pa), len};
    // An entry takes 32 bytes, input half first: entry 1 has its input at byte 32 and its output
    // at byte 48. The table starts at offset 0 of mem_, so the tests keep their data from 0x1000
    // up.
    std::memcpy(mem_.data() + entry * 32 + (output ? 16 : 0), words, 16);
  }
  // The table length in bytes is written last, and the tests look at results straight after it.
  // Control word, key, IV, lengths and descriptors therefore have to be in place before this call.
  void start(uint32_t entries) {
    w32(0x03C, 0x40);
    w32(0x034, uint32_t(kMemBase));
    w32(0x030, 0);
    w32(0x038, 32 * entries);
  }

  hw::sss::SssHardware hw_;
  uintptr_t base_ = 0;
  std::vector<uint8_t> mem_ = std::vector<uint8_t>(0x4000);
};

// SP 800-38A F.2.1: CBC-AES128 encryption, input split over two ranges, output in one.
TEST_F(SssModel, CbcPassOverDescriptors) {
  Bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
  Bytes pt = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  Bytes ct = from_hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
  std::memcpy(mem_.data() + 0x1000, pt.data(), 16);
  std::memcpy(mem_.data() + 0x2000, pt.data() + 16, 16);
  half(0, false, kMemBase + 0x1000, 16);
  half(1, false, kMemBase + 0x2000, 16);
  // One 32-byte output range takes both input ranges; the output half of entry 1 stays all zero.
  half(0, true, kMemBase + 0x3000, 32);
  w32(0x400, 0xF88 | 0x2);
  w_bytes(0x490, key);
  w_bytes(0x430, iv);
  start(2);
  EXPECT_EQ(r32(0x18C) & 0x01000041u, 0x01000041u);
  EXPECT_EQ(Bytes(mem_.begin() + 0x3000, mem_.begin() + 0x3020), ct);
  EXPECT_EQ(hw_.aes.last_key_source(), hw::sss::AesBlock::KeySource::registers);
  // Writing ones clears status bits. The value includes 0x8000, which the masked check above does
  // not look at, so that the register can be expected to read exactly 0.
  w32(0x18C, 0x01008041);
  EXPECT_EQ(r32(0x18C), 0u);
}

// GCM in place over one range, AAD in another; the full tag lands in the tag registers.
TEST_F(SssModel, GcmPassInPlace) {
  Bytes key = from_hex("c939cc13397c1d37de6ae0e1cb7c423c");
  Bytes iv = from_hex("b3d8cc017cbb89b39e0f67e2");
  Bytes pt = from_hex("c3b3c41f113a31b73d9a5cd432103069");
  Bytes aad = from_hex("24825602bd12a984e0092d3e448eda5f");
  std::memcpy(mem_.data() + 0x1000, aad.data(), 16);
  std::memcpy(mem_.data() + 0x2000, pt.data(), 16);
  half(0, false, kMemBase + 0x1000, 16);
  half(1, false, kMemBase + 0x2000, 16);
  // Input and output halves are not paired by entry: this one sits beside the AAD input but
  // receives the text of entry 1. The AAD produces no output, so 16 bytes are enough.
  half(0, true, kMemBase + 0x2000, 16);
  w32(0x400, 0xF88 | 0x4004);
  w32(0x4A0, 16);
  w32(0x408, 16);
  w_bytes(0x490, key);
  // The 12-byte GCM IV goes to 0x440, whereas the CBC test loads its 16-byte IV at 0x430.
  w_bytes(0x440, iv);
  start(2);
  EXPECT_EQ(Bytes(mem_.begin() + 0x2000, mem_.begin() + 0x2010),
            from_hex("93fe7d9e9bfd10348a5606e5cafa7354"));
  EXPECT_EQ(r_bytes(0x420, 16), from_hex("0032a1dc85f1c9786925a2e71d8272dd"));
  EXPECT_EQ(r32(0x404) & 0x8u, 0x8u);
  w32(0x404, 8);
  EXPECT_EQ(r32(0x404) & 0x8u, 0u);
  EXPECT_EQ(r_bytes(0x480, 32), Bytes(32, 0));  // the key registers read as zero
}

// A malformed pass is a misuse and never completes.
TEST_F(SssModel, MalformedPassesNeverComplete) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer, so each case gets the fixture as
    // an argument.
    void (*arrange)(SssModel& t);
  } cases[] = {
      {"bad control word", [](SssModel& t) { t.w32(0x400, 0x1234); }},
      {"GCM text length disagrees",
       [](SssModel& t) {
         t.w32(0x400, 0xF88 | 0x4004);
         t.w32(0x408, 32);
       }},
      {"DMA control bits left set", [](SssModel& t) { t.w32(0x014, 0x4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round first restores a well-formed CBC setup, so that only the change made by arrange
    // is wrong and nothing carries over from the previous case.
    w32(0x014, 0);
    w32(0x400, 0xF88 | 0x2);
    w32(0x408, 16);
    half(0, false, kMemBase + 0x1000, 16);
    half(0, true, kMemBase + 0x2000, 16);
    c.arrange(*this);
    start(1);
    EXPECT_EQ(r32(0x18C), 0u);
    // Taking the faults also empties the list, which lets each case expect exactly one of its own.
    std::vector<hw::Fault> faults = hw::take_faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kind, hw::FaultKind::kModel);
  }
}

// The key manager: status semantics, a black key of a known red key, and the MAC mode under it,
// checked against SP 800-38B's AES-256 CMAC examples.
TEST_F(SssModel, BlackKeyImportAndMacMode) {
  Bytes red = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  std::array<uint8_t, 32> red_arr{};
  std::memcpy(red_arr.data(), red.data(), 32);
  // The values 0x11 and 0x22 used here are the ones written to 0x2100 and 0x2104 below; the black
  // key has to be made with the same pair to import.
  std::array<uint8_t, 48> black = hw::sss::make_black_key(hw_.km.huk(), 0x11, 0x22, red_arr);

  w32(0x2800, 1);
  w32(0x2200, 0x48);
  w32(0x2140, 0x3C);
  w32(0x2100, 0x11);
  w32(0x2104, 0x22);
  w32(0x2000, 0x1810);
  EXPECT_EQ(r32(0x2004), 0x1u);
  w32(0x2004, 0x1);
  EXPECT_EQ(r32(0x2004), 0u);

  // Loads the 48 bytes as twelve big-endian words, unlike w_bytes, which keeps memory order. It
  // returns the status and writes it back, so the next command starts with those bits cleared.
  auto import = [&](const std::array<uint8_t, 48>& key) {
    for (uint32_t i = 0; i < 12; ++i)
      w32(0x2080 + 4 * i, uint32_t(key[4 * i]) << 24 | uint32_t(key[4 * i + 1]) << 16 |
                              uint32_t(key[4 * i + 2]) << 8 | key[4 * i + 3]);
    w32(0x2000, 0x2C10);
    uint32_t st = r32(0x2004);
    w32(0x2004, st);
    return st;
  };
  // One flipped bit must fail the import, with status 0x9 instead of 0x1. The bad key goes first,
  // which also shows that a failure does not block the good import after it.
  std::array<uint8_t, 48> tampered = black;
  tampered[20] ^= 1;
  EXPECT_EQ(import(tampered), 0x9u);
  EXPECT_EQ(import(black), 0x1u);
  w32(0x2000, 0x0410);
  EXPECT_EQ(r32(0x2004), 0x21u);  // done, and the AES block holds the key
  w32(0x2004, 0x21);
  EXPECT_EQ(r32(0x2004), 0x20u);  // bit 5 is state, not cleared by writing it

  struct Mac {
    const char* msg;
    const char* tag;
  } macs[] = {{"", "028962f61b7bf89efc6b551f4667d983"},
              {"6bc1bee22e409f96e93d7e117393172a", "28a7023f452e8f82bd4bf28d8c37c35c"},
              {"6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411",
               "aaf3d8f1de5640c232f5b169b9c911e6"}};
  for (const Mac& m : macs) {
    SCOPED_TRACE(m.msg);
    Bytes msg = from_hex(m.msg);
    w32(0x400, 0x4EA0);
    // The register gets the true message length, not the padded one. The zeros added below only
    // fill whole blocks, so the model has to work out the CMAC padding from this length.
    w32(0x408, uint32_t(msg.size()));
    Bytes padded = msg;
    // 40 bytes round up to 48, which is three blocks. The empty message would round to 0, so the
    // minimum of 16 makes sure that one block is still written.
    padded.resize(std::max<size_t>(16, (msg.size() + 15) / 16 * 16));
    for (size_t off = 0; off < padded.size(); off += 16) {
      // Each block waits for the ready bit; feeding here goes through the data registers, with no
      // descriptors involved.
      ASSERT_EQ(r32(0x404) & 0x2u, 0x2u);
      w_bytes(0x410, Bytes(padded.begin() + long(off), padded.begin() + long(off) + 16));
    }
    ASSERT_EQ(r32(0x404) & 0x8u, 0x8u);
    EXPECT_EQ(r_bytes(0x420, 16), from_hex(m.tag));
    // Clears the done bit, so the check for the next message cannot pass on the old one.
    w32(0x404, 8);
  }
  // This command drops the key from the AES block, so bit 5, which survived the status write
  // above, is now gone too.
  w32(0x2000, 0x1000);
  EXPECT_EQ(r32(0x2004), 0x1u);
  EXPECT_FALSE(hw_.aes.holds_internal_key());
}

// The model's KDF against python3-cryptography's SP 800-108 counter-mode KDF.
TEST(SssModelKdf, MatchesSp800108CounterHmacSha256) {
  std::array<uint8_t, 32> huk = hw::sss::default_huk();
  Bytes context = from_hex("00112233445566778899aabbccddeeff0102030405060708090a0b0c0d0e0f10");
  // 32 bytes are a single HMAC-SHA256 output, so the comparison covers only the first counter
  // value.
  std::array<uint8_t, 32> got = hw::sss::km_kdf(huk.data(), "sss root key", context.data(), context.size());
  testsupport::OracleResult r = testsupport::run_oracle_code(
      "import sys\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.kdf.kbkdf import KBKDFHMAC, CounterLocation, Mode\n"
      "k = KBKDFHMAC(algorithm=hashes.SHA256(), mode=Mode.CounterMode, length=32, rlen=4, llen=4,\n"
      "              location=CounterLocation.BeforeFixed, label=sys.argv[2].encode(),\n"
      "              context=bytes.fromhex(sys.argv[3]), fixed=None)\n"
      "print(k.derive(bytes.fromhex(sys.argv[1])).hex())\n",
      {testsupport::to_hex(huk.data(), 32), "sss root key", testsupport::to_hex(context)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Python's print ends the line, hence the newline added to the model's value.
  EXPECT_EQ(testsupport::to_hex(got.data(), 32) + "\n", r.out);
}

}  // namespace
