#pragma once

// The client side of the secure world's one-exchange services (system state, random numbers):
// connect (waiting for the port), send the request, wait for the reply and, when its length is
// accepted, read it into the iovecs. Header-only, so that an app module archiving a client needs
// nothing more. Returns the bytes read or a negative status (-32 for a length `accept_len` refuses).

#include <cstddef>
#include <cstdint>

#include "halden/kernel.h"

namespace services {

template <class AcceptLen>
inline long one_exchange(const char* port, const void* request, size_t request_len, iovec* reply,
                         uint32_t num_iov, AcceptLen accept_len) {
  handle_t chan = halden_connect(port, IPC_CONNECT_WAIT_FOR_PORT);
  if (chan < 0) return chan;
  iovec req_iov{const_cast<void*>(request), request_len};
  ipc_msg req{1, &req_iov, 0, nullptr};
  long rc = send_msg(chan, &req);
  if (rc >= 0) {
    uevent ev{};
    halden_wait(chan, &ev, INFINITE_TIME);
    ipc_msg_info info{};
    rc = get_msg(chan, &info);
    if (rc == NO_ERROR) {
      ipc_msg msg{num_iov, reply, 0, nullptr};
      rc = accept_len(info.len) ? read_msg(chan, info.id, 0, &msg) : ERR_BAD_LEN;
      put_msg(chan, info.id);
    }
  }
  halden_close(chan);
  return rc;
}

}  // namespace services
