/*
 * Models a key ladder driven by register writes: a root key is derived from the HUK and a context,
 * it unwraps a black key into a red key, and the red key is loaded into the AES block. A PRF key
 * takes a shorter path, straight from the HUK to the AES block. Writing the command register runs
 * the whole command before the write returns, so operands and configuration must be in their
 * registers first. Results show only as status bits, since key data reads as zero.
 */
#include "hw/sss/key_manager.h"

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <span>
#include <string>

#include "hw/sss/aes_block.h"
#include "hw/sss/engine.h"

namespace hw::sss {

namespace {

constexpr uint32_t kRegCommand = 0x2000;
constexpr uint32_t kRegStatus = 0x2004;
constexpr uint32_t kRegKeyData = 0x2080;
constexpr uint32_t kRegPrfValue = 0x20A0;
constexpr uint32_t kRegContext = 0x2100;
constexpr uint32_t kRegContextLen = 0x2140;
constexpr uint32_t kRegConfig = 0x2200;
constexpr uint32_t kRegStart = 0x2800;

constexpr uint32_t kStDone = 1u << 0;
constexpr uint32_t kStRedRefused = 1u << 1;
constexpr uint32_t kStImportRefused = 1u << 3;
constexpr uint32_t kStBusy = 1u << 4;
constexpr uint32_t kStKeyHeld = 1u << 5;
constexpr uint32_t kStRootRefused = (1u << 9) | (1u << 10);
// The bits software may clear by writing 1. Busy and key-held are left out because read() works
// them out afresh each time.
constexpr uint32_t kEventBits = kStDone | kStRedRefused | kStImportRefused | kStRootRefused;

constexpr uint32_t kCfg3 = 1u << 3, kCfg5 = 1u << 5, kCfg6 = 1u << 6;
constexpr uint8_t kBlackKeyHeader[8] = {'S', 'S', 'B', 'K', 0x01, 0x00, 0x20, 0x00};
constexpr size_t kContextLen = 60;

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

std::array<uint8_t, 32> root_key_for(const uint8_t huk[32], const uint8_t context[kContextLen]) {
  return km_kdf(huk, "sss root key", context, kContextLen);
}

// AES key wrap adds an 8-byte integrity block, so 32 bytes wrap to 40 and 40 unwrap to 32.
// Unwrapping under the wrong key fails that integrity check and returns false.
bool key_wrap(const uint8_t kek[32], const uint8_t* in, size_t in_len, uint8_t* out, bool unwrap) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  size_t want = unwrap ? in_len - 8 : in_len + 8;
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_wrap(), nullptr, kek, nullptr, unwrap ? 0 : 1) == 1 &&
            EVP_CipherUpdate(ctx, out, &n, in, int(in_len)) == 1 &&
            EVP_CipherFinal_ex(ctx, out + n, &m) == 1 && size_t(n + m) == want;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

// One HMAC-SHA-256 output is exactly the 256 bits requested, so the counter stays at 1 and there
// is no loop. For the root key the message is 4 + 12 + 1 + 60 + 4 = 81 bytes. The differing labels
// keep root and PRF keys apart under the same HUK.
std::array<uint8_t, 32> km_kdf(const uint8_t huk[32], const char* label, const uint8_t* context,
                               size_t context_len) {
  std::vector<uint8_t> msg(4);
  put_be32(msg.data(), 1);
  msg.insert(msg.end(), label, label + std::strlen(label));
  msg.push_back(0);
  msg.insert(msg.end(), context, context + context_len);
  msg.resize(msg.size() + 4);
  put_be32(msg.data() + msg.size() - 4, 256);
  std::array<uint8_t, 32> out{};
  unsigned int out_len = 0;
  HMAC(EVP_sha256(), huk, 32, msg.data(), msg.size(), out.data(), &out_len);
  OPENSSL_cleanse(msg.data(), msg.size());
  return out;
}

std::array<uint8_t, 32> default_huk() {
  std::array<uint8_t, 32> huk{};
  for (size_t i = 0; i < huk.size(); ++i) huk[i] = uint8_t(0xA0 + i);
  return huk;
}

// Mirrors derive_root() and import_black() from the other side. Context words 2 to 14 are taken as
// zero, so the import succeeds only if those context registers are zero too.
std::array<uint8_t, 48> make_black_key(const std::array<uint8_t, 32>& huk, uint32_t context_word0,
                                       uint32_t context_word1, const std::array<uint8_t, 32>& red_key) {
  uint8_t context[kContextLen] = {};
  // Little-endian, as derive_root() reads the registers: 0x11223344 becomes 44 33 22 11.
  for (int b = 0; b < 4; ++b) {
    context[b] = uint8_t(context_word0 >> (8 * b));
    context[4 + b] = uint8_t(context_word1 >> (8 * b));
  }
  std::array<uint8_t, 32> rk = root_key_for(huk.data(), context);
  std::array<uint8_t, 48> black{};
  std::memcpy(black.data(), kBlackKeyHeader, sizeof kBlackKeyHeader);
  key_wrap(rk.data(), red_key.data(), red_key.size(), black.data() + 8, false);
  OPENSSL_cleanse(rk.data(), rk.size());
  return black;
}

// The manager's registers: the status register holds the event bits (write 1 to clear); its state
// bits are the model's; the key data reads as zero.
static std::span<const hw::Register> km_registers() {
  // Static because the returned span points into this vector, which must outlive the call.
  static const std::vector<hw::Register> layout = [] {
    std::vector<hw::Register> regs = {{kRegCommand, "command"},
                                      {kRegStatus, "status", 0, 0, kEventBits},
                                      {kRegContextLen, "context length"},
                                      {kRegConfig, "configuration"},
                                      {kRegStart, "start"}};
    for (uint32_t i = 0; i < 16; ++i) regs.push_back({kRegKeyData + 4 * i, "key data"});
    for (uint32_t i = 0; i < 15; ++i) regs.push_back({kRegContext + 4 * i, "root-key context"});
    return regs;
  }();
  return layout;
}

KeyManager::KeyManager(Engine& engine, AesBlock& aes)
    : engine_(engine), aes_(aes), regs_(km_registers()), huk_(default_huk()) {
  // The engine keeps this pointer, so the manager must stay alive and in place while the engine is
  // in use.
  engine.attach(kWindowFirst, kWindowSize, this);
}

uint32_t KeyManager::read(uint32_t offset) {
  if (!regs_.find(offset)) {
    engine_.report_misuse("key manager: read of unknown register " + hex(offset));
    return 0;
  }
  if (offset == kRegStatus) {
    uint32_t st = regs_.get(kRegStatus);
    if (knobs_.stuck_busy) st |= kStBusy;
    if (aes_.holds_internal_key()) st |= kStKeyHeld;
    return st;
  }
  // Unknown offsets were turned away above, so this range matches just the sixteen key data words.
  if (offset >= kRegKeyData && offset < kRegContext) return 0;  // key data is write-only
  return regs_.get(offset);
}

void KeyManager::write(uint32_t offset, uint32_t value) {
  if (!regs_.write(offset, value)) {
    engine_.report_misuse("key manager: write of unknown register " + hex(offset));
    return;
  }
  // The value is already stored when the command runs; run() takes its other inputs from the
  // registers.
  if (offset == kRegCommand) run(value);
}

// The value occupies key data words 8 to 15. Words 8 to 11 also hold the tail of a black key, so
// it must be written after an import has run, not before.
std::array<uint8_t, 32> KeyManager::prf_key() {
  uint8_t value[32];
  for (uint32_t i = 0; i < 8; ++i) put_be32(value + 4 * i, regs_.get(kRegPrfValue + 4 * i));
  std::array<uint8_t, 32> key = km_kdf(huk_.data(), "sss prf key", value, sizeof value);
  OPENSSL_cleanse(value, sizeof value);
  return key;
}

bool KeyManager::derive_root() {
  uint32_t cfg = regs_.get(kRegConfig);
  // Only bits 3, 5 and 6 of the configuration are judged: 0x48 passes, 0x68 fails because bit 5 is
  // set, and other bits are ignored.
  if (!(regs_.get(kRegStart) & 1) || (cfg & (kCfg3 | kCfg5 | kCfg6)) != (kCfg3 | kCfg6) ||
      regs_.get(kRegContextLen) != kContextLen) {
    engine_.report_misuse("key manager: root-key derivation without its set-up");
    return false;
  }
  uint8_t context[kContextLen];
  for (uint32_t i = 0; i < kContextLen / 4; ++i) {
    uint32_t w = regs_.get(kRegContext + 4 * i);
    // Context words unpack little-endian, unlike the key data words, which are big-endian.
    // Swapping the order would yield a different root key.
    for (int b = 0; b < 4; ++b) context[4 * i + b] = uint8_t(w >> (8 * b));
  }
  root_key_ = root_key_for(huk_.data(), context);
  OPENSSL_cleanse(context, sizeof context);
  return true;
}

bool KeyManager::import_black() {
  if (!root_key_) return false;
  uint8_t black[48];
  for (uint32_t i = 0; i < 12; ++i) put_be32(black + 4 * i, regs_.get(kRegKeyData + 4 * i));
  std::array<uint8_t, 32> red{};
  // The header is compared first, then the 40 bytes after it are unwrapped. The red key is stored
  // only if both steps succeed.
  bool ok = std::memcmp(black, kBlackKeyHeader, sizeof kBlackKeyHeader) == 0 &&
            key_wrap(root_key_->data(), black + 8, 40, red.data(), true);
  if (ok) red_key_ = red;
  OPENSSL_cleanse(red.data(), red.size());
  OPENSSL_cleanse(black, sizeof black);
  return ok;
}

void KeyManager::run(uint32_t command) {
  commands_.push_back(command);
  if (knobs_.stuck_busy) {
    engine_.report_misuse("key manager: command written while busy");
    return;
  }
  Response response = Response::normal;
  auto knob = knobs_.commands.find(command);
  // Runs are counted only while a knob exists for the command. With after = 2, counts 0 and 1
  // behave normally and the third run gets the knob's response.
  if (knob != knobs_.commands.end() && runs_[command]++ >= knob->second.after)
    response = knob->second.response;
  // A command that never reports leaves no trace, except the PRF key load, whose key arrives late.
  if (response == Response::never_done && command != kKmCmdLoadPrfKey) return;

  // Event bits accumulate: no command clears those left by an earlier one, so software must clear
  // them before it can tell a new result from an old one.
  switch (command) {
    case kKmCmdDeriveRoot:
      // Dropped before the attempt, so a refused derivation leaves no root key and later imports
      // are refused. An already imported red key is kept.
      root_key_.reset();
      if (response == Response::refuse || !derive_root()) {
        regs_.set_bits(kRegStatus, kStRootRefused);
      } else {
        regs_.set_bits(kRegStatus, kStDone);
      }
      break;
    case kKmCmdImportBlack:
      red_key_.reset();
      // Done is set even when the import is refused, so done alone does not mean success; bit 3
      // must be checked as well.
      regs_.set_bits(kRegStatus, kStDone);
      if (response == Response::refuse || !import_black()) regs_.set_bits(kRegStatus, kStImportRefused);
      break;
    case kKmCmdLoadRed:
      // A refusal sets no done bit and leaves whatever key the AES block already held.
      if (response == Response::refuse || !red_key_) {
        regs_.set_bits(kRegStatus, kStRedRefused);
      } else {
        if (response != Response::done_without_key) aes_.load_internal_key(red_key_->data());
        regs_.set_bits(kRegStatus, kStDone);
      }
      break;
    case kKmCmdLoadPrfKey: {
      uint32_t cfg = regs_.get(kRegConfig);
      bool set_up = (regs_.get(kRegStart) & 1) && (cfg & (kCfg3 | kCfg5 | kCfg6)) == 0;
      if (!set_up) engine_.report_misuse("key manager: PRF key load without its set-up");
      // Without its set-up the command loads nothing but still reports done; the key-held status
      // bit tells whether the AES block has a key.
      if (set_up && response != Response::refuse) {
        std::array<uint8_t, 32> key = prf_key();
        aes_.load_internal_key(key.data());
        OPENSSL_cleanse(key.data(), key.size());
      }
      if (response != Response::never_done) regs_.set_bits(kRegStatus, kStDone);
      break;
    }
    case kKmCmdDestroy:
      // The refusing knob keeps the AES block's key but still drops the red key and reports done.
      // The root key survives in either case, so another black key can be imported without a new
      // derivation.
      if (response != Response::refuse) aes_.clear_internal_key();
      red_key_.reset();
      regs_.set_bits(kRegStatus, kStDone);
      break;
    default:
      engine_.report_misuse("key manager: unknown command " + hex(command));
  }
}

}  // namespace hw::sss
