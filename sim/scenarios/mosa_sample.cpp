// The context-hub runtime with its sample nanoapp: host commands, timers, sensors, audio, events to
// another nanoapp and to the sound-detection nanoapp, played from the sample's timeline file.
#include <mosa/mosa.h>

#include <cstdio>
#include <cstring>

#include "mosa_timeline.h"
#include "sample_protocol.h"

namespace {

// Turns the sample nanoapp's messages into readable lines while a timeline file is played. The
// scenario gives the timeline player a map of decoders; each entry holds on to its message type
// and passes the received bytes to Decode, which picks the record layout by type and fills it
// through ReadRecord. A record is taken only at its exact size, so a short or long message comes
// out as "undecodable" instead of showing partly filled fields.
template <typename T>
bool ReadRecord(const mosa::Bytes& bytes, T& out) {
  if (bytes.size() != sizeof out) return false;
  std::memcpy(&out, bytes.data(), sizeof out);
  return true;
}

// Each branch tests the type and the record size together, so a known type with a wrong size falls
// through to the last branch. The records start uninitialised and are read only in the branch
// whose ReadRecord has just filled them; a new branch must keep that order.
std::string Decode(uint32_t type, const mosa::Bytes& bytes) {
  char text[160];
  sample::SensorReport sensor;
  sample::AudioReport audio;
  sample::UserEventReport event;
  sample::TimerReport timer;
  sample::InfoReport info;
  sample::ConfigureResult configured;
  uint32_t timer_id;
  uint8_t flag;
  if (type == sample::kSensorData && ReadRecord(bytes, sensor))
    std::snprintf(text, sizeof text, "sensor event 0x%x: %u readings, first %.2f", sensor.event_type,
                  sensor.count, sensor.first_value);
  else if (type == sample::kAudioData && ReadRecord(bytes, audio))
    std::snprintf(text, sizeof text, "audio buffer of %u samples at %u Hz", audio.count, audio.rate);
  else if (type == sample::kNanoappEventData && ReadRecord(bytes, event))
    std::snprintf(text, sizeof text, "event 0x%x from instance %u, word 0x%x", event.event_type, event.sender,
                  event.word);
  else if (type == sample::kTimerFired && ReadRecord(bytes, timer))
    std::snprintf(text, sizeof text, "timer fired (own cookie: %s)", timer.own_cookie ? "yes" : "no");
  else if (type == sample::kNanoappEvent && ReadRecord(bytes, info))
    std::snprintf(text, sizeof text, "nanoapp 0x%016llx, instance %u, %s",
                  static_cast<unsigned long long>(info.app_id), info.instance_id,
                  info.event_type == MOSA_EVENT_NANOAPP_STARTED   ? "started"
                  : info.event_type == MOSA_EVENT_NANOAPP_STOPPED ? "stopped"
                                                                  : "?");
  else if (type == sample::kSetTimer && ReadRecord(bytes, timer_id))
    std::snprintf(text, sizeof text, "timer %u set", timer_id);
  else if (type == sample::kSensor && ReadRecord(bytes, configured))
    std::snprintf(text, sizeof text, "sensor %s, %s", configured.found ? "found" : "not found",
                  configured.configured ? "configured" : "not configured");
  else if ((type == sample::kAudio || type == sample::kSendEvent) && ReadRecord(bytes, flag))
    std::snprintf(text, sizeof text, "%s", flag ? "done" : "refused");
  else if (type == sample::kSamplingChange && ReadRecord(bytes, flag))
    std::snprintf(text, sizeof text, "audio sampling %s", flag ? "on" : "off");
  else
    return "undecodable";
  return text;
}

// The map is keyed by name and message type, so the ten types are entered once for "sample" and
// once for "second". The lambda captures the type by value because the loop variable is gone by
// the time a message is decoded. A type added to Decode needs an entry here as well.
mosa::MessageDecoders SampleDecoders() {
  mosa::MessageDecoders decoders;
  for (uint32_t type : {sample::kSensorData, sample::kAudioData, sample::kNanoappEventData,
                        sample::kTimerFired, sample::kNanoappEvent, sample::kSetTimer, sample::kSensor,
                        sample::kAudio, sample::kSendEvent, sample::kSamplingChange})
    for (const char* name : {"sample", "second"})
      decoders[{name, type}] = [type](const mosa::Bytes& bytes) { return Decode(type, bytes); };
  return decoders;
}

}  // namespace

SIM_SCENARIO(mosa_sample, "mosa-sample",
             "sample nanoapp on the context-hub runtime: timers, sensors, audio, events") {
  PlayMosaTimelineFile(report, MOSA_SAMPLE_TIMELINE, SampleDecoders());
}
