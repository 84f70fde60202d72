#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace hw::qor_sss {

// "0x..." for misuse messages of the models in this directory.
inline std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace hw::qor_sss
