// NIST CAVP AES-CBC and AES-GCM vectors through the driver and the engine model, over contiguous and
// per-page physical layouts and in place. Every field of every vector is consumed.

#include <gtest/gtest.h>

#include <string>

#include "aes_nist_vectors.h"
#include "sss_fixture.h"
#include "test_buffers.h"

namespace kftest {
namespace {

using testsupport::Bytes;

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
  size_t count = 0;
  for (const aes_nist::CbcVector& v :
       aes_nist::cbc_vectors({"GFSbox", "KeySbox", "MMT", "VarKey", "VarTxt"})) {
    SCOPED_TRACE(v.where);
    ASSERT_EQ(v.key.size() * 8, size_t(v.bits));
    const Bytes& in = v.encrypt ? v.pt : v.ct;
    int32_t rc = 0;
    Bytes out = run(in, &rc, [&](const uint8_t* src, uint8_t* dst) {
      return v.encrypt ? crypto_aes_cbc_enc(dst, in.size(), v.key.data(), v.key.size(), SSS_KEY_TYPE_USER,
                                            v.iv.data(), v.iv.size(), src, in.size())
                       : crypto_aes_cbc_dec(dst, in.size(), v.key.data(), v.key.size(), SSS_KEY_TYPE_USER,
                                            v.iv.data(), v.iv.size(), src, in.size());
    });
    ASSERT_EQ(rc, int32_t(in.size()));
    ASSERT_EQ(out, v.encrypt ? v.ct : v.pt);
    ++count;
  }
  EXPECT_GT(count, 1000u);
  expect_no_key_left();
}

// Encryption vectors with a 96-bit IV and text give the vector's ciphertext and tag (cut to the
// vector's tag length); other IV lengths are refused with ERR_BAD_LEN, empty texts with
// ERR_INVALID_ARGS.
TEST_P(AesVectors, GcmEncryptMatchesNist) {
  size_t matched = 0;
  for (const aes_nist::GcmVector& v : aes_nist::gcm_vectors(true)) {
    SCOPED_TRACE(v.where);
    Bytes tag_out(v.tag.size(), 0xEE);
    int32_t rc = 0;
    Bytes out = run(v.pt, &rc, [&](const uint8_t* src, uint8_t* dst) {
      return crypto_aes_gcm_enc(tag_out.data(), tag_out.size(), dst, v.pt.size(), v.key.data(), v.key.size(),
                                SSS_KEY_TYPE_USER, v.iv.data(), v.iv.size(), v.aad.data(), v.aad.size(), src,
                                v.pt.size());
    });
    if (v.iv.size() != 12) {
      ASSERT_EQ(rc, ERR_BAD_LEN);
      continue;
    }
    if (v.pt.empty()) {
      ASSERT_EQ(rc, ERR_INVALID_ARGS);
      continue;
    }
    ASSERT_EQ(rc, int32_t(v.pt.size()));
    ASSERT_EQ(out, v.ct);
    ASSERT_EQ(tag_out, v.tag);
    ++matched;
  }
  EXPECT_GT(matched, 1000u);
  expect_no_key_left();
}

// Decryption vectors: authentic ones give the plaintext, the FAIL ones ERR_TAG_MISMATCH with the
// output wiped.
TEST_P(AesVectors, GcmDecryptMatchesNist) {
  size_t matched = 0, refused = 0;
  for (const aes_nist::GcmVector& v : aes_nist::gcm_vectors(false)) {
    SCOPED_TRACE(v.where);
    if (v.iv.size() != 12 || v.ct.empty()) continue;  // refusals covered by the encryption vectors
    int32_t rc = 0;
    Bytes out = run(v.ct, &rc, [&](const uint8_t* src, uint8_t* dst) {
      return crypto_aes_gcm_dec(dst, v.ct.size(), v.key.data(), v.key.size(), SSS_KEY_TYPE_USER, v.iv.data(),
                                v.iv.size(), v.aad.data(), v.aad.size(), v.tag.data(), v.tag.size(), src,
                                v.ct.size());
    });
    if (v.fail) {
      ASSERT_EQ(rc, ERR_TAG_MISMATCH);
      ASSERT_EQ(out, Bytes(v.ct.size(), 0));
      ++refused;
    } else {
      ASSERT_EQ(rc, int32_t(v.ct.size()));
      ASSERT_EQ(out, v.pt);
      ++matched;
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
