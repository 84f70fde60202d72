// The key service of keyforge on the stand-ins of its outside services: secure apps read their
// key slots, obtain opaque tokens and derive keys from the hardware root key; the keystore KAK
// reaches the chip once per boot. (Keys bound to rollback versions come from the security core: the
// secure-side scenario's.)

#include <string>

#include "halden/testing.h"
#include "keyforge_board.h"
#include "scenario.h"
#include "services/brenn_chip.h"
#include "services/cdt.h"
#include "services/hwrng.h"
#include "services/smc.h"
#include "services/system_state.h"

using namespace halden::testing;
using namespace keyforge_board;

namespace {

using Bytes = std::vector<uint8_t>;

// The identities the clients connect under. The checks below show the key service treating the
// same request differently depending on which of them asks.
const uuid_t kKeystore = {
    {0xa6, 0xdc, 0xff, 0x65, 0x92, 0x24, 0x13, 0x8d, 0x09, 0xe0, 0xba, 0x5e, 0x0a, 0x8d, 0x2c, 0x05}};
const uuid_t kAppLoader = {
    {0x39, 0xed, 0x47, 0x60, 0xcf, 0x9f, 0xf9, 0x6f, 0x0f, 0x09, 0x63, 0xec, 0xe1, 0x66, 0x58, 0xd0}};
const uuid_t kClientK2 = {
    {0x30, 0xea, 0xd3, 0xf5, 0x0d, 0xa8, 0x8d, 0xd1, 0x68, 0xeb, 0x14, 0x9e, 0x48, 0x87, 0x7f, 0x1d}};

// A request is five little-endian words, 20 bytes, followed by the slot name without a terminating
// NUL; a 3-character name gives 23 bytes.
Bytes keyslot(const std::string& id) {
  Bytes b;
  for (uint32_t w : {0u, 1u, 0u, 0u, 0u}) put32(b, w);
  b.insert(b.end(), id.begin(), id.end());
  return b;
}

// Same layout as a slot request, but the words differ and the derivation context takes the place
// of the name.
Bytes derive(const std::string& context) {
  Bytes b;
  for (uint32_t w : {2u, 2u, 0u, 1u, 0u}) put32(b, w);
  b.insert(b.end(), context.begin(), context.end());
  return b;
}

}  // namespace

