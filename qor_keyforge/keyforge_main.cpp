// Start-up of qor_keyforge.
#define LOG_TAG "keyforge"

#include "keyforge_main.h"

#include "halden/hipc.h"
#include "halden/log.h"
#include "kdn/kdn.h"
#include "keyforge_srv.h"
#include "ssmt_ipc_client.h"
#include "sss/sss_mb.h"

// Brings the service up in order: the engine, the handle set, the SSMT channel, then the crypto
// and KDN services on that set. A failing step ends start-up, and otherwise the event loop runs
// until it returns.
int qor_keyforge_main() {
  int rc = sss_mb_init(kSssSfrRegion, kSssSfrSize, kSssMbRegion, kSssMbSize, kSssMbIrqName);
  if (rc != NO_ERROR) {
    HALDEN_LOG("failed (%d) to init sss device\n", rc);
    return rc;
  }
  hipc_hset* hset = hipc_hset_create();
  if (IS_ERR(hset)) {
    HALDEN_LOG("Failed (%d) to create handle set", int(PTR_ERR(hset)));
    return ERR_GENERIC;
  }
  ssmt_chan = ssmt_ipc_connect();
  if (ssmt_chan < 0) {
    rc = ssmt_chan;
    // The error code is saved in rc first, so the global does not keep a negative error as its
    // handle.
    ssmt_chan = INVALID_IPC_HANDLE;
    HALDEN_LOG("failed (%d) to create crypto service\n", rc);
    return rc;
  }
  rc = keyforge_srv_add_service(hset);
  if (rc != NO_ERROR) {
    HALDEN_LOG("failed (%d) to create crypto service\n", rc);
    return rc;
  }
  rc = kdn_init(hset);
  if (rc != NO_ERROR) {
    HALDEN_LOG("failed (%d) to create KDN service\n", rc);
    return rc;
  }
  rc = hipc_run_event_loop(hset);
  keyforge_srv_end();
  return rc;
}
