// Hardware bridge for builds without the hardware core: apps in such a build have no device
// windows, physical memory, DMA or interrupt lines, and the calls that need them fail cleanly.

#include "hw_bridge.h"

namespace halden::internal::hwb {

uint8_t* map_device(hw::Device*, size_t) {
  return nullptr;
}
void unmap_device(uint8_t*) {}
uint8_t* physical_memory(uint64_t, size_t) {
  return nullptr;
}
int dma_prepare(void*, size_t, uint32_t, dma_pmem*, uint32_t) {
  return ERR_NOT_SUPPORTED;
}
int dma_finish(void*, size_t, uint32_t) {
  return ERR_NOT_SUPPORTED;
}
uint64_t irq_subscribe(const char*, std::function<void()>) {
  return 0;
}
void irq_unsubscribe(uint64_t) {}
bool irq_level(uint64_t) {
  return false;
}
std::vector<std::string> faults_left() {
  return {};
}

}  // namespace halden::internal::hwb
