// A night with the health nanoapp: the light dims and comes back at dawn, the sleeper turns over
// now and then, the room is quiet with bursts of sound, and the sound-detection nanoapp reports
// coughs and snores. Prints every sleep-feature report and every batch of health-sound episodes.
#include <cmath>
#include <cstring>
#include <random>

#include "health.pb.h"
#include "mosa_scenario.h"
#include "output.h"
#include "pb_decode.h"
#include "pb_encode.h"
#include "scenario.h"

namespace {

// Plays a three-hour night to the health nanoapp in one-second steps and reads back what it tells
// the host. The scenario sets profiles for light, posture and sound, switches on three features by
// request, then feeds sound-detection results and random turns as the clock advances. Messages are
// drained on each step: sleep-feature reports are joined from fragments, while episode reports
// decode straight from one message and print through a nanopb callback. The counters gathered on
// the way decide the checks after the loop.
constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint16_t kBrevix = 7;
// Bounds the loop exclusively, so the steps run from second 1 to second 10799.
constexpr uint64_t kNight = 3 * 3600 * kSecond;
constexpr uint64_t kHostTimeOffset = 1'700'000'000'000'000'000;  // host time at boot, ns
// Each sound-detection result stands for the audio window before it, so the first comes once that
// much audio has been heard; health opens an episode this far before its first result.
constexpr uint64_t kDetectionWindow = 2 * kSecond;

// What the night's sound-detection results stand for: sound type 6 feeds episode category 2,
// sound type 15 category 3.
const char* const kCategoryNames[] = {nullptr, nullptr, "cough (category 2)", "snore (category 3)"};

struct Confidences {
  float cat2, cat3;
};

// nanopb calls this for the repeated confidences field, so it must write a tag before every
// element itself. Returning false makes the surrounding pb_encode fail.
bool EncodeConfidences(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* c = static_cast<const Confidences*>(*arg);
  const std::pair<uint8_t, float> entries[] = {{6, c->cat2}, {15, c->cat3}};
  for (const auto& [type, confidence] : entries) {
    // The two true values are presence flags; nanopb leaves out an optional field whose flag is
    // false.
    health_SoundTypeConfidence element = {true, type, true, confidence};
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, health_SoundTypeConfidence_fields, &element)) {
      return false;
    }
  }
  return true;
}

mosa::Bytes Encode(const pb_msgdesc_t* fields, const void* record) {
  mosa::Bytes bytes(256);
  pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
  pb_encode(&stream, fields, record);
  // The buffer starts at 256 bytes, the upper limit for a record, and is cut to what the encoder
  // wrote.
  bytes.resize(stream.bytes_written);
  return bytes;
}

mosa::Bytes Result(uint64_t time, Confidences c) {
  health_SoundDetectionEventResponse response = health_SoundDetectionEventResponse_init_zero;
  response.confidences.funcs.encode = EncodeConfidences;
  // The callback reads c through this pointer while Encode runs, so c only has to live until this
  // function returns.
  response.confidences.arg = &c;
  response.has_event_time_ns = true;
  response.event_time_ns = time;
  return Encode(health_SoundDetectionEventResponse_fields, &response);
}

mosa::Bytes Request(pb_size_t which) {
  health_HealthRequest request = health_HealthRequest_init_zero;
  // Only the choice of request is set; its contents stay zero.
  request.which_request = which;
  return Encode(health_HealthRequest_fields, &request);
}

// Prints the episodes of a report; their host times in ms become times since the scenario's start.
struct EpisodePrinter {
  sim::Report& report;
  uint64_t start_host_ms;
  // A pointer, so that Print can count through its const view of the printer.
  size_t* before_start;  // episodes that begin before the night does

