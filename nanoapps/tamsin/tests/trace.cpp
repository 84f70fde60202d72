/*
 * Generates accelerometer readings on a running clock, packs them into runtime batches and
 * compares result text. The generators share now_ and rng_, so call order shapes the trace: a
 * segment starts where the last one stopped, and an added noisy segment changes the noise of those
 * after it. CutIntoBatches then splits the readings and has Batch lay out each piece.
 */
#include "trace.h"

#include <bit>
#include <cmath>
#include <cstdio>

#include "nanoapp_testing.h"

namespace tamsin_test {

Batch::Batch(const std::vector<Reading>& readings) {
  const size_t bytes = sizeof(MosaSensorDataHeader) + readings.size() * sizeof(MosaThreeAxisReading);
  // Whole 64-bit words, rounded up, give the header its alignment: 20 bytes would take (20 + 7) /
  // 8 = 3 words.
  storage_.assign((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  auto* header = reinterpret_cast<MosaSensorDataHeader*>(storage_.data());
  header->baseTimestamp = readings.empty() ? 0 : readings.front().time_ns;
  header->readingCount = static_cast<uint16_t>(readings.size());
  auto* samples = reinterpret_cast<MosaThreeAxisReading*>(header + 1);
  uint64_t previous = header->baseTimestamp;
  for (size_t i = 0; i < readings.size(); ++i) {
    MosaThreeAxisReading& sample = samples[i];
    // Deltas count from the reading before, and the first is 0: times of 100, 120 and 140 ms give
    // 0, 20 and 20 ms. 32 bits hold about 4.29 s of nanoseconds, so a longer pause must fall
    // between batches.
    sample.timestampDelta = static_cast<uint32_t>(readings[i].time_ns - previous);
    sample.x = readings[i].x;
    sample.y = readings[i].y;
    sample.z = readings[i].z;
    previous = readings[i].time_ns;
  }
}

uint64_t Batch::base_time() const {
  return data().baseTimestamp;
}

void TraceBuilder::Add(float x, float y, float z, uint64_t step_ns) {
  readings_.push_back({now_, x, y, z});
  now_ += step_ns;
}

TraceBuilder& TraceBuilder::Still(uint64_t duration_ns, Vec3 g, float sigma, uint64_t step_ns) {
  std::normal_distribution<float> noise(0.0f, sigma);
  // The clock moves in whole steps and may pass the end: 50 ms at a 20 ms step from 0 gives
  // readings at 0, 20 and 40 ms and leaves the clock at 60. The step must not be zero, or the loop
  // never ends.
  for (uint64_t end = now_ + duration_ns; now_ < end;) {
    Add(g.x + noise(rng_), g.y + noise(rng_), g.z + noise(rng_), step_ns);
  }
  return *this;
}

TraceBuilder& TraceBuilder::Walking(uint64_t duration_ns, Vec3 g, float amplitude, uint64_t step_ns) {
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (uint64_t end = now_ + duration_ns; now_ < end;) {
    // At 125 ms this is a quarter turn, the peak of the swing. Dropping whole seconds keeps the
    // angle small for float and leaves no jump, as a second holds exactly two turns.
    const float phase = static_cast<float>(static_cast<double>(now_ % kSecond) * 2e-9 * M_PI * 2);
    const float swing = amplitude * std::sin(phase);
    Add(g.x + 0.5f * swing + noise(rng_), g.y + swing + noise(rng_), g.z + 0.7f * swing + noise(rng_),
        step_ns);
  }
  return *this;
}

TraceBuilder& TraceBuilder::Gap(uint64_t duration_ns) {
  now_ += duration_ns;
  return *this;
}

TraceBuilder& TraceBuilder::RandomWalk(uint64_t duration_ns, uint64_t step_ns) {
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<float> chance(0.0f, 1.0f);
  float theta = 0.3f, phi = 0.2f, log_sigma = -3.0f;
  for (uint64_t end = now_ + duration_ns; now_ < end;) {
    theta += 0.01f * unit(rng_);
    phi += 0.01f * unit(rng_);
    // The noise level wanders across every threshold band, from a table-top to a shake.
    log_sigma = std::fmin(std::fmax(log_sigma + 0.05f * unit(rng_), -6.0f), 1.5f);
    // The clamp keeps sigma between about 0.0025 and 4.5; it starts near 0.05.
    const float sigma = std::exp(log_sigma);
    const float gx = kGravity * std::sin(theta) * std::cos(phi);
    const float gy = kGravity * std::sin(theta) * std::sin(phi);
    const float gz = kGravity * std::cos(theta);
    Add(gx + sigma * unit(rng_), gy + sigma * unit(rng_), gz + sigma * unit(rng_), step_ns);
    if (chance(rng_) < 0.0005f) {
      // Added on top of the step, so the pause may carry the clock past the end.
      now_ += static_cast<uint64_t>(chance(rng_) * 2e9f);  // the sensor paused
    }
  }
  return *this;
}

std::vector<Batch> CutIntoBatches(const std::vector<Reading>& readings, size_t per_batch, uint64_t gap_ns) {
  std::vector<Batch> batches;
  std::vector<Reading> current;
  for (const Reading& r : readings) {
    // A gap of exactly gap_ns stays in the batch. Times must not decrease, because the unsigned
    // difference would wrap and force a cut.
    if (!current.empty() && (current.size() == per_batch || r.time_ns - current.back().time_ns > gap_ns)) {
      batches.emplace_back(current);
      current.clear();
    }
    current.push_back(r);
  }
  if (!current.empty()) {
    batches.emplace_back(current);
  }
  return batches;
}

std::string FloatHex(float value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08x", std::bit_cast<uint32_t>(value));
  return text;
}

::testing::AssertionResult SameLines(const std::string& ours, const std::string& oracle) {
  const std::vector<std::string> a = nanoapp_testing::Lines(ours);
  const std::vector<std::string> b = nanoapp_testing::Lines(oracle);
  for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
    // The loop runs to the longer list, so a missing line shows as "(end)" and fails the
    // comparison.
    const std::string x = i < a.size() ? a[i] : "(end)";
    const std::string y = i < b.size() ? b[i] : "(end)";
    if (x != y) {
      return ::testing::AssertionFailure()
             << "result " << i << ": tamsin \"" << x << "\", model \"" << y << "\"";
    }
  }
  return ::testing::AssertionSuccess() << a.size() << " results agree";
}

}  // namespace tamsin_test
