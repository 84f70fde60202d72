// The runtime's models on virtual time (sensors, audio), the host side and the scripted peers.
#include <cmath>
#include <cstring>
#include <random>

#include "runtime_impl.h"

namespace mosa {
namespace {

constexpr uint32_t kSensorHandleBase = 0xA000;  // handles stay distinct from sensor types
constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// Lays out one event payload as the header followed directly by the readings. Readings are copied
// as raw bytes, so Reading must be a plain struct.
template <typename Reading>
Bytes SensorBatch(uint32_t handle, uint64_t base_time_ns, const std::vector<Reading>& readings) {
  MosaSensorDataHeader header{};
  header.baseTimestamp = base_time_ns;
  header.sensorHandle = handle;
  header.readingCount = static_cast<uint16_t>(readings.size());
  Bytes bytes(sizeof header + readings.size() * sizeof(Reading));
  std::memcpy(bytes.data(), &header, sizeof header);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!readings.empty())
    std::memcpy(bytes.data() + sizeof header, readings.data(), readings.size() * sizeof(Reading));
  return bytes;
}

// The audio data record and its samples, kept together until the event was handled.
struct AudioBuffer {
  // data.samples points into the vector beside it, so neither may be released while the event is
  // in use.
  MosaAudioData data;
  std::vector<int16_t> samples;
};

}  // namespace

// ---- Sensors -----------------------------------------------------------------------------------

SensorInfo* Runtime::Impl::SensorByType(uint8_t type) {
  for (SensorInfo& sensor : sensors)
    if (sensor.type == type) return &sensor;
  return nullptr;
}

SensorInfo* Runtime::Impl::SensorByHandle(uint32_t handle) {
  // Undoes SensorHandle: 0xA006 gives type 6. The base itself is refused, so type 0 cannot be
  // reached through a handle, and the upper bound keeps the cast to uint8_t from losing bits.
  if (handle <= kSensorHandleBase || handle > kSensorHandleBase + 0xFF) return nullptr;
  return SensorByType(static_cast<uint8_t>(handle - kSensorHandleBase));
}

// Builds the batch for the time just passed, with its last reading at now. With interval 20,
// latency 50 and now 100, count is 2, first is 80, the readings fall at 80 and 100, and the next
// batch is due at 140.
void Runtime::Impl::DeliverSensorBatch(const AppSensor& key, SensorSubscription& request) {
  uint64_t count = std::max<uint64_t>(1, request.latency / request.interval);
  // The batch header counts readings in 16 bits.
  count = std::min<uint64_t>(count, UINT16_MAX);
  uint64_t first = now - (count - 1) * request.interval;
  // Readings store their spacing in 32 bits, about 4.29 seconds in nanoseconds. A longer interval
  // is stored as the maximum, while sampling and the next due time use the full value.
  uint32_t spacing = static_cast<uint32_t>(std::min<uint64_t>(request.interval, UINT32_MAX));
  uint32_t handle = runtime.SensorHandle(key.second);
  Bytes batch;
  if (SensorByType(key.second)->kind == SensorKind::kThreeAxis) {
    std::vector<std::array<float, 3>> readings;
    for (uint64_t i = 0; i < count; ++i) readings.push_back(three_axis_profile(first + i * request.interval));
    batch = Runtime::ThreeAxisBatch(handle, first, spacing, readings);
  } else {
    std::vector<float> readings;
    for (uint64_t i = 0; i < count; ++i) readings.push_back(light_profile(first + i * request.interval));
    batch = Runtime::FloatBatch(handle, first, spacing, readings);
  }
  QueueCopy(key.first, 0, static_cast<uint16_t>(MOSA_EVENT_SENSOR_BASE + key.second), batch.data(),
            batch.size());
  request.next_due = now + count * request.interval;
}

Bytes Runtime::ThreeAxisBatch(uint32_t handle, uint64_t base_time_ns, uint32_t spacing_ns,
                              const std::vector<std::array<float, 3>>& readings) {
  std::vector<MosaThreeAxisReading> out;
  // The first reading lies at the header's base time, so its delta is 0, and each later delta
  // counts from the reading before. Three readings spaced 20 apart get 0, 20, 20.
  for (const auto& r : readings) out.push_back({out.empty() ? 0 : spacing_ns, r[0], r[1], r[2]});
  return SensorBatch(handle, base_time_ns, out);
}

