// Client of "dev/ssmt".
#define LOG_TAG "ssmt-ipc-client"

#include "ssmt_ipc_client.h"

#include "halden/log.h"

// Exchanges one request and one reply at a time over this single channel. ssmt_ipc_connect only
// returns a handle, so its caller has to store it here before the first call. After a transport
// failure the call closes the channel and connects again, so that a late reply cannot be taken for
// the answer to the next request.
handle_t ssmt_chan = INVALID_IPC_HANDLE;

namespace {

constexpr size_t kMsgLen = 8;

// Waits for the reply and reads it: 0 with the service's status word in *status, or a negative
// error.
int read_reply(int32_t* status) {
  uevent_t event{};
  halden_wait(ssmt_chan, &event, INFINITE_TIME);  // whatever ended the wait, get_msg tells
  ipc_msg_info info{};
  int rc = get_msg(ssmt_chan, &info);
  if (rc < 0) return rc;
  int32_t reply[2] = {};
  if (info.len == kMsgLen) {
    iovec iov{reply, sizeof reply};
    ipc_msg msg{1, &iov, 0, nullptr};
    ssize_t n = read_msg(ssmt_chan, info.id, 0, &msg);
    rc = n < 0 ? int(n) : n == ssize_t(kMsgLen) ? NO_ERROR : ERR_BAD_LEN;
  } else {
    rc = ERR_BAD_LEN;
  }
  // The message is given back even when its length was wrong or the read failed.
  put_msg(ssmt_chan, info.id);
  *status = reply[1];
  return rc;
}

}  // namespace

handle_t ssmt_ipc_connect() {
  return halden_connect(SSMT_PORT, IPC_CONNECT_WAIT_FOR_PORT);
}

int32_t ssmt_ipc_call(uint32_t argument) {
  uint32_t request[2] = {0, argument};
  iovec iov{request, sizeof request};
  ipc_msg msg{1, &iov, 0, nullptr};
  int32_t rc = int32_t(send_msg(ssmt_chan, &msg));
  if (rc < 0) {
    HALDEN_LOG("Failed (%d) send request\n", rc);
  } else {
    int32_t status = 0;
    rc = read_reply(&status);
    // A negative status from the service itself is a completed exchange and leaves the channel
    // open.
    if (rc == NO_ERROR) return status;
    HALDEN_LOG("Failed (%d) read reply\n", rc);
  }
  HALDEN_LOG("reset ssmt session\n");
  halden_close(ssmt_chan);
  ssmt_chan = ssmt_ipc_connect();
  if (ssmt_chan < 0) {
    HALDEN_LOG("Failed (%d) to reconnect\n", ssmt_chan);
    ssmt_chan = INVALID_IPC_HANDLE;
  }
  return rc;
}
