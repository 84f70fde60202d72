// The secure side as one system: the outside services and the Brenn chip come up first, then
// qor_keyforge, boardkeeper (which asks the chip about secure JTAG in LCS 3), keyforge and the two
// relays. The AP side then has boardkeeper authenticate and load an NMX and a Hux image, registers
// its boot diary, raises and locks the anti-rollback counters and provisions the key shared with
// the Brenn chip; secure apps get a versioned key, exchange IECS cryptograms, unwrap a keybox and run
// AES-GCM under an opaque key, keyforge's key-service requests answered by boardkeeper and
// qor_keyforge. Each step is printed with its virtual time; a summary says what each app served.

#include "secure_side.h"

#include <cstring>
#include <map>
#include <string>

#include "client_uuids.h"
#include "hw/fault.h"
#include "mailbox_status.h"
#include "output.h"
#include "scenario.h"

using namespace secure_side;

namespace {

// The AP's boot diary: the six types whose least version is the running rollback version, and APBL.
const DiaryRow kDiary[] = {{"BL2", 1, 3},  {"OBL", 1, 3},  {"BL31", 2, 4}, {"LDFW", 1, 3},
                           {"TZSW", 2, 4}, {"EPBL", 0, 5}, {"APBL", 0, 2}};

// There are two layers of status. A nonzero relay status means that no response came back, so
// boardkeeper's own status is looked at only when the relay reports 0.
std::string mailbox_status(const mailbox_relay::Reply& r) {
  if (r.status != 0) return "no reply (" + std::to_string(r.status) + ")";
  return mailbox_status_name(r.rsp.status);
}

// boardkeeper's mailbox commands by name.
const std::map<uint32_t, const char*> kCommands = {{50, "load NMX"},
                                                   {51, "NMX control"},
                                                   {90, "load Hux"},
                                                   {91, "Hux control"},
                                                   {170, "boot diary"},
                                                   {81, "raise counters"},
                                                   {83, "provision pre-shared key"},
                                                   {84, "key provisioning (wkv)"},
                                                   {88, "read counter 1"}};

// A command without an entry in the table is shown by its number, so the summary still lists it.
std::string command_name(uint32_t command) {
  auto it = kCommands.find(command);
  return it != kCommands.end() ? it->second : "command " + std::to_string(command);
}

// keyforge's requests by port, as the scenario sends them.
struct Tally {
  std::map<std::string, size_t> by_port;
  // Counts the request before sending it, so a refused or failed one is in the tally too. A port
  // seen for the first time starts from zero.
  Received call(SecureSide& side, const uuid_t& who, const char* port, const Bytes& request) {
    ++by_port[port];
    return side.call(who, port, request);
  }
};

}  // namespace

