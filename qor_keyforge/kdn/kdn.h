#pragma once

// The key-derivation-node service of qor_keyforge: the port "com.orvik.qor.keyforge.sss.kdn" with its
// one outside client. 32-byte keys leave the service only wrapped in an 80-byte blob, under the
// hardware key (which survives reboots) or under a boot wrapping key derived from the ephemeral
// storage key (ESK, valid until the next reboot); from boot blobs it derives raw secrets and the
// inline encryption keys it programs into the node's 16 key slots.

#include <cstddef>
#include <cstdint>

#include "halden/hipc.h"
#include "halden/kernel.h"

inline constexpr const char* kKdnPortName = "com.orvik.qor.keyforge.sss.kdn";
inline constexpr uint32_t kKdnMaxMsgSize = 128;

// I/O regions of the service.
inline constexpr uint32_t kKdnRegion = 300;  // the node: key slots
inline constexpr size_t kKdnRegionSize = 0x9000;
inline constexpr uint32_t kKdnKeyPageRegion = 301;
inline constexpr size_t kKdnKeyPageSize = 0x1000;
inline constexpr uint32_t kKdnHsi2SysregRegion = 302;
inline constexpr size_t kKdnHsi2SysregSize = 0x10000;
inline constexpr uint32_t kKdnCoreSysregRegion = 303;
inline constexpr size_t kKdnCoreSysregSize = 0x1000;

// Key page areas.
inline constexpr size_t kKdnEskOffset = 0x800;
inline constexpr size_t kKdnBootKeyOffset = 0x820;
inline constexpr size_t kKdnPlainKeyOffset = 0x840;
inline constexpr size_t kKdnDerivedKeyOffset = 0x860;

inline constexpr size_t kKdnBlobSize = 80;
inline constexpr uint8_t kKdnBlobVersion = 1;
inline constexpr uint8_t kKdnFlagBootKey = 0x01;  // wrapped under the boot wrapping key
inline constexpr size_t kKdnKeySize = 32;
inline constexpr uint32_t kKdnSlots = 16;

// Commands.
inline constexpr uint32_t KDN_CMD_GENERATE_KEY = 70;
inline constexpr uint32_t KDN_CMD_REWRAP_FOR_BOOT = 72;
inline constexpr uint32_t KDN_CMD_RAW_SECRET = 73;
inline constexpr uint32_t KDN_CMD_PROGRAM_SLOT = 74;
inline constexpr uint32_t KDN_CMD_NEW_SEED = 75;

// The one client allowed on the port (a client outside the system).
extern const uuid_t kKdnClientUuid;

// Label records of cmac_kdf.
extern const uint8_t kKdnRawSecretLabel[28];
extern const uint8_t kKdnInlineKeyLabel[36];

int32_t kdn_init(struct hipc_hset* hset);
int kdn_srv_on_message(const struct hipc_port* port, handle_t chan, void* ctx);

int32_t kdn_wrap_key(uint8_t* blob, const uint8_t* key, uint32_t flags);
int32_t kdn_unwrap_key(uint8_t* key, const uint8_t* blob);
int32_t cmac_kdf(uint8_t* out, size_t out_len, const uint8_t* blob, const uint8_t* record, size_t record_len);
void kdn_program_slot(uint32_t slot, uint32_t config, const uint8_t* key);