SIM_SCENARIO(hwkey_keys, "hwkey-keys",
             "secure apps read key slots, obtain tokens and derive keys; the KAK reaches the chip once") {
  // Locals are destroyed in reverse order, so the world goes before the board and the chip that
  // its apps work with.
  brenn_chip::BrennChip chip;
  Board board;
  World world;
  cdt_script().reset();
  system_state_script().reset();
  hwrng_script().reset();
  // Has to follow the reset above, which would otherwise undo it, and to precede the start of the
  // services.
  system_state_script().set_flag(1, 1);  // the chip waits for its KAK
  // Fills eight consecutive words, 0x708 to 0x724, with distinct non-zero values: 0x01020304,
  // 0x02040608 and so on up to 0x08101820.
  for (uint32_t i = 0; i < 8; ++i) board.rom_heap.store32(0x708 + 4 * i, 0x01020304u * (i + 1));

  world.start_app("smc", smc_service_uuid(), smc_service_main);
  world.start_app("cdt", cdt_service_uuid(), cdt_service_main);
  world.start_app("system-state", system_state_service_uuid(), system_state_service_main);
  world.start_app("hwrng", hwrng_service_uuid(), hwrng_service_main);
  chip.start(world);
  AppId app = world.load_module(module_path("keyforge.so"), "keyforge", uuid_of(0x4b), board.manifest());
  // The port is waited for only if the module loaded.
  if (!report.check(app != 0 && world.wait_port("com.orvik.halden.hwkey"),
                    "keyforge serves the key service")) {
    world.shutdown();
    return;
  }

  Client& keystore = world.client(kKeystore);
  handle_t ks = keystore.connect("com.orvik.halden.hwkey");
  Received kak1 = keystore.call(ks, keyslot("com.orvik.halden.vaultry.kak"));
  Received kak2 = keystore.call(ks, keyslot("com.orvik.halden.vaultry.kak"));
  // The key follows a 20-byte reply header. The min keeps the iterator inside a short reply,
  // leaving `kak` empty.
  Bytes kak(kak1.bytes.begin() + std::min<long>(20, long(kak1.bytes.size())), kak1.bytes.end());
  // get32 gives 0 when the reply is too short to hold the word, which looks like success, so the
  // size test is needed beside it.
  report.check(get32(kak1.bytes, 8) == 0 && kak.size() == 32, "the keystore reads its 32-byte KAK");
  report.check(kak2.bytes == kak1.bytes, "the KAK is the same at every read");
  report.check(chip.kak().has_value() && *chip.kak() == kak, "the chip holds the KAK");
  // Counted after both reads, so a second hand-over caused by the second read would show as 2.
  size_t handed = 0;
  for (const auto& r : chip.requests()) handed += r.app_id == 2;
  report.check(handed == 1, "the KAK went to the chip once (%zu)", handed);

  Client& loader = world.client(kAppLoader);
  handle_t ld = loader.connect("com.orvik.halden.hwkey");
  Received token = loader.call(ld, keyslot("com.orvik.halden.apploader.encrypt.key.1"));
  // 52 bytes are the 20-byte header and a 32-byte token ending in NUL. The size test comes first
  // and also guards the loop, which stops at the first zero byte.
  bool well_formed = token.bytes.size() == 52 && token.bytes[51] == 0;
  for (size_t i = 20; well_formed && i < 51; ++i) well_formed = token.bytes[i] != 0;
  report.check(get32(token.bytes, 8) == 0 && well_formed, "the app loader gets a token of 31 non-zero bytes");
  Received again = loader.call(ld, keyslot("com.orvik.halden.apploader.encrypt.key.1"));
  report.check(get32(again.bytes, 8) == 6, "a second token for the slot is refused while the first lives");
  // Sent while the loader's token is still live, yet the answer is 5 and not 6: the caller's
  // identity decides here, not the slot being taken.
  Received stolen = keystore.call(ks, keyslot("com.orvik.halden.apploader.encrypt.key.1"));
  report.check(get32(stolen.bytes, 8) == 5, "the keystore cannot read the app loader's slot");
  loader.close(ld);
  // Lets keyforge notice the closed channel and free the slot; reconnecting at once could still
  // meet the old token.
  world.wait_idle();
  ld = loader.connect("com.orvik.halden.hwkey");
  Received fresh = loader.call(ld, keyslot("com.orvik.halden.apploader.encrypt.key.1"));
  report.check(get32(fresh.bytes, 8) == 0 && fresh.bytes != token.bytes,
               "after its channel closed the slot issues a new token");

  Client& k2 = world.client(kClientK2);
  handle_t c2 = k2.connect("com.orvik.halden.hwkey");
  Received d1 = k2.call(c2, derive("sealing key"));
  Received d2 = k2.call(c2, derive("sealing key"));
  // The same context from another identity, so the caller is the only thing that differs.
  Received other = keystore.call(ks, derive("sealing key"));
  // The 11 characters of "sealing key" bring back 11 derived bytes after the 20-byte header.
  report.check(get32(d1.bytes, 8) == 0 && d1.bytes.size() == 20 + 11 && d1.bytes == d2.bytes,
               "a plain derivation is stable for its client");
  report.check(get32(other.bytes, 8) == 0 && other.bytes != d1.bytes, "and bound to the client's identity");
  // Every channel is closed before the leak check, which expects nothing to remain at shutdown.
  keystore.close(ks);
  loader.close(ld);
  k2.close(c2);
  check_no_leaks(world, report);
}