Bytes Runtime::FloatBatch(uint32_t handle, uint64_t base_time_ns, uint32_t spacing_ns,
                          const std::vector<float>& readings) {
  std::vector<MosaFloatReading> out;
  for (float value : readings) out.push_back({out.empty() ? 0 : spacing_ns, value});
  return SensorBatch(handle, base_time_ns, out);
}

uint32_t Runtime::SensorHandle(uint8_t sensor_type) const {
  return kSensorHandleBase + sensor_type;
}

// Changes the flag alone: requests already made stay in place, and an unknown type is ignored.
void Runtime::SetSensorAvailable(uint8_t sensor_type, bool available) {
  if (SensorInfo* sensor = impl_->SensorByType(sensor_type)) sensor->available = available;
}

void Runtime::FailSensorFind(uint8_t sensor_type, bool fail) {
  if (SensorInfo* sensor = impl_->SensorByType(sensor_type)) sensor->fail_find = fail;
}

void Runtime::FailSensorConfigure(uint8_t sensor_type, bool fail) {
  if (SensorInfo* sensor = impl_->SensorByType(sensor_type)) sensor->fail_configure = fail;
}

void Runtime::SetThreeAxisProfile(ThreeAxisProfile profile) {
  impl_->three_axis_profile = std::move(profile);
}
void Runtime::SetLightProfile(LightProfile profile) {
  impl_->light_profile = std::move(profile);
}

// Delivers one occurrence to each nanoapp waiting on this sensor and returns how many there were.
// A request is used up by its delivery, so a nanoapp must configure the sensor again to get the
// next trigger.
size_t Runtime::TriggerOneShot(uint8_t sensor_type) {
  size_t delivered = 0;
  for (auto it = impl_->sensor_requests.begin(); it != impl_->sensor_requests.end();) {
    if (it->first.second != sensor_type || it->second.mode != MOSA_SENSOR_MODE_ONE_SHOT) {
      ++it;
      continue;
    }
    Bytes batch = SensorBatch(SensorHandle(sensor_type), impl_->now, std::vector<MosaOccurrenceReading>{{0}});
    impl_->QueueCopy(it->first.first, 0, static_cast<uint16_t>(MOSA_EVENT_SENSOR_BASE + sensor_type),
                     batch.data(), batch.size());
    it = impl_->sensor_requests.erase(it);
    ++delivered;
  }
  // Events run after the loop because a handler may call mosaSensorConfigure, which changes the
  // map being walked. A request renewed there waits for the next trigger.
  impl_->RunUntilIdle();
  return delivered;
}

// Reports a missing request as mode DONE with zero times. For a continuous request the latency is
// the stored one, so a default latency shows up as 0, unlike in the log.
SensorConfiguration Runtime::SensorRequest(uint32_t instance_id, uint8_t sensor_type) const {
  auto it = impl_->sensor_requests.find({instance_id, sensor_type});
  if (it == impl_->sensor_requests.end())
    return {instance_id, SensorHandle(sensor_type), MOSA_SENSOR_MODE_DONE, 0, 0, true};
  return {instance_id,         SensorHandle(sensor_type), it->second.mode,
          it->second.interval, it->second.latency,        true};
}

const std::vector<SensorConfiguration>& Runtime::SensorConfigurations() const {
  return impl_->sensor_log;
}

// ---- Audio -------------------------------------------------------------------------------------

void Runtime::Impl::QueueAudioData(uint32_t target, uint32_t handle, uint64_t timestamp, uint32_t rate,
                                   std::vector<int16_t> samples) {
  auto buffer = std::make_shared<AudioBuffer>();
  buffer->samples = std::move(samples);
  buffer->data.version = 1;
  buffer->data.handle = handle;
  buffer->data.timestamp = timestamp;
  buffer->data.sampleRate = rate;
  buffer->data.sampleCount = static_cast<uint32_t>(buffer->samples.size());
  buffer->data.format = MOSA_AUDIO_DATA_FORMAT_PCM_16;
  // Taken after the samples were moved into the buffer, so it points at their final storage.
  buffer->data.samples = buffer->samples.data();
  PendingEvent event = MakeEvent(target, 0, MOSA_EVENT_AUDIO_DATA, &buffer->data);
  // The event shares ownership of the buffer, which keeps the record and samples alive after this
  // function returns. The address of the record had to be taken above, before this move empties
  // the local pointer.
  event.owned = std::move(buffer);
  Queue(std::move(event));
}

