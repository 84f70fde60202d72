/*
 * Checks the helpers that other tests lean on: the vector text parser, the hex codec, the log line
 * matcher and the runner that executes Python code as an oracle. The parser, hex and log tests
 * work on literals held in the test itself. The oracle tests also need the machine's Python with
 * its cryptography package, and the vector files on disk. No state is shared, so the tests can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "testsupport/hex.h"
#include "testsupport/log_lines.h"
#include "testsupport/oracle.h"
#include "testsupport/vectors.h"

namespace {

using testsupport::parse_vector_text;

TEST(VectorReader, SectionsApplyToFollowingBlocksAndRunsOfHeadersReplaceThem) {
  // A blank line ends a block. The lone [Keylen = 256] replaces the whole earlier run of headers,
  // so ENCRYPT is gone from the third block too.
  auto blocks = parse_vector_text(
      "# comment\n[Keylen = 128]\n[ENCRYPT]\n\nCount = 0\nKey = 00ff\nFAIL\n\n"
      "Count = 1\nKey = 01\n\n[Keylen = 256]\n\nCount = 2\nKey = 02\n");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].section().at("Keylen"), "128");
  EXPECT_TRUE(blocks[0].section().count("ENCRYPT"));
  EXPECT_EQ(blocks[0].take_hex("Key"), (testsupport::Bytes{0x00, 0xff}));
  EXPECT_TRUE(blocks[0].take_flag("FAIL"));
  // Taking a field consumes it, so only Count, which was never taken, is still listed.
  EXPECT_EQ(blocks[0].unconsumed(), std::vector<std::string>{"Count"});
  EXPECT_FALSE(blocks[1].take_flag("FAIL"));
  EXPECT_EQ(blocks[2].section().at("Keylen"), "256");
  EXPECT_FALSE(blocks[2].section().count("ENCRYPT"));
}

TEST(VectorReader, EmptyValueIsEmptyBytes) {
  // One value has a space after the equals sign and the other has nothing; both must parse.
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

// A line matches on its tag and the beginning of its text, never on pieces found elsewhere.
TEST(LogLines, MatchTheTagThenTheTextFromItsStart) {
  // The second line has a further colon inside its text, so the text has to begin right after the
  // number.
  const std::string logs =
      "sss_aes: 120: Tag hash mismatch\n"
      "sss: 61: crypto_aes_gcm_enc: SSS is not initialized\n"
      "hipc: 7: access denied on port com.orvik.halden.hwaes\n"
      "sss_km: 4: x sss: 1: fail to run prf\n";
  struct Case {
    const char* tag;
    const char* text;
    size_t count;
  } cases[] = {
      {"sss_aes", "Tag hash mismatch\n", 1},
      {"sss_aes", "Tag hash", 1},
      {"sss_aes", "", 1},
      {"sss", "crypto_aes_gcm_enc: SSS is not initialized", 1},
      {"sss", "", 1},  // not the "sss_aes" or "sss_km" lines
      {"sss", "Tag hash mismatch", 0},
      {"sss_aes", "hash mismatch", 0},       // inside the text
      {"sss_aes", "Tag hash mismatch!", 0},  // longer than the text
      {"sss", "SSS is not initialized", 0},
      {"sss", "fail to run prf", 0},  // a tag-like piece inside another line
      {"hwaes", "access denied on port com.orvik.halden.hwaes\n", 0},
      {"hipc", "access denied on port com.orvik.halden.hwaes\n", 1},
      {"Tag hash mismatch", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testsupport::count_log_lines(logs, c.tag, c.text), c.count) << c.tag << ": " << c.text;
    EXPECT_EQ(testsupport::has_log_line(logs, c.tag, c.text), c.count > 0) << c.tag << ": " << c.text;
  }
  // The log ends in a newline, so the second copy starts on a fresh line and adds one match.
  EXPECT_EQ(testsupport::count_log_lines(logs + logs, "sss_aes", "Tag hash mismatch\n"), 2u);
  EXPECT_FALSE(testsupport::has_log_line("sss_aes: Tag hash mismatch\n", "sss_aes", "Tag"));  // no line
  EXPECT_FALSE(testsupport::has_log_line("", "sss", ""));
}

// The input is larger than a default Linux pipe buffer of 64 KiB, so it cannot be written in one
// go before the child reads.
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
  // Python exits with 1 on an uncaught exception, so 3 shows the script reached its last line.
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
