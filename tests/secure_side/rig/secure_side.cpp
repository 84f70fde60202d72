#include "secure_side.h"

#include <algorithm>
#include <map>

#include "hw/phys.h"
#include "image_config.h"
#include "qor_keyforge/client_uuids.h"
#include "qor_mb/qor_mb.h"
#include "services/cdt.h"
#include "services/hwrng.h"
#include "services/smc.h"
#include "services/system_state.h"
#include "testsupport/log_lines.h"

namespace secure_side {

using halden::testing::Domain;
using halden::testing::module_path;

namespace {

constexpr Domain kCore = Domain::security_core;
constexpr uint32_t kCallTimeoutMs = 10000;  // virtual time: reached only when the chain is stuck
constexpr uint32_t kSjtagConfigured = 1u << 4;

// boot() and restart() wait for every port in an app's list, so a port added to an app belongs
// here too.
const char* const kKeyforgePorts[] = {"com.orvik.halden.hwaes", "com.orvik.halden.hwkey",
                                      "com.orvik.halden.hwiecs", "com.orvik.halden.hwkeybox",
                                      "com.orvik.halden.hwrsa"};
const char* const kQorKeyforgePorts[] = {"com.orvik.qor.keyforge.qor", "com.orvik.qor.keyforge.sss.kdn"};
const char* const kBoardkeeperPorts[] = {mailbox_relay::kImagePort, mailbox_relay::kOtpPort,
                                         mailbox_relay::kSjtagPort};

}  // namespace

// Sets the models before any app runs, since the apps read them during start-up. The scripts are
// reached through free functions, not members, so they are reset to keep one rig's settings out of
// the next.
SecureSide::SecureSide(Settings s) : settings(s) {
  // A fixed pattern that makes derived keys repeatable: 11, 40, 69 and so on, wrapping at 256, so
  // byte 9 is 272 - 256 = 16.
  for (size_t i = 0; i < derivation_memory.size(); ++i) derivation_memory[i] = uint8_t(29 * i + 11);
  // The fleet software key in the ROM heap, which unwraps the opaque slots' keys.
  for (uint32_t i = 0; i < 8; ++i) keyforge_board.rom_heap.store32(0x708 + 4 * i, 0x01020304u * (i + 1));
  boardkeeper_board.sjtag_cfg.store32(4, s.sjtag_configured ? kSjtagConfigured : 0);
  sysregs.set_lcs(s.lcs);
  dev_otp.set_committed_version(s.committed_version);
  chip.set_sjtag_allowed(s.sjtag_allowed);
  cdt_script().reset();
  system_state_script().reset();
  system_state_script().set_flag(1, 1);  // the platform asks for the KAK hand-over to the chip
  hwrng_script().reset();
}

// The apps end first, because they may still reach the registered memory.
SecureSide::~SecureSide() {
  shut_down();
  hw::phys_unregister(kDerivationMemory);
  for (const auto& body : bodies_) hw::phys_unregister(body.first);
}

// Records the outcome and hands `ok` back, so boot() can log a step and test it in one expression.
bool SecureSide::step(const std::string& what, bool ok) {
  steps_.push_back({what, ok, world.now_ns()});
  return ok;
}

std::string SecureSide::failure() const {
  for (const BootStep& s : steps_)
    if (!s.ok) return s.what + " did not come up";
  return "";
}

bool SecureSide::boot() {
  if (!step("1024 bytes of physical memory at 0x800",
            hw::phys_register(kDerivationMemory, derivation_memory.data(), derivation_memory.size())))
    return false;
  world.start_app("smc", smc_service_uuid(), smc_service_main);
  world.start_app("cdt", cdt_service_uuid(), cdt_service_main);
  world.start_app("system-state", system_state_service_uuid(), system_state_service_main);
  world.start_app("hwrng", hwrng_service_uuid(), hwrng_service_main);
  bool up = true;
  for (const char* port : {kSmcServicePort, kCdtServicePort, kSystemStatePort, kHwrngPort})
    up = world.wait_port(port) && up;
  if (!step("secure-world services: SMC, CDT flags, system state, random numbers", up)) return false;
  for (services::CoreService* s : std::initializer_list<services::CoreService*>{&sysregs, &slc, &dev_otp})
    up = s->start(world) != 0 && up;
  if (!step("security-core services: dev/sysregs, dev/slc, dev/otp", up)) return false;
  if (!step("Brenn chip proxy " + std::string(brenn_chip::kPort), chip.start(world) != 0)) return false;
  world.wait_idle();

  up = qor_keyforge_port.start(world);
  for (const char* port : kQorKeyforgePorts) up = up && world.wait_port(kCore, port);
  if (!step("qor_keyforge with dev/ssmt", up)) return false;
  boardkeeper = world.load_module(kCore, module_path("boardkeeper.so"), "boardkeeper",
                                  kQorKeyforgeBoardkeeperUuid, boardkeeper_board.manifest());
  up = boardkeeper != 0;
  for (const char* port : kBoardkeeperPorts) up = up && world.wait_port(kCore, port);
  if (!step("boardkeeper", up)) return false;
  keyforge =
      world.load_module(module_path("keyforge.so"), "keyforge", kKeyforgeUuid, keyforge_board.manifest());
  up = keyforge != 0;
  for (const char* port : kKeyforgePorts) up = up && world.wait_port(port);
  if (!step("keyforge", up)) return false;

  relay.emplace(world, qor_mb_relay_uuid);
  wkv_relay =
      world.start_app("wkv-relay", wkv_relay_uuid(), [this] { return wkv_relay_main(*relay, &wkv_record); });
  if (!step("mailbox relay and wkv relay " + std::string(kWkvRelayPort), world.wait_port(kWkvRelayPort)))
    return false;
  return world.wait_idle();
}

// Finds the app by comparing its id with the three members, which has to happen before the id
// changes. Any other id, such as the wkv relay's, matches no list and gives false with nothing
// stopped.
bool SecureSide::restart(AppId& app) {
  std::vector<std::pair<Domain, const char*>> ports;
  if (app == qor_keyforge)
    for (const char* p : kQorKeyforgePorts) ports.push_back({kCore, p});
  if (app == boardkeeper)
    for (const char* p : kBoardkeeperPorts) ports.push_back({kCore, p});
  if (app == keyforge)
    for (const char* p : kKeyforgePorts) ports.push_back({Domain::secure_world, p});
  if (ports.empty() || !world.stop_app(app)) return false;
  AppId fresh = world.restart_app(app);
  if (fresh == 0) return false;
  // Stored before the ports are awaited, so the caller's member names the new instance even if a
  // port fails to appear.
  app = fresh;
  for (const auto& [domain, port] : ports)
    if (!world.wait_port(domain, port)) return false;
  return world.wait_idle();
}

Received SecureSide::call(const uuid_t& client, const char* port, const Bytes& request) {
  // Built with an explicit length, so zero bytes inside the UUID do not cut the key short.
  std::string key(reinterpret_cast<const char*>(client.bytes), sizeof client.bytes);
  auto it = clients_.find(key);
  if (it == clients_.end()) it = clients_.emplace(key, &world.client(client)).first;
  halden::testing::Client& c = *it->second;
  handle_t chan = c.connect(port);
  // A refused connection comes back as the reply's status, with no bytes.
  if (chan < 0) return Received{chan, {}, {}};
  Received r = c.call(chan, request, {}, kCallTimeoutMs);
  c.close(chan);
  world.wait_idle();
  return r;
}

// Needs a successful boot(), since `relay` is empty before that.
mailbox_relay::Reply SecureSide::mailbox(const char* port, const mailbox_relay::Request& request) {
  mailbox_relay::Reply r = relay->call(port, request, kCallTimeoutMs);
  world.wait_idle();  // what follows the reply (a reconnect, an unmap) is done
  return r;
}

mailbox_relay::Reply SecureSide::send_image(uint32_t command, const Image& image, uint64_t address) {
  for (auto it = bodies_.begin(); it != bodies_.end(); ++it) {
    if (it->first != address) continue;
    hw::phys_unregister(address);
    bodies_.erase(it);
    break;
  }
  // The memory reaches as far as the firmware region the header configures, which boardkeeper
  // clears past the body.
  Bytes& body = bodies_.emplace_back(address, image.body).second;
  body.resize(std::max<size_t>(body.size(), image_config_fw_size(image.header)));
  hw::phys_register(address, body.data(), body.size());
  halden::testing::SharedBuffer page = relay->header_page(image.header);
  mailbox_relay::Reply r =
      mailbox(mailbox_relay::kImagePort, {.command = command,
                                          .args = {0, 0, uint32_t(address), uint32_t(address >> 32)},
                                          .memref = page.handle});
  relay->release(page);
  return r;
}

uint32_t SecureSide::register_boot_diary(const std::vector<DiaryRow>& rows) {
  std::vector<mailbox_relay::DiaryEntry> entries;
  for (size_t i = 0; i < rows.size(); ++i) {
    mailbox_relay::DiaryEntry e;
    // Copies at most four characters: "BL31" fills the field, "BL2" sets only its first three
    // bytes.
    std::copy_n(rows[i].type.begin(), std::min<size_t>(4, rows[i].type.size()), e.type.begin());
    e.min_version = rows[i].min_version;
    e.version = rows[i].version;
    // Row 0 gets a hash of 0x40 bytes, row 1 of 0x41, so rows can be told apart.
    e.key_hash.fill(uint8_t(0x40 + i));
    entries.push_back(e);
  }
  halden::testing::SharedBuffer page = relay->diary_page(entries);
  mailbox_relay::Reply r =
      mailbox(mailbox_relay::kImagePort,
              {.command = 170, .args = {0, 0, uint32_t(entries.size())}, .memref = page.handle});
  relay->release(page);
  // 0xFFFFFFFF stands for a reply that does not answer command 170, to keep it apart from a status
  // of 0.
  return r.answers(170) ? r.rsp.status : 0xFFFFFFFFu;
}

std::vector<halden::testing::Leak> SecureSide::shut_down() {
  world.wait_idle();
  if (keyforge != 0) world.stop_app(keyforge);
  return world.shutdown();
}

bool SecureSide::logged(const char* tag, const std::string& text) const {
  return testsupport::has_log_line(world.logs(), tag, text);
}

// Counts over the whole log so far; to detect new lines, compare with a count taken earlier.
size_t SecureSide::log_count(const char* tag, const std::string& text) const {
  return testsupport::count_log_lines(world.logs(), tag, text);
}

}  // namespace secure_side
