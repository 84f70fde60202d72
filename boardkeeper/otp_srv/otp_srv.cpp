// The OTP service: counters, revocation, and the request handler with its key-provisioning
// sub-protocol.

#define LOG_TAG "boardkeeper-otp-srv"

#include "otp_srv/otp_srv.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "halden/log.h"
#include "image/image_auth_srv.h"
#include "image/img_type.h"
#include "keyforge_client/keyforge_client.h"
#include "otp/otp.h"
#include "qor_mb/qor_mb.h"

// A deployment setting: 12 lowercase letters, then 16 binary bytes.
const uint8_t wkv_kdf_label[WKV_KDF_LABEL_SIZE] = {'q',  'o',  'r',  'w',  'k',  'v',  'd',  'e',  'r',  'i',
                                                   'v',  'e',  0x3c, 0x91, 0x5e, 0x07, 0xd2, 0x48, 0xa6, 0x1b,
                                                   0xf3, 0x8e, 0x60, 0xc5, 0x29, 0x74, 0xbd, 0x0a};

namespace {

constexpr uint32_t kRspFlag = 0x80000000u;
constexpr uint32_t kWkvVersion = 2;
constexpr uint32_t kDeriveHdrSize = 16;
constexpr uint32_t kMaxKeyLen = WKV_BUF_SIZE - 8;
constexpr uint32_t kMaxAppInfoPayload = 192;
constexpr uint32_t kPrivKeySize = 32;
constexpr uint32_t kPubKeySize = 64;
constexpr uint32_t kSharedSecretSize = 32;
constexpr uint32_t kDigestSize = 32;
constexpr uint32_t kSignatureSize = 64;
// CBOR encodes the unsigned integers 0 to 23 in a single byte equal to the value; 24 would need
// two bytes and break the fixed sizes of the signed reply.
constexpr uint32_t kMaxSignedCounter = 23;
constexpr uint32_t kSignedCounterOffsetMax = 3915;
constexpr uint64_t kIkmPhysAddr = 0x800;
constexpr uint32_t kIkmPhysLen = 1024;

// The boot-image types whose rollback versions make the device's (APBL is not among them).
constexpr uint32_t kRollbackImages[] = {IMG_MAGIC_EPBL, IMG_MAGIC_BL31, IMG_MAGIC_LDFW,
                                        IMG_MAGIC_TZSW, IMG_MAGIC_BL2,  IMG_MAGIC_OBL};

const uuid_t* const kOtpClients[] = {&qor_mb_relay_uuid};
const hipc_port_acl kOtpAcl = {IPC_PORT_ALLOW_TA_CONNECT, 1, const_cast<const uuid_t**>(kOtpClients),
                               nullptr};
const hipc_port kOtpPort = {OTP_SRV_PORT, QOR_MB_MSG_SIZE, 1, &kOtpAcl, nullptr};
const hipc_srv_ops kOtpOps = {nullptr, otp_srv_on_message, nullptr, nullptr, nullptr};

// Set once both counters have been raised and cleared in otp_srv_init. It lives in memory alone,
// so it lasts as long as this run of the service.
bool rollback_locked;

// Fields are read out of a byte buffer, so memcpy avoids unaligned and aliasing access. The CPU's
// own byte order has to be little-endian.
uint32_t get_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void put_le32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}

int set_rollback(const qor_mb_req& req) {
  if (rollback_locked) {
    HALDEN_LOG("ARs are locked\n");
    return ERR_BAD_STATE;
  }
  if (req.argc != 2) {
    HALDEN_LOG("Unexpected argc\n");
    return ERR_INVALID_ARGS;
  }
  int rc = otp_set_ar_counter1(req.args[0]);
  if (rc < 0) return rc;
  rc = otp_set_ar_counter2(req.args[1]);
  if (rc < 0) return rc;
  // Reached only when both raises succeeded. If either fails, the lock stays open and the caller
  // can send the command again.
  rollback_locked = true;
  return NO_ERROR;
}

