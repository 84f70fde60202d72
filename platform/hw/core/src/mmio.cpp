/*
 * Turns a register address into a call on the device model that owns its window. The global access
 * functions enter MmioDispatch, which finds the window, takes the device's lock, checks width and
 * bounds, calls the model and then records the access in its trace. Windows live in one registry
 * under a mutex, and each thread caches the last one it used, valid while the registry's
 * generation is unchanged. Any code that changes the windows must therefore bump the generation.
 * MemoryDevice is a ready-made model backed by a byte vector.
 */
#include "hw/mmio.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <map>

#include "hw/fault.h"
#include "internal.h"

namespace hw {
namespace {

// The registry does not own the device. `reserved` is `len` rounded up to whole pages: with
// 4096-byte pages, a length of 0x1800 reserves 0x2000. An access at 0x1800 still finds the window
// but is then refused as a bad access, not reported as unmapped.
struct Window {
  Device* device;   // null once the device is gone
  size_t len;       // bytes the device answers for
  size_t reserved;  // bytes of address space held
};

// The map is ordered by base so that the window below an address can be found with upper_bound.
// Changes are made under the mutex; `generation` is atomic because the cached path reads it
// without the lock.
struct Registry {
  std::mutex mutex;
  std::map<uintptr_t, Window> windows;  // by base
  // Bumped by every change of the windows, so that a thread's cached window can be trusted while
  // it stays the same.
  std::atomic<uint64_t> generation{1};
};

Registry& registry() {
  static Registry instance;
  return instance;
}

uint64_t width_mask(unsigned size) {
  // Eight bytes need their own case, since shifting a 64-bit value by 64 is undefined. Size 2
  // gives 0xFFFF.
  return size == 8 ? ~0ull : (1ull << (8 * size)) - 1;
}

// The window a thread used last: drivers touch one device many times in a row.
struct CachedWindow {
  // Starts at 0 while the registry starts at 1, so a thread's first access goes through the full
  // lookup.
  uint64_t generation = 0;
  uintptr_t base = 0;
  Window window{};
};
thread_local CachedWindow last_window;

}  // namespace

// Routes one access to the model owning the address, after the registry's checks.
struct MmioDispatch {
  // The window holding `addr` and the offset in it, or false with the fault recorded (a bus error).
  static bool locate(uintptr_t addr, unsigned size, bool write, Window* out_window, uint64_t* out_offset) {
    Registry& r = registry();
    CachedWindow& c = last_window;
    const uint64_t generation = r.generation.load(std::memory_order_acquire);
    // The order of the tests matters: `addr - c.base` is unsigned and would wrap to a huge number
    // for an address below the base.
    if (c.generation != generation || addr < c.base || addr - c.base >= c.window.reserved) {
      std::unique_lock lock(r.mutex);
      // upper_bound gives the first window starting above `addr`, so the candidate is the one
      // before it. With bases 0x1000 and 0x5000, address 0x1010 yields 0x5000 and steps back to
      // 0x1000. When the result is begin(), no window starts at or below the address.
      auto it = r.windows.upper_bound(addr);
      if (it == r.windows.begin() || addr - std::prev(it)->first >= std::prev(it)->second.reserved) {
        lock.unlock();
        record_fault(
            FaultKind::kUnmappedAccess, addr,
            internal::format("%u-byte %s outside every register window", size, write ? "write" : "read"));
        return false;
      }
      --it;
      // A relaxed load is enough here, because the generation changes only under the mutex held
      // now. Reading both under one lock keeps the cached window and its generation consistent.
      c = CachedWindow{r.generation.load(std::memory_order_relaxed), it->first, it->second};
    }
    *out_window = c.window;
    *out_offset = addr - c.base;
    if (c.window.device == nullptr) {
      record_fault(FaultKind::kDeviceGone, addr,
                   internal::format("%u-byte %s at offset 0x%llx of a window whose device is gone", size,
                                    write ? "write" : "read", static_cast<unsigned long long>(*out_offset)));
      return false;
    }
    return true;
  }

  // Whether the device takes the access; records the fault when not. The device's lock is held.
  static bool admitted(uintptr_t addr, unsigned size, bool write, const Window& w, uint64_t offset) {
    // Bounds are checked against `len`, not `reserved`, and before `accepts`, so a model is asked
    // only about aligned offsets inside the window.
    if (offset % size == 0 && offset + size <= w.len && w.device->accepts(offset, size)) return true;
    record_fault(FaultKind::kBadAccess, addr,
                 internal::format("%s: %u-byte %s at offset 0x%llx refused", w.device->name().c_str(), size,
                                  write ? "write" : "read", static_cast<unsigned long long>(offset)));
    return false;
  }

