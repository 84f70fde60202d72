// The phone OS's log library, as applications include it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum orvik_LogPriority {
  ORVIK_LOG_UNKNOWN = 0,
  ORVIK_LOG_DEFAULT = 1,
  ORVIK_LOG_VERBOSE = 2,
  ORVIK_LOG_DEBUG = 3,
  ORVIK_LOG_INFO = 4,
  ORVIK_LOG_WARN = 5,
  ORVIK_LOG_ERROR = 6,
  ORVIK_LOG_FATAL = 7,
  ORVIK_LOG_SILENT = 8,
} orvik_LogPriority;

// Formats the message like printf and writes it to the log under `tag`. Returns the number of
// bytes written, or a negative value on failure.
int __orvik_log_print(int prio, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
