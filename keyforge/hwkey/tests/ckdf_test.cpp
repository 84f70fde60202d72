// CKDF against the NIST SP 800-108 counter-mode vectors with AES-CMAC, the 32-bit counter before
// the fixed input; every field of each vector is used.

#include <gtest/gtest.h>

#include "hwkey/hwkey_srv.h"
#include "testsupport/hex.h"
#include "testsupport/vectors.h"

namespace {

using testsupport::Bytes;
using testsupport::from_hex;

TEST(Ckdf, NistCounterModeCmacVectors) {
  size_t checked = 0;
  for (testsupport::VectorBlock& v : testsupport::read_vector_file("KDF/nist-800-108-KBKDF-CTR.txt")) {
    const auto& s = v.section();
    auto prf = s.find("PRF");
    if (prf == s.end() || (prf->second != "CMAC_AES128" && prf->second != "CMAC_AES256")) continue;
    if (s.at("CTRLOCATION") != "BEFORE_FIXED" || s.at("RLEN") != "32_BITS") continue;
    SCOPED_TRACE(prf->second + " COUNT=" + v.take("COUNT"));
    const size_t bits = std::stoul(v.take("L"));
    ASSERT_EQ(bits % 8, 0u);
    const Bytes ki = v.take_hex("KI");
    const Bytes fixed = v.take_hex("FixedInputData");
    EXPECT_EQ(std::stoul(v.take("FixedInputDataByteLen")), fixed.size());
    // The documented input of the last block: its counter, big-endian, then the fixed input.
    const uint8_t blocks = uint8_t((bits + 127) / 128);
    const Bytes counter = {0, 0, 0, blocks};
    EXPECT_EQ(v.take_hex("Binary rep of i"), counter);
    Bytes last = counter;
    last.insert(last.end(), fixed.begin(), fixed.end());
    EXPECT_EQ(v.take_hex("instring"), last);
    const Bytes ko = v.take_hex("KO");
    ASSERT_EQ(ko.size(), bits / 8);

    Bytes out(ko.size() + 4, 0xEE);
    ASSERT_EQ(CKDF(out.data(), ko.size(), ki.data(), ki.size(), fixed.data(), fixed.size()), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(ko.size())), ko);
    EXPECT_EQ(Bytes(out.begin() + long(ko.size()), out.end()), Bytes(4, 0xEE)) << "wrote past the key";
    EXPECT_TRUE(v.unconsumed().empty());
    ++checked;
  }
  EXPECT_GE(checked, 80u);
}

// A partial last block is cut: 20 bytes are block 1 and the first 4 bytes of block 2.
TEST(Ckdf, PartialBlockAndLimits) {
  const Bytes secret = from_hex("000102030405060708090a0b0c0d0e0f");
  const Bytes fixed = from_hex("f00d");
  Bytes two(32), twenty(20);
  ASSERT_EQ(CKDF(two.data(), 32, secret.data(), 16, fixed.data(), fixed.size()), 0);
  ASSERT_EQ(CKDF(twenty.data(), 20, secret.data(), 16, fixed.data(), fixed.size()), 0);
  EXPECT_EQ(twenty, Bytes(two.begin(), two.begin() + 20));

  uint8_t untouched[16] = {};
  EXPECT_EQ(CKDF(untouched, 0, secret.data(), 16, fixed.data(), fixed.size()), 0);
  EXPECT_EQ(Bytes(untouched, untouched + 16), Bytes(16, 0));
  const Bytes aes192(24, 7);
  EXPECT_EQ(CKDF(two.data(), 16, aes192.data(), aes192.size(), fixed.data(), fixed.size()), 1);
}

}  // namespace
