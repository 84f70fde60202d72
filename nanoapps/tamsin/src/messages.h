#pragma once

// Message types, event types and the two senders that hand encoded messages and event records
// to the runtime.

#include <cstddef>
#include <cstdint>

#include "pb.h"
#include "tamsin.pb.h"

namespace tamsin {

enum RequestIndex : uint8_t {
  kRequestEnable = 1,
  kRequestDisable = 2,
  kRequestUpdate = 3,
  kRequestForceUpdate = 4,
  kRequestConfigure = 5,
};

// Host message types: requests are kHostRequestBase + request index.
inline constexpr uint32_t kHostAck = 100;
inline constexpr uint32_t kHostRequestBase = 100;
inline constexpr uint32_t kHostResult = 200;
// Nanoapp event types: requests are kEventRequestBase + request index.
inline constexpr uint16_t kEventAck = 0x8000;
inline constexpr uint16_t kEventRequestBase = 0x8000;
inline constexpr uint16_t kEventResult = 0x8100;

// Client ids are 16 bits wide, shared by host endpoints and nanoapp instance ids.
inline uint16_t ClientId(uint32_t endpoint_or_instance) {
  return static_cast<uint16_t>(endpoint_or_instance & 0xFFFF);
}

// Encodes `record` with `fields` into an exactly sized heap buffer and sends it to the host
// endpoint as message `type`.
bool SendHostMessage(uint16_t endpoint, uint32_t type, const pb_msgdesc_t* fields, const void* record);
// Sends a heap copy of the `size`-byte `record` to the nanoapp `instance` as event `type`.
bool SendNanoappEvent(uint32_t instance, uint16_t type, const void* record, size_t size);

}  // namespace tamsin
