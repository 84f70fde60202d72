#pragma once

// The RSA service on "com.orvik.halden.hwrsa": RSAES-OAEP SHA-256 encryption and RSASSA-PKCS1-v1_5
// SHA-256 verification under a public key given in each request. No state is kept between requests.
//
// Request (little-endian), then the packed input arguments:
//   0 u32 cmd (HWRSA_CMD_ENCRYPT or HWRSA_CMD_VERIFY) | 4 u32 reserved, 0 | 8 u32 e | 12 u32 pad
//   16, 32, 48: three data_desc {u64 offset, u64 size}; size 0 means absent
//   encrypt: pt_in, n_in (in the request), ct_out (in the reply, offset 8)
//   verify:  n_in, hash_in, sign_in (all in the request)
// The present request arguments follow each other without gaps from offset 64, in descriptor order.
// Reply: u32 cmd | 1, i32 status (0 or a negative secure-OS status), then for a successful
// encryption the ciphertext, ct_out's size bytes. A framing fault (bad size, unreadable message,
// reserved word not 0) gets no reply and closes the channel.

#include <cstdint>

#include "halden/hipc.h"

enum hwrsa_cmd : uint32_t {
  HWRSA_CMD_ENCRYPT = 2,
  HWRSA_CMD_VERIFY = 4,
};

inline constexpr uint32_t kHwrsaMinMsgSize = 8;  // cmd and reserved
inline constexpr uint32_t kHwrsaMaxMsgSize = 4096;
inline constexpr uint32_t kHwrsaRequestHeaderSize = 64;
inline constexpr uint32_t kHwrsaReplyHeaderSize = 8;

// The on_message handler: 0 once a reply was sent, a negative status otherwise.
int hwrsa_read_req(const hipc_port* port, handle_t chan, void* ctx);

// The port's handler record.
extern const hipc_srv_ops kHwrsaOps;
