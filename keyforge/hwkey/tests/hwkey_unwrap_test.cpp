// Unwrapping of built-in wrapped keys: AES-CBC decryption against the SP 800-38A vectors, chosen by
// the length of the unwrapping key, and each refusal with its status.

#include <gtest/gtest.h>

#include <cstring>

#include "hwkey/hwkey_srv.h"
#include "testsupport/hex.h"

namespace {

using testsupport::Bytes;
using testsupport::from_hex;

// The unwrapping key a test hands out, and what the retriever answers.
Bytes unwrap_key;
// Returned by test_key only after the key has been copied, so a failing retriever still leaves a
// usable key in the buffer and the caller has to act on the status alone.
uint32_t unwrap_status = 0;

uint32_t test_key(const derived_key_data*, uint8_t* kbuf, size_t kbuf_len, size_t* klen, const key_slot*) {
  if (unwrap_key.size() > kbuf_len) return HWKEY_ERR_BAD_LEN;
  std::memcpy(kbuf, unwrap_key.data(), unwrap_key.size());
  *klen = unwrap_key.size();
  return unwrap_status;
}

const Bytes kIv = from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kPlain = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");

struct Row {
  const char* name;
  const char* key;
  const char* ciphertext;
};
// SP 800-38A F.2.2 (CBC-AES128.Decrypt) and F.2.6 (CBC-AES256.Decrypt), first two blocks.
const Row kVectors[] = {
    {"Aes128", "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
    {"Aes256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
};

// Runs one blob through hwkey_get_derived_key with test_key as the retriever. The output starts as
// `cap` bytes of 0xEE and is cut to the reported length only on success, so a wrong length or
// unwritten bytes make the comparison with kPlain fail.
uint32_t unwrap(const Bytes& blob, Bytes* out, size_t cap = 64) {
  const uint32_t size = uint32_t(blob.size());
  const derived_key_data data = {blob.data(), &size, nullptr, test_key};
  out->assign(cap, 0xEE);
  size_t len = 0;
  uint32_t st = hwkey_get_derived_key(&data, out->data(), cap, &len, nullptr);
  if (st == HWKEY_NO_ERROR) out->resize(len);
  return st;
}

// A wrapped key is laid out as the 16-byte IV followed by the ciphertext.
Bytes blob_of(const Bytes& ct) {
  Bytes b = kIv;
  b.insert(b.end(), ct.begin(), ct.end());
  return b;
}

TEST(Unwrap, CbcVectorsByKeyLength) {
  for (const Row& row : kVectors) {
    SCOPED_TRACE(row.name);
    unwrap_key = from_hex(row.key);
    unwrap_status = HWKEY_NO_ERROR;
    Bytes out;
    ASSERT_EQ(unwrap(blob_of(from_hex(row.ciphertext)), &out), uint32_t(HWKEY_NO_ERROR));
    // The whole 32 bytes must come back: no padding is stripped from the decrypted blocks.
    EXPECT_EQ(out, kPlain);
  }
}

TEST(Unwrap, Refusals) {
  const Bytes ct = from_hex(kVectors[1].ciphertext);
  struct Case {
    const char* name;
    Bytes key;
    uint32_t key_status;
    Bytes blob;
    size_t cap;
    uint32_t status;
  };
  // Each case changes one thing from a working AES-256 unwrap. A 24-byte key is refused although
  // AES itself defines that size, a blob of 16 bytes holds an IV and nothing to decrypt, and a
  // capacity of 31 is one byte less than the 32 bytes of plaintext.
  const Case cases[] = {
      {"RetrieverFails", from_hex(kVectors[1].key), HWKEY_ERR_GENERIC, blob_of(ct), 64, HWKEY_ERR_GENERIC},
      {"Aes192Key", Bytes(24, 1), HWKEY_NO_ERROR, blob_of(ct), 64, HWKEY_ERR_GENERIC},
      {"IvOnly", from_hex(kVectors[1].key), HWKEY_NO_ERROR, kIv, 64, HWKEY_ERR_GENERIC},
      {"OutputTooSmall", from_hex(kVectors[1].key), HWKEY_NO_ERROR, blob_of(ct), 31, HWKEY_ERR_BAD_LEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unwrap_key = c.key;
    unwrap_status = c.key_status;
    Bytes out;
    EXPECT_EQ(unwrap(c.blob, &out, c.cap), c.status);
  }
}

}  // namespace
