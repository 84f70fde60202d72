#pragma once

// One call to an app of the Brenn secure chip through the chip's proxy port "com.orvik.qor.brenn",
// on a channel the caller has already connected.
//
// Request message: a 16-byte header {u32 0, u32 app id, u32 method id, u32 reply capacity}, then
// the request bytes. Reply message: a 12-byte header {u32 unexamined, i32 proxy result, u32 app
// status}, then at most `reply capacity` reply bytes. All words little-endian.
//
// CMake target: `brenn_client` (no protobuf dependency).

#include <stdbool.h>
#include <stdint.h>

#include "halden/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BRENN_PROXY_PORT "com.orvik.qor.brenn"
#define BRENN_REPLY_TIMEOUT_MS 30000u

// Sends the request and waits at most BRENN_REPLY_TIMEOUT_MS for its reply.
//   `req` may be NULL when `req_len` is 0; `reply` may be NULL when the capacity is 0.
//   `reply_len`: in, the reply capacity; out, the reply bytes received.
//   `call_status`: out, the app's own status word (0 = success).
// Both out-values are written only on success. Returns 0 when a well-formed reply with a
// non-negative proxy result arrived, whatever the app status; otherwise a negative error: the send,
// wait, get_msg or read_msg error, -1 for a wait that ended without a message or a reply of 8 to 11
// bytes, ERR_BAD_LEN for a reply shorter than 8 bytes or longer than capacity + 12, or the proxy's
// negative result. The channel is neither closed nor reconnected.
int32_t brenn_call(handle_t chan, uint8_t app_id, uint32_t params, const void* req, uint32_t req_len,
                   void* reply, uint32_t* reply_len, uint32_t* call_status);

// brenn_call that also tells whether the channel lost its pairing of requests and replies: when the
// wait failed or ended without a message, the reply to this request may still arrive and would be
// taken for the reply to the next one. `out_out_of_sync` is then true and the channel must be
// closed; otherwise it is false.
int32_t brenn_call_checked(handle_t chan, uint8_t app_id, uint32_t params, const void* req, uint32_t req_len,
                           void* reply, uint32_t* reply_len, uint32_t* call_status, bool* out_out_of_sync);

#ifdef __cplusplus
}
#endif
