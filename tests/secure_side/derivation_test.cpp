// keyforge's versioned derivations and rollback-version queries answered by boardkeeper's OTP
// service and qor_keyforge's crypto port, through the wkv relay and the mailbox relay: keys equal to
// the Python computation from the chain's own inputs, the versions boardkeeper computes from the
// registered boot-image rows and "dev/otp", and the limits that the security core sets.

#include "chain_fixture.h"

namespace secure_side {
namespace {

// The reply's status, rollback version, key size and key.
struct Derived {
  uint32_t status = 0xFFFFFFFF;
  int32_t version = 0;
  uint32_t key_size = 0;
  Bytes key;
};
Derived decode(const Received& r) {
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(r.bytes.size(), kVersionedHeader);
  return {get32(r.bytes, 8), int32_t(get32(r.bytes, 20)), get32(r.bytes, 56),
          tail(r.bytes, kVersionedHeader)};
}

struct KeyRow {
  const char* name;
  Versioned request;
  uint32_t bound_to;  // the rollback version the key is bound to
};

class VersionedKeys : public Chain, public ::testing::WithParamInterface<KeyRow> {};

// Running version 6 (every boot-image type at 6), committed version 4 ("dev/otp").
TEST_P(VersionedKeys, EqualThePythonComputation) {
  const KeyRow& row = GetParam();
  ASSERT_EQ(side_.register_boot_diary(rows_at(6)), 0u);
  Derived d = decode(derive(kClientK3Uuid, row.request));
  ASSERT_EQ(d.status, 0u) << side_.world.logs();
  EXPECT_EQ(d.key_size, row.request.key_size);
  EXPECT_EQ(d.version, int32_t(row.bound_to));
  EXPECT_EQ(to_hex(d.key), oracle({key_line(kClientK3Uuid, row.request, row.bound_to)})[0]);
}

const KeyRow kKeyRows[] = {
    {"SharedCommitted", {.source = 0, .version = 4, .shared = true, .key_size = 40, .context = {1, 2, 3}}, 4},
    {"SharedRunningBelowIt", {.source = 1, .version = 5, .shared = true, .key_size = 16, .context = {9}}, 5},
    {"UniqueRunning",
     {.source = 1, .version = 6, .shared = false, .key_size = 24, .context = {'k', 'e', 'y'}},
     6},
    {"UniqueCommitted", {.source = 0, .version = 2, .shared = false, .key_size = 32, .context = {7, 7}}, 2},
    {"CurrentCommitted", {.source = 0, .version = -1, .shared = true, .key_size = 32, .context = {0xc0}}, 4},
    {"CurrentRunning", {.source = 1, .version = -1, .shared = false, .key_size = 32, .context = {0xc1}}, 6},
    {"SharedContextOf130",
     {.source = 1, .version = 6, .shared = true, .key_size = 32, .context = Bytes(130, 0x5a)},
     6},
    {"SharedKeyOf256", {.source = 1, .version = 6, .shared = true, .key_size = 256, .context = {1}}, 6},
    // The security core gives 32 bytes for a unique key, whatever its length.
    {"UniqueKeyOf300", {.source = 1, .version = 6, .shared = false, .key_size = 300, .context = {1}}, 6},
};
INSTANTIATE_TEST_SUITE_P(Chain, VersionedKeys, ::testing::ValuesIn(kKeyRows),
                         [](const auto& p) { return std::string(p.param.name); });

struct RefusalRow {
  const char* name;
  Versioned request;
  const char* tag;  // the log line of the app that refused it
  const char* line;
};

class VersionedRefusals : public Chain, public ::testing::WithParamInterface<RefusalRow> {};

// Refused in the security core: the key service answers 1 without key bytes.
TEST_P(VersionedRefusals, AnswerOneWithoutAKey) {
  const RefusalRow& row = GetParam();
  ASSERT_EQ(side_.register_boot_diary(rows_at(6)), 0u);
  Derived d = decode(derive(kClientK3Uuid, row.request));
  EXPECT_EQ(d.status, 1u);
  EXPECT_EQ(d.key_size, 0u);
  EXPECT_TRUE(d.key.empty());
  EXPECT_TRUE(side_.logged(row.tag, row.line)) << side_.world.logs();
}

const RefusalRow kRefusalRows[] = {
    {"SharedContextOf131",
     {.source = 1, .version = 6, .shared = true, .key_size = 32, .context = Bytes(131, 0x5a)},
     "boardkeeper-otp-srv",
     "app info data are too long\n"},
    {"UniqueContextOf131",
     {.source = 1, .version = 6, .shared = false, .key_size = 32, .context = Bytes(131, 0x5a)},
     "boardkeeper-otp-srv",
     "app info data are too long\n"},
    {"SharedKeyOf257",
     {.source = 1, .version = 6, .shared = true, .key_size = 257, .context = {1}},
     "keyforge-srv",
     "KDF failed (-8)\n"},
    {"AboveTheRunningVersion",
     {.source = 1, .version = 7, .shared = true, .key_size = 32, .context = {1}},
     "boardkeeper-otp-srv",
     "Unsupported version 7 vs. 6\n"},
    {"AboveTheCommittedVersion",
     {.source = 0, .version = 5, .shared = false, .key_size = 32, .context = {1}},
     "boardkeeper-otp-srv",
     "Unsupported version 5 vs. 4\n"},
};
INSTANTIATE_TEST_SUITE_P(Chain, VersionedRefusals, ::testing::ValuesIn(kRefusalRows),
                         [](const auto& p) { return std::string(p.param.name); });

struct RollbackRow {
  const char* name;
  std::vector<DiaryRow> rows;
  int32_t committed;  // what "dev/otp" reports
};

class RollbackVersions : public Chain, public ::testing::WithParamInterface<RollbackRow> {};

// keyforge asks for the current version of each source (a derivation with version -1): the
// versions boardkeeper computes, or, while its answer is its 8-byte failure, status 1 after the
// client found the reply too short (-32).
TEST_P(RollbackVersions, AreBoardkeepersOrRefused) {
  const RollbackRow& row = GetParam();
  side_.dev_otp.set_committed_version(row.committed);
  if (!row.rows.empty()) {
    ASSERT_EQ(side_.register_boot_diary(row.rows), 0u);
  }
  std::string query = "rollback " + std::to_string(row.committed);
  for (const DiaryRow& r : row.rows) query += " " + r.type + "=" + std::to_string(r.version);
  std::istringstream want(oracle({query})[0]);
  std::string running, committed;
  want >> running >> committed;

  Derived c = decode(derive(kClientK4Uuid, {.source = 0, .version = -1}));
  Derived r = decode(derive(kClientK4Uuid, {.source = 1, .version = -1}));
  if (running == "-") {
    EXPECT_EQ(c.status, 1u);
    EXPECT_EQ(r.status, 1u);
    EXPECT_TRUE(c.key.empty() && r.key.empty());
    EXPECT_EQ(side_.log_count("qor-wkv-client", "Failed (-32) read reply\n"), 2u) << side_.world.logs();
    return;
  }
  ASSERT_EQ(c.status, 0u) << side_.world.logs();
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(std::to_string(c.version), committed);
  EXPECT_EQ(std::to_string(r.version), running);
}

std::vector<DiaryRow> mixed_rows() {
  return {{"EPBL", 0, 9}, {"BL31", 0, 7}, {"LDFW", 0, 8}, {"TZSW", 0, 6},
          {"BL2", 0, 10}, {"OBL", 0, 7},  {"APBL", 0, 1}};
}
std::vector<DiaryRow> without_obl() {
  std::vector<DiaryRow> rows = mixed_rows();
  rows.erase(rows.begin() + 5);
  return rows;
}

const RollbackRow kRollbackRows[] = {
    {"CommittedBelowRunning", mixed_rows(), 4},
    {"CommittedAboveRunning", mixed_rows(), 9},
    {"NoRowsRegistered", {}, 4},
    {"OneTypeMissing", without_obl(), 4},
    {"DevOtpFails", mixed_rows(), ERR_IO},
};
INSTANTIATE_TEST_SUITE_P(Chain, RollbackVersions, ::testing::ValuesIn(kRollbackRows),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace secure_side
