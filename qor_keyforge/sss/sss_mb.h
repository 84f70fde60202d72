#pragma once

// The SSS mailbox core of qor_keyforge: the two register blocks, one firmware mailbox command to its
// end, copies into and out of the mailbox window, the TRNG health check before every command, and
// the three bounded register waits of the direct-register operations.
//
// Every mailbox operation follows one pattern: sss_mb_begin (wait for idle, TRNG health check, the
// three parameters), the inputs into the window (sss_write_fifo or sss_mb_write32),
// sss_mb_exec_cmd, then the result length at 0x2008 and the result out of the window
// (sss_read_fifo).
//
// Buffers handed to the window copies are 4-byte aligned; misaligned or null buffers, a
// still-unhealthy TRNG and register waits that time out end the app through assertions.

#include <cstddef>
#include <cstdint>

#include "halden/kernel.h"

inline constexpr uint32_t kSssSfrRegion = 100;
inline constexpr size_t kSssSfrSize = 0x7000;
inline constexpr uint32_t kSssMbRegion = 200;
inline constexpr size_t kSssMbSize = 0x3000;
inline constexpr const char* kSssMbIrqName = "sss_mb_irq";

// Mailbox block offsets.
inline constexpr uint32_t SSS_MB_STATUS = 0x0000;
inline constexpr uint32_t SSS_MB_IRQ_ENABLE = 0x0034;
inline constexpr uint32_t SSS_MB_IRQ_DISABLE = 0x0038;
inline constexpr uint32_t SSS_MB_IRQ_CLEAR = 0x003C;
inline constexpr uint32_t SSS_MB_CMD = 0x2000;     // command word / completion status
inline constexpr uint32_t SSS_MB_PARAM1 = 0x2004;  // parameter 1 / error word
inline constexpr uint32_t SSS_MB_PARAM2 = 0x2008;  // parameter 2 / result length
inline constexpr uint32_t SSS_MB_PARAM3 = 0x200C;
inline constexpr uint32_t SSS_MB_RES_LEN = SSS_MB_PARAM2;
inline constexpr uint32_t SSS_MB_STATUS_BUSY = 0x1;
inline constexpr uint32_t SSS_MB_CMD_SUCCESS = 0xA1;

// Window word of a mailbox offset (word 4 is 0x2010, where data normally starts).
constexpr uint32_t sss_mb_word(uint32_t offset) {
  return (offset - SSS_MB_CMD) / 4;
}

// SFR block offsets used by the waits.
inline constexpr uint32_t SSS_FEEDER_DMA_STATUS = 0x018C;
inline constexpr uint32_t SSS_HASH_STATUS = 0x1010;
inline constexpr uint32_t SSS_PKA_SFR1 = 0x4004;

// Driver state, set once by sss_mb_init and kept for the app's life.
extern uint8_t* sss_io_base;        // the SFR block
extern uint8_t* sss_mb_base;        // the mailbox block
extern handle_t sss_mb_irq_handle;  // 0: no interrupt, commands poll

inline bool is_ptr_u32_aligned(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) & 3u) == 0;
}
inline bool is_buf_u32_aligned(const void* p, size_t len) {
  return is_ptr_u32_aligned(p) && (len & 3u) == 0;
}

// Maps the SFR and mailbox regions and opens the interrupt `irq_name` (none when null). 0, -1 when a
// region cannot be mapped, or the failed status of opening the interrupt.
int32_t sss_mb_init(uint32_t sfr_id, size_t sfr_size, uint32_t mb_id, size_t mb_size, const char* irq_name);

// Runs one command; 0 on success, else the engine's error word, or ERR_GENERIC (as a word,
// 0xFFFFFFFF) for a failure whose error word is 0.
uint32_t sss_mb_exec_cmd(uint32_t cmd);

bool sss_mb_is_busy();
// Spins until the busy bit is clear (no bound).
void sss_mb_wait_idle();
// Steps 1 to 3 of the command pattern: idle, TRNG health, the three parameters.
void sss_mb_begin(uint32_t param1, uint32_t param2, uint32_t param3);

uint32_t sss_mb_read32(uint32_t offset);
void sss_mb_write32(uint32_t offset, uint32_t value);
uint32_t sss_sfr_read32(uint32_t offset);
void sss_sfr_write32(uint32_t offset, uint32_t value);

// Copies `len` bytes into the window from word `index` on; returns len.
uint32_t sss_write_fifo(uint32_t index, const void* buf, size_t len);
// Copies `len` bytes out of the window from word `index` on; only `len` bytes of buf are written.
void sss_read_fifo(uint32_t index, void* buf, size_t len);
// The same copies with consecutive registers from `reg` on (the hash engine's input window and
// digest).
uint32_t sss_write_fifo(volatile void* reg, const void* buf, size_t len);
void sss_read_fifo(const volatile void* reg, void* buf, size_t len);
// Overwrites with zero the window words that held `len` bytes from word `index` on (keys, secrets).
void sss_wipe_fifo(uint32_t index, size_t len);

// Returns only when the TRNG is healthy, reprogramming it up to 10 times; otherwise the app aborts.
void sss_assert_trng_health();

// Bounded waits on one register each; they return only once the condition holds.
void sss_wait_for_feeder_dma(uint8_t* base, uint32_t mask);
void sss_hash_status_wait_for_any_bit(uint8_t* base, uint32_t mask);
void sss_pka_sfr1_wait_for_value(uint32_t mask, uint32_t val);
