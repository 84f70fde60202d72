/*
 * Gives host buffers made-up physical addresses and turns those back into host pointers when a
 * device model accesses memory. One PhysMap holds the state behind its mutex, and helpers that
 * receive a PhysMap& rely on the caller holding it. dma_prepare lays a buffer out and indexes its
 * pieces by address, and dma_finish removes them again. Accesses go through host_bytes and
 * translate, which search that index first and the registered ranges second.
 */
#include "hw/phys.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <mutex>

#include "hw/fault.h"
#include "internal.h"

namespace hw {
namespace {

// One physical range of a preparation and where it starts in the buffer.
struct Piece {
  PhysRange range;
  size_t buffer_offset;
};

struct Preparation {
  uintptr_t va;
  size_t len;
  uint32_t flags;
  // In buffer order. PhysMap::pieces points at these elements, so the vector must not change once
  // the preparation is indexed.
  std::vector<Piece> pieces;
};

struct Registered {
  uint8_t* host;
  size_t len;
};

struct PhysMap {
  std::mutex mutex;
  DmaPolicy policy = DmaPolicy::kContiguous;
  int fail_status = kDmaErrNoMemory;
  // Stays page-aligned and only grows until a reset, so a late access to a finished buffer faults
  // instead of hitting a newer one.
  uint64_t next_frame = kDmaPhysBase;
  std::list<Preparation> outstanding;  // oldest first
  // Every piece of the outstanding preparations by its physical start, for the models' lookups.
  struct Located {
    const Preparation* prep;
    const Piece* piece;
  };
  std::map<uint64_t, Located> pieces;
  // The log as kept: plain records, with the ranges of every logged preparation in one vector, so
  // that logging an event allocates nothing of its own.
  struct LoggedEvent {
    bool finish;
    uintptr_t va;
    size_t len;
    uint32_t flags;
    int status;
    size_t first_range;
    size_t ranges;
  };
  std::vector<LoggedEvent> log;
  std::vector<PhysRange> log_ranges;
  size_t logged = 0;                          // events since the reset, kept in `log` or not
  std::map<uint64_t, Registered> registered;  // by physical address
};

PhysMap& phys_map() {
  static PhysMap instance;
  return instance;
}

constexpr uint32_t kKnownFlags = kDmaToDevice | kDmaFromDevice | kDmaMultiRange;

// Half-open spans, so ones that merely touch do not overlap. Neither end may wrap.
bool spans_overlap(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) {
  return a < b + b_len && b < a + a_len;
}

// Pages touched by `len` (> 0) bytes at `va`.
uint64_t pages_spanned(uintptr_t va, size_t len) {
  // Two bytes at page offset 4095 give (4095 + 2 - 1) / 4096 + 1 = 2 pages.
  return (va % kDmaPageSize + len - 1) / kDmaPageSize + 1;
}

// Lays `len` bytes at `va` out from fresh frames. Split pieces are handed out in falling address
// order with a free frame between them, so no two are adjacent and a driver that walks past the
// end of a range lands on memory nobody prepared.
std::vector<Piece> lay_out(PhysMap& m, uintptr_t va, size_t len) {
  const uint64_t in_page = va % kDmaPageSize;
  const uint64_t pages = pages_spanned(va, len);
  std::vector<Piece> pieces;
  if (m.policy == DmaPolicy::kContiguous) {
    pieces.push_back(Piece{{m.next_frame + in_page, len}, 0});
    m.next_frame += (pages + 1) * kDmaPageSize;
    return pieces;
  }
  size_t done = 0;
  for (uint64_t i = 0; i < pages; ++i) {
    const uint64_t offset = i == 0 ? in_page : 0;
    // The first piece stops at its page boundary and the last takes the rest: 5000 bytes at page
    // offset 4000 split into 96, 4096 and 808.
    const size_t size = static_cast<size_t>(std::min<uint64_t>(kDmaPageSize - offset, len - done));
    // For three pages the frames lie 4, 2 and 0 pages above next_frame, which then moves up by 6.
    const uint64_t frame = m.next_frame + 2 * (pages - 1 - i) * kDmaPageSize;
    pieces.push_back(Piece{{frame + offset, size}, done});
    done += size;
  }
  m.next_frame += 2 * pages * kDmaPageSize;
  return pieces;
}

// Checks everything before changing anything, so a refused call uses up no addresses and leaves
// `out` untouched. Bad arguments take precedence over a forced failure, and that over too small a
// capacity. Success returns at least 1.
int prepare_locked(PhysMap& m, void* va, size_t len, uint32_t flags, PhysRange* out, size_t capacity) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(va);
  if (va == nullptr || out == nullptr || len == 0 || capacity == 0 || (flags & ~kKnownFlags) != 0 ||
      (flags & (kDmaToDevice | kDmaFromDevice)) == 0 || start + len < start) {
    return kDmaErrInvalidArgs;
  }
  if (m.policy == DmaPolicy::kFail) {
    return m.fail_status;
  }
  const size_t allowed = (flags & kDmaMultiRange) != 0 ? capacity : 1;
  const uint64_t pages = pages_spanned(start, len);
  const uint64_t needed = m.policy == DmaPolicy::kSplitPerPage ? pages : 1;
  if (needed > allowed) {
    return kDmaErrNotEnoughBuffer;
  }
  // Enough for either layout: a split takes 2 * pages frames, a contiguous one pages + 1. This
  // also keeps next_frame from passing kDmaPhysEnd, so the subtraction cannot underflow.
  if ((kDmaPhysEnd - m.next_frame) / kDmaPageSize < 2 * (pages + 1)) {
    return kDmaErrNoMemory;
  }
  Preparation prep{start, len, flags, lay_out(m, start, len)};
  for (size_t i = 0; i < prep.pieces.size(); ++i) {
    out[i] = prep.pieces[i].range;
  }
  m.outstanding.push_back(std::move(prep));
  // Indexing waits until the preparation sits in the list, because the index stores the address of
  // the list node, which stays put as others come and go.
  for (const Piece& piece : m.outstanding.back().pieces) {
    m.pieces[piece.range.addr] = {&m.outstanding.back(), &piece};
  }
  return static_cast<int>(m.outstanding.back().pieces.size());
}

// The registered range that holds `pa`, with the offset of `pa` in it; null when none does.
const Registered* registered_at(PhysMap& m, uint64_t pa, uint64_t* out_offset) {
  // Registered ranges do not overlap, so only the one with the highest start at or below `pa` can
  // hold it.
  auto it = m.registered.upper_bound(pa);
  if (it == m.registered.begin()) {
    return nullptr;
  }
  --it;
  *out_offset = pa - it->first;
  return *out_offset < it->second.len ? &it->second : nullptr;
}

// Where `pa`..`pa + len` sits in host memory, or null with a fault recorded.
uint8_t* translate(PhysMap& m, uint64_t pa, size_t len, bool write, std::string* out_fault,
                   FaultKind* out_kind) {
  const char* what = write ? "write" : "read";
  *out_kind = FaultKind::kPhysUnmapped;
  if (pa + len < pa) {
    *out_fault = internal::format("%zu-byte DMA %s wraps the address space", len, what);
    return nullptr;
  }
  // Takes the nearest piece starting at or below `pa`. If that piece ends before reaching `pa`,
  // the registered ranges are tried.
  if (auto at = m.pieces.upper_bound(pa); at != m.pieces.begin()) {
    const auto& [prep, piece] = std::prev(at)->second;
    const PhysRange& r = piece->range;
    if (pa < r.addr + r.size) {
      if (pa + len > r.addr + r.size) {
        *out_fault = internal::format("%zu-byte DMA %s runs past the end of a prepared range", len, what);
        return nullptr;
      }
      // A model's write fills the buffer from the device, so it needs kDmaFromDevice; a read needs
      // kDmaToDevice.
      const uint32_t needed = write ? kDmaFromDevice : kDmaToDevice;
      if ((prep->flags & needed) == 0) {
        *out_kind = FaultKind::kPhysDirection;
        *out_fault = internal::format("DMA %s of memory prepared with flags 0x%x", what, prep->flags);
        return nullptr;
      }
      // In a split buffer that starts at page offset 0x100, the second piece has buffer_offset
      // 0xF00, so 0x10 bytes into it is va + 0xF10.
      return reinterpret_cast<uint8_t*>(prep->va) + piece->buffer_offset + (pa - r.addr);
    }
  }
  uint64_t offset = 0;
  if (const Registered* r = registered_at(m, pa, &offset)) {
    if (len > r->len - offset) {
      *out_fault = internal::format("%zu-byte DMA %s runs past the end of a registered range", len, what);
      return nullptr;
    }
    return r->host + offset;
  }
  *out_fault = internal::format("%zu-byte DMA %s at memory neither prepared nor registered", len, what);
  return nullptr;
}

// The host bytes behind `pa`..`pa + len`, or null with the fault recorded.
uint8_t* host_bytes(uint64_t pa, size_t len, bool write) {
  PhysMap& m = phys_map();
  // The lock covers only the lookup. It is released before record_fault runs and before the caller
  // touches the bytes, so the preparation or registration has to outlast the access.
  std::unique_lock lock(m.mutex);
  std::string fault;
  FaultKind kind;
  uint8_t* host = translate(m, pa, len, write, &fault, &kind);
  lock.unlock();
  if (host == nullptr) {
    record_fault(kind, pa, std::move(fault));
  }
  return host;
}

// Logs a prepare (with the `ranges` it handed out) or a finish.
void log_event(PhysMap& m, bool finish, uintptr_t va, size_t len, uint32_t flags, int status,
               const PhysRange* ranges, size_t count) {
  if (m.logged++ < kDmaLogLimit) {
    m.log.push_back({finish, va, len, flags, status, m.log_ranges.size(), count});
    m.log_ranges.insert(m.log_ranges.end(), ranges, ranges + count);
  }
}

}  // namespace

