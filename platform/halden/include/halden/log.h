#pragma once

// Logging and assertions of secure apps.
//
// A source file defines LOG_TAG before including this header, then:
//   HALDEN_LOG("failed (%d) to init sss device\n", rc);
// writes "<tag>: <line>: failed (-42) to init sss device\n" to the standard error stream (and to the
// log of the running world, which tests read with World::logs()).
//   HALDEN_ASSERT(rc == 0);
// prints "Assert fail: rc == 0 (<file>: <function>: <line>)\n", flushes every stream and aborts.
// Assertions guard programming errors, never input.

#ifdef __cplusplus
extern "C" {
#endif

void halden_log(const char* tag, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
[[noreturn]] void halden_assert_fail(const char* expr, const char* file, const char* func, int line);

#ifdef __cplusplus
}
#endif

#define HALDEN_LOG(...) halden_log(LOG_TAG, __LINE__, __VA_ARGS__)
#define HALDEN_ASSERT(expr) ((expr) ? (void)0 : halden_assert_fail(#expr, __FILE__, __func__, __LINE__))
