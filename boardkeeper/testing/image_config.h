#pragma once

// Fields of the image configuration in a built image's header page, read as the NMX and Hux
// managers lay them out (fwmgr/fwmgr.h), for tests and the simulator.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fwmgr/fwmgr.h"

// The little-endian word at `offset` of the configuration (offsetof a field of nmx_img_config or
// hux_img_config); 0 when the header is too short to hold it.
inline uint32_t image_config_word(std::span<const uint8_t> header, size_t offset) {
  const size_t at = offsetof(fw_img_header, img_cfg) + offset;
  uint32_t word = 0;
  if (header.size() >= at + sizeof word) std::memcpy(&word, header.data() + at, sizeof word);
  return word;
}

// The size of the firmware region the configuration asks for, at one place for both managers.
inline uint32_t image_config_fw_size(std::span<const uint8_t> header) {
  static_assert(offsetof(nmx_img_config, fw_size) == offsetof(hux_img_config, fw_size));
  return image_config_word(header, offsetof(nmx_img_config, fw_size));
}
