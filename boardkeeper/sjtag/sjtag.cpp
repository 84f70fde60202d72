// Mapping and session steps of the secure-JTAG block.

#define LOG_TAG "sjtag"

#include "sjtag/sjtag.h"

#include <cstring>

#include "halden/kernel.h"
#include "halden/log.h"
#include "hw/mmio.h"

namespace {

constexpr uint32_t kRegConfig = 0x200;
constexpr uint32_t kConfigEnable = 1u << 16;
constexpr uint32_t kRegUnlockHead = 0x10;
constexpr uint32_t kRegSessionData = 0x800;
constexpr uint32_t kRegAnswer = 0x888;
constexpr uint32_t kRegUnlockTail = 0x8CC;
constexpr uint32_t kCfgRegConfigured = 0x04;
constexpr uint32_t kCfgConfigured = 1u << 4;

// Start and end are values written to the control word; the bits and masks after them apply to
// what is read back from it.
constexpr uint32_t kCtrlStart = 1;
constexpr uint32_t kCtrlEnd = 2;
constexpr uint32_t kCtrlDataReady = 1u << 6;
constexpr uint32_t kCtrlAnswerReady = 1u << 7;
constexpr unsigned kStateShift = 16;
// A control word of 0x00050080, masked and shifted, gives state 5 (ended), with the answer-ready
// bit set as well.
constexpr uint32_t kStateMask = 0x7u << kStateShift;
constexpr uint32_t kErrorMask = 0x7u << 20;
constexpr uint32_t kStateIdle = 0;
constexpr uint32_t kStateEnded = 5;

constexpr int64_t kWaitLimitNs = 400000000;
constexpr size_t kAnswerWords = 16;
constexpr size_t kUnlockHeadWords = 4;

// Both are 0 until sjtag_map_blocks has mapped the blocks. The functions below use them without a
// check, so mapping must come first.
uintptr_t sjtag_base;
uintptr_t sjtag_cfg_base;

uint32_t read_ctrl() {
  return mmio_read32(sjtag_base + SJTAG_REG_CTRL);
}

// The count is in words, not bytes. memcpy lets data sit at any alignment, while the block still
// gets whole 32-bit writes in ascending order.
void write_words(uint32_t offset, const uint8_t* data, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    uint32_t w;
    std::memcpy(&w, data + 4 * i, sizeof w);
    mmio_write32(sjtag_base + offset + 4 * i, w);
  }
}

// Polls the control word until `bit` or an error code shows, for at most 400 ms.
int wait_for(uint32_t bit) {
  int64_t start = 0;
  int64_t now = 0;
  bool clock_ok = halden_gettime(&start) == NO_ERROR;
  int rc = NO_ERROR;
  uint32_t ctrl;
  for (;;) {
    ctrl = read_ctrl();
    // The error code is tested before the bit, so a word that shows both counts as a failure.
    if (ctrl & kErrorMask) {
      rc = ERR_GENERIC;
      break;
    }
    if (ctrl & bit) return NO_ERROR;
    // A clock that cannot be read ends the wait as a time-out rather than polling forever.
    clock_ok = clock_ok && halden_gettime(&now) == NO_ERROR;
    // The limit is tested after the control word, so the block is polled at least once even when
    // the clock cannot be read.
    if (!clock_ok || now - start > kWaitLimitNs) {
      HALDEN_LOG("Waiting for 0x%x timed out\n", bit);
      rc = ERR_TIMED_OUT;
      break;
    }
  }
  // Errors and time-outs both end here, and the word logged is the last one polled.
  HALDEN_LOG("bad state = 0x%x\n", ctrl);
  return rc;
}

// The block's state admits the step only while `ok` holds of the control word.
bool state_admits(bool ok, uint32_t ctrl) {
  if (!ok) HALDEN_LOG("Unexpected state: 0x%x\n", ctrl);
  return ok;
}

}  // namespace

