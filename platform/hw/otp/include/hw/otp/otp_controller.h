#pragma once

// Model of the security core's OTP controller and its fuse shadow (a 64 KiB register window).
//
// Fuses: 0x8000 bits (`kFuseBits`) that only ever go from 0 to 1, in 32 banks of 1024 bits. Banks
// 13, 19, 20 and 21 are hardware-only: a read of one sets the secure-failure bit.
//
// Controller registers (32-bit words; byte offsets):
//   0x10C read data: the 32 fuse bits of the last read, bit `address` in bit 0
//   0x110 command: 1 wake, 2 read, 4 program, 8 sleep
//   0x118 address: a fuse bit address; bit 31 set for programming
//   0x11C status, write 1 to clear: bit 0 wake done, 1 read done, 2 program done, 3 sleep done,
//         5 program failed, 7 secure failure, 8 region locked
// Wake and sleep complete at once. A read or a program completes at once unless a knob says
// otherwise. A read or program command while the controller sleeps, a program command without
// bit 31 of the address, an address at or above 0x8000 and an unknown command are misuses (test
// faults) and set no status bit.
//
// Shadow words: every other word of the window (word index = byte offset / 4) is a shadow word; the
// ones below show fuse fields, so that programming shows there at once. Word index -> fuse bits (32 per word,
// the lowest fuse bit in bit 0):
//   1088 + 8i + k (root public-key hash i = 0..3, k = 0..7)  <- 3072 + 256i + 32k
//   1152 (revoke word)                                       <- 5248
//   1153 + k (anti-rollback counter 1, k = 0..3)             <- 5120 + 32k
//   1160 + k (anti-rollback counter 2, k = 0..3)             <- 5344 + 32k
//   1216 + 8j + k (APM public-key hash j = 0, 1)             <- 6144 + 256j + 32k
//   1280 + k, 1288 + k (two copies of the Brenn chip key)    <- 11264 + 32k, 11520 + 32k
// Every other shadow word reads what the test set (set_shadow_word; 0 by default), for instance
// word 1024 and the secure-JTAG key hash in words 1408 to 1423. The driver may not write shadow
// words (a misuse).
//
// CMake target: `hw_otp`.

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "hw/mmio.h"
#include "hw/regs.h"

namespace hw::otp {

inline constexpr uint32_t kWindowSize = 0x10000;
inline constexpr uint32_t kFuseBits = 0x8000;
inline constexpr uint32_t kBankBits = 1024;

inline constexpr uint32_t kRegReadData = 0x10C;
inline constexpr uint32_t kRegCommand = 0x110;
inline constexpr uint32_t kRegAddress = 0x118;
inline constexpr uint32_t kRegStatus = 0x11C;

inline constexpr uint32_t kCmdWake = 1, kCmdRead = 2, kCmdProgram = 4, kCmdSleep = 8;

inline constexpr uint32_t kStWakeDone = 1u << 0;
inline constexpr uint32_t kStReadDone = 1u << 1;
inline constexpr uint32_t kStProgramDone = 1u << 2;
inline constexpr uint32_t kStSleepDone = 1u << 3;
inline constexpr uint32_t kStProgramFailed = 1u << 5;
inline constexpr uint32_t kStSecureFail = 1u << 7;
inline constexpr uint32_t kStRegionLocked = 1u << 8;

// Whether the bank of a fuse bit address is hardware-only.
bool hardware_only(uint32_t fuse_address);

// The fuse bit behind bit `bit` of shadow word `word`, when a fuse field drives that word.
std::optional<uint32_t> shadow_fuse_bit(uint32_t word, uint32_t bit);

class OtpController : public Device {
 public:
  // How a read or program command ends.
  enum class Outcome : uint8_t {
    normal,
    secure_fail,     // status bit 7
    program_failed,  // program only: status bit 5, no fuse changes
    never_done,      // read only: no status bit is ever set
  };
  struct Knobs {
    Outcome read = Outcome::normal;
    Outcome program = Outcome::normal;
    uint32_t read_done_after_polls = 0;  // the read-done bit shows only at this status read (0: at once)
    std::set<uint32_t> locked_banks;     // programming a bit of one sets status bit 8
    std::set<uint32_t> failing_bits;     // programming one sets status bit 5
    std::set<uint32_t> weak_bits;        // programming one reports success, yet the bit stays 0
  };

  OtpController();

  uint64_t read(uint64_t offset, unsigned size) override;
  void write(uint64_t offset, uint64_t value, unsigned size) override;

  // Test access, under the device lock. None of these is traced.
  Knobs& knobs() { return knobs_; }
  // Back to a fresh part: blank fuses, no shadow presets, default knobs, nothing programmed.
  void reset();
  bool fuse(uint32_t address) const;
  void blow(uint32_t address);  // presets a fuse bit, as if programmed before
  // Presets a 32-byte field at `address`: byte k in bits 8k .. 8k+7, least significant bit first.
  void blow_bytes(uint32_t address, const uint8_t* bytes, size_t len);
  void set_shadow_word(uint32_t word, uint32_t value);
  uint32_t shadow_word(uint32_t word) const;
  bool awake() const { return awake_; }
  // Fuse bits the driver programmed, in order (a failed or refused program is not listed).
  std::vector<uint32_t> programmed() const { return programmed_; }
  uint32_t reads_started() const { return reads_started_; }

 private:
  void run(uint32_t command);
  uint32_t fuse_word(uint32_t address) const;

  hw::RegisterBank regs_;
  Knobs knobs_;
  std::vector<uint8_t> fuses_;
  std::unordered_map<uint32_t, uint32_t> shadow_;  // test-set words
  bool awake_ = false;
  uint32_t pending_read_polls_ = 0;  // status reads left before a delayed read completes
  bool read_pending_ = false;
  std::vector<uint32_t> programmed_;
  uint32_t reads_started_ = 0;
};

}  // namespace hw::otp
