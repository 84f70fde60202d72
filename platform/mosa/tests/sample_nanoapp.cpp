// A small nanoapp that drives the runtime's calls on command from the host and reports every event it
// gets back to the host, so tests see the runtime from a nanoapp's side. Variants of its info record
// (for the loader's refusals) come from compile definitions.
#include <mosa/mosa.h>

#include <cstring>

#include "sample_protocol.h"

#ifndef SAMPLE_MAGIC
// Turns host commands into runtime calls and sends the results back as host messages, normally
// under the command's own type. The runtime enters through the exported info record: Start
// switches on the optional events, and HandleEvent passes host messages to HandleCommand and turns
// other events into reports of their own types. Report does the sending, to the endpoint of the
// latest command, which HandleCommand stores in shared state before it acts. Payloads are unpacked
// with Read at fixed byte offsets that must match what the tests pack.
#define SAMPLE_MAGIC MOSA_NANOAPP_INFO_MAGIC
#endif
#ifndef SAMPLE_API_VERSION
#define SAMPLE_API_VERSION MOSA_API_VERSION
#endif
#ifndef SAMPLE_APP_NUMBER
#define SAMPLE_APP_NUMBER 0x0010F0
#endif
#ifndef SAMPLE_PERMISSIONS
#define SAMPLE_PERMISSIONS MOSA_PERMISSION_AUDIO
#endif
#ifndef SAMPLE_START_RESULT
// Returned at the end of Start, so a variant that refuses to start has already logged and made its
// configure calls.
#define SAMPLE_START_RESULT true
#endif

// The variant with its version string outside the section defines it in version_outside_section.cpp.
#ifndef SAMPLE_VERSION_OUTSIDE_SECTION
MOSA_NANOAPP_EXPORT const char _mosaNanoappUnstableId[] = "nanoapp=sample@1~z47_common";
#endif

