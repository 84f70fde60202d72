#include "hw/sss/aes_block.h"

#include <openssl/cmac.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "hw/phys.h"
#include "hw/sss/engine.h"

namespace hw::sss {

namespace {

constexpr uint32_t kRegDmaControl = 0x014;
constexpr uint32_t kRegDescAddrHigh = 0x030;
constexpr uint32_t kRegDescAddrLow = 0x034;
constexpr uint32_t kRegDescLength = 0x038;
constexpr uint32_t kRegDmaSetup = 0x03C;
constexpr uint32_t kRegIntStatus = 0x18C;
constexpr uint32_t kRegControl = 0x400;
constexpr uint32_t kRegStatus = 0x404;
constexpr uint32_t kRegTextLenLow = 0x408;
constexpr uint32_t kRegTextLenHigh = 0x40C;
constexpr uint32_t kRegDataIn = 0x410;
constexpr uint32_t kRegDataInLast = 0x41C;
constexpr uint32_t kRegTag = 0x420;
constexpr uint32_t kRegCbcIv = 0x430;
constexpr uint32_t kRegGcmIv = 0x440;
constexpr uint32_t kRegKey = 0x480;
constexpr uint32_t kRegAadLenLow = 0x4A0;
constexpr uint32_t kRegAadLenHigh = 0x4A4;

// The block's registers: offset, name, reset value, writable bits, write-1-to-clear bits. Status
// (0x404) and the tag are the model's to set; the key registers read as zero.
constexpr uint32_t kAll = 0xFFFFFFFF;
constexpr hw::Register kAesRegisters[] = {
    {kRegDmaControl, "dma control"},
    {kRegDescAddrHigh, "descriptor table address high"},
    {kRegDescAddrLow, "descriptor table address low"},
    {kRegDescLength, "descriptor table length"},
    {kRegDmaSetup, "dma set-up"},
    {kRegIntStatus, "interrupt status", 0, 0, kAll},
    {kRegControl, "control"},
    {kRegStatus, "status", 0, 0},
    {kRegTextLenLow, "text length low"},
    {kRegTextLenHigh, "text length high"},
    {kRegDataIn, "data in 0"},
    {kRegDataIn + 4, "data in 1"},
    {kRegDataIn + 8, "data in 2"},
    {kRegDataInLast, "data in 3"},
    {kRegTag, "tag 0", 0, 0},
    {kRegTag + 4, "tag 1", 0, 0},
    {kRegTag + 8, "tag 2", 0, 0},
    {kRegTag + 12, "tag 3", 0, 0},
    {kRegCbcIv, "cbc iv 0"},
    {kRegCbcIv + 4, "cbc iv 1"},
    {kRegCbcIv + 8, "cbc iv 2"},
    {kRegCbcIv + 12, "cbc iv 3"},
    {kRegGcmIv, "gcm iv 0"},
    {kRegGcmIv + 4, "gcm iv 1"},
    {kRegGcmIv + 8, "gcm iv 2"},
    {kRegKey, "key 0"},
    {kRegKey + 4, "key 1"},
    {kRegKey + 8, "key 2"},
    {kRegKey + 12, "key 3"},
    {kRegKey + 16, "key 4"},
    {kRegKey + 20, "key 5"},
    {kRegKey + 24, "key 6"},
    {kRegKey + 28, "key 7"},
    {kRegAadLenLow, "aad length low"},
    {kRegAadLenHigh, "aad length high"},
};

constexpr uint32_t kIntDone = 0x01000041;
constexpr uint32_t kStInputWanted = 0x2;
constexpr uint32_t kStBusy = 0x4;
constexpr uint32_t kStResult = 0x8;

constexpr uint32_t kCtrlFixed = 0xF88;
constexpr uint32_t kCtrlSizeMask = 0x30;
constexpr uint32_t kCtrlDecrypt = 0x1;
constexpr uint32_t kCtrlCbc = 0x2;
constexpr uint32_t kCtrlGcm = 0x4004;
constexpr uint32_t kCtrlMac = 0x4EA0;

constexpr uint32_t kDescFlags = 0x40;
constexpr uint32_t kEntrySize = 32;
constexpr uint32_t kTableMax = 4096;

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Segment {
  uint64_t paddr;
  uint32_t size;
};

// Reads the used halves at `half` of the table's entries: one list from entry 0, ended by the
// first zero half; a used half after it or a bad flag word is reported through `bad`.
std::vector<Segment> read_list(const uint8_t* table, uint32_t entries, uint32_t half, std::string* bad) {
  std::vector<Segment> list;
  bool ended = false;
  for (uint32_t e = 0; e < entries; ++e) {
    const uint8_t* p = table + e * kEntrySize + half;
    uint32_t flags = le32(p), hi = le32(p + 4), lo = le32(p + 8), len = le32(p + 12);
    if ((flags | hi | lo | len) == 0) {
      ended = true;
      continue;
    }
    if (ended) *bad = "descriptor half used after the end of its list, entry " + std::to_string(e);
    if (flags != kDescFlags) *bad = "descriptor flags " + hex(flags) + " in entry " + std::to_string(e);
    if (len == 0) *bad = "empty descriptor in entry " + std::to_string(e);
    list.push_back({uint64_t(hi) << 32 | lo, len});
  }
  return list;
}

uint64_t total(const std::vector<Segment>& list) {
  uint64_t sum = 0;
  for (const Segment& s : list) sum += s.size;
  return sum;
}

// Reads the list into `out` a chunk at a time, so that the buffer grows only by memory the map
// gave: a descriptor's length is never trusted with an allocation before its memory is read.
bool gather(const std::vector<Segment>& list, std::vector<uint8_t>& out) {
  constexpr uint64_t kChunk = 0x10000;
  out.clear();
  for (const Segment& s : list) {
    for (uint64_t done = 0; done < s.size;) {
      const size_t n = size_t(std::min(s.size - done, kChunk));
      const size_t at = out.size();
      out.resize(at + n);
      if (!hw::phys_read(s.paddr + done, out.data() + at, n)) return false;
      done += n;
    }
  }
  return true;
}

bool scatter(const std::vector<Segment>& list, const uint8_t* in) {
  for (const Segment& s : list) {
    if (!hw::phys_write(s.paddr, in, s.size)) return false;
    in += s.size;
  }
  return true;
}

// The ciphers, fetched from the provider once for the process: a fetch at every pass costs more
// than the cipher work of a small one.
const EVP_CIPHER* fetched(const char* name) {
  return EVP_CIPHER_fetch(nullptr, name, nullptr);
}
const EVP_CIPHER* cbc_cipher(size_t key_len) {
  static const EVP_CIPHER* const ciphers[] = {fetched("AES-128-CBC"), fetched("AES-192-CBC"),
                                              fetched("AES-256-CBC")};
  return ciphers[key_len == 16 ? 0 : key_len == 24 ? 1 : 2];
}
const EVP_CIPHER* gcm_cipher(size_t key_len) {
  static const EVP_CIPHER* const ciphers[] = {fetched("AES-128-GCM"), fetched("AES-192-GCM"),
                                              fetched("AES-256-GCM")};
  return ciphers[key_len == 16 ? 0 : key_len == 24 ? 1 : 2];
}

// Sets `ctx` up for `cipher`, `key` and `iv`, naming the cipher only when it changes: a context
// kept from pass to pass is re-keyed instead of built again.
bool cipher_init(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv,
                 int enc) {
  const EVP_CIPHER* current = EVP_CIPHER_CTX_get0_cipher(ctx);
  return EVP_CipherInit_ex(ctx, current == cipher ? nullptr : cipher, nullptr, key, iv, enc) == 1;
}

// CBC from `in` to `out` (the same or apart).
bool aes_cbc(EVP_CIPHER_CTX* ctx, const uint8_t* key, size_t key_len, const uint8_t* iv, bool decrypt,
             const uint8_t* in, uint8_t* out, size_t len) {
  int n = 0;
  return cipher_init(ctx, cbc_cipher(key_len), key, iv, decrypt ? 0 : 1) &&
         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, in, int(len)) == 1 &&
         size_t(n) == len;
}

// GCM encryption from `in` to `out` (the same or apart), and the tag of the ciphertext.
bool gcm_seal(EVP_CIPHER_CTX* ctx, const uint8_t* key, size_t key_len, const uint8_t* iv, const uint8_t* aad,
              size_t aad_len, const uint8_t* in, uint8_t* out, size_t len, uint8_t tag[16]) {
  int n = 0;
  return cipher_init(ctx, gcm_cipher(key_len), key, iv, 1) &&
         (aad_len == 0 || EVP_EncryptUpdate(ctx, nullptr, &n, aad, int(aad_len)) == 1) &&
         EVP_EncryptUpdate(ctx, out, &n, in, int(len)) == 1 && EVP_EncryptFinal_ex(ctx, out + n, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
}

// GCM from `in` to `out` (the same or apart); the tag is always the one of the ciphertext.
// Decrypting yields no tag, so the recovered plaintext is sealed again into `scratch` to get it.
bool aes_gcm(EVP_CIPHER_CTX* ctx, const uint8_t* key, size_t key_len, const uint8_t* iv, bool decrypt,
             const uint8_t* aad, size_t aad_len, const uint8_t* in, uint8_t* out, size_t len,
             std::vector<uint8_t>& scratch, uint8_t tag[16]) {
  if (!decrypt) return gcm_seal(ctx, key, key_len, iv, aad, aad_len, in, out, len, tag);
  int n = 0;
  scratch.resize(len);
  return cipher_init(ctx, gcm_cipher(key_len), key, iv, 0) &&
         (aad_len == 0 || EVP_DecryptUpdate(ctx, nullptr, &n, aad, int(aad_len)) == 1) &&
         EVP_DecryptUpdate(ctx, out, &n, in, int(len)) == 1 &&
         gcm_seal(ctx, key, key_len, iv, aad, aad_len, out, scratch.data(), len, tag);
}

bool aes256_cmac(const uint8_t key[32], const uint8_t* msg, size_t len, uint8_t out[16]) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char cipher[] = "AES-256-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0), OSSL_PARAM_construct_end()};
  size_t out_len = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key, 32, params) == 1 && EVP_MAC_update(ctx, msg, len) == 1 &&
            EVP_MAC_final(ctx, out, &out_len, 16) == 1 && out_len == 16;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return ok;
}

}  // namespace