namespace internal {

void phys_reset() {
  PhysMap& m = phys_map();
  std::lock_guard lock(m.mutex);
  m.policy = DmaPolicy::kContiguous;
  m.fail_status = kDmaErrNoMemory;
  m.next_frame = kDmaPhysBase;
  m.outstanding.clear();
  m.pieces.clear();
  m.log.clear();
  m.log_ranges.clear();
  m.logged = 0;
  m.registered.clear();
}

}  // namespace internal

void dma_set_policy(DmaPolicy policy, int fail_status) {
  PhysMap& m = phys_map();
  std::lock_guard lock(m.mutex);
  m.policy = policy;
  // A zero or positive status would read as a success from dma_prepare, so -5 replaces it.
  m.fail_status = fail_status < 0 ? fail_status : kDmaErrNoMemory;
}

int dma_prepare(void* va, size_t len, uint32_t flags, PhysRange* out, size_t capacity) {
  PhysMap& m = phys_map();
  std::lock_guard lock(m.mutex);
  const int status = prepare_locked(m, va, len, flags, out, capacity);
  // Failed calls are logged too, without ranges. Logging under the same lock keeps the log in the
  // order the calls took effect.
  log_event(m, false, reinterpret_cast<uintptr_t>(va), len, flags, status, out, status > 0 ? status : 0);
  return status;
}