int revoke(const qor_mb_req& req, qor_mb_rsp* rsp) {
  if (req.argc != 1) {
    HALDEN_LOG("Unexpected revoke req argc\n");
    return ERR_INVALID_ARGS;
  }
  switch (req.args[0]) {
    case 0:
      return otp_revoke_root_pk_hash2();
    case 1:
      return otp_revoke_fw_pk_hashes();
    case 2:
      rsp->nvals = 1;
      rsp->vals[0] = otp_shadow_read(OTP_SHADOW_REVOKE);
      return NO_ERROR;
    default:
      HALDEN_LOG("Unsupported revoke cmd %u\n", req.args[0]);
      return ERR_INVALID_ARGS;
  }
}

// ---- the key-provisioning sub-protocol ----

// One request, read once out of the shared buffer, and the reply built for it. The relay may still
// write the buffer while the request runs, so every field is read from `req`, a copy; and the reply is
// built apart and written into the buffer only once it is whole.
struct WkvExchange {
  uint8_t req[WKV_BUF_SIZE];  // the whole shared buffer as it was when the request was taken
  uint32_t req_len;
  uint8_t rsp[WKV_BUF_SIZE];  // the reply
  uint32_t out_area;          // bytes after the header a failure must zero
  uint32_t key_at;            // where the request holds a private key in the shared buffer; 0: none
};

// Writes the failure header over a zeroed output area; the reply is 8 bytes.
uint32_t wkv_fail(WkvExchange& x, uint32_t reply_word, int status) {
  std::memset(x.rsp + 8, 0, x.out_area);
  put_le32(x.rsp, reply_word);
  put_le32(x.rsp + 4, static_cast<uint32_t>(status));
  return 8;
}

uint32_t wkv_ok(WkvExchange& x, uint32_t sub, uint32_t payload_len) {
  put_le32(x.rsp, sub | kRspFlag);
  put_le32(x.rsp + 4, 0);
  return 8 + payload_len;
}

// Writes a reply of `len` bytes into the shared buffer of `size` bytes (the size the request
// declared), over a private key the request left there. A failure's zeroed output area goes with
// its header, so the buffer keeps no request bytes there either. A reply that does not fit is the
// failure -9, and nothing is written beyond `size` (not even the header when 8 bytes do not fit).
// Returns the length of the reply written.
uint32_t wkv_deliver(WkvExchange& x, uint32_t len, uint8_t* out, uint32_t size) {
  if (len == 0) return 0;
  if (x.key_at) OPENSSL_cleanse(out + x.key_at, kPrivKeySize);
  if (len > size) len = wkv_fail(x, get_le32(x.rsp), ERR_NOT_ENOUGH_BUFFER);
  if (len > size) return 0;
  const uint32_t span = len == 8 ? 8 + x.out_area : len;
  std::memcpy(out, x.rsp, std::min(span, size));
  return len;
}

void reopen_after(int rc) {
  if (rc < 0) open_keyforge_session();
}

uint32_t wkv_get_public_key(WkvExchange& x) {
  constexpr uint32_t sub = WKV_GET_PUBLIC_KEY;
  x.out_area = kPubKeySize;
  if (x.req_len < 12) return wkv_fail(x, kRspFlag, ERR_INVALID_ARGS);
  const uint32_t priv_len = get_le32(x.req + 4);
  const uint32_t source = get_le32(x.req + 8);
  if (source == KEYFORGE_KEY_PLAIN && x.req_len == 44) x.key_at = 12;
  if (priv_len != kPrivKeySize) {
    HALDEN_LOG("Unsupported private key len %zu\n", static_cast<size_t>(priv_len));
    return wkv_fail(x, sub | kRspFlag, ERR_INVALID_ARGS);
  }
  if (!(source == KEYFORGE_KEY_DEVICE && x.req_len == 12) &&
      !(source == KEYFORGE_KEY_PLAIN && x.req_len == 44))
    return wkv_fail(x, sub | kRspFlag, ERR_INVALID_ARGS);
  const bool given = source == KEYFORGE_KEY_PLAIN;
  int rc = keyforge_ec_calc_public_key(keyforge_chan, x.rsp + 8, kPubKeySize, given ? x.req + 12 : nullptr,
                                       given ? kPrivKeySize : 0, source, KEYFORGE_CURVE_P256);
  reopen_after(rc);
  return rc < 0 ? wkv_fail(x, sub | kRspFlag, rc) : wkv_ok(x, sub, kPubKeySize);
}

