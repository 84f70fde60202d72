// The Mosa runtime interface: the one header a nanoapp includes.
//
// Record layouts follow the context hub's 32-bit ABI (little-endian, 4-byte pointers, 8-byte aligned
// u64). On the 64-bit host the same declarations hold native pointers, so code must read every record
// by field name, never by byte offset; a compile-only 32-bit check pins the device layout.
//
// Ownership: a payload handed to the runtime (host message or event data) comes with a free callback
// that the runtime calls once delivery is over, also when sending fails. `mosaHeapFree` itself has the
// callback's type, so it can be passed as it stands. Event data received belongs to the sender and is
// valid only during `handleEvent`.
#ifndef MOSA_MOSA_H
#define MOSA_MOSA_H

// Plain C headers: the 32-bit layout check compiles this header freestanding.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Versions and identity ---------------------------------------------------------------------

#define MOSA_NANOAPP_INFO_MAGIC 0x50E69977u
#define MOSA_NANOAPP_INFO_STRUCT_MINOR_VERSION 3
#define MOSA_API_VERSION 0x010B0000u
#define MOSA_VENDOR_NAME "Quenda"
// App ids carry the vendor prefix "Quend" in their top 40 bits and the app number in the low 24.
#define MOSA_VENDOR_APP_ID_PREFIX 0x5175656E64000000ull
#define MOSA_APP_ID(app_number) (MOSA_VENDOR_APP_ID_PREFIX | ((uint64_t)(app_number)&0xFFFFFFull))

// Message permissions (also the permissions word of the info record).
#define MOSA_PERMISSION_NONE 0u
#define MOSA_PERMISSION_AUDIO 1u

// ---- Event types -------------------------------------------------------------------------------

#define MOSA_EVENT_MESSAGE_FROM_HOST 0x0001           // struct MosaHostMessage, sender 0
#define MOSA_EVENT_TIMER 0x0002                       // data: the cookie given to mosaTimerSet
#define MOSA_EVENT_NANOAPP_STARTED 0x0003             // struct MosaNanoappInfo
#define MOSA_EVENT_NANOAPP_STOPPED 0x0004             // struct MosaNanoappInfo
#define MOSA_EVENT_HOST_AWAKE 0x0005                  // no data
#define MOSA_EVENT_HOST_ASLEEP 0x0006                 // no data
#define MOSA_EVENT_DEBUG_DUMP 0x0007                  // no data; answer with mosaDebugDumpLog
#define MOSA_EVENT_HOST_ENDPOINT_NOTIFICATION 0x0008  // struct MosaHostEndpointNotification
#define MOSA_EVENT_SENSOR_BASE 0x0100                 // sensor data event = base + sensor type
#define MOSA_EVENT_SENSOR_ACCELEROMETER_DATA 0x0101   // three-axis batch
#define MOSA_EVENT_SENSOR_INSTANT_MOTION_DATA 0x0102  // occurrence batch
#define MOSA_EVENT_SENSOR_STATIONARY_DATA 0x0103      // occurrence batch
#define MOSA_EVENT_SENSOR_LIGHT_DATA 0x010C           // float batch (lux)
#define MOSA_EVENT_AUDIO_SAMPLING_CHANGE 0x0330       // struct MosaAudioSamplingChange
#define MOSA_EVENT_AUDIO_DATA 0x0331                  // struct MosaAudioData
// Events between nanoapps use types from here up.
#define MOSA_EVENT_FIRST_USER_VALUE 0x8000

// ---- Sensors -----------------------------------------------------------------------------------

#define MOSA_SENSOR_TYPE_ACCELEROMETER 1
#define MOSA_SENSOR_TYPE_INSTANT_MOTION 2
#define MOSA_SENSOR_TYPE_STATIONARY 3
#define MOSA_SENSOR_TYPE_LIGHT 12

#define MOSA_SENSOR_MODE_DONE 0
#define MOSA_SENSOR_MODE_CONTINUOUS 3
#define MOSA_SENSOR_MODE_ONE_SHOT 5

