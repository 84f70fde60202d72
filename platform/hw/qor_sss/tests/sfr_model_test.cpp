// The SFR block's sub-blocks on their own, through their registers and physical memory: the TRNG's
// reprogramming order and health, the direct hash engine fed by the CPU and by the feeder DMA.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "hw/phys.h"
#include "hw/qor_sss/qor_sss_hardware.h"
#include "hw/testing.h"
#include "testsupport/hex.h"

namespace {

using namespace hw::qor_sss;
using testsupport::Bytes;

// Exercises the random-number, hash and feeder registers against a buffer registered as physical
// memory at this address. A hash runs in a fixed order: start_hash() sets source, length and
// algorithm, then either the CPU writes blocks to the input registers or the feeder fetches them
// from memory, and digest() checks, acknowledges and reads the result. OpenSSL computes the
// expected digests. The random-number tests instead count how often the full reprogramming order
// was completed.
constexpr uint64_t kMemBase = 0x30000000;

// The buffer is sized from the algorithm itself, so the length returned in n is not needed.
Bytes openssl_digest(const EVP_MD* md, const Bytes& msg) {
  Bytes out(EVP_MD_get_size(md));
  unsigned n = 0;
  EVP_Digest(msg.data(), msg.size(), out.data(), &n, md, nullptr);
  return out;
}

class SfrModel : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    base_ = hw::mmio_map(hw_.sfr, kSfrSize);
    ASSERT_NE(base_, 0u);
    ASSERT_TRUE(hw::phys_register(kMemBase, mem_.data(), mem_.size()));
    // Physical address kMemBase + i now reads mem_[i]. The pattern makes the digest depend on the
    // offset: byte 16 is 16 * 7 + 3 = 115. It repeats every 256 bytes.
    for (size_t i = 0; i < mem_.size(); ++i) mem_[i] = uint8_t(i * 7 + 3);
  }
  void TearDown() override {
    hw::mmio_unmap(base_);
    HwTest::TearDown();
  }
  uint32_t r32(uint32_t off) { return mmio_read32(base_ + off); }
  void w32(uint32_t off, uint32_t v) { mmio_write32(base_ + off, v); }
  // The five writes count as one reprogramming only in this order; a write out of turn voids the
  // whole attempt.
  void reprogram() {
    w32(kTrngControl, 0xE);
    w32(kTrng1450, 1);
    w32(kTrng144C, 1);
    w32(kTrng1500, 0x80);
    w32(kTrng1574, 0x2000);
  }
  // Source 0 means the CPU writes the message, 1 that the feeder delivers it. The algorithm word
  // goes last, once source and length are set.
  void start_hash(uint32_t code, uint32_t source, uint32_t len) {
    w32(kHashSetup, kHashSetupWord);
    w32(kHashSource, source);
    w32(kHashLengthLow, len);
    w32(kHashLengthHigh, 0);
    w32(kHashClear1030, 0);
    w32(kHashClear1034, 0);
    w32(kHashAlgorithm, code);
  }
  // Does not poll: the digest must be ready at the first status read. Writing the ready bit back
  // clears it, and the digest registers stay readable afterwards. `len` must be a multiple of 4,
  // as each pass copies a whole word.
  Bytes digest(size_t len) {
    EXPECT_TRUE(r32(kHashStatus) & kHashDigestReady);
    w32(kHashStatus, kHashDigestReady);
    EXPECT_FALSE(r32(kHashStatus) & kHashDigestReady);
    Bytes out(len);
    for (size_t i = 0; i < len; i += 4) {
      uint32_t w = r32(kHashDigest + uint32_t(i));
      std::memcpy(out.data() + i, &w, 4);
    }
    return out;
  }

  QorSssHardware hw_;
  uintptr_t base_ = 0;
  // Sized through a constructor call, since a brace list would take 0x4000 as an element. Resizing
  // it later could move the storage that setup registered.
  std::vector<uint8_t> mem_ = std::vector<uint8_t>(0x4000);
};