void AesBlock::CipherContextFree::operator()(evp_cipher_ctx_st* ctx) const {
  EVP_CIPHER_CTX_free(ctx);
}

AesBlock::AesBlock(Engine& engine) : engine_(engine), regs_(kAesRegisters), ctx_(EVP_CIPHER_CTX_new()) {
  engine.attach(kWindowFirst, kWindowSize, this);
}

// `len` bytes of consecutive little-endian word registers from `first`.
void AesBlock::read_words(uint32_t first, uint8_t* out, size_t len) const {
  for (size_t i = 0; i < len; ++i) out[i] = uint8_t(regs_.get(first + uint32_t(i / 4 * 4)) >> (8 * (i % 4)));
}

uint32_t AesBlock::status() const {
  uint32_t st = 0;
  if (knobs_.busy || running_) st |= kStBusy;
  if (result_ready_) st |= kStResult;
  if (regs_.get(kRegControl) == kCtrlMac && !knobs_.mac_input_stall && !mac_done_) st |= kStInputWanted;
  return st;
}

uint32_t AesBlock::read(uint32_t offset) {
  if (!regs_.find(offset)) {
    engine_.report_misuse("AES block: read of unknown register " + hex(offset));
    return 0;
  }
  if (offset == kRegStatus) return status();
  if (offset == kRegIntStatus) {
    ++int_polls_;
    return regs_.get(offset) | knobs_.sticky_pending;
  }
  if (offset >= kRegKey && offset < kRegKey + 32) return 0;  // the key registers are write-only
  return regs_.get(offset);
}

