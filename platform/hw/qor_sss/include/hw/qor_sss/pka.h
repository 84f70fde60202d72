#pragma once

// Model of the security core's public-key engine (PKA): a modular-arithmetic unit with numbered
// operand slots, a sub-block of the SSS SFR window (region 100). Offsets are from the SFR base.
//
// Registers:
//   0x000C  written 1 before every operation (a command without it is a misuse)
//   0x4000  control word: 0x700 (P-256 sizes) or 0x501 (P-384 sizes). It sets the Montgomery
//           constant R = 2^288 or 2^448 and drops the derived modulus constants.
//   0x4004  command word ("sfr1"): (operation code << 8) | 0x01, plus 0x10 to re-derive the modulus
//           constants from the operation's modulus slot. Reads: bit 0 is 1 while an operation runs.
//   0x4008  operand word: bits 0-7 destination, 8-15 modulus slot, 16-23 operand B, 24-31 operand A
//   0x400C  operand format word, 0x000D2200 for every operation
//   0x4010  slot bitmap: a CPU write into slot i sets bit i; the driver clears it (read-modify-
//           write) once the slot is loaded. An operation reading a slot whose bit is set is a misuse.
//   0x4018  written 0 before the dual scalar multiplication
//   0x5000 + 72 * i  slot i (0 to 31): 18 words, least-significant word first
//
// Operations, M being the modulus and R the control word's constant:
//   0x0  A * B * R^-1 mod M                        (Montgomery product; with B = R^2: into the domain)
//   0x1  A * R^-1 mod M, B must be slot 0           (out of the Montgomery domain)
//   0x2  A mod M, B must be the modulus slot        (the only operation that always fully reduces)
//   0x4  A^B * R^(1-B) mod M                        (exponentiation of a Montgomery-form base by a
//                                                    plain exponent; exponent 0 gives R mod M)
//   0xD  X(a * Pa + b * Pb) * R mod p               (dual scalar multiplication: the scalars are in
//        slots A and B, their affine points in Montgomery form in the two slots after each; curve
//        coefficient a = -3; the point at infinity gives X = 0)
// The dual multiplication adds with every case handled (doubling, inverse points, infinity), so
// any inputs give a defined result; points need not lie on the curve.
//
// Knobs that make driver faults visible:
//   lazy_reduction  every operation but 0x2 leaves its result in [M, 2M) (when that is below R), as
//                   a Montgomery unit without the final subtraction may: a driver that reads a result
//                   without a last reduction gets a wrong number
//   stale_modulus   an operation without the 0x10 bit computes with the modulus (and R) captured at
//                   the last re-derivation, not with its own modulus slot: a driver that skips the bit
//                   when the modulus changes gets a wrong number (without the knob the model takes the
//                   named slot as it is)
//   never_finish    the busy bit stays set: the driver's bounded wait must give up; a safety valve
//                   ends the operation after kSafetyValvePolls reads with a misuse
// Whatever the knobs, an operation without any derivation since the control word was written is a
// misuse, as are unknown registers, codes or operand fields, a wrong format word, an even modulus,
// and a command written while one runs. A refused operation changes no slot.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hw/mmio.h"
#include "hw/qor_sss/sub_block.h"

namespace hw::qor_sss {

class Pka : public SfrSubBlock {
 public:
  static constexpr uint32_t kRegOpArm = 0x000C;
  static constexpr uint32_t kRegControl = 0x4000;
  static constexpr uint32_t kRegCommand = 0x4004;
  static constexpr uint32_t kRegOperand = 0x4008;
  static constexpr uint32_t kRegFormat = 0x400C;
  static constexpr uint32_t kRegSlotMap = 0x4010;
  static constexpr uint32_t kRegDualMulSetup = 0x4018;
  static constexpr uint32_t kRegSlots = 0x5000;
  static constexpr uint32_t kSlotStride = 72;
  static constexpr uint32_t kSlotWords = 18;
  static constexpr uint32_t kSlots = 32;
  static constexpr uint32_t kFormatWord = 0x000D2200;
  static constexpr uint64_t kSafetyValvePolls = 1u << 20;

  static constexpr uint32_t kOpMontMul = 0x0;
  static constexpr uint32_t kOpFromMont = 0x1;
  static constexpr uint32_t kOpReduce = 0x2;
  static constexpr uint32_t kOpExp = 0x4;
  static constexpr uint32_t kOpDualMul = 0xD;
  static constexpr uint32_t kCommandStart = 0x01;
  static constexpr uint32_t kCommandRederive = 0x10;

  struct Knobs {
    uint32_t busy_polls = 1;  // reads of 0x4004 with bit 0 set after each operation
    bool never_finish = false;
    bool lazy_reduction = false;
    bool stale_modulus = false;
  };

  // One operation as the model received it: the command and operand words, and whether it ran.
  struct Operation {
    uint32_t command;
    uint32_t operand;
    bool ran;
  };

  // `owner` is the device whose lock the accesses run under (test accessors take it too);
  // `misuse` records a driver's misuse as a model fault of that device.
  Pka(const hw::Device& owner, std::function<void(const std::string&)> misuse);

  // Whether an SFR offset belongs to the PKA.
  static bool owns(uint32_t offset);

  bool claims(uint32_t offset) const override { return owns(offset); }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;

  Knobs& knobs() { return knobs_; }
  // The command register shows busy for the next `reads` reads, with no operation behind it (for
  // tests of the wait on it).
  void hold_busy(uint64_t reads);

  // For tests (under the owner's lock): a slot's number as `len` big-endian bytes, the operations
  // so far, and the reads of the command register.
  std::vector<uint8_t> slot_bytes(uint32_t slot, size_t len) const;
  std::vector<Operation> operations() const;
  void clear_operations();
  uint64_t command_polls() const;

 private:
  struct Derived {
    bool valid = false;
    uint32_t slot = 0;
    std::array<uint32_t, kSlotWords> modulus{};
    uint32_t r_bits = 0;
  };

  void run(uint32_t command);
  std::string execute(uint32_t command);  // empty, or why the operation was refused

  const hw::Device& owner_;
  std::function<void(const std::string&)> misuse_;
  Knobs knobs_;
  uint32_t control_ = 0, operand_ = 0, format_ = 0, slot_map_ = 0;
  bool armed_ = false, dual_mul_ready_ = false;
  Derived derived_;
  std::array<std::array<uint32_t, kSlotWords>, kSlots> slots_{};
  uint64_t busy_left_ = 0;
  uint64_t command_polls_ = 0;
  std::vector<Operation> operations_;
};

// The PKA alone behind a window of the SFR block's layout, for tests of the model and of a driver
// that uses nothing else of the block. Accesses outside the PKA's registers are misuse.
class PkaWindow : public hw::Device {
 public:
  PkaWindow();
  uint64_t read(uint64_t offset, unsigned size) override;
  void write(uint64_t offset, uint64_t value, unsigned size) override;
  Pka pka;
};

}  // namespace hw::qor_sss
