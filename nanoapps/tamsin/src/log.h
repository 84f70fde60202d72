#pragma once

// Log tags and levels of the carried-position nanoapp's log lines.

#include <cstdint>

namespace tamsin {

inline constexpr const char* kTag = "[Tamsin]";
inline constexpr const char* kClientListTag = "[TamsinCL]";
inline constexpr const char* kPositionTag = "[TamsinPD]";

}  // namespace tamsin
