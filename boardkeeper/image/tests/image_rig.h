#pragma once

// boardkeeper on its board with everything image authentication reaches: "dev/sysregs" (the LCS),
// "dev/slc", the crypto port (qor_keyforge on the engine model, or the tests' stand-in), the
// managers' blocks, and the mailbox relay that feeds
// "image-manager-port" its `qor_mb_req` messages with the header page, buffer or diary page as a
// memory reference. Images and diaries come from the independent builder (oracles/fw_image.py).

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "boardkeeper_main.h"
#include "crypto_port_double.h"
#include "hw/phys.h"
#include "hw/testing.h"
#include "image/image_auth_srv.h"
#include "image_config.h"
#include "lcs.h"
#include "qor_keyforge_port.h"
#include "qor_mb/qor_mb.h"
#include "services/mailbox_relay.h"
#include "services/slc.h"
#include "services/sysregs.h"
#include "testsupport/hex.h"
#include "testsupport/log_lines.h"
#include "testsupport/oracle.h"

namespace bktest {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kLoad = 0x80000000;

inline std::string trusted_key(const std::string& name) {
  return std::string(BK_KEY_DIR) + "/" + name + ".pem";
}
inline std::string untrusted_key() {
  return std::string(BK_TEST_KEY_DIR) + "/untrusted.pem";
}

// The builder's output, by name.
inline std::map<std::string, Bytes> run_builder(const std::string& input) {
  testsupport::OracleResult r = testsupport::run_oracle(BK_ORACLE_DIR "/fw_image.py", {}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, Bytes> out;
  std::istringstream lines(r.out);
  std::string name, hex;
  while (lines >> name >> hex) out[name] = testsupport::from_hex(hex);
  return out;
}

struct Image {
  Bytes header, body, key_hash;
};

// An image from builder lines ("magic=NMXF", "key=...", ...).
inline Image build_image(const std::vector<std::string>& lines) {
  std::string input;
  for (const std::string& l : lines) input += l + "\n";
  auto out = run_builder(input);
  return {out["header"], out["body"], out["key_hash"]};
}

inline Bytes build_diary(const std::vector<std::string>& entries) {
  std::string input = "mode=diary\n";
  for (const std::string& e : entries) input += "entry=" + e + "\n";
  return run_builder(input)["diary"];
}

inline std::string key_hash_hex(const std::string& pem) {
  return testsupport::to_hex(run_builder("mode=key_hash\nkey=" + pem + "\n")["key_hash"]);
}

// A reply as the tests read it: `transport` is the relay's status (0 when a 64-byte reply came).
struct MbReply {
  int transport = ERR_GENERIC;
  uint32_t cmd = 0, status = 0, nvals = 0;
  std::array<uint32_t, QOR_MB_ARGS> vals{};
};

// Which crypto port boardkeeper runs against: qor_keyforge on the engine model, or the tests' own
// stand-in, which can fail a chosen command and watch each request.
enum class Crypto { real, double_ };

class ImageRig : public hw::testing::HwTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(world_.shutdown().empty()) << "leaks at shutdown";
    hw::testing::HwTest::TearDown();
  }

  // Starts the services and boardkeeper; `lcs` nothing: the LCS query fails.
  void boot(std::optional<uint32_t> lcs = 3, Crypto crypto = Crypto::real) {
    crypto_kind_ = crypto;
    lcs_state = 0;
    lcs_known = false;
    sysregs_.set_status(lcs ? NO_ERROR : ERR_GENERIC);
    sysregs_.set_lcs(lcs.value_or(0));
    start_service(sysregs_, world_);
    start_service(slc_, world_);
    if (crypto == Crypto::real) {
      ASSERT_TRUE(qk_.start(world_)) << world_.logs();
    } else {
      crypto_.start(world_);
    }
    app_ = world_.start_app(kCore, "boardkeeper", kBoardkeeperUuid, boardkeeper_main, board_.manifest());
    ASSERT_TRUE(world_.wait_port(kCore, IMAGE_AUTH_PORT)) << world_.logs();
    relay_.emplace(world_, qor_mb_relay_uuid);
  }