namespace {

using namespace sample;

// Static state that a reload must reset.
uint32_t g_starts = 0;
// Holds 1 until the first command arrives; each command then replaces it with its sender's
// endpoint.
uint16_t g_endpoint = 1;  // where reports of runtime events go
uint32_t g_dumps = 0;
// Its address alone serves as the cookie; the value is not used.
int g_timer_cookie = 0;
// The block taken by the latest kLeak command. It is deliberately not freed, and End stays silent
// while it is set.
void* g_kept = nullptr;

// Gives a zero value when the payload is absent or too short for the field. The copy is needed
// because fields are packed without padding: the sensor interval, for example, is a 64-bit value
// at offset 2.
template <typename T>
T Read(const MosaHostMessage& message, size_t offset) {
  T value{};
  if (message.message != nullptr && offset + sizeof value <= message.messageSize)
    std::memcpy(&value, static_cast<const uint8_t*>(message.message) + offset, sizeof value);
  return value;
}

// Sends a heap copy of `data` to the host; the runtime frees it through mosaHeapFree.
bool Report(uint32_t type, const void* data, size_t size, uint32_t permissions = 0) {
  void* copy = mosaHeapAlloc(static_cast<uint32_t>(size));
  // Without a copy nothing is sent, so a test waiting for this report sees no answer.
  if (copy == nullptr) {
    mosaLog(MOSA_LOG_ERROR, "[SA] no heap for report %u", type);
    return false;
  }
  // An empty report may come with a null pointer, as for an unknown endpoint, and memcpy must not
  // be given one.
  if (size > 0) std::memcpy(copy, data, size);
  if (permissions != 0)
    return mosaSendMessageWithPermissions(copy, size, type, g_endpoint, permissions, mosaHeapFree);
  return mosaSendMessageToHostEndpoint(copy, size, type, g_endpoint, mosaHeapFree);
}

// Sends the object's raw bytes, padding included. The tests compare the size with sizeof of the
// same type, so T must be the exact type they read and trivially copyable.
template <typename T>
bool Report(uint32_t type, const T& value) {
  return Report(type, &value, sizeof value);
}

// Looked up once, as a nanoapp must: the answer, present or not, is kept.
mosaGetNanoappInfoByAppIdFunction InfoByAppId() {
  // A separate flag is needed because null is a valid answer: testing the pointer alone would
  // repeat the lookup whenever the call is absent.
  static bool looked_up = false;
  static mosaGetNanoappInfoByAppIdFunction call = nullptr;
  if (!looked_up) {
    call = reinterpret_cast<mosaGetNanoappInfoByAppIdFunction>(
        mosaLookupOptionalCall(MOSA_GET_NANOAPP_INFO_BY_APP_ID_NAME));
    looked_up = true;
  }
  return call;
}

// Unlike InfoByAppId, this looks the call up afresh each time.
mosaGetHostEndpointInfoFunction EndpointInfo() {
  return reinterpret_cast<mosaGetHostEndpointInfoFunction>(
      mosaLookupOptionalCall(MOSA_GET_HOST_ENDPOINT_INFO_NAME));
}

void HandleCommand(const MosaHostMessage& message) {
  // Set before the switch so that the answer goes back to the sender of this command.
  g_endpoint = message.hostEndpoint;
  switch (message.messageType) {
    case kEcho:
      Report(kEcho, message.message, message.messageSize);
      break;
    case kSetTimer: {
      // The last argument means one-shot while the payload flag means repeating, hence the
      // comparison with 0. A flag of 1 gives false and a repeating timer; a missing flag reads as
      // 0 and gives a one-shot.
      uint32_t id = mosaTimerSet(Read<uint64_t>(message, 0), &g_timer_cookie, Read<uint8_t>(message, 8) == 0);
      Report(kSetTimer, id);
      break;
    }
    case kCancelTimer:
      Report(kCancelTimer, static_cast<uint8_t>(mosaTimerCancel(Read<uint32_t>(message, 0))));
      break;
    case kSensor: {
      ConfigureResult result{};
      result.found = mosaSensorFindDefault(Read<uint8_t>(message, 0), &result.handle);
      // The && keeps configure from running with a handle that was not found; configured is then
      // 0.
      result.configured =
          result.found && mosaSensorConfigure(result.handle, Read<uint8_t>(message, 1),
                                              Read<uint64_t>(message, 2), Read<uint64_t>(message, 10));
      Report(kSensor, result);
      break;
    }
    case kAudio: {
      MosaAudioSource source;
      uint8_t ok = 0;
      // Handles are tried from 0 upwards until the runtime has no more sources. The first 16 kHz
      // source decides the answer, and with none the answer stays 0.
      for (uint32_t handle = 0; mosaAudioGetSource(handle, &source); ++handle) {
        if (source.sampleRate != 16000) continue;
        // Both durations are 2 seconds in nanoseconds, which makes 32000 samples per buffer at
        // this rate.
        ok = mosaAudioConfigureSource(handle, Read<uint8_t>(message, 0) != 0, 2'000'000'000, 2'000'000'000);
        break;
      }
      Report(kAudio, ok);
      break;
    }
    case kSendEvent: {
      uint32_t* data = nullptr;
      // The flag follows a 4-byte target and a 2-byte type, so it sits at byte 6.
      if (Read<uint8_t>(message, 6) != 0) {
        data = static_cast<uint32_t*>(mosaHeapAlloc(sizeof *data));
        if (data != nullptr) *data = kEventWord;
      }
      // The free callback goes along only with a block. If the allocation failed, the event is
      // still sent, with null data.
      bool ok = mosaSendEvent(Read<uint16_t>(message, 4), data, data != nullptr ? mosaHeapFree : nullptr,
                              Read<uint32_t>(message, 0));
      Report(kSendEvent, static_cast<uint8_t>(ok));
      break;
    }
    // Sends no report, so it suits Command; Ask would come back empty.
    case kLeak:
      g_kept = mosaHeapAlloc(Read<uint32_t>(message, 0));
      break;
    case kNanoappInfo: {
      NanoappInfoResult result{};
      mosaGetNanoappInfoByAppIdFunction call = InfoByAppId();
      MosaNanoappInfo info{};
      result.present = call != nullptr;
      // The null check lets the command answer even where the runtime lacks this call: present and
      // found are then 0, and so is the instance id from the zeroed record.
      result.found = call != nullptr && call(Read<uint64_t>(message, 0), &info);
      result.instance_id = info.instanceId;
      Report(kNanoappInfo, result);
      break;
    }
    case kEndpointInfo: {
      MosaHostEndpointInfo info;
      std::memset(&info, 0, sizeof info);
      mosaGetHostEndpointInfoFunction call = EndpointInfo();
      // The name is sent without its terminator. A missing call and an unknown endpoint both give
      // an empty report.
      if (call != nullptr && call(message.hostEndpoint, &info))
        Report(kEndpointInfo, info.packageName, std::strlen(info.packageName));
      else
        Report(kEndpointInfo, nullptr, 0);
      break;
    }
    case kNotifications:
      Report(kNotifications,
             static_cast<uint8_t>(mosaConfigureHostEndpointNotifications(message.hostEndpoint, true)));
      break;
    case kPermissions: {
      uint8_t byte = 1;
      // A permissions value of 0 makes Report use the ordinary send call.
      Report(kPermissions, &byte, sizeof byte, Read<uint32_t>(message, 0));
      break;
    }
    case kBadFree:
      // The address of a static variable, which mosaHeapAlloc never returned.
      mosaHeapFree(&g_starts);
      break;
    case kAbort:
      mosaAbort(Read<uint32_t>(message, 0));
    case kIdentity:
      Report(kIdentity, Identity{mosaGetAppId(), mosaGetInstanceId(), mosaGetApiVersion()});
      break;
    case kTimeOffset:
      Report(kTimeOffset, TimeReport{mosaGetTime(), mosaGetEstimatedHostTimeOffset(), mosaIsHostAwake()});
      break;
    default:
      MOSA_LOG_TOKENIZED(MOSA_LOG_WARN, "[SA] unknown command %u from %d", message.messageType,
                         static_cast<int>(message.hostEndpoint));
  }
}

// Condenses a batch into one fixed-size record. Motion and stationary events carry no value that
// is read here, so first_value and last_delta stay 0 for them.
void ReportSensor(uint16_t type, const MosaSensorDataHeader& header) {
  SensorReport report{};
  report.event_type = type;
  report.count = header.readingCount;
  report.base_time = header.baseTimestamp;
  report.handle = header.sensorHandle;
  // The count check protects both readings[0] and the index readingCount - 1, which an empty batch
  // would put out of range.
  if (type == MOSA_EVENT_SENSOR_ACCELEROMETER_DATA && header.readingCount > 0) {
    const MosaThreeAxisReading* readings = mosaThreeAxisReadings(&header);
    report.first_value = readings[0].z;
    report.last_delta = readings[header.readingCount - 1].timestampDelta;
  } else if (type == MOSA_EVENT_SENSOR_LIGHT_DATA && header.readingCount > 0) {
    const MosaFloatReading* readings = mosaFloatReadings(&header);
    report.first_value = readings[0].value;
    report.last_delta = readings[header.readingCount - 1].timestampDelta;
  }
  Report(kSensorData, report);
}

bool Start() {
  ++g_starts;
  mosaLog(MOSA_LOG_INFO, "%s start", "[SA]");
  MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[SA] start count %u time %llu", g_starts,
                     static_cast<unsigned long long>(mosaGetTime()));
  // These three calls request the host state, debug dump and nanoapp start and stop events that
  // HandleEvent reports.
  mosaConfigureHostSleepStateEvents(true);
  mosaConfigureDebugDumpEvent(true);
  mosaConfigureNanoappInfoEvents(true);
  return SAMPLE_START_RESULT;
}