void Runtime::Impl::QueueSamplingChange(uint32_t target, uint32_t handle, bool enabled) {
  // With the option off, streams still start and stop, but no nanoapp is told.
  if (!options.audio_sampling_change_events) return;
  MosaAudioSamplingChange change{};
  change.handle = handle;
  change.enabled = enabled;
  QueueCopy(target, 0, MOSA_EVENT_AUDIO_SAMPLING_CHANGE, &change, sizeof change);
}

// Delivers the audio that ends at now, so its timestamp lies one buffer length back. A buffer of
// 500,000,000 ns at 16000 Hz holds 8000 samples.
void Runtime::Impl::DeliverAudioBuffer(const AppAudio& key, AudioStream& stream) {
  const AudioSourceSpec& source = audio_sources[key.second];
  std::vector<int16_t> samples(stream.buffer_ns * source.sample_rate / kNanosPerSecond);
  uint64_t start = now - stream.buffer_ns;
  waveform(start, source.sample_rate, samples);
  QueueAudioData(key.first, key.second, start, source.sample_rate, std::move(samples));
  stream.next_due = now + stream.interval_ns;
}

// A source's handle is its position in this list, so the order matters to callers.
void Runtime::SetAudioSources(std::vector<AudioSourceSpec> sources) {
  impl_->audio_sources = std::move(sources);
}
void Runtime::SetAudioWaveform(AudioWaveform waveform) {
  impl_->waveform = std::move(waveform);
}
void Runtime::FailAudioConfigure(bool fail) {
  impl_->fail_audio_configure = fail;
}

bool Runtime::AudioEnabled(uint32_t instance_id, uint32_t handle) const {
  return impl_->audio_streams.count({instance_id, handle}) > 0;
}

// Goes straight to the target without looking for an enabled stream, and returns after the event
// was processed.
void Runtime::InjectAudio(uint32_t target, uint32_t handle, uint64_t timestamp_ns,
                          std::vector<int16_t> samples, uint32_t sample_rate) {
  impl_->QueueAudioData(target, handle, timestamp_ns, sample_rate, std::move(samples));
  impl_->RunUntilIdle();
}

AudioWaveform Runtime::Silence() {
  return [](uint64_t, uint32_t, std::vector<int16_t>& samples) {
    std::fill(samples.begin(), samples.end(), int16_t{0});
  };
}

