// AES-256-GCM and AES-256-CMAC over the mailbox.
#define LOG_TAG "sss-aes"

#include "sss/sss_aes.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "halden/log.h"
#include "sss/sss_mb.h"

namespace {

constexpr uint32_t kCmdGcmUpdate = 0x24101;
constexpr uint32_t kCmdGcmFinal = 0x34201;
constexpr uint32_t kCmdCmacFinal = 0x34301;
constexpr uint32_t kErrBadKey = 0x0201100F;
constexpr uint32_t kErrNotValid = 0x03FF100F;

// Byte offsets in the engine's window. Parameters and data share the room: the data area runs from
// 0x2010 for 992 bytes up to 0x23F0, where the tag begins, and so covers the IV, AAD and key
// fields. The start command must therefore have run before data is loaded.
constexpr uint32_t kOffData = 0x2010;
constexpr uint32_t kOffMsgLen = 0x2050;
constexpr uint32_t kOffIvLen = 0x2054;
constexpr uint32_t kOffZero = 0x2058;
constexpr uint32_t kOffIv = 0x2060;
constexpr uint32_t kOffTagLen = 0x2090;
constexpr uint32_t kOffAadLen = 0x2094;
constexpr uint32_t kOffSelector = 0x2098;
constexpr uint32_t kOffKeyLen = 0x209C;
// The largest AAD, 128 bytes, ends at 0x2130, just short of the key at 0x2134.
constexpr uint32_t kOffAad = 0x20B0;
constexpr uint32_t kOffKey = 0x2134;
constexpr uint32_t kOffTag = 0x23F0;

// Turns the engine's error word into a status. The two codes named above are passed on without a
// log line; other codes are logged and become ERR_GENERIC.
int32_t map_error(uint32_t cmd, uint32_t err) {
  if (err == 0) return NO_ERROR;
  if (err == kErrBadKey) return ERR_INVALID_ARGS;
  if (err == kErrNotValid) return ERR_NOT_VALID;
  HALDEN_LOG("cmd %x: failed (%x)\n", cmd, err);
  return ERR_GENERIC;
}

// Window word of the key bytes for a selector.
uint32_t key_word(uint32_t selector) {
  return sss_mb_word(selector == SSS_AES_KEY_PLAIN ? kOffData : kOffKey);
}

// A plain key goes to the data area, where 64 bytes end at 0x2050, the message-length word, so a
// longer one would overwrite it. Other keys go to their own field and need their length written as
// well.
void mb_cpu_load_key(const uint8_t* key, size_t key_len, uint32_t selector) {
  const bool plain = selector == SSS_AES_KEY_PLAIN;
  if (plain) {
    HALDEN_ASSERT(key_len <= 64);
  } else {
    HALDEN_ASSERT(key_len <= 60);
  }
  if (key_len) sss_write_fifo(key_word(selector), key, key_len);
  if (!plain) sss_mb_write32(kOffKeyLen, uint32_t(key_len));
}

// With length 0 nothing is written and iv may be null, as CMAC uses it.
void mb_cpu_load_iv(const uint8_t* iv, size_t iv_len) {
  if (iv_len == 0) return;
  HALDEN_ASSERT(iv);
  HALDEN_ASSERT(iv_len <= SSS_AES_IV_LEN);
  sss_write_fifo(sss_mb_word(kOffIv), iv, iv_len);
}

void mb_cpu_load_aad(const uint8_t* aad, size_t aad_len) {
  if (aad_len == 0) return;
  HALDEN_ASSERT(aad);
  HALDEN_ASSERT(aad_len <= SSS_AES_CPU_AAD_MAX_LEN);
  sss_write_fifo(sss_mb_word(kOffAad), aad, aad_len);
}

void mb_cpu_aes_load_data(const uint8_t* src, size_t src_sz, bool final) {
  if (final) {
    HALDEN_ASSERT(src_sz <= SSS_AES_DATA_CHUNK_LEN);
  } else {
    HALDEN_ASSERT(src_sz == SSS_AES_DATA_CHUNK_LEN);
  }
  if (src_sz) sss_write_fifo(sss_mb_word(kOffData), src, src_sz);
}

// The selector of a key kind, or 0 when the kind or the key length is refused.
uint32_t selector_of(uint32_t kind, size_t key_len) {
  switch (kind) {
    case SSS_AES_KIND_PLAIN:
      return key_len == 32 ? SSS_AES_KEY_PLAIN : 0;
    case SSS_AES_KIND_DEVICE:
      return key_len >= 5 && key_len <= 60 ? SSS_AES_KEY_DEVICE : 0;
    case SSS_AES_KIND_48:
      return key_len == 48 ? SSS_AES_KEY_48 : 0;
    default:
      return 0;
  }
}

// Both directions of GCM: `tag` is the output tag when encrypting, the expected one when decrypting.
// A decryption that fails after output was written wipes that output: no unverified plaintext is
// left, and a failure before any output (at the start) leaves the destination as it was, so an
// in-place ciphertext survives.
int32_t gcm(bool enc, uint8_t* tag, size_t tag_len, uint8_t* out, const uint8_t* key, size_t key_len,
            uint32_t key_kind, const uint8_t* iv, size_t iv_len, const uint8_t* aad, size_t aad_len,
            const uint8_t* in, size_t len) {
  const uint32_t selector = selector_of(key_kind, key_len);
  if (!selector) return ERR_INVALID_ARGS;
  int32_t rc =
      sss_mb_aes_init(key, key_len, selector, iv, iv_len, aad, aad_len, uint32_t(len), uint32_t(tag_len),
                      enc ? SSS_AES_MODE_GCM_ENCRYPT : SSS_AES_MODE_GCM_DECRYPT, SSS_AES_CMD_INIT);
  if (rc < 0) return rc;
  uint8_t* const first = out;
  size_t left = len, written = 0;
  while (left > SSS_AES_DATA_CHUNK_LEN) {
    rc = sss_mb_aes_gcm_256_update(nullptr, 0, out, SSS_AES_DATA_CHUNK_LEN, in, SSS_AES_DATA_CHUNK_LEN, enc,
                                   false);
    if (rc != int32_t(SSS_AES_DATA_CHUNK_LEN)) {
      HALDEN_LOG("Fail to update aes gcm. rc = %d\n", ERR_GENERIC);
      if (!enc) OPENSSL_cleanse(first, written + size_t(rc > 0 ? rc : 0));
      return ERR_GENERIC;
    }
    in += SSS_AES_DATA_CHUNK_LEN;
    out += SSS_AES_DATA_CHUNK_LEN;
    left -= SSS_AES_DATA_CHUNK_LEN;
    written += SSS_AES_DATA_CHUNK_LEN;
  }
  rc = sss_mb_aes_gcm_256_update(tag, tag_len, out, left, in, left, enc, true);
  if (rc == int32_t(left)) return int32_t(len);
  HALDEN_LOG("Fail to finish aes gcm. rc = %d\n", rc);
  if (!enc) OPENSSL_cleanse(first, written + size_t(rc > 0 ? rc : 0));
  return rc;
}

// Second half of the CMAC: sss_mb_aes_init must have loaded the key already. The engine's tag
// length has to match tag_sz exactly, or the app ends.
int32_t sss_mb_aes_cmac_256_update(uint8_t* tag, size_t tag_sz, const uint8_t* msg, size_t msg_len) {
  sss_mb_begin(0, 0, 0);
  if (msg_len) sss_write_fifo(sss_mb_word(kOffData), msg, msg_len);
  int32_t rc = map_error(kCmdCmacFinal, sss_mb_exec_cmd(kCmdCmacFinal));
  if (rc < 0) return rc;
  uint32_t tag_len = sss_mb_read32(SSS_MB_RES_LEN);
  HALDEN_ASSERT(tag_len <= SSS_AES_MAX_TAG_LEN);
  HALDEN_ASSERT(tag_len == tag_sz);
  sss_read_fifo(sss_mb_word(kOffTag), tag, tag_len);
  sss_wipe_fifo(sss_mb_word(kOffTag), tag_len);  // a CMAC tag serves as derived key material
  return NO_ERROR;
}

}  // namespace

