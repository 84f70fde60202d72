// Host simulator: `sim --list` names the scenarios, `sim` runs all of them, `sim NAME...` runs some.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "scenario.h"

namespace sim {

std::vector<Scenario>& scenarios() {
  static std::vector<Scenario> all;
  return all;
}

void Report::note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::printf("  [%s] ", scenario_.c_str());
  std::vprintf(fmt, ap);
  std::printf("\n");
  va_end(ap);
}

bool Report::check(bool ok, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::printf("  [%s] %s: ", scenario_.c_str(), ok ? "ok" : "FAILED");
  std::vprintf(fmt, ap);
  std::printf("\n");
  va_end(ap);
  if (!ok) ++failures_;
  return ok;
}

}  // namespace sim

namespace {

int usage() {
  std::fprintf(stderr, "usage: sim [--list | SCENARIO...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto& all = sim::scenarios();
  std::sort(all.begin(), all.end(),
            [](const sim::Scenario& a, const sim::Scenario& b) { return std::strcmp(a.name, b.name) < 0; });

  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const auto& s : all) std::printf("%-24s %s\n", s.name, s.summary);
    return 0;
  }
  std::vector<const sim::Scenario*> chosen;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') return usage();
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const sim::Scenario& s) { return std::strcmp(s.name, argv[i]) == 0; });
    if (it == all.end()) {
      std::fprintf(stderr, "sim: no scenario named \"%s\" (sim --list names them)\n", argv[i]);
      return 2;
    }
    chosen.push_back(&*it);
  }
  if (argc == 1)
    for (const auto& s : all) chosen.push_back(&s);

  int passed = 0, failed = 0;
  for (const sim::Scenario* s : chosen) {
    std::printf("scenario %s: %s\n", s->name, s->summary);
    std::fflush(stdout);
    sim::Report report(s->name);
    s->run(report);
    if (report.failures() == 0) {
      ++passed;
      std::printf("scenario %s: passed\n", s->name);
    } else {
      ++failed;
      std::printf("scenario %s: FAILED (%d checks)\n", s->name, report.failures());
    }
    std::fflush(stdout);
  }
  std::printf("sim: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
