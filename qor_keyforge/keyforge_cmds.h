#pragma once

// The commands of the crypto port other than the slot commands: each handler checks the request
// in keyforge_req_buf in a fixed order, runs the engine operation and yields a status and, for
// status 0, the payload the dispatcher sends. Commands 30 and 31 send their own reply.

#include <cstddef>
#include <cstdint>

#include "keyforge_srv.h"

// A reply's payload; it points into a buffer the service owns until the reply is sent.
struct keyforge_payload {
  const uint8_t* data = nullptr;
  size_t len = 0;
};

// `len`: the bytes read, the command word included.
using keyforge_cmd_handler = int32_t (*)(handle_t chan, keyforge_shm_slot* ctx, size_t len,
                                         keyforge_payload* out);

// The handler of a command of the table, or null (commands 1, 2, 30, 31 and unknown ones).
keyforge_cmd_handler keyforge_find_cmd_handler(uint32_t cmd);

// Commands 30 (encrypt) and 31: checks, runs AES-GCM and sends the reply; the send result.
int keyforge_srv_aes_gcm(handle_t chan, keyforge_shm_slot* ctx, size_t len, bool encrypt);

// The key length an AES-GCM key of this type is used with, or 0 when refused.
uint32_t keyforge_check_aes_key(uint32_t key_type, uint32_t key_len, uint32_t key_bits);

// HKDF-SHA-256 (RFC 5869) of the IKM at byte 24 of keyforge_req_buf.
int32_t keyforge_hkdf_sha256(uint8_t* out, size_t out_len, size_t ikm_len, const uint8_t* salt,
                             size_t salt_len, const uint8_t* info, size_t info_len);
// HKDF-Expand with HMAC-SHA-256 keyed by a plain key (type 1) or a device-key descriptor (type 2).
// Whole 32-byte blocks are written: `out` holds the output length rounded up to 32 (at most 256).
int32_t keyforge_hkdf_expand(uint8_t* out, size_t out_len, const uint8_t* key, size_t key_len,
                             uint32_t key_type, const uint8_t* info, size_t info_len);

// Whether a device-key descriptor is laid out as the key-derivation node's wrapping-key input (31
// bytes, "kdnkey" at offset 4): such descriptors are the node's own and refused on this port.
bool keyforge_is_kdn_descriptor(const uint8_t* desc, size_t len);

// Buffers of the commands, sent from and wiped after every reply.
extern uint8_t keyforge_digest_buf[64];
extern uint8_t keyforge_out_buf[256];
