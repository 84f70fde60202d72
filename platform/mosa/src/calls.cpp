// The mosa* calls a nanoapp makes, acting on the active runtime in the calling nanoapp's context.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime_impl.h"

using mosa::ActiveRuntime;
using mosa::App;

namespace {

// The active runtime and the calling nanoapp, or NULL for either when the call cannot be served.
struct CallContext {
  mosa::Runtime::Impl* runtime;
  App* app;
  explicit operator bool() const { return runtime != nullptr && app != nullptr; }
};

// Without a runtime there is no Impl whose Error could take the message, so it goes to stderr. A
// null result from Caller is passed on in the app field, so users must test the context before
// they dereference either pointer.
CallContext Context(const char* call) {
  mosa::Runtime::Impl* runtime = ActiveRuntime();
  if (runtime == nullptr) {
    std::fprintf(stderr, "mosa runtime: %s called without a runtime\n", call);
    return {nullptr, nullptr};
  }
  return {runtime, runtime->Caller(call)};
}

// Hands a payload back to its sender once the current entry call has returned.
void DeferFree(mosa::Runtime::Impl& runtime, uint32_t owner, mosaFreeFunction callback, void* data) {
  // A non-null callback is queued even at depth 0, so both cases run through RunDeferredFrees. At
  // a greater depth the entry just waits in the queue, since the nanoapp may still be using the
  // data.
  if (callback != nullptr) runtime.deferred.push_back({owner, callback, data});
  if (runtime.depth == 0) runtime.RunDeferredFrees();
}

// Shared body of the two host message calls; `call` is the public name used in error texts. The
// checks run in order and the first that fails decides the result. Once a context exists, success
// and failure both end in DeferFree, so the sender gets its payload back either way.
bool SendToHost(const char* call, void* message, size_t size, uint32_t type, uint16_t endpoint,
                uint32_t permissions, mosaFreeFunction free_callback) {
  CallContext ctx = Context(call);
  if (!ctx) return false;
  mosa::Runtime::Impl& rt = *ctx.runtime;
  bool ok = true;
  // A null message with size 0 passes and is stored as an empty payload.
  if (message == nullptr && size > 0) {
    rt.Error("%s: no message but a size of %zu", call, size);
    ok = false;
  } else if (size > rt.options.max_host_message_size) {
    ok = false;
  } else if ((permissions & ~ctx.app->record->permissions) != 0) {
    rt.Error("%s: permissions 0x%x not held by nanoapp %u", call, permissions, ctx.app->instance_id);
    ok = false;
  } else if (rt.fail_host_messages > 0) {
    --rt.fail_host_messages;
    ok = false;
  }
  if (ok) {
    const auto* bytes = static_cast<const uint8_t*>(message);
    // The bytes are copied here because the free callback below may release the sender's buffer.
    rt.host_messages.push_back(
        {ctx.app->instance_id, endpoint, type, permissions, mosa::Bytes(bytes, bytes + size)});
    if (rt.host_message_listener) rt.host_message_listener(rt.host_messages.back());
  }
  DeferFree(rt, ctx.app->instance_id, free_callback, message);
  return ok;
}

}  // namespace

