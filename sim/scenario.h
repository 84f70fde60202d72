#pragma once

// Scenarios of the host simulator: each boots deliverables on the host stand-ins, drives them the way
// their peers would and checks what comes back. A scenario file registers itself with SIM_SCENARIO.

#include <cstdarg>
#include <string>
#include <vector>

namespace sim {

class Report {
 public:
  explicit Report(std::string scenario) : scenario_(std::move(scenario)) {}
  // One line of progress, printed under the scenario's name.
  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Records a check; a false one fails the scenario but lets it go on.
  bool check(bool ok, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  int failures() const { return failures_; }

 private:
  std::string scenario_;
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
