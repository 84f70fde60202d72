#pragma once

// Model of the OTP read-only block (a 64 KiB window): plain read-only memory whose words the test
// sets. A driver's write is a fault (hw::MemoryDevice with read_only).
//   byte 0        product word
//   bytes 4, 8    device-identity words 1 and 2
//   0xF008, 0xF048 status words
//
// CMake target: `hw_otp`.

#include <cstdint>

#include "hw/mmio.h"

namespace hw::otp {

class OtpReadOnlyBlock : public MemoryDevice {
 public:
  static constexpr uint32_t kSize = 0x10000;
  static constexpr uint32_t kProduct = 0x0;
  static constexpr uint32_t kDeviceId1 = 0x4;
  static constexpr uint32_t kDeviceId2 = 0x8;
  static constexpr uint32_t kStatus1 = 0xF008;
  static constexpr uint32_t kStatus2 = 0xF048;

  OtpReadOnlyBlock() : MemoryDevice("OTP read-only block", kSize, true) {}

  void set_product(uint32_t word) { store32(kProduct, word); }
  void set_device_id(uint32_t word1, uint32_t word2) {
    store32(kDeviceId1, word1);
    store32(kDeviceId2, word2);
  }
  void set_status_words(uint32_t at_f008, uint32_t at_f048) {
    store32(kStatus1, at_f008);
    store32(kStatus2, at_f048);
  }
};

}  // namespace hw::otp
