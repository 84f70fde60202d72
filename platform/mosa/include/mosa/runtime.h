// The host's Mosa runtime, as tests and the simulator drive it.
//
// One Runtime exists at a time; the nanoapps' mosa* calls act on it. Everything runs on the calling
// thread: events queue and are delivered one at a time to `handleEvent` by RunUntilIdle, and
// AdvanceTo moves virtual time forward, firing timers, sensor batches and audio buffers in time order.
//
// Finding a nanoapp's module from a test: link the test with a target made by fw_nanoapp_host, e.g.
//   fw_nanoapp_host(NAME noisegauge_host MODULE noisegauge)
// which brings mosa_runtime and the module's path as NOISEGAUGE_SO. Then:
//   mosa::Runtime runtime;
//   uint32_t ng = runtime.Load(NOISEGAUGE_SO);
//   runtime.SendHostMessage(ng, 0x42, 1, request_bytes);
//   runtime.AdvanceBy(10'000'000'000);
//   for (const mosa::HostMessage& m : runtime.HostMessages()) ...
//   EXPECT_TRUE(runtime.Unload(ng).ok);
#ifndef MOSA_RUNTIME_H
#define MOSA_RUNTIME_H

#include <mosa/mosa.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mosa {

constexpr uint32_t kSoundDetectionAppNumber = 0x001030;
constexpr uint64_t kSoundDetectionAppId = MOSA_APP_ID(kSoundDetectionAppNumber);
constexpr uint16_t kSoundDetectionResultEvent = 0x8207;
constexpr uint16_t kSoundDetectionRegisterEvent = 0x8203;
constexpr uint16_t kSoundDetectionUnregisterEvent = 0x8205;

using Bytes = std::vector<uint8_t>;
using ThreeAxisProfile = std::function<std::array<float, 3>(uint64_t time_ns)>;
using LightProfile = std::function<float(uint64_t time_ns)>;
// Fills `samples` (already sized) with the buffer that starts at start_ns.
using AudioWaveform =
    std::function<void(uint64_t start_ns, uint32_t sample_rate, std::vector<int16_t>& samples)>;

struct Options {
  uint64_t start_time_ns = 100'000'000'000;  // well above 0 and above any back-offset
  bool optional_calls = true;                // mosaGetNanoappInfoByAppId, mosaGetHostEndpointInfo
  bool audio_sampling_change_events = true;  // 0x330 on every audio enable and disable
  size_t max_host_message_size = 4096;
  bool echo_logs = false;          // also print every log line to stderr
  uint32_t first_instance_id = 1;  // e.g. above 0xFFFF to catch 16-bit truncation
  // For fuzzers, whose coverage counters inside a module must outlive its unload: modules stay
  // mapped for the rest of the process (RTLD_NODELETE), and each later load of one first puts its
  // writable data back as its first load left it, so that it starts as from a fresh load. Only for
  // modules whose static objects own no memory (a nanoapp's app object is built by `start`).
  bool keep_modules_loaded = false;
};

struct LogLine {
  uint32_t instance_id;
  uint8_t level;
  std::string text;  // decoded text (tokenized lines rendered from their format)
  bool tokenized = false;
  uint32_t token = 0;  // tokenized lines: token and raw arguments
  std::vector<uint64_t> arguments;
};

struct HostMessage {
  uint32_t sender_instance_id;
  uint16_t host_endpoint;
  uint32_t message_type;
  uint32_t permissions;
  Bytes bytes;
};

// An event a nanoapp sent, as the runtime saw it.
struct SentEvent {
  uint32_t sender_instance_id;
  uint32_t target_instance_id;
  uint16_t event_type;
  bool has_data;
  bool accepted;
};

struct SensorConfiguration {
  uint32_t instance_id;
  uint32_t handle;
  uint8_t mode;
  uint64_t interval;
  uint64_t latency;
  bool accepted;
};

struct AudioSourceSpec {
  std::string name;
  uint32_t sample_rate = 16000;
  uint64_t min_buffer_ns = 20'000'000;
  uint64_t max_buffer_ns = 10'000'000'000;
  uint8_t format = MOSA_AUDIO_DATA_FORMAT_PCM_16;
};

