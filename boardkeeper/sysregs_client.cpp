// Sends one life-cycle state query over a shared channel and, when the exchange fails, closes and
// reopens that channel for the next caller.
#define LOG_TAG "sysregs-ipc-client"

#include "sysregs_client.h"

#include "halden/log.h"
#include "ipc_exchange.h"

handle_t sysregs_chan = INVALID_IPC_HANDLE;

int sysregs_ipc_call(const uint32_t request[1], uint32_t reply[3]) {
  bool send_failed = false;
  int rc = ipc_exchange(sysregs_chan, request, sizeof(uint32_t), reply, 3 * sizeof(uint32_t), &send_failed);
  if (rc == NO_ERROR) return int32_t(reply[1]);
  if (send_failed)
    HALDEN_LOG("Failed (%d) to send request\n", rc);
  else
    HALDEN_LOG("Failed (%d) to read reply\n", rc);
  // The request is not repeated; the caller gets the first error.
  HALDEN_LOG("reset ipc session\n");
  handle_t chan = ipc_reconnect(&sysregs_chan, SYSREGS_PORT);
  if (chan < 0) HALDEN_LOG("Failed (%d) to connect to service\n", chan);
  return rc;
}
