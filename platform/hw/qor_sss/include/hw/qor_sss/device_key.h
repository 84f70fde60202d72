#pragma once

// What the engine firmware does with the key material that never leaves it, as this model defines
// it (the firmware's own constructions are not public; these are standard ones that tests and the
// Python oracles reproduce):
//
// - The chip holds a 32-byte device secret (default_device_secret() on a fresh model).
// - engine_kdf(label, context) is the NIST SP 800-108 counter-mode KDF with HMAC-SHA-256, one block:
//     HMAC-SHA-256(device secret, be32(1) | label | 0x00 | context | be32(256))
// - A device-key descriptor (key selector 0xCC000004, 5 to 60 bytes) names the 32-byte key
//     derive_device_key(descriptor) = engine_kdf("qor sss device key", descriptor)
//   The AES commands use it as the AES-256 key, the HMAC commands as the HMAC-SHA-256 key (and so
//   does HKDF-Expand keyed by a descriptor, which runs on the HMAC commands).
// - A 48-byte key (key selector 0xCC000007) is a 32-byte AES key wrapped by the engine:
//     "QK48" | 01 00 20 00 | AES-256 key wrap (RFC 3394, default IV) of the key under
//     engine_kdf("qor sss key wrapping key", no context)
//   A 48-byte key with another header or whose unwrap fails is refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace hw::qor_sss {

using DeviceSecret = std::array<uint8_t, 32>;
using Key32 = std::array<uint8_t, 32>;
using Key48 = std::array<uint8_t, 48>;

DeviceSecret default_device_secret();

Key32 engine_kdf(const DeviceSecret& secret, const char* label, const uint8_t* context, size_t context_len);
Key32 derive_device_key(const DeviceSecret& secret, const uint8_t* descriptor, size_t len);

std::optional<Key32> unwrap_key48(const DeviceSecret& secret, const uint8_t* key48);
// Test helper: the 48-byte key the engine unwraps to `key`.
Key48 make_key48(const DeviceSecret& secret, const Key32& key);

}  // namespace hw::qor_sss
