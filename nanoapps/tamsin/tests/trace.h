#pragma once

// Scripted accelerometer traces for the tamsin tests: readings on a timeline, cut into batches
// in the runtime's three-axis layout.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mosa/mosa.h"

namespace tamsin_test {

inline constexpr float kGravity = 9.80665f;
inline constexpr uint64_t kMs = 1'000'000;
inline constexpr uint64_t kSecond = 1'000'000'000;

struct Reading {
  uint64_t time_ns;
  float x, y, z;
};

struct Vec3 {
  float x, y, z;
};

// A batch in the runtime's layout, in storage aligned for the header.
class Batch {
 public:
  explicit Batch(const std::vector<Reading>& readings);
  const MosaSensorDataHeader& data() const {
    return *reinterpret_cast<const MosaSensorDataHeader*>(storage_.data());
  }
  uint64_t base_time() const;

 private:
  std::vector<uint64_t> storage_;
};

// Builds readings; every generator appends to the trace and moves its clock on.
class TraceBuilder {
 public:
  TraceBuilder(uint64_t start_ns, uint32_t seed) : now_(start_ns), rng_(seed) {}

  // Lying or held still: gravity along `g`, Gaussian noise of `sigma` on each axis.
  TraceBuilder& Still(uint64_t duration_ns, Vec3 g, float sigma, uint64_t step_ns = 20 * kMs);
  // Carried while walking: gravity along `g`, a 2 Hz swing of `amplitude` and noise.
  TraceBuilder& Walking(uint64_t duration_ns, Vec3 g, float amplitude, uint64_t step_ns = 20 * kMs);
  // No readings for a while.
  TraceBuilder& Gap(uint64_t duration_ns);
  // A random walk of the gravity direction and of the noise level, with occasional shakes.
  TraceBuilder& RandomWalk(uint64_t duration_ns, uint64_t step_ns = 20 * kMs);

  uint64_t now() const { return now_; }
  const std::vector<Reading>& readings() const { return readings_; }

 private:
  void Add(float x, float y, float z, uint64_t step_ns);

  uint64_t now_;
  std::mt19937 rng_;
  std::vector<Reading> readings_;
};

// Cuts readings into batches of at most `per_batch` readings; a pause of more than `gap_ns`
// between readings always starts a new batch.
std::vector<Batch> CutIntoBatches(const std::vector<Reading>& readings, size_t per_batch,
                                  uint64_t gap_ns = 100 * kMs);

// A float as the hex digits of its bits, the way the oracle scripts read it.
std::string FloatHex(float value);
// Compares two runs' results line by line; a mismatch names the first line that differs.
::testing::AssertionResult SameLines(const std::string& ours, const std::string& oracle);

inline constexpr Vec3 kFaceUp = {0, 0, kGravity};
inline constexpr Vec3 kFaceDown = {0, 0, -kGravity};
inline constexpr Vec3 kUpright = {0, kGravity, 0};
// Held in the hand, tilted 45 degrees towards the user.
inline constexpr Vec3 kInHand = {0, kGravity * 0.70710678f, kGravity * 0.70710678f};

}  // namespace tamsin_test
