#pragma once

// The security core's SSS special-function-register block (I/O region 100 of qor_keyforge, 0x7000
// bytes), as one device whose accesses go to the sub-block that claims the offset:
//   TRNG             0x1440-0x1574 (hw/qor_sss/trng.h)
//   hash engine      0x1000-0x11FF (hw/qor_sss/hash_engine.h)
//   feeder DMA       0x0014, 0x0040-0x005C, 0x018C (hw/qor_sss/hash_engine.h)
//   further blocks   attached with attach() (the public-key engine: 0x000C, 0x4000-, 0x5000-)
// Offsets are from the block's base; only aligned 32-bit accesses are taken. An offset no sub-block
// claims is a misuse: reads give 0, writes are dropped.

#include <cstdint>
#include <string>
#include <vector>

#include "hw/mmio.h"
#include "hw/qor_sss/hash_engine.h"
#include "hw/qor_sss/sub_block.h"
#include "hw/qor_sss/trng.h"

namespace hw::qor_sss {

inline constexpr size_t kSfrSize = 0x7000;

class Sfr : public hw::Device {
 public:
  Sfr();

  // Hands the offsets `block` claims to it; the block must outlive the SFR block's use. Built-in
  // sub-blocks are asked first.
  void attach(SfrSubBlock& block);

  uint64_t read(uint64_t offset, unsigned size) override;
  void write(uint64_t offset, uint64_t value, unsigned size) override;

  // Called by the sub-blocks from inside an access: records a driver's misuse as a model fault.
  void report_misuse(const std::string& what) { misuse("%s", what.c_str()); }

  Trng trng{*this};
  HashEngine hash{*this};
  FeederDma feeder{*this, hash};

 private:
  SfrSubBlock* find(uint32_t offset) const;

  std::vector<SfrSubBlock*> blocks_;
};

}  // namespace hw::qor_sss
