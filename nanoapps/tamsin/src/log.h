#pragma once

// Log tags of the carried-position nanoapp's log lines (the first %s of each).

namespace tamsin {

inline constexpr const char* kTag = "[Tamsin]";
inline constexpr const char* kClientListTag = "[TamsinCL]";
inline constexpr const char* kPositionTag = "[TamsinPD]";

}  // namespace tamsin
