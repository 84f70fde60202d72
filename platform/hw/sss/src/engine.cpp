/*
 * Routes each access in the engine's register window to the attached block whose range holds the
 * offset; an offset no block claims is reported as misuse and reads as 0. Blocks receive the
 * window offset itself, not one relative to their range.
 */
#include "hw/sss/engine.h"

namespace hw::sss {

Engine::Engine() : hw::Device("sss") {}

void Engine::attach(uint32_t first, uint32_t size, Block* block) {
  auto lock = guard();
  ranges_.push_back({first, size, block});
}

Block* Engine::find(uint64_t offset) const {
  // Testing the lower bound first keeps the subtraction from wrapping.
  for (const Range& r : ranges_)
    if (offset >= r.first && offset - r.first < r.size) return r.block;
  return nullptr;
}

uint64_t Engine::read(uint64_t offset, unsigned) {
  ++accesses_;
  if (Block* block = find(offset)) return block->read(uint32_t(offset));
  report_misuse("read of offset " + hex(offset) + " outside every block");
  return 0;
}

void Engine::write(uint64_t offset, uint64_t value, unsigned) {
  ++accesses_;
  if (Block* block = find(offset)) {
    block->write(uint32_t(offset), uint32_t(value));
    return;
  }
  report_misuse("write of offset " + hex(offset) + " outside every block");
}

uint64_t Engine::access_count() const {
  auto lock = guard();
  return accesses_;
}

}  // namespace hw::sss