  static uint64_t read(uintptr_t addr, unsigned size) {
    Window w;
    uint64_t offset = 0;
    // A window whose device is gone also reads as all ones, as locate fails for it too. The
    // registry mutex is free again by now, so a model's hook may map or unmap windows.
    if (!locate(addr, size, false, &w, &offset)) return width_mask(size);
    std::lock_guard lock(w.device->mutex_);
    if (!admitted(addr, size, false, w, offset)) return 0;
    const uint64_t value = w.device->read(offset, size) & width_mask(size);
    // Noted after the hook returns. The lock is recursive, so a hook can lead to further accesses
    // to the same device on this thread, for instance through an interrupt subscriber; those
    // appear in the trace before the outer one.
    w.device->note(offset, value, size, false);
    return value;
  }

  static void write(uintptr_t addr, uint64_t value, unsigned size) {
    Window w;
    uint64_t offset = 0;
    if (!locate(addr, size, true, &w, &offset)) return;
    std::lock_guard lock(w.device->mutex_);
    if (!admitted(addr, size, true, w, offset)) return;
    value &= width_mask(size);
    w.device->write(offset, value, size);
    w.device->note(offset, value, size, true);
  }
};

Device::Device(std::string name) : name_(std::move(name)) {}

// The scan does not stop at the first match, because a device may be mapped several times. The
// windows stay registered and keep their address space until mmio_unmap.
Device::~Device() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [base, window] : r.windows) {
    if (window.device == this) {
      window.device = nullptr;
    }
  }
  // Makes every thread drop its cached copy, which still holds the pointer to this device.
  r.generation.fetch_add(1, std::memory_order_release);
}

bool Device::accepts(uint64_t offset, unsigned size) const {
  return size == 4 && offset % 4 == 0;
}

namespace {

// 16384 words, so aligned offsets below 0x10000 are counted in the table.
constexpr uint64_t kCountedWords = 1u << 14;

}  // namespace

void Device::Counts::add(uint64_t offset) {
  if (offset % 4 != 0 || offset / 4 >= kCountedWords) {
    others[offset]++;
    return;
  }
  // The table grows only as far as the highest word used: offset 0x10 is word 4 and needs 5
  // entries. An offset such as 0x11 goes to the map instead.
  if (offset / 4 >= by_word.size()) by_word.resize(offset / 4 + 1);
  by_word[offset / 4]++;
}

uint64_t Device::Counts::at(uint64_t offset) const {
  if (offset % 4 != 0 || offset / 4 >= kCountedWords) {
    auto it = others.find(offset);
    return it == others.end() ? 0 : it->second;
  }
  return offset / 4 < by_word.size() ? by_word[offset / 4] : 0;
}

// Called with the device's lock held. The per-offset counts go up for every access, including
// reads that are folded and those past the trace limit.
void Device::note(uint64_t offset, uint64_t value, unsigned size, bool write) {
  (write ? writes_ : reads_).add(offset);
  if (!write && trace_size_ != 0) {
    // `trace_size_` is one past the newest entry: at 1025 the last index is 1024, which is slot 0
    // of chunk 1. Folding comes before the limit check, so a poll on the last entry is still
    // counted there when the trace is full.
    Access& last = trace_chunks_[(trace_size_ - 1) / kTraceChunk][(trace_size_ - 1) % kTraceChunk];
    if (!last.write && last.offset == offset && last.size == size && last.value == value) {
      last.count++;
      return;
    }
  }
  if (trace_size_ >= kTraceLimit) {
    truncated_ = true;
    return;
  }
  // A multiple of the chunk size means that every chunk is full, or that none exists yet.
  if (trace_size_ % kTraceChunk == 0) {
    trace_chunks_.push_back(std::make_unique_for_overwrite<Access[]>(kTraceChunk));
  }
  trace_chunks_.back()[trace_size_ % kTraceChunk] =
      Access{offset, value, static_cast<uint8_t>(size), write, 1};
  trace_size_++;
}

std::vector<Access> Device::trace() const {
  std::lock_guard lock(mutex_);
  std::vector<Access> out;
  out.reserve(trace_size_);
  for (size_t first = 0; first < trace_size_; first += kTraceChunk) {
    const Access* chunk = trace_chunks_[first / kTraceChunk].get();
    // The last chunk may be partly filled: with 1500 entries, the second pass copies 476.
    out.insert(out.end(), chunk, chunk + std::min(kTraceChunk, trace_size_ - first));
  }
  return out;
}

bool Device::trace_truncated() const {
  std::lock_guard lock(mutex_);
  return truncated_;
}

uint64_t Device::reads(uint64_t offset) const {
  std::lock_guard lock(mutex_);
  return reads_.at(offset);
}

uint64_t Device::writes(uint64_t offset) const {
  std::lock_guard lock(mutex_);
  return writes_.at(offset);
}

void Device::clear_trace() {
  std::lock_guard lock(mutex_);
  // Chunks and size must be cleared together, since note derives from the size alone when to
  // allocate the next chunk.
  trace_chunks_.clear();
  trace_size_ = 0;
  truncated_ = false;
  reads_ = {};
  writes_ = {};
}

