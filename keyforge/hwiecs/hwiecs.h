#pragma once

// The IECS port "com.orvik.halden.hwiecs": seals a message into an IECS cryptogram or opens and
// verifies one, with the keys given in the request or the device key.
//
// Request: a 160-byte header (little-endian), then the payload:
//   0 u32 cmd (IECS_CMD_DECRYPT_AND_VERIFY or IECS_CMD_ENCRYPT_AND_SIGN) | 4 reserved
//   8 u32 key1_present (0 or 1) | 12 reserved | 16-79 key1
//   80 u32 key2_present (0 or 1) | 84 reserved | 88-151 key2
//   152 u32 payload length (the message length - 160) | 156 reserved
// Decrypt: key1 is the receiver private key (32 bytes at 16), key2 the expected sender public key
// X||Y, the payload a cryptogram. Encrypt: key1 is the receiver public key X||Y, key2 the sender
// private key (32 bytes at 88), the payload the cleartext (at most 1876 bytes). An absent key is
// the device key or the device's own public key.
// Reply: {u32 cmd | 1, u32 0, u32 output length, u32 0} and the output on success, else
// {u32 cmd | 1, u32 status} with a status of iecs_status.

#include <cstdint>

#include "halden/hipc.h"

enum iecs_cmd : uint32_t {
  IECS_CMD_DECRYPT_AND_VERIFY = 0,
  IECS_CMD_ENCRYPT_AND_SIGN = 2,
};

enum iecs_status : uint32_t {
  IECS_STATUS_OK = 0,
  IECS_STATUS_MALFORMED = 1,  // malformed request, unknown command, malformed input
  IECS_STATUS_NO_MEMORY = 2,
  IECS_STATUS_FAILED = 3,       // any other failure
  IECS_STATUS_REFUSED = 4,      // the security core refused a key request
  IECS_STATUS_AUTH_FAILED = 5,  // the cryptogram did not authenticate
};

inline constexpr const char* kIecsPortName = "com.orvik.halden.hwiecs";
inline constexpr uint32_t kIecsMaxMsgSize = 2208;
inline constexpr uint32_t kIecsRequestHeaderSize = 160;
inline constexpr uint32_t kIecsMaxOutputSize = 2048;

// The request's key fields, shared with the keybox port's request of the same layout.
struct iecs_request_keys {
  const uint8_t* key1;  // null when absent
  const uint8_t* key2;  // null when absent
};

// Reads the key fields of a 160-byte header; false when a present flag is neither 0 nor 1.
bool iecs_read_request_keys(const uint8_t* header, iecs_request_keys* out);

// The request and the reply of one message of the IECS or keybox port (the two share their sizes):
// the reply is its header (8 bytes on failure, 16 on success) followed by the output on success.
// All may hold keys or cleartext: they start zeroed and are wiped when the message is done.
struct iecs_message_buffers {
  uint8_t request[kIecsMaxMsgSize] = {};
  uint8_t reply_header[16] = {};
  uint8_t output[kIecsMaxOutputSize] = {};
  iecs_message_buffers() = default;
  iecs_message_buffers(const iecs_message_buffers&) = delete;
  iecs_message_buffers& operator=(const iecs_message_buffers&) = delete;
  ~iecs_message_buffers();
};

// Receives one message of 8 to kIecsMaxMsgSize bytes into `buf` (kIecsMaxMsgSize bytes) and
// releases it on every path; its length, or a negative status (ERR_BAD_LEN for another length).
// Shared with the keybox port, which has the same message limits.
int iecs_receive_request(handle_t chan, uint8_t* buf);

// Sends `header_len` bytes of the reply header, then `output_len` bytes of the output. Returns 0, the
// negative send result, or ERR_BAD_LEN when not all of it went.
int iecs_send_reply(handle_t chan, iecs_message_buffers& b, size_t header_len, size_t output_len);

// The on_message handler: 0 when a reply was sent; 1 after a failed receive, 3 after a failed
// send, so that the channel stays open.
int iecs_read_req(const hipc_port* port, handle_t chan, void* ctx);

extern const hipc_srv_ops kHwiecsOps;
