#pragma once

// Encodes a nanopb record into a runtime heap buffer of exactly the encoded size.

#include <cstddef>

#include "pb.h"

namespace health {

// On success *out_buffer is a heap block of *out_len bytes that the caller hands on or frees.
// Failures are logged and leave nothing allocated.
bool EncodeToHeap(const pb_msgdesc_t* fields, const void* record, void** out_buffer, size_t* out_len);

}  // namespace health