void AesBlock::write(uint32_t offset, uint32_t value) {
  const hw::Register* r = regs_.find(offset);
  if (!r) {
    engine_.report_misuse("AES block: write of unknown register " + hex(offset));
    return;
  }
  if (offset == kRegStatus) {
    if (value & kStResult) result_ready_ = false;
    return;
  }
  if (r->writable == 0 && r->w1c == 0) {
    engine_.report_misuse(std::string("AES block: write to the read-only ") + r->name + " register");
    return;
  }
  regs_.write(offset, value);
  switch (offset) {
    case kRegControl:
      mac_message_.clear();
      mac_done_ = false;
      break;
    case kRegDescLength:
      start_pass();
      break;
    case kRegDataInLast:
      if (regs_.get(kRegControl) == kCtrlMac) mac_input();
      break;
    default:
      break;
  }
}

std::array<uint8_t, 32> AesBlock::key_registers() const {
  auto lock = engine_.guard();
  std::array<uint8_t, 32> key{};
  read_words(kRegKey, key.data(), key.size());
  return key;
}

std::array<uint8_t, 16> AesBlock::tag_registers() const {
  auto lock = engine_.guard();
  std::array<uint8_t, 16> tag{};
  read_words(kRegTag, tag.data(), tag.size());
  return tag;
}

