#pragma once

// Scenarios of the host simulator: each boots deliverables on the host stand-ins, drives them the way
// their peers would and checks what comes back. A scenario file registers itself with SIM_SCENARIO
// and is added to the build with fw_sim_scenarios(), which names the modules it loads.
//
// Output: a scenario prints through its Report only, in terms a firmware engineer reads without the
// code (output.h: counts, times since the start, names of numbered values; decoded fields rather
// than payload bytes). The apps' own log lines are captured and shown by the simulator itself (on
// failure, or with --verbose); a scenario quotes only those that give the reason of a refusal it
// shows (output.h, log_lines).

#include <cstdarg>
#include <string>
#include <vector>

namespace sim {

// What the apps write to stderr while a scenario runs, captured in a file of the build tree.
class AppLog {
 public:
  bool open(const char* path);
  void begin(const char* scenario);  // stderr goes to the file from here
  std::vector<std::string> take();   // the lines written since the last take
  void end();                        // stderr goes back to the terminal
  size_t held_back() const { return held_back_; }

 private:
  friend class Report;
  std::string partial_;
  int file_ = -1, terminal_ = -1;
  long read_ = 0;
  size_t held_back_ = 0;  // lines a passing scenario did not print
};

class Report {
 public:
  explicit Report(std::string scenario, AppLog* log = nullptr, bool verbose = false)
      : scenario_(std::move(scenario)), log_(log), verbose_(verbose) {}
  // One line of progress, printed under the scenario's name.
  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Records a check; a false one fails the scenario but lets it go on.
  bool check(bool ok, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  int failures() const { return failures_; }
  // Prints the app log lines so far when verbose; once `finished`, all of them if the scenario
  // failed, else how many were held back.
  void print_app_log(bool finished);

 private:
  std::string scenario_;
  AppLog* log_;
  bool verbose_;
  std::vector<std::string> held_back_;
  int failures_ = 0;
};

struct Scenario {
  const char* name;
  const char* summary;
  void (*run)(Report& report);
};

std::vector<Scenario>& scenarios();

struct Registrar {
  explicit Registrar(Scenario s) { scenarios().push_back(s); }
};

}  // namespace sim

#define SIM_SCENARIO(fn, name, summary)                            \
  static void fn(sim::Report& report);                             \
  static const sim::Registrar fn##_registrar{{name, summary, fn}}; \
  static void fn(sim::Report& report)
