// Brings the app up in a fixed order, then serves requests until the event loop ends. The LCS
// query runs first and leaves its result in shared globals. The device blocks follow, then the
// image managers that use them, and last the services, which share one handle set. A required step
// that fails returns at once, so no request is served on a half-finished start-up.
#define LOG_TAG "boardkeeper"

#include "boardkeeper_main.h"

#include "fwmgr/fwmgr.h"
#include "fwmgr/upc.h"
#include "halden/hipc.h"
#include "halden/log.h"
#include "image/image_auth_srv.h"
#include "lcs.h"
#include "mbox/mbox.h"
#include "otp/otp.h"
#include "otp_srv/otp_srv.h"
#include "sjtag/sjtag.h"
#include "sjtag/sjtag_srv.h"
#include "sysregs_client.h"

void sysregs_get_lcs(void) {
  handle_t chan = halden_connect(SYSREGS_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  if (chan < 0) {
    HALDEN_LOG("Failed (%d) to connect to sysregs service\n", chan);
    return;
  }
  // sysregs_ipc_call is given no handle, so the channel is kept in this global for the length of
  // the call and reset on both outcomes below.
  sysregs_chan = chan;
  const uint32_t request[1] = {0};
  uint32_t reply[3] = {};
  int rc = sysregs_ipc_call(request, reply);
  // On failure lcs_state and lcs_known keep the values they had.
  if (rc < 0) {
    HALDEN_LOG("Failed (%d) to get LCS state\n", rc);
  } else {
    lcs_state = reply[2];
    lcs_known = true;
  }
  halden_close(sysregs_chan);
  sysregs_chan = INVALID_IPC_HANDLE;
}

int boardkeeper_main(void) {
  sysregs_get_lcs();

  if (upc_init() < 0) {
    HALDEN_LOG("failed (%d) to init upc device\n", ERR_GENERIC);
    return ERR_GENERIC;
  }
  if (otp_dev_init() < 0) {
    HALDEN_LOG("failed (%d) to init otp device\n", ERR_GENERIC);
    return ERR_GENERIC;
  }
  otp_fuse_builtin_pk_hashes();  // logs its own failure; start-up goes on
  if (sjtag_map_blocks(SJTAG_REGION, SJTAG_BLOCK_SIZE, SJTAG_CFG_REGION, SJTAG_BLOCK_SIZE) < 0) {
    HALDEN_LOG("failed (%d) to init otp device\n", ERR_GENERIC);
    return ERR_GENERIC;
  }
  // Has to come before nmx_mgr_init, which sends a DVFS command through apm_mbox straight away.
  if (apm_mbox_init(&apm_mbox) < 0) {
    HALDEN_LOG("failed (%d) to init APM mailbox\n", ERR_GENERIC);
    return ERR_GENERIC;
  }

  if (nmx_mgr_init() < 0) {
    HALDEN_LOG("failed (%d) to init NMX image manager\n", ERR_GENERIC);
    return ERR_GENERIC;
  }
  if (hux_mgr_init() < 0) {
    HALDEN_LOG("failed (%d) to init HUX image manager\n", ERR_GENERIC);
    return ERR_GENERIC;
  }

  hipc_hset* hset = hipc_hset_create();
  if (IS_ERR(hset)) {
    HALDEN_LOG("Failed (%d) to create handle set", int(PTR_ERR(hset)));
    return ERR_GENERIC;
  }

  // The managers have mapped their blocks by now, so a load or start request can't arrive ahead of
  // them.
  int rc = image_auth_srv_init(hset);
  if (rc < 0) {
    HALDEN_LOG("failed (%d) to create image auth service\n", rc);
    return rc;
  }
  rc = otp_srv_init(hset);
  if (rc < 0) {
    HALDEN_LOG("failed (%d) to create otp service\n", rc);
    return rc;
  }
  rc = sjtag_srv_init(hset);
  if (rc < 0) {
    HALDEN_LOG("failed (%d) to create sjtag service\n", rc);
    return rc;
  }
  return hipc_run_event_loop(hset);
}
