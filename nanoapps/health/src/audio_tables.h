#pragma once

// Constant tables of the audio feature: the analysis window and the Bark value of each FFT bin.

#include <cstddef>

namespace health {

inline constexpr size_t kFrameSize = 372;            // samples per transform
inline constexpr size_t kBarkBins = kFrameSize / 2;  // bins 0..185 with a Bark value

extern const float kHannWindow[kFrameSize];
extern const float kBarkTable[kBarkBins];

}  // namespace health
