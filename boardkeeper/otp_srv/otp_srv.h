#pragma once

// The OTP service on the port "com.orvik.qor.otp": the anti-rollback counters with their
// once-per-boot lock, revocation of OTP public-key hashes, provisioning of the key shared with the
// Brenn chip, and the key-provisioning sub-protocol `wkv_req` / `wkv_rsp` carried in command 84.
//
// Commands (`qor_mb_req`):
//   81 raise counters 1 and 2 to arguments 0 and 1 (argc 2); refused once a raise succeeded
//   83 provision the pre-shared key with the Brenn chip
//   84 one `wkv_req` in a 4 KiB read-write buffer (argc 4, argument 2 the buffer size, 3 the
//      request length); the value is the length of the `wkv_rsp` written over it
//   87 revoke root hash 2 (operation 0) or the firmware hashes (1), or read the revoke word (2)
//   88 read counter 1

#include <stddef.h>
#include <stdint.h>

#include "halden/hipc.h"

#define OTP_SRV_PORT "com.orvik.qor.otp"

#define QOR_MB_CMD_SET_ROLLBACK 81u
#define QOR_MB_CMD_PROVISION_PSK 83u
#define QOR_MB_CMD_WKV 84u
#define QOR_MB_CMD_REVOKE 87u
#define QOR_MB_CMD_GET_ROLLBACK 88u

// `wkv_req` sub-commands.
#define WKV_GET_PUBLIC_KEY 1u
#define WKV_ECDH 2u
#define WKV_DERIVE_VERSIONED_HW 3u
#define WKV_DERIVE_VERSIONED 4u
#define WKV_GET_ROLLBACK_VERSION 5u
#define WKV_GET_SIGNED_TZSW_AR_COUNTER 6u
#define WKV_GET_VERSION 7u

#define WKV_BUF_SIZE 4096u
#define WKV_KDF_LABEL_SIZE 28u
#define WKV_APP_INFO_MAX 195u

// The derivation header of sub-commands 3 and 4.
struct wkv_derive_hdr {
  uint32_t cmd;
  uint32_t key_len;
  uint32_t payload_len;
  uint8_t version;
  uint8_t version_type;
  uint8_t second_version;
  uint8_t reserved;
};

// The derivation label: the device-key descriptor of sub-command 3 and the HKDF salt of 4.
extern const uint8_t wkv_kdf_label[WKV_KDF_LABEL_SIZE];

int otp_srv_init(struct hipc_hset* hset);
int otp_srv_on_message(const struct hipc_port* port, handle_t chan, void* ctx);

// Command 83; 0 or a negative status.
int provision_psk(void);

// The running (1) or committed (2) rollback version, or a negative status.
int get_rollback_version(uint32_t version_type);

// Builds the derivation context into `out` (WKV_APP_INFO_MAX bytes): [second version when not 0],
// rollback version, version type, payload. Returns its length or -8.
int wkv_build_app_info(uint8_t* out, const struct wkv_derive_hdr* hdr, const uint8_t* payload);
