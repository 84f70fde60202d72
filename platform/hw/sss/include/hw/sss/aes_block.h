#pragma once

// Model of the SSS engine's AES block (engine window offsets 0x000-0x1FFF).
//
// Registers:
//   0x014 DMA control (bits 2 and 3 must be clear when a pass starts)
//   0x030/0x034 descriptor table physical address, high/low; 0x038 table length in bytes
//   0x03C DMA set-up, must hold 0x40 when a pass starts
//   0x18C interrupt status, write 1 to clear; a finished pass sets 0x01000041
//   0x400 control word: 0xF88 | key size code << 4 (0 16, 1 24, 2 32 bytes) | mode | decrypt bit 0;
//         mode 0x2 CBC, 0x4004 GCM; 0x4EA0 is the MAC mode (AES-256-CMAC, programmed input)
//   0x404 status: bit 1 input wanted (MAC mode), bit 2 busy, bit 3 GCM/MAC result ready; writing 8
//         acknowledges the result
//   0x408/0x40C text length; 0x410-0x41C data in (MAC mode); 0x420-0x42C tag / MAC
//   0x430-0x43C CBC IV; 0x440-0x448 GCM IV (96 bits); 0x480-0x49C key (a shorter key sits in the
//   last words); 0x4A0/0x4A4 AAD length
// Multi-word values are little-endian words, byte 0 of a group in bits 7..0.
//
// A DMA pass starts on the write of the table length (0x038), the last register the driver sets.
// The model then reads the table (32-byte entries: input half at bytes 0-15, output half at 16-31,
// each {flags 0x40, address high, address low, length} as little-endian words; the used halves
// form one list each from entry 0), gathers the input (GCM: AAD first, by the AAD length register,
// then the text), computes with OpenSSL, writes the output and, for GCM, the full 16-byte tag. CBC
// takes its length from the input list, GCM from the length registers, which must match the list.
// The input is read whole before the output is written, so a pass may run in place.
//
// The key is the one the key manager loaded into the block when it holds one (always 256 bits),
// else the key registers. A malformed pass (bad control word, bad table, lengths that disagree)
// is a misuse and never completes.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "hw/regs.h"
#include "hw/sss/block.h"

struct evp_cipher_ctx_st;

namespace hw::sss {

class Engine;

class AesBlock : public Block {
 public:
  static constexpr uint32_t kWindowFirst = 0x0000;
  static constexpr uint32_t kWindowSize = 0x2000;

  struct Knobs {
    bool busy = false;              // status bit 2 stays set
    bool never_complete = false;    // a pass stays busy and never completes, until reset()
    uint32_t sticky_pending = 0;    // interrupt bits that stay pending whatever is cleared
    bool mac_input_stall = false;   // MAC mode never asks for input
    bool mac_result_stall = false;  // MAC mode never reports its result
  };

  explicit AesBlock(Engine& engine);

  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;

  Knobs& knobs() { return knobs_; }
  // A reset of the block ends a pass that never completed.
  void reset() { running_ = false; }

  // For tests: the key registers (32 bytes) and the tag registers (16 bytes) as the driver sees them.
  std::array<uint8_t, 32> key_registers() const;
  std::array<uint8_t, 16> tag_registers() const;
  uint64_t passes() const { return passes_; }
  uint64_t interrupt_polls() const { return int_polls_; }
  // Which key the last pass or MAC ran under.
  enum class KeySource { none, registers, key_manager };
  KeySource last_key_source() const { return last_key_source_; }

  // The key manager's side: a key loaded into (or removed from) the block, never readable.
  void load_internal_key(const uint8_t key[32]);
  void clear_internal_key();
  bool holds_internal_key() const { return internal_key_.has_value(); }

 private:
  void start_pass();
  bool run_pass();
  bool select_key(uint32_t control, uint8_t key[32], size_t* key_len);
  void set_tag(const uint8_t tag[16]);
  void mac_input();
  uint32_t status() const;
  void read_words(uint32_t first, uint8_t* out, size_t len) const;

  Engine& engine_;
  Knobs knobs_;
  hw::RegisterBank regs_;
  std::optional<std::array<uint8_t, 32>> internal_key_;
  bool result_ready_ = false;
  bool running_ = false;  // a pass that never completed keeps the block busy
  bool mac_done_ = false;
  std::vector<uint8_t> mac_message_;
  std::vector<uint8_t> data_;     // a pass's input, computed in place; kept between passes
  std::vector<uint8_t> scratch_;  // the ciphertext sealed again when decrypting
  // One OpenSSL cipher context from pass to pass, re-keyed by each: cheaper than a fresh one.
  struct CipherContextFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, CipherContextFree> ctx_;
  uint64_t passes_ = 0;
  uint64_t int_polls_ = 0;
  KeySource last_key_source_ = KeySource::none;
};

}  // namespace hw::sss
