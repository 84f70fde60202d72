// The image-type table: the built-in rows and their hashes, the rows command 170 registers from the
// AP boot diary (ten at most, unknown types skipped, later diaries overwriting from row 0), and the
// mailbox status of every secure-OS status.

#include "image/img_type.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halden/testing.h"
#include "keys/trusted_keys.h"
#include "qor_mb/qor_mb.h"
#include "testsupport/hex.h"
#include "testsupport/log_lines.h"
#include "testsupport/oracle.h"

namespace {

// One row of a test diary. `hash_fill` is repeated over the whole key hash, so a test can tell a
// row's hash by a single byte: 0x15 stands for 32 bytes of 0x15.
struct Entry {
  uint32_t type, min_version, version;
  uint8_t hash_fill;
};

// Lays the entries out from the start of a zeroed 4 KiB page, 44 bytes apart: three 32-bit words
// and then the 32-byte hash, which so begins 12 bytes into its entry. Entry 5 starts at byte 220.
// At most 93 entries fit the page. The count is not stored in the page; each test passes it to
// img_type_register_diary itself.
std::vector<uint8_t> diary(const std::vector<Entry>& entries) {
  std::vector<uint8_t> page(4096, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    ap_boot_diary_entry e{entries[i].type, entries[i].min_version, entries[i].version, {}};
    std::memset(e.pk_hash, entries[i].hash_fill, sizeof e.pk_hash);
    std::memcpy(page.data() + 44 * i, &e, sizeof e);
  }
  return page;
}

// The registered rows live outside the fixture and would carry over from one test to the next, so
// each test has to begin with them cleared.
class ImgTypeTable : public ::testing::Test {
 protected:
  // As a start of the image-authentication service does.
  void SetUp() override { img_type_clear_registered(); }
  bool logged(const std::string& text) const {
    return testsupport::has_log_line(world_.logs(), "boardkeeper-auth-srv", text);
  }
  halden::testing::World world_;  // captures the log lines
};

// The hashes are compared as pointers: a row must refer to the built-in array itself, not to a
// copy. Whether the arrays hold the right bytes is left to the TrustedKeys test below.
TEST_F(ImgTypeTable, BuiltInRowsCarryTheirHashes) {
  struct {
    uint32_t magic;
    const uint8_t* first;
    const uint8_t* second;
  } const rows[] = {
      {IMG_MAGIC('N', 'M', 'X', 'F'), img_nmxf_pk_hash, img_nmxf_alt_pk_hash},
      {IMG_MAGIC('H', 'U', 'X', 0), img_hux_pk_hash, img_shared_alt_pk_hash},
      {IMG_MAGIC('M', 'O', 'S', 'A'), img_mosa_pk_hash, img_shared_alt_pk_hash},
      {IMG_MAGIC('D', 'S', 'P', 'F'), img_dspf_pk_hash, img_dspf_alt_pk_hash},
  };
  for (const auto& r : rows) {
    const img_type* t = find_img_type(r.magic);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->pk_hash, r.first);
    EXPECT_EQ(t->alt_pk_hash, r.second);
    EXPECT_EQ(t->min_version, 0u);
    EXPECT_EQ(t->version, 0u);
  }
  // 'HUXX' differs from the built-in 'HUX' only in its last byte, where the table has zero, so a
  // lookup that ignored that byte would fail here.
  EXPECT_EQ(find_img_type(IMG_MAGIC('H', 'U', 'X', 'X')), nullptr);
  EXPECT_EQ(find_img_type(IMG_MAGIC('Q', 'O', 'R', '1')), nullptr);
  EXPECT_EQ(find_img_type(IMG_MAGIC('B', 'L', '3', '1')), nullptr) << "no row before a diary registers it";
}

