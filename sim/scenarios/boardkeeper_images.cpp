// boardkeeper on the security core's stand-in: the module boots on its board of models with the
// outside services and qor_keyforge on the SSS engine model; through the mailbox relay an NMX and a
// Hux image, built and signed by the independent image builder, are authenticated, loaded, run and
// unloaded; an image signed by an unknown key is refused; and "dev/slc" holds no protected region at
// the end. A start says which protection level the image's configuration asks for, which decides
// whether the core runs at once or is held until a resume.

#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "halden/testing.h"
#include "hw/phys.h"
#include "image_config.h"
#include "mailbox_status.h"
#include "output.h"
#include "qor_keyforge_port.h"
#include "qor_mb/qor_mb.h"
#include "scenario.h"
#include "services/mailbox_relay.h"
#include "services/otp.h"
#include "services/slc.h"
#include "services/sysregs.h"
#include "testsupport/hex.h"
#include "testsupport/oracle.h"

using namespace halden::testing;
using testsupport::Bytes;

namespace {

// Physical address under which an image body is registered; it is passed as the third load
// argument and equals load_addr in the builder lines below.
constexpr uint32_t kLoad = 0x80000000;

// Indexed by the state that a control reply carries in vals[0]; 3 has no name here and prints as
// "value 3".
const char* const kManagerState[] = {"no firmware", "loaded", "running", nullptr, "halted"};
const sim::NamedValues kStateName{kManagerState};

// Feeds the builder its settings as text and reads back pairs of a name and a hex string parted by
// white space, such as header, body and key_hash. A name that the builder did not print reads as
// empty bytes through operator[] in the callers.
std::map<std::string, Bytes> build(const std::string& lines) {
  testsupport::OracleResult r = testsupport::run_oracle(BOARDKEEPER_IMAGE_BUILDER, {}, lines);
  std::map<std::string, Bytes> out;
  std::istringstream in(r.out);
  std::string name, hex;
  while (in >> name >> hex) out[name] = testsupport::from_hex(hex);
  return out;
}

}  // namespace

