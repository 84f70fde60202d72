#pragma once

// The one-request, one-reply exchange of boardkeeper's clients of outside services ("dev/sysregs",
// "dev/slc", "dev/otp"): each caller logs with its own tag and lines.

#include <stddef.h>

#include "halden/kernel.h"

// Sends `req_len` bytes as one message, waits for the reply without a time-out and reads it when
// it is exactly `reply_len` bytes; the reply is released in every case. Returns 0, or the failing
// step's error (-32 for a reply of another length); `*out_send_failed` tells whether it was the send.
int ipc_exchange(handle_t chan, const void* req, size_t req_len, void* reply, size_t reply_len,
                 bool* out_send_failed);

// Closes `*chan` and connects to `port` again, waiting for it. `*chan` becomes the new channel, or
// -1 when the connect fails; returns the connect's result.
handle_t ipc_reconnect(handle_t* chan, const char* port);
