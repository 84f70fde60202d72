/*
 * Converts between bytes and hex text; parse_hex does the checking, and from_hex turns its failure
 * into a message on stderr and an abort.
 */
#include "testsupport/hex.h"

#include <cstdio>
#include <cstdlib>

namespace testsupport {

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Bytes> parse_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  // An empty string passes the length test and yields an empty vector, not nullopt.
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]);
    int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a5" gives 10 << 4 | 5 = 165.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Bytes from_hex(std::string_view hex) {
  auto bytes = parse_hex(hex);
  if (!bytes) {
    std::fprintf(stderr, "testsupport: malformed hex string \"%.*s\"\n", static_cast<int>(hex.size()),
                 hex.data());
    std::abort();
  }
  return *bytes;
}

std::string to_hex(const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xf]);
  }
  return out;
}

}  // namespace testsupport
