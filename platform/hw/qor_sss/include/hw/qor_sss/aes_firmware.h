#pragma once

// The engine firmware's AES commands (window positions as mailbox offsets; parameters 2 and 3 are
// 0):
//   0x14201  start, parameter 1 the mode: 0x201108 GCM encryption, 0x1201108 GCM decryption,
//            0x201208 CMAC. 0x2050 message length, 0x2054 IV length (GCM 1 to 16, CMAC 0),
//            0x2058 0, 0x2060 the IV, 0x2090 tag length (0 to 16), 0x2094 AAD length (GCM up to
//            128, CMAC 0), 0x2098 key selector, 0x20B0 the AAD. The key: selector 0xCC000001 the
//            32 bytes from 0x2010 (AES-256); 0xCC000004 derive_device_key() of the 5 to 60
//            descriptor bytes from 0x2134, their length at 0x209C; 0xCC000007 the 48-byte key from
//            0x2134 (length 48 at 0x209C), unwrapped as hw/qor_sss/device_key.h describes.
//   0x24101  GCM update: exactly 992 input bytes from 0x2010; 992 output bytes there, 992 at 0x2008
//   0x34201  GCM finish: the remaining 0 to 992 bytes from 0x2010, for decryption the expected tag
//            (tag-length bytes) from 0x23F0; the output there and its count at 0x2008; for
//            encryption the tag (tag-length bytes, the first bytes of the full GCM tag) at 0x23F0
//   0x34301  CMAC finish: the whole message (message length, at most 992 bytes) from 0x2010; the
//            AES-256-CMAC tag (tag-length bytes) at 0x23F0 and the tag length at 0x2008
// Error words:
//   kErrAesKey (0x0201100F, which the driver maps to -8): key material the firmware refuses: an
//            unknown selector, a key length out of range, a 48-byte key that does not unwrap
//   kErrAesTag (0x03FF100F, mapped to -7): the tag check of a GCM decryption failed. The finish
//            then writes no output and the operation ends; a decryption with tag length 0 checks
//            nothing.
// An update or finish without its start, an update when at most 992 bytes remain, a finish when
// more remain, and parameters out of range are misuse (kErrSequence, kErrBadParameter; an unknown
// selector or a descriptor length out of range is misuse too).
// Knob result_len: when not 0, the output count the GCM update and finish and the tag length the
// CMAC finish report instead of the real ones (a faulty engine); the bytes written stay the real
// ones.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "hw/qor_sss/device_key.h"
#include "hw/qor_sss/mailbox.h"

namespace hw::qor_sss {

inline constexpr uint32_t kAesChunk = 992;
inline constexpr uint32_t kErrAesKey = 0x0201100F;
inline constexpr uint32_t kErrAesTag = 0x03FF100F;
inline constexpr uint32_t kAesModeGcmEncrypt = 0x201108;
inline constexpr uint32_t kAesModeGcmDecrypt = 0x1201108;
inline constexpr uint32_t kAesModeCmac = 0x201208;

class AesFirmware {
 public:
  struct Knobs {
    uint32_t result_len = 0;
  };

  AesFirmware(Mailbox& mailbox, const DeviceSecret& secret);
  ~AesFirmware();

  Knobs& knobs() { return knobs_; }

 private:
  enum class Op { none, gcm_encrypt, gcm_decrypt, cmac };

  Outcome start(FirmwareCall& call);
  Outcome update(FirmwareCall& call);
  Outcome gcm_finish(FirmwareCall& call);
  Outcome cmac_finish(FirmwareCall& call);
  bool zero_params(FirmwareCall& call) const;
  bool load_key(FirmwareCall& call, uint32_t* error);
  void end();
  Outcome reported(uint32_t result_len) const;

  const DeviceSecret& secret_;
  Knobs knobs_;
  Op op_ = Op::none;
  Key32 key_{};
  uint64_t length_ = 0, consumed_ = 0;
  uint32_t tag_len_ = 0;
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx_;
};

}  // namespace hw::qor_sss
