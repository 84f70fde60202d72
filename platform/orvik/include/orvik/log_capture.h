// Test side of the host log library. Every line __orvik_log_print writes goes to the standard
// error stream as "<priority> <tag>: <text>\n"; a test can also see each line through a hook and
// keeps the lines written since the last orvik_log_take().
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*orvik_log_hook)(int prio, const char* tag, const char* text, void* context);

// Installs (or with NULL removes) the hook; it runs on the logging thread after the line is kept.
void orvik_log_set_hook(orvik_log_hook hook, void* context);

// Stops (0) or restarts (non-zero) the copy on the standard error stream.
void orvik_log_set_stderr(int enabled);

// Moves the kept lines, each "<priority> <tag>: <text>", into a malloc'd array of malloc'd strings
// (free each and the array). Returns the count; *out_lines is NULL when there are none.
size_t orvik_log_take(char*** out_lines);

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace orvik_log {
// The kept lines, taken.
std::vector<std::string> take();
}  // namespace orvik_log
#endif
