// Host log library: "<priority> <tag>: <text>" lines on stderr, kept for tests.
#include "orvik/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "orvik/log_capture.h"

namespace {

// Formats each message into one line, keeps it, copies it to stderr if enabled, and then calls the
// hook. The functions share the single object from state(), whose mutex guards every field. Kept
// lines accumulate until a take empties the list.
struct LogState {
  std::mutex mutex;
  std::vector<std::string> kept;
  orvik_log_hook hook = nullptr;
  void* hook_context = nullptr;
  bool to_stderr = true;
};

LogState& state() {
  static LogState* s = new LogState();  // outlives every thread that may still log at exit
  return *s;
}

}  // namespace

extern "C" int __orvik_log_print(int prio, const char* tag, const char* fmt, ...) {
  if (fmt == nullptr) return -1;
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The measuring pass consumes `args`, so the writing pass needs its own copy; each va_list needs
  // its own va_end on every path.
  va_copy(again, args);
  int needed = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return -1;
  }
  std::string text(static_cast<size_t>(needed), '\0');
  // The size passed includes the terminator, which lands on the string's own trailing null.
  std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);

  const char* shown_tag = tag != nullptr ? tag : "";
  std::string line = std::to_string(prio) + " " + shown_tag + ": " + text;
  LogState& s = state();
  orvik_log_hook hook;
  void* context;
  {
    // Keeping and printing under one lock gives both outputs the same order and keeps lines from
    // different threads apart.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.kept.push_back(line);
    hook = s.hook;
    context = s.hook_context;
    if (s.to_stderr) std::fprintf(stderr, "%s\n", line.c_str());
  }
  // Runs after the lock is released, so a hook may itself log or take lines without deadlocking on
  // the mutex.
  if (hook != nullptr) hook(prio, shown_tag, text.c_str(), context);
  // Counts the newline, and is the same whether or not stderr is enabled.
  return static_cast<int>(line.size() + 1);
}

extern "C" void orvik_log_set_hook(orvik_log_hook hook, void* context) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.hook = hook;
  s.hook_context = context;
}

extern "C" void orvik_log_set_stderr(int enabled) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.to_stderr = enabled != 0;
}

namespace orvik_log {
std::vector<std::string> take() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<std::string> out;
  out.swap(s.kept);
  return out;
}
}  // namespace orvik_log

extern "C" size_t orvik_log_take(char*** out_lines) {
  *out_lines = nullptr;
  std::vector<std::string> lines = orvik_log::take();
  if (lines.empty()) return 0;
  char** array = static_cast<char**>(std::calloc(lines.size(), sizeof(char*)));
  if (array == nullptr) return 0;
  for (size_t i = 0; i < lines.size(); ++i) array[i] = strdup(lines[i].c_str());
  *out_lines = array;
  return lines.size();
}
