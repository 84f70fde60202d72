#pragma once

// The keybox port "com.orvik.halden.hwkeybox": opens a keybox, a 32-byte content key sealed in an
// IECS cryptogram followed by content sealed with that key under AES-256-GCM.
//
// Keybox (L bytes, L >= 248): 0-203 a cryptogram of the content key | 204-215 the content nonce |
// 216-(L-17) the content ciphertext | the 16-byte tag. The content has no additional data; its
// cleartext is L - 232 bytes.
//
// Requests (little-endian):
//   KEYBOX_CMD_UNWRAP: {u32 0, u32 reserved, u64 L, keybox}; opened with the device key and
//     accepted only from the built-in sender (kKeyboxSenderPublicKey).
//   KEYBOX_CMD_UNWRAP_WITH_KEYS: the IECS request header (hwiecs/hwiecs.h) with cmd 2000 and the
//     u64 L at 152, then the keybox; key1 the receiver private key, key2 the expected sender
//     public key, each absent for the device key.
// Reply: {u32 cmd + 1, u32 0, u64 cleartext length} and the cleartext, else {u32 cmd + 1, u32 status}
// ({u32 cmd | 1, u32 1} for an unknown command).

#include <cstddef>
#include <cstdint>

#include "halden/hipc.h"
#include "hwiecs/iecs.h"

enum keybox_cmd : uint32_t {
  KEYBOX_CMD_UNWRAP = 0,
  KEYBOX_CMD_UNWRAP_WITH_KEYS = 2000,
};

enum keybox_status : uint32_t {
  KEYBOX_STATUS_OK = 0,
  KEYBOX_STATUS_MALFORMED = 1,   // malformed request, keybox too short, unknown command
  KEYBOX_STATUS_NOT_OPENED = 2,  // the header did not open and verify, or the content did not authenticate
  KEYBOX_STATUS_AEAD_SETUP = 4,  // the content's AEAD context could not be set up
};

inline constexpr const char* kKeyboxPortName = "com.orvik.halden.hwkeybox";
inline constexpr uint32_t kKeyboxMaxMsgSize = 2208;
inline constexpr size_t kKeyboxMinSize = 248;

extern const uint8_t kKeyboxSenderPublicKey[IECS_PUB_KEY_SIZE];

// Opens `keybox` into out (at most out_cap bytes); a keybox_status.
uint32_t keybox_unwrap(const uint8_t* receiver_priv, const uint8_t* sender_pub, const uint8_t* keybox,
                       size_t keybox_len, uint8_t* out, size_t out_cap, size_t* out_len);

// The on_message handler: 0 when a reply was sent, 4 after a failed receive or send (the channel
// stays open).
int keybox_read_req(const hipc_port* port, handle_t chan, void* ctx);

extern const hipc_srv_ops kHwkeyboxOps;
