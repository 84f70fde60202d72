#pragma once

// The entry calls of the Brenn chip client library, for the key service. The first call makes the
// library's one client object and opens its channel to the chip's proxy; a failed first open is
// never retried, so every later call fails too.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Asks the verified-boot app whether the chip is in its production state. Returns 0 with the flag
// in `*out_production`, or -1 with `*out_production` untouched.
int brenn_is_production(bool* out_production);

// Hands `key` (the keystore KAK) to the keystore app. Returns 0 when the app accepted it, -1
// otherwise. The library's copies of the key are wiped before they are released.
int brenn_set_kak(const uint8_t* key, size_t key_len);

#ifdef __cplusplus
}
#endif
