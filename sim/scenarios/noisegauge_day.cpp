// A condensed day with the sound-level nanoapp: a quiet night while the host sleeps, waking up,
// conversation, a loud commute, the office, a concert and a quiet evening. One host app is
// registered with level thresholds and exposure limits and asks for the current level now and
// then; every report it receives is decoded and printed.
#include <cmath>
#include <string>
#include <vector>

#include "mosa_scenario.h"
#include "scenario.h"
#include "wire/noisegauge.pb.h"

namespace {

// Steps the runtime through the segment table in two-second strides and judges the nanoapp by the
// messages it sends back. Each pass first switches the segment when its start has come, setting
// host state and sound together, then may ask for the current level, collects the reports and
// moves the clock on. The segment index and the tallies are shared with the print_reports lambda,
// which sorts the responses into current, exposure and transition. The tallies are checked after
// the last pass, before the module is unloaded.
constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint16_t kHostApp = 0x61;
constexpr uint32_t kClientId = 3;

struct Segment {
  uint64_t start;  // from the start of the day
  double level_db;
  bool host_awake;
  bool speech;  // a voice-like signal instead of a steady hum
  const char* what;
};

// A segment lasts until the next one starts, so the rows must stay in ascending order of start.
// The first must start at 0, because its state is applied before the loop.
const Segment kDay[] = {
    {0, 30, false, false, "night, host asleep, quiet bedroom"},
    {10 * kMinute, 45, true, false, "waking up"},
    {14 * kMinute, 62, true, true, "breakfast conversation"},
    {22 * kMinute, 93, true, false, "loud commute"},
    {36 * kMinute, 60, true, true, "office"},
    {44 * kMinute, 103, true, false, "concert"},
    {58 * kMinute, 50, true, true, "quiet evening"},
    {64 * kMinute, 32, false, false, "night again, host asleep"},
};
// Ends the last segment, which has no successor: it starts at minute 64 and so lasts ten minutes.
constexpr uint64_t kDayLength = 74 * kMinute;

// A 1 kHz hum at about `level_db` A-weighted, or voice-like sound: a syllable-modulated mixture of
// 300 Hz to 3 kHz with the same scale, which reads a few dB lower.
mosa::AudioWaveform Sound(double level_db, bool speech) {
  // Inverts level = 20 * log10(amplitude) + 25.83, where amplitude is the peak in sample units.
  // For 93 dB the exponent is 67.17 / 20 = 3.36, which gives a peak of about 2280.
  const double amplitude = std::pow(10.0, (level_db - 25.83) / 20);
  return [amplitude, speech](uint64_t start_ns, uint32_t rate, std::vector<int16_t>& samples) {
    for (size_t i = 0; i < samples.size(); ++i) {
      // Time is counted from the buffer's own start, so the phase runs on from one buffer to the
      // next without a click at the seam.
      const double t = static_cast<double>(start_ns) / kSecond + static_cast<double>(i) / rate;
      double v = std::sin(2 * M_PI * 1000 * t);
      if (speech) {
        // The envelope swings between 0.2 and 1.0 four times a second.
        const double syllables = 0.6 + 0.4 * std::sin(2 * M_PI * 4 * t);
        v = syllables * (0.6 * std::sin(2 * M_PI * 300 * t) + 0.6 * std::sin(2 * M_PI * 1200 * t) +
                         0.3 * std::sin(2 * M_PI * 2800 * t));
      }
      // The three voice tones can add up to 1.5 times the amplitude, so the value is clamped
      // before it is narrowed to 16 bits.
      samples[i] = static_cast<int16_t>(std::lround(std::clamp(amplitude * v, -32768.0, 32767.0)));
    }
  };
}

mosa::Bytes Serialize(const google::protobuf::MessageLite& message) {
  const std::string s = message.SerializeAsString();
  return mosa::Bytes(s.begin(), s.end());
}

// dB value of each DecibelLevelThreshold.
constexpr int kThresholdDb[] = {0,   30,  40,  50,  60,  70,  80,  85,  90, 95,
                                100, 105, 110, 115, 120, 125, 130, 135, 140};

// The parts appear only when the response carries them, and a comma goes in front of an exposure
// entry only if something precedes it. The exposure level is used directly as an index into
// kThresholdDb, so that table must follow the order of the enum.
std::string Describe(const noisegauge::NoisegaugeResponse& r) {
  char text[160];
  std::string out;
  if (r.has_latest_a_db()) {
    std::snprintf(text, sizeof(text), "level %.1f dB(A) (before %.1f)", r.latest_a_db(), r.previous_a_db());
    out += text;
  }
  for (const auto& e : r.exposure()) {
    std::snprintf(text, sizeof(text), "%s%u s at or above %d dB(A)", out.empty() ? "" : ", ", e.seconds(),
                  kThresholdDb[e.level()]);
    out += text;
  }
  if (r.history_size() > 0) {
    std::snprintf(text, sizeof(text), ", oldest %.1f dB(A)", r.history(0).a_weighted_db());
    out += "; " + sim::count(r.history_size(), "history entry", "history entries") + text;
  }
  return out;
}

}  // namespace

