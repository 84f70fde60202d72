#pragma once

// What the kernel asks of the hardware core: device windows, DMA preparation and interrupt lines.
// Called without the kernel lock held, since the hardware core calls back into the kernel when a
// model raises an interrupt line.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "halden/kernel.h"

namespace hw {
class Device;
}

namespace halden::internal::hwb {

// The base of a reserved address range whose accesses reach `device`, or null.
uint8_t* map_device(hw::Device* device, size_t len);
void unmap_device(uint8_t* base);

// The host bytes of physical memory at `pa`..`pa + len`, or null where it is not all memory.
uint8_t* physical_memory(uint64_t pa, size_t len);

int dma_prepare(void* va, size_t len, uint32_t flags, dma_pmem* out, uint32_t capacity);
int dma_finish(void* va, size_t len, uint32_t flags);

// Subscribes to the interrupt line `name`; 0 when there is no such line. `on_raise` runs on the
// thread that raises the line.
uint64_t irq_subscribe(const char* name, std::function<void()> on_raise);
void irq_unsubscribe(uint64_t subscription);
// Whether the line is still raised (a sticky interrupt delivers again once re-armed).
bool irq_level(uint64_t subscription);

// The faults the hardware core recorded and no test took, one line each.
std::vector<std::string> faults_left();

}  // namespace halden::internal::hwb
