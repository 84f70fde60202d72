#pragma once

// Checks and helpers shared by the nanoapps' tests that run a nanoapp in the Mosa runtime.

#include <cstdint>
#include <string>
#include <vector>

#include "mosa/runtime.h"

namespace nanoapp_testing {

// Unloads `instance` if it is still loaded, expecting it to leave no heap block and nothing
// switched on behind; then expects that the runtime saw no misuse.
void ExpectCleanUnload(mosa::Runtime& runtime, uint32_t instance);

// True if some log line contains `fragment`.
bool LogContains(const mosa::Runtime& runtime, const std::string& fragment);

// Every line of `text`, empty ones included.
std::vector<std::string> Lines(const std::string& text);

}  // namespace nanoapp_testing
