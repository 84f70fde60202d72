/*
 * Turns numbers into the short texts scenarios print; each function builds its string from its
 * arguments or its name table alone and changes no shared state.
 */
#include "output.h"

#include <cstdio>

namespace sim {

std::string count(uint64_t n, const std::string& noun, const std::string& plural) {
  return std::to_string(n) + " " + (n == 1 ? noun : plural.empty() ? noun + "s" : plural);
}

std::string since_start(int64_t signed_ns, bool millis) {
  // The sign comes off first, so the divisions below see a magnitude: -1'500'000'000 ns with
  // millis gives "-00:01.500".
  if (signed_ns < 0) return "-" + since_start(-signed_ns, millis);
  const uint64_t ns = static_cast<uint64_t>(signed_ns);
  const uint64_t seconds = ns / 1'000'000'000;
  const unsigned long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  char text[32];
  if (h > 0)
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", h, m, s);
  else
    std::snprintf(text, sizeof text, "%02llu:%02llu", m, s);
  std::string out = text;
  if (millis) {
    // Cut, not rounded: 1'999'999'999 ns ends in ".999".
    std::snprintf(text, sizeof text, ".%03llu", static_cast<unsigned long long>(ns / 1'000'000 % 1000));
    out += text;
  }
  return out;
}

std::string NamedValues::operator()(uint64_t value) const {
  if (value < names.size() && names[value] != nullptr) return names[value];
  return "value " + std::to_string(value);
}

}  // namespace sim
