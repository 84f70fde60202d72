// Carries one request to the region service and replaces the channel when the exchange itself
// fails.
#define LOG_TAG "slc-ipc-client"

#include "halden/log.h"
#include "ipc_exchange.h"
#include "mbox/regions.h"

handle_t slc_chan = INVALID_IPC_HANDLE;

int slc_ipc_call(const struct slc_req* req) {
  struct {
    uint32_t unused;
    int32_t result;
  } rsp{};
  bool send_failed = false;
  int rc = ipc_exchange(slc_chan, req, sizeof *req, &rsp, sizeof rsp, &send_failed);
  // A negative result in a complete reply is the service's own answer and leaves the channel open.
  if (rc == NO_ERROR) return rsp.result;
  if (send_failed)
    HALDEN_LOG("Failed (%d) send request\n", rc);
  else
    HALDEN_LOG("Failed (%d) read reply\n", rc);
  HALDEN_LOG("reset slc session\n");
  handle_t chan = ipc_reconnect(&slc_chan, SLC_PORT);
  if (chan < 0) HALDEN_LOG("Failed (%d) to connect to slc service\n", chan);
  // The failed request is not sent again.
  return rc;
}
