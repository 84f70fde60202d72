/*
 * Sends the amount as raw bytes in one call and decodes the reply.
 */
#include "tally_client.h"

#include <cstring>

int32_t tally_call(halden::testing::Client& client, handle_t chan, int32_t amount) {
  uint8_t bytes[sizeof amount];
  std::memcpy(bytes, &amount, sizeof bytes);
  halden::testing::Received r = client.call(chan, bytes);
  int32_t total = INT32_MIN;
  // The size check keeps memcpy within the reply.
  if (r.status == 0 && r.bytes.size() == sizeof total) std::memcpy(&total, r.bytes.data(), sizeof total);
  return total;
}
