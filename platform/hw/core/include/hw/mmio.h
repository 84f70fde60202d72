#pragma once

// Register access on the host.
//
// Drivers call the global mmio_read* / mmio_write* functions exactly as on the device, with an
// address inside a mapped register window (an integer address or a volatile pointer). On the host
// the MMIO registry looks the address up and hands the access to the device model that owns the
// window. The window itself is reserved PROT_NONE memory: a driver that dereferences it directly
// crashes instead of silently reading nothing.
//
// Every access is traced per device (offset, value, width, read or write). Misuse found by the
// registry is recorded as a fault (hw/fault.h), which fails the test:
//   - an access outside every window: reads give all ones, writes are dropped;
//   - an access of a width the model does not accept, unaligned or past the window's end: reads
//     give 0, writes are dropped and the model never sees them;
//   - an access to a window whose device no longer exists.
//
// Models run on the thread of the accessing driver, under the device's own lock; they may raise
// interrupt lines (hw/irq.h) and use the physical map (hw/phys.h) from inside their hooks.
//
// CMake: link the target `hw_core`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

uint8_t mmio_read8(uintptr_t addr);
uint16_t mmio_read16(uintptr_t addr);
uint32_t mmio_read32(uintptr_t addr);
uint64_t mmio_read64(uintptr_t addr);
void mmio_write8(uintptr_t addr, uint8_t value);
void mmio_write16(uintptr_t addr, uint16_t value);
void mmio_write32(uintptr_t addr, uint32_t value);
void mmio_write64(uintptr_t addr, uint64_t value);

inline uint8_t mmio_read8(const volatile void* addr) {
  return mmio_read8(reinterpret_cast<uintptr_t>(addr));
}
inline uint16_t mmio_read16(const volatile void* addr) {
  return mmio_read16(reinterpret_cast<uintptr_t>(addr));
}
inline uint32_t mmio_read32(const volatile void* addr) {
  return mmio_read32(reinterpret_cast<uintptr_t>(addr));
}
inline uint64_t mmio_read64(const volatile void* addr) {
  return mmio_read64(reinterpret_cast<uintptr_t>(addr));
}
inline void mmio_write8(volatile void* addr, uint8_t value) {
  mmio_write8(reinterpret_cast<uintptr_t>(addr), value);
}
inline void mmio_write16(volatile void* addr, uint16_t value) {
  mmio_write16(reinterpret_cast<uintptr_t>(addr), value);
}
inline void mmio_write32(volatile void* addr, uint32_t value) {
  mmio_write32(reinterpret_cast<uintptr_t>(addr), value);
}
inline void mmio_write64(volatile void* addr, uint64_t value) {
  mmio_write64(reinterpret_cast<uintptr_t>(addr), value);
}

namespace hw {

// One register access as the registry saw it. Consecutive reads of one offset that return the same
// value are folded into one entry with `count` > 1, so a long poll stays one line of the trace.
struct Access {
  uint64_t offset = 0;
  uint64_t value = 0;
  uint8_t size = 0;  // bytes: 1, 2, 4 or 8
  bool write = false;
  uint64_t count = 1;
};

// A device model: one read and one write function, switching on the register offset within the
// window. `accepts` says which accesses the model takes (by default aligned 32-bit accesses only);
// the registry refuses the others as bad-width faults before the model sees them.
class Device {
 public:
  explicit Device(std::string name);
  virtual ~Device();  // leaves its windows orphaned: later accesses are faults
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  virtual uint64_t read(uint64_t offset, unsigned size) = 0;
  virtual void write(uint64_t offset, uint64_t value, unsigned size) = 0;
  virtual bool accepts(uint64_t offset, unsigned size) const;

  const std::string& name() const { return name_; }

  // The register trace and per-offset read (poll) and write counts since construction or the last
  // clear_trace. The trace keeps at most kTraceLimit entries; later ones are only counted.
  static constexpr size_t kTraceLimit = 1u << 20;
  std::vector<Access> trace() const;
  bool trace_truncated() const;
  uint64_t reads(uint64_t offset) const;
  uint64_t writes(uint64_t offset) const;
  void clear_trace();

  // Holds the device's lock (the one its hooks run under), for test accessors of model state.
  std::unique_lock<std::recursive_mutex> guard() const { return std::unique_lock(mutex_); }

 protected:
  // Records a driver's misuse of this device (a reserved bit, a command out of sequence) as a
  // model fault carrying the device's name.
  void misuse(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  friend struct MmioDispatch;
  void note(uint64_t offset, uint64_t value, unsigned size, bool write);

  const std::string name_;
  mutable std::recursive_mutex mutex_;
  // The trace in chunks that never move: it grows by one allocation per kTraceChunk entries
  // instead of copying itself onto fresh memory as a vector does.
  static constexpr size_t kTraceChunk = 1024;
  std::vector<std::unique_ptr<Access[]>> trace_chunks_;
  size_t trace_size_ = 0;
  bool truncated_ = false;
  // Access counts by offset: word offsets of the first kCountedWords in a table, the rest by key.
  struct Counts {
    std::vector<uint64_t> by_word;
    std::unordered_map<uint64_t, uint64_t> others;
    void add(uint64_t offset);
    uint64_t at(uint64_t offset) const;
  };
  Counts reads_;
  Counts writes_;
};

// Plain memory behind a window (fuses, key pages, control blocks without behaviour): any aligned
// access of 1, 2, 4 or 8 bytes, little-endian; the trace is its write log. A read-only region
// records a fault for every write and keeps its contents.
class MemoryDevice : public Device {
 public:
  MemoryDevice(std::string name, size_t size, bool read_only = false);

  uint64_t read(uint64_t offset, unsigned size) override;
  void write(uint64_t offset, uint64_t value, unsigned size) override;
  bool accepts(uint64_t offset, unsigned size) const override;

  // Test access to the contents, not traced. Out-of-range requests are ignored (load returns
  // false, word reads 0).
  bool load(uint64_t offset, const void* data, size_t len);
  void store32(uint64_t offset, uint32_t value) { load(offset, &value, sizeof value); }
  uint32_t word(uint64_t offset) const;
  std::vector<uint8_t> contents() const;
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
  const bool read_only_;
};

// Reserves a fresh address range of `len` bytes (rounded up to whole pages) whose accesses reach
// `device`, offsets counted from the returned base. A device may be mapped more than once; every
// window shows the same model. Returns 0 when `len` is 0 or no range can be reserved.
uintptr_t mmio_map(Device& device, size_t len);

// Releases a window. Unmapping an address that is not the base of a window is a fault and returns
// false.
bool mmio_unmap(uintptr_t base);

// Number of windows currently mapped (orphaned ones included).
size_t mmio_windows();

}  // namespace hw
