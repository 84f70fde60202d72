#pragma once

// The OTP service's board for tests and the fuzzer: the app as boardkeeper's start-up runs it for
// this service, "dev/otp" answering the committed rollback version, and the registration of boot
// images whose versions give the rollback versions.

#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "halden/hipc.h"
#include "halden/testing.h"
#include "image/image_auth_srv.h"
#include "image/img_type.h"
#include "otp/otp.h"
#include "otp_srv/otp_srv.h"
#include "services/scripted_service.h"

namespace otp_test {

using halden::testing::World;

inline constexpr halden::testing::Domain kCore = halden::testing::Domain::security_core;
inline const uuid_t kBoardkeeperUuid = halden::testing::uuid_of(0xB4);

// What boardkeeper's start-up does for this service, then the event loop.
inline int otp_app() {
  int rc = otp_dev_init();
  if (rc < 0) return rc;
  open_keyforge_session();
  hipc_hset* hset = hipc_hset_create();
  if (IS_ERR(hset)) return static_cast<int>(PTR_ERR(hset));
  rc = otp_srv_init(hset);
  if (rc < 0) return rc;
  return hipc_run_event_loop(hset);
}

// "dev/otp": {u32 1} -> {u32 0, i32 committed rollback version}.
class CommittedVersionService {
 public:
  void start(World& world) {
    world.start_app(kCore, "dev/otp", halden::testing::uuid_of(0xD0), [this] {
      return services::serve_port("dev/otp", 16, faults_, [this](std::span<const uint8_t>) {
        std::lock_guard<std::mutex> lock(mu_);
        services::Bytes r;
        services::append_le32(r, 0);
        services::append_le32(r, uint32_t(value_));
        return r;
      });
    });
    world.wait_port(kCore, "dev/otp");
  }
  void answer(int32_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = value;
  }

 private:
  std::mutex mu_;
  int32_t value_ = 0;
  services::ReplyFaults faults_;
};

// One AP boot diary entry, and the six boot-image types whose versions give the running version.
struct DiaryRow {
  uint32_t type, min_version, version;
};
inline const uint32_t kRollbackTypes[] = {IMG_MAGIC_EPBL, IMG_MAGIC_BL31, IMG_MAGIC_LDFW,
                                          IMG_MAGIC_TZSW, IMG_MAGIC_BL2,  IMG_MAGIC_OBL};

// Registers `rows` into the image-type table as command 170 does. All ten rows are written (the
// last one repeated), so no row of an earlier registration survives.
inline void register_rows(std::vector<DiaryRow> rows) {
  while (rows.size() < IMG_TYPE_REGISTERED_CNT) rows.push_back(rows.back());
  std::vector<uint8_t> diary(rows.size() * sizeof(ap_boot_diary_entry));
  for (size_t i = 0; i < rows.size(); ++i) {
    ap_boot_diary_entry e{rows[i].type, rows[i].min_version, rows[i].version, {}};
    std::memset(e.pk_hash, 0x40 + int(i), sizeof e.pk_hash);
    std::memcpy(diary.data() + i * sizeof e, &e, sizeof e);
  }
  img_type_register_diary(diary.data(), uint32_t(rows.size()));
}

// The running version `running`: TZSW at it, the other five of the six types above it.
inline void register_running_version(uint32_t running) {
  std::vector<DiaryRow> rows;
  for (uint32_t type : kRollbackTypes)
    rows.push_back({type, 0, type == IMG_MAGIC_TZSW ? running : running + 1});
  rows.push_back({IMG_MAGIC_APBL, 0, 0});  // not one of the six: it never lowers the version
  register_rows(rows);
}

}  // namespace otp_test
