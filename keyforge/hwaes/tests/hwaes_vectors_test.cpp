// NIST CAVP AES-CBC and AES-GCM vectors through "com.orvik.halden.hwaes" with plain keys: every
// argument inside the message, every argument in shared memory, and a mix of both. Every field of
// every vector is consumed.

#include <gtest/gtest.h>

#include <string>

#include "aes_nist_vectors.h"
#include "hwaes_client.h"

namespace hwaes_test {
namespace {

using A = hwaes_aes_req;

enum class Placement { message, regions, mixed };

// One operation as a vector gives it.
struct AesCase {
  uint32_t mode;
  bool encrypt;
  Bytes key, iv, aad, text_in, tag_in;
  size_t tag_out_len = 0;
};

struct AesResult {
  uint32_t status;
  Bytes text_out, tag_out;
};

// Where the regions hold each argument: region 0 (read-only) the inputs, region 1 the outputs.
constexpr uint64_t kKeyAt = 0, kIvAt = 64, kAadAt = 128, kTextInAt = 1024, kTagInAt = 3072;
constexpr uint64_t kTextOutAt = 0, kTagOutAt = 2048;

class AesVectors : public HwaesTest, public ::testing::WithParamInterface<Placement> {
 protected:
  void SetUp() override {
    HwaesTest::SetUp();
    chan_ = aes_channel(kClientCUuid);
    in_ = memref(kClientCUuid, 4096, false);
    out_ = memref(kClientCUuid, 4096, true);
  }

  // Puts an input where the placement wants it: in region 0 at `at`, or next inside the message.
  void input(AesRequest& r, Field f, const Bytes& data, uint64_t at, bool in_region) {
    if (data.empty()) return;
    if (!in_region) {
      r.in(f, data);
      return;
    }
    std::memcpy(in_.data + at, data.data(), data.size());
    r.shm(f, 0, at, data.size());
  }

  AesResult run(const AesCase& c) {
    const Placement p = GetParam();
    const bool keys_in_region = p != Placement::message;
    const bool data_in_region = p == Placement::regions;
    AesRequest r(c.mode, c.encrypt);
    if (p != Placement::message) r.region(4096, 0).region(4096, 1);
    input(r, &A::key, c.key, kKeyAt, keys_in_region);
    input(r, &A::iv, c.iv, kIvAt, keys_in_region);
    input(r, &A::aad, c.aad, kAadAt, data_in_region);
    input(r, &A::text_in, c.text_in, kTextInAt, data_in_region);
    input(r, &A::tag_in, c.tag_in, kTagInAt, data_in_region);
    const size_t len = c.text_in.size();
    // Outputs: in the reply (message), both in region 1 (regions), text in region 1 and tag in
    // the reply (mixed).
    size_t reply_cursor = 8;
    if (p == Placement::message) {
      r.out(&A::text_out, reply_cursor, len);
      reply_cursor += len;
    } else {
      r.shm(&A::text_out, 1, kTextOutAt, len);
    }
    if (c.tag_out_len && p == Placement::regions) r.shm(&A::tag_out, 1, kTagOutAt, c.tag_out_len);
    if (c.tag_out_len && p != Placement::regions) r.out(&A::tag_out, reply_cursor, c.tag_out_len);
    std::memset(out_.data, 0xEE, out_.size);

    Received reply = send(
        kClientCUuid, chan_, r,
        p == Placement::message ? std::vector<handle_t>{} : std::vector<handle_t>{in_.handle, out_.handle});
    AesResult res{reply_status(reply), {}, {}};
    res.text_out = p == Placement::message ? reply_range(reply, 8, len) : Bytes(out_.data, out_.data + len);
    if (c.tag_out_len) {
      res.tag_out = p == Placement::regions
                        ? Bytes(out_.data + kTagOutAt, out_.data + kTagOutAt + c.tag_out_len)
                        : reply_range(reply, reply_cursor, c.tag_out_len);
    }
    return res;
  }

  handle_t chan_ = 0;
  SharedBuffer in_, out_;
};

TEST_P(AesVectors, CbcMatchesNist) {
  size_t count = 0;
  for (const aes_nist::CbcVector& v : aes_nist::cbc_vectors({"MMT"})) {
    SCOPED_TRACE(v.where);
    AesResult res = run({HWAES_CBC_MODE, v.encrypt, v.key, v.iv, {}, v.encrypt ? v.pt : v.ct, {}});
    ASSERT_EQ(res.status, HWAES_NO_ERROR);
    ASSERT_EQ(res.text_out, v.encrypt ? v.ct : v.pt);
    ++count;
  }
  EXPECT_EQ(count, 60u);
  expect_released();
}

// The engine takes 96-bit IVs and non-empty texts only; those vectors give the vector's
// ciphertext and its tag at the vector's tag length.
TEST_P(AesVectors, GcmEncryptMatchesNist) {
  size_t count = 0;
  for (const aes_nist::GcmVector& v : aes_nist::gcm_vectors(true)) {
    SCOPED_TRACE(v.where);
    if (v.iv.size() != 12 || v.pt.empty()) continue;
    AesCase c{HWAES_GCM_MODE, true, v.key, v.iv, v.aad, v.pt, {}};
    c.tag_out_len = v.tag.size();
    AesResult res = run(c);
    ASSERT_EQ(res.status, HWAES_NO_ERROR);
    ASSERT_EQ(res.text_out, v.ct);
    ASSERT_EQ(res.tag_out, v.tag);
    ++count;
  }
  EXPECT_GT(count, 1000u);
  expect_released();
}

// Authentic vectors give the plaintext; the FAIL ones status 1 with nothing of the text left in
// the output.
TEST_P(AesVectors, GcmDecryptMatchesNist) {
  size_t matched = 0, refused = 0;
  for (const aes_nist::GcmVector& v : aes_nist::gcm_vectors(false)) {
    SCOPED_TRACE(v.where);
    if (v.iv.size() != 12 || v.ct.empty()) continue;
    AesResult res = run({HWAES_GCM_MODE, false, v.key, v.iv, v.aad, v.ct, v.tag});
    if (v.fail) {
      ASSERT_EQ(res.status, HWAES_ERR_GENERIC);
      if (GetParam() != Placement::message) {
        ASSERT_EQ(res.text_out, Bytes(v.ct.size(), 0));
      }
      ++refused;
    } else {
      ASSERT_EQ(res.status, HWAES_NO_ERROR);
      ASSERT_EQ(res.text_out, v.pt);
      ++matched;
    }
  }
  EXPECT_GT(matched, 500u);
  EXPECT_GT(refused, 100u);
  expect_released();
}

INSTANTIATE_TEST_SUITE_P(Placements, AesVectors,
                         ::testing::Values(Placement::message, Placement::regions, Placement::mixed),
                         [](const auto& p) {
                           switch (p.param) {
                             case Placement::message:
                               return std::string("InTheMessage");
                             case Placement::regions:
                               return std::string("InRegions");
                             case Placement::mixed:
                               return std::string("Mixed");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace hwaes_test