// All-ones interval or latency: "no interval" (one-shot sensors) and "off".
#define MOSA_SENSOR_INTERVAL_DEFAULT UINT64_MAX
#define MOSA_SENSOR_LATENCY_DEFAULT UINT64_MAX

// ---- Other constants ---------------------------------------------------------------------------

// mosaTimerSet never hands out 0 or this value; it returns this value when it fails.
#define MOSA_TIMER_INVALID 0xFFFFFFFFu

#define MOSA_HOST_ENDPOINT_UNSPECIFIED 0xFFFE
#define MOSA_HOST_ENDPOINT_BROADCAST 0xFFFF
#define MOSA_HOST_ENDPOINT_NOTIFICATION_TYPE_DISCONNECT 0

#define MOSA_AUDIO_DATA_FORMAT_PCM_16 1

#define MOSA_LOG_ERROR 0
#define MOSA_LOG_WARN 1
#define MOSA_LOG_INFO 2

#define MOSA_HOST_ENDPOINT_INFO_SIZE 106
#define MOSA_HOST_ENDPOINT_NAME_MAX 51  // package name and attribution tag, NUL included

// ---- Record layouts ----------------------------------------------------------------------------

// Entry points reached through the info record.
typedef bool (*mosaStartFunction)(void);
typedef void (*mosaHandleEventFunction)(uint32_t senderInstanceId, uint16_t eventType, const void* eventData);
typedef void (*mosaEndFunction)(void);

// Called by the runtime to release a payload it was handed (message bytes or event data).
typedef void (*mosaFreeFunction)(void* data);

// Exported by every nanoapp as _mosaNslDsoNanoappInfo; 56 bytes on the device.
struct NanoappInfoRecord {
  uint32_t magic;              // MOSA_NANOAPP_INFO_MAGIC
  uint8_t structMinorVersion;  // MOSA_NANOAPP_INFO_STRUCT_MINOR_VERSION
  uint8_t flags;               // 0
  uint16_t reserved;           // 0
  uint32_t targetApiVersion;   // MOSA_API_VERSION
  const char* vendor;          // MOSA_VENDOR_NAME
  const char* name;
  __attribute__((aligned(8))) uint64_t appId;  // the device ABI's 4 alignment bytes come before it
  uint32_t appVersion;
  mosaStartFunction start;
  mosaHandleEventFunction handleEvent;
  mosaEndFunction end;
  const char* versionString;  // _mosaNanoappUnstableId
  uint32_t permissions;       // MOSA_PERMISSION_* bits
};

// Header of every sensor data event.
struct MosaSensorDataHeader {
  uint64_t baseTimestamp;  // ns, time of the first reading
  uint32_t sensorHandle;
  uint16_t readingCount;
  uint8_t accuracy;
  uint8_t reserved;
};

// Each reading's delta is from the previous reading, the first one's from the base time.
struct MosaThreeAxisReading {
  uint32_t timestampDelta;  // ns
  float x;                  // m/s^2
  float y;
  float z;
};

struct MosaFloatReading {
  uint32_t timestampDelta;  // ns
  float value;              // lux for the light sensor
};

struct MosaOccurrenceReading {
  uint32_t timestampDelta;  // ns
};

// The readings follow the header directly.
static inline const struct MosaThreeAxisReading* mosaThreeAxisReadings(
    const struct MosaSensorDataHeader* header) {
  return (const struct MosaThreeAxisReading*)(const void*)(header + 1);
}
static inline const struct MosaFloatReading* mosaFloatReadings(const struct MosaSensorDataHeader* header) {
  return (const struct MosaFloatReading*)(const void*)(header + 1);
}

// Data of MOSA_EVENT_MESSAGE_FROM_HOST; the endpoint sits at offset 12 on the device.
struct MosaHostMessage {
  uint32_t messageType;
  uint32_t messageSize;
  const void* message;
  uint16_t hostEndpoint;
};