TEST_F(SfrModel, TrngHealsAfterTheChosenNumberOfReprogrammings) {
  EXPECT_EQ(r32(kTrngStatus), kTrngReady);
  EXPECT_EQ(r32(kTrngTestStat), 0u);
  hw_.sfr.trng.knobs().unhealthy_for = 2;
  EXPECT_EQ(r32(kTrngTestStat), 0x20u);
  reprogram();
  EXPECT_EQ(r32(kTrngStatus), 0u);  // not ready right after a reprogramming
  EXPECT_EQ(r32(kTrngStatus), kTrngReady);
  EXPECT_EQ(r32(kTrngTestStat), 0x20u);
  // The second of the two reprogrammings the knob asks for, so the test status drops from 0x20 to
  // 0.
  reprogram();
  EXPECT_EQ(r32(kTrngTestStat), 0u);
  EXPECT_EQ(hw_.sfr.trng.reprogrammings(), 2u);
}

TEST_F(SfrModel, TrngReprogrammingOutOfOrderIsMisuse) {
  hw_.sfr.trng.knobs().unhealthy_for = 1;
  w32(kTrngControl, 0xE);
  w32(kTrng144C, 1);  // 0x1450 was due
  // The right register, but too late: the sequence was abandoned at the wrong write, and only a
  // new 0xE to the control register begins another.
  w32(kTrng1450, 1);
  w32(kTrng1500, 0x80);
  w32(kTrng1574, 0x2000);
  EXPECT_EQ(hw_.sfr.trng.reprogrammings(), 0u);
  EXPECT_EQ(r32(kTrngTestStat), 0x20u);
  EXPECT_EQ(hw::take_faults().size(), 4u);  // the wrong write and the three after it
  reprogram();
  EXPECT_EQ(hw_.sfr.trng.reprogrammings(), 1u);
}

// SHA-512 of 200 bytes: a block of 128 bytes, then 72; the buffer is busy between the two.
TEST_F(SfrModel, CpuFedHashTakesBlocksAndTheTail) {
  Bytes msg(203);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i);
  // 203 leaves a tail of 75 bytes after the first block: 18 full words and one holding 3 bytes.
  for (size_t len : {size_t(200), size_t(203)}) {
    SCOPED_TRACE(len);
    start_hash(kHashSha512, 0, uint32_t(len));
    size_t pos = 0;
    while (pos < len) {
      while (!(r32(kHashStatus) & kHashInputFree)) {
      }
      size_t block = std::min<size_t>(128, len - pos);
      for (size_t i = 0; i < block; i += 4) {
        // Zeroed because the last word may be filled only in part; the length register keeps the
        // padding out of the digest.
        uint32_t w = 0;
        std::memcpy(&w, msg.data() + pos + i, std::min<size_t>(4, block - i));
        w32(kHashInput + uint32_t(i), w);
      }
      pos += block;
    }
    EXPECT_EQ(digest(64), openssl_digest(EVP_sha512(), Bytes(msg.begin(), msg.begin() + len)));
  }
  EXPECT_EQ(hw_.sfr.reads(kHashStatus) >= 4, true);

  // Writing the second block without waiting for the buffer is caught.
  start_hash(kHashSha256, 0, 128);
  // SHA-256 takes 64-byte blocks, so these 16 words fill the first one and the next write already
  // belongs to the second.
  for (uint32_t i = 0; i < 64; i += 4) w32(kHashInput + i, 0);
  w32(kHashInput, 0);
  EXPECT_EQ(hw::take_faults().size(), 1u);
}

TEST_F(SfrModel, EmptyMessageIsReadyAtOnce) {
  start_hash(kHashSha384, 0, 0);
  EXPECT_EQ(digest(48), openssl_digest(EVP_sha384(), {}));
}