SIM_SCENARIO(secure_side_system, "secure-side",
             "keyforge, qor_keyforge, boardkeeper, the Brenn chip and the relays as one system") {
  SecureSide side;
  // The steps are reported before the result is acted on, so a failed boot still shows which step
  // broke. Nothing after this point can work without the booted apps.
  const bool booted = side.boot();
  for (const BootStep& s : side.boot_steps())
    report.check(s.ok, "%s  boot: %s", sim::since_start(s.at_ns, true).c_str(), s.what.c_str());
  if (!booted) return;
  report.note("virtual time moves only while an app sleeps or waits for a time-out");
  // Reads the clock at each call, so a line carries the time after its step has finished.
  auto now = [&] { return sim::since_start(side.world.now_ns(), true); };

  // ---- The AP side through the mailbox relay ----
  const Image nmx = build_image({"magic=NMXF", "key=" + trusted_key_pem("nmxf"), "body_len=65536",
                                 "nmx.load_addr=0x80000000", "nmx.region_start=0x7FF00000",
                                 "nmx.fw_size=0x10000", "nmx.version=1", "nmx.prot_level=1"});
  // The address passed here is the same as the load address in the image header, and the command
  // is the one the reply is matched against below.
  mailbox_relay::Reply r = side.send_image(50, nmx, 0x80000000);
  // Status 0 counts only if the reply also belongs to command 50; the later mailbox steps check
  // both in the same way.
  report.check(r.answers(50) && r.rsp.status == 0,
               "%s  NMX image with a body of %s authenticated and loaded: %s", now().c_str(),
               sim::count(nmx.body.size(), "byte").c_str(), mailbox_status(r).c_str());
  const Image hux = build_image({"magic=HUX", "key=" + trusted_key_pem("hux"), "body_len=16384",
                                 "hux.load_addr=0x90000000", "hux.fw_size=0x10000", "hux.bl_offset=64",
                                 "hux.bl_len=128", "cfg_bytes.64=" + std::string(256, 'e')});
  r = side.send_image(90, hux, 0x90000000);
  report.check(r.answers(90) && r.rsp.status == 0,
               "%s  Hux image with a body of %s authenticated and loaded: %s", now().c_str(),
               sim::count(hux.body.size(), "byte").c_str(), mailbox_status(r).c_str());
  // Starting comes after loading: both images were authenticated above, and argument 1 asks for
  // the start.
  for (uint32_t control : {51u, 91u}) {
    r = side.mailbox(mailbox_relay::kImagePort, {.command = control, .args = {1}});  // start
    report.check(r.answers(control) && r.rsp.status == 0, "%s  %s started: %s", now().c_str(),
                 control == 51 ? "NMX" : "Hux", mailbox_status(r).c_str());
  }

  // This call gives the bare mailbox status and not a relay reply, so it is named directly without
  // the relay check.
  const uint32_t diary = side.register_boot_diary({std::begin(kDiary), std::end(kDiary)});
  report.check(diary == 0, "%s  AP boot diary of %s registered: %s", now().c_str(),
               sim::count(std::size(kDiary), "entry", "entries").c_str(), mailbox_status_name(diary).c_str());

  r = side.mailbox(mailbox_relay::kOtpPort, {.command = 81, .args = {2, 1}});
  report.check(r.answers(81) && r.rsp.status == 0, "%s  anti-rollback counters raised to 2 and 1: %s",
               now().c_str(), mailbox_status(r).c_str());
  // Asks for 3, higher than the 2 just set, so the refusal with 131 cannot come from a value that
  // is too low. It is the second raise that is turned down.
  r = side.mailbox(mailbox_relay::kOtpPort, {.command = 81, .args = {3, 1}});
  report.check(r.answers(81) && r.rsp.status == 131, "%s  a second raise in this boot: %s", now().c_str(),
               mailbox_status(r).c_str());
  // Reading 2 back confirms both results: the first raise took effect and the refused one changed
  // nothing.
  r = side.mailbox(mailbox_relay::kOtpPort, {.command = 88});
  // The arguments are evaluated even when the check fails, so the printed value needs its own
  // guard against an empty reply.
  report.check(r.answers(88) && r.values().size() == 1 && r.values()[0] == 2, "%s  counter 1 reads %u",
               now().c_str(), r.values().empty() ? 0u : r.values()[0]);

  r = side.mailbox(mailbox_relay::kOtpPort, {.command = 83});
  // Asks the chip model itself, so the step passes only if both boardkeeper's status and the
  // chip's state say that the key arrived.
  const bool psk_held = side.chip.psk().has_value();
  report.check(r.answers(83) && r.rsp.status == 0 && psk_held,
               "%s  pre-shared key provisioned: %s, the Brenn chip holds %s", now().c_str(),
               mailbox_status(r).c_str(), psk_held ? "32 bytes" : "none");

  // ---- keyforge's clients ----
  Tally keyforge;
  Received kak =
      keyforge.call(side, kKeystoreUuid, kHwkeyPort, keyslot_request("com.orvik.halden.vaultry.kak"));
  // Compares the chip's copy with the key bytes after the reply header. The presence test comes
  // first because an empty optional must not be dereferenced.
  const bool handed = side.chip.kak().has_value() && *side.chip.kak() == tail(kak.bytes, kHwkeyHeader);
  report.check(get32(kak.bytes, 8) == 0 && handed,
               "%s  the keystore reads its KAK, which keyforge hands to the Brenn chip", now().c_str());
  // Version -1 names no particular version; the one the key was bound to is read from offset 20 of
  // the reply. Source 1 binds to the running rollback version, source 0 in the next request to the
  // committed one.
  Received key = keyforge.call(side, kClientK3Uuid, kHwkeyPort,
                               versioned_request({.source = 1, .version = -1, .key_size = 32}));
  report.check(get32(key.bytes, 8) == 0 && tail(key.bytes, kVersionedHeader).size() == 32,
               "%s  versioned key of 32 bytes for client K3, bound to running rollback version %u",
               now().c_str(), get32(key.bytes, 20));
  Received shared =
      keyforge.call(side, kClientK3Uuid, kHwkeyPort,
                    versioned_request({.source = 0, .version = -1, .shared = true, .key_size = 16}));
  report.check(get32(shared.bytes, 8) == 0 && tail(shared.bytes, kVersionedHeader).size() == 16,
               "%s  shared versioned key of 16 bytes, bound to committed rollback version %u", now().c_str(),
               get32(shared.bytes, 20));

  Received too_new = keyforge.call(side, kClientK3Uuid, kHwkeyPort,
                                   versioned_request({.source = 1, .version = 9, .key_size = 32}));
  // The reply must be exactly as long as its header, which shows that no key bytes come along with
  // the error.
  report.check(get32(too_new.bytes, 8) == 1 && too_new.bytes.size() == kVersionedHeader,
               "%s  a key bound to version 9, above the running one, is refused by the security core "
               "(HWKEY_ERR_GENERIC)",
               now().c_str());

  const std::string message = "the secure side speaks as one";
  // The second option is the sender's private key. Left empty, the device itself is the sender;
  // the keybox below passes a key there instead.
  Received sealed =
      keyforge.call(side, kClientIUuid, kHwiecsPort,
                    iecs_seal_request(std::nullopt, std::nullopt, Bytes(message.begin(), message.end())));
  const Bytes cryptogram = tail(sealed.bytes, kIecsReplyHeader);
  // The cryptogram is longer than its message by a fixed 172 bytes: the 29 bytes here give 201.
  report.check(get32(sealed.bytes, 4) == 0 && cryptogram.size() == message.size() + 172,
               "%s  IECS: the device seals %s into a cryptogram of %s", now().c_str(),
               sim::count(message.size(), "byte").c_str(), sim::count(cryptogram.size(), "byte").c_str());
  Received opened = keyforge.call(side, kClientIUuid, kHwiecsPort,
                                  iecs_open_request(std::nullopt, std::nullopt, cryptogram));
  const Bytes clear = tail(opened.bytes, kIecsReplyHeader);
  report.check(get32(opened.bytes, 4) == 0 && std::string(clear.begin(), clear.end()) == message,
               "%s  IECS: the device opens and verifies it", now().c_str());
  // Works on a copy and flips a single bit. The guard covers a failed seal, which leaves nothing
  // to index.
  Bytes changed = cryptogram;
  if (!changed.empty()) changed[131] ^= 1;  // the counter is authenticated
  Received refused =
      keyforge.call(side, kClientIUuid, kHwiecsPort, iecs_open_request(std::nullopt, std::nullopt, changed));
  // The error reply is 8 bytes long, with the status in its second word, so no clear text is
  // returned with it.
  report.check(refused.bytes.size() == 8 && get32(refused.bytes, 4) == 5,
               "%s  IECS: with its counter changed it does not authenticate (IECS_STATUS_AUTH_FAILED)",
               now().c_str());

  // A keybox from the built-in sender: its content key sealed for the device, then the content.
  const Bytes content_key(32, 0x6b), nonce(12, 0x4e);
  const std::string content = "provisioned attestation material";
  // Seals the 32-byte content key as an ordinary IECS message, so this request counts among those
  // on the IECS port and its reply becomes the front of the keybox.
  Received header = keyforge.call(side, kClientIUuid, kHwiecsPort,
                                  iecs_seal_request(std::nullopt, kKeyboxSenderPrivateKey, content_key));
  Bytes keybox = tail(header.bytes, kIecsReplyHeader);
  keybox.insert(keybox.end(), nonce.begin(), nonce.end());
  // The content is sealed here by a local helper, not by keyforge. It must use the same nonce that
  // was just appended, since the receiver takes the nonce from the box. The final order is sealed
  // key, nonce, sealed content.
  const Bytes sealed_content = seal_content(content_key, nonce, Bytes(content.begin(), content.end()));
  keybox.insert(keybox.end(), sealed_content.begin(), sealed_content.end());
  Received unwrapped = keyforge.call(side, kKeystoreUuid, kHwkeyboxPort, keybox_request(keybox));
  const Bytes opened_content = tail(unwrapped.bytes, 16);
  report.check(
      get32(unwrapped.bytes, 4) == 0 && std::string(opened_content.begin(), opened_content.end()) == content,
      "%s  keybox of %s unwrapped to %s of content", now().c_str(), sim::count(keybox.size(), "byte").c_str(),
      sim::count(opened_content.size(), "byte").c_str());

  // AES-GCM under the app loader's opaque key: the token lives while its key-service channel does.
  halden::testing::Client& loader = side.world.client(kAppLoaderUuid);
  handle_t hwkey = loader.connect(kHwkeyPort);
  Received token = loader.call(hwkey, keyslot_request("com.orvik.halden.apploader.encrypt.key.1"));
  // The token request goes straight through the open channel and bypasses Tally::call, so it is
  // counted by hand.
  ++keyforge.by_port[kHwkeyPort];
  const Bytes tok = tail(token.bytes, kHwkeyHeader), iv(12, 0x11), aad = {'a', 'a', 'd'};
  const Bytes text = {'f', 'i', 'r', 'm', 'w', 'a', 'r', 'e', ' ', 'b', 'l', 'o', 'b'};
  Received enc = keyforge.call(side, kAppLoaderUuid, kHwaesPort, gcm_request(tok, true, iv, aad, text));
  // After an 8-byte header the reply holds the ciphertext, as long as the text, and then the tag.
  // With 13 bytes of text the tag starts at offset 21.
  const Bytes ct = slice(enc.bytes, 8, text.size()), tag = slice(enc.bytes, 8 + text.size(), 16);
  Received dec = keyforge.call(side, kAppLoaderUuid, kHwaesPort, gcm_request(tok, false, iv, aad, ct, tag));
  // Requiring the ciphertext to differ from the text keeps a service that merely copies its input
  // from passing the round trip.
  report.check(get32(token.bytes, 8) == 0 && get32(enc.bytes, 4) == 0 && ct != text &&
                   get32(dec.bytes, 4) == 0 && slice(dec.bytes, 8, text.size()) == text,
               "%s  AES-GCM under an opaque token: %s sealed with a 16-byte tag and opened again",
               now().c_str(), sim::count(text.size(), "byte").c_str());
  // Closed only after both AES requests, because the token ends with this channel.
  loader.close(hwkey);

  // ---- What each app served ----
  std::string ports;
  size_t keyforge_total = 0;
  for (const auto& [port, n] : keyforge.by_port) {
    // Keeps the part of the port name after its last dot. A name without a dot is kept whole,
    // because npos + 1 wraps round to 0.
    ports += (ports.empty() ? "" : ", ") + port.substr(port.rfind('.') + 1) + " " + std::to_string(n);
    keyforge_total += n;
  }
  report.note("keyforge served %s: %s", sim::count(keyforge_total, "request").c_str(), ports.c_str());
  std::map<std::string, std::string> by_port;
  std::map<std::string, size_t> port_totals;
  for (const auto& [port_command, n] : side.relay->counts()) {
    const auto& [port, command] = port_command;
    // The first access creates an empty string, so the first command gets no comma. A count above
    // one is added to the name: two requests with command 81 read "raise counters x2".
    by_port[port] +=
        (by_port[port].empty() ? "" : ", ") + command_name(command) + (n > 1 ? " x" + std::to_string(n) : "");
    port_totals[port] += n;
  }
  for (const auto& [port, commands] : by_port)
    report.note("boardkeeper served %s on %s (%s)", sim::count(port_totals[port], "request").c_str(),
                port.c_str(), commands.c_str());
  // This number is taken from the engine model's mailbox, so it counts firmware commands and not
  // the requests that caused them.
  report.note("qor_keyforge served boardkeeper's crypto calls: %s on the SSS engine",
              sim::count(side.qor_keyforge_port.hw.mailbox.commands().size(), "firmware command").c_str());
  size_t keystore = 0, psk = 0, sjtag = 0;
  for (const brenn_chip::Request& q : side.chip.requests()) {
    // Each comparison adds 0 or 1. Calls from app 1 or 2 are put down to keyforge; for app 0,
    // method 23 is the pre-shared key and 19 is secure JTAG. Calls outside these groups are left
    // out of the sums.
    keystore += q.app_id == 2 || q.app_id == 1;
    psk += q.app_id == 0 && q.method_id == 23;
    sjtag += q.app_id == 0 && q.method_id == 19;
  }
  report.note("the Brenn chip answered keyforge %s and boardkeeper %s (secure JTAG %zu, pre-shared key %zu)",
              sim::count(keystore, "call").c_str(), sim::count(psk + sjtag, "call").c_str(), sjtag, psk);

  // Comes after every step that needs a running app, and returns what the apps had not released by
  // then.
  std::vector<halden::testing::Leak> leaks = side.shut_down();
  for (const halden::testing::Leak& l : leaks) report.note("leak: %s: %s", l.app.c_str(), l.what.c_str());
  report.check(leaks.empty(), "nothing left behind at shutdown");
  // Read after the shutdown, so a misuse during teardown is counted as well.
  report.check(hw::fault_count() == 0, "no model saw a misuse");
}
