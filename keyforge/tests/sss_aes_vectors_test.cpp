// NIST CAVP AES-CBC and AES-GCM vectors through the driver and the engine model, over contiguous and
// per-page physical layouts and in place. Every field of every vector is consumed.

#include <gtest/gtest.h>

#include <string>

#include "sss_fixture.h"
#include "test_buffers.h"
#include "testsupport/vectors.h"

namespace kftest {
namespace {

using testsupport::Bytes;
using testsupport::VectorBlock;

class AesVectors : public SssTest, public ::testing::WithParamInterface<Layout> {
 protected:
  void SetUp() override {
    SssTest::SetUp();
    apply_layout(GetParam());
    }

  // Runs one operation over `in` and returns the output, in place or through a second buffer.
  template <class Op>
  Bytes run(const Bytes& in, int32_t* rc, Op op) {
    hw_.engine.clear_trace();  // thousands of operations: keep the trace short
    PageBuffer src(in);
    PageBuffer dst(Bytes(in.size(), 0xEE));
    uint8_t* out = GetParam() == Layout::in_place ? src.data() : dst.data();
    *rc = as_app([&] { return op(src.data(), out); });
    // After every operation: no key in the AES block, no DMA preparation left.
    EXPECT_EQ(hw_.aes.key_registers(), (std::array<uint8_t, 32>{}));
    EXPECT_EQ(hw::dma_outstanding(), 0u);
    return Bytes(out, out + in.size());
  }
};

TEST_P(AesVectors, CbcMatchesNist) {
  const char* files[] = {"GFSbox", "KeySbox", "MMT", "VarKey", "VarTxt"};
  size_t count = 0;
  for (const char* kind : files) {
    for (int bits : {128, 192, 256}) {
      std::string path = std::string("ciphers/AES/CBC/CBC") + kind + std::to_string(bits) + ".rsp";
      for (VectorBlock& v : testsupport::read_vector_file(path)) {
        bool decrypt = v.section().count("DECRYPT") != 0;
        SCOPED_TRACE(path + " line " + std::to_string(v.line()));
        v.take("COUNT");
        Bytes key = v.take_hex("KEY"), iv = v.take_hex("IV");
        Bytes pt = v.take_hex("PLAINTEXT"), ct = v.take_hex("CIPHERTEXT");
        ASSERT_EQ(key.size() * 8, size_t(bits));
        const Bytes& in = decrypt ? ct : pt;
        int32_t rc = 0;
        Bytes out = run(in, &rc, [&](const uint8_t* src, uint8_t* dst) {
          return decrypt ? crypto_aes_cbc_dec(dst, in.size(), key.data(), key.size(), SSS_KEY_TYPE_USER,
                                              iv.data(), iv.size(), src, in.size())
                         : crypto_aes_cbc_enc(dst, in.size(), key.data(), key.size(), SSS_KEY_TYPE_USER,
                                              iv.data(), iv.size(), src, in.size());
        });
        ASSERT_EQ(rc, int32_t(in.size()));
        ASSERT_EQ(out, decrypt ? pt : ct);
        ASSERT_TRUE(v.unconsumed().empty());
        ++count;
      }
    }
  }
  EXPECT_GT(count, 1000u);
  expect_no_key_left();
}

// Encryption vectors with a 96-bit IV and text give the vector's ciphertext and tag (cut to the
// vector's tag length); other IV lengths are refused with ERR_BAD_LEN, empty texts with
// ERR_INVALID_ARGS.
TEST_P(AesVectors, GcmEncryptMatchesNist) {
  size_t matched = 0;
  for (int bits : {128, 192, 256}) {
    std::string path = "ciphers/AES/GCM/gcmEncryptExtIV" + std::to_string(bits) + ".rsp";
    for (VectorBlock& v : testsupport::read_vector_file(path)) {
      SCOPED_TRACE(path + " line " + std::to_string(v.line()));
      v.take("Count");
      Bytes key = v.take_hex("Key"), iv = v.take_hex("IV"), pt = v.take_hex("PT");
      Bytes aad = v.take_hex("AAD"), ct = v.take_hex("CT"), tag = v.take_hex("Tag");
      Bytes tag_out(tag.size(), 0xEE);
      int32_t rc = 0;
      Bytes out = run(pt, &rc, [&](const uint8_t* src, uint8_t* dst) {
        return crypto_aes_gcm_enc(tag_out.data(), tag_out.size(), dst, pt.size(), key.data(), key.size(),
                                  SSS_KEY_TYPE_USER, iv.data(), iv.size(), aad.data(), aad.size(), src,
                                  pt.size());
      });
      ASSERT_TRUE(v.unconsumed().empty());
      if (iv.size() != 12) {
        ASSERT_EQ(rc, ERR_BAD_LEN);
        continue;
      }
      if (pt.empty()) {
        ASSERT_EQ(rc, ERR_INVALID_ARGS);
        continue;
      }
      ASSERT_EQ(rc, int32_t(pt.size()));
      ASSERT_EQ(out, ct);
      ASSERT_EQ(tag_out, tag);
      ++matched;
    }
  }
  EXPECT_GT(matched, 1000u);
  expect_no_key_left();
}

// Decryption vectors: authentic ones give the plaintext, the FAIL ones ERR_TAG_MISMATCH with the
// output wiped.
TEST_P(AesVectors, GcmDecryptMatchesNist) {
  size_t matched = 0, refused = 0;
  for (int bits : {128, 192, 256}) {
    std::string path = "ciphers/AES/GCM/gcmDecrypt" + std::to_string(bits) + ".rsp";
    for (VectorBlock& v : testsupport::read_vector_file(path)) {
      SCOPED_TRACE(path + " line " + std::to_string(v.line()));
      v.take("Count");
      Bytes key = v.take_hex("Key"), iv = v.take_hex("IV"), ct = v.take_hex("CT");
      Bytes aad = v.take_hex("AAD"), tag = v.take_hex("Tag");
      bool fail = v.take_flag("FAIL");
      Bytes pt = fail ? Bytes() : v.take_hex("PT");
      ASSERT_TRUE(v.unconsumed().empty());
      if (iv.size() != 12 || ct.empty()) continue;  // refusals covered by the encryption vectors
      int32_t rc = 0;
      Bytes out = run(ct, &rc, [&](const uint8_t* src, uint8_t* dst) {
        return crypto_aes_gcm_dec(dst, ct.size(), key.data(), key.size(), SSS_KEY_TYPE_USER, iv.data(),
                                  iv.size(), aad.data(), aad.size(), tag.data(), tag.size(), src, ct.size());
      });
      if (fail) {
        ASSERT_EQ(rc, ERR_TAG_MISMATCH);
        ASSERT_EQ(out, Bytes(ct.size(), 0));
        ++refused;
      } else {
        ASSERT_EQ(rc, int32_t(ct.size()));
        ASSERT_EQ(out, pt);
        ++matched;
      }
    }
  }
  EXPECT_GT(matched, 500u);
  EXPECT_GT(refused, 100u);
  expect_no_key_left();
}

INSTANTIATE_TEST_SUITE_P(Layouts, AesVectors,
                         ::testing::Values(Layout::contiguous, Layout::per_page, Layout::in_place),
                         [](const auto& p) { return layout_name(p.param); });

}  // namespace
}  // namespace kftest
