/*
 * Runs the engine as a register model: a write passes the bank's masks, and a written start bit
 * begins a pass. The pass completes inside that write or during a later read of STATUS, depending
 * on the configured poll count. Completion gathers the source, transforms it, scatters it and then
 * sets the status bits and the interrupt line.
 */
#include "toy_engine.h"

#include <vector>

#include "hw/phys.h"

namespace toy {
namespace {

// The start bit is outside CTRL's writable mask, so it is never stored. Busy is in neither STATUS
// mask, so a driver's write cannot change it.
constexpr hw::Register kLayout[] = {
    {kCtrl, "CTRL", 0, kCtrlIrqEnable | kCtrlList, 0},
    {kStatus, "STATUS", 0, 0, kStatusDone | kStatusError},
    {kSrcLo, "SRC_LO"},
    {kSrcHi, "SRC_HI"},
    {kDstLo, "DST_LO"},
    {kDstHi, "DST_HI"},
    {kLen, "LEN"},
    {kKey, "KEY"},
    {kId, "ID", kIdValue, 0, 0},
};

uint64_t join(uint32_t hi, uint32_t lo) {
  return (uint64_t{hi} << 32) | lo;
}

}  // namespace

Engine::Engine() : hw::Device("toy"), regs_(kLayout) {}

uint64_t Engine::read(uint64_t offset, unsigned) {
  if (regs_.find(offset) == nullptr) {
    misuse("read of unknown register 0x%llx", static_cast<unsigned long long>(offset));
    return 0;
  }
  // Completing before the value is fetched lets this same read return the result. With a count of
  // 5, four reads show busy and the fifth shows done.
  if (offset == kStatus && (regs_.get(kStatus) & kStatusBusy) != 0 && --polls_left_ == 0) {
    finish();
  }
  return regs_.get(offset);
}

void Engine::write(uint64_t offset, uint64_t value, unsigned) {
  const hw::Register* reg = regs_.find(offset);
  if (reg == nullptr) {
    misuse("write of 0x%llx to unknown register 0x%llx", static_cast<unsigned long long>(value),
           static_cast<unsigned long long>(offset));
    return;
  }
  if (reg->writable == 0 && reg->w1c == 0) {
    misuse("write of 0x%llx to read-only %s", static_cast<unsigned long long>(value), reg->name);
    return;
  }
  const auto word = static_cast<uint32_t>(value);
  // Only reported: the write goes on, and the mask drops the reserved bits.
  if (offset == kCtrl && (word & ~(kCtrlStart | kCtrlIrqEnable | kCtrlList)) != 0) {
    misuse("reserved CTRL bits 0x%x", word);
  }
  regs_.write(offset, word);
  // Looks at what is left after the clear, so the line stays up while either bit is still set.
  if (offset == kStatus && (regs_.get(kStatus) & (kStatusDone | kStatusError)) == 0) {
    irq_.lower();
  }
  if (offset == kCtrl && (word & kCtrlStart) != 0) {
    start();
  }
}

void Engine::start() {
  if ((regs_.get(kStatus) & kStatusBusy) != 0) {
    misuse("start while busy");
    return;
  }
  passes_++;
  regs_.set_bits(kStatus, kStatusBusy);
  if (complete_after_ == 0) {
    finish();
  } else {
    polls_left_ = complete_after_;
  }
}

void Engine::finish() {
  const uint32_t len = regs_.get(kLen);
  const bool list = (regs_.get(kCtrl) & kCtrlList) != 0;
  std::vector<uint8_t> data(len);
  // A zero length fails without any memory access. The whole source is read before anything is
  // written, so a bad source leaves the destination untouched.
  bool ok = len != 0 && gather(join(regs_.get(kSrcHi), regs_.get(kSrcLo)), list, data.data(), len, false);
  if (ok) {
    for (uint8_t& b : data) {
      b ^= static_cast<uint8_t>(regs_.get(kKey));
    }
    ok = gather(join(regs_.get(kDstHi), regs_.get(kDstLo)), list, data.data(), len, true);
  }
  regs_.clear_bits(kStatus, kStatusBusy);
  regs_.set_bits(kStatus, ok ? kStatusDone : kStatusError);
  if ((regs_.get(kCtrl) & kCtrlIrqEnable) != 0) {
    irq_.raise();
  }
}

// Moves `len` bytes between `data` and one buffer or the buffers a list names.
bool Engine::gather(uint64_t address, bool list, uint8_t* data, uint32_t len, bool write_back) {
  if (!list) {
    return write_back ? hw::phys_write(address, data, len) : hw::phys_read(address, data, len);
  }
  uint32_t done = 0;
  for (uint32_t i = 0; i < kMaxEntries; ++i) {
    uint32_t entry[4];
    if (!hw::phys_read(address + 16ull * i, entry, sizeof entry)) {
      return false;
    }
    const uint32_t piece = entry[2];
    // `done` never exceeds `len`, so the subtraction cannot wrap. With LEN 100 and 60 bytes done,
    // a piece of 41 is refused.
    if (piece > len - done) {
      misuse("list longer than LEN");
      return false;
    }
    const uint64_t pa = join(entry[1], entry[0]);
    if (!(write_back ? hw::phys_write(pa, data + done, piece) : hw::phys_read(pa, data + done, piece))) {
      return false;
    }
    done += piece;
    if ((entry[3] & kEntryLast) != 0) {
      if (done != len) {
        misuse("%u-byte list for LEN %u", done, len);
        return false;
      }
      return true;
    }
  }
  misuse("list without a last entry");
  return false;
}

}  // namespace toy