int sjtag_map_blocks(uint32_t sjtag_region, size_t sjtag_size, uint32_t cfg_region, size_t cfg_size) {
  void* base =
      halden_mmap(nullptr, sjtag_size, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE,
                  static_cast<handle_t>(sjtag_region));
  if (IS_ERR(base)) {
    HALDEN_LOG("qor sjtag mmap failed\n");
    return ERR_GENERIC;
  }
  sjtag_base = reinterpret_cast<uintptr_t>(base);
  mmio_write32(sjtag_base + kRegConfig, mmio_read32(sjtag_base + kRegConfig) | kConfigEnable);
  base = halden_mmap(nullptr, cfg_size, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ,
                     static_cast<handle_t>(cfg_region));
  if (IS_ERR(base)) {
    HALDEN_LOG("alive sjtag mmap failed\n");
    return ERR_GENERIC;
  }
  sjtag_cfg_base = reinterpret_cast<uintptr_t>(base);
  return NO_ERROR;
}

bool sjtag_configured(void) {
  return (mmio_read32(sjtag_cfg_base + kCfgRegConfigured) & kCfgConfigured) != 0;
}

uint32_t sjtag_read_reg(uint32_t offset) {
  return mmio_read32(sjtag_base + offset);
}

// Starts a session, which the block admits only from idle (0) or ended (5). The two waits have a
// limit of 400 ms each, so the call can take about 800 ms. The 136 bytes are 34 words, filling
// 0x800 to 0x887, right below the answer at 0x888.
int sjtag_put_data(const uint8_t data[SJTAG_SESSION_DATA_SIZE]) {
  uint32_t ctrl = read_ctrl();
  uint32_t state = (ctrl & kStateMask) >> kStateShift;
  if (!state_admits(state == kStateIdle || state == kStateEnded, ctrl)) return ERR_BAD_STATE;
  mmio_write32(sjtag_base + SJTAG_REG_CTRL, kCtrlStart);
  int rc = wait_for(kCtrlDataReady);
  if (rc < 0) return rc;
  write_words(kRegSessionData, data, SJTAG_SESSION_DATA_SIZE / 4);
  return wait_for(kCtrlAnswerReady);
}

// Needs the answer-ready bit that sjtag_put_data waits for; without it, out is left untouched. The
// two ID words come first, then the 16 answer words: 18 words, so a success returns 72.
int sjtag_get_data(uint8_t out[SJTAG_ANSWER_SIZE]) {
  uint32_t ctrl = read_ctrl();
  if (!state_admits(ctrl & kCtrlAnswerReady, ctrl)) return ERR_BAD_STATE;
  uint32_t words[2 + kAnswerWords];
  words[0] = sjtag_read_reg(SJTAG_REG_ID0);
  words[1] = sjtag_read_reg(SJTAG_REG_ID1);
  for (size_t i = 0; i < kAnswerWords; ++i) words[2 + i] = mmio_read32(sjtag_base + kRegAnswer + 4 * i);
  static_assert(sizeof words == SJTAG_ANSWER_SIZE, "answer layout");
  std::memcpy(out, words, sizeof words);
  return static_cast<int>(sizeof words);
}

// Needs answer-ready as well. The 38 words are split: the first 4 go to 0x10 to 0x1F, the other 34
// to 0x8CC onwards. The result is 0 only once the block shows the unlocked bit.
int sjtag_unlock_data(const uint8_t data[SJTAG_UNLOCK_DATA_SIZE]) {
  uint32_t ctrl = read_ctrl();
  if (!state_admits(ctrl & kCtrlAnswerReady, ctrl)) return ERR_BAD_STATE;
  write_words(kRegUnlockHead, data, kUnlockHeadWords);
  write_words(kRegUnlockTail, data + 4 * kUnlockHeadWords, SJTAG_UNLOCK_DATA_SIZE / 4 - kUnlockHeadWords);
  return wait_for(SJTAG_CTRL_UNLOCKED);
}

int sjtag_end_session(void) {
  uint32_t ctrl = read_ctrl();
  if (!state_admits(ctrl & SJTAG_CTRL_UNLOCKED, ctrl)) return ERR_BAD_STATE;
  mmio_write32(sjtag_base + SJTAG_REG_CTRL, kCtrlEnd);
  return NO_ERROR;
}
