#pragma once

// The mailbox messages of boardkeeper's three ports, which a mailbox relay of the security core
// feeds. All words little-endian.
//
// Request (`qor_mb_req`), 60 to 64 bytes, with at most one memory-reference handle: {u32 source
// mailbox index, u32 command, u32 argument count, u32 arguments[13]}; a shorter message leaves
// the missing arguments 0. Reply (`qor_mb_rsp`), always 64 bytes: {u32 command | 0x80000000,
// u32 mailbox status, u32 number of values, u32 values[13]}.

#include <stddef.h>
#include <stdint.h>

#include "halden/kernel.h"

#define QOR_MB_ARGS 13u
#define QOR_MB_REQ_MIN_SIZE 60u
#define QOR_MB_MSG_SIZE 64u
#define QOR_MB_RSP_FLAG 0x80000000u

struct qor_mb_req {
  uint32_t mbox_idx;
  uint32_t cmd;
  uint32_t argc;
  uint32_t args[QOR_MB_ARGS];
};

struct qor_mb_rsp {
  uint32_t cmd;
  uint32_t status;
  uint32_t nvals;
  uint32_t vals[QOR_MB_ARGS];
};

static_assert(sizeof(struct qor_mb_req) == QOR_MB_MSG_SIZE, "qor_mb_req layout");
static_assert(sizeof(struct qor_mb_rsp) == QOR_MB_MSG_SIZE, "qor_mb_rsp layout");

// The one client every port admits: the mailbox relay.
extern const uuid_t qor_mb_relay_uuid;

// The mailbox status of a secure-OS status.
uint32_t qor_mb_status(int status);

// Reads the next request of `chan`: zeroes `req`, takes the first 4 bytes as the source mailbox
// index and up to 60 more as the command part, and receives at most one handle into `*handle`
// (INVALID_IPC_HANDLE when none came). The message is released in every case. Returns 0, ERR_BAD_LEN
// for a message outside 60 to 64 bytes, or the failing kernel call's status; the caller logs.
int qor_mb_read_req(handle_t chan, struct qor_mb_req* req, handle_t* handle);

// Fills the reply header from the request's command and the status, and sends the 64 bytes as one
// piece. Returns 0 or the send's error; the caller logs.
int qor_mb_send_rsp(handle_t chan, uint32_t cmd, int status, struct qor_mb_rsp* rsp);

// Serves one request of a port: reads it (qor_mb_read_req), hands it with its received handle to
// `handler`, which fills the reply's values and returns the operation's status, closes the handle,
// and sends the reply. Returns 0, or the negative error of the read (`*out_read_failed` true; no
// reply went out) or of the send; the caller logs with its own lines.
typedef int (*qor_mb_handler)(const struct qor_mb_req* req, handle_t handle, struct qor_mb_rsp* rsp);
int qor_mb_serve(handle_t chan, qor_mb_handler handler, bool* out_read_failed);
