#pragma once

// The SSS public-key engine (PKA) driven through the SFR block: operand slots, the two modulus
// pairs of a verification and the modular operations. Each operation writes the operand word, the
// format word and 1 to 0x000C, then the command word, and waits for the busy bit to clear (the
// mailbox core's bounded wait). The command word carries 0x10 whenever the operation's modulus slot
// differs from the previous operation's, so the engine re-derives its modulus constants; setting a
// modulus pair forgets the previous slot.

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kPkaRegOpArm = 0x000C;
inline constexpr uint32_t kPkaRegControl = 0x4000;
inline constexpr uint32_t kPkaRegCommand = 0x4004;
inline constexpr uint32_t kPkaRegOperand = 0x4008;
inline constexpr uint32_t kPkaRegFormat = 0x400C;
inline constexpr uint32_t kPkaRegSlotMap = 0x4010;
inline constexpr uint32_t kPkaRegDualMulSetup = 0x4018;
inline constexpr uint32_t kPkaRegSlots = 0x5000;
inline constexpr uint32_t kPkaSlotStride = 72;
inline constexpr uint32_t kPkaSlotWords = 18;

// A modulus pair: the slots of the modulus and of R^2 mod it, and the format value of the
// operations that use it (bits 16 and up of the format word).
struct pka_mod_pair {
  uint32_t modulus_slot;
  uint32_t r2_slot;
  uint32_t format;
};

void pka_write_control(uint32_t control);
// Loads a big-endian number of `len` bytes (a multiple of 4, at most 72) into a slot, zero-padded
// to its 18 words, and clears the slot's bit in the slot map.
void pka_load_slot(uint32_t slot, const uint8_t* be, size_t len);
// Reads the low `len` bytes of a slot as a big-endian number.
void pka_read_slot(uint32_t slot, uint8_t* be, size_t len);
void pka_set_modulus(pka_mod_pair* pair, uint32_t modulus_slot, const uint8_t* modulus, size_t modulus_len,
                     uint32_t r2_slot, const uint8_t* r2, size_t r2_len, uint32_t format);

void pka_mont_mul(uint32_t a, uint32_t b, uint32_t d, const pka_mod_pair& pair);  // d = a b R^-1
void pka_to_mont(uint32_t x, const pka_mod_pair& pair);                           // x = x R
void pka_from_mont(uint32_t x, const pka_mod_pair& pair);                         // x = x R^-1
void pka_mod_reduce(uint32_t x, const pka_mod_pair& pair);                        // x into [0, M)
void pka_mod_exp(uint32_t base, uint32_t exponent, uint32_t d, const pka_mod_pair& pair);
// Slot 10 = X(u1 G + u2 Q) in Montgomery form: u1 in slot 4 with its point in 5 and 6, u2 in slot 7
// with its point in 8 and 9.
void pka_ec_dual_mul(const pka_mod_pair& pair);
