/*
 * Runs a blocking round trip on a channel and replaces a channel by a fresh connection. Once
 * get_msg succeeds, both the wrong-length path and the read path run on to put_msg.
 */
#include "ipc_exchange.h"

int ipc_exchange(handle_t chan, const void* req, size_t req_len, void* reply, size_t reply_len,
                 bool* out_send_failed) {
  iovec req_iov{const_cast<void*>(req), req_len};
  ipc_msg out{1, &req_iov, 0, nullptr};
  ssize_t sent = send_msg(chan, &out);
  *out_send_failed = sent < 0;
  // No reply is due after a failed send, and the wait below has no time-out.
  if (sent < 0) return int(sent);
  uevent ev{};
  halden_wait(chan, &ev, INFINITE_TIME);
  ipc_msg_info info{};
  int rc = get_msg(chan, &info);
  if (rc != NO_ERROR) return rc;
  if (info.len != reply_len) {
    rc = ERR_BAD_LEN;
  } else {
    iovec rsp_iov{reply, reply_len};
    ipc_msg in{1, &rsp_iov, 0, nullptr};
    ssize_t got = read_msg(chan, info.id, 0, &in);
    rc = got < 0 ? int(got) : NO_ERROR;
  }
  put_msg(chan, info.id);
  return rc;
}

handle_t ipc_reconnect(handle_t* chan, const char* port) {
  halden_close(*chan);
  *chan = INVALID_IPC_HANDLE;
  handle_t fresh = halden_connect(port, IPC_CONNECT_WAIT_FOR_PORT);
  if (fresh >= 0) *chan = fresh;
  return fresh;
}
