#define LOG_TAG "keyforge_srv"

#include "keyforge_main.h"

#include "crypto/sss/sss.h"
#include "halden/hipc.h"
#include "halden/log.h"
#include "ports.h"

namespace {

constexpr uint32_t kNoChannelLimit = 0;

int add_port(hipc_hset* hset, const keyforge_port& p) {
  return hipc_add_service(hset, &p.port, 1, kNoChannelLimit, p.ops);
}

// Registers a port whose failure ends start-up.
int add_required_port(hipc_hset* hset, const keyforge_port& p, const char* service) {
  int rc = add_port(hset, p);
  if (rc != NO_ERROR) HALDEN_LOG("Failed (%d) to initialize %s service\n", rc, service);
  return rc;
}

}  // namespace

int keyforge_main() {
  hipc_hset* hset = hipc_hset_create();
  if (IS_ERR(hset)) {
    int rc = int(PTR_ERR(hset));
    HALDEN_LOG("hipc_hset_create failed (%d)\n", rc);
    return rc;
  }

  // The driver comes up before any port exists, so no request reaches the engine before it.
  int rc = sss_init();
  if (rc != NO_ERROR) {
    HALDEN_LOG("%s: failed (%d) to init Crypto block\n", "main", rc);
    return rc;
  }

  rc = add_required_port(hset, kHwaesPort, "HWAES");
  if (rc != NO_ERROR) return rc;

  hwkey_boot_scope key_service;  // the slot table, for as long as the app runs

  rc = add_port(hset, kHwkeyPort);
  if (rc != NO_ERROR) halden_log("hwkey_srv", __LINE__, "failed (%d) to start HWKEY service\n", rc);

  rc = add_required_port(hset, kHwiecsPort, "IECS");
  if (rc != NO_ERROR) return rc;
  rc = add_required_port(hset, kHwkeyboxPort, "Keybox");
  if (rc != NO_ERROR) return rc;
  rc = add_required_port(hset, kHwrsaPort, "HWRSA");
  if (rc != NO_ERROR) return rc;

  return hipc_run_event_loop(hset);
}
