/*
 * Computes SHA-256, SHA-384 and SHA-512 behind a register interface, with a feeder that copies
 * physical memory into the running hash. Writing the algorithm register starts a hash, so the
 * set-up, clear and length registers must be written before it. Input arrives as CPU words or from
 * the feeder, and both paths meet in take(), which finishes the digest once the announced length
 * is reached. A feeder transfer runs entirely inside the register write that starts it. Status
 * reads drive the simulated delays and a valve that ends an endless poll.
 */
#include "hw/qor_sss/hash_engine.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "hw/phys.h"
#include "hw/qor_sss/sfr.h"
#include "model_text.h"

namespace hw::qor_sss {

namespace {

// Also gives the block size in bytes, which tells take() when the CPU-fed input buffer is full. An
// unknown code returns null and leaves the block size alone.
const EVP_MD* digest_of(uint32_t code, uint32_t* block) {
  switch (code) {
    case kHashSha256:
      *block = 64;
      return EVP_sha256();
    case kHashSha384:
      *block = 128;
      return EVP_sha384();
    case kHashSha512:
      *block = 128;
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// Counts reads of a status register that keep returning one value; true once the safety valve is
// reached (the streak then starts over).
bool valve(uint64_t* streak, uint32_t* last, uint32_t value) {
  if (value != *last) {
    *last = value;
    *streak = 0;
  }
  // The read that brings a new value counts as the first, so true comes on exactly the
  // kSafetyValveReads-th equal read.
  if (++*streak < kSafetyValveReads) return false;
  *streak = 0;
  return true;
}

constexpr size_t kFeedChunk = 1u << 20;  // a transfer reads physical memory in pieces of this size

}  // namespace

HashEngine::HashEngine(Sfr& sfr) : sfr_(sfr), ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {}

HashEngine::~HashEngine() = default;

bool HashEngine::claims(uint32_t offset) const {
  switch (offset) {
    case kHashAlgorithm:
    case kHashSource:
    case kHashSetup:
    case kHashStatus:
    case kHashLengthLow:
    case kHashLengthHigh:
    case kHashClear1030:
    case kHashClear1034:
      return true;
    default:
      // The input window fits the largest block, 128 bytes. SHA-256 uses only its first 64, and
      // write() reports a word beyond them as out of place.
      return (offset >= kHashInput && offset < kHashInput + 128) ||
             (offset >= kHashDigest && offset < kHashDigest + 64);
  }
}

// Each read uses up one busy count: with input_busy_left_ at 2, two reads lack the input-free bit
// and the third shows it, unless input is stalled.
uint32_t HashEngine::status() {
  uint32_t value = 0;
  if (input_busy_left_ > 0)
    --input_busy_left_;
  else if (!knobs_.input_stall)
    value |= kHashInputFree;
  if (ready_ && !knobs_.digest_stall) value |= kHashDigestReady;
  // valve() stands first so that it counts every read, stalled or not. This read still returns the
  // stalled value; the change shows from the next one.
  if (valve(&status_streak_, &last_status_, value) && (knobs_.input_stall || knobs_.digest_stall)) {
    sfr_.report_misuse("hash status read " + hex(value) + " " + std::to_string(kSafetyValveReads) +
                       " times in a row: the model drops its stalls so that the driver stops");
    knobs_.input_stall = knobs_.digest_stall = false;
  }
  return value;
}

uint32_t HashEngine::read(uint32_t offset) {
  if (offset == kHashStatus) return status();
  if (offset >= kHashDigest && offset < kHashDigest + 64) {
    uint32_t i = (offset - kHashDigest) / 4;
    // Depends on digest_valid_, not ready_, so the digest stays readable after the driver has
    // acknowledged the ready bit. For SHA-256, words 0 to 7 exist and word 8 is a misuse.
    if (!digest_valid_ || 4 * i >= digest_len_) {
      sfr_.report_misuse("digest word " + std::to_string(i) + " read with no such digest computed");
      return 0;
    }
    uint32_t w;
    std::memcpy(&w, digest_.data() + 4 * i, 4);
    return w;
  }
  sfr_.report_misuse("read of hash register " + hex(offset) + ", which is write-only");
  return 0;
}

void HashEngine::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kHashAlgorithm:
      start(value);
      return;
    case kHashSource:
      if (value > 1) sfr_.report_misuse("hash input source " + hex(value));
      source_ = value;
      return;
    case kHashSetup:
      setup_ = value;
      return;
    case kHashStatus:
      if (value != kHashDigestReady) sfr_.report_misuse("wrote " + hex(value) + " to the hash status");
      // The ready bit is cleared by writing 1 to it, even when extra bits in the value were
      // reported.
      if (value & kHashDigestReady) ready_ = false;
      return;
    case kHashLengthLow:
      length_low_ = value;
      return;
    case kHashLengthHigh:
      length_high_ = value;
      return;
    case kHashClear1030:
      clear_1030_ = value;
      return;
    case kHashClear1034:
      clear_1034_ = value;
      return;
    default:
      break;
  }
  if (offset >= kHashInput && offset < kHashInput + 128) {
    // A word that fails one of these checks is reported and dropped: it is not hashed and the
    // position does not move.
    if (!running_ || source_ != 0) {
      sfr_.report_misuse("input word written with no CPU-fed hash running");
      return;
    }
    // Words must come in order and wrap at the block size. A 70-byte SHA-256 message takes 16
    // words at offsets 0 to 60, then one at 0 and one at 4.
    if (offset != kHashInput + (in_block_ & ~3u)) {
      sfr_.report_misuse("input word " + hex(offset) + " written where " + hex(kHashInput + in_block_) +
                         " was due");
      return;
    }
    if (input_busy_left_ > 0 || knobs_.input_stall) {
      sfr_.report_misuse("input word written while the input buffer is busy");
      return;
    }
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    // The last word counts only for the bytes still due: in that 70-byte message, 68 are taken
    // before it, so 2 of its 4 bytes are hashed.
    take(bytes, size_t(std::min<uint64_t>(4, length_ - taken_)));
    return;
  }
  sfr_.report_misuse("write of " + hex(value) + " to read-only hash register " + hex(offset));
}

void HashEngine::start(uint32_t code) {
  // Cleared before the code is checked, so a refused start leaves no earlier digest to read.
  running_ = ready_ = digest_valid_ = false;
  input_busy_left_ = 0;
  const EVP_MD* md = digest_of(code, &block_);
  if (!md) {
    sfr_.report_misuse("unknown hash algorithm code " + hex(code));
    return;
  }
  // Reported only; the hash still runs.
  if (setup_ != kHashSetupWord || clear_1030_ != 0 || clear_1034_ != 0)
    sfr_.report_misuse("hash started with set-up word " + hex(setup_) +
                       " and words 0x1030/0x1034 = " + hex(clear_1030_) + "/" + hex(clear_1034_));
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) {
    sfr_.report_misuse("the model could not start a digest");
    return;
  }
  ++hashes_;
  running_ = true;
  // Captured here, so a later write to the length registers affects only the next hash.
  length_ = uint64_t(length_high_) << 32 | length_low_;
  taken_ = 0;
  in_block_ = 0;
  digest_len_ = uint32_t(EVP_MD_get_size(md));
  // An empty message gets no input that would lead to finish() through take(), so it completes at
  // once.
  if (length_ == 0) finish();
}