extern "C" {

// Asks ActiveRuntime directly instead of Context, so the time can be read when no nanoapp is the
// caller.
uint64_t mosaGetTime(void) {
  mosa::Runtime::Impl* rt = ActiveRuntime();
  return rt != nullptr ? rt->now : 0;
}

int64_t mosaGetEstimatedHostTimeOffset(void) {
  mosa::Runtime::Impl* rt = ActiveRuntime();
  return rt != nullptr ? rt->host_time_offset : 0;
}

bool mosaIsHostAwake(void) {
  mosa::Runtime::Impl* rt = ActiveRuntime();
  return rt != nullptr && rt->host_awake;
}

void mosaConfigureHostSleepStateEvents(bool enable) {
  if (CallContext ctx = Context(__func__)) ctx.app->sleep_events = enable;
}

uint64_t mosaGetAppId(void) {
  CallContext ctx = Context(__func__);
  return ctx ? ctx.app->record->appId : 0;
}

uint32_t mosaGetInstanceId(void) {
  CallContext ctx = Context(__func__);
  return ctx ? ctx.app->instance_id : 0;
}

uint32_t mosaGetApiVersion(void) {
  return MOSA_API_VERSION;
}

// Writes the handle on success and leaves it untouched on failure. A sensor marked unavailable or
// set to fail its lookup looks the same to the caller as one that does not exist.
bool mosaSensorFindDefault(uint8_t sensorType, uint32_t* handle) {
  CallContext ctx = Context(__func__);
  if (!ctx || handle == nullptr) return false;
  mosa::SensorInfo* sensor = ctx.runtime->SensorByType(sensorType);
  if (sensor == nullptr || !sensor->available || sensor->fail_find) return false;
  *handle = ctx.runtime->runtime.SensorHandle(sensorType);
  return true;
}

// Requests are keyed by instance id and sensor type, so configuring the same sensor again replaces
// the earlier request. A refused call leaves an existing request as it was, and the attempt is
// logged with its result.
bool mosaSensorConfigure(uint32_t sensorHandle, uint8_t mode, uint64_t interval, uint64_t latency) {
  CallContext ctx = Context(__func__);
  if (!ctx) return false;
  mosa::Runtime::Impl& rt = *ctx.runtime;
  uint32_t id = ctx.app->instance_id;
  mosa::SensorInfo* sensor = rt.SensorByHandle(sensorHandle);
  bool ok = sensor != nullptr && sensor->available && !sensor->fail_configure;
  if (ok) {
    bool one_shot = sensor->kind == mosa::SensorKind::kOneShot;
    mosa::AppSensor key{id, sensor->type};
    // Succeeds even when there is no request, since erasing an absent key does nothing.
    if (mode == MOSA_SENSOR_MODE_DONE) {
      rt.sensor_requests.erase(key);
    } else if (mode == MOSA_SENSOR_MODE_ONE_SHOT && one_shot) {
      // The due time of 0 is a filler: a one-shot request is delivered and erased by
      // TriggerOneShot.
      rt.sensor_requests[key] = {mode, interval, latency, 0};
    } else if (mode == MOSA_SENSOR_MODE_CONTINUOUS && !one_shot && interval != 0 &&
               interval != MOSA_SENSOR_INTERVAL_DEFAULT) {
      uint64_t batch_latency = latency == MOSA_SENSOR_LATENCY_DEFAULT ? 0 : latency;
      mosa::SensorSubscription request{mode, interval, batch_latency, 0};
      // Rounds the latency down to whole intervals, but waits for at least one. Interval 20 and
      // latency 50 give max(20, 50 - 10) = 40, the time of the two readings that
      // DeliverSensorBatch will then produce; latency 0 gives 20.
      request.next_due = rt.now + std::max(interval, batch_latency - batch_latency % interval);
      rt.sensor_requests[key] = request;
    } else {
      ok = false;
    }
  }
  // Logs the values as the caller passed them, before a default latency is replaced by 0.
  rt.sensor_log.push_back({id, sensorHandle, mode, interval, latency, ok});
  return ok;
}

uint32_t mosaTimerSet(uint64_t duration, const void* cookie, bool oneShot) {
  CallContext ctx = Context(__func__);
  if (!ctx) return MOSA_TIMER_INVALID;
  mosa::Runtime::Impl& rt = *ctx.runtime;
  // A repeating timer of zero length would be due again at the same instant, so it is refused,
  // while a one-shot of zero length is due at once. When the id counter reaches the invalid
  // marker, no more timers are handed out.
  if ((!oneShot && duration == 0) || rt.next_timer_id == MOSA_TIMER_INVALID) return MOSA_TIMER_INVALID;
  uint32_t id = rt.next_timer_id++;
  rt.timers[id] = {ctx.app->instance_id, rt.now + duration, duration, cookie, oneShot};
  return id;
}

bool mosaTimerCancel(uint32_t timerId) {
  CallContext ctx = Context(__func__);
  if (!ctx) return false;
  auto it = ctx.runtime->timers.find(timerId);
  // A timer of another nanoapp is treated like one that does not exist, so a guessed id cannot
  // cancel it.
  if (it == ctx.runtime->timers.end() || it->second.owner != ctx.app->instance_id) return false;
  ctx.runtime->timers.erase(it);
  return true;
}

bool mosaAudioGetSource(uint32_t handle, struct MosaAudioSource* audioSource) {
  CallContext ctx = Context(__func__);
  if (!ctx || audioSource == nullptr || handle >= ctx.runtime->audio_sources.size()) return false;
  const mosa::AudioSourceSpec& source = ctx.runtime->audio_sources[handle];
  *audioSource = {};
  // Points into the runtime's own source list, so the name stays valid just until SetAudioSources
  // replaces that list.
  audioSource->name = source.name.c_str();
  audioSource->sampleRate = source.sample_rate;
  audioSource->minBufferDuration = source.min_buffer_ns;
  audioSource->maxBufferDuration = source.max_buffer_ns;
  audioSource->format = source.format;
  return true;
}

bool mosaAudioConfigureSource(uint32_t handle, bool enable, uint64_t bufferDuration,
                              uint64_t deliveryInterval) {
  CallContext ctx = Context(__func__);
  if (!ctx) return false;
  mosa::Runtime::Impl& rt = *ctx.runtime;
  uint32_t id = ctx.app->instance_id;
  // Comes before the permission check, so a bad handle or a forced failure records no permission
  // error.
  if (handle >= rt.audio_sources.size() || rt.fail_audio_configure) return false;
  if ((ctx.app->record->permissions & MOSA_PERMISSION_AUDIO) == 0) {
    rt.Error("audio requested by nanoapp %u without the audio permission", id);
    return false;
  }
  const mosa::AudioSourceSpec& source = rt.audio_sources[handle];
  mosa::AppAudio key{id, handle};
  if (!enable) {
    // Disabling a source that was not enabled succeeds too, but the change event is queued only if
    // a stream was really removed.
    if (rt.audio_streams.erase(key) > 0) rt.QueueSamplingChange(id, handle, false);
    return true;
  }
  // Keeping the interval at least as long as the buffer stops successive buffers from overlapping.
  // It also means that at the first delivery `now` is no smaller than the buffer length, so the
  // start time in DeliverAudioBuffer cannot drop below zero.
  if (bufferDuration < source.min_buffer_ns || bufferDuration > source.max_buffer_ns ||
      deliveryInterval < bufferDuration)
    return false;
  // Enabling again replaces the stream and restarts its delivery clock from now.
  rt.audio_streams[key] = {bufferDuration, deliveryInterval, rt.now + deliveryInterval};
  rt.QueueSamplingChange(id, handle, true);
  return true;
}

bool mosaSendMessageToHostEndpoint(void* message, size_t messageSize, uint32_t messageType,
                                   uint16_t hostEndpoint, mosaFreeFunction freeCallback) {
  return SendToHost(__func__, message, messageSize, messageType, hostEndpoint, MOSA_PERMISSION_NONE,
                    freeCallback);
}

bool mosaSendMessageWithPermissions(void* message, size_t messageSize, uint32_t messageType,
                                    uint16_t hostEndpoint, uint32_t messagePermissions,
                                    mosaFreeFunction freeCallback) {
  return SendToHost(__func__, message, messageSize, messageType, hostEndpoint, messagePermissions,
                    freeCallback);
}

bool mosaConfigureHostEndpointNotifications(uint16_t hostEndpoint, bool enable) {
  CallContext ctx = Context(__func__);
  // These two values do not name one particular endpoint, so there is nothing to watch for a
  // disconnect.
  if (!ctx || hostEndpoint == MOSA_HOST_ENDPOINT_BROADCAST || hostEndpoint == MOSA_HOST_ENDPOINT_UNSPECIFIED)
    return false;
  mosa::AppEndpoint key{ctx.app->instance_id, hostEndpoint};
  if (enable)
    ctx.runtime->endpoint_notifications.insert(key);
  else
    ctx.runtime->endpoint_notifications.erase(key);
  return true;
}

bool mosaSendEvent(uint16_t eventType, void* eventData, mosaFreeFunction freeCallback,
                   uint32_t targetInstanceId) {
  CallContext ctx = Context(__func__);
  if (!ctx) return false;
  mosa::Runtime::Impl& rt = *ctx.runtime;
  uint32_t id = ctx.app->instance_id;
  bool ok = eventType >= MOSA_EVENT_FIRST_USER_VALUE && rt.Accepts(targetInstanceId);
  // Refused events are logged as well; of the data, just its presence is kept.
  rt.sent_events.push_back({id, targetInstanceId, eventType, eventData != nullptr, ok});
  if (!ok) {
    // A refused event never reaches the queue, so its data must be handed back here. An accepted
    // one carries the callback along instead.
    DeferFree(rt, id, freeCallback, eventData);
    return false;
  }
  mosa::PendingEvent event = mosa::MakeEvent(targetInstanceId, id, eventType, eventData);
  event.free_callback = freeCallback;
  // The callback belongs to the sender, not to the target that receives the event.
  event.free_owner = id;
  rt.Queue(std::move(event));
  return true;
}

void mosaConfigureNanoappInfoEvents(bool enable) {
  if (CallContext ctx = Context(__func__)) ctx.app->info_events = enable;
}

void mosaConfigureDebugDumpEvent(bool enable) {
  if (CallContext ctx = Context(__func__)) ctx.app->debug_dump_events = enable;
}

void mosaDebugDumpLog(const char* format, ...) {
  CallContext ctx = Context(__func__);
  if (!ctx || format == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // vsnprintf cuts longer text to 1023 characters plus the terminator. The pieces of successive
  // calls are then joined in the app's dump.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  ctx.app->dump += text;
}

void mosaLog(uint8_t level, const char* format, ...) {
  mosa::Runtime::Impl* rt = ActiveRuntime();
  if (rt == nullptr || format == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  rt->AddLog({rt->current, level, text, false, 0, {}});
}

// Reads the arguments by the types packed in argumentTypes and keeps each as a raw 64-bit value
// for Render. The line is added to the log even if rendering fails, with the problem reported
// through Error.
void platform_mosaPwTokenizedLog(uint8_t level, uint32_t token, uint64_t argumentTypes, ...) {
  mosa::Runtime::Impl* rt = ActiveRuntime();
  if (rt == nullptr) return;
  mosa::LogLine line{rt->current, level, std::string(), true, token, std::vector<uint64_t>()};
  unsigned count = mosa::TokenArgumentCount(argumentTypes);
  bool types_ok = true;
  va_list ap;
  va_start(ap, argumentTypes);
  for (unsigned i = 0; i < count && types_ok; ++i) {
    switch (mosa::TokenArgumentType(argumentTypes, i)) {
      case mosa::kTokenArgInt32:
        // The step through uint32_t stops sign extension: -1 is stored as 0xFFFFFFFF in the low
        // half with the high half zero.
        line.arguments.push_back(static_cast<uint32_t>(va_arg(ap, int)));
        break;
      case mosa::kTokenArgInt64:
        line.arguments.push_back(static_cast<uint64_t>(va_arg(ap, long long)));
        break;
      case mosa::kTokenArgDouble: {
        double value = va_arg(ap, double);
        uint64_t bits;
        // Keeps the bit pattern, not a converted number, so 1.0 is stored as 0x3FF0000000000000.
        std::memcpy(&bits, &value, sizeof bits);
        line.arguments.push_back(bits);
        break;
      }
      default:
        types_ok = false;  // the arguments after an unknown type cannot be read
    }
  }
  va_end(ap);
  // Render is skipped when a type was unknown, because the argument list is then incomplete. When
  // Render itself fails, line.text serves as the error text.
  if (!types_ok || !rt->tokens.Render(token, argumentTypes, line.arguments, line.text))
    rt->Error("tokenized log 0x%08x: %s", token, types_ok ? line.text.c_str() : "unknown type");
  rt->AddLog(std::move(line));
}

void* mosaHeapAlloc(uint32_t bytes) {
  mosa::Runtime::Impl* rt = ActiveRuntime();
  if (rt == nullptr) return nullptr;
  mosa::HeapStats& stats = rt->heap_stats[rt->current];
  // A limit of 0 turns the size check off; a request exactly at the limit still succeeds.
  bool fail = rt->fail_allocations_above != 0 && bytes > rt->fail_allocations_above;
  // Each attempt counts down, including one already refused for its size. A countdown of 3 lets
  // two attempts pass and fails the third.
  if (rt->fail_allocation_countdown > 0 && --rt->fail_allocation_countdown == 0) fail = true;
  // malloc(0) may return null, which would be counted as a failure here, so one byte is requested
  // instead. The books still record a size of 0.
  void* block = fail ? nullptr : std::malloc(bytes > 0 ? bytes : 1);
  if (block == nullptr) {
    ++stats.failed_allocations;
    return nullptr;
  }
  rt->heap[block] = {rt->current, bytes};
  ++stats.allocations;
  ++stats.live_blocks;
  stats.live_bytes += bytes;
  return block;
}

void mosaHeapFree(void* pointer) {
  mosa::Runtime::Impl* rt = ActiveRuntime();
  if (rt == nullptr || pointer == nullptr) return;
  auto it = rt->heap.find(pointer);
  // Looking the pointer up first keeps a foreign or already freed one from reaching std::free.
  if (it == rt->heap.end()) {
    rt->Error("mosaHeapFree of %p, which is not a live heap block", pointer);
    return;
  }
  // The block is taken off the account of the app that allocated it, which may not be the one
  // running now.
  mosa::HeapStats& stats = rt->heap_stats[it->second.owner];
  --stats.live_blocks;
  stats.live_bytes -= it->second.size;
  std::free(pointer);
  rt->heap.erase(it);
}

void mosaAbort(uint32_t abortCode) {
  mosa::Runtime::Impl* rt = ActiveRuntime();
  std::fprintf(stderr, "mosaAbort(%u) by nanoapp %u\n", abortCode, rt != nullptr ? rt->current : 0);
  std::abort();
}

}  // extern "C"
