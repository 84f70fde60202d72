#pragma once

// Model of one UASC block (4 KiB window) of the security core: the access-window entry that the
// secure-JTAG service owns, opens and locks. Plain storage with a write log (the device trace),
// except the ownership field:
//   0x014 bits 14-15 ownership: 01 = owned by the security core. A write stores the field unless
//         another owner holds the entry (a knob), in which case the field keeps reading that owner.
//   0x01C bit 24 set once the entry is initialised.
//   0x3E0 window start, 0x3E4 its high word, 0x3E8 window end, 0x3EC its high word.
//   0x3F0, 0x3FC access words: 0 locked, 12 open.
// Aligned 32-bit accesses only. Every write is logged with a sequence number taken from one counter
// shared by all UASC blocks, so the order of writes across blocks can be checked.

#include <cstdint>
#include <optional>
#include <vector>

#include "hw/mmio.h"

namespace hw::sjtag {

inline constexpr uint64_t kUascOwnership = 0x014;
inline constexpr uint64_t kUascInit = 0x01C;
inline constexpr uint64_t kUascWindowStart = 0x3E0;
inline constexpr uint64_t kUascWindowStartHigh = 0x3E4;
inline constexpr uint64_t kUascWindowEnd = 0x3E8;
inline constexpr uint64_t kUascWindowEndHigh = 0x3EC;
inline constexpr uint64_t kUascAccess0 = 0x3F0;
inline constexpr uint64_t kUascAccess1 = 0x3FC;

inline constexpr unsigned kOwnerShift = 14;
inline constexpr uint32_t kOwnerMask = 0x3u << kOwnerShift;
inline constexpr uint32_t kOwnerSecurityCore = 1;
inline constexpr uint32_t kInitDone = 1u << 24;
inline constexpr uint32_t kAccessLocked = 0;
inline constexpr uint32_t kAccessOpen = 12;

class UascBlock : public hw::Device {
 public:
  struct Write {
    uint64_t seq;
    uint64_t offset;
    uint32_t value;
  };

  explicit UascBlock(std::string name);

  uint64_t read(uint64_t offset, unsigned size) override;
  void write(uint64_t offset, uint64_t value, unsigned size) override;

  // Another owner (2 or 3) holds the entry; nullopt lets the security core take it.
  void set_other_owner(std::optional<uint32_t> owner);

  uint32_t word(uint64_t offset) const;
  void store(uint64_t offset, uint32_t value);  // test set-up, not traced
  uint32_t owner() const;
  bool initialised() const;
  // Both access words open (12), or both locked (0).
  bool open() const;
  bool locked() const;
  std::vector<Write> writes() const;

 private:
  std::vector<uint32_t> words_;
  std::optional<uint32_t> other_owner_;
  std::vector<Write> writes_;
};

}  // namespace hw::sjtag