int32_t sss_mb_aes_init(const uint8_t* key, size_t key_len, uint32_t selector, const uint8_t* iv,
                        size_t iv_len, const uint8_t* aad, size_t aad_len, uint32_t msg_len, uint32_t tag_len,
                        uint32_t mode, uint32_t cmd) {
  sss_mb_begin(mode, 0, 0);
  sss_mb_write32(kOffSelector, selector);
  mb_cpu_load_key(key, key_len, selector);
  mb_cpu_load_iv(iv, iv_len);
  // The loaders write nothing for empty input, so a zero length has to be written by itself.
  sss_mb_write32(kOffIvLen, uint32_t(iv_len));
  mb_cpu_load_aad(aad, aad_len);
  sss_mb_write32(kOffAadLen, uint32_t(aad_len));
  sss_mb_write32(kOffZero, 0);
  sss_mb_write32(kOffTagLen, tag_len);
  sss_mb_write32(kOffMsgLen, msg_len);
  uint32_t err = sss_mb_exec_cmd(cmd);
  // Done before err is looked at, so the key leaves the window after a failed start too.
  sss_wipe_fifo(key_word(selector), key_len);  // the engine took the key with the start command
  return map_error(cmd, err);
}

int32_t sss_mb_aes_gcm_256_update(uint8_t* tag, size_t tag_len, uint8_t* out, size_t dst_sz,
                                  const uint8_t* in, size_t src_sz, bool enc, bool final) {
  sss_mb_begin(0, 0, 0);
  mb_cpu_aes_load_data(in, src_sz, final);
  if (final && !enc) {
    HALDEN_ASSERT(tag);
    HALDEN_ASSERT(tag_len <= SSS_AES_MAX_TAG_LEN);
    if (tag_len) sss_write_fifo(sss_mb_word(kOffTag), tag, tag_len);
  }
  const uint32_t cmd = final ? kCmdGcmFinal : kCmdGcmUpdate;
  int32_t rc = map_error(cmd, sss_mb_exec_cmd(cmd));
  uint32_t res_len = 0;
  if (rc == NO_ERROR) {
    res_len = sss_mb_read32(SSS_MB_RES_LEN);
    HALDEN_ASSERT(res_len <= dst_sz);
    if (res_len) sss_read_fifo(sss_mb_word(kOffData), out, res_len);
    if (final && enc) {
      HALDEN_ASSERT(tag);
      HALDEN_ASSERT(tag_len <= SSS_AES_MAX_TAG_LEN);
      if (tag_len) sss_read_fifo(sss_mb_word(kOffTag), tag, tag_len);
    }
    rc = int32_t(res_len);
  }
  // Plaintext (it may be a key) stays in the data words unless the engine wrote a whole ciphertext
  // over it: a decryption's output, an encryption's input after a failed or short command.
  if (!enc || rc != int32_t(src_sz)) sss_wipe_fifo(sss_mb_word(kOffData), std::max<size_t>(src_sz, res_len));
  if (final) sss_wipe_fifo(sss_mb_word(kOffTag), SSS_AES_MAX_TAG_LEN);
  return rc;
}

