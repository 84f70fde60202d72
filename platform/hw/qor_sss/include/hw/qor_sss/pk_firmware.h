#pragma once

// The RSA, EC and random-byte commands of the SSS firmware model (hw/qor_sss/mailbox.h), computed
// with OpenSSL. Window positions are word indices (word i at mailbox offset 0x2000 + 4 i).
//
// RSA signature check, parameter 1 the size code 0x23B2 / 0x23B3 / 0x23B4 (2048, 3072, 4096 bits;
// k = 256, 384, 512 bytes):
//   0x11601  load the modulus (k bytes, big-endian, from word 4)
//   0x21601  load the public exponent (a k-byte big-endian field from word 4)
//   0x31601  load the signature (k bytes from word 4)
//   0x41601  check the SHA-256 digest at words 4-11 (word 12 = 32) against the three loads, all
//            made with the same size code; the loads are used up by the check.
// The firmware's padding is RSASSA-PKCS1-v1_5 with the SHA-256 DigestInfo (RFC 8017, 8.2.2): the
// signature (below the modulus) raised to the exponent must equal, byte for byte, the encoding
// 00 01 FF .. FF 00 || DigestInfo || digest built afresh for the digest. A mismatch is the error
// word 0x0AFF500F.
//
// EC, parameter 1 the curve code 0x13 (P-256) or 0x14 (P-384):
//   0x12201 / 0x0F012201  public key X || Y of the private key at word 4 / of the device key
//   0x12301 / 0x0F012301  ECDH (P-256): X of d Q, d at word 4 / the device key, Q = X || Y at word 12
// ECDSA signing (P-256, parameter 1 0x2313):
//   0x11101 / 0x0F011101  hold the signing key at word 4 / the device key, until the next sign
//   0x21101               sign the 32-byte digest at words 4-11: r || s at word 4. The nonce is
//                         RFC 6979's deterministic k (HMAC-SHA-256), so runs repeat.
// Results start at word 4, their length at word 2. A private key outside [1, n - 1], a peer point off
// the curve, a sign without a held key and a curve code other than the command takes are refused
// with kErrBadParameter or kErrSequence.
//
// The device EC key: a fixed P-256 test key, kDeviceEcKey (the knob device_ec_key starts with it).
// The engine has no P-384 device key.
//
// Random bytes: 0x16101, parameter 1 the count n (at most 1008), parameter 2 the source (0 normal,
// 4 the alternative source): n bytes at word 4, the delivered count at word 1 and word 2. Each
// source is a deterministic stream, SHA-256(source byte || 64-bit draw counter || block counter),
// so a test can tell which source bytes came from (random_draws()). The error word 0x450F (asking
// for a retry) is injected with Mailbox::fail_command; knob rng_short_by delivers fewer bytes than
// asked; knob result_len makes the EC and ECDSA commands report a wrong result length (a longer one
// with the result repeated in the bytes after it, as an engine that writes past its result); knob
// rng_script replaces the bytes of the next draws (each entry one draw, cut or
// zero-padded to its count).

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "hw/qor_sss/mailbox.h"

namespace hw::qor_sss {

inline constexpr uint32_t kErrRsaBadSignature = 0x0AFF500F;
inline constexpr uint32_t kErrRngRetry = 0x450F;

// sha256("qor_sss model: device EC key").
inline constexpr std::array<uint8_t, 32> kDeviceEcKey = {
    0x74, 0x63, 0xea, 0xaa, 0x0a, 0x6b, 0x73, 0xde, 0xb1, 0x13, 0x9a, 0xa2, 0x96, 0x9c, 0x1e, 0xb3,
    0x31, 0xde, 0xc8, 0xe2, 0x30, 0x9f, 0x94, 0xc9, 0x65, 0x1a, 0xf1, 0x00, 0x05, 0x95, 0x09, 0x90};

class PkFirmware {
 public:
  struct Knobs {
    std::array<uint8_t, 32> device_ec_key = kDeviceEcKey;
    uint32_t rng_short_by = 0;     // random-byte commands deliver this many bytes fewer than asked
    uint32_t rng_short_draws = 0;  // ... only the next this many of them (0: all)
    std::deque<std::vector<uint8_t>> rng_script;
    uint32_t result_len = 0;  // when not 0, the result length EC and ECDSA commands report (a faulty engine)
  };
  struct RandomDraw {
    uint32_t source;
    std::vector<uint8_t> bytes;
  };

  explicit PkFirmware(Mailbox& mailbox);
  ~PkFirmware();
  PkFirmware(const PkFirmware&) = delete;
  PkFirmware& operator=(const PkFirmware&) = delete;

  Knobs& knobs() { return knobs_; }
  // Every random-byte draw so far (under the mailbox's lock); forgetting them keeps the bytes'
  // streams where they are.
  std::vector<RandomDraw> random_draws() const;
  void clear_random_draws();

 private:
  struct RsaLoads {
    uint32_t code = 0;
    std::vector<uint8_t> modulus, exponent, signature;
  };

  Outcome rsa_load(FirmwareCall& call, std::vector<uint8_t> RsaLoads::*field);
  Outcome rsa_check(FirmwareCall& call);
  Outcome ec_public_key(FirmwareCall& call, bool device);
  Outcome ecdh(FirmwareCall& call, bool device);
  Outcome ecdsa_set_key(FirmwareCall& call, bool device);
  Outcome ecdsa_sign(FirmwareCall& call);
  Outcome random_bytes(FirmwareCall& call);
  // Writes the result from word 4 and reports its length, as knob result_len has it.
  Outcome put_result(FirmwareCall& call, const uint8_t* result, uint32_t len);

  Mailbox& mailbox_;
  Knobs knobs_;
  RsaLoads rsa_;
  bool signing_key_held_ = false;
  std::array<uint8_t, 32> signing_key_{};
  uint64_t draws_ = 0;
  std::vector<RandomDraw> random_draws_;
};

}  // namespace hw::qor_sss
