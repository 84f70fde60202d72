// Mailbox core: start-up, one command to its end, and the window copies.
#define LOG_TAG "sss-user"

#include <openssl/crypto.h>

#include <cstring>

#include "halden/log.h"
#include "hw/mmio.h"
#include "sss/sss_mb.h"

// Both bases stay null until sss_mb_init has mapped the regions. The register accessors and window
// copies below add their offsets without checking, so init has to succeed before any other call
// here.
uint8_t* sss_io_base = nullptr;
uint8_t* sss_mb_base = nullptr;
handle_t sss_mb_irq_handle = 0;

namespace {

// The kernel reports a failed mapping as an error-coded pointer, not null; turning it into nullptr
// lets callers use a plain null test.
uint8_t* map_region(uint32_t id, size_t size) {
  void* p = halden_mmap(nullptr, size, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, id);
  return IS_ERR(p) ? nullptr : static_cast<uint8_t*>(p);
}

// Counts in 32-bit words, not bytes: index 4 is 0x2000 + 16 = 0x2010.
volatile uint32_t* window_word(uint32_t index) {
  return reinterpret_cast<volatile uint32_t*>(sss_mb_base + SSS_MB_CMD) + index;
}

}  // namespace

int32_t sss_mb_init(uint32_t sfr_id, size_t sfr_size, uint32_t mb_id, size_t mb_size, const char* irq_name) {
  sss_io_base = map_region(sfr_id, sfr_size);
  if (!sss_io_base) {
    HALDEN_LOG("mb mmap failed\n");
    return ERR_GENERIC;
  }
  sss_mb_base = map_region(mb_id, mb_size);
  if (!sss_mb_base) {
    HALDEN_LOG("mb mmap failed\n");
    return ERR_GENERIC;
  }
  sss_mb_irq_handle = 0;
  if (!irq_name) return NO_ERROR;
  sss_mb_irq_handle = uirq_open(irq_name, 0);
  if (sss_mb_irq_handle < 0) {
    HALDEN_LOG("uirq_open failed(%d)\n", sss_mb_irq_handle);
    return sss_mb_irq_handle;
  }
  return NO_ERROR;
}

uint32_t sss_mb_read32(uint32_t offset) {
  return mmio_read32(sss_mb_base + offset);
}

void sss_mb_write32(uint32_t offset, uint32_t value) {
  mmio_write32(sss_mb_base + offset, value);
}

uint32_t sss_sfr_read32(uint32_t offset) {
  return mmio_read32(sss_io_base + offset);
}

void sss_sfr_write32(uint32_t offset, uint32_t value) {
  mmio_write32(sss_io_base + offset, value);
}

bool sss_mb_is_busy() {
  return (sss_mb_read32(SSS_MB_STATUS) & SSS_MB_STATUS_BUSY) != 0;
}

void sss_mb_wait_idle() {
  while (sss_mb_is_busy()) {
  }
}

void sss_mb_begin(uint32_t param1, uint32_t param2, uint32_t param3) {
  // Idle comes first because the parameter registers double as result registers: a running command
  // may still put its error word or result length there.
  sss_mb_wait_idle();
  sss_assert_trng_health();
  sss_mb_write32(SSS_MB_PARAM1, param1);
  sss_mb_write32(SSS_MB_PARAM2, param2);
  sss_mb_write32(SSS_MB_PARAM3, param3);
}