// Takes the device lock itself, because it is called from outside a register access, whereas
// read() and write() already run under it.
void HashEngine::hold_input_busy(uint32_t reads) {
  auto lock = sfr_.guard();
  input_busy_left_ = reads;
}

// A finished hash counts too: an empty message completes inside start(), before the driver can
// start its feeder transfer.
bool HashEngine::wants_dma() const {
  return source_ == 1 && (running_ || digest_valid_);
}

void HashEngine::feed(const uint8_t* data, size_t len) {
  // The excess is reported and cut off. With 96 of 100 bytes taken, a delivery of 8 adds only 4.
  if (len > length_ - taken_) {
    sfr_.report_misuse("the feeder delivered past the message's end, to a length of " +
                       std::to_string(taken_ + len) + " for a message of " + std::to_string(length_));
    len = size_t(length_ - taken_);
  }
  take(data, len);
}

void HashEngine::take(const uint8_t* data, size_t len) {
  EVP_DigestUpdate(ctx_.get(), data, len);
  taken_ += len;
  if (source_ == 0) {
    in_block_ += uint32_t(len);
    // The buffer turns busy only if more input follows. A 128-byte SHA-256 message causes a busy
    // period after byte 64 but none after byte 128.
    if (taken_ < length_ && in_block_ == block_) {
      in_block_ = 0;
      input_busy_left_ = knobs_.input_busy_reads;
    }
  }
  if (taken_ == length_) finish();
}

// A failed memory read looks to the driver like a completed hash: the ready bit is set and the
// digest is all zeros.
void HashEngine::fail_dma() {
  running_ = false;
  digest_.fill(0);
  taken_ = length_;
  ready_ = digest_valid_ = true;
}

void HashEngine::finish() {
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest_.data(), &n);
  running_ = false;
  ready_ = digest_valid_ = true;
}

bool FeederDma::claims(uint32_t offset) const {
  switch (offset) {
    case kFeederSink:
    case kFeederBufHigh:
    case kFeederBufLow:
    case kFeederBufLength:
    case kFeederBufZero:
    case kFeederListHigh:
    case kFeederListLow:
    case kFeederListSize:
    case kFeederListZero:
    case kFeederStatus:
      return true;
    default:
      return false;
  }
}

