#pragma once

// Client of the outside security-core service "dev/ssmt", asked before physical memory of a
// security domain is hashed. One request {u32 0, u32 argument}, one reply {u32, i32 status}.

#include <cstdint>

#include "halden/kernel.h"

#define SSMT_PORT "dev/ssmt"

// The "dev/ssmt" channel, connected at start-up; INVALID_IPC_HANDLE while not connected.
extern handle_t ssmt_chan;

// Connects to "dev/ssmt", waiting for the port to exist; the handle or a negative status.
handle_t ssmt_ipc_connect();

// One exchange: the service's status word, or a negative transport error after which the channel
// was closed and connected again.
int32_t ssmt_ipc_call(uint32_t argument);