SIM_SCENARIO(
    boardkeeper_images, "boardkeeper-images",
    "boardkeeper authenticates, loads, runs and unloads NMX and Hux images built by the image builder") {
  bktest::Board board;
  services::SysregsService sysregs;
  services::SlcService slc;
  services::OtpService otp;
  bktest::QorKeyforgePort qk;
  World world;
  sysregs.set_lcs(3);
  bktest::start_service(sysregs, world);
  bktest::start_service(slc, world);
  bktest::start_service(otp, world);
  report.check(qk.start(world), "qor_keyforge serves its crypto port on the SSS engine model");
  AppId bk = world.load_module(Domain::security_core, module_path("boardkeeper.so"), "boardkeeper",
                               bktest::kBoardkeeperUuid, board.manifest());
  // The id is tested first, so there is no wait for a port of a module that did not load. The
  // image commands below need this port, so a failed boot ends the scenario here.
  if (!report.check(bk != 0 && world.wait_port(Domain::security_core, mailbox_relay::kImagePort),
                    "boardkeeper boots in LCS 3 (production) and serves %s", mailbox_relay::kImagePort))
    return;
  report.check(world.wait_port(Domain::security_core, mailbox_relay::kOtpPort) &&
                   world.wait_port(Domain::security_core, mailbox_relay::kSjtagPort),
               "and %s and %s", mailbox_relay::kOtpPort, mailbox_relay::kSjtagPort);
  mailbox_relay::MailboxRelay relay(world, qor_mb_relay_uuid);

  struct Load {
    const char* core;
    uint32_t load_cmd, ctrl_cmd, cfg_cmd, unload_cmd;
    size_t version_at, level_at;  // in the image configuration
    std::string builder;
  };
  const std::string keys = BOARDKEEPER_KEY_DIR;
  // The numbers follow the field order load, control, configuration, unload, hence 53 before 52.
  // Sizes agree within a row: body_len 262144 is fw_size 0x40000, and 65536 is 0x10000. The 256
  // digits "e" are 128 bytes of 0xEE, as many as hux.bl_len says, placed at 64 like hux.bl_offset;
  // the SRAM check in the loop looks for that byte.
  const Load loads[] = {
      {"NMX", 50, 51, 53, 52, offsetof(nmx_img_config, version), offsetof(nmx_img_config, prot_level),
       "magic=NMXF\nkey=" + keys +
           "/nmxf.pem\nbody_len=262144\nnmx.load_addr=0x80000000\n"
           "nmx.region_start=0x7FF00000\nnmx.fw_size=0x40000\nnmx.version=1\nnmx.prot_level=1\n"
           "nmx.region2_base=0x90000000\nnmx.region2_size=0x4000\n"},
      {"Hux", 90, 91, 93, 92, offsetof(hux_img_config, version), offsetof(hux_img_config, prot_level),
       "magic=HUX\nkey=" + keys +
           "/hux.pem\nbody_len=65536\nhux.load_addr=0x80000000\nhux.fw_size=0x10000\n"
           "hux.bl_offset=64\nhux.bl_len=128\ncfg_bytes.64=" +
           std::string(256, 'e') + "\n"},
  };
  for (const Load& l : loads) {
    std::map<std::string, Bytes> img = build(l.builder);
    Bytes body = img["body"];
    // Takes away the body of the previous pass, whose vector is gone by now, before the same
    // address is given to the new one.
    hw::phys_unregister(kLoad);
    hw::phys_register(kLoad, body.data(), body.size());
    SharedBuffer header = relay.header_page(img["header"]);
    mailbox_relay::Reply r =
        relay.call(mailbox_relay::kImagePort,
                   {.command = l.load_cmd, .args = {0, 0, kLoad, 0}, .memref = header.handle});
    report.check(r.answers(l.load_cmd) && r.rsp.status == 0,
                 "%s image with a body of %s (key hash %.16s...) authenticated and loaded: %s, at %s", l.core,
                 sim::count(body.size(), "byte").c_str(), testsupport::to_hex(img["key_hash"]).c_str(),
                 mailbox_status_name(r.rsp.status).c_str(), sim::since_start(world.now_ns(), true).c_str());
    relay.release(header);
    report.note("\"dev/slc\" holds %s", sim::count(slc.live().size(), "protected region").c_str());
    // Start, halt, resume, stop: the order passes through the halted state and leaves the core
    // stopped, which the reset check below relies on.
    for (uint32_t op : {1u, 6u, 5u, 4u}) {
      static const char* const kOps[] = {"state", "start", nullptr, nullptr, "stop", "resume", "halt"};
      r = relay.call(mailbox_relay::kImagePort, {.command = l.ctrl_cmd, .args = {op}});
      const bool answered = r.answers(l.ctrl_cmd) && r.rsp.status == 0;
      report.check(answered, "%s %s: %s", l.core, kOps[op],
                   answered ? kStateName(r.rsp.vals[0]).c_str() : mailbox_status_name(r.rsp.status).c_str());
      if (answered && op == 1) {
        // The level comes from the header the builder made, not from the reply, and is set against
        // the state after the start: 4 is "halted" in kManagerState, so the core waits for a
        // resume.
        const uint32_t level = image_config_word(img["header"], l.level_at);
        report.note(
            "    the image's configuration (version %u) asks for protection level %u: a level-%u image %s",
            image_config_word(img["header"], l.version_at), level, level,
            r.rsp.vals[0] == 4 ? "is programmed and held until a resume"
                               : ("starts " + kStateName(r.rsp.vals[0])).c_str());
      }
    }
    SharedBuffer cfg = relay.buffer(4096);
    r = relay.call(mailbox_relay::kImagePort,
                   {.command = l.cfg_cmd, .args = {0, 0, 256}, .memref = cfg.handle});
    // The reply gives the length in vals[0] and the bytes in the shared buffer. The two vectors
    // compare equal only if FW_IMG_CFG_SIZE is 256 as well, so a change of that size has to reach
    // the request too.
    report.check(r.answers(l.cfg_cmd) && r.rsp.status == 0 && r.rsp.vals[0] == 256 &&
                     Bytes(cfg.data, cfg.data + 256) ==
                         Bytes(img["header"].begin() + offsetof(fw_img_header, img_cfg),
                               img["header"].begin() + offsetof(fw_img_header, img_cfg) + FW_IMG_CFG_SIZE),
                 "%s configuration read back: %s, as in the image header", l.core,
                 sim::count(r.rsp.vals[0], "byte").c_str());
    relay.release(cfg);
    // 90 is the Hux load command, so the NMX pass skips this. The check stands after the stop
    // because it expects the core in reset.
    if (l.load_cmd == 90)
      report.check(board.hux_pcu.word(0) == 0 && board.hux_sram.contents()[0] == 0xEE,
                   "the Hux boot loader sits in the core's SRAM; the core is back in reset after the stop");
    r = relay.call(mailbox_relay::kImagePort, {.command = l.unload_cmd});
    // An empty live list here also means that a region found by a later check belongs to a later
    // load.
    report.check(r.answers(l.unload_cmd) && r.rsp.status == 0 && slc.live().empty(),
                 "%s unloaded; \"dev/slc\" holds no protected region", l.core);
  }

  std::map<std::string, Bytes> stranger =
      build("magic=NMXF\nkey=" + std::string(BOARDKEEPER_TEST_KEY_DIR) +
            "/untrusted.pem\nbody_len=4096\n"
            "nmx.load_addr=0x80000000\nnmx.region_start=0x7FF00000\nnmx.fw_size=0x10000\n");
  Bytes body = stranger["body"];
  hw::phys_unregister(kLoad);
  hw::phys_register(kLoad, body.data(), body.size());
  SharedBuffer header = relay.header_page(stranger["header"]);
  // Remembers the log's length before the request, so that the lines quoted below are those
  // written since, not the output of earlier loads.
  const size_t logged = world.logs().size();
  mailbox_relay::Reply r = relay.call(mailbox_relay::kImagePort,
                                      {.command = 50, .args = {0, 0, kLoad, 0}, .memref = header.handle});
  // Status 2 is demanded, not just a nonzero one, so a missing reply or another error does not
  // pass for the refusal.
  report.check(r.answers(50) && r.rsp.status == 2 && slc.live().empty(),
               "an NMX image signed by an unknown key is refused: %s; nothing is allocated",
               mailbox_status_name(r.rsp.status).c_str());
  for (const std::string& line : sim::log_lines(world.logs().substr(logged)))
    report.note("    why: %s", line.c_str());
  // The header page and the physical address are given back before shutdown() reports its leaks.
  relay.release(header);
  hw::phys_unregister(kLoad);
  std::vector<Leak> leaks = world.shutdown();
  report.check(leaks.empty(), "no leak at shutdown (%s)", sim::count(leaks.size(), "leak").c_str());
}