void HandleEvent(uint32_t sender, uint16_t type, const void* data) {
  switch (type) {
    case MOSA_EVENT_MESSAGE_FROM_HOST:
      HandleCommand(*static_cast<const MosaHostMessage*>(data));
      break;
    case MOSA_EVENT_TIMER:
      // Compares addresses, not contents, to show that the runtime handed back the very pointer
      // given to mosaTimerSet.
      Report(kTimerFired, TimerReport{data == &g_timer_cookie, mosaGetTime()});
      break;
    case MOSA_EVENT_NANOAPP_STARTED:
    case MOSA_EVENT_NANOAPP_STOPPED: {
      const auto* info = static_cast<const MosaNanoappInfo*>(data);
      Report(kNanoappEvent, InfoReport{type, info->appId, info->instanceId});
      break;
    }
    case MOSA_EVENT_HOST_AWAKE:
    case MOSA_EVENT_HOST_ASLEEP:
      Report(kHostState, static_cast<uint8_t>(type == MOSA_EVENT_HOST_AWAKE));
      break;
    case MOSA_EVENT_DEBUG_DUMP:
      // Incremented before printing, so the first dump is number 1.
      mosaDebugDumpLog("sample dump %u\n", ++g_dumps);
      break;
    case MOSA_EVENT_HOST_ENDPOINT_NOTIFICATION: {
      const auto* notification = static_cast<const MosaHostEndpointNotification*>(data);
      Report(kEndpointNotification, notification->hostEndpoint);
      break;
    }
    case MOSA_EVENT_AUDIO_SAMPLING_CHANGE:
      Report(kSamplingChange, static_cast<const MosaAudioSamplingChange*>(data)->enabled);
      break;
    case MOSA_EVENT_AUDIO_DATA: {
      const auto* audio = static_cast<const MosaAudioData*>(data);
      AudioReport report{audio->timestamp, audio->sampleCount, audio->sampleRate, 0};
      // Adding up the signed samples lets a test check the whole buffer through one number: 32000
      // samples of 3 give 96000.
      for (uint32_t i = 0; i < audio->sampleCount; ++i) report.sum += audio->samples[i];
      Report(kAudioData, report);
      break;
    }
    case MOSA_EVENT_SENSOR_ACCELEROMETER_DATA:
    case MOSA_EVENT_SENSOR_INSTANT_MOTION_DATA:
    case MOSA_EVENT_SENSOR_STATIONARY_DATA:
    case MOSA_EVENT_SENSOR_LIGHT_DATA:
      ReportSensor(type, *static_cast<const MosaSensorDataHeader*>(data));
      break;
    default:
      // Events from other nanoapps start at this value; lower types not handled above are dropped
      // without a report.
      if (type >= MOSA_EVENT_FIRST_USER_VALUE) {
        uint32_t word = 0;
        // Null data is reported as word 0. Any other sender must supply at least four bytes, as
        // kSendEvent does.
        if (data != nullptr) std::memcpy(&word, data, sizeof word);
        Report(kNanoappEventData, UserEventReport{sender, type, word});
      }
  }
}

void End() {
  if (g_kept == nullptr) mosaLog(MOSA_LOG_INFO, "[SA] end");
}

}  // namespace

// Start, HandleEvent and End have internal linkage, so the pointers in this exported record are
// how the runtime reaches them.
MOSA_NANOAPP_EXPORT const struct NanoappInfoRecord _mosaNslDsoNanoappInfo = {
    .magic = SAMPLE_MAGIC,
    .structMinorVersion = MOSA_NANOAPP_INFO_STRUCT_MINOR_VERSION,
    .flags = 0,
    .reserved = 0,
    .targetApiVersion = SAMPLE_API_VERSION,
    .vendor = MOSA_VENDOR_NAME,
    .name = "Sample",
    .appId = MOSA_APP_ID(SAMPLE_APP_NUMBER),
    .appVersion = 0x00010000,
    .start = Start,
    .handleEvent = HandleEvent,
    .end = End,
    .versionString = _mosaNanoappUnstableId,
    .permissions = SAMPLE_PERMISSIONS,
};