struct HostEndpointSpec {
  uint16_t id;
  std::string package_name;
  std::string attribution_tag;
  uint8_t type = 1;
};

// What a scripted peer's handler gets; it answers through Runtime::SendFromPeer.
class Runtime;
struct PeerEvent {
  uint32_t peer_instance_id;
  uint32_t sender_instance_id;
  uint16_t event_type;
  const void* data;  // valid only during the handler
};
using PeerHandler = std::function<void(Runtime& runtime, const PeerEvent& event)>;

struct PeerSpec {
  uint64_t app_id;
  uint32_t version = 1;
  std::string name;
  PeerHandler on_event;  // may be empty: the peer only records
};

struct UnloadReport {
  bool ok = false;  // unloaded, no heap block left behind, no misuse
  size_t leaked_blocks = 0;
  size_t leaked_bytes = 0;
  std::vector<std::string> released;  // timers, sensors, audio the nanoapp left on
};

struct HeapStats {
  size_t live_blocks = 0;
  size_t live_bytes = 0;
  size_t allocations = 0;
  size_t failed_allocations = 0;
};

// Test-side calls that feed the runtime (host messages, injected events, sensor triggers, peer
// sends...) deliver everything they cause before they return.
class Runtime {
 public:
  explicit Runtime(Options options = {});
  ~Runtime();  // unloads every nanoapp still loaded
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // ---- Loading ----
  // Opens, checks and starts a nanoapp module; returns its instance id, or 0 with the reason in
  // LastLoadError().
  uint32_t Load(const std::string& path);
  // The same for a nanoapp linked into the calling program (its record passed directly).
  uint32_t LoadLinked(const NanoappInfoRecord& record);
  // Calls `end`, delivers what is pending, runs the free callbacks, checks the heap and unloads.
  UnloadReport Unload(uint32_t instance_id);
  const std::string& LastLoadError() const;
  bool IsLoaded(uint32_t instance_id) const;
  // Calls an entry point again, in the nanoapp's context (a second `start`, `end` then `start`).
  bool CallStart(uint32_t instance_id);
  void CallEnd(uint32_t instance_id);
  // Runs `fn` as if the nanoapp made its calls (for tests that call nanoapp code directly).
  void RunAs(uint32_t instance_id, const std::function<void()>& fn);

  // ---- Time and the event loop ----
  uint64_t Now() const;
  void AdvanceTo(uint64_t time_ns);
  void AdvanceBy(uint64_t duration_ns);
  void RunUntilIdle();
  void SetHostTimeOffset(int64_t offset_ns);
  void SetHostAwake(bool awake);  // events 5/6 to subscribers

  // Queues an arbitrary event; `data` is copied and stays valid until it was handled (empty: NULL).
  void Inject(uint32_t target, uint32_t sender, uint16_t event_type, const Bytes& data = {});
  // Queues an event whose data the caller keeps alive until it was handled.
  void InjectRaw(uint32_t target, uint32_t sender, uint16_t event_type, const void* data);
  void TriggerDebugDump();  // event 7 to subscribers, then delivered
  std::string DebugDump(uint32_t instance_id) const;

  // ---- Host ----
  void AddHostEndpoint(const HostEndpointSpec& endpoint);
  void SendHostMessage(uint32_t target, uint16_t host_endpoint, uint32_t message_type, const Bytes& payload);
  void DisconnectHost(uint16_t host_endpoint);  // event 8 to the endpoint's subscribers
  bool HostEndpointNotificationsOn(uint32_t instance_id, uint16_t host_endpoint) const;
  const std::vector<HostMessage>& HostMessages() const;
  std::vector<HostMessage> TakeHostMessages();
  void FailHostMessages(size_t count);  // the next `count` sends fail
  // Called for every host message as it is sent (Now() is its send time).
  void SetHostMessageListener(std::function<void(const HostMessage&)> listener);

