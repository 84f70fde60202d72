#pragma once

// One sub-block of the SSS engine's register window (the AES block, the key manager, the
// public-key engine). The engine hands each access in the block's offset range to it, with the
// offset relative to the window.

#include <cstdint>
#include <cstdio>
#include <string>

namespace hw::sss {

class Block {
 public:
  virtual ~Block() = default;
  virtual uint32_t read(uint32_t offset) = 0;
  virtual void write(uint32_t offset, uint32_t value) = 0;
};

// "0x..." for misuse messages.
inline std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace hw::sss
