#pragma once

// State of the SSS driver, shared by its parts (AES engine, key manager, public-key engine), and the
// register accessors they all use.

#include <cstdint>

#include "halden/kernel.h"
#include "hw/mmio.h"

inline constexpr int kSssEngineRegion = 24;
inline constexpr size_t kSssEngineWindowSize = 0x10000;
inline constexpr int kSssKmContextRegion = 25;
inline constexpr size_t kSssKmContextWindowSize = 0x1000;
inline constexpr int kFuseFerroSpareRegion = 23;  // FUSE_FERRO_SPARE
inline constexpr size_t kFuseFerroSpareWindowSize = 0x1000;

inline constexpr size_t kSssDescTableSize = 4096;

struct sss_device {
  bool initialised = false;
  handle_t smc_channel = INVALID_IPC_HANDLE;
  uint8_t* engine = nullptr;
  uint8_t* km_context = nullptr;
  uint8_t* fuse_spare = nullptr;
  alignas(4096) uint8_t desc_table[kSssDescTableSize] = {};
};

sss_device& sss_dev();

// Whether sss_init has succeeded; when not, logs that entry point `entry` found the driver down.
bool sss_ready(const char* entry);

inline uint32_t sss_read32(uint32_t offset) {
  return mmio_read32(sss_dev().engine + offset);
}
inline void sss_write32(uint32_t offset, uint32_t value) {
  mmio_write32(sss_dev().engine + offset, value);
}

// Little-endian words of a byte group, as the AES block's multi-word registers hold them.
inline uint32_t sss_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void sss_put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Writes `len` bytes (a multiple of 4) to consecutive registers from `offset`; reads them back.
void sss_write_words(uint32_t offset, const uint8_t* bytes, size_t len);
void sss_read_words(uint32_t offset, uint8_t* bytes, size_t len);
