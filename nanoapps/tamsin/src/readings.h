#pragma once

// What the detectors take from an accelerometer reading.

#include <cmath>

namespace tamsin {

// A reading with an axis that is not a finite number tells nothing about the device: both
// detectors pass over it, leaving their windows, times and decisions as they were.
inline bool TellsSomething(float x, float y, float z) {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

}  // namespace tamsin
