// Host simulator: `sim --list` names the scenarios, `sim` runs all of them, `sim NAME...` runs some.
// The apps' own log lines (all that is written to stderr while a scenario runs) go to a file of
// this run in the log directory (run_logs.h), app-logs/ beside the program unless `--log-dir DIR`
// names another: a passing scenario only counts them, a failing one prints them after its checks,
// and `--verbose` prints them among the scenario's lines as they come.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "output.h"
#include "run_logs.h"
#include "scenario.h"

// Where the sanitizers report: kept on the terminal while stderr goes to the log file.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace sim {

// The list is a function-local static, built on the first call, so a Registrar that runs during
// static initialization in another source file finds a constructed vector whatever the order of
// the files.
std::vector<Scenario>& scenarios() {
  static std::vector<Scenario> all;
  return all;
}

// Keeps a duplicate of the terminal's descriptor before begin() puts the file in its place, so
// that end() has something to restore. O_APPEND makes the headers from begin() and the apps' lines
// land at the end of the file, wherever its offset stands.
bool AppLog::open(const char* path) {
  file_ = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  terminal_ = ::dup(STDERR_FILENO);
  if (file_ < 0 || terminal_ < 0) return false;
  // The symbol is weak, so its address is null in a build without a sanitizer runtime and the call
  // is skipped.
  if (__sanitizer_set_report_fd != nullptr)
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(terminal_)));
  return true;
}

void AppLog::begin(const char* scenario) {
  std::fflush(stderr);
  std::string header = "== " + std::string(scenario) + "\n";
  if (::write(file_, header.data(), header.size()) < 0) return;
  read_ = ::lseek(file_, 0, SEEK_END);
  partial_.clear();
  ::dup2(file_, STDERR_FILENO);
}

// Reads on from read_ with pread, which leaves the file offset alone, and cuts the text at
// newlines. An unfinished line waits in partial_: after "a\nb" the result is "a", and once "c\n"
// follows, the next call gives "bc".
std::vector<std::string> AppLog::take() {
  std::fflush(stderr);
  char buf[4096];
  for (ssize_t got; (got = ::pread(file_, buf, sizeof buf, read_)) > 0; read_ += got)
    partial_.append(buf, static_cast<size_t>(got));
  std::vector<std::string> lines;
  for (size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1))
    lines.push_back(partial_.substr(0, end));
  return lines;
}

void AppLog::end() {
  std::fflush(stderr);
  ::dup2(terminal_, STDERR_FILENO);
}

void Report::note(const char* fmt, ...) {
  // Takes in what the apps wrote before this note, so that with --verbose their lines stand above
  // the message they led up to.
  print_app_log(false);
  va_list ap;
  va_start(ap, fmt);
  std::printf("  [%s] ", scenario_.c_str());
  std::vprintf(fmt, ap);
  std::printf("\n");
  va_end(ap);
}

bool Report::check(bool ok, const char* fmt, ...) {
  print_app_log(false);
  va_list ap;
  va_start(ap, fmt);
  std::printf("  [%s] %s: ", scenario_.c_str(), ok ? "ok" : "FAILED");
  std::vprintf(fmt, ap);
  std::printf("\n");
  va_end(ap);
  if (!ok) ++failures_;
  return ok;
}

// Moves new lines from the log into held_back_ on each call, so a late failure can still print
// lines from the scenario's beginning. With --verbose they are printed and cleared at once;
// otherwise the choice waits for the finished call, when failures_ is final.
void Report::print_app_log(bool finished) {
  if (log_ == nullptr) return;
  std::vector<std::string> lines = log_->take();
  held_back_.insert(held_back_.end(), lines.begin(), lines.end());
  const bool show = verbose_ || (finished && failures_ > 0);
  if (show) {
    for (const std::string& line : held_back_)
      std::printf("  [%s]   log | %s\n", scenario_.c_str(), line.c_str());
    held_back_.clear();
  } else if (finished && !held_back_.empty()) {
    std::printf("  [%s] %s held back\n", scenario_.c_str(), count(held_back_.size(), "app log line").c_str());
    // The total is kept in the AppLog because that outlives the Report of a single scenario;
    // main() reads it for its closing hint.
    log_->held_back_ += held_back_.size();
  }
}

}  // namespace sim

namespace {

int usage() {
  std::fprintf(stderr, "usage: sim [--verbose] [--log-dir DIR] [--list | SCENARIO...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto& all = sim::scenarios();
  // Registration order follows static initialization, so sorting gives a stable order for listing
  // and running. It has to come before the loop below, which stores pointers to elements in
  // chosen.
  std::sort(all.begin(), all.end(),
            [](const sim::Scenario& a, const sim::Scenario& b) { return std::strcmp(a.name, b.name) < 0; });

  bool verbose = false, list = false;
  std::string log_dir = SIM_APP_LOG_DIR;
  std::vector<const sim::Scenario*> chosen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
      continue;
    }
    if (std::strcmp(argv[i], "--log-dir") == 0) {
      if (++i == argc) return usage();
      log_dir = argv[i];
      continue;
    }
    if (std::strcmp(argv[i], "--list") == 0) {
      list = true;
      continue;
    }
    if (argv[i][0] == '-') return usage();
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const sim::Scenario& s) { return std::strcmp(s.name, argv[i]) == 0; });
    if (it == all.end()) {
      std::fprintf(stderr, "sim: no scenario named \"%s\" (sim --list names them)\n", argv[i]);
      return 2;
    }
    chosen.push_back(&*it);
  }
  if (list) {
    if (!chosen.empty() || verbose) return usage();
    for (const auto& s : all) std::printf("%-24s %s\n", s.name, s.summary);
    return 0;
  }
  if (chosen.empty())
    for (const auto& s : all) chosen.push_back(&s);

  const sim::RunLog run_log = sim::start_run_log(log_dir);
  if (run_log.path.empty()) {
    std::fprintf(stderr, "sim: %s\n", run_log.error.c_str());
    return 1;
  }
  // A path together with an error means that the file exists but the latest link could not be set:
  // this is a warning, and the run goes on.
  if (!run_log.error.empty()) std::fprintf(stderr, "sim: %s\n", run_log.error.c_str());
  sim::AppLog app_log;
  if (!app_log.open(run_log.path.c_str())) {
    std::fprintf(stderr, "sim: cannot write %s: %s\n", run_log.path.c_str(), std::strerror(errno));
    return 1;
  }
  int passed = 0, failed = 0;
  for (const sim::Scenario* s : chosen) {
    std::printf("scenario %s: %s\n", s->name, s->summary);
    std::fflush(stdout);
    sim::Report report(s->name, &app_log, verbose);
    app_log.begin(s->name);
    s->run(report);
    report.print_app_log(true);
    app_log.end();
    if (report.failures() == 0) {
      ++passed;
      std::printf("scenario %s: passed\n", s->name);
    } else {
      ++failed;
      std::printf("scenario %s: FAILED, %s failed\n", s->name,
                  sim::count(report.failures(), "check").c_str());
    }
    std::fflush(stdout);
  }
  std::printf("sim: %d passed, %d failed\n", passed, failed);
  if (app_log.held_back() > 0)
    std::printf(
        "sim: the app log lines held back are in %s (%s in that directory names the newest run's); "
        "sim --verbose prints them with their scenario\n",
        run_log.path.c_str(), sim::kLatestRunLog);
  return failed == 0 ? 0 : 1;
}
