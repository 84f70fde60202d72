#pragma once

// Checks and helpers shared by the nanoapps' tests that run a nanoapp in the Mosa runtime.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mosa/runtime.h"

namespace nanoapp_testing {

// Unloads `instance` if it is still loaded, expecting it to leave no heap block and nothing
// switched on behind; then expects that the runtime saw no misuse.
void ExpectCleanUnload(mosa::Runtime& runtime, uint32_t instance);

// True if some log line begins with `prefix`: the nanoapp's tag, then the start of the text.
bool LogStartsWith(const mosa::Runtime& runtime, const std::string& prefix);

// Every line of `text`, empty ones included.
std::vector<std::string> Lines(const std::string& text);

// ---- Fuzzers of a loaded nanoapp ----

// A fuzzer's runtime: modules stay loaded for the coverage counters inside them, and every load
// starts from the module's data as a fresh load would (mosa::Options::keep_modules_loaded).
mosa::Options FuzzerOptions();

// Calls `step` for each record {u8 kind, u8 length, length bytes} of a fuzzer's input; the last
// record takes what is left when its length runs past the end.
void ForEachRecord(const uint8_t* data, size_t size,
                   const std::function<void(uint8_t kind, const uint8_t* bytes, size_t length)>& step);

// Unloads `instance`; aborts, naming what was left, unless it leaves no heap block and nothing
// switched on behind and the runtime saw no misuse.
void UnloadCleanOrAbort(mosa::Runtime& runtime, uint32_t instance);

}  // namespace nanoapp_testing
