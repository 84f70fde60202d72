/*
 * Carries out AES-256-GCM and AES-256-CMAC as mailbox commands, one operation at a time. A start
 * command checks the lengths, obtains the key and records the kind of operation. GCM data then
 * passes through the cipher context in full chunks by updates, and the finish takes the remainder
 * and handles the tag. CMAC has no update, since its finish reads the whole message at once. The
 * handlers share the open operation, its lengths and its key, and a command out of order ends the
 * operation with a sequence error.
 */
#include "hw/qor_sss/aes_firmware.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "hw/qor_sss/hash_firmware.h"
#include "model_text.h"

namespace hw::qor_sss {

namespace {

// Turns a byte offset into a word index within the mailbox window, so offsets 4 bytes apart, such
// as 0x2050 and 0x2054, give neighbouring indexes.
constexpr uint32_t w(uint32_t offset) {
  return (offset - kMbWindow) / 4;
}
// One area with several uses: it holds a plain key at the start command, then each later command's
// input, and GCM output replaces the input in place.
constexpr uint32_t kData = w(0x2010);
constexpr uint32_t kWordMsgLen = w(0x2050);
constexpr uint32_t kWordIvLen = w(0x2054);
constexpr uint32_t kWordZero = w(0x2058);
constexpr uint32_t kWordIv = w(0x2060);
constexpr uint32_t kWordTagLen = w(0x2090);
constexpr uint32_t kWordAadLen = w(0x2094);
constexpr uint32_t kWordSelector = w(0x2098);
constexpr uint32_t kWordKeyLen = w(0x209C);
constexpr uint32_t kWordAad = w(0x20B0);
constexpr uint32_t kWordKey = w(0x2134);
// Read as the expected tag when decrypting, written as the computed tag when encrypting or
// finishing a CMAC.
constexpr uint32_t kWordTag = w(0x23F0);
// An AAD of this size starting at 0x20B0 ends at 0x2130, just below the key field at 0x2134.
constexpr uint32_t kMaxAad = 128;
constexpr uint32_t kMaxTag = 16;

// False if any step fails, including the fetch: a null context stops the chain before it is used,
// and both free calls accept null.
bool aes256_cmac(const Key32& key, const std::vector<uint8_t>& msg, uint8_t out[16]) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char cipher[] = "AES-256-CBC";
  // Length 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                         OSSL_PARAM_construct_end()};
  size_t n = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, msg.data(), msg.size()) == 1 && EVP_MAC_final(ctx, out, &n, 16) == 1 &&
            n == 16;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return ok;
}

}  // namespace

AesFirmware::AesFirmware(Mailbox& mailbox, const DeviceSecret& secret)
    : secret_(secret), ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
  // The handlers capture this, so the object must stay at its address for as long as the mailbox
  // can run commands.
  mailbox.add_command(0x14201, [this](FirmwareCall& c) { return start(c); });
  mailbox.add_command(0x24101, [this](FirmwareCall& c) { return update(c); });
  mailbox.add_command(0x34201, [this](FirmwareCall& c) { return gcm_finish(c); });
  mailbox.add_command(0x34301, [this](FirmwareCall& c) { return cmac_finish(c); });
}

// Covers an operation that was started but not finished, whose key is still held.
AesFirmware::~AesFirmware() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

// Setting the operation to none is what makes a later update or finish fail its order check. The
// lengths are left as they were, and cmac_finish relies on that for the tag length.
void AesFirmware::end() {
  op_ = Op::none;
  OPENSSL_cleanse(key_.data(), key_.size());
  EVP_CIPHER_CTX_reset(ctx_.get());
}

// A failure here is recorded, but the callers return without end(), so an open operation survives
// and the command can be repeated with correct parameters.
bool AesFirmware::zero_params(FirmwareCall& call) const {
  if (call.param(1) == 0 && call.param(2) == 0 && call.param(3) == 0) return true;
  call.misuse("parameters " + hex(call.param(1)) + ", " + hex(call.param(2)) + ", " + hex(call.param(3)) +
              " where 0, 0, 0 were due");
  return false;
}

