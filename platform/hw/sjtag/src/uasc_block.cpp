/*
 * Keeps a register window as an array of words and logs each device write with the value that was
 * stored. While another owner is set, its number replaces the ownership field of an incoming
 * write, so a driver learns of the refusal by reading the field back. The open and locked queries
 * are worked out from the stored words.
 */
#include "hw/sjtag/uasc_block.h"

#include <atomic>

#include "hw/sjtag/sjtag_block.h"

namespace hw::sjtag {

namespace {
std::atomic<uint64_t> write_seq{0};
}

// The words start at zero, so a fresh block counts as locked.
UascBlock::UascBlock(std::string name) : hw::Device(std::move(name)), words_(kWindowSize / 4) {}

uint64_t UascBlock::read(uint64_t offset, unsigned /*size*/) {
  return words_[offset / 4];
}

void UascBlock::write(uint64_t offset, uint64_t value, unsigned /*size*/) {
  auto v = static_cast<uint32_t>(value);
  if (offset == kUascOwnership && other_owner_)
    v = (v & ~kOwnerMask) | ((*other_owner_ << kOwnerShift) & kOwnerMask);
  words_[offset / 4] = v;
  writes_.push_back({++write_seq, offset, v});
}

void UascBlock::set_other_owner(std::optional<uint32_t> owner) {
  auto lock = guard();
  other_owner_ = owner;
  // Passing nullopt leaves the old owner in the field until the next ownership write replaces it.
  if (owner)
    store(kUascOwnership, (word(kUascOwnership) & ~kOwnerMask) | ((*owner << kOwnerShift) & kOwnerMask));
}

uint32_t UascBlock::word(uint64_t offset) const {
  auto lock = guard();
  return offset / 4 < words_.size() ? words_[offset / 4] : 0;
}

void UascBlock::store(uint64_t offset, uint32_t value) {
  auto lock = guard();
  if (offset / 4 < words_.size()) words_[offset / 4] = value;
}

uint32_t UascBlock::owner() const {
  return (word(kUascOwnership) & kOwnerMask) >> kOwnerShift;
}

bool UascBlock::initialised() const {
  return (word(kUascInit) & kInitDone) != 0;
}

bool UascBlock::open() const {
  return word(kUascAccess0) == kAccessOpen && word(kUascAccess1) == kAccessOpen;
}

bool UascBlock::locked() const {
  return word(kUascAccess0) == kAccessLocked && word(kUascAccess1) == kAccessLocked;
}

std::vector<UascBlock::Write> UascBlock::writes() const {
  auto lock = guard();
  return writes_;
}

}  // namespace hw::sjtag
