/*
 * Collects misuse reports from the whole core in one process-wide record that a mutex guards.
 * record_fault prints each kept fault and stores it until the limit is reached, then only counts.
 * The query functions return copies or totals under the same mutex, and take_faults and reset
 * empty the record. The formatting helpers build the message text before it gets here.
 */
#include "hw/fault.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "internal.h"

namespace hw {
namespace {

// A driver stuck in a faulting poll loop must not flood the log or memory: past the limit faults
// are only counted.
constexpr size_t kFaultLimit = 4096;

struct FaultRecord {
  std::mutex mutex;
  std::vector<Fault> faults;
  size_t dropped = 0;
};

// Built on first use, so a fault recorded while other static objects are being constructed finds a
// working record.
FaultRecord& record() {
  static FaultRecord instance;
  return instance;
}

}  // namespace

namespace internal {

std::string vformat(const char* fmt, va_list args) {
  va_list copy;
  // The measuring pass uses up its argument list, so it runs on a copy and leaves `args` for the
  // second pass.
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) {
    return {};
  }
  // One byte more than the text, for the terminator vsnprintf writes; the resize below drops it.
  // "%u-byte" with 4 gives n = 6, a 7-byte buffer and a 6-character result.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return out;
}

}  // namespace internal

const char* fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::kUnmappedAccess:
      return "unmapped access";
    case FaultKind::kBadAccess:
      return "bad access";
    case FaultKind::kDeviceGone:
      return "device gone";
    case FaultKind::kBadUnmap:
      return "bad unmap";
    case FaultKind::kPhysUnmapped:
      return "physical address not mapped";
    case FaultKind::kPhysDirection:
      return "DMA direction";
    case FaultKind::kDmaFinishUnknown:
      return "finish of unknown DMA";
    case FaultKind::kDmaFlagsMismatch:
      return "DMA flags mismatch";
    case FaultKind::kIrqDuplicate:
      return "duplicate interrupt line";
    case FaultKind::kModel:
      return "model";
  }
  return "unknown";
}

void record_fault(FaultKind kind, uint64_t address, std::string message) {
  FaultRecord& r = record();
  std::lock_guard lock(r.mutex);
  if (r.faults.size() >= kFaultLimit) {
    // Only the first dropped fault prints this notice. take_faults zeroes the counter, so the
    // notice can appear again after it.
    if (r.dropped++ == 0) {
      fprintf(stderr, "hw fault: more than %zu faults, the rest are only counted\n", kFaultLimit);
    }
    return;
  }
  fprintf(stderr, "hw fault (%s) at 0x%llx: %s\n", fault_kind_name(kind),
          static_cast<unsigned long long>(address), message.c_str());
  r.faults.push_back(Fault{kind, address, std::move(message)});
}

std::vector<Fault> faults() {
  FaultRecord& r = record();
  std::lock_guard lock(r.mutex);
  return r.faults;
}

std::vector<Fault> take_faults() {
  FaultRecord& r = record();
  std::lock_guard lock(r.mutex);
  std::vector<Fault> out;
  out.swap(r.faults);
  r.dropped = 0;
  return out;
}

size_t fault_count() {
  FaultRecord& r = record();
  std::lock_guard lock(r.mutex);
  // With 4096 faults kept and 10 dropped this gives 4106, while the count by kind sees only the
  // 4096.
  return r.faults.size() + r.dropped;
}

size_t fault_count(FaultKind kind) {
  FaultRecord& r = record();
  std::lock_guard lock(r.mutex);
  size_t n = 0;
  for (const Fault& f : r.faults) {
    n += f.kind == kind ? 1 : 0;
  }
  return n;
}

void reset() {
  take_faults();
  internal::phys_reset();
}

}  // namespace hw
