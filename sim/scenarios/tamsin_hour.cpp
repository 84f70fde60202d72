// An hour of handling with the carried-position nanoapp: on the desk, picked up and carried, read
// in the hand, laid face down, in the pocket, back on the table while the host sleeps and the phone
// is turned over, then carried off. One host app and one nanoapp client; every result is printed.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mosa_scenario.h"
#include "output.h"
#include "scenario.h"
#include "tamsin.pb.h"
#include "tamsin_wire.pb.h"

namespace {

// Plays a table of handling segments to the nanoapp as simulated accelerometer samples and checks
// which positions its two clients are told. The scenario steps simulated time in 100 ms slices and
// moves `segment` along kHour; the sensor profile reads that same variable, so the samples follow
// the table. Results come back by two paths: the nanoapp client's callback records them as they
// arrive, while the host app's messages are drained once per step. Both recorded lists are
// compared with fixed sequences at the end, so a change to kHour or to the sleep times has to be
// matched there.
constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint16_t kHostApp = 0x51;
constexpr uint16_t kEventEnable = 0x8001;
constexpr uint16_t kEventResult = 0x8100;
constexpr float kG = 9.80665f;

enum class Handling { kFaceUp, kFaceDown, kInHand, kWalking, kPocket };

struct Segment {
  uint64_t start;  // from the start of the hour
  Handling handling;
  const char* what;
};

// Rows must be sorted by start, with the first at 0: the loop looks only at the next row and moves
// on by at most one row per 100 ms step.
const Segment kHour[] = {
    {0, Handling::kFaceUp, "on the desk, face up"},
    {8 * kMinute, Handling::kWalking, "picked up, carried around"},
    {12 * kMinute, Handling::kInHand, "held still in the hand, reading"},
    {18 * kMinute, Handling::kFaceDown, "laid face down"},
    {30 * kMinute, Handling::kPocket, "in the pocket, walking"},
    {40 * kMinute, Handling::kFaceUp, "on the table, face up"},
    {48 * kMinute, Handling::kFaceDown, "turned over on the table"},
    {55 * kMinute, Handling::kWalking, "carried off"},
};

// Indexed by the position number in a result; the expected lists at the end use the same numbers,
// so 2 is face up and 3 is face down.
const char* const kPositions[] = {"no position", "moving", "face up", "face down", "other"};
const char* const kStationaryTypes[] = {"no stationary type", "not stationary", "stationary"};
// The axis that reads gravity, and the upright and side positions found beside it.
const char* const kOrientations[] = {nullptr,
                                     "none found",
                                     "z down",
                                     "z up",
                                     "y up",
                                     "y down",
                                     "x up",
                                     "x down",
                                     "upright (y up)",
                                     "on its side (x up)",
                                     "on its side (x down)"};

// The acceleration at time t (nanoseconds) in m/s², a pure function of its arguments, so runs
// repeat exactly. The tremor stays within -1 to 1 (0.6 + 0.4), which keeps the noise on a table
// within 0.01 and in the hand within 0.05.
std::array<float, 3> Reading(Handling handling, uint64_t t) {
  const double s = static_cast<double>(t) * 1e-9;
  const float tremor = static_cast<float>(std::sin(s * 37.1) * 0.6 + std::sin(s * 91.7) * 0.4);
  // 37.7 rad/s is about 6 cycles per second.
  const double w = s * 37.7;  // steps
  switch (handling) {
    case Handling::kFaceUp:
      return {0.01f * tremor, -0.01f * tremor, kG + 0.01f * tremor};
    case Handling::kFaceDown:
      return {0.01f * tremor, 0.01f * tremor, -kG - 0.01f * tremor};
    case Handling::kInHand:
      // Gravity is split evenly between y and z, about 6.93 each, a tilt of 45 degrees with a
      // total still equal to kG. The phone is at rest but neither face up nor face down, hence the
      // expected position 4, "other".
      return {0.05f * tremor, kG * 0.70710678f + 0.05f * tremor, kG * 0.70710678f - 0.05f * tremor};
    case Handling::kWalking:
      // The offsets 2.09 and 4.19 are a third and two thirds of a turn, so the axes swing out of
      // step; y runs from 5.8 to 13.8 around gravity.
      return {static_cast<float>(4 * std::sin(w)), static_cast<float>(9.8 + 4 * std::sin(w + 2.09)),
              static_cast<float>(4 * std::sin(w + 4.19))};
    case Handling::kPocket:
      return {static_cast<float>(3 * std::sin(w + 1)), static_cast<float>(9.8 + 5 * std::sin(w)),
              static_cast<float>(2 * std::sin(w + 3))};
  }
  return {0, 0, kG};
}

// Reading in the hand counts as still, so leaving that segment fires the motion sensor just as
// leaving a table does.
bool Still(Handling handling) {
  return handling != Handling::kWalking && handling != Handling::kPocket;
}

}  // namespace

