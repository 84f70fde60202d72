// Internal state of the host runtime, shared by its source files.
#ifndef MOSA_SRC_RUNTIME_IMPL_H
#define MOSA_SRC_RUNTIME_IMPL_H

#include <mosa/runtime.h>

#include <cstdarg>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tokens.h"

namespace mosa {

// Defines the state the runtime's sources share and the way into a nanoapp's code. Enter marks
// which app is current while one of its functions runs, and Caller uses that mark to attribute
// calls. A PendingEvent passes from Queue through Deliver to Release, which settles who frees its
// data. Timers, heap blocks, sensor requests and audio streams carry their owner's instance id,
// which is how an unload finds what an app left behind.
struct App {
  uint32_t instance_id = 0;
  void* module = nullptr;  // dlopen handle; NULL for linked nanoapps and peers
  const NanoappInfoRecord* record = nullptr;
  bool peer = false;
  PeerSpec peer_spec;
  bool started = false;   // peers: running; nanoapps: `start` returned true
  bool stopping = false;  // `end` was called; no more events
  bool sleep_events = false;
  bool debug_dump_events = false;
  bool info_events = false;
  std::string dump;
  std::vector<PeerEvent> received;

  // Peers have no record, so the test for a peer must come before the record is read.
  uint64_t app_id() const { return peer ? peer_spec.app_id : record->appId; }
  uint32_t version() const { return peer ? peer_spec.version : record->appVersion; }
};

// The data has one of three owners: the runtime through `owned`, the sender through
// `free_callback`, or nobody here, when the pointer is merely passed along.
struct PendingEvent {
  uint32_t target = 0;
  uint32_t sender = 0;
  uint16_t type = 0;
  const void* data = nullptr;
  std::shared_ptr<void> owned;  // the runtime's copy behind `data`, if any
  mosaFreeFunction free_callback = nullptr;
  uint32_t free_owner = 0;  // nanoapp whose callback frees `data`
};

// Leaves both ownership fields empty, so Release does not free `data` unless the caller fills one
// in.
inline PendingEvent MakeEvent(uint32_t target, uint32_t sender, uint16_t type, const void* data = nullptr) {
  PendingEvent event;
  event.target = target;
  event.sender = sender;
  event.type = type;
  event.data = data;
  return event;
}

// A free callback that has to wait until no entry point is running; Enter runs these once its
// depth is back at 0.
struct DeferredFree {
  uint32_t owner;
  mosaFreeFunction callback;
  void* data;
};

struct HeapBlock {
  uint32_t owner;
  size_t size;
};

struct Timer {
  uint32_t owner;
  // An absolute virtual time. For repeating timers FireDue adds `period` to it.
  uint64_t due;
  uint64_t period;
  // Delivered as the event's data pointer and never followed by the runtime's core.
  const void* cookie;
  bool one_shot;
};

enum class SensorKind { kThreeAxis, kFloat, kOneShot };

struct SensorInfo {
  uint8_t type;
  SensorKind kind;
  bool available = true;
  bool fail_find = false;
  bool fail_configure = false;
};

struct SensorSubscription {
  uint8_t mode;
  uint64_t interval;
  uint64_t latency;
  uint64_t next_due;  // continuous only
};

struct AudioStream {
  uint64_t buffer_ns;
  uint64_t interval_ns;
  uint64_t next_due;
};

using AppSensor = std::pair<uint32_t, uint8_t>;  // instance, sensor type
using AppAudio = std::pair<uint32_t, uint32_t>;  // instance, source handle
using AppEndpoint = std::pair<uint32_t, uint16_t>;

struct Runtime::Impl {
  explicit Impl(Runtime& owner, Options opts);

  Runtime& runtime;
  Options options;
  void* optional_calls = nullptr;
  uint64_t now;
  int64_t host_time_offset = 0;
  bool host_awake = true;
  std::string last_load_error;

  // A map rather than a vector, because App pointers and references are held while handlers run
  // and other apps may be added.
  std::map<uint32_t, App> apps;
  uint32_t next_instance_id = 1;
  uint32_t current = 0;  // nanoapp whose entry point runs; 0 outside
  // Counts the Enter calls in progress; deferred frees wait for it to reach 0.
  int depth = 0;
  // Set while RunUntilIdle loops, so that a nested call returns at once instead of delivering out
  // of order.
  bool delivering = false;
  std::deque<PendingEvent> queue;
  std::vector<DeferredFree> deferred;

