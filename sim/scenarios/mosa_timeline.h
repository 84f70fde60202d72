// Plays a nanoapp timeline (see <mosa/timeline.h>) as a simulator scenario. A nanoapp's scenario file
// sim/scenarios/<nanoapp>_*.cpp does, for instance:
//   SIM_SCENARIO(noisegauge_host, "noisegauge-host", "a host client's reports") {
//     PlayMosaTimeline(report, "load noisegauge\nhost noisegauge 0x42 1 0801\nafter 10\n", decoders);
//   }
// and adds itself from its CMakeLists with
//   fw_sim_scenarios(SOURCES ${PROJECT_SOURCE_DIR}/sim/scenarios/<file>.cpp LIBS mosa_runtime
//                    MODULES noisegauge)
#ifndef SIM_SCENARIOS_MOSA_TIMELINE_H
#define SIM_SCENARIOS_MOSA_TIMELINE_H

#include <mosa/timeline.h>

#include "scenario.h"

inline mosa::TimelineOutput MosaOutput(sim::Report& report) {
  return {[&report](const std::string& line) { report.note("%s", line.c_str()); },
          [&report](bool ok, const std::string& what) { report.check(ok, "%s", what.c_str()); }};
}

inline int PlayMosaTimeline(sim::Report& report, const std::string& text,
                            const mosa::MessageDecoders& decoders = {}) {
  return mosa::PlayTimeline(text, MosaOutput(report), decoders);
}

inline int PlayMosaTimelineFile(sim::Report& report, const std::string& path,
                                const mosa::MessageDecoders& decoders = {}) {
  return mosa::PlayTimelineFile(path, MosaOutput(report), decoders);
}

#endif  // SIM_SCENARIOS_MOSA_TIMELINE_H