uint32_t sss_mb_exec_cmd(uint32_t cmd) {
  HALDEN_ASSERT(!sss_mb_is_busy());
  // A handle of 0 (no name given) or a negative one (failed open) selects polling.
  const bool irq = sss_mb_irq_handle > 0;
  if (irq) {
    // A completion left from earlier is cleared before enabling, and both precede the command
    // word, so the wait below can only end on this command's interrupt.
    sss_mb_write32(SSS_MB_IRQ_CLEAR, 1);
    sss_mb_write32(SSS_MB_IRQ_ENABLE, 1);
  }
  sss_mb_write32(SSS_MB_CMD, cmd);
  if (irq) {
    uevent_t uevt{};
    int rc = halden_wait(sss_mb_irq_handle, &uevt, INFINITE_TIME);
    HALDEN_ASSERT(rc == 0);
    HALDEN_ASSERT(uevt.event & IPC_HANDLE_POLL_MSG);
    HALDEN_ASSERT(!sss_mb_is_busy());
    // The engine's interrupt is cleared and masked before the handle is re-armed, so the finished
    // command is not signalled a second time.
    sss_mb_write32(SSS_MB_IRQ_CLEAR, 1);
    sss_mb_write32(SSS_MB_IRQ_DISABLE, 1);
    const uint32_t rearm = 1;
    rc = halden_write(sss_mb_irq_handle, &rearm, sizeof rearm);
    HALDEN_ASSERT(rc == 0);
  } else {
    sss_mb_wait_idle();
  }
  uint32_t status = sss_mb_read32(SSS_MB_CMD);
  if (status == SSS_MB_CMD_SUCCESS) return 0;
  uint32_t err = sss_mb_read32(SSS_MB_PARAM1);
  HALDEN_LOG("cmd %x: failed (%x): %x\n", cmd, status, err);
  // An error word of 0 would read as success: such a failure is ERR_GENERIC, the status the
  // operations give any failure they do not map.
  return err != 0 ? err : uint32_t(ERR_GENERIC);
}

// Whole words are copied as they lie in memory and a tail goes into the low bytes of one more
// word: bytes 1 to 5 become 0x04030201 and 0x00000005. A null buffer asserts even when len is 0.
uint32_t sss_write_fifo(volatile void* reg, const void* buf, size_t len) {
  HALDEN_ASSERT(buf && is_ptr_u32_aligned(buf));
  const auto* bytes = static_cast<const uint8_t*>(buf);
  auto* words = static_cast<volatile uint32_t*>(reg);
  const size_t whole = len / 4;
  for (size_t i = 0; i < whole; ++i) {
    uint32_t w;
    std::memcpy(&w, bytes + 4 * i, 4);
    mmio_write32(words + i, w);
  }
  if (len % 4) {
    uint32_t w = 0;
    for (size_t i = 0; i < len % 4; ++i) w |= uint32_t(bytes[4 * whole + i]) << (8 * i);
    mmio_write32(words + whole, w);
    // The tail may be key bytes; a plain zeroing of a dying local could be optimised away.
    OPENSSL_cleanse(&w, sizeof w);
  }
  return uint32_t(len);
}

void sss_read_fifo(const volatile void* reg, void* buf, size_t len) {
  HALDEN_ASSERT(buf && is_ptr_u32_aligned(buf));
  auto* bytes = static_cast<uint8_t*>(buf);
  const auto* words = static_cast<const volatile uint32_t*>(reg);
  const size_t whole = len / 4;
  for (size_t i = 0; i < whole; ++i) {
    uint32_t w = mmio_read32(words + i);
    std::memcpy(bytes + 4 * i, &w, 4);
  }
  if (len % 4) {
    // Registers are read as full words, but just the tail's bytes are stored: for len 6, the
    // second word fills bytes 4 and 5.
    uint32_t w = mmio_read32(words + whole);
    for (size_t i = 0; i < len % 4; ++i) bytes[4 * whole + i] = uint8_t(w >> (8 * i));
    OPENSSL_cleanse(&w, sizeof w);
  }
}

uint32_t sss_write_fifo(uint32_t index, const void* buf, size_t len) {
  return sss_write_fifo(window_word(index), buf, len);
}

void sss_read_fifo(uint32_t index, void* buf, size_t len) {
  sss_read_fifo(window_word(index), buf, len);
}

void sss_wipe_fifo(uint32_t index, size_t len) {
  // Rounds up so that a partial last word is cleared too: 31 bytes give 34 / 4 = 8 words, and 0
  // bytes write nothing.
  for (size_t i = 0; i < (len + 3) / 4; ++i) mmio_write32(window_word(index + uint32_t(i)), 0);
}
