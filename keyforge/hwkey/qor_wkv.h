#pragma once

// Client of the security core's key service, reached through the relay port
// "com.orvik.halden.qor.wkv". One channel, opened on the first call (waiting for the port) and kept;
// it is closed after a transport or framing failure and opened again by the next call. Every call
// blocks the app until the relay answers.
//
// Requests are `wkv_req`: a command header in req0 and its data in req1 (and req2), e.g. ECDH with
// the device key:
//
//   wkv_ecdh_req req = {WKV_ECDH, 32, 64, WKV_KEY_SOURCE_DEVICE, {}};
//   memcpy(req.peer_key, peer_xy, 64);
//   uint8_t secret[32];
//   size_t n = 0;
//   int32_t rc = wkv_call(&req, sizeof req, nullptr, 0, nullptr, 0, secret, sizeof secret, &n);
//   // rc == 0 && n == 32: the shared secret; wipe it after use.
//
// CMake target: `keyforge_hwkey`.

#include <cstddef>
#include <cstdint>

inline constexpr const char* kQorWkvPort = "com.orvik.halden.qor.wkv";

// Sub-commands of `wkv_req` (the first u32 of every request).
enum wkv_cmd : uint32_t {
  WKV_GET_PUBLIC_KEY = 1,
  WKV_ECDH = 2,
  WKV_DERIVE_VERSIONED_HW = 3,
  WKV_DERIVE_VERSIONED = 4,
  WKV_GET_ROLLBACK_VERSION = 5,
  WKV_GET_SIGNED_TZSW_AR_COUNTER = 6,
  WKV_GET_VERSION = 7,
};

// Where the private key of WKV_GET_PUBLIC_KEY and WKV_ECDH comes from.
enum wkv_key_source : uint32_t {
  WKV_KEY_SOURCE_REQUEST = 1,  // 32-byte big-endian P-256 scalar appended to the request
  WKV_KEY_SOURCE_DEVICE = 2,   // the security core's device key
};

#define WKV_PRIV_KEY_SIZE 32
#define WKV_PUB_KEY_SIZE 64  // P-256 X then Y, big-endian
#define WKV_SHARED_SECRET_SIZE 32

// All layouts little-endian, packed as declared.

// WKV_GET_PUBLIC_KEY: 12 bytes (device key) or 12 + 32 (key in the request, as req1).
// Reply payload: the 64-byte public key.
struct wkv_get_public_key_req {
  uint32_t cmd;           // WKV_GET_PUBLIC_KEY
  uint32_t priv_key_len;  // WKV_PRIV_KEY_SIZE
  uint32_t key_source;    // wkv_key_source
};
static_assert(sizeof(wkv_get_public_key_req) == 12);

// WKV_ECDH: 80 bytes (device key) or 80 + 32 (key in the request, as req1).
// Reply payload: the 32-byte shared secret (X of the shared point).
struct wkv_ecdh_req {
  uint32_t cmd;           // WKV_ECDH
  uint32_t priv_key_len;  // WKV_PRIV_KEY_SIZE
  uint32_t peer_key_len;  // WKV_PUB_KEY_SIZE
  uint32_t key_source;    // wkv_key_source
  uint8_t peer_key[WKV_PUB_KEY_SIZE];
};
static_assert(sizeof(wkv_ecdh_req) == 80);

// WKV_DERIVE_VERSIONED_HW / WKV_DERIVE_VERSIONED: this header, then input_len payload bytes.
// Reply payload: key_len derived bytes.
struct wkv_derive_versioned_req {
  uint32_t cmd;
  uint32_t key_len;
  uint32_t input_len;
  uint8_t version;         // rollback version the key is bound to
  uint8_t version_type;    // WKV_VERSION_RUNNING or WKV_VERSION_COMMITTED
  uint8_t second_version;  // 0, 1 or 2
  uint8_t reserved;
};
static_assert(sizeof(wkv_derive_versioned_req) == 16);

#define WKV_VERSION_RUNNING 1
#define WKV_VERSION_COMMITTED 2

// Header of every reply: the sub-command with bit 31 set, then the status (0 or negative).
struct wkv_rsp_hdr {
  uint32_t cmd;
  int32_t status;
};
static_assert(sizeof(wkv_rsp_hdr) == 8);

// The whole 24-byte reply of WKV_GET_ROLLBACK_VERSION.
struct wkv_rollback_version_rsp {
  wkv_rsp_hdr hdr;
  uint32_t running;
  uint32_t committed;
  uint32_t reserved[2];
};
static_assert(sizeof(wkv_rollback_version_rsp) == 24);

// Sends one request of up to three pieces, in order (req1 and req2 may be null: three pieces when
// req2 is given, else two when req1 is given, else req0 alone), waits for the reply and copies its
// payload (after the 8-byte header) into reply, at most reply_cap bytes; *reply_len gets the
// payload length. Returns the reply's status (0 or the service's negative status), or a negative
// local status when the exchange failed (-32 for a reply shorter than 8 or longer than
// 8 + reply_cap).
int32_t wkv_call(const void* req0, size_t len0, const void* req1, size_t len1, const void* req2, size_t len2,
                 void* reply, size_t reply_cap, size_t* reply_len);

// Asks WKV_GET_ROLLBACK_VERSION: the committed version when bit 0 of selector is set, else the
// running version; or a negative status.
int32_t wkv_get_rollback_version(uint32_t selector);
