// Logging and assertions of secure apps.

#include "halden/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel_state.h"

using namespace halden::internal;

// Formats each log message, prints it to stderr and, while a kernel exists, appends it to
// Kernel::logs and calls wake() so that threads waiting for log text look again. A failed
// assertion prints its place and aborts the process.
extern "C" void halden_log(const char* tag, int line, const char* fmt, ...) {
  char prefix[128];
  int n = std::snprintf(prefix, sizeof prefix, "%s: %d: ", tag, line);
  std::string text(prefix, n > 0 ? static_cast<size_t>(std::min<int>(n, sizeof prefix - 1)) : 0);
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int len = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (len > 0) {
    std::string body(static_cast<size_t>(len) + 1, '\0');
    std::vsnprintf(body.data(), body.size(), fmt, again);
    body.resize(static_cast<size_t>(len));
    text += body;
  }
  va_end(again);
  std::fputs(text.c_str(), stderr);
  if (!kernel_exists()) return;
  Kernel& k = kernel();
  {
    std::lock_guard<std::mutex> lk(k.log_mu);
    k.logs += text;
  }
  // log_mu is already released here: wait_log's check takes it while mu is held, so nesting the
  // two the other way round could deadlock.
  std::lock_guard<KernelMutex> lk(k.mu);
  k.wake();
}

extern "C" void halden_assert_fail(const char* expr, const char* file, const char* func, int line) {
  std::fprintf(stderr, "Assert fail: %s (%s: %s: %d)\n", expr, file, func, line);
  std::fflush(nullptr);
  std::abort();
}