int dma_finish(void* va, size_t len, uint32_t flags) {
  PhysMap& m = phys_map();
  std::unique_lock lock(m.mutex);
  const uintptr_t start = reinterpret_cast<uintptr_t>(va);
  bool same_buffer = false;
  int status = kDmaErrInvalidArgs;
  for (auto it = m.outstanding.begin(); it != m.outstanding.end(); ++it) {
    if (it->va == start && it->len == len) {
      same_buffer = true;
      // On a flag mismatch the search goes on, since a newer preparation of the same buffer may
      // match.
      if (it->flags == flags) {
        // The index entries go first, as they point into the node that the erase below destroys.
        for (const Piece& piece : it->pieces) {
          m.pieces.erase(piece.range.addr);
        }
        m.outstanding.erase(it);
        status = 0;
        break;
      }
    }
  }
  log_event(m, true, start, len, flags, status, nullptr, 0);
  lock.unlock();
  if (status != 0) {
    record_fault(same_buffer ? FaultKind::kDmaFlagsMismatch : FaultKind::kDmaFinishUnknown, start,
                 same_buffer
                     ? internal::format("finish of a %zu-byte buffer with flags 0x%x, prepared with others",
                                        len, flags)
                     : internal::format("finish of a %zu-byte buffer that was never prepared", len));
  }
  return status;
}

