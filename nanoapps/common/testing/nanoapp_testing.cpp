#include "nanoapp_testing.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nanoapp_testing {

void ExpectCleanUnload(mosa::Runtime& runtime, uint32_t instance) {
  if (runtime.IsLoaded(instance)) {
    const mosa::UnloadReport report = runtime.Unload(instance);
    EXPECT_TRUE(report.ok) << report.leaked_blocks << " blocks left";
    EXPECT_TRUE(report.released.empty()) << "left on: " << report.released.front();
  }
  EXPECT_TRUE(runtime.Errors().empty()) << runtime.Errors().front();
}

bool LogContains(const mosa::Runtime& runtime, const std::string& fragment) {
  for (const mosa::LogLine& line : runtime.Logs()) {
    if (line.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace nanoapp_testing
