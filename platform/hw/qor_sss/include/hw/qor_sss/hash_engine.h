#pragma once

// Models of the direct hash engine and of its feeder DMA, sub-blocks of the SFR block (offsets from
// the SFR base).
//
// Hash engine:
//   0x1000  algorithm code, written last: 0x15 SHA-256, 0x18 SHA-384, 0x1A SHA-512; starts a hash of
//           the latched length from the latched source (a new start abandons the previous hash)
//   0x1008  input source: 0 the CPU writes the input window, 1 the feeder DMA
//   0x100C  set-up word, 15 when a hash starts
//   0x1010  status: bit 0 input buffer free, bit 6 (0x40) digest ready; writing 0x40 clears bit 6
//   0x1020  message length in bytes, low word; 0x1024 the high word
//   0x1030, 0x1034  0 when a hash starts
//   0x1040 ...  input window of one block (64 bytes for SHA-256, 128 for SHA-384 and SHA-512),
//           written word by word from 0x1040; each word adds its 4 bytes in memory order, the last
//           word of the message only the 1 to 3 bytes still missing
//   0x11C0 ...  digest, 8, 12 or 16 words in memory order
// After each full block the input buffer is busy for `input_busy_reads` status reads, so a driver
// that writes the next block without waiting for bit 0 is caught. The digest is ready once the
// message length has arrived (at once for an empty message).
//
// Feeder DMA:
//   0x0014  12 selects the hash engine as the feeder's sink; it must hold 12 when a transfer starts
//   0x0040 / 0x0044 / 0x004C  one buffer: physical address high / low, and 0
//   0x0048  the buffer's length; writing it starts the transfer
//   0x0050 / 0x0054 / 0x005C  descriptor list: physical address high / low, and 0
//   0x0058  the list's size in bytes (16 per entry); writing it starts the transfer
//   0x018C  status, write 1 to clear: bit 10 (0x400) the transfer is done
// A list entry is {u32 control (0), u32 address high, u32 address low, u32 length}; entries of
// length 0 are skipped. A transfer reads memory only through the physical map (hw/phys.h); a
// range that is neither prepared nor registered is a recorded fault that ends the transfer, and the
// hash then completes with a digest of zero bytes. A transfer needs a hash running with the DMA
// source.
//
// Knobs: input_stall (bit 0 never set), digest_stall (bit 6 never set), never_done (bit 10 never
// set), for the driver's bounded waits; hold_input_busy(n) and hold_done(n) keep bit 0 and bit 10
// clear for the next n status reads, so that a wait's condition comes true at a chosen read. Each
// status register has a safety valve: kSafetyValveReads reads in a row with the same value record a
// fault and drop the stall knobs (a driver whose bounded wait sees no clock moving would spin for
// ever).

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "hw/qor_sss/sub_block.h"

namespace hw::qor_sss {

class Sfr;

inline constexpr uint32_t kHashAlgorithm = 0x1000;
inline constexpr uint32_t kHashSource = 0x1008;
inline constexpr uint32_t kHashSetup = 0x100C;
inline constexpr uint32_t kHashStatus = 0x1010;
inline constexpr uint32_t kHashLengthLow = 0x1020;
inline constexpr uint32_t kHashLengthHigh = 0x1024;
inline constexpr uint32_t kHashClear1030 = 0x1030;
inline constexpr uint32_t kHashClear1034 = 0x1034;
inline constexpr uint32_t kHashInput = 0x1040;
inline constexpr uint32_t kHashDigest = 0x11C0;

inline constexpr uint32_t kHashSha256 = 0x15;
inline constexpr uint32_t kHashSha384 = 0x18;
inline constexpr uint32_t kHashSha512 = 0x1A;
inline constexpr uint32_t kHashSetupWord = 15;
inline constexpr uint32_t kHashInputFree = 0x1;
inline constexpr uint32_t kHashDigestReady = 0x40;

inline constexpr uint32_t kFeederSink = 0x0014;
inline constexpr uint32_t kFeederBufHigh = 0x0040;
inline constexpr uint32_t kFeederBufLow = 0x0044;
inline constexpr uint32_t kFeederBufLength = 0x0048;
inline constexpr uint32_t kFeederBufZero = 0x004C;
inline constexpr uint32_t kFeederListHigh = 0x0050;
inline constexpr uint32_t kFeederListLow = 0x0054;
inline constexpr uint32_t kFeederListSize = 0x0058;
inline constexpr uint32_t kFeederListZero = 0x005C;
inline constexpr uint32_t kFeederStatus = 0x018C;
inline constexpr uint32_t kFeederSinkHash = 12;
inline constexpr uint32_t kFeederDone = 0x400;

// Consecutive reads of one status value after which a model gives up on a stalled condition.
inline constexpr uint64_t kSafetyValveReads = 1u << 16;

class HashEngine : public SfrSubBlock {
 public:
  struct Knobs {
    uint32_t input_busy_reads = 1;
    bool input_stall = false;
    bool digest_stall = false;
  };