size_t dma_outstanding() {
  PhysMap& m = phys_map();
  std::lock_guard lock(m.mutex);
  return m.outstanding.size();
}

std::vector<DmaEvent> dma_log() {
  PhysMap& m = phys_map();
  std::lock_guard lock(m.mutex);
  std::vector<DmaEvent> events;
  events.reserve(m.log.size());
  for (const PhysMap::LoggedEvent& e : m.log) {
    const auto first = m.log_ranges.begin() + static_cast<ptrdiff_t>(e.first_range);
    events.push_back(DmaEvent{e.finish, e.va, e.len, e.flags, e.status,
                              std::vector<PhysRange>(first, first + static_cast<ptrdiff_t>(e.ranges))});
  }
  return events;
}

size_t dma_log_count() {
  PhysMap& m = phys_map();
  std::lock_guard lock(m.mutex);
  return m.logged;
}

bool phys_register(uint64_t pa, void* host, size_t len) {
  // The wrap test has to precede spans_overlap. A range of 0x1000 bytes at 0xFFFFF000 ends exactly
  // at 4 GiB and passes; one byte more is refused.
  if (host == nullptr || len == 0 || pa + len < pa ||
      spans_overlap(pa, len, kDmaPhysBase, kDmaPhysEnd - kDmaPhysBase)) {
    return false;
  }
  PhysMap& m = phys_map();
  std::lock_guard lock(m.mutex);
  for (const auto& [addr, range] : m.registered) {
    if (spans_overlap(pa, len, addr, range.len)) {
      return false;
    }
  }
  m.registered[pa] = Registered{static_cast<uint8_t*>(host), len};
  return true;
}

bool phys_unregister(uint64_t pa) {
  PhysMap& m = phys_map();
  std::lock_guard lock(m.mutex);
  // Only the start address of a range matches, not an address inside it.
  return m.registered.erase(pa) == 1;
}

bool phys_read(uint64_t pa, void* buf, size_t len) {
  // Returns before the address is looked up, so a zero-length read cannot fault.
  if (len == 0) {
    return true;
  }
  const uint8_t* host = host_bytes(pa, len, false);
  if (host == nullptr) {
    memset(buf, 0, len);
    return false;
  }
  memcpy(buf, host, len);
  return true;
}

bool phys_write(uint64_t pa, const void* buf, size_t len) {
  if (len == 0) {
    return true;
  }
  uint8_t* host = host_bytes(pa, len, true);
  if (host != nullptr) {
    memcpy(host, buf, len);
  }
  return host != nullptr;
}

// Searches the registered ranges only, so an address from dma_prepare gives null here.
uint8_t* phys_memory(uint64_t pa, size_t len) {
  if (len == 0 || pa + len < pa) {
    return nullptr;
  }
  PhysMap& m = phys_map();
  std::lock_guard lock(m.mutex);
  uint64_t offset = 0;
  const Registered* r = registered_at(m, pa, &offset);
  return r && len <= r->len - offset ? r->host + offset : nullptr;
}

uint8_t* phys_span(uint64_t pa, size_t len, bool write) {
  if (len == 0) {
    return nullptr;
  }
  return host_bytes(pa, len, write);
}

}  // namespace hw
