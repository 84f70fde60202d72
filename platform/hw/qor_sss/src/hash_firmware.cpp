/*
 * Answers the mailbox's SHA-256 and HMAC-SHA-256 commands with digests that OpenSSL computes. The
 * constructor registers a handler for each command, and the mailbox calls it with a view of its
 * window. Messages passed through the window go start, then update for each full chunk but the
 * last, then finish. Both kinds share one stream state, so a start of either kind ends whatever
 * stream was open. The two DMA commands instead read physical memory in one go with a context of
 * their own, and leave an open stream alone.
 */
#include "hw/qor_sss/hash_firmware.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "hw/phys.h"
#include "model_text.h"

namespace hw::qor_sss {

namespace {

constexpr uint32_t kParamHash = 0x4300;
constexpr uint32_t kParamHmac = 0x14300;
constexpr uint32_t kData = 4;  // window word of the data and the result
constexpr uint32_t kWordPlainKeyLen = 5;
constexpr uint32_t kWordSelector = 6;
constexpr uint32_t kWordDescriptorLen = 7;
constexpr uint32_t kWordDmaZero = 8;
constexpr uint32_t kWordDmaLow = 9;
constexpr uint32_t kWordDmaHigh = 10;
constexpr uint32_t kWordDmaLength = 11;
constexpr uint32_t kWordPlainKey = 12;
constexpr uint32_t kWordDescriptor = 48;
constexpr size_t kDmaPiece = 1u << 20;  // physical memory is read in pieces of this size
constexpr uint32_t kListMax = 4096;

// The context keeps its own reference to the fetched algorithm, so that can be freed here at once.
// If the fetch fails the result is null, which start() tests before it uses the context.
EVP_MAC_CTX* new_hmac_ctx() {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_MAC_free(mac);
  return ctx;
}

}  // namespace

HashFirmware::HashFirmware(Mailbox& mailbox, const DeviceSecret& secret)
    : mailbox_(mailbox),
      secret_(secret),
      md_(EVP_MD_CTX_new(), EVP_MD_CTX_free),
      mac_(new_hmac_ctx(), EVP_MAC_CTX_free) {
  // The handlers capture this object, so it has to live for as long as the mailbox may run these
  // commands.
  mailbox.add_command(0x13101, [this](FirmwareCall& c) { return start(c, Stream::sha256); });
  mailbox.add_command(0x23101, [this](FirmwareCall& c) { return update(c, Stream::sha256); });
  mailbox.add_command(0x33101, [this](FirmwareCall& c) { return finish(c, Stream::sha256); });
  mailbox.add_command(0x13201, [this](FirmwareCall& c) { return start(c, Stream::hmac); });
  mailbox.add_command(0x23201, [this](FirmwareCall& c) { return update(c, Stream::hmac); });
  mailbox.add_command(0x33201, [this](FirmwareCall& c) { return finish(c, Stream::hmac); });
  mailbox.add_command(0x13301, [this](FirmwareCall& c) { return dma_buffer(c); });
  mailbox.add_command(0x23301, [this](FirmwareCall& c) { return dma_list(c); });
}

HashFirmware::~HashFirmware() = default;

std::vector<uint32_t> HashFirmware::last_list() const {
  auto lock = mailbox_.guard();
  return last_list_;
}

// Reports the misuse itself, so a handler that gets false only has to return its error word.
bool HashFirmware::check_params(FirmwareCall& call, uint32_t p1) const {
  if (call.param(1) == p1 && call.param(2) == 0 && call.param(3) == 0) return true;
  call.misuse("parameters " + hex(call.param(1)) + ", " + hex(call.param(2)) + ", " + hex(call.param(3)) +
              " where " + hex(p1) + ", 0, 0 were due");
  return false;
}

Outcome HashFirmware::start(FirmwareCall& call, Stream kind) {
  // Cleared before the checks, so a refused start also ends the stream that was open, and a
  // following update or finish answers kErrSequence.
  stream_ = Stream::none;
  if (!check_params(call, kind == Stream::hmac ? kParamHmac : kParamHash))
    return Outcome::failed(kErrBadParameter);
  bool ok = false;
  if (kind == Stream::sha256) {
    ok = EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) == 1;
  } else {
    uint32_t selector = call.word(kWordSelector), plain_len = call.word(kWordPlainKeyLen),
             desc_len = call.word(kWordDescriptorLen);
    std::vector<uint8_t> key;
    // The length that belongs to the other key source must be zero. A device key with a 4-byte
    // descriptor is refused, as is a plain key of 65 bytes; a plain key of length 0 is accepted.
    if (selector == kSelectorPlain && plain_len <= 64 && desc_len == 0) {
      key = call.bytes(kWordPlainKey, plain_len);
    } else if (selector == kSelectorDevice && plain_len == 0 && desc_len >= 5 && desc_len <= 60) {
      std::vector<uint8_t> desc = call.bytes(kWordDescriptor, desc_len);
      Key32 derived = derive_device_key(secret_, desc.data(), desc.size());
      key.assign(derived.begin(), derived.end());
      OPENSSL_cleanse(derived.data(), derived.size());
    } else {
      call.misuse("HMAC key selector " + hex(selector) + " with key length " + std::to_string(plain_len) +
                  " and descriptor length " + std::to_string(desc_len));
      return Outcome::failed(kErrBadParameter);
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // An empty key still needs a non-null pointer.
    static const uint8_t kNoKey = 0;
    // A null key would tell EVP_MAC_init to go on with the key of an earlier start.
    ok = mac_ && EVP_MAC_init(mac_.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) == 1;
    OPENSSL_cleanse(key.data(), key.size());
  }
  if (!ok) {
    call.misuse("the model could not start a digest");
    return Outcome::failed(kErrBadParameter);
  }
  // Set only once the digest is ready. Word 4 of a start holds the length of the whole message,
  // not of a first piece.
  stream_ = kind;
  total_ = call.word(kData);
  consumed_ = 0;
  return Outcome::done();
}

// Chooses the context by stream_, so callers first check that the open stream is of their kind.
bool HashFirmware::absorb(const uint8_t* data, size_t len) {
  if (stream_ == Stream::hmac) return EVP_MAC_update(mac_.get(), data, len) == 1;
  return EVP_DigestUpdate(md_.get(), data, len) == 1;
}

Outcome HashFirmware::update(FirmwareCall& call, Stream kind) {
  if (!check_params(call, kind == Stream::hmac ? kParamHmac : kParamHash))
    return Outcome::failed(kErrBadParameter);
  // An update takes exactly one full chunk and must leave at least one byte for the finish, so
  // consumed_ stays below total_ and the subtraction cannot wrap. With 960-byte chunks, a message
  // of 1921 bytes takes two updates and a finish of 1 byte, while one of 960 goes straight to the
  // finish.
  if (stream_ != kind || total_ - consumed_ <= kHashChunk) {
    // The message depends on stream_, so it is built before the stream is closed. Wrong
    // parameters, in contrast, return earlier and leave the stream open.
    call.misuse(stream_ != kind ? "update without its start" : "update where only the finish may come");
    stream_ = Stream::none;
    return Outcome::failed(kErrSequence);
  }
  std::vector<uint8_t> chunk = call.bytes(kData, kHashChunk);
  absorb(chunk.data(), chunk.size());
  consumed_ += kHashChunk;
  return Outcome::done();
}

Outcome HashFirmware::finish(FirmwareCall& call, Stream kind) {
  if (!check_params(call, kind == Stream::hmac ? kParamHmac : kParamHash))
    return Outcome::failed(kErrBadParameter);
  // The rest may be a full chunk, or nothing at all when the start announced a length of 0.
  if (stream_ != kind || total_ - consumed_ > kHashChunk) {
    call.misuse(stream_ != kind ? "finish without its start" : "finish while more than one chunk remains");
    stream_ = Stream::none;
    return Outcome::failed(kErrSequence);
  }
  std::vector<uint8_t> rest = call.bytes(kData, size_t(total_ - consumed_));
  absorb(rest.data(), rest.size());
  return put_result(call);
}

Outcome HashFirmware::put_result(FirmwareCall& call) {
  uint8_t out[64];
  size_t n = 0;
  if (stream_ == Stream::hmac) {
    EVP_MAC_final(mac_.get(), out, &n, sizeof out);
  } else {
    unsigned len = 0;
    EVP_DigestFinal_ex(md_.get(), out, &len);
    n = len;
  }
  // Closed only after the branch above has used it to pick the context. Another update or finish
  // now needs a new start.
  stream_ = Stream::none;
  call.put_bytes(kData, out, n);
  OPENSSL_cleanse(out, sizeof out);
  return reported(uint32_t(n));
}

// A non-zero knob changes just the length that is reported; the digest bytes in the window stay as
// they are.
Outcome HashFirmware::reported(uint32_t result_len) const {
  return Outcome::done(knobs_.result_len ? knobs_.result_len : result_len);
}

// SHA-256 over physical ranges {address, length}, read in pieces; the digest goes to w4.
Outcome HashFirmware::hash_ranges(FirmwareCall& call,
                                  const std::vector<std::pair<uint64_t, uint32_t>>& ranges) {
  // A separate context keeps a DMA hash between a start and its finish from disturbing the digest
  // in md_.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return Outcome::failed(kErrBadParameter);
  std::vector<uint8_t> piece;
  for (const auto& [addr, len] : ranges) {
    // A range of 2.5 MiB is read as 1, 1 and 0.5 MiB, so the buffer never exceeds one piece. A
    // failed read returns before the window is touched.
    piece.resize(std::min<size_t>(len, kDmaPiece));
    for (uint64_t done = 0; done < len;) {
      size_t n = size_t(std::min<uint64_t>(len - done, kDmaPiece));
      if (!hw::phys_read(addr + done, piece.data(), n)) return Outcome::failed(kErrDma);
      EVP_DigestUpdate(md.get(), piece.data(), n);
      done += n;
    }
  }
  uint8_t out[32];
  unsigned n = 0;
  EVP_DigestFinal_ex(md.get(), out, &n);
  call.put_bytes(kData, out, n);
  return reported(n);
}

Outcome HashFirmware::dma_buffer(FirmwareCall& call) {
  if (!check_params(call, kParamHash)) return Outcome::failed(kErrBadParameter);
  uint32_t len = call.word(kWordDmaLength);
  // The length is given twice, in words 4 and 11, and both must agree.
  if (call.word(kWordDmaZero) != 0 || call.word(kData) != len) {
    call.misuse("hash of a " + std::to_string(len) + "-byte buffer with message length " +
                std::to_string(call.word(kData)) + " and word 8 " + hex(call.word(kWordDmaZero)));
    return Outcome::failed(kErrBadParameter);
  }
  // The high word is widened before the shift: high 1 and low 0x1000 give 0x100001000.
  return hash_ranges(call, {{uint64_t(call.word(kWordDmaHigh)) << 32 | call.word(kWordDmaLow), len}});
}

Outcome HashFirmware::dma_list(FirmwareCall& call) {
  if (!check_params(call, kParamHash)) return Outcome::failed(kErrBadParameter);
  const uint32_t size = call.word(kWordDmaLength);
  if (call.word(kWordDmaZero) != 0 || size == 0 || size % 16 != 0 || size > kListMax) {
    call.misuse(std::to_string(size) + "-byte descriptor list, word 8 " + hex(call.word(kWordDmaZero)));
    return Outcome::failed(kErrBadParameter);
  }
  std::vector<uint32_t> table(size / 4);
  if (!hw::phys_read(uint64_t(call.word(kWordDmaHigh)) << 32 | call.word(kWordDmaLow), table.data(), size))
    return Outcome::failed(kErrDma);
  // Kept before the entries are checked, so a list that is then refused can still be inspected. A
  // failed read leaves the previous list in place.
  last_list_ = table;
  std::vector<std::pair<uint64_t, uint32_t>> ranges;
  uint64_t sum = 0;
  for (uint32_t e = 0; e < size / 16; ++e) {
    // An entry is four words: control, address high, address low, length. The high half comes
    // first here, unlike in the window, where word 9 is the low half.
    const uint32_t* entry = table.data() + 4 * e;
    if (entry[0] != 0) {
      call.misuse("list entry " + std::to_string(e) + " has control word " + hex(entry[0]));
      return Outcome::failed(kErrBadParameter);
    }
    // An entry of length 0 adds no range, but its control word must still be 0.
    if (entry[3] != 0) ranges.push_back({uint64_t(entry[1]) << 32 | entry[2], entry[3]});
    sum += entry[3];
  }
  // The sum has 64 bits so that it cannot wrap into a match: two entries of 0x80000000 bytes give
  // 0x100000000, not 0.
  if (sum != call.word(kData)) {
    call.misuse("list entries add up to a length of " + std::to_string(sum) + ", the message's is " +
                std::to_string(call.word(kData)));
    return Outcome::failed(kErrBadParameter);
  }
  return hash_ranges(call, ranges);
}

}  // namespace hw::qor_sss
