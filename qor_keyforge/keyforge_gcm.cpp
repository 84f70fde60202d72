// Commands 30 and 31: AES-GCM from one slot region to another.
#define LOG_TAG "keyforge-srv"

#include <openssl/crypto.h>

#include <cstring>

#include "halden/log.h"
#include "keyforge_cmds.h"
#include "sss/sss_aes.h"

namespace {

constexpr size_t kHeaderLen = 60;
constexpr size_t kIvLen = 12;
constexpr size_t kMaxTagLen = 16;
constexpr size_t kMaxAadLen = 128;

uint32_t w(size_t offset) {
  return keyforge_req_word(offset);
}

// The request's key, IV and tag, copied into aligned buffers: a descriptor whose length is not a
// multiple of 4 leaves the IV and tag misaligned in the request. Wiped when it goes.
struct GcmInputs {
  alignas(4) uint8_t key[60] = {};
  alignas(4) uint8_t iv[kIvLen] = {};
  alignas(4) uint8_t tag[kMaxTagLen] = {};
  ~GcmInputs() {
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(tag, sizeof tag);
  }
};

// The checks of commands 30 and 31 in their order; 0 with the regions and the key length, or -8.
struct GcmRequest {
  uint32_t key_type, key_len, tag_len, aad_len, data_len;
  const uint8_t* src;
  uint8_t* dst;
  const uint8_t* aad;
};

int32_t check(keyforge_shm_slot* ctx, size_t len, bool encrypt, GcmRequest* r) {
  if (len < kHeaderLen - 4) {
    HALDEN_LOG("Bad request header length\n");
    return ERR_INVALID_ARGS;
  }
  r->key_type = w(8);
  if (r->key_type < KEYFORGE_KEY_PLAIN || r->key_type > KEYFORGE_KEY_OPAQUE) {
    HALDEN_LOG("Unsupported key_type %d\n", r->key_type);
    return ERR_INVALID_ARGS;
  }
  r->key_len = keyforge_check_aes_key(r->key_type, w(4), w(12));
  if (r->key_len == 0) return ERR_INVALID_ARGS;
  r->tag_len = w(56);
  if (r->tag_len > kMaxTagLen) {
    HALDEN_LOG("Bad tag length %d\n", r->tag_len);
    return ERR_INVALID_ARGS;
  }
  const uint32_t iv_len = w(16);
  if (iv_len != kIvLen) {
    HALDEN_LOG("Bad IV length %d\n", iv_len);
    return ERR_INVALID_ARGS;
  }
  r->aad_len = w(28);
  if (r->aad_len > kMaxAadLen) {
    HALDEN_LOG("Unsupported AAD size %d\n", r->aad_len);
    return ERR_INVALID_ARGS;
  }
  r->data_len = w(40);
  const uint32_t dst_size = w(52);
  if (r->data_len > dst_size) {
    HALDEN_LOG("Short destination buffer %d\n", dst_size);
    return ERR_INVALID_ARGS;
  }
  if (len != kHeaderLen + kIvLen - 4 + r->key_len + (encrypt ? 0 : r->tag_len)) {
    HALDEN_LOG("Bad request length %zu\n", len);
    return ERR_INVALID_ARGS;
  }
  r->src = keyforge_srv_get_shm(ctx, w(32), w(36), r->data_len);
  if (!r->src) {
    HALDEN_LOG("Fail to get source address\n");
    return ERR_INVALID_ARGS;
  }
  // The service writes the destination: a read-only slot is refused.
  r->dst = keyforge_srv_get_writable_shm(ctx, w(44), w(48), r->data_len);
  if (!r->dst) {
    HALDEN_LOG("Fail to get destination address\n");
    return ERR_INVALID_ARGS;
  }
  r->aad = nullptr;
  if (r->aad_len != 0) {
    r->aad = keyforge_srv_get_shm(ctx, w(20), w(24), r->aad_len);
    if (!r->aad) {
      HALDEN_LOG("Fail to get aad address\n");
      return ERR_INVALID_ARGS;
    }
  }
  if (r->key_type == KEYFORGE_KEY_OPAQUE) {
    HALDEN_LOG("Failed to get opaque key\n");
    return ERR_INVALID_ARGS;
  }
  if (r->key_type == KEYFORGE_KEY_DEVICE &&
      keyforge_is_kdn_descriptor(keyforge_req_buf + kHeaderLen, r->key_len)) {
    HALDEN_LOG("Unsupported key descriptor\n");
    return ERR_INVALID_ARGS;
  }
  return NO_ERROR;
}

}  // namespace

int keyforge_srv_aes_gcm(handle_t chan, keyforge_shm_slot* ctx, size_t len, bool encrypt) {
  const uint32_t cmd = encrypt ? KEYFORGE_CMD_AES_GCM_ENCRYPT : KEYFORGE_CMD_AES_GCM_DECRYPT;
  GcmRequest r{};
  int32_t status = check(ctx, len, encrypt, &r);
  GcmInputs in;
  if (status == NO_ERROR) {
    // Key kinds of the engine: 1 plain, 2 descriptor, 3 48-byte key, as the key types.
    const uint8_t* from = keyforge_req_buf + kHeaderLen;
    std::memcpy(in.key, from, r.key_len);
    std::memcpy(in.iv, from + r.key_len, kIvLen);
    if (!encrypt) std::memcpy(in.tag, from + r.key_len + kIvLen, r.tag_len);
    int32_t rc =
        encrypt
            ? sss_mb_aes_gcm_256_encrypt(in.tag, r.tag_len, r.dst, r.data_len, in.key, r.key_len, r.key_type,
                                         0, in.iv, kIvLen, r.aad, r.aad_len, r.src, r.data_len)
            : sss_mb_aes_gcm_256_decrypt(r.dst, r.data_len, in.key, r.key_len, r.key_type, 0, in.iv, kIvLen,
                                         r.aad, r.aad_len, in.tag, r.tag_len, r.src, r.data_len);
    // A failed decryption leaves no unverified plaintext behind: the driver wipes what it wrote of
    // the destination, and only that, so a failure before any output keeps an in-place ciphertext.
    if (rc != int32_t(r.data_len)) {
      if (encrypt)
        HALDEN_LOG("AES GCM encryption failed. rc = %d\n", rc);
      else
        HALDEN_LOG("AES GCM decryption failed. rc = %d\n", rc);
      status = rc;
    }
  }
  return keyforge_srv_send_reply(chan, cmd, status, encrypt ? in.tag : nullptr, encrypt ? r.tag_len : 0);
}
