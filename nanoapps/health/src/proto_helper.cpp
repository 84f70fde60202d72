/*
 * Encodes a record in two passes, the first to measure it and the second to write it into a heap
 * block of that size. The outputs are set only on success.
 */
#include "proto_helper.h"

#include "log.h"
#include "mosa/mosa.h"
#include "pb_encode.h"

namespace health {

bool EncodeToHeap(const pb_msgdesc_t* fields, const void* record, void** out_buffer, size_t* out_len) {
  size_t size = 0;
  // Encode callbacks in the record run in both passes and must produce the same bytes each time.
  if (!pb_get_encoded_size(&size, fields, record)) {
    mosaLog(MOSA_LOG_ERROR, "%s Unable to find response message size", kTag);
    return false;
  }
  void* buffer = mosaHeapAlloc(static_cast<uint32_t>(size));
  if (buffer == nullptr) {
    mosaLog(MOSA_LOG_ERROR, "%s OOM at proto_helper:%d", kTag, __LINE__);
    return false;
  }
  pb_ostream_t stream = pb_ostream_from_buffer(static_cast<pb_byte_t*>(buffer), size);
  if (!pb_encode(&stream, fields, record)) {
    mosaLog(MOSA_LOG_ERROR, "%s Failed to encode message.", kTag);
    mosaHeapFree(buffer);
    return false;
  }
  *out_buffer = buffer;
  *out_len = size;
  return true;
}

}  // namespace health
