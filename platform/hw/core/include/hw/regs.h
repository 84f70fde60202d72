#pragma once

// A register layout declared once, as data, for models: each register's offset, name, reset
// value, the bits a write changes and the bits a write of 1 clears. The model's write function
// looks the register up, lets the bank apply the masks and then reacts to the command.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hw {

struct Register {
  uint64_t offset;
  const char* name;
  uint32_t reset = 0;
  uint32_t writable = 0xFFFFFFFFu;  // bits a write stores; the others are read-only
  uint32_t w1c = 0;                 // bits a write of 1 clears (write-1-to-clear)
};

class RegisterBank {
 public:
  explicit RegisterBank(std::span<const Register> layout);

  // The register at `offset`, or null for an offset the layout does not name.
  const Register* find(uint64_t offset) const;

  // The current value (0 for an unnamed offset).
  uint32_t get(uint64_t offset) const;
  // Sets a value from the model's side, ignoring the masks. Unnamed offsets are ignored.
  void set(uint64_t offset, uint32_t value);
  // Sets or clears bits from the model's side.
  void set_bits(uint64_t offset, uint32_t bits) { set(offset, get(offset) | bits); }
  void clear_bits(uint64_t offset, uint32_t bits) { set(offset, get(offset) & ~bits); }

  // A driver's write: stores the writable bits, clears the w1c bits written as 1, keeps the rest.
  // Returns false (and changes nothing) for an unnamed offset.
  bool write(uint64_t offset, uint32_t value);

  // Every register back to its reset value.
  void reset();

 private:
  int index_of(uint64_t offset) const;

  std::span<const Register> layout_;
  std::vector<uint32_t> values_;
  std::vector<int16_t> by_word_;  // layout index of each word offset up to the last named one, -1: none
};

}  // namespace hw