TEST_F(SfrModel, FeederHashesOneBufferAndAList) {
  start_hash(kHashSha256, 1, 1000);
  w32(kFeederSink, kFeederSinkHash);
  w32(kFeederBufLow, uint32_t(kMemBase + 16));
  w32(kFeederBufHigh, 0);
  w32(kFeederBufZero, 0);
  // Clears old status bits before the length is written, so the done bit seen next belongs to this
  // transfer.
  w32(kFeederStatus, 0xFFFFFFFF);
  w32(kFeederBufLength, 1000);
  EXPECT_EQ(r32(kFeederStatus) & kFeederDone, kFeederDone);
  w32(kFeederStatus, kFeederDone);
  EXPECT_EQ(r32(kFeederStatus), 0u);
  EXPECT_EQ(digest(32), openssl_digest(EVP_sha256(), Bytes(mem_.begin() + 16, mem_.begin() + 1016)));

  // A list of three entries, the middle one empty, read from the table at kMemBase.
  uint32_t table[12] = {0, 0, uint32_t(kMemBase + 0x1000), 300, 0, 0, 0, 0,
                        0, 0, uint32_t(kMemBase + 0x2000), 500};
  // The 48-byte table overwrites the start of mem_, clear of the data at 0x1000 and 0x2000. Each
  // entry is four words, with the address in the third and the length in the fourth; 300 + 0 + 500
  // gives the 800 announced to the hash.
  std::memcpy(mem_.data(), table, sizeof table);
  start_hash(kHashSha512, 1, 800);
  w32(kFeederListZero, 0);
  w32(kFeederListHigh, 0);
  w32(kFeederListLow, uint32_t(kMemBase));
  w32(kFeederStatus, 0xFFFFFFFF);
  w32(kFeederListSize, sizeof table);
  EXPECT_EQ(r32(kFeederStatus) & kFeederDone, kFeederDone);
  Bytes msg(mem_.begin() + 0x1000, mem_.begin() + 0x1000 + 300);
  msg.insert(msg.end(), mem_.begin() + 0x2000, mem_.begin() + 0x2000 + 500);
  EXPECT_EQ(digest(64), openssl_digest(EVP_sha512(), msg));
}

TEST_F(SfrModel, FeederReadsOnlyPreparedOrRegisteredMemory) {
  start_hash(kHashSha256, 1, 64);
  w32(kFeederSink, kFeederSinkHash);
  w32(kFeederBufLow, 0x1000);  // nothing lies there
  w32(kFeederBufHigh, 0);
  w32(kFeederBufLength, 64);
  EXPECT_EQ(hw::fault_count(hw::FaultKind::kPhysUnmapped), 1u);
  hw::take_faults();
  // The failed fetch still ends with a ready digest, but it reads as zeros.
  EXPECT_EQ(digest(32), Bytes(32, 0));
}

TEST_F(SfrModel, StalledStatusMeetsTheSafetyValve) {
  hw_.sfr.feeder.knobs().never_done = true;
  start_hash(kHashSha256, 1, 16);
  w32(kFeederSink, kFeederSinkHash);
  w32(kFeederBufLow, uint32_t(kMemBase));
  w32(kFeederBufHigh, 0);
  w32(kFeederBufLength, 16);
  uint64_t polls = 0;
  while (!(r32(kFeederStatus) & kFeederDone)) ++polls;
  // The final read, the one that showed done, is not in polls, hence the 1.
  EXPECT_EQ(polls + 1, kSafetyValveReads);
  EXPECT_EQ(hw::take_faults().size(), 1u);
}

TEST_F(SfrModel, UnclaimedOffsetsAreMisuse) {
  EXPECT_EQ(r32(0x3000), 0u);
  w32(0x0010, 1);
  // One fault for the read, which gives 0, and one for the write.
  EXPECT_EQ(hw::take_faults().size(), 2u);
}

}  // namespace
