#pragma once

// Log tags of the health nanoapp; each fills the first %s of its component's log lines.

namespace health {

inline constexpr const char* kTag = "[HEALTH]";
inline constexpr const char* kSoundDetectionTag = "[SOUND_DETECTION]";
inline constexpr const char* kGlimmetTag = "[Glimmet]";

}  // namespace health
