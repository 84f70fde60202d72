#pragma once

// Secure-OS status codes: 0 for success (or a byte count where a call says so), a negative code on
// failure. Error values travel inside pointers too (IS_ERR / PTR_ERR), as hipc_hset_create does.

#include <stdint.h>

#define NO_ERROR 0
#define ERR_GENERIC (-1)
#define ERR_NOT_FOUND (-2)
#define ERR_NOT_READY (-3)
#define ERR_NO_MSG (-4)  // get_msg on a channel with no message queued
#define ERR_NO_MEMORY (-5)
#define ERR_ALREADY_STARTED (-6)
#define ERR_NOT_VALID (-7)
#define ERR_INVALID_ARGS (-8)
#define ERR_NOT_ENOUGH_BUFFER (-9)
#define ERR_TIMED_OUT (-13)
#define ERR_ALREADY_EXISTS (-14)  // port_create with a name already taken
#define ERR_CHANNEL_CLOSED (-15)  // the peer hung up
#define ERR_NOT_ALLOWED (-17)
#define ERR_IO (-20)
#define ERR_NOT_SUPPORTED (-24)
#define ERR_TOO_BIG (-25)    // message above the port's maximum size
#define ERR_CANCELLED (-26)  // the world is shutting down: every blocking call ends with this
#define ERR_NOT_IMPLEMENTED (-27)
#define ERR_AUTH_FAILED (-28)
#define ERR_BAD_STATE (-31)
#define ERR_BAD_LEN (-32)
#define ERR_BUSY (-33)
#define ERR_RETRY (-37)
#define ERR_TAG_MISMATCH (-40)
#define ERR_MAP_FAILED (-42)

#define MAX_ERRNO 4095

#ifdef __cplusplus
extern "C++" {
inline bool IS_ERR(const void* ptr) {
  return (uintptr_t)ptr >= (uintptr_t)-MAX_ERRNO;
}
inline long PTR_ERR(const void* ptr) {
  return (long)(intptr_t)ptr;
}
inline void* ERR_PTR(long err) {
  return (void*)(intptr_t)err;
}
}
#else
#define IS_ERR(ptr) ((uintptr_t)(ptr) >= (uintptr_t)-MAX_ERRNO)
#define PTR_ERR(ptr) ((long)(intptr_t)(ptr))
#define ERR_PTR(err) ((void*)(intptr_t)(err))
#endif