  static bool Print(pb_istream_t* stream, const pb_field_t*, void** arg) {
    const auto* self = static_cast<const EpisodePrinter*>(*arg);
    health_HealthSoundEpisode e = health_HealthSoundEpisode_init_zero;
    if (!pb_decode(stream, health_HealthSoundEpisode_fields, &e)) {
      return false;
    }
    if (e.start_time < self->start_host_ms) ++*self->before_start;
    // The subtraction is signed so that an episode from before the start comes out negative
    // instead of wrapping: 500 ms early gives -500,000,000 ns.
    const auto since_start = [self](uint64_t host_ms) {
      return sim::since_start((static_cast<int64_t>(host_ms) - static_cast<int64_t>(self->start_host_ms)) *
                              1'000'000);
    };
    self->report.note("           %-18s from %s to %s  density %.2f  confidence %.2f",
                      sim::NamedValues{kCategoryNames}(e.category).c_str(), since_start(e.start_time).c_str(),
                      since_start(e.end_time).c_str(), static_cast<double>(e.density),
                      static_cast<double>(e.confidence));
    return true;
  }
};

}  // namespace

SIM_SCENARIO(health_night, "health-night",
             "a night of sleep features and health-sound episodes from the health nanoapp") {
  mosa::Runtime runtime;
  runtime.AddHostEndpoint({kBrevix, "com.quenda.orvik.brevix", ""});
  runtime.SetHostTimeOffset(kHostTimeOffset);
  runtime.SetHostAwake(false);
  runtime.SetAudioSources({{"mic", 16000, 20'000'000, 10'000'000'000}});
  const uint64_t start = runtime.Now();
  // Stays at 2 lux until 2.5 hours, then climbs by 400 lux an hour, reaching 202 lux at the
  // three-hour mark.
  runtime.SetLightProfile([start](uint64_t t) {
    const double hours = static_cast<double>(t - start) / (3600.0 * kSecond);
    return static_cast<float>(hours < 2.5 ? 2.0 : 2.0 + 400.0 * (hours - 2.5));  // dawn
  });
  runtime.SetThreeAxisProfile([start](uint64_t t) {
    // Integer division numbers the 1500-second spells and odd ones are on the side: second 1499
    // falls in spell 0, second 1500 in spell 1.
    const bool on_side = ((t - start) / (1500 * kSecond)) % 2 == 1;  // turns over every 25 min
    return on_side ? std::array<float, 3>{9.5f, 0.3f, 2.0f} : std::array<float, 3>{0.2f, 0.4f, 9.8f};
  });
  runtime.SetAudioWaveform(mosa::Runtime::Noise(300.0, 17));
  runtime.AddSoundDetectionPeer();
  const uint32_t health = LoadNanoapp(report, runtime, "health", HEALTH_SO);
  if (health == 0) return;
  for (pb_size_t which :
       {health_HealthRequest_sleep_detection_enable_tag, health_HealthRequest_audio_enable_tag,
        health_HealthRequest_sound_detection_enable_tag}) {
    runtime.SendHostMessage(health, kBrevix, 1, Request(which));
  }
  runtime.RunUntilIdle();

  // Fixed seeds make the same build draw the same night on each run.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> low(0.0f, 0.2f), high(0.9f, 1.0f);
  // Drawn once a second, this gives about 22 turns over the 10799 steps.
  std::bernoulli_distribution turn(0.002);
  size_t features = 0, episode_reports = 0, undecodable = 0, before_start = 0;
  // Kept outside the loop because a report's fragments may be collected on different steps.
  std::vector<mosa::Bytes> fragments;
  for (uint64_t t = start + kSecond; t < start + kNight; t += kSecond) {
    runtime.AdvanceTo(t);
    const uint64_t second = (t - start) / kSecond;
    const bool cough = second % 900 < 3;    // a cough every 15 minutes
    const bool snore = second % 2400 < 60;  // a minute of snoring every 40 minutes
    // The first result goes out at second 2, which already counts as a cough and a snore, so its
    // episode opens at the start itself. A result at second 1 would open one a second before the
    // night and fail the last count check.
    if (t - start >= kDetectionWindow)
      runtime.SendSoundDetectionResult(
          Result(t, {cough ? high(rng) : low(rng), snore ? high(rng) * 0.6f : low(rng) * 0.5f}));
    if (turn(rng)) {
      runtime.TriggerOneShot(MOSA_SENSOR_TYPE_INSTANT_MOTION);
      runtime.TriggerOneShot(MOSA_SENSOR_TYPE_STATIONARY);
    }
    runtime.RunUntilIdle();
    // Happens at seconds 3600 and 7200 only, which is why two episode reports are enough below.
    if (second % 3600 == 0) {  // the host wakes briefly every hour and collects the episodes
      runtime.SetHostAwake(true);
      runtime.RunUntilIdle();
      runtime.SetHostAwake(false);
    }
    for (const mosa::HostMessage& m : runtime.TakeHostMessages()) {
      if (m.message_type == 0x401) {
        fragments.push_back(m.bytes);
        // Bit 0 of a fragment's first byte marks the last one; until it arrives the pieces are
        // just kept.
        if ((m.bytes[0] & 1) == 0) {
          continue;
        }
        mosa::Bytes message;  // the fragments' data: message header, then the body
        for (const mosa::Bytes& f : fragments) {
          // Drops each fragment's own 4 bytes; the message header, another 4, is skipped once when
          // decoding.
          message.insert(message.end(), f.begin() + 4, f.end());
        }
        fragments.clear();
        health_ReportFeatures r = health_ReportFeatures_init_zero;
        pb_istream_t stream = pb_istream_from_buffer(message.data() + 4, message.size() - 4);
        if (!pb_decode(&stream, health_ReportFeatures_fields, &r)) {
          ++undecodable;
          continue;
        }
        ++features;
        report.note(
            "%7s  light %.1f/%.1f lux  gravity (%.2f %.2f %.2f) moved %.2f  "
            "motions %d  audio %s%.2f",
            sim::since_start(t - start).c_str(), static_cast<double>(r.light_mean),
            static_cast<double>(r.light_max), static_cast<double>(r.accel_x), static_cast<double>(r.accel_y),
            static_cast<double>(r.accel_z), static_cast<double>(r.accel_change),
            static_cast<int>(r.motion_count), r.has_audio_distance ? "" : "none ",
            static_cast<double>(r.audio_distance));
      } else if (m.message_type == 4) {
        ++episode_reports;
        health_ReportHealthSoundEpisodes r = health_ReportHealthSoundEpisodes_init_zero;
        // Host time is the offset plus runtime time, cut from nanoseconds to the milliseconds that
        // episodes carry.
        EpisodePrinter printer{report, (kHostTimeOffset + start) / 1'000'000, &before_start};
        r.episodes.funcs.decode = EpisodePrinter::Print;
        r.episodes.arg = &printer;
        // Printed before decoding, because the episode lines come out during pb_decode; the model
        // number is known only afterwards.
        report.note("%7s  episodes:", sim::since_start(t - start).c_str());
        pb_istream_t stream = pb_istream_from_buffer(m.bytes.data(), m.bytes.size());
        // A report that decodes still counts as bad if it went to another endpoint or carries
        // permissions other than audio alone.
        if (!pb_decode(&stream, health_ReportHealthSoundEpisodes_fields, &r) || m.host_endpoint != kBrevix ||
            m.permissions != MOSA_PERMISSION_AUDIO) {
          ++undecodable;
        }
        report.note("           detected by model %u", r.model_id);
      }
    }
  }
  report.check(undecodable == 0, "%s undecodable or misaddressed", sim::count(undecodable, "report").c_str());
  report.check(features >= 12, "%s over the night", sim::count(features, "sleep-feature report").c_str());
  report.check(episode_reports >= 2, "%s over the night",
               sim::count(episode_reports, "episode report").c_str());
  report.check(before_start == 0, "%s before the night",
               sim::count(before_start, "episode begins", "episodes begin").c_str());
  const mosa::UnloadReport unloaded = runtime.Unload(health);
  report.check(unloaded.ok, "health unloads with nothing left on its heap");
}
