#include <cstring>

#include "services/hwrng.h"

extern "C" int hwrng_get_bytes(void* buf, size_t n) {
  if (n > kHwrngMaxRequest) return ERR_INVALID_ARGS;
  handle_t chan = halden_connect(kHwrngPort, IPC_CONNECT_WAIT_FOR_PORT);
  if (chan < 0) return chan;
  uint32_t count = uint32_t(n);
  iovec req_iov{&count, sizeof count};
  ipc_msg req{1, &req_iov, 0, nullptr};
  int rc = int(send_msg(chan, &req));
  if (rc >= 0) {
    uevent ev{};
    halden_wait(chan, &ev, INFINITE_TIME);
    ipc_msg_info info{};
    rc = get_msg(chan, &info);
    if (rc == NO_ERROR) {
      int32_t status = 0;
      iovec iov[2] = {{&status, sizeof status}, {buf, n}};
      ipc_msg msg{2, iov, 0, nullptr};
      ssize_t got = info.len == 4 || info.len == 4 + n ? read_msg(chan, info.id, 0, &msg) : ERR_BAD_LEN;
      put_msg(chan, info.id);
      if (got < 0) {
        rc = int(got);
      } else if (status != NO_ERROR) {
        rc = status < 0 ? status : ERR_GENERIC;
      } else {
        rc = size_t(got) == 4 + n ? NO_ERROR : ERR_BAD_LEN;
      }
    }
  }
  halden_close(chan);
  return rc;
}
