#pragma once

// The secure side booted for one test (rig/secure_side.h), the Python computations the tests check
// it against, and the identities and constants the chain is built with.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "client_uuids.h"
#include "hw/testing.h"
#include "otp_srv/otp_srv.h"
#include "secure_side.h"
#include "testsupport/hex.h"
#include "testsupport/oracle.h"

namespace secure_side {

using testsupport::from_hex;
using testsupport::to_hex;

// The root-key PRF value keyforge's key manager driver programs, as the registers receive it.
inline constexpr const char* kPrfValueHex =
    "665e653bee9d5a8ad9c5383ff67fa90eb2e19f34f127d773fbf80778b849a356";

// The six boot-image types whose rollback versions make the device's, each at `version`, and an
// APBL row, which never counts.
inline std::vector<DiaryRow> rows_at(uint32_t version) {
  std::vector<DiaryRow> rows;
  for (const char* type : {"EPBL", "BL31", "LDFW", "TZSW", "BL2", "OBL"}) rows.push_back({type, 0, version});
  rows.push_back({"APBL", 0, 0});
  return rows;
}

// Runs an oracle script on its lines; one answer per line.
inline std::vector<std::string> run_lines(const char* script, const std::vector<std::string>& lines) {
  testsupport::OracleResult r;
  std::vector<std::string> out = testsupport::run_oracle_lines(script, lines, &r);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(out.size(), lines.size()) << r.err;
  out.resize(lines.size());
  return out;
}
inline std::vector<std::string> oracle(const std::vector<std::string>& lines) {
  return run_lines(SECURE_SIDE_ORACLE, lines);
}
inline std::string hex_or_dash(const Bytes& b) {
  return b.empty() ? "-" : to_hex(b.data(), b.size());
}

class Chain : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    hw::testing::HwTest::SetUp();
    ASSERT_TRUE(side_.boot()) << side_.failure() << "\n" << side_.world.logs();
  }
  void TearDown() override {
    for (const std::string& m : side_.chip.mismatches()) ADD_FAILURE() << m;
    for (const auto& l : side_.shut_down()) ADD_FAILURE() << l.app << ": " << l.what;
    hw::testing::HwTest::TearDown();
  }

  // The Python computation's line for the key of a versioned derivation bound to `version`, from
  // the chain's inputs: the APM hash 0 that boardkeeper fuses (of its built-in key), boardkeeper's
  // derivation label, and keyforge's root key and PRF value.
  std::string key_line(const uuid_t& client, const Versioned& v, uint32_t version) const {
    const std::string apm0 = oracle({"key_hash " + trusted_key_pem("otp_apm0")})[0];
    std::string line = apm0 + " " + to_hex(wkv_kdf_label, WKV_KDF_LABEL_SIZE) + " " +
                       std::to_string(version) + (v.source == 0 ? " 2 " : " 1 ") + to_hex(client.bytes, 16) +
                       " " + hex_or_dash(v.context) + " " + std::to_string(v.key_size);
    if (v.shared) return "shared " + line;
    return "unique " + to_hex(side_.keyforge_board.hw.km.huk().data(), 32) + " " + kPrfValueHex + " " + line;
  }
  // A versioned derivation through the key service; the reply.
  Received derive(const uuid_t& client, const Versioned& v) {
    return side_.call(client, kHwkeyPort, versioned_request(v));
  }

  SecureSide side_;
};

}  // namespace secure_side
