/*
 * Simulates a fuse controller behind a register window. A write to the command register enters
 * run(), which checks the wake state and the address, then works on the fuse array and reports the
 * result through status bits. The address has to be written before the command, because run()
 * takes it from the register bank. Reads outside the registers go to shadow_word(), which computes
 * mapped words from the current fuses and takes the others from test presets.
 */
#include "hw/otp/otp_controller.h"

#include <array>

namespace hw::otp {
namespace {

constexpr uint32_t kProgramFlag = 0x80000000u;
constexpr uint32_t kHardwareOnlyBanks = ~0xFFC7DFFFu;  // banks 13, 19, 20, 21

struct ShadowField {
  uint32_t first_word;
  uint32_t words;
  uint32_t first_fuse;
};

// The fuse fields the shadow shows, word for word.
constexpr std::array<ShadowField, 11> kShadowFields = {{
    {1088, 8, 3072},
    {1096, 8, 3328},
    {1104, 8, 3584},
    {1112, 8, 3840},
    {1152, 1, 5248},
    {1153, 4, 5120},
    {1160, 4, 5344},
    {1216, 8, 6144},
    {1224, 8, 6400},
    {1280, 8, 11264},
    {1288, 8, 11520},
}};

const hw::Register kRegisters[] = {
    {kRegReadData, "read data", 0, 0},
    {kRegCommand, "command"},
    {kRegAddress, "address"},
    {kRegStatus, "status", 0, 0, 0x7FF},
};

}  // namespace

bool hardware_only(uint32_t fuse_address) {
  // Bit n of the mask 0x00382000 stands for bank n: fuse 13312 is in bank 13, whose bit is set.
  // The modulo keeps the shift below 32 for addresses past the last bank.
  return (kHardwareOnlyBanks >> ((fuse_address / kBankBits) % 32)) & 1u;
}

// Word 1154, bit 3 lies in the field that starts at word 1153 and gives 5120 + 32 * 1 + 3 = 5155.
// The bit is not range-checked, so callers keep it below 32.
std::optional<uint32_t> shadow_fuse_bit(uint32_t word, uint32_t bit) {
  for (const ShadowField& f : kShadowFields)
    if (word >= f.first_word && word < f.first_word + f.words)
      return f.first_fuse + 32 * (word - f.first_word) + bit;
  return std::nullopt;
}

OtpController::OtpController() : Device("OTP controller"), regs_(kRegisters), fuses_(kFuseBits / 8) {}

void OtpController::reset() {
  regs_.reset();
  knobs_ = Knobs{};
  fuses_.assign(fuses_.size(), 0);
  shadow_.clear();
  awake_ = false;
  read_pending_ = false;
  pending_read_polls_ = 0;
  programmed_.clear();
  reads_started_ = 0;
}

bool OtpController::fuse(uint32_t address) const {
  return address < kFuseBits && ((fuses_[address / 8] >> (address % 8)) & 1u);
}

void OtpController::blow(uint32_t address) {
  if (address < kFuseBits) fuses_[address / 8] |= uint8_t(1u << (address % 8));
}

void OtpController::blow_bytes(uint32_t address, const uint8_t* bytes, size_t len) {
  for (size_t k = 0; k < len; ++k)
    for (uint32_t b = 0; b < 8; ++b)
      if ((bytes[k] >> b) & 1u) blow(address + uint32_t(8 * k) + b);
}

uint32_t OtpController::fuse_word(uint32_t address) const {
  uint32_t w = 0;
  for (uint32_t b = 0; b < 32; ++b)
    if (fuse(address + b)) w |= 1u << b;
  return w;
}

void OtpController::set_shadow_word(uint32_t word, uint32_t value) {
  shadow_[word] = value;
}

uint32_t OtpController::shadow_word(uint32_t word) const {
  // The fuse mapping comes first, so a preset for a mapped word such as 1152 is stored but never
  // shows.
  if (std::optional<uint32_t> first = shadow_fuse_bit(word, 0)) return fuse_word(*first);
  auto it = shadow_.find(word);
  return it == shadow_.end() ? 0 : it->second;
}

uint64_t OtpController::read(uint64_t offset, unsigned) {
  // The poll that brings the count to 0 already sees the done bit: with a count of 3, two reads
  // miss it and the third shows it. Testing read_pending_ first keeps an idle count of 0 from
  // wrapping.
  if (offset == kRegStatus && read_pending_ && --pending_read_polls_ == 0) {
    read_pending_ = false;
    regs_.set_bits(kRegStatus, kStReadDone);
  }
  if (regs_.find(offset)) return regs_.get(offset);
  return shadow_word(uint32_t(offset / 4));
}

void OtpController::write(uint64_t offset, uint64_t value, unsigned) {
  if (!regs_.write(offset, uint32_t(value))) {
    misuse("write of 0x%llx to shadow word %llu", static_cast<unsigned long long>(value),
           static_cast<unsigned long long>(offset / 4));
    return;
  }
  if (offset == kRegCommand) run(uint32_t(value));
}

void OtpController::run(uint32_t command) {
  const uint32_t address = regs_.get(kRegAddress);
  switch (command) {
    case kCmdWake:
      awake_ = true;
      regs_.set_bits(kRegStatus, kStWakeDone);
      return;
    case kCmdSleep:
      awake_ = false;
      regs_.set_bits(kRegStatus, kStSleepDone);
      return;
    case kCmdRead:
    case kCmdProgram:
      break;
    default:
      misuse("unknown command 0x%x", command);
      return;
  }
  const bool program = command == kCmdProgram;
  const uint32_t fuse_address = address & ~kProgramFlag;
  if (!awake_) {
    misuse("%s of fuse bit %u while the controller sleeps", program ? "program" : "read", fuse_address);
    return;
  }
  // Refuses a program without the flag and also a read with it. The range check uses the address
  // without the flag, so 0x80008000 fails as 0x8000.
  if (program != ((address & kProgramFlag) != 0) || fuse_address >= kFuseBits) {
    misuse("%s command with address register 0x%08x", program ? "program" : "read", address);
    return;
  }
  if (!program) {
    ++reads_started_;
    if (knobs_.read == Outcome::never_done) return;
    if (knobs_.read == Outcome::secure_fail || hardware_only(fuse_address)) {
      regs_.set_bits(kRegStatus, kStSecureFail);
      return;
    }
    // The data is latched now even when the done bit comes later, so a program in between does not
    // change it.
    regs_.set(kRegReadData, fuse_word(fuse_address));
    if (knobs_.read_done_after_polls > 0) {
      read_pending_ = true;
      pending_read_polls_ = knobs_.read_done_after_polls;
    } else {
      regs_.set_bits(kRegStatus, kStReadDone);
    }
    return;
  }
  // The order sets the priority: a locked bank reports bit 8 whatever the program knob says, and
  // exactly one status bit is added per program.
  if (knobs_.locked_banks.count(fuse_address / kBankBits)) {
    regs_.set_bits(kRegStatus, kStRegionLocked);
  } else if (knobs_.program == Outcome::secure_fail) {
    regs_.set_bits(kRegStatus, kStSecureFail);
  } else if (knobs_.program == Outcome::program_failed || knobs_.failing_bits.count(fuse_address)) {
    regs_.set_bits(kRegStatus, kStProgramFailed);
  } else {
    // A weak bit is still listed and reported as done, so only reading the fuse back reveals that
    // it stayed 0.
    if (!knobs_.weak_bits.count(fuse_address)) blow(fuse_address);
    programmed_.push_back(fuse_address);
    regs_.set_bits(kRegStatus, kStProgramDone);
  }
}

}  // namespace hw::otp
