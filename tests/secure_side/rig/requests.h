#pragma once

// What the clients of the secure side send and read: keyforge's key-service, IECS, keybox and AES
// requests, and the firmware images boardkeeper authenticates. Little-endian throughout.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halden/testing.h"

namespace secure_side {

using Bytes = std::vector<uint8_t>;

inline constexpr const char* kHwkeyPort = "com.orvik.halden.hwkey";
inline constexpr const char* kHwiecsPort = "com.orvik.halden.hwiecs";
inline constexpr const char* kHwkeyboxPort = "com.orvik.halden.hwkeybox";
inline constexpr const char* kHwaesPort = "com.orvik.halden.hwaes";

void put32(Bytes& b, uint32_t v);
// The word at `off`; 0 when the bytes end before it.
uint32_t get32(const Bytes& b, size_t off);
// The bytes from `from` on (none when the message is shorter).
Bytes tail(const Bytes& b, size_t from);
Bytes slice(const Bytes& b, size_t from, size_t len);

// ---- "com.orvik.halden.hwkey" ----

// The key of a slot (command 0); the reply's key follows its 20-byte header.
Bytes keyslot_request(const std::string& slot_id);

// A versioned derivation (command 4); the reply's key follows its 60-byte header, whose word 14
// is the key size and word 5 the rollback version (the current one when -1 was asked).
struct Versioned {
  uint32_t source = 0;  // 0 committed, 1 running
  int32_t version = 0;  // -1: the current version of the source
  bool shared = false;  // options bit 0
  uint32_t key_size = 32;
  Bytes context = {'c', 't', 'x'};
};
Bytes versioned_request(const Versioned& v);
inline constexpr size_t kHwkeyHeader = 20;
inline constexpr size_t kVersionedHeader = 60;

// ---- "com.orvik.halden.hwiecs" and "com.orvik.halden.hwkeybox" ----

// Key fields left empty stand for the device key (private) or the device's public key.
Bytes iecs_seal_request(const std::optional<Bytes>& receiver_public,
                        const std::optional<Bytes>& sender_private, const Bytes& cleartext);
Bytes iecs_open_request(const std::optional<Bytes>& receiver_private,
                        const std::optional<Bytes>& sender_public, const Bytes& cryptogram);
// A successful IECS reply's output, after its 16-byte header.
inline constexpr size_t kIecsReplyHeader = 16;
// Cryptogram fields.
inline constexpr size_t kSenderKeyOffset = 1;
inline constexpr size_t kPublicKeySize = 64;

// KEYBOX_CMD_UNWRAP: a keybox from the built-in sender, opened with the device key.
Bytes keybox_request(const Bytes& keybox);
// The private half of the development deployment's keybox sender, the one KEYBOX_CMD_UNWRAP admits.
extern const Bytes kKeyboxSenderPrivateKey;
// AES-256-GCM of a keybox's content, without additional data: ciphertext then tag.
Bytes seal_content(const Bytes& key, const Bytes& nonce, const Bytes& content);

// ---- "com.orvik.halden.hwaes" ----

// AES-GCM under an opaque token with every argument inside the message; the reply carries the text
// from byte 8 and, when encrypting, the 16-byte tag after it.
Bytes gcm_request(const Bytes& token, bool encrypt, const Bytes& iv, const Bytes& aad, const Bytes& text,
                  const Bytes& tag = {});

// ---- Firmware images for "image-manager-port" ----

// The PEM file of one of the RSA-4096 keys boardkeeper is built to trust ("nmxf", "hux", ...).
std::string trusted_key_pem(const std::string& name);

struct Image {
  Bytes header;  // the 4096-byte header page
  Bytes body;
};
// An image from boardkeeper's independent image builder (tests/oracles/fw_image.py), one
// "name=value" line per field; empty when the builder fails.
Image build_image(const std::vector<std::string>& lines);

}  // namespace secure_side