SIM_SCENARIO(tamsin_hour, "tamsin-hour",
             "tamsin through an hour of handling; prints every result sent to its clients") {
  mosa::Runtime runtime;
  const uint32_t tamsin = LoadNanoapp(report, runtime, "tamsin", TAMSIN_SO);
  if (tamsin == 0) return;
  const uint64_t start = runtime.Now();
  size_t segment = 0;
  // Captures `segment` by reference, so this one profile follows the loop's progress without being
  // set again.
  runtime.SetThreeAxisProfile([&](uint64_t t) { return Reading(kHour[segment].handling, t); });

  mosa::PeerSpec peer;
  peer.app_id = MOSA_APP_ID(0x0010AA);
  peer.name = "position client";
  std::vector<uint32_t> peer_positions;
  peer.on_event = [&](mosa::Runtime& rt, const mosa::PeerEvent& event) {
    // Only result events with data are recorded, one entry each, so a repeated result shows up as
    // a repeated position.
    if (event.event_type != kEventResult || event.data == nullptr) {
      return;
    }
    CarriedPositionResult record;
    std::memcpy(&record, event.data, sizeof(record));
    peer_positions.push_back(record.position);
    report.note("%s  nanoapp client: %s, %s", sim::since_start(rt.Now() - start).c_str(),
                sim::NamedValues{kPositions}(record.position).c_str(),
                sim::NamedValues{kStationaryTypes}(record.stationary_context.stationary_type).c_str());
  };
  const uint32_t client = runtime.AddPeer(peer);
  // Both clients sign up before the clock first advances, and each list is therefore expected to
  // begin with the face-up position of the first segment.
  runtime.SendHostMessage(tamsin, kHostApp, 101, {});
  runtime.SendFromPeer(client, tamsin, kEventEnable);

  std::vector<uint32_t> host_positions;
  const uint64_t hour = 60 * kMinute;
  while (runtime.Now() - start < hour) {
    const uint64_t now = runtime.Now() - start;
    // The bound on the next row keeps the last segment in force until the hour ends.
    if (segment + 1 < std::size(kHour) && now >= kHour[segment + 1].start) {
      // Taken before the increment because the trigger depends on the segment being left. At 8 min
      // the phone leaves the desk, so motion fires; at 12 min it leaves walking, so nothing fires.
      const bool was_still = Still(kHour[segment].handling);
      ++segment;
      report.note("%s  -- %s", sim::since_start(now).c_str(), kHour[segment].what);
      if (was_still) {
        runtime.TriggerOneShot(MOSA_SENSOR_TYPE_INSTANT_MOTION);  // the device starts to move
      }
    }
    // An exact match works because 45 and 52 minutes are whole numbers of 100 ms steps (27,000 and
    // 31,200); a step that did not divide them would skip the sleep or the wake-up. The sleep
    // spans the turn at 48 min.
    if (now == 45 * kMinute) {
      report.note("%s  -- the host goes to sleep", sim::since_start(now).c_str());
      runtime.SetHostAwake(false);
    } else if (now == 52 * kMinute) {
      report.note("%s  -- the host wakes up", sim::since_start(now).c_str());
      runtime.SetHostAwake(true);
    }
    // Messages are collected at the start of the next step, so the printed host times can trail
    // the sending by up to a step, unlike the client's, which are taken in the callback.
    for (const mosa::HostMessage& message : runtime.TakeHostMessages()) {
      if (message.message_type != 200) {
        continue;
      }
      tamsin_wire::CarriedPositionResult result;
      result.ParseFromArray(message.bytes.data(), static_cast<int>(message.bytes.size()));
      std::string line = sim::NamedValues{kPositions}(result.position()) + ", " +
                         sim::NamedValues{kStationaryTypes}(result.stationary_context().stationary_type());
      const auto& orientations = result.stationary_context().orientations();
      for (int i = 0; i < orientations.size(); ++i) {
        line += (i == 0 ? ", orientation: " : " and ") +
                sim::NamedValues{kOrientations}(orientations[i].orientation());
      }
      // Only the position is checked later; the stationary type and orientations are just printed.
      host_positions.push_back(result.position());
      report.note("%s  host app 0x%x: %s", sim::since_start(now).c_str(), message.host_endpoint,
                  line.c_str());
    }
    runtime.AdvanceBy(100'000'000);
  }

  // Face up, carried, in the hand (other), face down, carried, face up, and after the host's sleep
  // the face-down position it missed, then carried off.
  const std::vector<uint32_t> expected_host = {2, 1, 4, 3, 1, 2, 3, 1};
  // The whole sequence must match, so a missing, extra or reordered result fails. There is one
  // entry for each row of kHour.
  report.check(host_positions == expected_host, "the host app saw the hour's %s",
               sim::count(expected_host.size(), "position").c_str());
  // The nanoapp client is told while the host sleeps, and again with everyone at the wake-up.
  const std::vector<uint32_t> expected_peer = {2, 1, 4, 3, 1, 2, 3, 3, 1};
  report.check(peer_positions == expected_peer, "the nanoapp client saw %s",
               sim::count(expected_peer.size(), "result").c_str());
  const mosa::UnloadReport unload = runtime.Unload(tamsin);
  report.check(unload.ok && unload.released.empty(), "tamsin unloads clean");
}
