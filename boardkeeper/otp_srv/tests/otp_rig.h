#pragma once

// A world with the OTP service alone on its board (otp_board.h): the OTP block (201) and the OTP
// read-only block (200) on their models, "dev/otp", the crypto port played by a scripted peer, and
// the Brenn chip stand-in; the relay is a test client with a 4 KiB read-write buffer.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halden/hipc.h"
#include "halden/testing.h"
#include "hw/otp/otp_controller.h"
#include "hw/otp/otp_ro_block.h"
#include "hw/testing.h"
#include "image/image_auth_srv.h"
#include "image/img_type.h"
#include "mailbox_relay.h"
#include "otp/otp.h"
#include "otp_board.h"
#include "otp_srv/otp_srv.h"
#include "qor_mb/qor_mb.h"
#include "scripted_keyforge.h"
#include "services/brenn_chip.h"
#include "services/scripted_service.h"
#include "testsupport/hex.h"
#include "testsupport/oracle.h"

namespace otp_test {

using bktest::decode;
using bktest::logged;
using bktest::mb_request;
using bktest::MbReply;
using halden::testing::AppId;
using halden::testing::Client;
using halden::testing::Domain;
using halden::testing::SharedBuffer;
using halden::testing::World;
using kfclient_test::Bytes;
using kfclient_test::reply;
using kfclient_test::ScriptedKeyforge;
using kfclient_test::words;
using testsupport::from_hex;
using testsupport::to_hex;

inline constexpr const char* kSrvTag = "boardkeeper-otp-srv";
inline constexpr const char* kProvisionTag = "boardkeeper-otp-provision-srv";

inline std::string oracle_dir() {
  return OTP_SRV_ORACLE_DIR;
}

// Runs an oracle script and returns its output line.
inline std::string oracle(const std::string& script, const std::vector<std::string>& args,
                          const std::string& in = {}) {
  testsupport::OracleResult r = testsupport::run_oracle(oracle_dir() + "/" + script, args, in);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The 8-byte failure reply {reply word, status}.
inline Bytes failure(uint32_t word, int32_t status) {
  return words({word, uint32_t(status)});
}

class OtpSrvTest : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    chip_.start(world_);
    committed_.start(world_);
    keyforge_.start(world_);
  }
  void TearDown() override {
    if (buf_.handle != INVALID_IPC_HANDLE) relay_->close(buf_.handle);
    EXPECT_TRUE(world_.shutdown().empty());
    EXPECT_FALSE(otp_.awake()) << "the controller was left awake";
    HwTest::TearDown();
  }

  // Starts the app once the board is set up, and connects the relay.
  void start() {
    halden::testing::Manifest m;
    m.regions.push_back({OTP_REGION, OTP_BLOCK_SIZE, &otp_, nullptr});
    m.regions.push_back({OTP_RO_REGION, OTP_BLOCK_SIZE, &otp_ro_, nullptr});
    app_ = world_.start_app(kCore, "boardkeeper", kBoardkeeperUuid, otp_app, m);
    ASSERT_TRUE(world_.wait_port(kCore, OTP_SRV_PORT)) << world_.logs();
    relay_ = &world_.client(kCore, qor_mb_relay_uuid);
    chan_ = relay_->connect(OTP_SRV_PORT);
    ASSERT_GT(chan_, 0);
    buf_ = relay_->make_memref(WKV_BUF_SIZE);
    ASSERT_GT(buf_.handle, 0);
  }

  MbReply command(uint32_t cmd, std::vector<uint32_t> args = {}, std::optional<uint32_t> argc = {},
                  bool with_buffer = false) {
    std::vector<handle_t> handles;
    if (with_buffer) handles.push_back(buf_.handle);
    return decode(relay_->call(chan_, mb_request(cmd, std::move(args), argc), handles));
  }

  // One `wkv_req` through command 84 over a buffer filled with 0xEE; the `wkv_rsp` written over it.
  Bytes wkv(const Bytes& request) {
    std::memset(buf_.data, 0xEE, buf_.size);
    std::memcpy(buf_.data, request.data(), request.size());
    MbReply r = command(QOR_MB_CMD_WKV, {0, 0, WKV_BUF_SIZE, uint32_t(request.size())}, {}, true);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.nvals, 1u);
    return Bytes(buf_.data, buf_.data + r.vals[0]);
  }

  // The requests the crypto port received, as hex.
  std::vector<std::string> crypto_requests() const {
    std::vector<std::string> out;
    for (const kfclient_test::Request& r : keyforge_.requests()) out.push_back(to_hex(r.bytes));
    return out;
  }

  bool logged(const char* tag, const std::string& text) const { return bktest::logged(world_, tag, text); }

  std::vector<uint32_t> programmed() {
    auto lock = otp_.guard();
    return otp_.programmed();
  }
  uint32_t shadow(uint32_t word) {
    auto lock = otp_.guard();
    return otp_.shadow_word(word);
  }
  // Presets a fused 32-byte field (APM hashes, the PSK copies).
  void fuse_field(uint32_t address, const Bytes& bytes) {
    auto lock = otp_.guard();
    otp_.blow_bytes(address, bytes.data(), bytes.size());
  }

  brenn_chip::BrennChip chip_;
  hw::otp::OtpController otp_;
  hw::otp::OtpReadOnlyBlock otp_ro_;
  CommittedVersionService committed_;
  ScriptedKeyforge keyforge_;
  World world_;
  AppId app_ = 0;
  Client* relay_ = nullptr;
  handle_t chan_ = INVALID_IPC_HANDLE;
  SharedBuffer buf_;
};

}  // namespace otp_test
