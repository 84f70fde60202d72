#pragma once

// The secure side the OTP service runs in, for its tests and its fuzzer: boardkeeper on its board
// (board.h) in the security core, its outside services ("dev/sysregs", "dev/slc", "dev/otp"),
// qor_keyforge on the engine model with "dev/ssmt", the Brenn chip stand-in, and the mailbox relay
// stand-in that feeds "com.orvik.qor.otp", and "image-manager-port" for the boot diary whose
// versions give the rollback versions. Physical memory at 0x800 holds the 1024 bytes the
// versioned derivation hashes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "boardkeeper_main.h"
#include "halden/testing.h"
#include "hw/phys.h"
#include "image/image_auth_srv.h"
#include "kdn_rig.h"
#include "keyforge_client/keyforge_client.h"
#include "keyforge_main.h"
#include "lcs.h"
#include "otp/otp.h"
#include "otp_srv/otp_srv.h"
#include "qor_keyforge/client_uuids.h"
#include "qor_mb/qor_mb.h"
#include "services/brenn_chip.h"
#include "services/mailbox_relay.h"
#include "services/otp.h"
#include "services/slc.h"
#include "services/ssmt.h"
#include "services/sysregs.h"

namespace otp_test {

using halden::testing::AppId;
using halden::testing::Domain;
using halden::testing::SharedBuffer;
using halden::testing::World;
using Bytes = std::vector<uint8_t>;

inline constexpr Domain kCore = Domain::security_core;
inline constexpr uint64_t kDerivationMemory = 0x800;

// A boot-diary row: its type, minimum rollback version and rollback version.
struct DiaryRow {
  const char* type;  // "BL2" and the like; a three-letter type ends in a zero byte
  uint32_t min_version, version;
};

// The six boot-image types whose rollback versions give the device's.
inline const char* const kRollbackTypes[] = {"EPBL", "BL31", "LDFW", "TZSW", "BL2", "OBL"};

struct OtpChain {
  bktest::Board board;
  kdn_test::KdnModels qor_sss;  // qor_keyforge's engine model and key-derivation-node blocks
  services::SysregsService sysregs;
  services::SlcService slc;
  services::OtpService dev_otp;
  services::SsmtService ssmt;
  brenn_chip::BrennChip chip;
  std::array<uint8_t, 1024> derivation_memory{};
  World world;
  AppId qor_keyforge = 0, boardkeeper = 0;
  std::optional<mailbox_relay::MailboxRelay> relay;

  // Starts everything in order; false (with the reason in world.logs()) when a port is missing.
  bool boot() {
    lcs_state = 0;
    lcs_known = false;
    for (size_t i = 0; i < derivation_memory.size(); ++i) derivation_memory[i] = uint8_t(7 * i + 3);
    if (!hw::phys_register(kDerivationMemory, derivation_memory.data(), derivation_memory.size()))
      return false;
    for (services::CoreService* s :
         std::initializer_list<services::CoreService*>{&sysregs, &slc, &dev_otp, &ssmt})
      bktest::start_service(*s, world);
    chip.start(world);
    qor_keyforge = world.start_app(kCore, "qor_keyforge", halden::testing::uuid_of(0x51), qor_keyforge_main,
                                   qor_sss.manifest());
    if (!world.wait_port(kCore, KEYFORGE_QOR_PORT)) return false;
    boardkeeper = world.start_app(kCore, "boardkeeper", kQorKeyforgeBoardkeeperUuid, boardkeeper_main,
                                  board.manifest());
    if (!world.wait_port(kCore, OTP_SRV_PORT)) return false;
    relay.emplace(world, qor_mb_relay_uuid);
    return true;
  }

  mailbox_relay::Reply otp_call(mailbox_relay::Request request) {
    mailbox_relay::Reply r = relay->call(mailbox_relay::kOtpPort, request);
    world.wait_idle();  // what follows the reply (a reconnect, an unmap) is done
    return r;
  }

  // Registers the rows through command 170. All ten registered rows are written (the last one
  // repeated), so no row of an earlier registration survives.
  uint32_t register_rows(std::vector<DiaryRow> rows) {
    while (rows.size() < 10) rows.push_back(rows.back());
    std::vector<mailbox_relay::DiaryEntry> entries;
    for (size_t i = 0; i < rows.size(); ++i) {
      mailbox_relay::DiaryEntry e;
      std::copy_n(rows[i].type, std::min<size_t>(4, std::char_traits<char>::length(rows[i].type)),
                  e.type.begin());
      e.min_version = rows[i].min_version;
      e.version = rows[i].version;
      e.key_hash.fill(uint8_t(0x40 + i));
      entries.push_back(e);
    }
    SharedBuffer page = relay->diary_page(entries);
    mailbox_relay::Reply r =
        relay->call(mailbox_relay::kImagePort,
                    {.command = 170, .args = {0, 0, uint32_t(entries.size())}, .memref = page.handle});
    relay->release(page);
    return r.status == 0 ? r.rsp.status : 0xFFFFFFFFu;
  }

  // The running version `running`: TZSW at it, the other five of the six types above it, and an
  // APBL row, which never counts.
  uint32_t register_running_version(uint32_t running) {
    std::vector<DiaryRow> rows;
    for (const char* type : kRollbackTypes)
      rows.push_back({type, 0, std::string(type) == "TZSW" ? running : running + 1});
    rows.push_back({"APBL", 0, 0});
    return register_rows(rows);
  }
};

}  // namespace otp_test