void AesBlock::load_internal_key(const uint8_t key[32]) {
  internal_key_.emplace();
  std::memcpy(internal_key_->data(), key, 32);
}

void AesBlock::clear_internal_key() {
  if (internal_key_) OPENSSL_cleanse(internal_key_->data(), internal_key_->size());
  internal_key_.reset();
}

void AesBlock::set_tag(const uint8_t tag[16]) {
  for (uint32_t i = 0; i < 4; ++i) regs_.set(kRegTag + 4 * i, le32(tag + 4 * i));
}

// The key of a pass: the key manager's when it holds one, else the registers by the size code.
bool AesBlock::select_key(uint32_t control, uint8_t key[32], size_t* key_len) {
  if (internal_key_) {
    if ((control & kCtrlSizeMask) != 0x20) {
      engine_.report_misuse("AES block: the key manager's key needs the 256-bit size code");
      return false;
    }
    std::memcpy(key, internal_key_->data(), 32);
    *key_len = 32;
    last_key_source_ = KeySource::key_manager;
    return true;
  }
  uint32_t code = (control & kCtrlSizeMask) >> 4;
  if (code > 2) {
    engine_.report_misuse("AES block: bad key size code");
    return false;
  }
  *key_len = 16 + 8 * code;
  std::array<uint8_t, 32> regs = key_registers();
  std::memcpy(key, regs.data() + (32 - *key_len), *key_len);
  OPENSSL_cleanse(regs.data(), regs.size());
  last_key_source_ = KeySource::registers;
  return true;
}

void AesBlock::start_pass() {
  ++passes_;
  if (knobs_.busy || running_) {
    engine_.report_misuse("AES block: pass started while busy");
    return;
  }
  if (!run_pass()) return;  // a malformed pass never completes
  if (knobs_.never_complete) {
    running_ = true;
  } else {
    regs_.set_bits(kRegIntStatus, kIntDone);
  }
}