// Phase follows absolute time, so consecutive buffers join without a jump.
AudioWaveform Runtime::Sine(double frequency_hz, double amplitude) {
  return [frequency_hz, amplitude](uint64_t start_ns, uint32_t rate, std::vector<int16_t>& samples) {
    const double start = static_cast<double>(start_ns) / kNanosPerSecond;
    for (size_t i = 0; i < samples.size(); ++i) {
      double t = start + static_cast<double>(i) / rate;
      double v = std::round(amplitude * std::sin(2.0 * M_PI * frequency_hz * t));
      // Converting a double outside the int16_t range is undefined, so loud waves are clipped
      // first.
      samples[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
  };
}

AudioWaveform Runtime::Noise(double sigma, uint32_t seed) {
  // The engine is shared by all copies of the returned function, so each buffer continues the
  // random sequence instead of repeating it. A new call with the same seed starts the sequence
  // over.
  auto engine = std::make_shared<std::mt19937>(seed);
  return [sigma, engine](uint64_t, uint32_t, std::vector<int16_t>& samples) {
    std::normal_distribution<double> normal(0.0, sigma);
    for (int16_t& sample : samples)
      sample = static_cast<int16_t>(std::clamp(std::round(normal(*engine)), -32768.0, 32767.0));
  };
}

// ---- Host --------------------------------------------------------------------------------------

void Runtime::AddHostEndpoint(const HostEndpointSpec& endpoint) {
  impl_->endpoints[endpoint.id] = endpoint;
}

void Runtime::SendHostMessage(uint32_t target, uint16_t host_endpoint, uint32_t message_type,
                              const Bytes& payload) {
  struct Owned {
    MosaHostMessage message;
    Bytes bytes;
  };
  auto owned = std::make_shared<Owned>();
  owned->bytes = payload;
  owned->message.messageType = message_type;
  owned->message.messageSize = static_cast<uint32_t>(payload.size());
  // An empty payload is announced with a null pointer. Otherwise the pointer refers to the copy
  // owned by the event, so the caller's payload need not outlive the call.
  owned->message.message = owned->bytes.empty() ? nullptr : owned->bytes.data();
  owned->message.hostEndpoint = host_endpoint;
  PendingEvent event = MakeEvent(target, 0, MOSA_EVENT_MESSAGE_FROM_HOST, &owned->message);
  event.owned = std::move(owned);
  impl_->Queue(std::move(event));
  impl_->RunUntilIdle();
}

// Tells each nanoapp registered for this endpoint and drops its registration, so one that wants to
// hear of a later disconnect must register again.
void Runtime::DisconnectHost(uint16_t host_endpoint) {
  MosaHostEndpointNotification notification{};
  notification.hostEndpoint = host_endpoint;
  notification.notificationType = MOSA_HOST_ENDPOINT_NOTIFICATION_TYPE_DISCONNECT;
  for (auto it = impl_->endpoint_notifications.begin(); it != impl_->endpoint_notifications.end();) {
    if (it->second == host_endpoint) {
      impl_->QueueCopy(it->first, 0, MOSA_EVENT_HOST_ENDPOINT_NOTIFICATION, &notification,
                       sizeof notification);
      it = impl_->endpoint_notifications.erase(it);
    } else {
      ++it;
    }
  }
  impl_->endpoints.erase(host_endpoint);
  // Handlers run once the endpoint is gone and the loop is over, since they may look the endpoint
  // up or change the registrations.
  impl_->RunUntilIdle();
}

bool Runtime::HostEndpointNotificationsOn(uint32_t instance_id, uint16_t host_endpoint) const {
  return impl_->endpoint_notifications.count({instance_id, host_endpoint}) > 0;
}

const std::vector<HostMessage>& Runtime::HostMessages() const {
  return impl_->host_messages;
}

// The swap leaves the stored list empty, so the next call returns just what was sent in between.
std::vector<HostMessage> Runtime::TakeHostMessages() {
  std::vector<HostMessage> taken;
  taken.swap(impl_->host_messages);
  return taken;
}

// SendToHost counts this down, failing that many otherwise acceptable messages; 0 ends the
// failures.
void Runtime::FailHostMessages(size_t count) {
  impl_->fail_host_messages = count;
}

void Runtime::SetHostMessageListener(std::function<void(const HostMessage&)> listener) {
  impl_->host_message_listener = std::move(listener);
}

// ---- Peers -------------------------------------------------------------------------------------

uint32_t Runtime::AddPeer(PeerSpec peer, bool started) {
  uint32_t id = impl_->next_instance_id++;
  App& app = impl_->apps[id];
  app.instance_id = id;
  app.peer = true;
  app.peer_spec = std::move(peer);
  // Comes last because StartPeer finds the peer through the map entry filled in above.
  if (started) StartPeer(id);
  return id;
}

void Runtime::StartPeer(uint32_t peer) {
  App* app = impl_->Find(peer);
  // Unknown ids, real nanoapps and peers already running are ignored, so subscribers get one
  // started event per start.
  if (app == nullptr || !app->peer || app->started) return;
  app->started = true;
  impl_->NotifyInfoSubscribers(*app, MOSA_EVENT_NANOAPP_STARTED);
  impl_->RunUntilIdle();
}

void Runtime::StopPeer(uint32_t peer) {
  App* app = impl_->Find(peer);
  if (app == nullptr || !app->peer || !app->started) return;
  app->started = false;
  // Registrations do not survive a stop: clients have to register again once the peer is back.
  if (peer == impl_->sound_peer) impl_->sound_clients.clear();
  impl_->NotifyInfoSubscribers(*app, MOSA_EVENT_NANOAPP_STOPPED);
  impl_->RunUntilIdle();
}

// Fails if the peer is not running or the target does not accept events. Otherwise the event and
// whatever it sets off have been processed by the time this returns true.
bool Runtime::SendFromPeer(uint32_t peer, uint32_t target, uint16_t event_type, const Bytes& data) {
  App* app = impl_->Find(peer);
  if (app == nullptr || !app->peer || !app->started || !impl_->Accepts(target)) return false;
  impl_->QueueCopy(target, peer, event_type, data.data(), data.size());
  impl_->RunUntilIdle();
  return true;
}

std::vector<PeerEvent> Runtime::PeerEvents(uint32_t peer) const {
  auto it = impl_->apps.find(peer);
  return it == impl_->apps.end() ? std::vector<PeerEvent>{} : it->second.received;
}

uint32_t Runtime::AddSoundDetectionPeer(bool started) {
  // The handler keeps the list of clients: a second registration by the same sender adds nothing,
  // and an unregister from a stranger removes nothing. It holds a plain pointer to the Impl, which
  // stores the peer itself.
  PeerSpec peer_setup{
      kSoundDetectionAppId, 1, "sound detection", [impl = impl_.get()](Runtime&, const PeerEvent& event) {
        std::vector<uint32_t>& clients = impl->sound_clients;
        bool known = std::find(clients.begin(), clients.end(), event.sender_instance_id) != clients.end();
        if (event.event_type == kSoundDetectionRegisterEvent && !known)
          clients.push_back(event.sender_instance_id);
        if (event.event_type == kSoundDetectionUnregisterEvent) std::erase(clients, event.sender_instance_id);
      }};
  // Added unstarted so that sound_peer is set before StartPeer runs events, as a client may react
  // to the start at once.
  impl_->sound_peer = AddPeer(std::move(peer_setup), false);
  if (started) StartPeer(impl_->sound_peer);
  return impl_->sound_peer;
}

std::vector<uint32_t> Runtime::SoundDetectionClients() const {
  return impl_->sound_clients;
}

size_t Runtime::SendSoundDetectionResult(const Bytes& encoded_result) {
  uint32_t length = static_cast<uint32_t>(encoded_result.size());
  Bytes data(sizeof length + encoded_result.size());
  // Writes the length as four bytes, lowest first, whatever the machine's byte order: 300 becomes
  // 2C 01 00 00.
  for (size_t i = 0; i < sizeof length; ++i) data[i] = static_cast<uint8_t>(length >> (8 * i));
  std::copy(encoded_result.begin(), encoded_result.end(), data.begin() + sizeof length);
  size_t sent = 0;
  // Works on a copy because SendFromPeer runs handlers, and a client that registers or unregisters
  // there changes the list.
  std::vector<uint32_t> clients = impl_->sound_clients;
  for (uint32_t client : clients)
    sent += SendFromPeer(impl_->sound_peer, client, kSoundDetectionResultEvent, data);
  return sent;
}

bool Runtime::NanoappInfoEventsOn(uint32_t instance_id) const {
  auto it = impl_->apps.find(instance_id);
  return it != impl_->apps.end() && it->second.info_events;
}

// ---- The optional calls, reached through the library that exports them -------------------------

bool GetNanoappInfoByAppId(uint64_t app_id, MosaNanoappInfo* info) {
  Runtime::Impl* rt = ActiveRuntime();
  if (rt == nullptr || info == nullptr || rt->Caller("mosaGetNanoappInfoByAppId") == nullptr) return false;
  for (auto& [id, app] : rt->apps) {
    // A nanoapp that has not started or is already stopping is passed over, so the caller gets no
    // id of an app on its way out.
    if (app.app_id() != app_id || !app.started || app.stopping) continue;
    *info = {app.app_id(), app.version(), id};
    return true;
  }
  return false;
}

bool GetHostEndpointInfo(uint16_t host_endpoint, MosaHostEndpointInfo* info) {
  Runtime::Impl* rt = ActiveRuntime();
  if (rt == nullptr || info == nullptr || rt->Caller("mosaGetHostEndpointInfo") == nullptr) return false;
  auto it = rt->endpoints.find(host_endpoint);
  if (it == rt->endpoints.end()) return false;
  // Clearing the record first guarantees terminated strings: the copies below stop one byte short
  // of each field, so a name that is too long is cut and its last byte stays zero.
  std::memset(info, 0, sizeof *info);
  info->hostEndpoint = host_endpoint;
  info->hostEndpointType = it->second.type;
  std::strncpy(info->packageName, it->second.package_name.c_str(), sizeof info->packageName - 1);
  std::strncpy(info->attributionTag, it->second.attribution_tag.c_str(), sizeof info->attributionTag - 1);
  return true;
}

}  // namespace mosa
