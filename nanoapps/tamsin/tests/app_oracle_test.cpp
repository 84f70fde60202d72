// tamsin.so on the runtime against an independent model of the whole app (detectors, the app's
// reactions, the accelerometer and instant-motion sensors), over half an hour of random handling:
// every result the host receives, with its time, must agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tamsin_fixture.h"
#include "testsupport/oracle.h"
#include "trace.h"

namespace tamsin_test {
namespace {

constexpr uint64_t kStep = 20 * kMs;

struct Handling {
  std::vector<Reading> readings;  // on the 20 ms grid from the start
  std::vector<uint64_t> instants;
};

// Each still position once, carried in between, then random turns of 5 s to 2 min of lying
// still or being carried; an instant-motion occurrence whenever the device starts to move, and
// some knocks on the table besides.
Handling RandomHandling(uint64_t start, uint64_t duration, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> kind(0, 5);
  std::uniform_int_distribution<uint64_t> seconds(5, 120);
  std::uniform_real_distribution<float> chance(0.0f, 1.0f);
  const Vec3 still[] = {kFaceUp, kFaceDown, kUpright, kInHand, {kGravity, 0, 0}};
  TraceBuilder trace(start, seed);
  Handling handling;
  bool was_still = true;
  for (int turn = 0; trace.now() < start + duration + 4 * kSecond; ++turn) {
    const int prologue = turn < 10 ? (turn % 2 == 0 ? turn / 2 : 5) : -1;
    const int k = prologue >= 0 ? prologue : kind(rng);
    const uint64_t length = prologue >= 0 ? 30 * kSecond : seconds(rng) * kSecond;
    const bool moving = k == 5;
    if (moving) {
      if (was_still) {
        handling.instants.push_back(trace.now() + kStep);
      }
      trace.Walking(length, kUpright, 1.0f + 3.0f * chance(rng));
    } else {
      trace.Still(length, still[k], k == 3 ? 0.05f : 0.01f);
      if (chance(rng) < 0.3f) {
        handling.instants.push_back(trace.now() - length / 2);  // a knock while it lies there
      }
    }
    was_still = !moving;
  }
  handling.readings = trace.readings();
  return handling;
}

using TamsinAppOracle = TamsinTest;

TEST_F(TamsinAppOracle, HalfAnHourOfHandlingAgreesWithTheModel) {
  const uint64_t start = runtime_.Now();
  const uint64_t duration = 30 * 60 * kSecond;
  const Handling handling = RandomHandling(start, duration, 11);
  runtime_.SetThreeAxisProfile([&](uint64_t t) {
    const Reading& r = handling.readings.at((t - start) / kStep);
    return std::array<float, 3>{r.x, r.y, r.z};
  });

  std::string trace =
      "start " + std::to_string(start) + "\ntable " + std::to_string(handling.readings.size()) + "\n";
  for (const Reading& r : handling.readings) {
    trace += FloatHex(r.x) + " " + FloatHex(r.y) + " " + FloatHex(r.z) + "\n";
  }
  for (uint64_t t : handling.instants) {
    trace += "instant " + std::to_string(t) + "\n";
  }
  trace += "end " + std::to_string(start + duration) + "\n";

  Request(101);
  std::string ours;
  auto record = [&] {
    for (const Result& r : TakeResults()) {
      ours += "result " + std::to_string(r.time_ns) + " " + std::to_string(r.position) + " " +
              std::to_string(r.stationary_type);
      for (uint32_t o : r.orientations) {
        ours += " " + std::to_string(o);
      }
      ours += "\n";
    }
  };
  size_t next_instant = 0;
  for (uint64_t t = start + kStep; t < start + duration; t += kStep) {
    runtime_.AdvanceTo(t);
    record();
    if (next_instant < handling.instants.size() && handling.instants[next_instant] == t) {
      runtime_.TriggerOneShot(MOSA_SENSOR_TYPE_INSTANT_MOTION);
      record();
      ++next_instant;
    }
  }

  const testsupport::OracleResult model = testsupport::run_oracle(TAMSIN_APP_ORACLE, {}, trace);
  ASSERT_EQ(model.exit_code, 0) << model.err;
  EXPECT_TRUE(SameLines(ours, model.out));
  // The half hour really went through the whole road: on the table, moving, in the hand.
  EXPECT_GT(std::count(ours.begin(), ours.end(), '\n'), 20);
  for (const char* seen : {" 1 1\n", " 2 2 3\n", " 3 2 2\n", " 4 2 4 8\n", " 4 2 1\n"}) {
    EXPECT_NE(ours.find(seen), std::string::npos) << seen;
  }
}

}  // namespace
}  // namespace tamsin_test