// Takes the key the start command names into key_; false with the error word when it is refused.
bool AesFirmware::load_key(FirmwareCall& call, uint32_t* error) {
  // The error word is set before any check, so each refusal below reports the same key error.
  const uint32_t selector = call.word(kWordSelector), len = call.word(kWordKeyLen);
  *error = kErrAesKey;
  if (selector == kSelectorPlain) {
    std::vector<uint8_t> key = call.bytes(kData, key_.size());
    std::copy(key.begin(), key.end(), key_.begin());
    OPENSSL_cleanse(key.data(), key.size());
    return true;
  }
  // The key field holds a descriptor of 5 to 60 bytes here, not a key; the key is derived from it
  // and the device secret.
  if (selector == kSelectorDevice && len >= 5 && len <= 60) {
    std::vector<uint8_t> desc = call.bytes(kWordKey, len);
    key_ = derive_device_key(secret_, desc.data(), desc.size());
    return true;
  }
  if (selector == kSelectorKey48 && len == 48) {
    std::vector<uint8_t> wrapped = call.bytes(kWordKey, 48);
    std::optional<Key32> key = unwrap_key48(secret_, wrapped.data());
    if (!key) return false;  // key material of the caller's: refused, not misuse
    key_ = *key;
    OPENSSL_cleanse(key->data(), key->size());
    return true;
  }
  // Also reached by a known selector whose length is out of its range, such as a device descriptor
  // of 4 bytes.
  call.misuse("key selector " + hex(selector) + " with key length " + std::to_string(len));
  return false;
}

Outcome AesFirmware::start(FirmwareCall& call) {
  // Comes before the checks, so even a refused start discards the previous operation and its key.
  end();
  const uint32_t mode = call.param(1);
  const uint32_t iv_len = call.word(kWordIvLen), aad_len = call.word(kWordAadLen);
  const bool cmac = mode == kAesModeCmac;
  length_ = call.word(kWordMsgLen);
  tag_len_ = call.word(kWordTagLen);
  // GCM needs an IV of 1 to 16 bytes and allows up to 128 bytes of AAD, while CMAC must have
  // neither. A CMAC message is limited to one chunk because its finish reads it in a single piece.
  if ((mode != kAesModeGcmEncrypt && mode != kAesModeGcmDecrypt && !cmac) || call.param(2) || call.param(3) ||
      call.word(kWordZero) != 0 || tag_len_ > kMaxTag || (cmac ? iv_len != 0 : iv_len < 1 || iv_len > 16) ||
      (cmac ? aad_len != 0 : aad_len > kMaxAad) || (cmac && length_ > kAesChunk)) {
    call.misuse("AES start with mode " + hex(mode) + ", IV length " + std::to_string(iv_len) +
                ", AAD length " + std::to_string(aad_len) + ", tag length " + std::to_string(tag_len_) +
                ", message length " + std::to_string(length_));
    return Outcome::failed(kErrBadParameter);
  }
  uint32_t error = 0;
  if (!load_key(call, &error)) return Outcome::failed(error);
  if (cmac) {
    op_ = Op::cmac;
    return Outcome::done();
  }
  const bool enc = mode == kAesModeGcmEncrypt;
  std::vector<uint8_t> iv = call.bytes(kWordIv, iv_len), aad = call.bytes(kWordAad, aad_len);
  int n = 0;
  // The order matters: the cipher is chosen first, then the IV length, and only then are key and
  // IV loaded, because the IV is read with the length in force. The -1 keeps the direction set by
  // the first call. AAD goes in with a null output before any message data.
  bool ok = EVP_CipherInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv_len), nullptr) == 1 &&
            EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key_.data(), iv.data(), -1) == 1 &&
            (aad.empty() || EVP_CipherUpdate(ctx_.get(), nullptr, &n, aad.data(), int(aad.size())) == 1);
  if (!ok) {
    call.misuse("the model could not start GCM");
    end();
    return Outcome::failed(kErrBadParameter);
  }
  // Set only once the context is ready, so a failed start leaves no operation open.
  op_ = enc ? Op::gcm_encrypt : Op::gcm_decrypt;
  consumed_ = 0;
  return Outcome::done();
}