  // One request through the mailbox relay; the stand-ins have settled when it returns.
  MbReply send(const mailbox_relay::Request& req) {
    mailbox_relay::Reply r = relay_->call(mailbox_relay::kImagePort, req);
    world_.wait_idle();  // what follows the reply (a reconnect, an unmap) is done
    MbReply out;
    out.transport = r.status;
    out.cmd = r.rsp.cmd;
    out.status = r.rsp.status;
    out.nvals = r.rsp.nvals;
    std::copy(std::begin(r.rsp.vals), std::end(r.rsp.vals), out.vals.begin());
    return out;
  }
  MbReply send(uint32_t cmd, const std::vector<uint32_t>& args = {}, handle_t memref = INVALID_IPC_HANDLE,
               uint32_t mbox_idx = 0) {
    return send({.mailbox = mbox_idx, .command = cmd, .args = args, .memref = memref});
  }

  // Puts the body at `addr` of physical memory, replacing an earlier one there, as the requester
  // does before it hands the image over. The memory reaches as far as the firmware region the
  // header configures, and past the body it holds what a sender may leave there: 0xCC bytes.
  void place_body(const Image& img, uint64_t addr = kLoad) {
    hw::phys_unregister(addr);
    memory_ = img.body;
    memory_.resize(std::max<size_t>(memory_.size(), image_config_fw_size(img.header)), 0xCC);
    ASSERT_TRUE(hw::phys_register(addr, memory_.data(), memory_.size()));
  }

  // Commands 1, 50 and 90: the header page and the body address.
  MbReply authenticate(uint32_t cmd, const Image& img, uint32_t mbox_idx = 0, uint64_t addr = kLoad) {
    place_body(img, addr);
    halden::testing::SharedBuffer hdr = relay_->header_page(img.header);
    MbReply r = send(cmd, {0, 0, uint32_t(addr), uint32_t(addr >> 32)}, hdr.handle, mbox_idx);
    relay_->release(hdr);
    return r;
  }

  MbReply register_diary(const Bytes& diary, uint32_t count) {
    halden::testing::SharedBuffer page = relay_->header_page(diary);  // a read-only page like a header
    MbReply r = send(QOR_MB_CMD_AP_BOOT_DIARY, {0, 0, count}, page.handle);
    relay_->release(page);
    return r;
  }

  // A log line of `tag` (the image service's unless named) whose text begins with `text`.
  // Slots of the crypto port still mapped: none is left after a request.
  size_t slots_left() {
    if (crypto_kind_ == Crypto::double_) return crypto_.mapped_slots();
    return world_.resources(qk_.app).memref_mappings;
  }
  // The security domains the bodies were hashed for, in order.
  std::vector<uint32_t> hashed_domains() {
    if (crypto_kind_ == Crypto::real) return qk_.ssmt.domains();
    std::vector<uint32_t> out;
    for (const auto& req : crypto_.requests())
      if (req.cmd == KEYFORGE_CMD_HASH_PHYS) out.push_back(req.sec_domain);
    return out;
  }

  bool logged(const std::string& text) const { return logged("boardkeeper-auth-srv", text); }
  bool logged(const char* tag, const std::string& text) const {
    return testsupport::has_log_line(world_.logs(), tag, text);
  }

  Board board_;
  services::SysregsService sysregs_;
  services::SlcService slc_;
  QorKeyforgePort qk_;
  CryptoPortDouble crypto_;
  Bytes memory_;  // the physical memory the body sits in
  halden::testing::World world_;
  halden::testing::AppId app_ = 0;
  std::optional<mailbox_relay::MailboxRelay> relay_;
  Crypto crypto_kind_ = Crypto::real;
};

}  // namespace bktest