// EPBL appears only as the eleventh and twelfth entries, so finding it would show that more than
// ten were taken. The four repeated BL2 entries fill places six to nine, counting from 0: a repeat
// uses up a row, and if repeats were merged EPBL would get in.
TEST_F(ImgTypeTable, DiaryFillsAtMostTenRows) {
  std::vector<uint8_t> page = diary({{IMG_MAGIC_BL2, 1, 2, 0x10},
                                     {IMG_MAGIC_OBL, 3, 4, 0x11},
                                     {IMG_MAGIC_BL31, 5, 6, 0x12},
                                     {IMG_MAGIC_LDFW, 0, 7, 0x13},
                                     {IMG_MAGIC_TZSW, 0, 8, 0x14},
                                     {IMG_MAGIC_APBL, 0, 9, 0x15},
                                     {IMG_MAGIC_BL2, 0, 99, 0x16},
                                     {IMG_MAGIC_BL2, 0, 99, 0x17},
                                     {IMG_MAGIC_BL2, 0, 99, 0x18},
                                     {IMG_MAGIC_BL2, 0, 99, 0x19},
                                     {IMG_MAGIC_EPBL, 0, 10, 0x1A},
                                     {IMG_MAGIC_EPBL, 0, 11, 0x1B}});
  img_type_register_diary(page.data(), 12);
  EXPECT_EQ(find_img_type(IMG_MAGIC_EPBL), nullptr) << "the eleventh and twelfth entries are ignored";
  const img_type* bl2 = find_img_type(IMG_MAGIC_BL2);
  ASSERT_NE(bl2, nullptr);
  EXPECT_EQ(bl2->min_version, 1u);
  // The later BL2 entries all carry version 99, so 2 can only come from row 0.
  EXPECT_EQ(bl2->version, 2u) << "the first row of a magic wins";
  // The diary brings one hash per entry; the alternative hash of a registered row is the shared
  // built-in one.
  EXPECT_EQ(bl2->alt_pk_hash, img_shared_alt_pk_hash);
  const img_type* apbl = find_img_type(IMG_MAGIC_APBL);
  ASSERT_NE(apbl, nullptr);
  EXPECT_EQ(apbl->version, 9u);
  EXPECT_EQ(std::vector<uint8_t>(apbl->pk_hash, apbl->pk_hash + 32), std::vector<uint8_t>(32, 0x15));

  // The rows keep their own copy of the hash.
  std::memset(page.data() + 44 * 5 + 12, 0xEE, 32);
  // The bytes overwritten start at 44 * 5 + 12 = 232, the hash of entry 5, which is APBL. A row
  // that pointed into the page would now read 0xEE.
  EXPECT_EQ(apbl->pk_hash[0], 0x15);
}

TEST_F(ImgTypeTable, UnknownTypesAreSkippedWithoutTakingARow) {
  std::vector<uint8_t> page = diary({{IMG_MAGIC('X', 'Y', 'Z', 'W'), 0, 1, 1}, {IMG_MAGIC_LDFW, 0, 3, 2}});
  img_type_register_diary(page.data(), 2);
  // The magic is logged as a little-endian word, first letter in the lowest byte: 'X' 58, 'Y' 59,
  // 'Z' 5a, 'W' 57 gives 575a5958.
  EXPECT_TRUE(logged("Cannot find image type 575a5958\n")) << world_.logs();
  EXPECT_TRUE(logged("Skip unknow image type 575a5958\n"));
  ASSERT_NE(find_img_type(IMG_MAGIC_LDFW), nullptr);
  EXPECT_EQ(find_img_type(IMG_MAGIC('X', 'Y', 'Z', 'W')), nullptr);

  // A later, shorter diary overwrites from row 0 and leaves the rows beyond it.
  page = diary({{IMG_MAGIC_TZSW, 0, 5, 3}});
  img_type_register_diary(page.data(), 1);
  // LDFW was the second entry but landed in row 0, because the unknown type before it took none.
  // That is why a diary of one entry is enough to replace it.
  EXPECT_EQ(find_img_type(IMG_MAGIC_LDFW), nullptr) << "row 0 now holds TZSW";
  ASSERT_NE(find_img_type(IMG_MAGIC_TZSW), nullptr);
  EXPECT_EQ(find_img_type(IMG_MAGIC_TZSW)->version, 5u);

  page = diary({{IMG_MAGIC_TZSW, 0, 6, 3}, {IMG_MAGIC_OBL, 0, 7, 4}});
  img_type_register_diary(page.data(), 2);
  page = diary({{IMG_MAGIC_BL2, 0, 8, 5}});
  img_type_register_diary(page.data(), 1);
  // The two-entry diary put TZSW in row 0 and OBL in row 1; the one-entry diary then replaced only
  // row 0 with BL2.
  ASSERT_NE(find_img_type(IMG_MAGIC_OBL), nullptr) << "row 1 kept";
  EXPECT_EQ(find_img_type(IMG_MAGIC_OBL)->version, 7u);
}

