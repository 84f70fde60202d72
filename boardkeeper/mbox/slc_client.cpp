#define LOG_TAG "slc-ipc-client"

#include "halden/log.h"
#include "mbox/regions.h"

handle_t slc_chan = INVALID_IPC_HANDLE;

namespace {

struct slc_rsp {
  uint32_t unused;
  int32_t result;
};

}  // namespace

int slc_ipc_call(const struct slc_req* req) {
  iovec req_iov{const_cast<slc_req*>(req), sizeof *req};
  ipc_msg msg{1, &req_iov, 0, nullptr};
  int rc = int(send_msg(slc_chan, &msg));
  if (rc < 0) {
    HALDEN_LOG("Failed (%d) send request\n", rc);
  } else {
    uevent ev{};
    halden_wait(slc_chan, &ev, INFINITE_TIME);
    ipc_msg_info info{};
    rc = get_msg(slc_chan, &info);
    slc_rsp rsp{};
    if (rc == NO_ERROR) {
      if (info.len != sizeof rsp) {
        rc = ERR_BAD_LEN;
      } else {
        iovec rsp_iov{&rsp, sizeof rsp};
        ipc_msg in{1, &rsp_iov, 0, nullptr};
        ssize_t got = read_msg(slc_chan, info.id, 0, &in);
        rc = got < 0 ? int(got) : NO_ERROR;
      }
      put_msg(slc_chan, info.id);
    }
    if (rc == NO_ERROR) return rsp.result;
    HALDEN_LOG("Failed (%d) read reply\n", rc);
  }
  HALDEN_LOG("reset slc session\n");
  halden_close(slc_chan);
  slc_chan = INVALID_IPC_HANDLE;
  handle_t chan = halden_connect(SLC_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  if (chan < 0)
    HALDEN_LOG("Failed (%d) to connect to slc service\n", chan);
  else
    slc_chan = chan;
  return rc;
}