bool AesBlock::run_pass() {
  auto fail = [&](const std::string& what) {
    engine_.report_misuse("AES block: " + what);
    return false;
  };
  if (regs_.get(kRegDmaControl) & 0xC) return fail("DMA control bits 2/3 set at start");
  if (regs_.get(kRegDmaSetup) != 0x40) return fail("DMA set-up register not 0x40 at start");
  uint32_t control = regs_.get(kRegControl);
  bool decrypt = control & kCtrlDecrypt;
  uint32_t mode = control & ~(kCtrlDecrypt | kCtrlSizeMask);
  bool gcm = mode == (kCtrlFixed | kCtrlGcm);
  if (!gcm && mode != (kCtrlFixed | kCtrlCbc)) return fail("bad control word " + hex(control));

  uint32_t table_len = regs_.get(kRegDescLength);
  if (table_len == 0 || table_len % kEntrySize != 0 || table_len > kTableMax)
    return fail("bad descriptor table length " + std::to_string(table_len));
  uint64_t table_addr = uint64_t(regs_.get(kRegDescAddrHigh)) << 32 | regs_.get(kRegDescAddrLow);
  uint8_t table[kTableMax];
  if (!hw::phys_read(table_addr, table, table_len)) return fail("descriptor table not readable");
  std::string bad;
  uint32_t entries = table_len / kEntrySize;
  std::vector<Segment> in_list = read_list(table, entries, 0, &bad);
  std::vector<Segment> out_list = read_list(table, entries, 16, &bad);
  if (!bad.empty()) return fail(bad);
  if (std::max(in_list.size(), out_list.size()) != entries) return fail("table longer than its lists");

  uint64_t in_total = total(in_list), out_total = total(out_list);
  uint64_t aad_len = gcm ? (uint64_t(regs_.get(kRegAadLenHigh)) << 32 | regs_.get(kRegAadLenLow)) : 0;
  uint64_t text_len = in_total - aad_len;
  if (aad_len > in_total) return fail("AAD length beyond the input list");
  if (gcm && (uint64_t(regs_.get(kRegTextLenHigh)) << 32 | regs_.get(kRegTextLenLow)) != text_len)
    return fail("text length register disagrees with the input list");
  if (!gcm && text_len % 16 != 0) return fail("CBC text not a multiple of 16");
  if (out_total != text_len) return fail("output list length differs from the text length");

  // The whole input is read before any output is written, so a pass may run in place. A pass
  // whose lists are one range each, with the output on the text or clear of the input, runs on
  // the memory itself instead.
  const uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  if (in_list.size() == 1 && out_list.size() <= 1) {
    in = hw::phys_span(in_list[0].paddr, in_list[0].size, false);
    if (!in) return fail("input not readable");
    out = text_len == 0 ? nullptr : hw::phys_span(out_list[0].paddr, out_list[0].size, true);
    if (text_len != 0 && !out) return fail("output not writable");
    const auto in_at = reinterpret_cast<uintptr_t>(in), out_at = reinterpret_cast<uintptr_t>(out);
    if (out && out_at != in_at + aad_len && out_at < in_at + in_total && in_at < out_at + text_len) {
      in = out = nullptr;  // the output overlaps the input elsewhere than on the text
    }
  }
  if (!in) {
    if (!gather(in_list, data_)) return fail("input not readable");
    in = data_.data();
  }
  const uint8_t* aad = in;
  const uint8_t* text = in + aad_len;
  uint8_t no_text = 0;
  uint8_t* text_out = out ? out : in == data_.data() ? data_.data() + aad_len : &no_text;

  if (!ctx_) return fail("no OpenSSL cipher context");
  uint8_t key[32];
  size_t key_len = 0;
  if (!select_key(control, key, &key_len)) return false;
  bool ok;
  if (gcm) {
    uint8_t iv[12], tag[16];
    read_words(kRegGcmIv, iv, sizeof iv);
    ok =
        aes_gcm(ctx_.get(), key, key_len, iv, decrypt, aad, aad_len, text, text_out, text_len, scratch_, tag);
    if (ok) {
      set_tag(tag);
      result_ready_ = true;
    }
  } else {
    uint8_t iv[16];
    read_words(kRegCbcIv, iv, sizeof iv);
    ok = aes_cbc(ctx_.get(), key, key_len, iv, decrypt, text, text_out, text_len);
  }
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return fail("OpenSSL refused the operation");
  if (!out && !scatter(out_list, text_out)) return fail("output not writable");
  return true;
}

// MAC mode: every write of the fourth data word takes one 16-byte group; after the last group the
// AES-256-CMAC of exactly the programmed length goes to the tag registers.
void AesBlock::mac_input() {
  uint32_t len = regs_.get(kRegTextLenLow);
  if (knobs_.mac_input_stall || mac_done_) {
    engine_.report_misuse("AES block: MAC input while none is wanted");
    return;
  }
  uint8_t group[16];
  read_words(kRegDataIn, group, sizeof group);
  mac_message_.insert(mac_message_.end(), group, group + sizeof group);
  if (mac_message_.size() < len) return;
  mac_done_ = true;
  if (!internal_key_) {
    engine_.report_misuse("AES block: MAC mode without a key from the key manager");
    return;
  }
  last_key_source_ = KeySource::key_manager;
  uint8_t mac[16];
  if (!aes256_cmac(internal_key_->data(), mac_message_.data(), len, mac)) {
    engine_.report_misuse("AES block: CMAC failed");
    return;
  }
  OPENSSL_cleanse(mac_message_.data(), mac_message_.size());
  mac_message_.clear();
  set_tag(mac);
  OPENSSL_cleanse(mac, sizeof mac);
  if (!knobs_.mac_result_stall) result_ready_ = true;
}

}  // namespace hw::sss
