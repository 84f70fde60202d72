#pragma once

// The OTP service's tests on the whole secure side (otp_chain.h): requests through the mailbox
// relay stand-in, a 4 KiB read-write buffer for command 84, the OTP model's fuses and shadow, and
// the Python oracles.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hw/testing.h"
#include "otp_chain.h"
#include "scripted_keyforge.h"
#include "testsupport/hex.h"
#include "testsupport/log_lines.h"
#include "testsupport/oracle.h"

namespace otp_test {

using halden::testing::Call;
using halden::testing::Fault;
using kfclient_test::cat;
using kfclient_test::words;
using mailbox_relay::Reply;
using testsupport::from_hex;
using testsupport::to_hex;

inline constexpr const char* kSrvTag = "boardkeeper-otp-srv";
inline constexpr const char* kProvisionTag = "boardkeeper-otp-provision-srv";

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The 8-byte failure reply {reply word, status}.
inline Bytes failure(uint32_t word, int32_t status) {
  return words({word, uint32_t(status)});
}

// Runs an oracle script and returns its output line.
inline std::string oracle(const std::string& script, const std::vector<std::string>& args,
                          const std::string& in = {}) {
  testsupport::OracleResult r =
      testsupport::run_oracle(std::string(OTP_SRV_ORACLE_DIR) + "/" + script, args, in);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
inline Bytes wkv_oracle(const std::vector<std::string>& args) {
  return from_hex(oracle("wkv_oracle.py", args));
}

class OtpSrvTest : public hw::testing::HwTest {
 protected:
  void TearDown() override {
    if (chain_.relay && buf_.handle != INVALID_IPC_HANDLE) chain_.relay->release(buf_);
    chain_.world.wait_idle();
    EXPECT_TRUE(chain_.world.shutdown().empty()) << "leaks at shutdown";
    {
      auto lock = chain_.board.otp.guard();
      EXPECT_FALSE(chain_.board.otp.awake()) << "the controller was left awake";
    }
    HwTest::TearDown();
  }

  // Starts the secure side once the board is set up; a 4 KiB buffer for command 84.
  void boot() {
    ASSERT_TRUE(chain_.boot()) << chain_.world.logs();
    buf_ = chain_.relay->buffer(WKV_BUF_SIZE);
    ASSERT_GT(buf_.handle, 0);
  }

  Reply command(uint32_t cmd, std::vector<uint32_t> args = {}, std::optional<uint32_t> argc = {},
                handle_t memref = INVALID_IPC_HANDLE) {
    return chain_.otp_call({.command = cmd, .args = std::move(args), .argc = argc, .memref = memref});
  }

  // One `wkv_req` through command 84 over a buffer filled with 0xEE, declared `declared` bytes large;
  // the `wkv_rsp` written over it.
  Bytes wkv(const Bytes& request, uint32_t declared = WKV_BUF_SIZE) {
    std::memset(buf_.data, 0xEE, buf_.size);
    std::memcpy(buf_.data, request.data(), request.size());
    Reply r = command(QOR_MB_CMD_WKV, {0, 0, declared, uint32_t(request.size())}, {}, buf_.handle);
    EXPECT_EQ(r.status, 0) << world().logs();
    EXPECT_EQ(r.rsp.status, 0u);
    EXPECT_EQ(r.rsp.nvals, 1u);
    return Bytes(buf_.data, buf_.data + std::min<uint32_t>(r.rsp.vals[0], WKV_BUF_SIZE));
  }

  bool logged(const char* tag, const std::string& text) const {
    return testsupport::has_log_line(chain_.world.logs(), tag, text);
  }

  World& world() { return chain_.world; }
  hw::otp::OtpController& otp() { return chain_.board.otp; }
  std::vector<uint32_t> programmed() {
    auto lock = otp().guard();
    return otp().programmed();
  }
  uint32_t shadow(uint32_t word) {
    auto lock = otp().guard();
    return otp().shadow_word(word);
  }
  // The 32 bytes of a field from its 8 shadow words.
  Bytes shadow_field(uint32_t first_word) {
    Bytes b(32);
    for (uint32_t i = 0; i < 8; ++i) {
      uint32_t w = shadow(first_word + i);
      std::memcpy(b.data() + 4 * i, &w, 4);
    }
    return b;
  }
  // Presets a fused 32-byte field (a PSK copy, an APM hash slot).
  void fuse_field(uint32_t address, const Bytes& bytes) {
    auto lock = otp().guard();
    otp().blow_bytes(address, bytes.data(), bytes.size());
  }
  // The fuse bits programmed since `first`, the count of programmed() before.
  std::vector<uint32_t> programmed_since(size_t first) {
    std::vector<uint32_t> all = programmed();
    return std::vector<uint32_t>(all.begin() + long(std::min(first, all.size())), all.end());
  }

  OtpChain chain_;
  SharedBuffer buf_;
};

}  // namespace otp_test