uint32_t wkv_ecdh(WkvExchange& x) {
  constexpr uint32_t sub = WKV_ECDH;
  x.out_area = kSharedSecretSize;
  if (x.req_len < 16) return wkv_fail(x, sub | kRspFlag, ERR_INVALID_ARGS);
  const uint32_t priv_len = get_le32(x.req + 4);
  const uint32_t peer_len = get_le32(x.req + 8);
  const uint32_t source = get_le32(x.req + 12);
  // Zeroed after use: the reply covers only bytes 0 to 39.
  if (source == KEYFORGE_KEY_PLAIN && x.req_len == 112) x.key_at = 80;
  if (peer_len == 0) return wkv_fail(x, sub | kRspFlag, ERR_INVALID_ARGS);
  if (priv_len != kPrivKeySize) {
    HALDEN_LOG("Unsupported private key len %zu\n", static_cast<size_t>(priv_len));
    return wkv_fail(x, sub | kRspFlag, ERR_INVALID_ARGS);
  }
  if (peer_len != kPubKeySize || (!(source == KEYFORGE_KEY_DEVICE && x.req_len == 80) &&
                                  !(source == KEYFORGE_KEY_PLAIN && x.req_len == 112)))
    return wkv_fail(x, sub | kRspFlag, ERR_INVALID_ARGS);
  const bool given = source == KEYFORGE_KEY_PLAIN;
  int rc =
      keyforge_ecdh_calc_shared_secret(keyforge_chan, x.rsp + 8, kSharedSecretSize, x.req + 16, kPubKeySize,
                                       given ? x.req + 80 : nullptr, given ? kPrivKeySize : 0);
  reopen_after(rc);
  return rc < 0 ? wkv_fail(x, sub | kRspFlag, rc) : wkv_ok(x, sub, kSharedSecretSize);
}

// The derivation header, or false when the request cannot carry one.
bool derive_header(const WkvExchange& x, wkv_derive_hdr* hdr) {
  if (x.req_len < kDeriveHdrSize) return false;
  std::memcpy(hdr, x.req, sizeof *hdr);
  // The length test above has to come first, since the unsigned subtraction would wrap for a
  // shorter request. A 20-byte request must state a payload_len of 4. The key_len limit, 4096 less
  // the 8-byte reply header, is what lets it serve later as out_area and output size.
  return hdr->payload_len == x.req_len - kDeriveHdrSize && hdr->key_len <= kMaxKeyLen;
}

uint32_t wkv_derive_versioned_hw(WkvExchange& x) {
  constexpr uint32_t sub = WKV_DERIVE_VERSIONED_HW;
  wkv_derive_hdr hdr;
  x.out_area = 0;
  if (!derive_header(x, &hdr)) {
    HALDEN_LOG("Bad request\n");
    return wkv_fail(x, sub | kRspFlag, ERR_INVALID_ARGS);
  }
  x.out_area = hdr.key_len;
  uint8_t app_info[WKV_APP_INFO_MAX];
  int len = wkv_build_app_info(app_info, &hdr, x.req + kDeriveHdrSize);
  if (len < 0) {
    HALDEN_LOG("Failed to build app_info\n");
    return wkv_fail(x, sub | kRspFlag, len);
  }
  int rc = keyforge_kdf_device_key(keyforge_chan, x.rsp + 8, hdr.key_len, wkv_kdf_label, sizeof wkv_kdf_label,
                                   app_info, static_cast<size_t>(len));
  reopen_after(rc);
  return rc < 0 ? wkv_fail(x, sub | kRspFlag, rc) : wkv_ok(x, sub, hdr.key_len);
}

