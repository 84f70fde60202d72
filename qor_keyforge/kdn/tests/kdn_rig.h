#pragma once

// What the tests of the KDN service and of the whole app share: the service's four regions over
// the KDN and system-register models and the key page, the app that runs the service alone (the
// KDN half of qor_keyforge's start-up, then its event loop), and its manifest with the engine.

#include <memory>

#include "halden/hipc.h"
#include "halden/testing.h"
#include "hw/kdn/kdn_hardware.h"
#include "hw/qor_sss/qor_sss_hardware.h"
#include "kdn/kdn.h"
#include "sss/sss_mb.h"

namespace kdn_test {

inline int kdn_app() {
  int32_t rc = sss_mb_init(kSssSfrRegion, kSssSfrSize, kSssMbRegion, kSssMbSize, kSssMbIrqName);
  if (rc < 0) return rc;
  hipc_hset* hset = hipc_hset_create();
  if (IS_ERR(hset)) return int(PTR_ERR(hset));
  rc = kdn_init(hset);
  if (rc < 0) return rc;
  return hipc_run_event_loop(hset);
}

// The KDN's models and the key page; they outlive the world that maps them.
struct KdnRegions {
  hw::kdn::KdnHardware kdn;
  std::shared_ptr<halden::testing::SharedMemory> key_page =
      halden::testing::SharedMemory::create(kKdnKeyPageSize);

  void add_kdn_regions(halden::testing::Manifest& m) {
    using halden::testing::IoRegion;
    m.regions.push_back(IoRegion{kKdnRegion, kKdnRegionSize, &kdn.kdn, nullptr});
    m.regions.push_back(IoRegion{kKdnKeyPageRegion, kKdnKeyPageSize, nullptr, key_page});
    m.regions.push_back(IoRegion{kKdnHsi2SysregRegion, kKdnHsi2SysregSize, &kdn.hsi2, nullptr});
    m.regions.push_back(IoRegion{kKdnCoreSysregRegion, kKdnCoreSysregSize, &kdn.core, nullptr});
  }
  // The key page's transient areas (boot wrapping key, plain key, derived key) are all zero.
  bool transient_areas_zero() const {
    const uint8_t* p = key_page->data() + kKdnBootKeyOffset;
    for (size_t i = 0; i < kKdnDerivedKeyOffset + 64 - kKdnBootKeyOffset; ++i)
      if (p[i]) return false;
    return true;
  }
};

// With the engine: the manifest of kdn_app.
struct KdnModels : KdnRegions {
  hw::qor_sss::QorSssHardware engine;

  halden::testing::Manifest manifest() {
    using halden::testing::IoRegion;
    halden::testing::Manifest m;
    m.regions = {IoRegion{kSssSfrRegion, kSssSfrSize, &engine.sfr, nullptr},
                 IoRegion{kSssMbRegion, kSssMbSize, &engine.mailbox, nullptr}};
    add_kdn_regions(m);
    return m;
  }
};

}  // namespace kdn_test
