// The OTP library's secure-JTAG key hash, served from a test value.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sjtag_rig.h"

namespace sjtag_test {
std::array<uint8_t, 64>& otp_sjtag_key_hash() {
  static std::array<uint8_t, 64> hash{};
  return hash;
}
}  // namespace sjtag_test

int otp_get_sjtag_pub_key_hash(uint32_t* hash, size_t size) {
  if (size < sjtag_test::otp_sjtag_key_hash().size()) return ERR_INVALID_ARGS;
  std::memcpy(hash, sjtag_test::otp_sjtag_key_hash().data(), sjtag_test::otp_sjtag_key_hash().size());
  return static_cast<int>(sjtag_test::otp_sjtag_key_hash().size());
}