int32_t sss_mb_aes_gcm_256_encrypt(uint8_t* tag, size_t tag_len, uint8_t* out, size_t, const uint8_t* key,
                                   size_t key_len, uint32_t key_kind, uint32_t, const uint8_t* iv,
                                   size_t iv_len, const uint8_t* aad, size_t aad_len, const uint8_t* in,
                                   size_t len) {
  return gcm(true, tag, tag_len, out, key, key_len, key_kind, iv, iv_len, aad, aad_len, in, len);
}

int32_t sss_mb_aes_gcm_256_decrypt(uint8_t* out, size_t, const uint8_t* key, size_t key_len,
                                   uint32_t key_kind, uint32_t, const uint8_t* iv, size_t iv_len,
                                   const uint8_t* aad, size_t aad_len, const uint8_t* tag, size_t tag_len,
                                   const uint8_t* in, size_t len) {
  // A decryption only reads the tag it is given.
  return gcm(false, const_cast<uint8_t*>(tag), tag_len, out, key, key_len, key_kind, iv, iv_len, aad, aad_len,
             in, len);
}

int32_t crypto_aes_cmac_256(uint8_t* tag, size_t tag_sz, const uint8_t* key, size_t key_len,
                            const uint8_t* msg, size_t msg_len) {
  HALDEN_ASSERT(msg_len <= SSS_AES_DATA_CHUNK_LEN);
  // A plain AES-256 key, as for GCM: the engine would take a shorter key's missing bytes from what
  // the window holds past it.
  if (key_len != 32) return ERR_INVALID_ARGS;
  int32_t rc = sss_mb_aes_init(key, key_len, SSS_AES_KEY_PLAIN, nullptr, 0, nullptr, 0, uint32_t(msg_len),
                               uint32_t(tag_sz), SSS_AES_MODE_CMAC, SSS_AES_CMD_INIT);
  if (rc < 0) return rc;
  return sss_mb_aes_cmac_256_update(tag, tag_sz, msg, msg_len);
}
