#pragma once

// The security core's secure-JTAG block: its mapping and the steps of a session.
//
// The block (I/O region 204, read-write) takes a session as a sequence of steps driven through
// its control and status word at 0x04: written 1 to start a step, 2 to end the session; read,
// bits 16-18 hold the block's state, bits 20-22 an error code, bit 6 "ready for the session data",
// bit 7 "answer ready" and bit 8 "unlocked". Each wait for one of these bits gives up after
// 400 ms of the secure OS's clock. The configuration block (region 303, read-only) tells whether
// secure JTAG is configured at all (bit 4 of its word 0x04).

#include <stddef.h>
#include <stdint.h>

#define SJTAG_REGION 204u
#define SJTAG_CFG_REGION 303u
#define SJTAG_BLOCK_SIZE 0x1000u

#define SJTAG_SESSION_DATA_SIZE 136u
#define SJTAG_ANSWER_SIZE 72u
#define SJTAG_UNLOCK_DATA_SIZE 152u

// Block registers read by the service.
#define SJTAG_REG_CTRL 0x04u
#define SJTAG_REG_ID0 0x08u
#define SJTAG_REG_ID1 0x0Cu
#define SJTAG_REG_STATUS 0x20u

#define SJTAG_CTRL_UNLOCKED (1u << 8)

// Maps the block (read-write, and sets bit 16 of its word 0x200) and the configuration block
// (read-only). 0, or -1 after logging which mapping failed.
int sjtag_map_blocks(uint32_t sjtag_region, size_t sjtag_size, uint32_t cfg_region, size_t cfg_size);

// Whether the configuration block says secure JTAG is configured.
bool sjtag_configured(void);
// A word of the block (SJTAG_REG_*).
uint32_t sjtag_read_reg(uint32_t offset);

// Session steps. Each returns 0 or a byte count; -1 when the block reports an error, -13 when it
// does not raise the awaited bit in time, -31 when the block is in the wrong state for the step.
int sjtag_put_data(const uint8_t data[SJTAG_SESSION_DATA_SIZE]);
int sjtag_get_data(uint8_t out[SJTAG_ANSWER_SIZE]);
int sjtag_unlock_data(const uint8_t data[SJTAG_UNLOCK_DATA_SIZE]);
// Ends an unlocked session (the control word written 2) and returns 0; any other state is
// logged and -31, and the block is left as it is.
int sjtag_end_session(void);