uint32_t FeederDma::read(uint32_t offset) {
  if (offset != kFeederStatus) {
    sfr_.report_misuse("read of feeder register " + hex(offset) + ", which is write-only");
    return 0;
  }
  // The done bit is hidden for the held reads, and the last of them sets it for the next: after
  // hold_done(2), two reads lack it and the third shows it.
  if (done_held_ > 0) {
    const uint32_t held = status_ & ~kFeederDone;
    if (--done_held_ == 0) status_ |= kFeederDone;
    return held;
  }
  // Unlike the hash status, the read that trips the valve already returns the done bit.
  if (valve(&status_streak_, &last_status_, status_) && knobs_.never_done) {
    sfr_.report_misuse("feeder status read " + hex(status_) + " " + std::to_string(kSafetyValveReads) +
                       " times in a row: the model ends the transfer so that the driver stops");
    knobs_.never_done = false;
    status_ |= kFeederDone;
  }
  return status_;
}

void FeederDma::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kFeederSink:
      sink_ = value;
      return;
    case kFeederBufHigh:
      buf_high_ = value;
      return;
    case kFeederBufLow:
      buf_low_ = value;
      return;
    case kFeederBufZero:
      buf_zero_ = value;
      return;
    case kFeederListHigh:
      list_high_ = value;
      return;
    case kFeederListLow:
      list_low_ = value;
      return;
    case kFeederListZero:
      list_zero_ = value;
      return;
    case kFeederStatus:
      // Each 1 bit written clears that status bit.
      status_ &= ~value;
      return;
    case kFeederBufLength:
      // Writing the length starts the transfer, so the address and zero word must already be in
      // place. The done bit follows even when the start was refused or memory could not be read,
      // so a driver waiting on it moves on.
      if (check_start(buf_zero_, "buffer")) transfer(uint64_t(buf_high_) << 32 | buf_low_, value);
      if (!knobs_.never_done) status_ |= kFeederDone;
      return;
    case kFeederListSize:
      // The size write starts the list in the same way, but transfer_list() raises the done bit
      // itself.
      if (check_start(list_zero_, "list")) transfer_list(uint64_t(list_high_) << 32 | list_low_, value);
      return;
    default:
      return;
  }
}

void FeederDma::hold_done(uint32_t reads) {
  auto lock = sfr_.guard();
  status_ &= ~kFeederDone;
  done_held_ = reads;
}

// A wrong sink or zero word is only reported and the transfer goes ahead; it is refused, and left
// uncounted, only when no hash wants DMA input.
bool FeederDma::check_start(uint32_t zero_word, const char* what) {
  if (sink_ != kFeederSinkHash || zero_word != 0)
    sfr_.report_misuse(std::string("feeder ") + what + " transfer started with sink word " + hex(sink_) +
                       " and zero word " + hex(zero_word));
  if (!hash_.wants_dma()) {
    sfr_.report_misuse(std::string("feeder ") + what +
                       " transfer started with no hash waiting for DMA input");
    return false;
  }
  ++transfers_;
  return true;
}

bool FeederDma::transfer(uint64_t address, uint64_t length) {
  std::vector<uint8_t> chunk(size_t(std::min<uint64_t>(length, kFeedChunk)));
  // A length of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB. A failed read abandons the rest, and
  // a length of 0 reads nothing and succeeds.
  for (uint64_t done = 0; done < length;) {
    size_t n = size_t(std::min<uint64_t>(length - done, kFeedChunk));
    if (!hw::phys_read(address + done, chunk.data(), n)) {
      hash_.fail_dma();
      return false;
    }
    hash_.feed(chunk.data(), n);
    done += n;
  }
  return true;
}

void FeederDma::transfer_list(uint64_t address, uint32_t size) {
  if (size % 16 != 0 || size == 0) {
    sfr_.report_misuse(std::to_string(size) + "-byte feeder list, not a whole number of entries");
    return;
  }
  std::vector<uint8_t> table(size);
  hw::phys_read(address, table.data(), size);
  // An entry is four words: control, address high, address low, length. The words 0, 1,
  // 0x80000000, 0x200 feed 512 bytes from 0x180000000. Entries are fed in table order as one
  // continuous message.
  for (uint32_t e = 0; e < size; e += 16) {
    uint32_t w[4];
    std::memcpy(w, table.data() + e, 16);
    if (w[0] != 0)
      sfr_.report_misuse("feeder list entry " + std::to_string(e / 16) + " has control word " + hex(w[0]));
    if (w[3] == 0) continue;
    transfer(uint64_t(w[1]) << 32 | w[2], w[3]);
  }
  // Raised once, after the last entry, not after each one.
  if (!knobs_.never_done) status_ |= kFeederDone;
}

}  // namespace hw::qor_sss
