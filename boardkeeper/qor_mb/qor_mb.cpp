/*
 * Serves one mailbox request per call on a port's channel. The message is read into a zeroed
 * request, handed with its handle to the port's handler, and answered with the handler's status
 * mapped to a mailbox status. A handler's failure therefore travels inside the reply, while a
 * negative return means that reading or sending on the channel failed. No state is kept between
 * requests.
 */
#include "qor_mb/qor_mb.h"

#include <cstring>

// The relay's identity is a deployment setting.
const uuid_t qor_mb_relay_uuid = {
    {0x6d, 0x62, 0x6f, 0x78, 0x2d, 0x72, 0x65, 0x6c, 0x61, 0x79, 0x2d, 0x71, 0x6f, 0x72, 0x00, 0x01}};

uint32_t qor_mb_status(int status) {
  switch (status) {
    case NO_ERROR:
      return 0;
    case ERR_GENERIC:
      return 128;
    case ERR_NO_MEMORY:
    case -41:
      return 5;
    case ERR_ALREADY_STARTED:
      return 4;
    case ERR_INVALID_ARGS:
      return 1;
    case ERR_TIMED_OUT:
      return 130;
    case ERR_NOT_ALLOWED:
    case ERR_AUTH_FAILED:
    case -29:
      return 2;
    case ERR_BAD_STATE:
      return 131;
    case ERR_BUSY:
      return 3;
    case ERR_MAP_FAILED:
      return 6;
    default:
      return 129;
  }
}

int qor_mb_read_req(handle_t chan, struct qor_mb_req* req, handle_t* handle) {
  // A 60-byte message fills 15 of the 16 words, so args[12] keeps the 0 written here.
  std::memset(req, 0, sizeof *req);
  *handle = INVALID_IPC_HANDLE;
  ipc_msg_info info{};
  int rc = get_msg(chan, &info);
  if (rc < 0) return rc;
  ssize_t read = ERR_BAD_LEN;
  if (info.len >= QOR_MB_REQ_MIN_SIZE && info.len <= QOR_MB_MSG_SIZE) {
    iovec iov[2] = {{&req->mbox_idx, sizeof req->mbox_idx}, {&req->cmd, sizeof *req - sizeof req->mbox_idx}};
    ipc_msg msg{2, iov, 1, handle};
    read = read_msg(chan, info.id, 0, &msg);
  }
  // A message of the wrong length is released here too: only its read is skipped, and ERR_BAD_LEN
  // stands.
  put_msg(chan, info.id);
  if (read < 0) {
    if (*handle != INVALID_IPC_HANDLE) {
      halden_close(*handle);
      *handle = INVALID_IPC_HANDLE;
    }
    return static_cast<int>(read);
  }
  return NO_ERROR;
}

int qor_mb_send_rsp(handle_t chan, uint32_t cmd, int status, struct qor_mb_rsp* rsp) {
  rsp->cmd = cmd | QOR_MB_RSP_FLAG;
  rsp->status = qor_mb_status(status);
  iovec iov{rsp, sizeof *rsp};
  ipc_msg msg{1, &iov, 0, nullptr};
  ssize_t sent = send_msg(chan, &msg);
  return sent < 0 ? static_cast<int>(sent) : NO_ERROR;
}

int qor_mb_serve(handle_t chan, qor_mb_handler handler, bool* out_read_failed) {
  qor_mb_req req;
  handle_t handle;
  int rc = qor_mb_read_req(chan, &req, &handle);
  *out_read_failed = rc < 0;
  if (rc < 0) return rc;
  // Zeroed so that a handler that fails early still sends a defined reply, with nvals 0.
  qor_mb_rsp rsp{};
  int status = handler(&req, handle, &rsp);
  if (handle != INVALID_IPC_HANDLE) halden_close(handle);
  return qor_mb_send_rsp(chan, req.cmd, status, &rsp);
}
