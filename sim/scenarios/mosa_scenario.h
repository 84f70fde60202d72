// Helpers of the scenarios that drive a nanoapp in the Mosa runtime.
#ifndef SIM_SCENARIOS_MOSA_SCENARIO_H
#define SIM_SCENARIOS_MOSA_SCENARIO_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "mosa/runtime.h"
#include "scenario.h"

// Loads the nanoapp module at `path`; a failure is reported as a failed check and gives 0.
inline uint32_t LoadNanoapp(sim::Report& report, mosa::Runtime& runtime, const char* name, const char* path) {
  const uint32_t instance = runtime.Load(path);
  report.check(instance != 0, "%s loads %s", name, runtime.LastLoadError().c_str());
  return instance;
}

// Virtual time since the scenario's start as "mm:ss".
inline std::string Clock(uint64_t since_start_ns) {
  char text[16];
  const uint64_t seconds = since_start_ns / 1'000'000'000;
  std::snprintf(text, sizeof(text), "%02llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                static_cast<unsigned long long>(seconds % 60));
  return text;
}

#endif  // SIM_SCENARIOS_MOSA_SCENARIO_H
