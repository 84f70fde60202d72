#pragma once

// Model of the TRNG registers of the SFR block (offsets from the SFR base).
//
//   0x1440  control word, reprogrammed to 0xE
//   0x1444  TRNG_TEST_STAT (read): 0 when the self-tests pass
//   0x144C  reprogrammed to 1
//   0x1450  reprogrammed to 1
//   0x1460  status (read): bits 1 and 2 (mask 6) both set when the TRNG is ready
//   0x1500  reprogrammed to 0x80
//   0x1574  reprogrammed to 0x2000
// A reprogramming is the five writes 0x1440 <- 0xE, 0x1450 <- 1, 0x144C <- 1, 0x1500 <- 0x80,
// 0x1574 <- 0x2000, in that order; any other write to these registers, or one out of that order, is
// a misuse (and starts the sequence over). A finished reprogramming leaves the TRNG not ready for
// `ready_reads_after_reprogram` status reads.
//
// Knobs:
//   unhealthy_for      TRNG_TEST_STAT reads `test_stat` until this many reprogrammings have finished
//                      (0: healthy; 11 or more outlasts the ten a driver tries)
//   not_ready_reads    the next n status reads show not ready
// A driver's spin on the status meets a safety valve: after kSafetyValveReads not-ready reads in a
// row the model records a fault and shows ready.

#include <cstdint>

#include "hw/qor_sss/sub_block.h"

namespace hw::qor_sss {

class Sfr;

inline constexpr uint32_t kTrngControl = 0x1440;
inline constexpr uint32_t kTrngTestStat = 0x1444;
inline constexpr uint32_t kTrng144C = 0x144C;
inline constexpr uint32_t kTrng1450 = 0x1450;
inline constexpr uint32_t kTrngStatus = 0x1460;
inline constexpr uint32_t kTrng1500 = 0x1500;
inline constexpr uint32_t kTrng1574 = 0x1574;
inline constexpr uint32_t kTrngReady = 0x6;

class Trng : public SfrSubBlock {
 public:
  static constexpr uint64_t kSafetyValveReads = 1u << 16;

  struct Knobs {
    uint32_t unhealthy_for = 0;
    uint32_t test_stat = 0x20;
    uint32_t not_ready_reads = 0;
    uint32_t ready_reads_after_reprogram = 1;
  };

  explicit Trng(Sfr& sfr) : sfr_(sfr) {}

  bool claims(uint32_t offset) const override;
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;

  Knobs& knobs() { return knobs_; }
  // Reprogrammings finished since construction.
  uint32_t reprogrammings() const { return reprogrammings_; }

 private:
  Sfr& sfr_;
  Knobs knobs_;
  uint32_t step_ = 0;  // writes of the current reprogramming seen so far
  uint32_t reprogrammings_ = 0;
  uint64_t not_ready_streak_ = 0;
};

}  // namespace hw::qor_sss
