#pragma once

// The life-cycle state query of the outside service "dev/sysregs": request {u32 0}, reply exactly
// 12 bytes {u32 not examined, i32 status, u32 LCS}.

#include <stdint.h>

#include "halden/kernel.h"

#define SYSREGS_PORT "dev/sysregs"

// The query's channel; -1 while closed.
extern handle_t sysregs_chan;

// Reads the LCS once into `lcs_state` (lcs.h); a failure is only logged and leaves it unknown.
void sysregs_get_lcs(void);

// One exchange on `sysregs_chan`: the reply's status word, or a negative error after the channel
// has been reset (closed and connected again).
int sysregs_ipc_call(const uint32_t request[1], uint32_t reply[3]);
