#pragma once

// Glimmet sender: puts a message header in front of a body, cuts both into fragments of at most
// 2044 bytes and sends each fragment, behind its own header, as a host message to endpoint 0.

#include <cstdint>

#include "pb.h"

namespace health {

inline constexpr uint32_t kGlimmetHostMessageType = 0x401;
inline constexpr uint32_t kGlimmetMaxFragmentData = 2044;
inline constexpr uint32_t kGlimmetHeaderSize = 4;
inline constexpr uint32_t kGlimmetMaxBody = 2048 - kGlimmetHeaderSize;

// With `fields` the payload is a nanopb record that is encoded here and `length` is not used;
// without, `length` bytes of the payload are sent as they are. Returns 0 when every fragment was
// handed to the runtime, -1 otherwise.
int32_t GlimmetSend(uint16_t message_type, uint8_t version, const pb_msgdesc_t* fields, const void* payload,
                    uint32_t length);

}  // namespace health