void Device::misuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = name_ + ": " + internal::vformat(format, args);
  va_end(args);
  record_fault(FaultKind::kModel, 0, std::move(message));
}

MemoryDevice::MemoryDevice(std::string name, size_t size, bool read_only)
    : Device(std::move(name)), bytes_(size), read_only_(read_only) {}

bool MemoryDevice::accepts(uint64_t offset, unsigned size) const {
  // The size test comes first and keeps a zero size away from the modulo. The end is checked
  // against the contents, so a window mapped longer than the memory refuses accesses past it.
  return (size == 1 || size == 2 || size == 4 || size == 8) && offset % size == 0 &&
         offset + size <= bytes_.size();
}

uint64_t MemoryDevice::read(uint64_t offset, unsigned size) {
  uint64_t value = 0;
  // Fills only the low `size` bytes of a zeroed value: bytes 0x34, 0x12 read with size 2 give
  // 0x1234.
  memcpy(&value, bytes_.data() + offset, size);  // the host is little-endian, as the device
  return value;
}

void MemoryDevice::write(uint64_t offset, uint64_t value, unsigned size) {
  // The refused write still shows up in the trace and the write count, because the dispatcher
  // notes it after this returns.
  if (read_only_) {
    misuse("%u-byte write of 0x%llx to read-only offset 0x%llx", size, static_cast<unsigned long long>(value),
           static_cast<unsigned long long>(offset));
    return;
  }
  memcpy(bytes_.data() + offset, &value, size);
}

bool MemoryDevice::load(uint64_t offset, const void* data, size_t len) {
  auto lock = guard();
  // Comparing with the space left avoids the overflow that `offset + len` could have. A read-only
  // region can be filled this way too, as the flag is not consulted.
  if (offset > bytes_.size() || len > bytes_.size() - offset) {
    return false;
  }
  if (len != 0) {
    memcpy(bytes_.data() + offset, data, len);
  }
  return true;
}

uint32_t MemoryDevice::word(uint64_t offset) const {
  auto lock = guard();
  uint32_t value = 0;
  if (offset <= bytes_.size() && bytes_.size() - offset >= sizeof value) {
    memcpy(&value, bytes_.data() + offset, sizeof value);
  }
  return value;
}

std::vector<uint8_t> MemoryDevice::contents() const {
  auto lock = guard();
  return bytes_;
}

uintptr_t mmio_map(Device& device, size_t len) {
  if (len == 0) {
    return 0;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Keeps the rounding below from wrapping around. With 4096-byte pages, 1 becomes 4096 and 4097
  // becomes 8192.
  if (len > SIZE_MAX - page) {
    return 0;
  }
  const size_t reserved = (len + page - 1) / page * page;
  void* base = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    return 0;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.windows[reinterpret_cast<uintptr_t>(base)] = Window{&device, len, reserved};
  r.generation.fetch_add(1, std::memory_order_release);
  return reinterpret_cast<uintptr_t>(base);
}

bool mmio_unmap(uintptr_t base) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  // Only the exact base matches; an address further inside a window is a fault as well.
  auto it = r.windows.find(base);
  if (it == r.windows.end()) {
    lock.unlock();
    record_fault(FaultKind::kBadUnmap, base, "unmap of an address that is no window base");
    return false;
  }
  const size_t reserved = it->second.reserved;
  // The entry goes before the address range is released. In the other order a concurrent mmio_map
  // could be given the same range and have its new entry erased here.
  r.windows.erase(it);
  r.generation.fetch_add(1, std::memory_order_release);
  lock.unlock();
  munmap(reinterpret_cast<void*>(base), reserved);
  return true;
}

size_t mmio_windows() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.windows.size();
}

}  // namespace hw

// These entry points fix the access width. The dispatcher has already masked the value to that
// width, so the narrowing casts lose nothing.
uint8_t mmio_read8(uintptr_t addr) {
  return static_cast<uint8_t>(hw::MmioDispatch::read(addr, 1));
}
uint16_t mmio_read16(uintptr_t addr) {
  return static_cast<uint16_t>(hw::MmioDispatch::read(addr, 2));
}
uint32_t mmio_read32(uintptr_t addr) {
  return static_cast<uint32_t>(hw::MmioDispatch::read(addr, 4));
}
uint64_t mmio_read64(uintptr_t addr) {
  return hw::MmioDispatch::read(addr, 8);
}
void mmio_write8(uintptr_t addr, uint8_t value) {
  hw::MmioDispatch::write(addr, value, 1);
}
void mmio_write16(uintptr_t addr, uint16_t value) {
  hw::MmioDispatch::write(addr, value, 2);
}
void mmio_write32(uintptr_t addr, uint32_t value) {
  hw::MmioDispatch::write(addr, value, 4);
}
void mmio_write64(uintptr_t addr, uint64_t value) {
  hw::MmioDispatch::write(addr, value, 8);
}
