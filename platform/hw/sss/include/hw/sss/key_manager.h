#pragma once

// Model of the SSS engine's key manager (engine window offsets 0x2000-0x3FFF).
//
// Registers:
//   0x2000 command; 0x2004 status; 0x2080-0x20BC key data (16 words); 0x2100-0x2138 root-key
//   context (15 words); 0x2140 context length (0x3C); 0x2200 configuration; 0x2800 start (bit 0)
// Status: event bits, write 1 to clear: 0 done, 1 red-key load refused, 3 black-key import
// refused, 9 and 10 root-key derivation refused. State bits, not cleared by writes: 4 busy,
// 5 the AES block holds a key.
//
// Commands and the constructions this model uses for them (the engine's own are not public; these
// are standard ones, and tests reproduce them independently):
//   0x1810 derive the root key. Needs 0x2800 bit 0, 0x2200 bits 3 and 6 set and bit 5 clear,
//          0x2140 = 0x3C. RK = KDF(HUK, "sss root key", context), where KDF(K, label, ctx) is the
//          NIST SP 800-108 counter-mode KDF with HMAC-SHA-256, one 32-byte block:
//          HMAC-SHA-256(K, be32(1) | label | 0x00 | ctx | be32(256)); the context is the 60 bytes
//          of 0x2100-0x2138, each word little-endian.
//   0x2C10 import the black key in 0x2080-0x20AC (twelve words, big-endian: byte 0 of the black
//          key in bits 31..24 of 0x2080). Black key = "SSBK" | 01 00 | 20 00 | AES-256 key wrap
//          (RFC 3394, default IV) of the 32-byte red key under RK: 48 bytes. A wrong header, a
//          failed unwrap or no root key refuses the import.
//   0x0410 load the imported red key into the AES block (refused without one).
//   0x1410 load the PRF key into the AES block: KDF(HUK, "sss prf key", the 32 bytes of
//          0x20A0-0x20BC, words big-endian). Needs 0x2800 bit 0 and 0x2200 bits 3, 5, 6 clear.
//   0x1000 remove the key from the AES block (and drop the imported red key).
// The AES block's MAC mode (control 0x4EA0) is AES-256-CMAC (NIST SP 800-38B) under the loaded key.
// A command written while the manager is busy, an unknown command or unmet preconditions are
// misuses; unmet preconditions also refuse the command.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "hw/regs.h"
#include "hw/sss/block.h"

namespace hw::sss {

class Engine;
class AesBlock;

inline constexpr uint32_t kKmCmdDestroy = 0x1000;
inline constexpr uint32_t kKmCmdLoadPrfKey = 0x1410;
inline constexpr uint32_t kKmCmdDeriveRoot = 0x1810;
inline constexpr uint32_t kKmCmdImportBlack = 0x2C10;
inline constexpr uint32_t kKmCmdLoadRed = 0x0410;

// The key-derivation function of the model, for tests that reproduce it.
std::array<uint8_t, 32> km_kdf(const uint8_t huk[32], const char* label, const uint8_t* context,
                               size_t context_len);

class KeyManager : public Block {
 public:
  static constexpr uint32_t kWindowFirst = 0x2000;
  static constexpr uint32_t kWindowSize = 0x2000;

  // How a command ends.
  enum class Response {
    normal,
    refuse,            // the command's own refusal: root key bits 9/10, import bit 3, red key
                       // bit 1, PRF key done without a key, destroy done with the key still held
    never_done,        // no status bit is ever set (a PRF key load still loads its key)
    done_without_key,  // red key: done, yet the AES block holds no key
  };
  struct CommandKnob {
    Response response = Response::normal;
    uint32_t after = 0;  // runs of the command that still behave normally first
  };
  struct Knobs {
    bool stuck_busy = false;
    std::map<uint32_t, CommandKnob> commands;
  };

  KeyManager(Engine& engine, AesBlock& aes);

  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;

  Knobs& knobs() { return knobs_; }
  void set_huk(const std::array<uint8_t, 32>& huk) { huk_ = huk; }
  const std::array<uint8_t, 32>& huk() const { return huk_; }
  // Commands written so far, in order.
  std::vector<uint32_t> commands() const { return commands_; }

 private:
  void run(uint32_t command);
  bool derive_root();
  bool import_black();
  std::array<uint8_t, 32> prf_key();

  Engine& engine_;
  AesBlock& aes_;
  hw::RegisterBank regs_;
  Knobs knobs_;
  std::array<uint8_t, 32> huk_;
  std::optional<std::array<uint8_t, 32>> root_key_;
  std::optional<std::array<uint8_t, 32>> red_key_;
  std::map<uint32_t, uint32_t> runs_;
  std::vector<uint32_t> commands_;
};

// Test helper: the 48-byte black key that the model imports as `red_key`, for the given HUK and
// the two context words of the key manager's context window.
std::array<uint8_t, 48> make_black_key(const std::array<uint8_t, 32>& huk, uint32_t context_word0,
                                       uint32_t context_word1, const std::array<uint8_t, 32>& red_key);

// The hardware unique key a fresh model holds.
std::array<uint8_t, 32> default_huk();

}  // namespace hw::sss
