#pragma once

// The SSS crypto engine's register window (I/O region 24 of keyforge, 0x10000 bytes), as one device
// whose accesses go by offset range to its sub-blocks:
//   0x0000-0x1FFF  AES block (hw/sss/aes_block.h)
//   0x2000-0x3FFF  key manager (hw/sss/key_manager.h)
//   0x4000-0x6FFF  public-key engine (hw/sss/pke.h)
// Only aligned 32-bit accesses are taken. An access outside every attached block is a misuse: it
// reads 0 and records a model fault, as every misuse a block reports does.

#include <cstdint>
#include <string>
#include <vector>

#include "hw/mmio.h"
#include "hw/sss/block.h"

namespace hw::sss {

inline constexpr size_t kEngineWindowSize = 0x10000;

class Engine : public hw::Device {
 public:
  Engine();

  // Hands [first, first + size) of the window to `block`, which must outlive the engine's use.
  void attach(uint32_t first, uint32_t size, Block* block);

  uint64_t read(uint64_t offset, unsigned size) override;
  void write(uint64_t offset, uint64_t value, unsigned size) override;

  // Called by the blocks, from inside an access: records the misuse as a model fault.
  void report_misuse(const std::string& what) { misuse("%s", what.c_str()); }
  // Register accesses so far (reads and writes), for benchmarks.
  uint64_t access_count() const;

 private:
  struct Range {
    uint32_t first;
    uint32_t size;
    Block* block;
  };
  Block* find(uint64_t offset) const;

  std::vector<Range> ranges_;
  uint64_t accesses_ = 0;
};

}  // namespace hw::sss
