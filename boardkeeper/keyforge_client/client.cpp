// Turns each crypto operation into one message on the caller's channel, a run of 32-bit words
// followed by any inline data, and blocks until the reply is in. The public calls check their
// arguments, send through send_request and hand the reply to one of three readers, all built on
// receive_reply: one for a bare status, one for a payload of exact length, one for elliptic-curve
// results. No state is kept between calls. Only the elliptic-curve reader matches a reply to its
// command, so an exchange must finish before another starts on the same channel.
#define LOG_TAG "keyforge-qor-client"

#include <openssl/crypto.h>

#include <initializer_list>

#include "halden/log.h"
#include "keyforge_client/keyforge_client.h"

namespace {

// A command word and a status word. Every reply length below is this plus the payload.
constexpr size_t kReplyHeaderSize = 8;
// The block size of SHA-256. HMAC replaces a longer key by its digest, and the HKDF salt is such a
// key, so hashing a long salt beforehand leaves the derived key unchanged.
constexpr size_t kSaltHashThreshold = 64;
constexpr size_t kDigestSize = 32;
constexpr uint8_t kZeroPad[4] = {};

// A borrowed range of bytes; it must stay valid until send_msg has returned.
struct piece {
  const void* data;
  size_t len;
};

// 5 becomes 8 and 8 stays 8. A length close to the top of size_t would wrap to a small number, so
// callers compare the length with KEYFORGE_INLINE_MAX first.
size_t roundup4(size_t n) {
  return (n + 3) & ~size_t(3);
}

// The zero bytes that pad a piece of `len` bytes to a multiple of 4.
piece padding_of(size_t len) {
  // A length of 5 gives three zero bytes. A length of 8 gives an empty piece, which send_request
  // leaves out.
  return {kZeroPad, roundup4(len) - len};
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset of a buffer that is not read
// again. Null and zero length are accepted, so callers can wipe before they check their arguments.
void wipe(uint8_t* out, size_t len) {
  if (out && len) OPENSSL_cleanse(out, len);
}

// Sends the header words and the data pieces as one message, with `memref` when it is valid.
int send_request(handle_t chan, const uint32_t* words, size_t num_words, std::initializer_list<piece> data,
                 handle_t memref = INVALID_IPC_HANDLE) {
  // Room for the header words and seven pieces; the longest request, HKDF, passes five. Raise it
  // before adding a request with more.
  iovec iov[8];
  uint32_t n = 0;
  iov[n++] = {const_cast<uint32_t*>(words), num_words * sizeof(uint32_t)};
  for (const piece& p : data)
    if (p.len) iov[n++] = {const_cast<void*>(p.data), p.len};
  ipc_msg msg{n, iov, memref == INVALID_IPC_HANDLE ? 0u : 1u, &memref};
  ssize_t rc = send_msg(chan, &msg);
  if (rc < 0) {
    HALDEN_LOG("Failed (%d) send request\n", int(rc));
    return int(rc);
  }
  return NO_ERROR;
}

// Waits for the reply and reads it when its length lies in [min_len, max_len]: the header into
// `hdr`, the payload into `out`. Returns the bytes read or a negative status; -32 for a length
// outside the range (the message is then not read). The message is released in every case.
long receive_reply(handle_t chan, uint32_t hdr[2], uint8_t* out, size_t cap, size_t min_len, size_t max_len) {
  uevent ev{};
  int rc = halden_wait(chan, &ev, INFINITE_TIME);
  if (rc < 0) return rc;
  ipc_msg_info info{};
  rc = get_msg(chan, &info);
  if (rc < 0) return rc;
  // Stays the result when the length check below fails and nothing is read.
  long got = ERR_BAD_LEN;
  // Every caller passes `cap` plus the header size as `max_len`, so a message that gets past this
  // check fits the two buffers.
  if (info.len >= min_len && info.len <= max_len) {
    iovec iov[2] = {{hdr, kReplyHeaderSize}, {out, cap}};
    // With no payload buffer only the header is described, so a status reply can pass a null
    // `out`.
    ipc_msg msg{cap ? 2u : 1u, iov, 0, nullptr};
    got = read_msg(chan, info.id, 0, &msg);
  }
  put_msg(chan, info.id);
  return got;
}

// An 8-byte reply: its status word as it came.
int read_status_reply(handle_t chan) {
  uint32_t hdr[2] = {};
  long got = receive_reply(chan, hdr, nullptr, 0, kReplyHeaderSize, kReplyHeaderSize);
  if (got < 0) {
    HALDEN_LOG("Failed (%d) read reply\n", int(got));
    return int(got);
  }
  // Made signed again: 0xFFFFFFF8 comes back as -8. A positive word is passed on unchanged, so the
  // result is not limited to zero and errors.
  return int32_t(hdr[1]);
}

// An elliptic-curve reply: the command word must answer `cmd`; a payload of at most `cap` bytes, or of
// exactly `cap` bytes when the output has a fixed size (`whole`): a public key or a shared secret cut
// short would leave the caller's old bytes standing in for the rest of it.
int read_ec_reply(handle_t chan, uint32_t cmd, uint8_t* out, size_t cap, bool whole, size_t* out_payload) {
  uint32_t hdr[2] = {};
  long got = receive_reply(chan, hdr, out, cap, kReplyHeaderSize, cap + kReplyHeaderSize);
  int rc = NO_ERROR;
  if (got < 0) {
    HALDEN_LOG("Failed (%d) to read reply\n", int(got));
    rc = int(got);
  } else if (hdr[0] != (cmd | KEYFORGE_RSP_FLAG)) {
    HALDEN_LOG("Wrong command in response (%08X/%08X)\n", hdr[0], cmd);
    rc = ERR_BAD_STATE;
  } else if (hdr[1] != 0) {
    HALDEN_LOG("Server returned error (%d)\n", int32_t(hdr[1]));
    rc = int32_t(hdr[1]);
  } else if (whole && size_t(got) != cap + kReplyHeaderSize) {
    HALDEN_LOG("Malformed reply (%d)\n", int(got));
    // For a P-256 public key `cap` is 64, so the reply must be 72 bytes; one of 40 ends here.
    rc = ERR_BAD_LEN;
  }
  if (rc != NO_ERROR) {
    // The payload was read into `out` before the checks on the header, so a refused reply may
    // already have left bytes there.
    wipe(out, cap);
    return rc;
  }
  *out_payload = size_t(got) - kReplyHeaderSize;
  return NO_ERROR;
}

// Checks a key argument of the elliptic-curve calls: key type 1 needs a key of the curve's scalar
// length, type 5 a key of 8 bytes, type 2 no key.
bool ec_key_ok(uint32_t key_type, const uint8_t* key, size_t key_len, size_t scalar_len) {
  switch (key_type) {
    case KEYFORGE_KEY_PLAIN:
      return key && key_len == scalar_len;
    case KEYFORGE_KEY_VALUE8:
      return key && key_len == 8;
    case KEYFORGE_KEY_DEVICE:
      return !key && key_len == 0;
    default:
      return false;
  }
}

// A null pointer is fine only for an empty input, which send_request then skips.
bool present_unless_empty(const void* p, size_t len) {
  return p || len == 0;
}

}  // namespace

int keyforge_shm_register(handle_t chan, handle_t memref, uint32_t size, uint32_t prot) {
  const uint32_t req[] = {KEYFORGE_CMD_SHM_MAP, size, prot};
  int rc = send_request(chan, req, 3, {}, memref);
  return rc < 0 ? rc : read_status_reply(chan);
}

int keyforge_shm_unregister(handle_t chan, uint32_t slot) {
  const uint32_t req[] = {KEYFORGE_CMD_SHM_UNMAP, slot};
  int rc = send_request(chan, req, 2, {});
  return rc < 0 ? rc : read_status_reply(chan);
}

int keyforge_read_reply(handle_t chan, uint8_t* out, size_t out_len) {
  uint32_t hdr[2] = {};
  // Shorter replies are let through because an error may come as the 8-byte header alone. For a
  // 32-byte digest, such a reply with status -8 returns -8 and not a length error; with status 0
  // it is malformed, since 40 bytes are needed. The status must therefore be tested before the
  // length.
  long got = receive_reply(chan, hdr, out, out_len, kReplyHeaderSize, out_len + kReplyHeaderSize);
  int rc = NO_ERROR;
  if (got < 0) {
    HALDEN_LOG("Failed (%d) to read reply\n", int(got));
    rc = int(got);
  } else if (hdr[1] != 0) {
    HALDEN_LOG("Server returned error (%d)\n", int32_t(hdr[1]));
    rc = int32_t(hdr[1]);
  } else if (size_t(got) != out_len + kReplyHeaderSize) {
    HALDEN_LOG("Malformed reply (%d)\n", int(got));
    rc = ERR_BAD_LEN;
  }
  if (rc != NO_ERROR) wipe(out, out_len);
  return rc;
}

int keyforge_hash_shm(handle_t chan, uint8_t* out, size_t out_len, uint32_t slot, uint32_t offset,
                      uint32_t length, const void* data, size_t data_len) {
  wipe(out, out_len);
  if (data_len > KEYFORGE_INLINE_MAX) return ERR_INVALID_ARGS;
  const uint32_t req[] = {KEYFORGE_CMD_HASH_SHM, KEYFORGE_HASH_SHA256, 1, slot, offset, length, 0, 0};
  int rc = send_request(chan, req, 8, {{data, data_len}});
  return rc < 0 ? rc : keyforge_read_reply(chan, out, out_len);
}

// The message carries only the address, low word first (0x880000000 goes as 0x80000000, 8), so
// `length` is not bound by KEYFORGE_INLINE_MAX.
int keyforge_hash_phys(handle_t chan, uint8_t* out, size_t out_len, uint64_t paddr, uint32_t length,
                       uint32_t sec_domain) {
  wipe(out, out_len);
  const uint32_t req[] = {KEYFORGE_CMD_HASH_PHYS, uint32_t(paddr), uint32_t(paddr >> 32),
                          KEYFORGE_HASH_SHA256,   length,          sec_domain};
  int rc = send_request(chan, req, 6, {});
  return rc < 0 ? rc : keyforge_read_reply(chan, out, out_len);
}

int keyforge_hash(handle_t chan, uint8_t* out, size_t out_len, const void* data, size_t data_len) {
  // Done before the check so that a refused call leaves zeros too. It also means `data` must not
  // overlap `out`, or the input would be cleared before it is sent; the same holds for the other
  // calls that take inputs and wipe first.
  wipe(out, out_len);
  if (!out || data_len > KEYFORGE_INLINE_MAX || !present_unless_empty(data, data_len))
    return ERR_INVALID_ARGS;
  const uint32_t req[] = {KEYFORGE_CMD_HASH, KEYFORGE_HASH_SHA256, uint32_t(data_len)};
  int rc = send_request(chan, req, 3, {{data, data_len}});
  return rc < 0 ? rc : keyforge_read_reply(chan, out, out_len);
}

int keyforge_hkdf(handle_t chan, uint8_t* out, size_t out_len, const uint8_t* ikm, size_t ikm_len,
                  const uint8_t* salt, size_t salt_len, const uint8_t* info, size_t info_len) {
  wipe(out, out_len);
  if (!present_unless_empty(out, out_len) || !present_unless_empty(ikm, ikm_len) ||
      !present_unless_empty(salt, salt_len) || !present_unless_empty(info, info_len))
    return ERR_INVALID_ARGS;
  // Declared outside the block because `salt` may point at it until the request has been sent.
  uint8_t salt_digest[kDigestSize];
  // A salt of 64 bytes goes as it is; one of 65 is replaced by its 32-byte digest, at the cost of
  // an extra exchange on the channel.
  if (salt_len > kSaltHashThreshold) {
    if (salt_len > KEYFORGE_INLINE_MAX) return ERR_INVALID_ARGS;
    int rc = keyforge_hash(chan, salt_digest, sizeof salt_digest, salt, salt_len);
    if (rc != NO_ERROR) return rc;
    salt = salt_digest;
    salt_len = sizeof salt_digest;
  }
  // The separate limits come first so that rounding up and adding cannot wrap. The padding counts
  // towards the limit: 5 bytes of key material, a 32-byte salt and 10 bytes of info take 8 + 32 +
  // 10 = 50. The info is last and gets no padding.
  if (ikm_len > KEYFORGE_INLINE_MAX || info_len > KEYFORGE_INLINE_MAX ||
      roundup4(ikm_len) + roundup4(salt_len) + info_len > KEYFORGE_INLINE_MAX)
    return ERR_INVALID_ARGS;
  // The lengths sent are those without padding.
  const uint32_t req[] = {KEYFORGE_CMD_KDF,  1, uint32_t(out_len), uint32_t(ikm_len), uint32_t(salt_len),
                          uint32_t(info_len)};
  int rc = send_request(
      chan, req, 6,
      {{ikm, ikm_len}, padding_of(ikm_len), {salt, salt_len}, padding_of(salt_len), {info, info_len}});
  return rc < 0 ? rc : keyforge_read_reply(chan, out, out_len);
}

int keyforge_kdf_device_key(handle_t chan, uint8_t* out, size_t out_len, const uint8_t* descriptor,
                            size_t descriptor_len, const uint8_t* info, size_t info_len) {
  wipe(out, out_len);
  if (!present_unless_empty(out, out_len) || !present_unless_empty(descriptor, descriptor_len) ||
      !present_unless_empty(info, info_len) || descriptor_len > KEYFORGE_INLINE_MAX ||
      info_len > KEYFORGE_INLINE_MAX || roundup4(descriptor_len) + info_len > KEYFORGE_INLINE_MAX)
    return ERR_INVALID_ARGS;
  // The same command as keyforge_hkdf with 2 in place of 1: the descriptor takes the place of the
  // key material and the salt length is zero.
  const uint32_t req[] = {KEYFORGE_CMD_KDF,         2, uint32_t(out_len),
                          uint32_t(descriptor_len), 0, uint32_t(info_len)};
  int rc = send_request(chan, req, 6,
                        {{descriptor, descriptor_len}, padding_of(descriptor_len), {info, info_len}});
  return rc < 0 ? rc : keyforge_read_reply(chan, out, out_len);
}

// The modulus and the signature are named by slot and offset; only the 32-byte digest travels in
// the message. The result is the reply's status word.
int keyforge_rsa_verify(handle_t chan, uint32_t modulus_bits, uint32_t exponent, uint32_t modulus_slot,
                        uint32_t modulus_offset, uint32_t signature_slot, uint32_t signature_offset,
                        const uint8_t digest[32]) {
  const uint32_t req[] = {
      KEYFORGE_CMD_RSA_VERIFY, KEYFORGE_HASH_SHA256, modulus_bits,    exponent, modulus_slot,
      modulus_offset,          signature_slot,       signature_offset};
  int rc = send_request(chan, req, 8, {{digest, kDigestSize}});
  return rc < 0 ? rc : read_status_reply(chan);
}

int keyforge_ec_calc_public_key(handle_t chan, uint8_t* out, size_t out_len, const uint8_t* key,
                                size_t key_len, uint32_t key_type, uint32_t curve) {
  wipe(out, out_len);
  if (!out) return ERR_INVALID_ARGS;
  size_t scalar_len = curve == KEYFORGE_CURVE_P256 ? 32 : curve == KEYFORGE_CURVE_P384 ? 48 : 0;
  // An unknown curve has scalar length 0 and is refused here. The public key is two coordinates,
  // so `out_len` must be exactly 64 for P-256 or 96 for P-384.
  if (scalar_len == 0 || out_len != 2 * scalar_len || !ec_key_ok(key_type, key, key_len, scalar_len))
    return ERR_INVALID_ARGS;
  const uint32_t req[] = {KEYFORGE_CMD_EC_PUBLIC_KEY, curve, key_type, uint32_t(key_len)};
  int rc = send_request(chan, req, 4, {{key, key_len}});
  size_t payload = 0;
  return rc < 0 ? rc : read_ec_reply(chan, KEYFORGE_CMD_EC_PUBLIC_KEY, out, out_len, true, &payload);
}

int keyforge_ecdh_calc_shared_secret(handle_t chan, uint8_t* shared_secret, size_t shared_secret_len,
                                     const uint8_t* public_key, size_t public_key_len,
                                     const uint8_t* private_key, size_t private_key_len) {
  HALDEN_ASSERT(public_key);
  HALDEN_ASSERT(public_key_len == EC_P256_PUBLIC_KEY_SIZE);
  HALDEN_ASSERT(shared_secret);
  HALDEN_ASSERT(shared_secret_len >= ECDH_P256_PSK_KEY_SIZE);
  // Only the length of the secret is wiped and later filled; anything beyond it in a larger buffer
  // is left as it was.
  wipe(shared_secret, ECDH_P256_PSK_KEY_SIZE);
  if (!private_key && private_key_len != 0) return ERR_INVALID_ARGS;
  // The length alone decides: with zero the device key is used, even if `private_key` is not null.
  const uint32_t key_type = private_key_len ? KEYFORGE_KEY_PLAIN : KEYFORGE_KEY_DEVICE;
  const uint32_t req[] = {KEYFORGE_CMD_ECDH, KEYFORGE_CURVE_P256, key_type, EC_P256_PUBLIC_KEY_SIZE,
                          uint32_t(private_key_len)};
  int rc = send_request(chan, req, 5, {{public_key, public_key_len}, {private_key, private_key_len}});
  size_t payload = 0;
  return rc < 0
             ? rc
             : read_ec_reply(chan, KEYFORGE_CMD_ECDH, shared_secret, ECDH_P256_PSK_KEY_SIZE, true, &payload);
}

int keyforge_ecdsa_sign_digest(handle_t chan, uint8_t* signature, size_t signature_len, const uint8_t* digest,
                               size_t digest_len, uint32_t hash_id, const uint8_t* key, size_t key_len,
                               uint32_t key_type, uint32_t curve) {
  wipe(signature, signature_len);
  size_t scalar_len = curve == KEYFORGE_CURVE_P256 ? 32 : curve == KEYFORGE_CURVE_P384 ? 48 : 0;
  if (scalar_len == 0 || !ec_key_ok(key_type, key, key_len, scalar_len)) return ERR_INVALID_ARGS;
  const uint32_t req[] = {KEYFORGE_CMD_ECDSA_SIGN, curve, hash_id, key_type, uint32_t(key_len)};
  int rc = send_request(chan, req, 5, {{digest, digest_len}, {key, key_len}});
  if (rc < 0) return rc;
  size_t payload = 0;
  // Unlike the other elliptic-curve calls this accepts a payload shorter than the buffer, so the
  // caller must take the signature's length from the return value.
  rc = read_ec_reply(chan, KEYFORGE_CMD_ECDSA_SIGN, signature, signature_len, false, &payload);
  return rc < 0 ? rc : int(payload);
}

int keyforge_get_rng_data(handle_t chan, uint8_t* out, size_t len) {
  if (!out) return ERR_INVALID_ARGS;
  wipe(out, len);
  // One full exchange per chunk: a request for two and a half times KEYFORGE_INLINE_MAX takes
  // three, the last for the remaining half. A length of zero sends nothing and succeeds.
  for (size_t offset = 0; offset < len; offset += KEYFORGE_INLINE_MAX) {
    size_t chunk = len - offset < KEYFORGE_INLINE_MAX ? len - offset : KEYFORGE_INLINE_MAX;
    const uint32_t req[] = {KEYFORGE_CMD_RNG, uint32_t(chunk)};
    int rc = send_request(chan, req, 2, {});
    if (rc < 0) {
      HALDEN_LOG("Failed (offset: %zu, len: %zu, rc: %d) rng send\n", offset, chunk, rc);
      return rc;
    }
    rc = keyforge_read_reply(chan, out + offset, chunk);
    // Compared with NO_ERROR because a server status can be positive. Only the failing chunk is
    // wiped by the reader; earlier ones keep their bytes, so `out` may be used only after a result
    // of 0.
    if (rc != NO_ERROR) {
      HALDEN_LOG("Failed (offset: %zu, len: %zu, rc: %d) rng receive\n", offset, chunk, rc);
      return rc;
    }
  }
  return NO_ERROR;
}
