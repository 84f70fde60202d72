#pragma once

// The hardware core's fault record. Misuse seen by the MMIO registry, the physical map, the DMA
// bookkeeping, interrupt lines and the models themselves is recorded here (and printed to stderr
// as it happens). A test starts from hw::reset() and ends by checking that no fault is left:
// hw/testing.h has a GoogleTest fixture doing both. A test that provokes a fault on purpose takes
// it with take_faults() and asserts on it. The record keeps the first 4096 faults; later ones are
// only counted (in fault_count()).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hw {

enum class FaultKind {
  kUnmappedAccess,    // MMIO access outside every window
  kBadAccess,         // width, alignment or bounds the model does not accept
  kDeviceGone,        // access to a window whose device was destroyed
  kBadUnmap,          // mmio_unmap of an address that is no window base
  kPhysUnmapped,      // phys_read / phys_write outside prepared and registered memory
  kPhysDirection,     // DMA against the direction the buffer was prepared for
  kDmaFinishUnknown,  // dma_finish of a buffer with no outstanding preparation
  kDmaFlagsMismatch,  // dma_finish with other flags than the preparation
  kIrqDuplicate,      // a second interrupt line with a taken name
  kModel,             // a model's own report of driver misuse
};

const char* fault_kind_name(FaultKind kind);

struct Fault {
  FaultKind kind;
  uint64_t address = 0;  // the MMIO or physical address concerned, when there is one
  std::string message;
};

void record_fault(FaultKind kind, uint64_t address, std::string message);

std::vector<Fault> faults();
std::vector<Fault> take_faults();  // returns the faults and clears the record
size_t fault_count();
size_t fault_count(FaultKind kind);  // among the kept faults

// Clears the fault record and the DMA state (preparations, log, policy back to contiguous) and
// drops every registered physical range. Windows and interrupt lines belong to their owners and
// stay.
void reset();

}  // namespace hw