// Data of the nanoapp started/stopped events and the answer of mosaGetNanoappInfoByAppId.
struct MosaNanoappInfo {
  uint64_t appId;
  uint32_t version;
  uint32_t instanceId;
};

struct MosaHostEndpointNotification {
  uint16_t hostEndpoint;
  uint8_t notificationType;  // MOSA_HOST_ENDPOINT_NOTIFICATION_TYPE_*
  uint8_t reserved;
};

// Filled by mosaGetHostEndpointInfo: 106 bytes, the package name at byte 4.
struct MosaHostEndpointInfo {
  uint16_t hostEndpoint;
  uint8_t hostEndpointType;
  uint8_t reserved;
  char packageName[MOSA_HOST_ENDPOINT_NAME_MAX];     // NUL-terminated
  char attributionTag[MOSA_HOST_ENDPOINT_NAME_MAX];  // NUL-terminated
};

// Filled by mosaAudioGetSource.
struct MosaAudioSource {
  const char* name;
  uint32_t sampleRate;         // Hz
  uint64_t minBufferDuration;  // ns
  uint64_t maxBufferDuration;  // ns
  uint8_t format;              // MOSA_AUDIO_DATA_FORMAT_*
};

struct MosaAudioSamplingChange {
  uint32_t handle;
  bool enabled;
  bool suspended;
  uint16_t reserved;
};

// Data of MOSA_EVENT_AUDIO_DATA: timestamp at 8, count at 20, samples at 28 on the device.
struct MosaAudioData {
  uint8_t version;
  uint8_t reserved0[3];
  uint32_t handle;
  uint64_t timestamp;  // ns, start of the buffer
  uint32_t sampleRate;
  uint32_t sampleCount;
  uint8_t format;  // MOSA_AUDIO_DATA_FORMAT_PCM_16
  uint8_t reserved1[3];
  const int16_t* samples;
};

// ---- What a nanoapp exports ----------------------------------------------------------------------

// Every nanoapp defines both, the same plain way:
//   MOSA_NANOAPP_EXPORT const char _mosaNanoappUnstableId[] = "nanoapp=example@1~z47_common";
//   MOSA_NANOAPP_EXPORT const struct NanoappInfoRecord _mosaNslDsoNanoappInfo = {...};
// The declarations below make both visible and place the version string in its section; the
// definitions take that over. Everything else in a nanoapp stays hidden (fw_nanoapp builds it so).
#define MOSA_NANOAPP_EXPORT __attribute__((used))
#define MOSA_UNSTABLE_ID_SECTION_NAME ".unstable_id"
// For the version string of a record linked into a program rather than exported by a module.
#define MOSA_UNSTABLE_ID_SECTION __attribute__((section(MOSA_UNSTABLE_ID_SECTION_NAME)))

extern __attribute__((visibility("default"))) const struct NanoappInfoRecord _mosaNslDsoNanoappInfo;
extern __attribute__((visibility("default"))) MOSA_UNSTABLE_ID_SECTION const char _mosaNanoappUnstableId[];

#define MOSA_NANOAPP_INFO_SYMBOL "_mosaNslDsoNanoappInfo"
#define MOSA_NANOAPP_UNSTABLE_ID_SYMBOL "_mosaNanoappUnstableId"

// ---- Runtime calls -----------------------------------------------------------------------------

// Time and host.
uint64_t mosaGetTime(void);                    // ns, monotonic
int64_t mosaGetEstimatedHostTimeOffset(void);  // host time = runtime time + offset
bool mosaIsHostAwake(void);
void mosaConfigureHostSleepStateEvents(bool enable);

// Identity.
uint64_t mosaGetAppId(void);
uint32_t mosaGetInstanceId(void);
uint32_t mosaGetApiVersion(void);

// Sensors: FindDefault gives a non-zero handle.
bool mosaSensorFindDefault(uint8_t sensorType, uint32_t* handle);
bool mosaSensorConfigure(uint32_t sensorHandle, uint8_t mode, uint64_t interval, uint64_t latency);

