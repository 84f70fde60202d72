#pragma once

// State of the KDN service shared by its two halves (the port and the key operations), set by
// kdn_init and kept for the app's life.

#include <cstddef>
#include <cstdint>

struct kdn_state {
  uint8_t* key_page = nullptr;  // region 301: plain memory
  uint8_t* kdn = nullptr;       // region 300: the node's registers
  uint8_t* hsi2 = nullptr;      // region 302
  uint8_t* core = nullptr;      // region 303
};

kdn_state& kdn_dev();

inline uint8_t* kdn_area(size_t offset) {
  return kdn_dev().key_page + offset;
}

// Wipes a buffer that held key material.
void kdn_wipe(void* p, size_t len);

// Whether a blob's key-size field is 32; another size is logged.
bool kdn_blob_size_ok(const uint8_t* blob);

// Draws exactly `len` random bytes (with the retry on the alternative source); a short draw is -32.
int32_t kdn_draw(uint8_t* buf, size_t len);
