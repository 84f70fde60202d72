/*
 * Decodes key slots from the block's register words and records system-register writes in a
 * mutex-guarded log shared between blocks.
 */
#include "hw/kdn/kdn_hardware.h"

namespace hw::kdn {

std::array<uint8_t, 64> KdnBlock::slot_key(uint32_t slot) const {
  std::array<uint8_t, 64> key{};
  for (uint32_t half = 0; half < 2; ++half) {
    for (uint32_t j = 0; j < 8; ++j) {
      // Words run backwards within a half: j = 0 fills key bytes 28 to 31, j = 7 bytes 0 to 3.
      uint32_t v = word(slot_base(slot) + 0x20 * half + 4 * j);
      uint8_t* p = key.data() + 32 * half + 4 * (7 - j);
      p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
    }
  }
  return key;
}

uint32_t KdnBlock::slot_config(uint32_t slot) const {
  return word(slot_base(slot) + 0x40);
}

void SysregWriteLog::append(const SysregWrite& w) {
  std::lock_guard lock(mutex_);
  writes_.push_back(w);
}

std::vector<SysregWrite> SysregWriteLog::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void SysregWriteLog::clear() {
  std::lock_guard lock(mutex_);
  writes_ = {};
}

void SysregBlock::write(uint64_t offset, uint64_t value, unsigned size) {
  hw::MemoryDevice::write(offset, value, size);
  // Logs the value as passed in, whatever `size` is.
  log_.append({this, offset, value});
}

}  // namespace hw::kdn