SIM_SCENARIO(noisegauge_day, "noisegauge-day",
             "noisegauge through a condensed day of audio; prints every report to its host app") {
  mosa::Runtime runtime;
  const uint32_t ng = LoadNanoapp(report, runtime, "noisegauge", NOISEGAUGE_SO);
  if (ng == 0) return;
  // Times in the day are differences from this value, so the runtime's clock need not begin at
  // zero.
  const uint64_t start = runtime.Now();

  noisegauge::EnableNoisegaugeRequest enable;
  enable.set_client_id(kClientId);
  auto* transitions = enable.mutable_transition_settings();
  for (auto t : {noisegauge::DB_50, noisegauge::DB_70, noisegauge::DB_90, noisegauge::DB_100}) {
    transitions->add_thresholds(t);
  }
  transitions->set_include_volume_history_seconds(4);
  auto* exposure = enable.mutable_exposure_settings();
  auto* loud = exposure->add_params();
  loud->set_level(noisegauge::DB_85);
  loud->set_duration_seconds(300);
  auto* very_loud = exposure->add_params();
  very_loud->set_level(noisegauge::DB_100);
  very_loud->set_duration_seconds(60);
  exposure->set_minutes_between_exposure_reports(10);

  size_t segment = 0;
  // Host state and sound are set before the registration is sent, so the nanoapp meets the first
  // segment's conditions from the start.
  runtime.SetHostAwake(kDay[0].host_awake);
  runtime.SetAudioWaveform(Sound(kDay[0].level_db, kDay[0].speech));
  report.note("%7s  -- %s", sim::since_start(0).c_str(), kDay[0].what);
  runtime.SendHostMessage(ng, kHostApp, 1, Serialize(enable));

  size_t registered = 0, transition_reports = 0, exposure_reports = 0, current_reports = 0;
  size_t asleep_transitions = 0;
  bool paused_at_night = false;
  // Prints what the host app received; `current` marks the answer to a current-level request.
  auto print_reports = [&](uint64_t now, bool current) {
    for (const mosa::HostMessage& m : runtime.TakeHostMessages()) {
      if (m.message_type == 4) {
        ++registered;
        report.note("%7s  host app 0x%x registered", sim::since_start(now).c_str(), m.host_endpoint);
        continue;
      }
      if (m.message_type != 6) continue;
      noisegauge::NoisegaugeResponse r;
      r.ParseFromArray(m.bytes.data(), static_cast<int>(m.bytes.size()));
      // A pending request takes precedence over the content: an answer counts as current even if
      // it carries exposure entries.
      const char* kind = current ? "current" : r.exposure_size() > 0 ? "exposure" : "transition";
      if (current) {
        ++current_reports;
      } else if (r.exposure_size() > 0) {
        ++exposure_reports;
      } else {
        ++transition_reports;
        if (!kDay[segment].host_awake) ++asleep_transitions;
      }
      report.note("%7s  %-10s %s", sim::since_start(now).c_str(), kind, Describe(r).c_str());
    }
  };
  while (runtime.Now() - start < kDayLength) {
    const uint64_t now = runtime.Now() - start;
    // One segment at most is entered per pass. That is enough because a stride of 2 s is far
    // shorter than the shortest segment, 4 minutes.
    if (segment + 1 < std::size(kDay) && now >= kDay[segment + 1].start) {
      ++segment;
      report.note("%7s  -- %s", sim::since_start(now).c_str(), kDay[segment].what);
      runtime.SetHostAwake(kDay[segment].host_awake);
      runtime.SetAudioWaveform(Sound(kDay[segment].level_db, kDay[segment].speech));
    }
    bool asked_current = false;
    // The exact comparison works because the strides of 2 s land on whole minutes. It holds at
    // minutes 4, 9, 14 and so on; with the host asleep at both ends of the day, requests go out
    // from minute 14 to minute 59.
    if (now % (5 * kMinute) == 4 * kMinute && kDay[segment].host_awake) {
      // Reports of the buffers so far first; the answer to the request comes at once.
      print_reports(now, false);
      noisegauge::CurrentNoisegaugeRequest current;
      current.set_client_id(kClientId);
      current.set_history_seconds(10);
      runtime.SendHostMessage(ng, kHostApp, 3, Serialize(current));
      asked_current = true;
    }
    // Sampled on each pass with the host asleep; one pass with audio off is enough to set the
    // flag.
    if (!kDay[segment].host_awake && !runtime.AudioEnabled(ng, 0)) paused_at_night = true;
    print_reports(now, asked_current);
    // What the nanoapp sends during this stride is printed by the next pass, stamped with the time
    // at the end of the stride.
    runtime.AdvanceBy(2 * kSecond);
  }

  report.check(registered == 1, "the host app was registered");
  report.check(transition_reports >= 6, "level transitions were reported (%zu)", transition_reports);
  report.check(asleep_transitions == 0, "no transition reports while the host sleeps");
  report.check(exposure_reports >= 2, "loud exposure was reported (%zu)", exposure_reports);
  report.check(current_reports > 0, "current levels were asked for (%zu)", current_reports);
  report.check(paused_at_night, "the microphone rested during the quiet night");
  const mosa::UnloadReport unload = runtime.Unload(ng);
  report.check(unload.ok && unload.released.empty(), "noisegauge unloads clean");
  for (const std::string& left : unload.released) report.note("left on at unload: %s", left.c_str());
}
