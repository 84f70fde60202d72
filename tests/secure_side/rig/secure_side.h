#pragma once

// The whole secure side in one World, as the device runs it: keyforge in the application
// processor's secure world; qor_keyforge and boardkeeper on the security core; the outside services
// of both; the Brenn chip stand-in, which both processors reach; the security core's mailbox relay,
// which feeds boardkeeper's ports; and the wkv relay, which carries keyforge's key-service requests
// to boardkeeper's OTP port through that mailbox relay. The three apps are loaded as their modules,
// so that a restart starts an app afresh, statics and all.
//
//   secure_side::SecureSide side;
//   ASSERT_TRUE(side.boot()) << side.failure();
//   side.register_rollback_rows({{"TZSW", 0, 6}, ...});                  // command 170
//   Received r = side.call(kClientK3Uuid, "com.orvik.halden.hwkey", request);
//   side.restart(side.boardkeeper);
//
// The models and stand-ins are members declared before the World, so that they outlive the apps.
// CMake target: `secure_side_rig` (it depends on the three app modules).

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "halden/testing.h"
#include "qor_keyforge_port.h"
#include "requests.h"
#include "services/brenn_chip.h"
#include "services/mailbox_relay.h"
#include "services/otp.h"
#include "services/slc.h"
#include "services/sysregs.h"
#include "services/wkv_relay.h"
#include "sss_board.h"

namespace secure_side {

using Bytes = std::vector<uint8_t>;
using halden::testing::AppId;
using halden::testing::Received;

inline const uuid_t kKeyforgeUuid = halden::testing::uuid_of(0x4b);

// The 1024 bytes of physical memory that second-version derivations hash.
inline constexpr uint64_t kDerivationMemory = 0x800;

// How the board and the outside services start.
struct Settings {
  uint32_t lcs = 3;
  int32_t committed_version = 4;  // what "dev/otp" reports
  bool sjtag_configured = true;   // the secure-JTAG configuration block's bit
  bool sjtag_allowed = true;      // the Brenn chip's answer to boardkeeper's start-up
};

// An entry of the AP boot diary of command 170.
struct DiaryRow {
  std::string type;  // "BL2", "OBL", "BL31", "LDFW", "TZSW", "APBL", "EPBL"
  uint32_t min_version = 0;
  uint32_t version = 0;
};

// One boot step as boot() takes it: what started, whether it came up, and the virtual time then.
struct BootStep {
  std::string what;
  bool ok = false;
  int64_t at_ns = 0;
};

class SecureSide {
 public:
  explicit SecureSide(Settings settings = {});
  ~SecureSide();
  SecureSide(const SecureSide&) = delete;
  SecureSide& operator=(const SecureSide&) = delete;

  // Boots in order: the outside services and the Brenn chip (boardkeeper's start-up asks the chip
  // in LCS 3 with secure JTAG configured), qor_keyforge with "dev/ssmt", boardkeeper, keyforge,
  // then the mailbox relay and the wkv relay. Stops at the first step that does not come up (failure() names
  // it).
  bool boot();
  const std::vector<BootStep>& boot_steps() const { return steps_; }
  std::string failure() const;

  // Stops an app of the three and starts it afresh (its module loaded again); true once its ports
  // are served again. `app` is updated to the new instance.
  bool restart(AppId& app);

  // One request of a secure-world client on a fresh channel, closed afterwards; the chain has
  // settled when it returns.
  Received call(const uuid_t& client, const char* port, const Bytes& request);
  // One mailbox request to a boardkeeper port through the mailbox relay.
  mailbox_relay::Reply mailbox(const char* port, const mailbox_relay::Request& request);
  // Commands 1, 50 and 90: the image's body placed at `address` of physical memory (kept there for
  // the rig's life) in memory as large as the firmware region its header configures, its header
  // page shared read-only.
  mailbox_relay::Reply send_image(uint32_t command, const Image& image, uint64_t address);
  // Command 170 with these rows (each with its own key hash), as one diary page; the mailbox status.
  uint32_t register_boot_diary(const std::vector<DiaryRow>& rows);

  // Ends every app (keyforge first, so that it leaves while its peers are up) and lists the leaks.
  std::vector<halden::testing::Leak> shut_down();
  // Some log line of `tag` has a text that begins with `text`.
  bool logged(const char* tag, const std::string& text) const;
  size_t log_count(const char* tag, const std::string& text) const;

  const Settings settings;

  // The models and the outside services of both processors.
  brenn_chip::BrennChip chip;
  keyforge_board::Board keyforge_board;
  bktest::QorKeyforgePort qor_keyforge_port;  // qor_keyforge's engine and KDN blocks, and "dev/ssmt"
  bktest::Board boardkeeper_board;
  services::SysregsService sysregs;
  services::SlcService slc;
  services::OtpService dev_otp;
  std::array<uint8_t, 1024> derivation_memory{};
  WkvRelayRecord wkv_record;  // keyforge's key-service requests, as the wkv relay forwarded them

  halden::testing::World world;
  std::optional<mailbox_relay::MailboxRelay> relay;
  AppId& qor_keyforge = qor_keyforge_port.app;
  AppId boardkeeper = 0, keyforge = 0, wkv_relay = 0;

 private:
  bool step(const std::string& what, bool ok);
  std::vector<BootStep> steps_;
  std::list<std::pair<uint64_t, Bytes>> bodies_;             // image bodies in physical memory, by address
  std::map<std::string, halden::testing::Client*> clients_;  // by UUID bytes
};

}  // namespace secure_side
