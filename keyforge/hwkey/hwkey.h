#pragma once

// The key service of keyforge as the other services of the app see it.
//
// The AES service redeems an opaque key token with get_opaque_key, called directly on the app's
// thread (never over the port), with its own fixed identity kHwaesRedeemerUuid (client_uuids.h):
//
//   uint8_t token[HWKEY_OPAQUE_HANDLE_SIZE] = {};   // zeroed: a shorter token is copied in
//   memcpy(token, arg, arg_len);                    // arg_len <= HWKEY_OPAQUE_HANDLE_SIZE
//   uint8_t kbuf[HWAES_FUSE_KEY_DESC_MAX_SIZE];
//   size_t klen = 0;
//   uint32_t st = get_opaque_key(&kHwaesRedeemerUuid, (const char*)token, kbuf, sizeof kbuf, &klen);
//   // st == HWKEY_NO_ERROR: kbuf holds a hwaes_fuse_key_desc of klen bytes; wipe kbuf after use.
//
// CMake target: `keyforge_hwkey`.

#include <cstddef>
#include <cstdint>

#include "client_uuids.h"
#include "halden/kernel.h"

// A token: 31 random non-zero bytes and a NUL.
#define HWKEY_OPAQUE_HANDLE_SIZE 32

// Status numbers of the key service, on the wire and from get_opaque_key.
enum hwkey_err : uint32_t {
  HWKEY_NO_ERROR = 0,
  HWKEY_ERR_GENERIC = 1,          // an inner step failed
  HWKEY_ERR_NOT_VALID = 2,        // invalid argument
  HWKEY_ERR_BAD_LEN = 3,          // a buffer too small, a context or key too long
  HWKEY_ERR_NOT_IMPLEMENTED = 4,  // unsupported command or KDF version
  HWKEY_ERR_NOT_FOUND = 5,        // no such slot or token for this caller
  HWKEY_ERR_ALREADY_EXISTS = 6,   // the slot's token has already been issued
};

// What a token's slot yields: the type word, then the key bytes.
enum hwaes_fuse_key_type : uint32_t {
  HWAES_FUSE_KEY_BLACK = 0,  // 48-byte black key, unwrapped by the SSS key manager (52 bytes in all)
  HWAES_FUSE_KEY_PLAIN = 1,  // plain AES key of 16, 24 or 32 bytes
};

struct hwaes_fuse_key_desc {
  uint32_t type;  // hwaes_fuse_key_type; the key bytes follow
};
static_assert(sizeof(hwaes_fuse_key_desc) == 4);

// The largest descriptor a retriever writes: the type word and a 48-byte black key.
#define HWAES_FUSE_KEY_DESC_MAX_SIZE 52

// Redeems a token: finds the issued token whose slot admits `uuid` as redeemer and whose bytes
// equal `access_token` (compared in constant time over HWKEY_OPAQUE_HANDLE_SIZE bytes, which must
// be readable) and writes that slot's hwaes_fuse_key_desc into kbuf (at most
// HWAES_FUSE_KEY_DESC_MAX_SIZE bytes), its length into *klen. Returns a hwkey_err:
// HWKEY_ERR_NOT_FOUND when no token matches for this redeemer.
uint32_t get_opaque_key(const uuid_t* uuid, const char* access_token, uint8_t* kbuf, size_t kbuf_len,
                        size_t* klen);