  // Keyed by the address of the block, which ReleaseLeftovers passes to std::free.
  std::map<void*, HeapBlock> heap;
  std::map<uint32_t, HeapStats> heap_stats;
  size_t fail_allocation_countdown = 0;
  size_t fail_allocations_above = 0;

  std::map<uint32_t, Timer> timers;
  uint32_t next_timer_id = 1;

  std::vector<SensorInfo> sensors;
  std::map<AppSensor, SensorSubscription> sensor_requests;
  std::vector<SensorConfiguration> sensor_log;
  ThreeAxisProfile three_axis_profile;
  LightProfile light_profile;

  std::vector<AudioSourceSpec> audio_sources;
  AudioWaveform waveform;
  bool fail_audio_configure = false;
  std::map<AppAudio, AudioStream> audio_streams;

  std::map<uint16_t, HostEndpointSpec> endpoints;
  std::set<AppEndpoint> endpoint_notifications;
  std::vector<HostMessage> host_messages;
  size_t fail_host_messages = 0;
  std::function<void(const HostMessage&)> host_message_listener;

  uint32_t sound_peer = 0;
  std::vector<uint32_t> sound_clients;

  std::vector<LogLine> logs;
  std::vector<std::string> errors;
  std::vector<SentEvent> sent_events;
  TokenDatabase tokens;

  // Context and delivery.
  void Error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  App* Caller(const char* call);  // the calling nanoapp, or NULL (and an error) outside entries
  App* Find(uint32_t instance_id);
  bool Accepts(uint32_t instance_id);  // a running nanoapp or started peer
  template <typename Fn>
  void Enter(uint32_t instance_id, Fn&& fn);
  void RunDeferredFrees();
  void Queue(PendingEvent event);
  void QueueCopy(uint32_t target, uint32_t sender, uint16_t type, const void* data, size_t size);
  void Deliver(PendingEvent& event);
  void RunUntilIdle();
  void Release(PendingEvent& event);
  void NotifyInfoSubscribers(const App& subject, uint16_t type);

  // Loading.
  uint32_t Install(void* module, const NanoappInfoRecord* record, const std::string& path,
                   const void* unstable_id);
  std::string CheckRecord(const NanoappInfoRecord& record, const std::string& path, const void* unstable_id,
                          uintptr_t load_bias);
  void ReleaseLeftovers(App& app, UnloadReport& report);

  // Time.
  std::optional<uint64_t> NextDue() const;
  void FireDue(uint64_t time);
  void AdvanceTo(uint64_t time);

  // Models.
  SensorInfo* SensorByHandle(uint32_t handle);
  SensorInfo* SensorByType(uint8_t type);
  void DeliverSensorBatch(const AppSensor& key, SensorSubscription& request);
  void DeliverAudioBuffer(const AppAudio& key, AudioStream& stream);
  void QueueAudioData(uint32_t target, uint32_t handle, uint64_t timestamp, uint32_t rate,
                      std::vector<int16_t> samples);
  void QueueSamplingChange(uint32_t target, uint32_t handle, bool enabled);

  // Logs.
  void AddLog(LogLine line);
};

// The runtime whose calls the nanoapps make; NULL while none exists.
Runtime::Impl* ActiveRuntime();

// The two optional calls; a separate library exports them under their names when a runtime has them.
bool GetNanoappInfoByAppId(uint64_t app_id, MosaNanoappInfo* info);
bool GetHostEndpointInfo(uint16_t host_endpoint, MosaHostEndpointInfo* info);

// Nesting one entry call in another is recorded as an error but still carried out. The previous
// app is put back afterwards, so the outer call goes on under its own id.
template <typename Fn>
void Runtime::Impl::Enter(uint32_t instance_id, Fn&& fn) {
  if (depth > 0 && current != 0) Error("entry call into %u nested in one of %u", instance_id, current);
  uint32_t previous = current;
  current = instance_id;
  ++depth;
  fn();
  --depth;
  current = previous;
  // Deferred callbacks run only after the outermost call has returned, so they are not themselves
  // nested entry calls.
  if (depth == 0) RunDeferredFrees();
}

}  // namespace mosa

#endif  // MOSA_SRC_RUNTIME_IMPL_H
