/*
 * Turns modular and curve arithmetic into register writes for the PKA, which works on numbers held
 * in its own slots. A caller sets a modulus pair, loads operands, runs operations that name slots,
 * and reads the result back. Each operation blocks until the engine is idle, so the next can use
 * its result at once. All operations share one remembered modulus slot, which decides whether the
 * engine's constants are derived again.
 */
#include "crypto/pka.h"

#include "sss/sss_mb.h"

namespace {

// Matches no real slot, as slot numbers fill 8-bit fields, so the next operation always
// re-derives.
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr uint32_t kCommandStart = 0x01;
constexpr uint32_t kCommandRederive = 0x10;
constexpr uint32_t kFormatLow = 0x2200;

enum PkaOp : uint32_t { kMontMul = 0x0, kFromMont = 0x1, kModReduce = 0x2, kModExp = 0x4, kEcDualMul = 0xD };

// The modulus slot of the previous operation: the engine's modulus constants belong to it.
uint32_t pka_modulus_slot = kNoSlot;

void pka_write(uint32_t offset, uint32_t value) {
  sss_sfr_write32(offset, value);
}
uint32_t pka_read(uint32_t offset) {
  return sss_sfr_read32(offset);
}

void pka_run(uint32_t op, uint32_t a, uint32_t b, uint32_t d, const pka_mod_pair& pair) {
  const uint32_t m = pair.modulus_slot;
  // Fields are not masked, so each slot number must fit 8 bits: a=4, b=1, m=0, d=4 gives
  // 0x04010004.
  pka_write(kPkaRegOperand, a << 24 | b << 16 | m << 8 | d);
  pka_write(kPkaRegFormat, pair.format << 16 | kFormatLow);
  pka_write(kPkaRegOpArm, 1);
  uint32_t command = op << 8 | kCommandStart;
  if (m != pka_modulus_slot) command |= kCommandRederive;
  pka_modulus_slot = m;
  pka_write(kPkaRegCommand, command);
  sss_pka_sfr1_wait_for_value(1, 0);
}

// Word 0 is the least significant; word 7 of slot 10 is at 0x5000 + 720 + 28 = 0x52EC.
uint32_t slot_word(uint32_t slot, uint32_t word) {
  return kPkaRegSlots + kPkaSlotStride * slot + 4 * word;
}

}  // namespace

void pka_write_control(uint32_t control) {
  pka_write(kPkaRegControl, control);
}

void pka_load_slot(uint32_t slot, const uint8_t* be, size_t len) {
  for (uint32_t w = 0; w < kPkaSlotWords; ++w) {
    uint32_t v = 0;
    // For 32 bytes, word 0 comes from be + 28 and words 8 to 17 become zero, clearing what a
    // longer number left there.
    if (w < len / 4) {
      const uint8_t* p = be + len - 4 * (w + 1);
      v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    pka_write(slot_word(slot, w), v);
  }
  pka_write(kPkaRegSlotMap, pka_read(kPkaRegSlotMap) & ~(1u << slot));
}

void pka_read_slot(uint32_t slot, uint8_t* be, size_t len) {
  // Word by word from the most significant one, which lands first in the big-endian output.
  for (uint32_t w = uint32_t(len / 4); w-- > 0;) {
    uint32_t v = pka_read(slot_word(slot, w));
    uint8_t* p = be + len - 4 * (w + 1);
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
  }
}

void pka_set_modulus(pka_mod_pair* pair, uint32_t modulus_slot, const uint8_t* modulus, size_t modulus_len,
                     uint32_t r2_slot, const uint8_t* r2, size_t r2_len, uint32_t format) {
  pka_load_slot(modulus_slot, modulus, modulus_len);
  pka_load_slot(r2_slot, r2, r2_len);
  // A new modulus in the same slot would otherwise look unchanged and run with the old constants.
  pka_modulus_slot = kNoSlot;
  *pair = {modulus_slot, r2_slot, format};
}

void pka_mont_mul(uint32_t a, uint32_t b, uint32_t d, const pka_mod_pair& pair) {
  pka_run(kMontMul, a, b, d, pair);
}

void pka_to_mont(uint32_t x, const pka_mod_pair& pair) {
  // x times R^2 times R^-1 leaves x R.
  pka_run(kMontMul, x, pair.r2_slot, x, pair);
}

void pka_from_mont(uint32_t x, const pka_mod_pair& pair) {
  pka_run(kFromMont, x, 0, x, pair);
}

void pka_mod_reduce(uint32_t x, const pka_mod_pair& pair) {
  pka_run(kModReduce, x, pair.modulus_slot, x, pair);
}

void pka_mod_exp(uint32_t base, uint32_t exponent, uint32_t d, const pka_mod_pair& pair) {
  pka_run(kModExp, base, exponent, d, pair);
}

void pka_ec_dual_mul(const pka_mod_pair& pair) {
  pka_write(kPkaRegDualMulSetup, 0);
  pka_run(kEcDualMul, 4, 7, 10, pair);
}
