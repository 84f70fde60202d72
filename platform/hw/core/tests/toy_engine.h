#pragma once

// A toy DMA engine used to exercise the hardware core end to end: it gathers LEN bytes from a
// source, XORs every byte with the low byte of KEY and scatters the result to a destination. In
// list mode SRC and DST hold the physical address of a descriptor list instead of a buffer.

#include <cstdint>

#include "hw/irq.h"
#include "hw/mmio.h"
#include "hw/regs.h"

namespace toy {

inline constexpr uint64_t kCtrl = 0x00;  // bit 0 start (not stored), bit 1 interrupt enable, bit 2 list mode
inline constexpr uint64_t kStatus = 0x04;  // bit 0 done, bit 1 error (both write-1-to-clear), bit 8 busy
inline constexpr uint64_t kSrcLo = 0x08;
inline constexpr uint64_t kSrcHi = 0x0C;
inline constexpr uint64_t kDstLo = 0x10;
inline constexpr uint64_t kDstHi = 0x14;
inline constexpr uint64_t kLen = 0x18;
inline constexpr uint64_t kKey = 0x1C;
inline constexpr uint64_t kId = 0x20;  // read-only
inline constexpr uint64_t kWindowSize = 0x100;

inline constexpr uint32_t kCtrlStart = 0x1;
inline constexpr uint32_t kCtrlIrqEnable = 0x2;
inline constexpr uint32_t kCtrlList = 0x4;
inline constexpr uint32_t kStatusDone = 0x1;
inline constexpr uint32_t kStatusError = 0x2;
inline constexpr uint32_t kStatusBusy = 0x100;
inline constexpr uint32_t kIdValue = 0x70790001;

// A list entry: {u32 address low, u32 address high, u32 length, u32 flags}; flag bit 0 ends the list.
inline constexpr uint32_t kEntryLast = 0x1;
inline constexpr uint32_t kMaxEntries = 64;

class Engine : public hw::Device {
 public:
  Engine();

  uint64_t read(uint64_t offset, unsigned size) override;
  void write(uint64_t offset, uint64_t value, unsigned size) override;

  // The pass completes on the n-th read of STATUS after the start (0: at once).
  void complete_after_polls(uint32_t polls) { complete_after_ = polls; }
  uint32_t passes() const { return passes_; }

 private:
  void start();
  void finish();
  bool gather(uint64_t list_or_buffer, bool list, uint8_t* data, uint32_t len, bool write_back);

  hw::RegisterBank regs_;
  hw::IrqLine irq_{"toy_irq"};
  uint32_t complete_after_ = 0;
  uint32_t polls_left_ = 0;
  uint32_t passes_ = 0;
};

}  // namespace toy
