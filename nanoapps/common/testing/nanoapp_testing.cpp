/*
 * Helpers for tests and fuzzers that run a nanoapp: they unload it and check what it left on,
 * search its log, split text into lines and cut fuzz input into records. The unload check reports
 * through gtest expectations for tests and through an abort for fuzzers.
 */
#include "nanoapp_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace nanoapp_testing {

void ExpectCleanUnload(mosa::Runtime& runtime, uint32_t instance) {
  if (runtime.IsLoaded(instance)) {
    const mosa::UnloadReport report = runtime.Unload(instance);
    EXPECT_TRUE(report.ok) << report.leaked_blocks << " blocks left";
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(report.released.empty()) << "left on: " << report.released.front();
  }
  EXPECT_TRUE(runtime.Errors().empty()) << runtime.Errors().front();
}

bool LogStartsWith(const mosa::Runtime& runtime, const std::string& prefix) {
  for (const mosa::LogLine& line : runtime.Logs()) {
    if (line.text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

mosa::Options FuzzerOptions() {
  mosa::Options options;
  options.keep_modules_loaded = true;
  return options;
}

void ForEachRecord(const uint8_t* data, size_t size,
                   const std::function<void(uint8_t kind, const uint8_t* bytes, size_t length)>& step) {
  // A record needs its two header bytes, so a lone last byte is dropped. The bytes {1, 2, 10, 11,
  // 5, 9, 12} give kind 1 with two bytes, then kind 5 with one, as min(9, 7 - 4 - 2) is 1.
  for (size_t at = 0; at + 2 <= size;) {
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    step(data[at], data + at + 2, length);
    at += 2 + length;
  }
}

void UnloadCleanOrAbort(mosa::Runtime& runtime, uint32_t instance) {
  const mosa::UnloadReport report = runtime.Unload(instance);
  for (const std::string& item : report.released)
    std::fprintf(stderr, "left on at the unload: %s\n", item.c_str());
  if (report.leaked_blocks != 0)
    std::fprintf(stderr, "%zu heap blocks left at the unload\n", report.leaked_blocks);
  if (!report.ok || !report.released.empty() || !runtime.Errors().empty()) std::abort();
}

}  // namespace nanoapp_testing