// The 32-byte input key of a versioned derivation: APM hash 0, or, with a second version,
// SHA-256(APM hash 1 || SHA-256 of the 1024 bytes of physical memory at 0x800).
int derive_input_key(uint8_t second_version, uint8_t ikm[kDigestSize]) {
  // The first half takes the APM hash and the second the digest of the memory range. The alignment
  // is needed because the OTP read fills the buffer through a uint32_t pointer.
  alignas(4) uint8_t hashes[2 * kDigestSize] = {};
  int rc;
  if (second_version == 0) {
    rc = otp_get_custom_pk_hash(reinterpret_cast<uint32_t*>(hashes), kDigestSize, 0);
    if (rc == static_cast<int>(kDigestSize)) std::memcpy(ikm, hashes, kDigestSize);
  } else {
    rc = otp_get_custom_pk_hash(reinterpret_cast<uint32_t*>(hashes), kDigestSize, 1);
    // otp_get_custom_pk_hash reports success as the length 32 while the keyforge hash calls report
    // NO_ERROR, so rc changes meaning here and is turned back into 32 after the last hash.
    if (rc == static_cast<int>(kDigestSize))
      rc = keyforge_hash_phys(keyforge_chan, hashes + kDigestSize, kDigestSize, kIkmPhysAddr, kIkmPhysLen, 0);
    if (rc == NO_ERROR) rc = keyforge_hash(keyforge_chan, ikm, kDigestSize, hashes, sizeof hashes);
    reopen_after(rc);
    if (rc == NO_ERROR) rc = static_cast<int>(kDigestSize);
  }
  OPENSSL_cleanse(hashes, sizeof hashes);
  if (rc != static_cast<int>(kDigestSize)) return rc < 0 ? rc : ERR_GENERIC;
  return NO_ERROR;
}

uint32_t wkv_derive_versioned(WkvExchange& x) {
  constexpr uint32_t sub = WKV_DERIVE_VERSIONED;
  wkv_derive_hdr hdr;
  x.out_area = 0;
  if (!derive_header(x, &hdr)) return wkv_fail(x, sub | kRspFlag, ERR_INVALID_ARGS);
  x.out_area = hdr.key_len;
  uint8_t ikm[kDigestSize] = {};
  uint8_t app_info[WKV_APP_INFO_MAX];
  uint32_t reply;
  int rc = derive_input_key(hdr.second_version, ikm);
  if (rc < 0) {
    reply = wkv_fail(x, sub | kRspFlag, rc);
  } else if (int len = wkv_build_app_info(app_info, &hdr, x.req + kDeriveHdrSize); len < 0) {
    HALDEN_LOG("Failed to build app_info\n");
    reply = wkv_fail(x, sub | kRspFlag, len);
  } else {
    rc = keyforge_hkdf(keyforge_chan, x.rsp + 8, hdr.key_len, ikm, sizeof ikm, wkv_kdf_label,
                       sizeof wkv_kdf_label, app_info, static_cast<size_t>(len));
    reopen_after(rc);
    reply = rc < 0 ? wkv_fail(x, sub | kRspFlag, rc) : wkv_ok(x, sub, hdr.key_len);
  }
  OPENSSL_cleanse(ikm, sizeof ikm);
  return reply;
}

uint32_t wkv_get_rollback_versions(WkvExchange& x) {
  constexpr uint32_t sub = WKV_GET_ROLLBACK_VERSION;
  x.out_area = 16;
  int running = get_rollback_version(1);
  int committed = get_rollback_version(2);
  if (running < 0 || committed < 0) return wkv_fail(x, sub | kRspFlag, ERR_INVALID_ARGS);
  put_le32(x.rsp + 8, static_cast<uint32_t>(running));
  put_le32(x.rsp + 12, static_cast<uint32_t>(committed));
  put_le32(x.rsp + 16, 0);
  put_le32(x.rsp + 20, 0);
  return wkv_ok(x, sub, 16);
}

