#define LOG_TAG "sysregs-ipc-client"

#include "sysregs_client.h"

#include "halden/log.h"

handle_t sysregs_chan = INVALID_IPC_HANDLE;

int sysregs_ipc_call(const uint32_t request[1], uint32_t reply[3]) {
  iovec req_iov{const_cast<uint32_t*>(request), sizeof(uint32_t)};
  ipc_msg req{1, &req_iov, 0, nullptr};
  int rc = int(send_msg(sysregs_chan, &req));
  if (rc < 0) {
    HALDEN_LOG("Failed (%d) to send request\n", rc);
  } else {
    uevent ev{};
    halden_wait(sysregs_chan, &ev, INFINITE_TIME);
    ipc_msg_info info{};
    rc = get_msg(sysregs_chan, &info);
    if (rc == NO_ERROR) {
      if (info.len != 3 * sizeof(uint32_t)) {
        rc = ERR_BAD_LEN;
      } else {
        iovec rsp_iov{reply, 3 * sizeof(uint32_t)};
        ipc_msg rsp{1, &rsp_iov, 0, nullptr};
        ssize_t got = read_msg(sysregs_chan, info.id, 0, &rsp);
        rc = got < 0 ? int(got) : NO_ERROR;
      }
      put_msg(sysregs_chan, info.id);
    }
    if (rc == NO_ERROR) return int32_t(reply[1]);
    HALDEN_LOG("Failed (%d) to read reply\n", rc);
  }
  HALDEN_LOG("reset ipc session\n");
  halden_close(sysregs_chan);
  sysregs_chan = INVALID_IPC_HANDLE;
  handle_t chan = halden_connect(SYSREGS_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  if (chan < 0)
    HALDEN_LOG("Failed (%d) to connect to service\n", chan);
  else
    sysregs_chan = chan;
  return rc;
}