Outcome AesFirmware::update(FirmwareCall& call) {
  if (!zero_params(call)) return Outcome::failed(kErrBadParameter);
  // An update needs strictly more than one chunk left, so the finish gets the last 1 to kAesChunk
  // bytes of a non-empty message. With a length of two chunks, one update is accepted, a second is
  // refused and the finish takes a full chunk. This also keeps consumed_ from passing length_.
  if ((op_ != Op::gcm_encrypt && op_ != Op::gcm_decrypt) || length_ - consumed_ <= kAesChunk) {
    call.misuse(op_ == Op::none || op_ == Op::cmac ? "GCM update without its start"
                                                   : "GCM update where only the finish may come");
    end();
    return Outcome::failed(kErrSequence);
  }
  std::vector<uint8_t> data = call.bytes(kData, kAesChunk), out(kAesChunk);
  int n = 0;
  EVP_CipherUpdate(ctx_.get(), out.data(), &n, data.data(), int(data.size()));
  consumed_ += kAesChunk;
  call.put_bytes(kData, out.data(), out.size());
  OPENSSL_cleanse(out.data(), out.size());
  return reported(kAesChunk);
}

Outcome AesFirmware::gcm_finish(FirmwareCall& call) {
  if (!zero_params(call)) return Outcome::failed(kErrBadParameter);
  if ((op_ != Op::gcm_encrypt && op_ != Op::gcm_decrypt) || length_ - consumed_ > kAesChunk) {
    call.misuse(op_ == Op::none || op_ == Op::cmac ? "GCM finish without its start"
                                                   : "GCM finish while more than one chunk remains");
    end();
    return Outcome::failed(kErrSequence);
  }
  // Between 0 and kAesChunk, by the check above.
  const size_t rest = size_t(length_ - consumed_);
  std::vector<uint8_t> data = call.bytes(kData, rest), out(rest + 16);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx_.get(), out.data(), &n, data.data(), int(data.size()));
  uint8_t tag[16] = {};
  // OpenSSL must be given the expected tag before the final call, which does the comparison. On a
  // mismatch this last piece is wiped and never reaches the mailbox.
  if (op_ == Op::gcm_decrypt) {
    std::vector<uint8_t> expected = call.bytes(kWordTag, tag_len_);
    bool ok = tag_len_ == 0 ||
              (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, int(tag_len_), expected.data()) == 1 &&
               EVP_DecryptFinal_ex(ctx_.get(), out.data() + n, &m) == 1);
    if (!ok) {
      OPENSSL_cleanse(out.data(), out.size());
      end();
      return Outcome::failed(kErrAesTag);
    }
  } else {
    // The tag can be read only after the final call. All 16 bytes are fetched and the first
    // tag_len_ are delivered, so a tag length of 12 drops the last 4.
    EVP_EncryptFinal_ex(ctx_.get(), out.data() + n, &m);
    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
    call.put_bytes(kWordTag, tag, tag_len_);
  }
  call.put_bytes(kData, out.data(), rest);
  OPENSSL_cleanse(out.data(), out.size());
  OPENSSL_cleanse(tag, sizeof tag);
  end();
  return reported(uint32_t(rest));
}

Outcome AesFirmware::cmac_finish(FirmwareCall& call) {
  if (!zero_params(call)) return Outcome::failed(kErrBadParameter);
  if (op_ != Op::cmac) {
    call.misuse("CMAC finish without its start");
    end();
    return Outcome::failed(kErrSequence);
  }
  // The message is read now, not at the start, but with the length the start command gave.
  std::vector<uint8_t> msg = call.bytes(kData, size_t(length_));
  uint8_t tag[16] = {};
  bool ok = aes256_cmac(key_, msg, tag);
  // Placed before the result check so that the key is wiped on failure too.
  end();
  if (!ok) {
    call.misuse("the model could not compute the CMAC");
    return Outcome::failed(kErrBadParameter);
  }
  call.put_bytes(kWordTag, tag, tag_len_);
  OPENSSL_cleanse(tag, sizeof tag);
  return reported(tag_len_);
}

// A nonzero result_len knob replaces only the reported length, not the data delivered; 0 reports
// the true one.
Outcome AesFirmware::reported(uint32_t result_len) const {
  return Outcome::done(knobs_.result_len ? knobs_.result_len : result_len);
}

}  // namespace hw::qor_sss