  explicit HashEngine(Sfr& sfr);
  ~HashEngine() override;

  bool claims(uint32_t offset) const override;
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;

  Knobs& knobs() { return knobs_; }
  // The input buffer shows busy for the next `reads` status reads.
  void hold_input_busy(uint32_t reads);
  // The feeder's side: whether a hash with the DMA source was started (it may be complete already,
  // for an empty message), and the input the feeder delivers.
  bool wants_dma() const;
  void feed(const uint8_t* data, size_t len);
  // A transfer that could not read its memory: the hash completes with a zero digest.
  void fail_dma();
  // For tests: hashes started, and the input bytes taken by the current or last one.
  uint64_t hashes() const { return hashes_; }
  uint64_t bytes_taken() const { return taken_; }

 private:
  void start(uint32_t code);
  void take(const uint8_t* data, size_t len);
  void finish();
  uint32_t status();

  Sfr& sfr_;
  Knobs knobs_;
  uint32_t source_ = 0, setup_ = 0, length_low_ = 0, length_high_ = 0, clear_1030_ = 0, clear_1034_ = 0;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  bool running_ = false;
  bool ready_ = false;
  bool digest_valid_ = false;
  uint32_t block_ = 64;
  uint64_t length_ = 0, taken_ = 0;
  uint32_t in_block_ = 0;  // bytes of the current block written so far
  uint32_t input_busy_left_ = 0;
  std::array<uint8_t, 64> digest_{};
  uint32_t digest_len_ = 0;
  uint64_t hashes_ = 0;
  uint32_t last_status_ = 0;
  uint64_t status_streak_ = 0;
};

class FeederDma : public SfrSubBlock {
 public:
  struct Knobs {
    bool never_done = false;
  };

  FeederDma(Sfr& sfr, HashEngine& hash) : sfr_(sfr), hash_(hash) {}

  bool claims(uint32_t offset) const override;
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;

  Knobs& knobs() { return knobs_; }
  // The done bit stays clear for the next `reads` status reads and shows at the one after.
  void hold_done(uint32_t reads);
  uint64_t transfers() const { return transfers_; }

 private:
  bool transfer(uint64_t address, uint64_t length);
  void transfer_list(uint64_t address, uint32_t size);
  bool check_start(uint32_t zero_word, const char* what);

  Sfr& sfr_;
  HashEngine& hash_;
  Knobs knobs_;
  uint32_t sink_ = 0, buf_high_ = 0, buf_low_ = 0, buf_zero_ = 0, list_high_ = 0, list_low_ = 0,
           list_zero_ = 0;
  uint32_t status_ = 0;
  uint32_t done_held_ = 0;
  uint64_t transfers_ = 0;
  uint32_t last_status_ = 0;
  uint64_t status_streak_ = 0;
};

}  // namespace hw::qor_sss