// Timers: a fired timer delivers MOSA_EVENT_TIMER with the cookie as data. Ids are never reused.
uint32_t mosaTimerSet(uint64_t duration, const void* cookie, bool oneShot);
bool mosaTimerCancel(uint32_t timerId);

// Audio sources are numbered 0, 1, 2, ...; GetSource fails past the last one.
bool mosaAudioGetSource(uint32_t handle, struct MosaAudioSource* audioSource);
bool mosaAudioConfigureSource(uint32_t handle, bool enable, uint64_t bufferDuration,
                              uint64_t deliveryInterval);

// Host messages. The free callback (may be NULL) runs after the current entry call returns.
bool mosaSendMessageToHostEndpoint(void* message, size_t messageSize, uint32_t messageType,
                                   uint16_t hostEndpoint, mosaFreeFunction freeCallback);
bool mosaSendMessageWithPermissions(void* message, size_t messageSize, uint32_t messageType,
                                    uint16_t hostEndpoint, uint32_t messagePermissions,
                                    mosaFreeFunction freeCallback);
bool mosaConfigureHostEndpointNotifications(uint16_t hostEndpoint, bool enable);

// Events to other nanoapps (types >= MOSA_EVENT_FIRST_USER_VALUE). The free callback (may be NULL)
// runs once the target has handled the event, or at once when sending fails.
bool mosaSendEvent(uint16_t eventType, void* eventData, mosaFreeFunction freeCallback,
                   uint32_t targetInstanceId);
void mosaConfigureNanoappInfoEvents(bool enable);

// Debug dump: MOSA_EVENT_DEBUG_DUMP is delivered only after subscribing.
void mosaConfigureDebugDumpEvent(bool enable);
void mosaDebugDumpLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logging. Levels MOSA_LOG_*.
void mosaLog(uint8_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// token: hash of the format text (see mosaTokenizeHash); argumentTypes: count in bits 0-3, then
// 2 bits per argument from bit 4 (0 32-bit integer, 1 64-bit integer, 2 double). Use MOSA_LOG_TOKENIZED.
void platform_mosaPwTokenizedLog(uint8_t level, uint32_t token, uint64_t argumentTypes, ...);

// Heap.
void* mosaHeapAlloc(uint32_t bytes);
void mosaHeapFree(void* pointer);  // NULL is ignored

__attribute__((noreturn)) void mosaAbort(uint32_t abortCode);

// ---- Optional calls ----------------------------------------------------------------------------
// Not every runtime has these two: look them up by name (mosaLookupOptionalCall) and treat a
// missing call as one that fails.

#define MOSA_GET_NANOAPP_INFO_BY_APP_ID_NAME "mosaGetNanoappInfoByAppId"
#define MOSA_GET_HOST_ENDPOINT_INFO_NAME "mosaGetHostEndpointInfo"
typedef bool (*mosaGetNanoappInfoByAppIdFunction)(uint64_t appId, struct MosaNanoappInfo* info);
typedef bool (*mosaGetHostEndpointInfoFunction)(uint16_t hostEndpoint, struct MosaHostEndpointInfo* info);

#ifdef __cplusplus
}  // extern "C"
#endif

#if __STDC_HOSTED__
#include <dlfcn.h>
// Returns the runtime's call of that name, or NULL when this runtime has none.
static inline void* mosaLookupOptionalCall(const char* name) {
  return dlsym(RTLD_DEFAULT, name);
}
#endif

// ---- Tokenized logging (C++) -------------------------------------------------------------------
// MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[NG] level %d", level) sends the format's token and the
// arguments through platform_mosaPwTokenizedLog; the format text itself stays in the nanoapp's
// ".mosa_tokens.*" sections (one per log site), from which tools and the host runtime decode it. The format
// must be a string literal; the arguments are checked against it like printf's and may not be strings.
#if defined(__cplusplus) && __STDC_HOSTED__
#include <type_traits>

