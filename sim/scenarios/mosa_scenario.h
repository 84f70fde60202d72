// Helpers of the scenarios that drive a nanoapp in the Mosa runtime.
#ifndef SIM_SCENARIOS_MOSA_SCENARIO_H
#define SIM_SCENARIOS_MOSA_SCENARIO_H

#include <cstdint>
#include <string>

#include "mosa/runtime.h"
#include "output.h"
#include "scenario.h"

// Loads the nanoapp module at `path`; a failure is reported as a failed check and gives 0.
inline uint32_t LoadNanoapp(sim::Report& report, mosa::Runtime& runtime, const char* name, const char* path) {
  const uint32_t instance = runtime.Load(path);
  const std::string error = runtime.LastLoadError();
  report.check(instance != 0, "%s loads%s%s", name, error.empty() ? "" : ": ", error.c_str());
  return instance;
}

#endif  // SIM_SCENARIOS_MOSA_SCENARIO_H
