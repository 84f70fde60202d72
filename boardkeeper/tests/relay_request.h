#pragma once

// For the port fuzzers: the mailbox relay's request for a message of `size` bytes cut from, or
// zero-padded after, the 64 bytes of `message` {u32 source mailbox index, u32 command, u32 argument
// count, u32 arguments[13]}, little-endian. The arguments the cut drops are 0, as the port reads
// them.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "services/mailbox_relay.h"

namespace bktest {

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline mailbox_relay::Request relay_request(const uint8_t (&message)[mailbox_relay::kMessageSize],
                                            size_t size) {
  mailbox_relay::Request req{.mailbox = load_le32(message),
                             .command = load_le32(message + 4),
                             .argc = load_le32(message + 8),
                             .size = size};
  for (size_t i = 0; i < mailbox_relay::kArgCount; ++i)
    req.args.push_back(12 + 4 * (i + 1) <= size ? load_le32(message + 12 + 4 * i) : 0);
  return req;
}

}  // namespace bktest
