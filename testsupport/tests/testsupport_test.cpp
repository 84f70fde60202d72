#include <gtest/gtest.h>

#include "testsupport/hex.h"
#include "testsupport/oracle.h"
#include "testsupport/vectors.h"

namespace {

using testsupport::parse_vector_text;

TEST(VectorReader, SectionsApplyToFollowingBlocksAndRunsOfHeadersReplaceThem) {
  auto blocks = parse_vector_text(
      "# comment\n[Keylen = 128]\n[ENCRYPT]\n\nCount = 0\nKey = 00ff\nFAIL\n\n"
      "Count = 1\nKey = 01\n\n[Keylen = 256]\n\nCount = 2\nKey = 02\n");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].section().at("Keylen"), "128");
  EXPECT_TRUE(blocks[0].section().count("ENCRYPT"));
  EXPECT_EQ(blocks[0].take_hex("Key"), (testsupport::Bytes{0x00, 0xff}));
  EXPECT_TRUE(blocks[0].take_flag("FAIL"));
  EXPECT_EQ(blocks[0].unconsumed(), std::vector<std::string>{"Count"});
  EXPECT_FALSE(blocks[1].take_flag("FAIL"));
  EXPECT_EQ(blocks[2].section().at("Keylen"), "256");
  EXPECT_FALSE(blocks[2].section().count("ENCRYPT"));
}

TEST(VectorReader, EmptyValueIsEmptyBytes) {
  auto blocks = parse_vector_text("PT = \nCT =\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].take_hex("PT").empty());
  EXPECT_TRUE(blocks[0].take_hex("CT").empty());
}

TEST(Hex, RejectsOddLengthAndForeignCharacters) {
  EXPECT_FALSE(testsupport::parse_hex("abc"));
  EXPECT_FALSE(testsupport::parse_hex("zz"));
  EXPECT_EQ(testsupport::to_hex(*testsupport::parse_hex("A0b1")), "a0b1");
}

TEST(Oracle, PassesInputAndArgumentsAndReportsExitStatus) {
  // The oracle's interpreter sees Debian's python3-cryptography.
  auto r = testsupport::run_oracle_code(
      "import sys, hashlib\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "data = sys.stdin.buffer.read()\n"
      "h = hashes.Hash(hashes.SHA256()); h.update(data)\n"
      "print(sys.argv[1], h.finalize().hex())\n"
      "sys.exit(3)\n",
      {"tag"}, std::string(200000, 'a'));
  EXPECT_EQ(r.exit_code, 3) << r.err;
  // sha256 of 200000 'a' bytes, cross-checked with hashlib below.
  auto check = testsupport::run_oracle_code(
      "import hashlib; print('tag', hashlib.sha256(b'a' * 200000).hexdigest())", {});
  ASSERT_EQ(check.exit_code, 0);
  EXPECT_EQ(r.out, check.out);
}

TEST(Oracle, VectorsPackageIsFound) {
  auto blocks = testsupport::read_vector_file("ciphers/AES/GCM/gcmDecrypt128.rsp");
  EXPECT_GT(blocks.size(), 100u);
}

}  // namespace
