#pragma once

// The engine firmware's hash commands (parameter 2 and 3 are 0 for all; window words as the driver
// sees them, word 4 at 0x2010):
//   0x13101 / 0x23101 / 0x33101  SHA-256 start (p1 0x4300; w4 total length), update (the next 960
//            bytes from w4), finish (the remaining 0 to 960 bytes from w4; the digest at w4)
//   0x13201 / 0x23201 / 0x33201  the same for HMAC-SHA-256 (p1 0x14300); the start also takes w5
//            plain-key length, w6 key selector, w7 descriptor length, the plain key (up to 64 bytes)
//            from w12 or the device-key descriptor (5 to 60 bytes) from w48. Selector 0xCC000001
//            keys with the plain key, 0xCC000004 with derive_device_key(descriptor)
//            (hw/qor_sss/device_key.h). The key is taken at the start: updates overwrite those words.
//   0x13301  SHA-256 of one physical buffer (p1 0x4300; w4 length, w8 0, w9/w10 address low/high,
//            w11 the buffer length, equal to w4)
//   0x23301  SHA-256 of a descriptor list (p1 0x4300; w4 total, w8 0, w9/w10 list address low/high,
//            w11 list size, 16 bytes per entry {control 0, address high, address low, length}; empty
//            entries are skipped; the lengths must add up to w4)
// A success leaves the 32-byte result at w4 and 32 as the result length; no other word changes.
// An update when at most 960 bytes remain, a finish when more remain, and an update or finish of
// the other family than the running start are kErrSequence; parameters out of range
// kErrBadParameter (both misuse). DMA reads go through the physical map: memory neither prepared
// nor registered is a recorded fault and kErrDma. The descriptor list of the last 0x23301 is kept
// for tests, as the engine read it. Knob result_len: when not 0, the result length the finishing and
// DMA commands report instead of 32 (a faulty engine).

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "hw/qor_sss/device_key.h"
#include "hw/qor_sss/mailbox.h"

namespace hw::qor_sss {

inline constexpr uint32_t kHashChunk = 960;
inline constexpr uint32_t kSelectorPlain = 0xCC000001;
inline constexpr uint32_t kSelectorDevice = 0xCC000004;
inline constexpr uint32_t kSelectorKey48 = 0xCC000007;

class HashFirmware {
 public:
  struct Knobs {
    uint32_t result_len = 0;
  };

  HashFirmware(Mailbox& mailbox, const DeviceSecret& secret);
  ~HashFirmware();

  Knobs& knobs() { return knobs_; }

  // The words of the descriptor list the last list hash read, 4 per entry.
  std::vector<uint32_t> last_list() const;

 private:
  enum class Stream { none, sha256, hmac };

  Outcome start(FirmwareCall& call, Stream kind);
  Outcome update(FirmwareCall& call, Stream kind);
  Outcome finish(FirmwareCall& call, Stream kind);
  Outcome dma_buffer(FirmwareCall& call);
  Outcome dma_list(FirmwareCall& call);
  Outcome hash_ranges(FirmwareCall& call, const std::vector<std::pair<uint64_t, uint32_t>>& ranges);
  bool check_params(FirmwareCall& call, uint32_t p1) const;
  bool absorb(const uint8_t* data, size_t len);
  Outcome put_result(FirmwareCall& call);
  Outcome reported(uint32_t result_len) const;

  Mailbox& mailbox_;
  Knobs knobs_;
  const DeviceSecret& secret_;
  std::vector<uint32_t> last_list_;
  Stream stream_ = Stream::none;
  uint64_t total_ = 0, consumed_ = 0;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md_;
  std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> mac_;
};

}  // namespace hw::qor_sss
