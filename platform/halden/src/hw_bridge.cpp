// The kernel's side of the hardware core: device windows, DMA preparation and interrupt lines.

#include "hw_bridge.h"

#include <iterator>
#include <vector>

#include "hw/fault.h"
#include "hw/irq.h"
#include "hw/mmio.h"
#include "hw/phys.h"

namespace halden::internal::hwb {

// Hands kernel requests to the hardware core with little more than type changes: device pointers
// become references, addresses become pointers, and hw::PhysRange entries become dma_pmem. The DMA
// flags cross unconverted, so the build stops here if the two sets of values ever differ.
static_assert(DMA_FLAG_TO_DEVICE == hw::kDmaToDevice && DMA_FLAG_FROM_DEVICE == hw::kDmaFromDevice &&
              DMA_FLAG_MULTI_PMEM == hw::kDmaMultiRange);

uint8_t* map_device(hw::Device* device, size_t len) {
  return reinterpret_cast<uint8_t*>(hw::mmio_map(*device, len));
}

void unmap_device(uint8_t* base) {
  hw::mmio_unmap(reinterpret_cast<uintptr_t>(base));
}

uint8_t* physical_memory(uint64_t pa, size_t len) {
  return hw::phys_memory(pa, len);
}

// Fills a local array first and copies over just the `rc` entries reported, so a negative result
// leaves `out` untouched. A capacity of up to 256 needs no heap allocation.
int dma_prepare(void* va, size_t len, uint32_t flags, dma_pmem* out, uint32_t capacity) {
  hw::PhysRange few[256];  // as many as a driver takes for one buffer
  std::vector<hw::PhysRange> many;
  if (capacity > std::size(few)) many.resize(capacity);
  hw::PhysRange* ranges = many.empty() ? few : many.data();
  int rc = hw::dma_prepare(va, len, flags, ranges, capacity);
  for (int i = 0; i < rc; ++i) out[i] = dma_pmem{ranges[i].addr, ranges[i].size};
  return rc;
}

int dma_finish(void* va, size_t len, uint32_t flags) {
  return hw::dma_finish(va, len, flags);
}

uint64_t irq_subscribe(const char* name, std::function<void()> on_raise) {
  return hw::irq_subscribe(name, std::move(on_raise));
}

void irq_unsubscribe(uint64_t subscription) {
  hw::irq_unsubscribe(subscription);
}

bool irq_level(uint64_t subscription) {
  return hw::irq_pending(subscription);
}

// The core counts more faults than it keeps. With 12 counted and 10 kept, ten lines are followed
// by "2 more, not kept".
std::vector<std::string> faults_left() {
  std::vector<std::string> out;
  for (const hw::Fault& f : hw::faults())
    out.push_back(std::string(hw::fault_kind_name(f.kind)) + ": " + f.message);
  size_t total = hw::fault_count();
  if (total > out.size()) out.push_back(std::to_string(total - out.size()) + " more, not kept");
  return out;
}

}  // namespace halden::internal::hwb
