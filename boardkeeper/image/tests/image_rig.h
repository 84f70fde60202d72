#pragma once

// boardkeeper on its board with everything image authentication reaches: "dev/sysregs" (the LCS),
// "dev/slc", the crypto port, the managers' blocks. The mailbox relay is a test client that sends
// `qor_mb_req` messages to "image-manager-port" with the header page, buffer or diary page as a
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
#include "lcs.h"
#include "qor_mb/qor_mb.h"
#include "services/slc.h"
#include "services/sysregs.h"
#include "testsupport/hex.h"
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

struct MbReply {
  int transport = ERR_GENERIC;
  uint32_t cmd = 0, status = 0, nvals = 0;
  std::array<uint32_t, QOR_MB_ARGS> vals{};
};

class ImageRig : public hw::testing::HwTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(world_.shutdown().empty()) << "leaks at shutdown";
    hw::testing::HwTest::TearDown();
  }

  // Starts the services and boardkeeper; `lcs` nothing: the LCS query fails.
  void boot(std::optional<uint32_t> lcs = 3) {
    lcs_state = 0;
    lcs_known = false;
    sysregs_.set_status(lcs ? NO_ERROR : ERR_GENERIC);
    sysregs_.set_lcs(lcs.value_or(0));
    start_service(sysregs_, world_);
    start_service(slc_, world_);
    crypto_.start(world_);
    app_ = world_.start_app(kCore, "boardkeeper", kBoardkeeperUuid, boardkeeper_main, board_.manifest());
    ASSERT_TRUE(world_.wait_port(kCore, IMAGE_AUTH_PORT)) << world_.logs();
    relay_ = &world_.client(kCore, qor_mb_relay_uuid);
    chan_ = relay_->connect(IMAGE_AUTH_PORT);
    ASSERT_GT(chan_, 0);
  }

  Bytes request(uint32_t cmd, const std::vector<uint32_t>& args, std::optional<uint32_t> argc = {},
                uint32_t mbox_idx = 0, size_t size = QOR_MB_MSG_SIZE) {
    qor_mb_req req{};
    req.mbox_idx = mbox_idx;
    req.cmd = cmd;
    req.argc = argc.value_or(uint32_t(args.size()));
    for (size_t i = 0; i < args.size() && i < QOR_MB_ARGS; ++i) req.args[i] = args[i];
    Bytes out(size, 0);
    std::memcpy(out.data(), &req, std::min(size, sizeof req));
    return out;
  }

  MbReply send(const Bytes& req, handle_t memref = INVALID_IPC_HANDLE) {
    std::vector<handle_t> handles;
    if (memref != INVALID_IPC_HANDLE) handles.push_back(memref);
    halden::testing::Received r = relay_->call(chan_, req, handles);
    world_.wait_idle();  // the stand-ins have done what follows the reply (a reconnect, an unmap)
    MbReply out;
    out.transport = r.status;
    if (r.status != 0 || r.bytes.size() != QOR_MB_MSG_SIZE) {
      if (r.status == 0) out.transport = ERR_BAD_LEN;
      return out;
    }
    qor_mb_rsp rsp;
    std::memcpy(&rsp, r.bytes.data(), sizeof rsp);
    out.cmd = rsp.cmd;
    out.status = rsp.status;
    out.nvals = rsp.nvals;
    std::copy(std::begin(rsp.vals), std::end(rsp.vals), out.vals.begin());
    return out;
  }
  MbReply send(uint32_t cmd, const std::vector<uint32_t>& args = {}, handle_t memref = INVALID_IPC_HANDLE) {
    return send(request(cmd, args), memref);
  }

  // A read-only page holding `bytes`, as the relay hands header pages and diaries over.
  halden::testing::SharedBuffer page(const Bytes& bytes, uint32_t prot = MMAP_FLAG_PROT_READ,
                                     size_t size = 4096) {
    halden::testing::SharedBuffer b = relay_->make_memref(size, prot);
    std::memcpy(b.data, bytes.data(), std::min(bytes.size(), size));
    return b;
  }

  // Puts the body at `addr` of physical memory, replacing an earlier one there.
  void place_body(const Image& img, uint64_t addr = kLoad) {
    hw::phys_unregister(addr);
    body_ = img.body;
    ASSERT_TRUE(hw::phys_register(addr, body_.data(), body_.size()));
  }

  // Commands 1, 50 and 90: the header page and the body address.
  MbReply authenticate(uint32_t cmd, const Image& img, uint32_t mbox_idx = 0, uint64_t addr = kLoad) {
    place_body(img, addr);
    halden::testing::SharedBuffer hdr = page(img.header);
    MbReply r = send(request(cmd, {0, 0, uint32_t(addr), uint32_t(addr >> 32)}, {}, mbox_idx), hdr.handle);
    relay_->close(hdr.handle);
    return r;
  }

  MbReply register_diary(const Bytes& diary, uint32_t count) {
    halden::testing::SharedBuffer p = page(diary);
    MbReply r = send(request(QOR_MB_CMD_AP_BOOT_DIARY, {0, 0, count}), p.handle);
    relay_->close(p.handle);
    return r;
  }

  bool logged(const std::string& text) const { return world_.logs().find(text) != std::string::npos; }

  Board board_;
  services::SysregsService sysregs_;
  services::SlcService slc_;
  CryptoPortDouble crypto_;
  Bytes body_;
  halden::testing::World world_;
  halden::testing::AppId app_ = 0;
  halden::testing::Client* relay_ = nullptr;
  handle_t chan_ = INVALID_IPC_HANDLE;
};

}  // namespace bktest