  // ---- Sensors ----
  void SetSensorAvailable(uint8_t sensor_type, bool available);
  void FailSensorFind(uint8_t sensor_type, bool fail);
  void FailSensorConfigure(uint8_t sensor_type, bool fail);
  void SetThreeAxisProfile(ThreeAxisProfile profile);  // accelerometer, m/s^2
  void SetLightProfile(LightProfile profile);          // lux
  // Fires a one-shot sensor: every nanoapp that armed it gets one event, then it is disarmed.
  // Returns the number of nanoapps that got it.
  size_t TriggerOneShot(uint8_t sensor_type);
  uint32_t SensorHandle(uint8_t sensor_type) const;
  // Current request of a nanoapp on a sensor (mode 0 when none).
  SensorConfiguration SensorRequest(uint32_t instance_id, uint8_t sensor_type) const;
  const std::vector<SensorConfiguration>& SensorConfigurations() const;
  // Builders of sensor event data in the runtime's layout.
  static Bytes ThreeAxisBatch(uint32_t handle, uint64_t base_time_ns, uint32_t spacing_ns,
                              const std::vector<std::array<float, 3>>& readings);
  static Bytes FloatBatch(uint32_t handle, uint64_t base_time_ns, uint32_t spacing_ns,
                          const std::vector<float>& readings);

  // ---- Audio ----
  void SetAudioSources(std::vector<AudioSourceSpec> sources);
  void SetAudioWaveform(AudioWaveform waveform);
  void FailAudioConfigure(bool fail);
  bool AudioEnabled(uint32_t instance_id, uint32_t handle) const;
  // Queues one audio data event for `target` with the given samples (a short buffer, say).
  void InjectAudio(uint32_t target, uint32_t handle, uint64_t timestamp_ns, std::vector<int16_t> samples,
                   uint32_t sample_rate = 16000);
  static AudioWaveform Silence();
  static AudioWaveform Sine(double frequency_hz, double amplitude);
  static AudioWaveform Noise(double sigma, uint32_t seed);

  // ---- Timers ----
  size_t ActiveTimers(uint32_t instance_id) const;

  // ---- Peers ----
  // A scripted nanoapp; starts at once unless `started` is false. Returns its instance id.
  uint32_t AddPeer(PeerSpec peer, bool started = true);
  void StartPeer(uint32_t peer);  // event 3 to subscribers
  void StopPeer(uint32_t peer);   // event 4 to subscribers
  // Sends from a peer; the data is copied and freed after the target handled it.
  bool SendFromPeer(uint32_t peer, uint32_t target, uint16_t event_type, const Bytes& data = {});
  // Every event a peer received, in order (the data is not kept).
  std::vector<PeerEvent> PeerEvents(uint32_t peer) const;
  // The sound-detection nanoapp: keeps the senders of 0x8203 as clients until their 0x8205.
  uint32_t AddSoundDetectionPeer(bool started = true);
  std::vector<uint32_t> SoundDetectionClients() const;
  // Sends 0x8207 to every client: a u32 little-endian length, then the encoded result.
  size_t SendSoundDetectionResult(const Bytes& encoded_result);
  bool NanoappInfoEventsOn(uint32_t instance_id) const;

  // ---- Heap ----
  void FailAllocation(size_t nth);          // the nth allocation from now (1 = next) fails
  void FailAllocationsAbove(size_t bytes);  // larger requests fail (0: off)
  HeapStats Heap(uint32_t instance_id) const;

  // ---- Logs and checks ----
  const std::vector<LogLine>& Logs() const;
  bool HasLog(const std::string& text) const;  // some line equals `text`
  void RegisterTokenFormat(const std::string& format);
  // Misuse seen by the runtime (a call outside an entry point, an unknown free, a nested call...).
  const std::vector<std::string>& Errors() const;
  const std::vector<SentEvent>& SentEvents() const;

  struct Impl;  // the runtime's state, shared by its own sources

 private:
  std::unique_ptr<Impl> impl_;
};

// Path of a module built with fw_nanoapp, by its target name (the simulator's way to find one);
// MOSA_NANOAPP_DIR in the environment overrides the build's module directory.
std::string NanoappPath(const std::string& name);

// Token of a format text, as the runtime hashes formats registered with RegisterTokenFormat.
uint32_t TokenOf(const std::string& format);

}  // namespace mosa

#endif  // MOSA_RUNTIME_H