// The hashes built in are those of the build's key directory, as the image builder computes them.
TEST(TrustedKeys, BuiltInHashesAreTheKeyDirectorysOwn) {
  const struct {
    const char* key;
    const uint8_t* hash;
  } keys[] = {
      {"nmxf", img_nmxf_pk_hash},
      {"nmxf_alt", img_nmxf_alt_pk_hash},
      {"hux", img_hux_pk_hash},
      {"mosa", img_mosa_pk_hash},
      {"dspf", img_dspf_pk_hash},
      {"dspf_alt", img_dspf_alt_pk_hash},
      {"shared_alt", img_shared_alt_pk_hash},
      {"otp_root0", otp_builtin_root_pk_hashes[0]},
      {"otp_root1", otp_builtin_root_pk_hashes[1]},
      {"otp_root2", otp_builtin_root_pk_hashes[2]},
      {"otp_root3", otp_builtin_root_pk_hashes[3]},
      {"otp_apm0", otp_builtin_apm_pk_hashes[0]},
      {"otp_apm1", otp_builtin_apm_pk_hashes[1]},
  };
  for (const auto& k : keys) {
    testsupport::OracleResult r =
        testsupport::run_oracle(BK_ORACLE_DIR "/fw_image.py", {},
                                "mode=key_hash\nkey=" + std::string(BK_KEY_DIR) + "/" + k.key + ".pem\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The whole output is compared, so an extra line from the builder fails the test as well as a
    // wrong hash.
    EXPECT_EQ(r.out, "key_hash " + testsupport::to_hex(k.hash, 32) + "\n") << k.key;
  }
}

struct StatusRow {
  const char* name;
  int status;
  uint32_t mailbox;
};

class MailboxStatus : public ::testing::TestWithParam<StatusRow> {};

TEST_P(MailboxStatus, MapsTheSecureOsStatus) {
  EXPECT_EQ(qor_mb_status(GetParam().status), GetParam().mailbox);
}

// Several statuses share one mailbox value, such as -17, -28 and -29, which all give 2. A positive
// status is not taken as success: 1 gives 129, as -7, -32 and -2 do.
const StatusRow kStatusRows[] = {
    {"Ok", 0, 0},           {"Generic", -1, 128},      {"NoMemory", -5, 5},
    {"Minus41", -41, 5},    {"AlreadyStarted", -6, 4}, {"InvalidArgs", -8, 1},
    {"TimedOut", -13, 130}, {"NotAllowed", -17, 2},    {"AuthFailed", -28, 2},
    {"Minus29", -29, 2},    {"BadState", -31, 131},    {"Busy", -33, 3},
    {"MapFailed", -42, 6},  {"NotValid", -7, 129},     {"BadLen", -32, 129},
    {"Positive", 1, 129},   {"NotFound", -2, 129},
};

// The names become part of the test names, where gtest accepts only letters, digits and
// underscores and wants no duplicates; hence "Minus41" rather than "-41".
INSTANTIATE_TEST_SUITE_P(Statuses, MailboxStatus, ::testing::ValuesIn(kStatusRows),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
