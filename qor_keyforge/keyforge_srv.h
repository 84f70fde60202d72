#pragma once

// The crypto port "com.orvik.qor.keyforge.qor": the message format keyforge_qor_req /
// keyforge_qor_rsp, the four shared-memory slots of a channel, the reading, dispatching, answering
// and clean-up of every message, and the slot commands 1 and 2. The other commands are served by
// keyforge_cmds.h.
//
// A request is little-endian 32-bit words, 4 to 544 bytes, word 0 the command, with at most one
// memory-reference handle (used by command 1 only; closed when the request ends). A reply is
// {u32 command | 0x80000000, i32 status} and, when the status is 0, the command's payload.

#include <cstddef>
#include <cstdint>

#include "halden/hipc.h"

#define KEYFORGE_QOR_PORT "com.orvik.qor.keyforge.qor"

inline constexpr size_t KEYFORGE_MAX_MSG_SIZE = 544;
inline constexpr size_t KEYFORGE_MIN_MSG_SIZE = 4;
inline constexpr uint32_t KEYFORGE_MAX_CHANNELS = 3;
inline constexpr uint32_t KEYFORGE_SHM_SLOTS = 4;
inline constexpr uint32_t KEYFORGE_RSP_BIT = 0x80000000;

enum keyforge_cmd : uint32_t {
  KEYFORGE_CMD_SHM_MAP = 1,
  KEYFORGE_CMD_SHM_UNMAP = 2,
  KEYFORGE_CMD_HASH_PHYS = 10,
  KEYFORGE_CMD_HASH_SHM = 11,
  KEYFORGE_CMD_HASH = 12,
  KEYFORGE_CMD_HMAC = 13,
  KEYFORGE_CMD_RSA_VERIFY = 20,
  KEYFORGE_CMD_AES_GCM_ENCRYPT = 30,
  KEYFORGE_CMD_AES_GCM_DECRYPT = 31,
  KEYFORGE_CMD_RSAES_OAEP_ENCRYPT = 40,
  KEYFORGE_CMD_EC_PUBLIC_KEY = 80,
  KEYFORGE_CMD_ECDH = 81,
  KEYFORGE_CMD_ECDSA_SIGN = 83,
  KEYFORGE_CMD_EC_GEN_PAIR = 84,
  KEYFORGE_CMD_ECDSA_VERIFY = 85,
  KEYFORGE_CMD_EC_DERIVE_PRIVATE_KEY = 86,
  KEYFORGE_CMD_RNG = 90,
  KEYFORGE_CMD_KDF = 100,
  KEYFORGE_CMD_LOAD_TZ_L1_KEY = 110,
};

// Key types of the requests.
enum keyforge_key_type : uint32_t {
  KEYFORGE_KEY_PLAIN = 1,
  KEYFORGE_KEY_DEVICE = 2,
  KEYFORGE_KEY_48 = 3,
  KEYFORGE_KEY_OPAQUE = 4,
};

// The frame of a request: the command word, then the command's fields and data.
struct keyforge_qor_req {
  uint32_t cmd;
};

// The header of a reply; the command's payload follows it when the status is 0.
struct keyforge_qor_rsp {
  uint32_t cmd;    // the request's command | 0x80000000
  int32_t status;  // 0 or a negative status; command 1 answers its slot number here
};
static_assert(sizeof(keyforge_qor_rsp) == 8);

// One shared-memory slot of a channel: a mapping of a client's memory reference.
struct keyforge_shm_slot {
  uint8_t* base;  // null when the slot is free
  uint32_t size;
  uint32_t prot;
};

// Every request is read into this buffer and the buffer is zeroed after it. Aligned to 1024 bytes,
// so that its 544 bytes never cross a page (one DMA range) and inline data at offset 32 starts on a
// 16-byte boundary.
extern uint8_t keyforge_req_buf[KEYFORGE_MAX_MSG_SIZE];

// Little-endian u32 at byte `offset` of the request.
uint32_t keyforge_req_word(size_t offset);

// Registers the crypto port with its allow-list and a limit of 3 channels.
int keyforge_srv_add_service(hipc_hset* hset);

// The context of a channel holds its four slots; the handlers are given the slots.
int keyforge_srv_on_connect(const hipc_port* port, handle_t chan, const uuid_t* peer, void** ctx_p);
int keyforge_srv_on_message(const hipc_port* port, handle_t chan, void* ctx);
void keyforge_srv_channel_cleanup(void* ctx);
void keyforge_srv_unmap_all(keyforge_shm_slot* ctx);
// The app is ending: the channels still open are cleaned up as at their close.
void keyforge_srv_end();

// base + offset of slot `slot` (1 to 4), when the offset is a multiple of 4 and `count` bytes from
// it lie in the mapping; else null.
uint8_t* keyforge_srv_get_shm(keyforge_shm_slot* ctx, uint32_t slot, uint32_t offset, uint32_t count);
// The same for a region the service writes: the slot must be mapped writable.
uint8_t* keyforge_srv_get_writable_shm(keyforge_shm_slot* ctx, uint32_t slot, uint32_t offset,
                                       uint32_t count);

// Sends {cmd | 0x80000000, status} and, for status 0, the payload; the send result.
int keyforge_srv_send_reply(handle_t chan, uint32_t cmd, int32_t status, const void* payload,
                            size_t payload_len);