// The COSE_Sign1 of the committed rollback version t, signed with the device key.
constexpr uint8_t kProtectedHeader[] = {0x43, 0xA1, 0x01, 0x26};  // bstr {1: -7}
constexpr uint8_t kSigStructureHead[] = {0x84, 0x6A, 'S', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e', '1'};
constexpr uint8_t kCoseKeyHead[] = {0xA1, 0x04, 0x58, 0x50,  // {4: bstr(80)
                                    0xA6, 0x01, 0x02, 0x03, 0x26, 0x04, 0x81, 0x02, 0x20, 0x01};
// 12 bytes of kSigStructureHead, 4 of kProtectedHeader, then one each for the empty external data,
// the payload head and t: 12 + 4 + 3 = 19.
constexpr uint32_t kToBeSignedSize = 19;
// Array head, protected header, kCoseKeyHead, two coordinates of 3 + 32 bytes, payload, and a
// signature of 2 + 64: 1 + 4 + 14 + 70 + 2 + 66 = 157. The 80-byte string is the last 10 bytes of
// kCoseKeyHead plus those 70.
constexpr uint32_t kCoseSign1Size = 157;
// 24 bytes of header and lengths, then the 19 signed bytes and the 157 of the COSE_Sign1. The
// assertion near the end of wkv_signed_counter holds these constants to the bytes really written.
constexpr uint32_t kSignedReplySize = 200;

uint32_t wkv_signed_counter(WkvExchange& x) {
  const uint32_t word = WKV_GET_ROLLBACK_VERSION | kRspFlag;  // the reply word of this sub-command
  x.out_area = kSignedReplySize - 8;
  int t = get_rollback_version(2);
  if (t < 0) return wkv_fail(x, word, ERR_INVALID_ARGS);
  uint8_t pub[kPubKeySize] = {};
  int rc = keyforge_ec_calc_public_key(keyforge_chan, pub, sizeof pub, nullptr, 0, KEYFORGE_KEY_DEVICE,
                                       KEYFORGE_CURVE_P256);
  reopen_after(rc);
  if (rc < 0) return wkv_fail(x, word, ERR_INVALID_ARGS);
  if (t > static_cast<int>(kMaxSignedCounter)) return wkv_fail(x, word, ERR_NOT_SUPPORTED);

  uint8_t* r = x.rsp;
  std::memset(r, 0, kSignedReplySize);
  put_le32(r, word);
  put_le32(r + 16, kToBeSignedSize);
  put_le32(r + 20, kCoseSign1Size);
  uint8_t* tbs = r + 24;
  uint8_t* p = tbs;
  p = std::copy(std::begin(kSigStructureHead), std::end(kSigStructureHead), p);
  p = std::copy(std::begin(kProtectedHeader), std::end(kProtectedHeader), p);
  *p++ = 0x40;  // no external data
  *p++ = 0x41;  // payload: bstr holding the one-byte CBOR unsigned t
  *p++ = static_cast<uint8_t>(t);
  uint8_t digest[kDigestSize] = {};
  rc = keyforge_hash(keyforge_chan, digest, sizeof digest, tbs, kToBeSignedSize);
  uint8_t signature[kSignatureSize] = {};
  if (rc == NO_ERROR)
    rc = keyforge_ecdsa_sign_digest(keyforge_chan, signature, sizeof signature, digest, sizeof digest,
                                    KEYFORGE_HASH_SHA256, nullptr, 0, KEYFORGE_KEY_DEVICE,
                                    KEYFORGE_CURVE_P256);
  if (rc < 0) {
    open_keyforge_session();
    OPENSSL_cleanse(signature, sizeof signature);
    return wkv_fail(x, word, rc);
  }
  HALDEN_ASSERT(rc == sizeof(signature));
  if (get_le32(x.req + 16) > kSignedCounterOffsetMax) {
    OPENSSL_cleanse(signature, sizeof signature);
    return wkv_fail(x, word, ERR_INVALID_ARGS);
  }
  p = r + 24 + kToBeSignedSize;
  *p++ = 0x84;
  p = std::copy(std::begin(kProtectedHeader), std::end(kProtectedHeader), p);
  p = std::copy(std::begin(kCoseKeyHead), std::end(kCoseKeyHead), p);
  *p++ = 0x21, *p++ = 0x58, *p++ = 0x20;
  p = std::copy(pub, pub + 32, p);
  *p++ = 0x22, *p++ = 0x58, *p++ = 0x20;
  p = std::copy(pub + 32, pub + 64, p);
  *p++ = 0x41;
  *p++ = static_cast<uint8_t>(t);
  *p++ = 0x58, *p++ = 0x40;
  p = std::copy(std::begin(signature), std::end(signature), p);
  HALDEN_ASSERT(p == r + kSignedReplySize);
  OPENSSL_cleanse(signature, sizeof signature);
  return kSignedReplySize;
}

uint32_t wkv_get_version(WkvExchange& x) {
  put_le32(x.rsp + 8, kWkvVersion);
  std::memset(x.rsp + 12, 0, 12);
  return wkv_ok(x, WKV_GET_VERSION, 16);
}

// Serves one `wkv_req`; returns the length of the `wkv_rsp` written (0: none).
uint32_t wkv_serve(WkvExchange& x) {
  if (x.req_len < 4) {
    HALDEN_LOG("bad request length\n");
    return 0;
  }
  // Length 0, for a short request or an unknown sub-command, means the shared buffer has not been
  // written, so it still holds the request rather than an error header.
  switch (get_le32(x.req)) {
    case WKV_GET_PUBLIC_KEY:
      return wkv_get_public_key(x);
    case WKV_ECDH:
      return wkv_ecdh(x);
    case WKV_DERIVE_VERSIONED_HW:
      return wkv_derive_versioned_hw(x);
    case WKV_DERIVE_VERSIONED:
      return wkv_derive_versioned(x);
    case WKV_GET_ROLLBACK_VERSION:
      return wkv_get_rollback_versions(x);
    case WKV_GET_SIGNED_TZSW_AR_COUNTER:
      return wkv_signed_counter(x);
    case WKV_GET_VERSION:
      return wkv_get_version(x);
    default:
      return 0;
  }
}

int wkv_get_signed_tzsw_ar_counter(const qor_mb_req& req, qor_mb_rsp* rsp, handle_t handle) {
  if (req.argc != 4) {
    HALDEN_LOG("Unexpected REQ argc\n");
    return ERR_INVALID_ARGS;
  }
  const uint32_t buf_size = req.args[2];
  const uint32_t req_len = req.args[3];
  if (buf_size > WKV_BUF_SIZE) {
    HALDEN_LOG("Invalid buffer size\n");
    return ERR_INVALID_ARGS;
  }
  if (req_len > buf_size) {
    HALDEN_LOG("Invalid msg length\n");
    return ERR_INVALID_ARGS;
  }
  void* buf = halden_mmap(nullptr, WKV_BUF_SIZE, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, handle);
  if (IS_ERR(buf)) {
    HALDEN_LOG("Failed to mmap request\n");
    return ERR_INVALID_ARGS;
  }
  static WkvExchange x;
  std::memcpy(x.req, buf, WKV_BUF_SIZE);
  x.req_len = req_len;
  x.out_area = 0;
  x.key_at = 0;
  rsp->nvals = 1;
  rsp->vals[0] = wkv_deliver(x, wkv_serve(x), static_cast<uint8_t*>(buf), buf_size);
  OPENSSL_cleanse(x.req, sizeof x.req);
  OPENSSL_cleanse(x.rsp, sizeof x.rsp);
  int rc = halden_munmap(buf, WKV_BUF_SIZE);
  if (rc < 0) HALDEN_LOG("munmap() failed: %d\n", rc);
  return NO_ERROR;
}

int dispatch(const qor_mb_req* request, handle_t handle, qor_mb_rsp* rsp) {
  const qor_mb_req& req = *request;
  switch (req.cmd) {
    case QOR_MB_CMD_SET_ROLLBACK:
      return set_rollback(req);
    case QOR_MB_CMD_PROVISION_PSK:
      return provision_psk();
    case QOR_MB_CMD_WKV:
      return wkv_get_signed_tzsw_ar_counter(req, rsp, handle);
    case QOR_MB_CMD_REVOKE:
      return revoke(req, rsp);
    case QOR_MB_CMD_GET_ROLLBACK:
      rsp->nvals = 1;
      otp_get_ar_counter1(&rsp->vals[0]);
      return NO_ERROR;
    default:
      HALDEN_LOG("unsupported cmd %u\n", req.cmd);
      return ERR_INVALID_ARGS;
  }
}

}  // namespace

