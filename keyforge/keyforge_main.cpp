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

  rc = add_port(hset, kHwaesPort);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Failed (%d) to initialize HWAES service\n", rc);
    return rc;
  }

  // The key service's slot table is installed here once that service is built.

  rc = add_port(hset, kHwkeyPort);
  if (rc != NO_ERROR) halden_log("hwkey_srv", __LINE__, "failed (%d) to start HWKEY service\n", rc);

  rc = add_port(hset, kHwiecsPort);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Failed (%d) to initialize IECS service\n", rc);
    return rc;
  }
  rc = add_port(hset, kHwkeyboxPort);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Failed (%d) to initialize Keybox service\n", rc);
    return rc;
  }
  rc = add_port(hset, kHwrsaPort);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Failed (%d) to initialize HWRSA service\n", rc);
    return rc;
  }

  return hipc_run_event_loop(hset);
}
