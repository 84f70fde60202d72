#include <cstring>

#include "services/system_state.h"

namespace {
constexpr uint32_t kCmdGetFlag = 1;
constexpr size_t kReplySize = 16;
}  // namespace

extern "C" int system_state_get_flag(uint32_t flag, uint64_t* value) {
  handle_t chan = halden_connect(kSystemStatePort, IPC_CONNECT_WAIT_FOR_PORT);
  if (chan < 0) return chan;
  uint32_t req[2] = {kCmdGetFlag, flag};
  iovec req_iov{req, sizeof req};
  ipc_msg req_msg{1, &req_iov, 0, nullptr};
  int rc = int(send_msg(chan, &req_msg));
  if (rc >= 0) {
    uevent ev{};
    halden_wait(chan, &ev, INFINITE_TIME);
    ipc_msg_info info{};
    rc = get_msg(chan, &info);
    if (rc == NO_ERROR) {
      uint8_t reply[kReplySize] = {};
      iovec iov{reply, sizeof reply};
      ipc_msg msg{1, &iov, 0, nullptr};
      ssize_t n = info.len == kReplySize ? read_msg(chan, info.id, 0, &msg) : ERR_BAD_LEN;
      put_msg(chan, info.id);
      int32_t status = 0;
      std::memcpy(&status, reply + 4, 4);
      if (n < 0) {
        rc = int(n);
      } else if (size_t(n) != kReplySize) {
        rc = ERR_BAD_LEN;
      } else {
        rc = status;
        if (rc == NO_ERROR) std::memcpy(value, reply + 8, 8);
      }
    }
  }
  halden_close(chan);
  return rc;
}