// Takes the lowest version among the six image types. A missing row counts as ERR_NOT_FOUND, which
// is negative and so wins the minimum, and a negative committed version wins in the same way. With
// versions 7, 5, 9, 6, 8 and 7 the running version is 5; a committed version of 3 then gives 3 for
// type 2, and one of 6 gives 5.
int get_rollback_version(uint32_t version_type) {
  int v = INT32_MAX;
  for (uint32_t magic : kRollbackImages) {
    const img_type* row = find_img_type(magic);
    v = std::min(v, row ? static_cast<int>(row->version) : ERR_NOT_FOUND);
  }
  if (version_type == 1) return v;
  if (version_type == 2) return std::min(v, otp_get_committed_version());
  return ERR_NOT_SUPPORTED;
}

int wkv_build_app_info(uint8_t* out, const struct wkv_derive_hdr* hdr, const uint8_t* payload) {
  int v = get_rollback_version(hdr->version_type);
  // The device's version is a ceiling: with v = 5, versions 0 to 5 can be derived and 6 is
  // refused, so firmware at an older version cannot obtain the keys of a newer one.
  if (v < 0 || v < static_cast<int>(hdr->version)) {
    HALDEN_LOG("Unsupported version %u vs. %u\n", hdr->version, static_cast<uint32_t>(v));
    return ERR_INVALID_ARGS;
  }
  if (hdr->second_version > 2) {
    HALDEN_LOG("Unsupported QOR version %u vs. %u\n", hdr->second_version, 2u);
    return ERR_INVALID_ARGS;
  }
  if (hdr->payload_len > kMaxAppInfoPayload) {
    HALDEN_LOG("app info data are too long\n");
    return ERR_INVALID_ARGS;
  }
  uint8_t* p = out;
  // The leading byte is present only when nonzero. Second version 1, version 5, type 2 and 4
  // payload bytes give 01 05 02 plus the payload, 7 bytes; with second version 0 the result is 05
  // 02 plus the payload, 6 bytes.
  if (hdr->second_version) *p++ = hdr->second_version;
  *p++ = hdr->version;
  *p++ = hdr->version_type;
  std::memcpy(p, payload, hdr->payload_len);
  return static_cast<int>(p - out) + static_cast<int>(hdr->payload_len);
}

int otp_srv_init(struct hipc_hset* hset) {
  // Done before the service is added, so that no raise can be accepted and then have its lock
  // cleared.
  rollback_locked = false;
  int rc = hipc_add_service(hset, &kOtpPort, 1, 1, &kOtpOps);
  if (rc < 0) {
    HALDEN_LOG("Failed (%d) to add otp service\n", rc);
    return rc;
  }
  return NO_ERROR;
}

int otp_srv_on_message(const struct hipc_port* /*port*/, handle_t chan, void* /*ctx*/) {
  bool read_failed = false;
  // read_failed tells whether a negative result came from reading the request or from sending the
  // reply.
  int rc = qor_mb_serve(chan, dispatch, &read_failed);
  if (rc < 0 && read_failed)
    HALDEN_LOG("Failed (%d) to read otp request\n", rc);
  else if (rc < 0)
    HALDEN_LOG("Failed (%d) to send response\n", rc);
  return rc;
}
