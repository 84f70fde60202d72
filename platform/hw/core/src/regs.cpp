/*
 * Holds a device's register values beside its layout, with values_[i] belonging to layout_[i]. The
 * constructor fills by_word_, which maps word offsets to layout indexes, and index_of serves the
 * other methods from it or by a search. get and set move raw values, while write obeys the
 * register's masks.
 */
#include "hw/regs.h"

namespace hw {

namespace {

// Word offsets below this are found through a table; the rest (and unaligned ones) by a search.
constexpr uint64_t kIndexedWords = 1u << 16;

}  // namespace

RegisterBank::RegisterBank(std::span<const Register> layout) : layout_(layout), values_(layout.size()) {
  for (size_t i = layout_.size(); i-- > 0;) {  // the first of two registers at one offset wins
    const uint64_t offset = layout_[i].offset;
    if (offset % 4 != 0 || offset / 4 >= kIndexedWords) {
      continue;
    }
    if (offset / 4 >= by_word_.size()) {
      // -1 marks a word without a register.
      by_word_.resize(offset / 4 + 1, -1);
    }
    by_word_[offset / 4] = static_cast<int16_t>(i);
  }
  reset();
}

int RegisterBank::index_of(uint64_t offset) const {
  if (offset % 4 == 0 && offset / 4 < kIndexedWords) {
    return offset / 4 < by_word_.size() ? by_word_[offset / 4] : -1;
  }
  // Searches forwards, so the first of two equal offsets wins here too.
  for (size_t i = 0; i < layout_.size(); ++i) {
    if (layout_[i].offset == offset) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

const Register* RegisterBank::find(uint64_t offset) const {
  const int i = index_of(offset);
  return i < 0 ? nullptr : &layout_[static_cast<size_t>(i)];
}

uint32_t RegisterBank::get(uint64_t offset) const {
  const int i = index_of(offset);
  return i < 0 ? 0 : values_[static_cast<size_t>(i)];
}

void RegisterBank::set(uint64_t offset, uint32_t value) {
  const int i = index_of(offset);
  if (i >= 0) {
    values_[static_cast<size_t>(i)] = value;
  }
}

bool RegisterBank::write(uint64_t offset, uint32_t value) {
  const int i = index_of(offset);
  if (i < 0) {
    return false;
  }
  const Register& reg = layout_[static_cast<size_t>(i)];
  uint32_t& current = values_[static_cast<size_t>(i)];
  // With writable 0xFF, w1c 0x0F and current 0x3C, writing 0x54 first gives 0x5C; the written 0x04
  // then clears that bit, leaving 0x58.
  const uint32_t stored = reg.writable & ~reg.w1c;
  current = (current & ~stored) | (value & stored);
  current &= ~(value & reg.w1c);
  return true;
}

void RegisterBank::reset() {
  for (size_t i = 0; i < layout_.size(); ++i) {
    values_[i] = layout_[i].reset;
  }
}

}  // namespace hw
