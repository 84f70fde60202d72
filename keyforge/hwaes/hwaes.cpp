// The AES operation of the AES service: key resolution (plain or redeemed token), the argument
// rules of CBC and GCM, and the call into the SSS driver.
#define LOG_TAG "hwaes"

#include <openssl/crypto.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>

#include "client_uuids.h"
#include "crypto/sss/sss.h"
#include "halden/log.h"
#include "hwaes/hwaes_ops.h"

namespace {

// Carries out one AES request whose arguments are already resolved to pointers and lengths.
// hwaes_aes_op owns a stack buffer for a redeemed key descriptor, and run_op does the work: it
// settles the key, checks the texts, then hands over to run_gcm or run_cbc, which apply their
// mode's rules before calling the engine. Two results travel side by side: the returned hwaes_err
// status for argument faults, and the engine's own result through *rc, which run_op judges last.
// The resolved key may point into the descriptor buffer, so that buffer must outlive the engine
// call.
constexpr size_t kAesBlockSize = 16;
constexpr size_t kCbcIvSize = 16;
constexpr size_t kGcmMaxIvSize = 12;
constexpr size_t kGcmMaxTagSize = 16;

// Serves both client-supplied plain keys and plain fuse-key descriptors. A 20-byte key gives false
// in either case, but resolve_key turns that into HWAES_ERR_INVALID_ARGS and redeem_token into
// HWAES_ERR_IO. *out_type is untouched on failure.
bool plain_key_type(size_t key_len, uint32_t* out_type) {
  if (key_len == 16 || key_len == 24 || key_len == 32) {
    *out_type = SSS_KEY_TYPE_USER;
    return true;
  }
  HALDEN_LOG("key length is invalid: %zu\n", key_len);
  return false;
}

// Redeems the token in `token_arg` into desc_buf (HWAES_FUSE_KEY_DESC_MAX_SIZE bytes) and points
// *key at the key bytes: a hwaes_err status.
uint32_t redeem_token(const hwaes_arg& token_arg, uint8_t* desc_buf, hwaes_arg* key, uint32_t* sss_type) {
  if (token_arg.len > HWAES_MAX_TOKEN_LEN) {
    HALDEN_LOG("Wrong opaque handle length: %zu\n", token_arg.len);
    return HWAES_ERR_INVALID_ARGS;
  }
  // len is at least 1 here: the request reader leaves data null for a zero length and run_op
  // refuses a key without data, so len - 1 cannot wrap.
  if (token_arg.data[token_arg.len - 1] != 0) {
    HALDEN_LOG("Opaque handle is not null-terminated\n");
    return HWAES_ERR_INVALID_ARGS;
  }
  // The key service compares a whole token's length; a shorter argument reads as zero-padded and
  // so matches no token.
  char token[HWKEY_OPAQUE_HANDLE_SIZE] = {};
  memcpy(token, token_arg.data, std::min(token_arg.len, sizeof token));
  size_t desc_len = 0;
  uint32_t rc = get_opaque_key(&kHwaesRedeemerUuid, token, desc_buf, HWAES_FUSE_KEY_DESC_MAX_SIZE, &desc_len);
  // The wipe comes before rc is examined, so the local token copy is cleared on failure as well as
  // on success.
  OPENSSL_cleanse(token, sizeof token);
  if (rc != HWKEY_NO_ERROR) {
    HALDEN_LOG("Failed to retrieve opaque key: %u\n", rc);
    return HWAES_ERR_IO;
  }
  // Equality is refused too, since a descriptor with nothing behind it would give a key of zero
  // bytes. The upper bound keeps key_len inside desc_buf.
  if (desc_len <= sizeof(hwaes_fuse_key_desc) || desc_len > HWAES_FUSE_KEY_DESC_MAX_SIZE) {
    HALDEN_LOG("fuse key length is invalid\n");
    return HWAES_ERR_IO;
  }
  hwaes_fuse_key_desc desc;
  memcpy(&desc, desc_buf, sizeof desc);
  const size_t key_len = desc_len - sizeof desc;
  // The result mixes two number spaces: a negative value is a secure-OS status, a positive one is
  // already a hwaes_err and goes to the client unchanged. An unknown descriptor type therefore
  // yields 2, a plain key of 20 bytes yields 3.
  int mapped = hwaes_key_type_mapping(desc, key_len, sss_type);
  if (mapped != NO_ERROR) {
    HALDEN_LOG("hwaes_key_type_mapping() failed\n");
    // A plain key of a wrong length is a malformed key, not a wire status of its own.
    return mapped < 0 ? HWAES_ERR_IO : uint32_t(mapped);
  }
  *key = {desc_buf + sizeof desc, key_len};
  return HWAES_NO_ERROR;
}

// Resolves the key argument: a hwaes_err status.
uint32_t resolve_key(const hwaes_op_args& a, uint8_t* desc_buf, hwaes_arg* key, uint32_t* sss_type) {
  // Neither case copies the key: a token leaves *key pointing into desc_buf, a plain key leaves it
  // at the argument's own bytes.
  switch (a.key_type) {
    case HWAES_OPAQUE_HANDLE:
      return redeem_token(a.key, desc_buf, key, sss_type);
    case HWAES_PLAINTEXT_KEY:
      if (!plain_key_type(a.key.len, sss_type)) {
        HALDEN_LOG("plaintext key length is invalid\n");
        return HWAES_ERR_INVALID_ARGS;
      }
      *key = a.key;
      return HWAES_NO_ERROR;
    default:
      HALDEN_LOG("key type is invalid\n");
      return HWAES_ERR_INVALID_ARGS;
  }
}

// The direction decides which tag argument must be present, and the opposite one must be absent
// rather than ignored. The IV's presence is not tested here because run_op has done so before.
uint32_t check_gcm_args(const hwaes_op_args& a) {
  if (a.iv.len > kGcmMaxIvSize) {
    HALDEN_LOG("IV length is invalid in GCM mode\n");
    return HWAES_ERR_INVALID_ARGS;
  }
  if (a.encrypt) {
    if (a.tag_in.data) {
      HALDEN_LOG("Input authentication tag set while encrypting in GCM mode\n");
      return HWAES_ERR_INVALID_ARGS;
    }
    if (!a.tag_out.data) {
      HALDEN_LOG("Missing output authentication tag in GCM mode\n");
      return HWAES_ERR_INVALID_ARGS;
    }
    if (a.tag_out.len > kGcmMaxTagSize) {
      HALDEN_LOG("Output authentication tag length is invalid in GCM mode\n");
      return HWAES_ERR_INVALID_ARGS;
    }
    return HWAES_NO_ERROR;
  }
  if (!a.tag_in.data) {
    HALDEN_LOG("Missing input authentication tag in GCM mode\n");
    return HWAES_ERR_INVALID_ARGS;
  }
  if (a.tag_out.data) {
    HALDEN_LOG("Output authentication tag set while decrypting in GCM mode\n");
    return HWAES_ERR_INVALID_ARGS;
  }
  if (a.tag_in.len > kGcmMaxTagSize) {
    HALDEN_LOG("Input authentication tag length is invalid in GCM mode\n");
    return HWAES_ERR_INVALID_ARGS;
  }
  return HWAES_NO_ERROR;
}

// With no padding available, the text must be whole blocks: 32 bytes pass, 20 leave a remainder of
// 4 and are refused. AAD and tags have no role in CBC, so a request carrying them is turned down
// instead of running without them.
uint32_t check_cbc_args(const hwaes_op_args& a) {
  if (a.text_in.len % kAesBlockSize != 0) {
    HALDEN_LOG("text_in_len (%zd) is not a multiple of AES_BLOCK_SIZE\n", ssize_t(a.text_in.len));
    return HWAES_ERR_INVALID_ARGS;
  }
  if (a.iv.len != kCbcIvSize) {
    HALDEN_LOG("IV length is invalid in CBC mode\n");
    return HWAES_ERR_INVALID_ARGS;
  }
  if (a.aad.data) {
    HALDEN_LOG("AAD is not supported in CBC mode\n");
    return HWAES_ERR_INVALID_ARGS;
  }
  if (a.tag_in.data || a.tag_out.data) {
    HALDEN_LOG("Authentication tag is not supported in CBC mode\n");
    return HWAES_ERR_INVALID_ARGS;
  }
  return HWAES_NO_ERROR;
}

// When the argument check fails, the engine is not called and *rc keeps the caller's value, so the
// caller must test the returned status before it reads *rc.
uint32_t run_gcm(const hwaes_op_args& a, const hwaes_arg& key, uint32_t sss_type, int32_t* rc) {
  uint32_t status = check_gcm_args(a);
  if (status != HWAES_NO_ERROR) return status;
  const size_t len = a.text_in.len;
  if (a.encrypt) {
    *rc = crypto_aes_gcm_enc(a.tag_out.data, a.tag_out.len, a.text_out.data, len, key.data, key.len, sss_type,
                             a.iv.data, a.iv.len, a.aad.data, a.aad.len, a.text_in.data, len);
    return HWAES_NO_ERROR;
  }
  *rc = crypto_aes_gcm_dec(a.text_out.data, len, key.data, key.len, sss_type, a.iv.data, a.iv.len, a.aad.data,
                           a.aad.len, a.tag_in.data, a.tag_in.len, a.text_in.data, len);
  // Text that failed authentication never stays in the output, which may be the client's memory.
  if (*rc == ERR_TAG_MISMATCH) OPENSSL_cleanse(a.text_out.data, len);
  return HWAES_NO_ERROR;
}

// Same contract as run_gcm. The fixed kCbcIvSize can be passed for the IV length because
// check_cbc_args has just required exactly that.
uint32_t run_cbc(const hwaes_op_args& a, const hwaes_arg& key, uint32_t sss_type, int32_t* rc) {
  uint32_t status = check_cbc_args(a);
  if (status != HWAES_NO_ERROR) return status;
  const size_t len = a.text_in.len;
  *rc = a.encrypt ? crypto_aes_cbc_enc(a.text_out.data, len, key.data, key.len, sss_type, a.iv.data,
                                       kCbcIvSize, a.text_in.data, len)
                  : crypto_aes_cbc_dec(a.text_out.data, len, key.data, key.len, sss_type, a.iv.data,
                                       kCbcIvSize, a.text_in.data, len);
  return HWAES_NO_ERROR;
}

uint32_t run_op(const hwaes_op_args& a, uint8_t* desc_buf) {
  if (a.padding != HWAES_NO_PADDING) {
    HALDEN_LOG("the padding type is not implemented yet\n");
    return HWAES_ERR_NOT_IMPLEMENTED;
  }
  if (!a.key.data) {
    HALDEN_LOG("key argument is missing\n");
    return HWAES_ERR_INVALID_ARGS;
  }
  hwaes_arg key{};
  uint32_t sss_type = 0;
  // The key is resolved before the other arguments are looked at, so a request with both a bad
  // token and a missing IV reports the token's status.
  uint32_t status = resolve_key(a, desc_buf, &key, &sss_type);
  if (status != HWAES_NO_ERROR) return status;

  // An argument of length 0 resolves to null data, so an empty text counts as missing in GCM mode
  // too, even when AAD is present.
  const struct {
    const hwaes_arg& arg;
    const char* missing;
  } required[] = {{a.iv, "iv argument is missing\n"},
                  {a.text_in, "text_in argument is missing\n"},
                  {a.text_out, "text_out argument is missing\n"}};
  for (const auto& r : required) {
    if (!r.arg.data) {
      HALDEN_LOG("%s", r.missing);
      return HWAES_ERR_INVALID_ARGS;
    }
  }
  // run_gcm and run_cbc pass text_in's length for both buffers; without this equality a shorter
  // text_out would be overrun.
  if (a.text_in.len != a.text_out.len) {
    HALDEN_LOG("text_in_len (%zd) is not equal to text_out_len (%zd)\n", ssize_t(a.text_in.len),
               ssize_t(a.text_out.len));
    return HWAES_ERR_INVALID_ARGS;
  }

  int32_t rc = 0;
  switch (a.mode) {
    case HWAES_GCM_MODE:
      status = run_gcm(a, key, sss_type, &rc);
      break;
    case HWAES_CBC_MODE:
      status = run_cbc(a, key, sss_type, &rc);
      break;
    default:
      HALDEN_LOG("AES mode %d is not implemented yet\n", int(a.mode));
      return HWAES_ERR_NOT_IMPLEMENTED;
  }
  if (status != HWAES_NO_ERROR) return status;
  // On success the engine returns the number of bytes processed. The sign is tested first because
  // a negative value cast to size_t would become a huge count.
  if (rc < 0 || size_t(rc) != a.text_in.len) {
    HALDEN_LOG("(%d) != (%zu)\n", rc, a.text_in.len);
    return HWAES_ERR_GENERIC;
  }
  return HWAES_NO_ERROR;
}

}  // namespace

// *out_type is written only on success. The key length matters for plain keys alone; a black key
// is accepted without looking at key_len.
int hwaes_key_type_mapping(const hwaes_fuse_key_desc& desc, size_t key_len, uint32_t* out_type) {
  switch (desc.type) {
    case HWAES_FUSE_KEY_BLACK:
      *out_type = SSS_KEY_TYPE_BLACK;
      return NO_ERROR;
    case HWAES_FUSE_KEY_PLAIN:
      return plain_key_type(key_len, out_type) ? NO_ERROR : ERR_INVALID_ARGS;
    default:
      return HWAES_ERR_INVALID_ARGS;
  }
}

uint32_t hwaes_aes_op(const hwaes_op_args& args) {
  uint8_t desc_buf[HWAES_FUSE_KEY_DESC_MAX_SIZE] = {};
  uint32_t status = run_op(args, desc_buf);
  // Keeping the buffer here gives run_op's many return paths a single wipe, after the engine has
  // finished with the key.
  OPENSSL_cleanse(desc_buf, sizeof desc_buf);
  return status;
}
