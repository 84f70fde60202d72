/*
 * Creates the file that one run logs to and tidies the directory around it. start_run_log() claims
 * a name by creating the file, then removes surplus older runs and last points the latest link at
 * the new file. Processes share nothing here but the directory, so exclusive creation and rename,
 * not locks, keep simultaneous runs apart.
 */
#include "run_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

namespace sim {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "run-";
constexpr const char* kSuffix = ".txt";

// "run-20240501-123005.123456-4711.txt": names sort in the order the runs started.
std::string run_file_name() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  char name[96];
  std::snprintf(name, sizeof name, "%s%s.%06ld-%d%s", kPrefix, stamp, micros, static_cast<int>(::getpid()),
                kSuffix);
  return name;
}

// The length test keeps prefix and suffix from overlapping and asks for at least one character
// between them. latest.txt fails the prefix test, so the cleanup leaves the link alone.
bool is_run_file(const std::string& name) {
  return name.size() > std::strlen(kPrefix) + std::strlen(kSuffix) && name.rfind(kPrefix, 0) == 0 &&
         name.compare(name.size() - std::strlen(kSuffix), std::string::npos, kSuffix) == 0;
}

// Points the latest link at `name`, replacing the old link in one step.
std::string link_latest(const fs::path& dir, const std::string& name) {
  const fs::path link = dir / kLatestRunLog;
  // The staged link lies in the same directory, so rename() can replace the old one atomically,
  // and it carries the process id, so runs at once do not share it. A leftover under that name is
  // removed first, as create_symlink would fail on it.
  const fs::path staged = dir / (std::string(kLatestRunLog) + "." + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove(staged, ec);
  fs::create_symlink(name, staged, ec);
  if (!ec) fs::rename(staged, link, ec);
  return ec ? "cannot link " + link.string() + ": " + ec.message() : "";
}

void remove_oldest(const fs::path& dir, const std::string& own) {
  std::vector<std::string> runs;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (is_run_file(name) && name != own) runs.push_back(name);
  }
  std::sort(runs.begin(), runs.end());
  const size_t others_kept = kKeptRuns - 1;
  // Adding on the left avoids an unsigned underflow when there are fewer than nine others. With 12
  // others, i runs over 0, 1 and 2, which leaves nine and this run's own file.
  for (size_t i = 0; i + others_kept < runs.size(); ++i) fs::remove(dir / runs[i], ec);
}

}  // namespace

RunLog start_run_log(const std::string& dir_name) {
  const fs::path dir(dir_name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return {"", "cannot create " + dir_name + ": " + ec.message()};
  // Two runs that start in the same microsecond get different names by their process ids; a name
  // taken all the same (a reused id) is tried again with a later time.
  std::string name;
  for (int tries = 0; tries < 100 && name.empty(); ++tries) {
    const std::string candidate = run_file_name();
    // O_EXCL makes the call fail with EEXIST if the name is taken, so creating the file and
    // claiming its name are one step.
    const int fd = ::open((dir / candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      name = candidate;
    } else if (errno != EEXIST) {
      return {"", "cannot write " + (dir / candidate).string() + ": " + std::strerror(errno)};
    }
  }
  if (name.empty()) return {"", "no free file name in " + dir_name};
  remove_oldest(dir, name);
  return {(dir / name).string(), link_latest(dir, name)};
}

}  // namespace sim
