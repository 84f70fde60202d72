/*
 * Routes each register access to the first sub-block that claims its offset and reports the
 * accesses nobody claims; such a read returns 0.
 */
#include "hw/qor_sss/sfr.h"

#include "model_text.h"

namespace hw::qor_sss {

Sfr::Sfr() : hw::Device("qor sss sfr") {
  blocks_ = {&trng, &hash, &feeder};
}

// Stores only the pointer, so the block must outlive its use here. The built-in blocks are asked
// first.
void Sfr::attach(SfrSubBlock& block) {
  auto lock = guard();
  blocks_.push_back(&block);
}

SfrSubBlock* Sfr::find(uint32_t offset) const {
  for (SfrSubBlock* b : blocks_)
    if (b->claims(offset)) return b;
  return nullptr;
}

uint64_t Sfr::read(uint64_t offset, unsigned) {
  if (SfrSubBlock* b = find(uint32_t(offset))) return b->read(uint32_t(offset));
  misuse("read of offset %s, which no sub-block claims", hex(offset).c_str());
  return 0;
}

void Sfr::write(uint64_t offset, uint64_t value, unsigned) {
  if (SfrSubBlock* b = find(uint32_t(offset))) {
    b->write(uint32_t(offset), uint32_t(value));
    return;
  }
  misuse("write of %s to offset %s, which no sub-block claims", hex(value).c_str(), hex(offset).c_str());
}

}  // namespace hw::qor_sss
