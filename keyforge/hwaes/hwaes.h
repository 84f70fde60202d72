#pragma once

// The AES service on "com.orvik.halden.hwaes": one AES-CBC or AES-GCM operation per request on the
// SSS engine, under a plain key or an opaque token issued by the key service and redeemed here.
//
// Request (little-endian): a hwaes_request header, then num_handles hwaes_shm_desc (descriptor i
// describes handle i of the message), then the inputs that lie inside the message. Each of the
// seven arguments is a hwaes_data_desc: inside the message (shm_idx HWAES_INVALID_INDEX) or in one
// of the shared-memory regions, or absent (len 0).
// - Inputs inside the message (key, iv, aad, text_in, tag_in, in that order) start at or after the
//   end of the region descriptors, each at or after the end of the previous one.
// - Outputs inside the message (text_out, then tag_out) lie in the reply, at or after byte 8.
// - An argument in a region ends within the region; an output needs a region mapped read-write.
// Reply: hwaes_response {cmd | 1, status}, followed on success by the in-message outputs at their
// offsets (8 bytes when there are none, or on failure).
// A framing fault (message size, handle count, reserved header words, num_handles not equal to the
// handles sent, a header longer than the message) gets no reply and closes the channel.
//
// CMake: the service's sources are part of `keyforge_app`.

#include <cstddef>
#include <cstdint>

#include "halden/hipc.h"

enum hwaes_cmd : uint32_t {
  HWAES_CMD_AES = 2,
};

enum hwaes_key_type : uint32_t {
  HWAES_PLAINTEXT_KEY = 0,  // the key itself: 16, 24 or 32 bytes
  HWAES_OPAQUE_HANDLE = 1,  // a NUL-terminated token of at most 128 bytes
};

enum hwaes_mode : uint32_t {
  HWAES_CBC_MODE = 1,
  HWAES_GCM_MODE = 4,
};

enum hwaes_padding : uint32_t {
  HWAES_NO_PADDING = 0,
};

// The reply's status word.
enum hwaes_err : uint32_t {
  HWAES_NO_ERROR = 0,
  HWAES_ERR_GENERIC = 1,          // the engine failed or did not process exactly the input length
  HWAES_ERR_INVALID_ARGS = 2,     // missing, wrong length or combination, out of message or region
  HWAES_ERR_IO = 3,               // malformed descriptor, or a token not redeemed or its key malformed
  HWAES_ERR_BAD_HANDLE = 4,       // a region could not be mapped
  HWAES_ERR_NOT_IMPLEMENTED = 5,  // command, padding or mode
};

inline constexpr uint32_t HWAES_INVALID_INDEX = 0xFFFFFFFFu;
inline constexpr size_t HWAES_MAX_MSG_SIZE = 4096;
inline constexpr size_t HWAES_MAX_NUM_HANDLES = 8;
inline constexpr size_t HWAES_MAX_TOKEN_LEN = 128;

struct hwaes_data_desc {
  uint64_t offset;
  uint64_t len;      // 0: the argument is absent
  uint32_t shm_idx;  // HWAES_INVALID_INDEX: inside the message; else an index into the regions
  uint32_t reserved;
};

struct hwaes_shm_desc {
  uint64_t size;   // not 0, a multiple of the page size
  uint32_t write;  // 0 read-only, 1 read-write
  uint32_t reserved;
};

struct hwaes_aes_req {
  hwaes_data_desc key;
  hwaes_data_desc iv;
  hwaes_data_desc aad;
  hwaes_data_desc text_in;
  hwaes_data_desc tag_in;
  hwaes_data_desc text_out;
  hwaes_data_desc tag_out;
  uint32_t key_type;     // hwaes_key_type
  uint32_t padding;      // hwaes_padding
  uint32_t mode;         // hwaes_mode
  uint32_t num_handles;  // the handles sent with the message, at most HWAES_MAX_NUM_HANDLES
  uint32_t encrypt;      // non-zero: encrypt
  uint32_t reserved;
};

struct hwaes_request {
  uint32_t cmd;
  uint32_t reserved;
  hwaes_aes_req aes;
};

struct hwaes_response {
  uint32_t cmd;
  uint32_t status;
};

static_assert(sizeof(hwaes_data_desc) == 24 && sizeof(hwaes_shm_desc) == 16);
static_assert(sizeof(hwaes_request) == 200 && offsetof(hwaes_request, aes.key_type) == 176);
static_assert(sizeof(hwaes_response) == 8);

// The port's message handler: 0 once a reply was sent, otherwise a negative status (the service
// library then closes the channel).
int hwaes_read_req(const hipc_port* port, handle_t chan, void* ctx);

// The port's handler record.
extern const hipc_srv_ops kHwaesOps;
