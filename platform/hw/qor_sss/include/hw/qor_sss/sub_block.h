#pragma once

// One sub-block of the SFR block (hw/qor_sss/sfr.h): it claims a set of SFR offsets and runs every
// access to them, under the SFR device's lock (hw::Device::guard()).

#include <cstdint>

namespace hw::qor_sss {

class SfrSubBlock {
 public:
  virtual ~SfrSubBlock() = default;
  virtual bool claims(uint32_t offset) const = 0;
  virtual uint32_t read(uint32_t offset) = 0;
  virtual void write(uint32_t offset, uint32_t value) = 0;
};

}  // namespace hw::qor_sss
