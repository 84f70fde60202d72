#pragma once

// Model of the SSS engine's public-key engine (engine window offsets 0x4000-0x6FFF).
//
// Registers:
//   0x4000 size: 0x307, 0x30F, 0x50F, 0x70F for 1024-, 2048-, 3072- and 4096-bit operands
//   0x4004 command; bit 0 reads 1 while a command runs
//   0x4008 operand word of the next command: bits 31..24 source A, 23..16 source B, 7..0 destination
//   0x400C command parameter, must hold 0x00082440 when a command is written
//   0x4010 load flags: writing slot 0, 2 or 3 sets bit 0, 2 or 3; the driver clears each after its
//          load, and a command with one still set is a misuse
//   0x5000 + 0x240 * s  operand slot s (0 to 7), 144 words. A number is held least significant word
//          first; the engine uses as many words as the size names and writes zeros above a result.
//
// Commands (the operations the engine's command words name; the model computes them exactly):
//   0x3011 Montgomery product A * B * R^-1 mod N, N in slot 0
//   0x3411 Montgomery exponentiation: A (in Montgomery form) raised to the plain exponent B
//   0x3111 leave Montgomery form: A * R^-1
//   0x3211 final reduction: A mod N
// with R = 2^(E/2), E = 2560, 5120, 7168, 9216 for the four sizes, so a driver that loads R^2 mod N
// for another R gets a wrong result. Products are Montgomery reductions without the final
// subtraction (results below 2N), which is why the last command is needed. An even modulus has no
// R^-1: every command then writes 0.
//
// Each command keeps bit 0 of 0x4004 set for `busy_polls` reads. The driver's wait on it has no
// bound; the model's safety valve ends a command that would never finish (knob `never_finish`)
// after kSafetyValvePolls reads with a model fault, so that a test fails instead of hanging.
// An unknown command or operand word, a bad size or parameter, or a command written while one
// runs is a misuse: it is reported and changes no slot.

#include <openssl/bn.h>

#include <array>
#include <cstdint>
#include <vector>

#include "hw/regs.h"
#include "hw/sss/block.h"

namespace hw::sss {

class Engine;

inline constexpr uint32_t kPkeCmdMontMul = 0x3011;
inline constexpr uint32_t kPkeCmdMontExp = 0x3411;
inline constexpr uint32_t kPkeCmdFromMont = 0x3111;
inline constexpr uint32_t kPkeCmdReduce = 0x3211;

class Pke : public Block {
 public:
  static constexpr uint32_t kWindowFirst = 0x4000;
  static constexpr uint32_t kWindowSize = 0x3000;
  static constexpr uint32_t kSlots = 8;
  static constexpr uint32_t kSlotWords = 144;
  static constexpr uint64_t kSafetyValvePolls = 1u << 16;

  struct Knobs {
    uint32_t busy_polls = 2;    // reads of 0x4004 with bit 0 set after each command
    bool never_finish = false;  // commands stay busy until the safety valve ends them
  };

  explicit Pke(Engine& engine);

  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;

  Knobs& knobs() { return knobs_; }

  // For tests: a slot's words, its number as big-endian bytes (`len` bytes), the commands run
  // (command, operand word) in order, and the polls of the command register.
  std::array<uint32_t, kSlotWords> slot(uint32_t s) const;
  std::vector<uint8_t> slot_bytes(uint32_t s, size_t len) const;
  std::vector<std::pair<uint32_t, uint32_t>> commands() const;
  void clear_commands();
  uint64_t command_polls() const { return command_polls_; }

 private:
  struct Size {
    uint32_t value;
    uint32_t words;
    uint32_t r_bits;  // R = 2^r_bits
  };
  const Size* size() const;
  void run(uint32_t command);
  bool compute(uint32_t command, uint32_t a, uint32_t b, uint32_t dst, const Size& sz);
  BIGNUM* load(uint32_t s, const Size& sz, BN_CTX* ctx) const;
  void store(uint32_t s, const BIGNUM* v, const Size& sz);

  Engine& engine_;
  Knobs knobs_;
  hw::RegisterBank regs_;  // size, command, operand, parameter, load flags
  std::array<std::array<uint32_t, kSlotWords>, kSlots> slots_{};
  uint64_t busy_left_ = 0;
  uint64_t command_polls_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> commands_;
};

}  // namespace hw::sss
