// Host message types and report records of the sample nanoapp, shared with its tests.
#ifndef MOSA_TESTS_SAMPLE_PROTOCOL_H
#define MOSA_TESTS_SAMPLE_PROTOCOL_H

#include <cstdint>

namespace sample {

// Commands (host message types) and the reports that answer them or runtime events.
enum : uint32_t {
  kEcho = 1,            // answers with the same bytes
  kSetTimer = 2,        // {u64 ns, u8 repeating} -> u32 timer id
  kCancelTimer = 3,     // {u32 id} -> u8 result
  kSensor = 4,          // {u8 type, u8 mode, u64 interval, u64 latency} -> ConfigureResult
  kAudio = 5,           // {u8 enable} -> u8 result of the first 16 kHz source
  kSendEvent = 6,       // {u32 target, u16 type, u8 with data} -> u8 result
  kLeak = 7,            // {u32 bytes}: allocates and keeps the block
  kNanoappInfo = 8,     // {u64 app id} -> NanoappInfoResult
  kEndpointInfo = 9,    // -> the sender's package name (empty when unknown)
  kNotifications = 10,  // -> u8 result of subscribing to the sender's notifications
  kPermissions = 11,    // {u32 permissions} -> one byte sent with them
  kBadFree = 12,        // frees a pointer that is not a heap block
  kAbort = 13,          // {u32 code}
  kIdentity = 14,       // -> Identity
  kTimeOffset = 15,     // -> TimeReport

  kTimerFired = 100,            // TimerReport
  kNanoappEvent = 101,          // InfoReport
  kHostState = 102,             // u8 awake
  kEndpointNotification = 103,  // u16 endpoint
  kSamplingChange = 104,        // u8 enabled
  kAudioData = 105,             // AudioReport
  kSensorData = 106,            // SensorReport
  kNanoappEventData = 107,      // UserEventReport
};

constexpr uint32_t kEventWord = 0xABCD1234u;

struct ConfigureResult {
  uint8_t found;
  uint8_t configured;
  uint32_t handle;
};
struct NanoappInfoResult {
  uint8_t present;
  uint8_t found;
  uint32_t instance_id;
};
struct TimerReport {
  uint8_t own_cookie;
  uint64_t time;
};
struct InfoReport {
  uint16_t event_type;
  uint64_t app_id;
  uint32_t instance_id;
};
struct AudioReport {
  uint64_t timestamp;
  uint32_t count;
  uint32_t rate;
  int64_t sum;
};
struct SensorReport {
  uint16_t event_type;
  uint16_t count;
  uint64_t base_time;
  uint32_t handle;
  float first_value;
  uint32_t last_delta;
};
struct UserEventReport {
  uint32_t sender;
  uint16_t event_type;
  uint32_t word;
};
struct Identity {
  uint64_t app_id;
  uint32_t instance_id;
  uint32_t api_version;
};
struct TimeReport {
  uint64_t time;
  int64_t host_offset;
  uint8_t awake;
};

}  // namespace sample

#endif  // MOSA_TESTS_SAMPLE_PROTOCOL_H