namespace mosa_tokenize {

// Token of a format text: 65599 hash seeded with the length, over at most 128 bytes of the text.
constexpr uint32_t kHashMultiplier = 65599;
constexpr size_t kHashedBytes = 128;
constexpr uint32_t Hash(const char* text, size_t length) {
  uint32_t hash = static_cast<uint32_t>(length);
  uint32_t coefficient = kHashMultiplier;
  for (size_t i = 0; i < length && i < kHashedBytes; ++i) {
    hash += coefficient * static_cast<uint8_t>(text[i]);
    coefficient *= kHashMultiplier;
  }
  return hash;
}

// Argument type codes of the type word.
constexpr uint64_t kInt32 = 0, kInt64 = 1, kDouble = 2;
constexpr unsigned kCountBits = 4, kTypeBits = 2;
constexpr size_t kMaxArguments = 15;

// One token entry: magic, token, text length, then the text and its NUL (4-byte aligned).
constexpr uint32_t kEntryMagic = 0x4B4F544Du;
template <size_t N>
struct Entry {
  uint32_t magic;
  uint32_t token;
  uint32_t length;
  char text[N];
};

// Every argument travels as a 32-bit or 64-bit integer or as a double.
template <typename T>
inline auto Promote(T value) {
  if constexpr (std::is_enum_v<T>) {
    return Promote(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return static_cast<int32_t>(value);
  } else if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
    if constexpr (std::is_signed_v<T>)
      return static_cast<int32_t>(value);
    else
      return static_cast<uint32_t>(value);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      return static_cast<int64_t>(value);
    else
      return static_cast<uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(value);
  } else {
    static_assert(std::is_pointer_v<T>, "unsupported tokenized log argument");
    static_assert(!std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>,
                  "tokenized logs carry no strings");
    return reinterpret_cast<uintptr_t>(value);
  }
}

template <typename Promoted>
constexpr uint64_t TypeCode() {
  if constexpr (std::is_same_v<Promoted, double>)
    return kDouble;
  else
    return sizeof(Promoted) > 4 ? kInt64 : kInt32;
}

template <typename... Promoted>
constexpr uint64_t TypeWord() {
  static_assert(sizeof...(Promoted) <= kMaxArguments, "too many tokenized log arguments");
  uint64_t word = sizeof...(Promoted);
  unsigned shift = kCountBits;
  ((word |= TypeCode<Promoted>() << shift, shift += kTypeBits), ...);
  return word;
}

template <typename... Args>
inline void Log(uint8_t level, uint32_t token, Args... args) {
  platform_mosaPwTokenizedLog(level, token, TypeWord<decltype(Promote(args))...>(), Promote(args)...);
}

// Never called: lets the compiler check the arguments against the format.
__attribute__((format(printf, 1, 2))) inline void CheckFormat(const char*, ...) {}

}  // namespace mosa_tokenize

// One section per entry: entries of inline functions sit in COMDAT groups, others do not, and the two
// kinds may not share a section.
#define MOSA_TOKEN_SECTION(counter) MOSA_TOKEN_SECTION_NAME(counter)
#define MOSA_TOKEN_SECTION_NAME(counter) ".mosa_tokens." #counter
#define MOSA_TOKEN_SECTION_PREFIX ".mosa_tokens."

#define MOSA_LOG_TOKENIZED(level, format, ...)                                               \
  do {                                                                                       \
    static constexpr ::mosa_tokenize::Entry<sizeof(format)> mosa_token_entry                 \
        __attribute__((section(MOSA_TOKEN_SECTION(__COUNTER__)), used, aligned(4))) = {      \
            ::mosa_tokenize::kEntryMagic, ::mosa_tokenize::Hash(format, sizeof(format) - 1), \
            sizeof(format) - 1, format};                                                     \
    if (false) ::mosa_tokenize::CheckFormat(format __VA_OPT__(, ) __VA_ARGS__);              \
    ::mosa_tokenize::Log(level, mosa_token_entry.token __VA_OPT__(, ) __VA_ARGS__);          \
  } while (0)

#endif  // __cplusplus && __STDC_HOSTED__

#endif  // MOSA_MOSA_H
