#pragma once

// Where each run of the simulator keeps the apps' log lines: a file of its own in a log directory
// ("run-<local time>-<process id>.txt"), so that no run overwrites another's, a symbolic link
// "latest.txt" to the newest run's file, and only the newest kKeptRuns files, so that the directory
// does not grow without end. Runs at once each get their own file.
//
//   sim::RunLog run = sim::start_run_log("build/default/sim/app-logs");
//   if (!run.error.empty()) ...;  // run.path is the file to write

#include <cstddef>
#include <string>

namespace sim {

inline constexpr size_t kKeptRuns = 10;
inline constexpr const char* kLatestRunLog = "latest.txt";

struct RunLog {
  std::string path;   // the new, empty file of this run
  std::string error;  // why there is none
};

// Creates the directory when missing, a new file for this run and the latest link to it, and
// removes the oldest run files beyond kKeptRuns (this run's own counted).
RunLog start_run_log(const std::string& dir);

}  // namespace sim
