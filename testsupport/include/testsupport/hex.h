#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// Decodes a hex string (upper or lower case, even length). Returns nullopt on any other character.
std::optional<Bytes> parse_hex(std::string_view hex);
// Like parse_hex, but a malformed string is a test-setup error and aborts.
Bytes from_hex(std::string_view hex);
std::string to_hex(const uint8_t* data, size_t len);
inline std::string to_hex(const Bytes& bytes) {
  return to_hex(bytes.data(), bytes.size());
}

}  // namespace testsupport
