// The context-hub runtime with its sample nanoapp: host commands, timers, sensors, audio, events to
// another nanoapp and to the sound-detection nanoapp, played as a timeline.
#include <cstring>

#include "mosa_timeline.h"
#include "sample_protocol.h"

namespace {

template <typename T>
bool ReadRecord(const mosa::Bytes& bytes, T& out) {
  if (bytes.size() != sizeof out) return false;
  std::memcpy(&out, bytes.data(), sizeof out);
  return true;
}

std::string Decode(uint32_t type, const mosa::Bytes& bytes) {
  char text[160];
  sample::SensorReport sensor;
  sample::AudioReport audio;
  sample::UserEventReport event;
  sample::TimerReport timer;
  if (type == sample::kSensorData && ReadRecord(bytes, sensor))
    std::snprintf(text, sizeof text, "sensor event 0x%x: %u readings, first %.2f", sensor.event_type,
                  sensor.count, sensor.first_value);
  else if (type == sample::kAudioData && ReadRecord(bytes, audio))
    std::snprintf(text, sizeof text, "audio buffer of %u samples at %u Hz", audio.count, audio.rate);
  else if (type == sample::kNanoappEventData && ReadRecord(bytes, event))
    std::snprintf(text, sizeof text, "event 0x%x from instance %u, word 0x%x", event.event_type,
                  event.sender, event.word);
  else if (type == sample::kTimerFired && ReadRecord(bytes, timer))
    std::snprintf(text, sizeof text, "timer fired (own cookie: %s)", timer.own_cookie ? "yes" : "no");
  else
    return "?";
  return text;
}

mosa::MessageDecoders SampleDecoders() {
  mosa::MessageDecoders decoders;
  for (uint32_t type : {sample::kSensorData, sample::kAudioData, sample::kNanoappEventData,
                        sample::kTimerFired})
    for (const char* name : {"sample", "second"})
      decoders[{name, type}] = [type](const mosa::Bytes& bytes) { return Decode(type, bytes); };
  return decoders;
}

// Instances: sound-detection 1, sample 2, second 3.
constexpr const char* kTimeline = R"(
sound-detection
load mosa_sample as sample
load mosa_sample_second as second
endpoint 0x42 com.quenda.orvik.brevix
host sample 0x42 2 00f2052a0100000000        # one-shot timer of 5 s
host sample 0x42 4 0103002d31010000000000180d8f00000000   # accelerometer 20 ms / 2.4 s
accel 0 0 9.81
host sample 0x42 5 01                        # audio on
audio sine 1000 3000
after 5
expect-host sample 100 1
expect-host sample 105 2
host sample 0x42 6 03000000008101            # event 0x8100 with data to the second nanoapp
expect-host second 107 1
host sample 0x42 6 01000000038200            # register with the sound-detection nanoapp
sound-result 0a03080612
expect-host sample 107 1
host sample 0x42 5 00                        # audio off
host sample 0x42 4 0100ffffffffffffffffffffffffffffffff   # accelerometer off
after 10
expect-host sample 105 2
unload second
expect-log [SA] start count 1 time 100000000000
)";

}  // namespace

SIM_SCENARIO(mosa_sample, "mosa-sample",
             "sample nanoapp on the context-hub runtime: timers, sensors, audio, events") {
  PlayMosaTimeline(report, kTimeline, SampleDecoders());
}
