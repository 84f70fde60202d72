// SHA-2 and HMAC-SHA-256: mailbox commands and the direct hash engine.
#define LOG_TAG "sss-hash"

#include "sss/sss_hash.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "halden/log.h"
#include "sss/sss_mb.h"

namespace {

// Hashing takes two routes. SHA-256 and HMAC go through mailbox commands, either start, 960-byte
// updates and a final one, or a single command for a DMA list; they return a byte count or a
// negative status. The direct route programs the hash engine's registers, is fed by the CPU or the
// feeder DMA, and waits on status bits. Both list forms share one descriptor table builder, whose
// prepared table must be handed back with finish_dma. An HMAC key over 64 bytes first passes
// through the inline SHA-256.
constexpr uint32_t kParamSha256 = 0x4300;
constexpr uint32_t kParamHmac = 0x14300;
// The final command looks only at this bit to tell an HMAC from a plain hash: 0x14300 has it,
// 0x4300 does not.
constexpr uint32_t kParamHmacBit = 0x10000;
// Bytes in one update, which fill window words 4 to 243.
constexpr uint32_t kChunk = 960;
constexpr uint32_t kWordData = 4;
constexpr uint32_t kWordPlainKeyLen = 5;
constexpr uint32_t kWordSelector = 6;
constexpr uint32_t kWordDescriptorLen = 7;
constexpr uint32_t kWordDmaZero = 8;
constexpr uint32_t kWordDmaLow = 9;
constexpr uint32_t kWordDmaHigh = 10;
constexpr uint32_t kWordDmaLength = 11;
// A 64-byte key takes words 12 to 27, clear of the 32-byte result in words 4 to 11.
constexpr uint32_t kWordPlainKey = 12;
constexpr uint32_t kWordDescriptor = 48;
constexpr uint32_t kSelectorPlain = 0xCC000001;
constexpr uint32_t kSelectorDevice = 0xCC000004;
constexpr size_t kSha256Len = 32;
constexpr size_t kMaxPlainKey = 64;
constexpr size_t kMinDescriptor = 5;
constexpr size_t kMaxDescriptor = 60;

// Direct hash engine and feeder DMA registers.
constexpr uint32_t kFeederSink = 0x0014;
constexpr uint32_t kFeederBufHigh = 0x0040;
constexpr uint32_t kFeederBufLow = 0x0044;
constexpr uint32_t kFeederBufLength = 0x0048;
constexpr uint32_t kFeederBufZero = 0x004C;
constexpr uint32_t kFeederListHigh = 0x0050;
constexpr uint32_t kFeederListLow = 0x0054;
constexpr uint32_t kFeederListSize = 0x0058;
constexpr uint32_t kFeederListZero = 0x005C;
constexpr uint32_t kFeederStatus = 0x018C;
constexpr uint32_t kFeederDone = 0x400;
constexpr uint32_t kFeederSinkHash = 12;
constexpr uint32_t kHashAlgorithm = 0x1000;
constexpr uint32_t kHashSource = 0x1008;
constexpr uint32_t kHashSetup = 0x100C;
constexpr uint32_t kHashStatus = 0x1010;
constexpr uint32_t kHashLengthLow = 0x1020;
constexpr uint32_t kHashLengthHigh = 0x1024;
constexpr uint32_t kHash1030 = 0x1030;
constexpr uint32_t kHash1034 = 0x1034;
constexpr uint32_t kHashInput = 0x1040;
constexpr uint32_t kHashDigest = 0x11C0;
constexpr uint32_t kHashInputFree = 0x1;
constexpr uint32_t kHashDigestReady = 0x40;
constexpr uint32_t kSourceCpu = 0;
constexpr uint32_t kSourceDma = 1;

// One row per algorithm: the code for the algorithm register, then the input block and the digest
// length in bytes.
struct EngineAlgorithm {
  uint32_t code;
  uint32_t block;
  uint32_t digest;
};

const EngineAlgorithm& engine_algorithm(uint32_t alg) {
  static constexpr EngineAlgorithm kAlgorithms[] = {{0x15, 64, 32}, {0x18, 128, 48}, {0x1A, 128, 64}};
  // The row is alg - 1, so the algorithm numbers must run from 1 in the table's order; the
  // assertion stops an index outside it.
  HALDEN_ASSERT(alg >= SSS_HASH_SHA256 && alg <= SSS_HASH_SHA512);
  return kAlgorithms[alg - 1];
}

// Sets the engine up for a message of `len` bytes from `source` and starts it.
void engine_start(uint32_t source, uint32_t len, uint32_t alg) {
  sss_sfr_write32(kHashSetup, 15);
  sss_sfr_write32(kHashSource, source);
  sss_sfr_write32(kHashLengthLow, len);
  // Lengths are 32-bit throughout this route, so the high half is 0.
  sss_sfr_write32(kHashLengthHigh, 0);
  sss_sfr_write32(kHash1030, 0);
  sss_sfr_write32(kHash1034, 0);
  // The algorithm code is written last, once source and length are in place.
  sss_sfr_write32(kHashAlgorithm, engine_algorithm(alg).code);
}

void engine_digest(uint8_t* out, uint32_t alg) {
  // The digest registers are read only after the ready bit is up, and the algorithm's row sets how
  // much is read: 48 bytes for SHA-384.
  sss_hash_status_wait_for_any_bit(sss_io_base, kHashDigestReady);
  sss_sfr_write32(kHashStatus, kHashDigestReady);
  sss_read_fifo(sss_io_base + kHashDigest, out, engine_algorithm(alg).digest);
}

// Waits for the feeder's transfer and for the digest.
void feeder_finish(uint8_t* out, uint32_t alg) {
  sss_wait_for_feeder_dma(sss_io_base, kFeederDone);
  sss_sfr_write32(kFeederStatus, kFeederDone);
  engine_digest(out, alg);
}

// Builds the descriptor table of a list hash and prepares it for the engine; the table's range in
// *table_range, the total length in *total. -8 for a bad list, or the preparation's status.
struct ListTable {
  // Four words, or 16 bytes, per entry. The engine reads this memory by physical address, so the
  // table must outlive the command, up to finish_dma.
  alignas(64) uint32_t words[SSS_HASH_LIST_MAX * 4];
};

int32_t prepare_list(ListTable* table, const dma_pmem* entries, uint32_t count, uint32_t control,
                     dma_pmem* table_range, uint32_t* total) {
  // Checked before any entry is written, since the table has a fixed size.
  if (count > SSS_HASH_LIST_MAX) return ERR_INVALID_ARGS;
  std::memset(table->words, 0, sizeof table->words);
  *total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The 64-bit address is split for the descriptor: 0x812345670 gives hi 0x8 and lo 0x12345670.
    // The low half must be a multiple of 16, so an address ending in 8 is refused.
    const uint32_t lo = uint32_t(entries[i].paddr), hi = uint32_t(entries[i].paddr >> 32);
    if (lo % 16 != 0) return ERR_INVALID_ARGS;
    // Entry 2 starts at word 8, byte 32. Every entry carries the same control word.
    uint32_t* d = table->words + 4 * i;
    d[0] = control;
    d[1] = hi;
    d[2] = lo;
    d[3] = uint32_t(entries[i].size);
    *total += d[3];
  }
  // One range is asked for because the engine is given a single table address. After a success the
  // caller owes a finish_dma of the same length; after a negative status it owes nothing.
  int rc = prepare_dma(table->words, count * 16, DMA_FLAG_TO_DEVICE, table_range, 1);
  return rc < 0 ? rc : NO_ERROR;
}

// The direct-engine list hash of SHA-384 or SHA-512 (`alg`), whose digest is `expected` bytes.
int32_t engine_dma_list(uint8_t* out, size_t digest_size, const dma_pmem* entries, uint32_t count,
                        uint32_t control, uint32_t alg, size_t expected) {
  ListTable table;
  dma_pmem range{};
  uint32_t total = 0;
  int32_t rc = prepare_list(&table, entries, count, control, &range, &total);
  if (rc < 0) return rc;
  // The size must match exactly here, unlike the mailbox route, which accepts a larger buffer. The
  // table is already prepared, so a mismatch sets the status and still passes through finish_dma.
  if (digest_size != expected) {
    rc = ERR_INVALID_ARGS;
  } else {
    sss_hash_dma_list(out, uint32_t(range.paddr), uint32_t(range.paddr >> 32), count, total, alg);
    rc = int32_t(expected);
  }
  // A failure here is only logged; the digest's status stands.
  if (finish_dma(table.words, count * 16, DMA_FLAG_TO_DEVICE) < 0)
    HALDEN_LOG("Failed to finish_dma for ddma op\n");
  return rc;
}

// One update of 960 bytes; with `secret` its words are wiped after the command.
bool update_cmd(uint32_t p1, uint32_t cmd, const uint8_t* data, bool secret) {
  sss_mb_begin(p1, 0, 0);
  sss_write_fifo(kWordData, data, kChunk);
  // The outcome is kept so that the wipe also follows a failed command.
  const bool ok = sss_mb_exec_cmd(cmd) == 0;
  if (secret) sss_wipe_fifo(kWordData, kChunk);
  return ok;
}

// SHA-256 of inline data; with `secret` (a key being hashed) every word the key and its hash took
// is wiped.
int32_t sha256_inline(uint8_t* out, size_t digest_len, const uint8_t* data, size_t len, bool secret) {
  if (!out || digest_len < kSha256Len) return ERR_INVALID_ARGS;
  sss_mb_begin(kParamSha256, 0, 0);
  // For the start command word 4 holds the total message length; later commands put data there.
  sss_mb_write32(SSS_MB_CMD + 4 * kWordData, uint32_t(len));
  if (sss_mb_exec_cmd(0x13101)) return ERR_GENERIC;
  // The strict comparison leaves the last 1 to 960 bytes to the final command: 1920 bytes make one
  // update and a final of 960, 2000 make two updates and a final of 80. An empty message goes
  // straight to the final command.
  while (len > kChunk) {
    if (!data) return ERR_INVALID_ARGS;
    if (!update_cmd(kParamSha256, 0x23101, data, secret)) return ERR_GENERIC;
    data += kChunk;
    len -= kChunk;
  }
  return mb_hash_final_cmd(out, digest_len, data, len, kParamSha256, secret);
}

}  // namespace

int32_t sss_mb_sha256(uint8_t* out, size_t digest_len, const uint8_t* data, size_t len) {
  return sha256_inline(out, digest_len, data, len, false);
}

int32_t mb_hash_final_cmd(uint8_t* out, size_t digest_len, const uint8_t* data, size_t len, uint32_t p1,
                          bool secret) {
  // Null data is fine for an empty tail. The length must be at most one chunk, which the loops of
  // both callers here ensure.
  if (!data && len != 0) return ERR_INVALID_ARGS;
  sss_mb_begin(p1, 0, 0);
  if (len) sss_write_fifo(kWordData, data, len);
  int32_t rc = ERR_GENERIC;
  // Starts at the input length, so a failed command still has its input wiped.
  size_t written = len;
  if (sss_mb_exec_cmd((p1 & kParamHmacBit) ? 0x33201 : 0x33101) == 0) {
    uint32_t res_len = sss_mb_read32(SSS_MB_RES_LEN);
    HALDEN_ASSERT(res_len <= digest_len);
    // Only the result: the words after it may still hold the HMAC key.
    sss_read_fifo(kWordData, out, res_len);
    rc = int32_t(res_len);
    // The result may reach past the input: a 10-byte tail with a 32-byte digest wipes 32 bytes, a
    // 960-byte tail wipes 960.
    written = std::max<size_t>(written, res_len);
  }
  // The words the data and the result took are wiped on every path for an HMAC (its data may be an
  // HKDF's IKM, its result key material) and for secret data.
  if (secret || (p1 & kParamHmacBit)) sss_wipe_fifo(kWordData, written);
  return rc;
}

// The window carries only addresses and lengths, not message bytes. `total` is the message's
// length, `length` that of the memory at hi:lo; for a list this is the table, so three entries
// give 48.
int32_t mb_hash_dma_cmd(uint8_t* out, size_t digest_size, uint32_t total, uint32_t lo, uint32_t hi,
                        uint32_t length, uint32_t command) {
  sss_mb_begin(kParamSha256, 0, 0);
  sss_mb_write32(SSS_MB_CMD + 4 * kWordDmaZero, 0);
  sss_mb_write32(SSS_MB_CMD + 4 * kWordDmaLow, lo);
  sss_mb_write32(SSS_MB_CMD + 4 * kWordDmaHigh, hi);
  sss_mb_write32(SSS_MB_CMD + 4 * kWordDmaLength, length);
  sss_mb_write32(SSS_MB_CMD + 4 * kWordData, total);
  if (sss_mb_exec_cmd(command)) return ERR_GENERIC;
  uint32_t res_len = sss_mb_read32(SSS_MB_RES_LEN);
  HALDEN_ASSERT(res_len <= digest_size);
  sss_read_fifo(kWordData, out, res_len);
  return int32_t(res_len);
}

int32_t sss_mb_sha256_dma_list(uint8_t* out, size_t digest_len, const dma_pmem* entries, uint32_t count,
                               uint32_t control) {
  ListTable table;
  dma_pmem range{};
  uint32_t total = 0;
  int32_t rc = prepare_list(&table, entries, count, control, &range, &total);
  if (rc < 0) return rc;
  rc = mb_hash_dma_cmd(out, digest_len, total, uint32_t(range.paddr), uint32_t(range.paddr >> 32), count * 16,
                       SSS_CMD_SHA256_DMA_LIST);
  // Follows the command on success and failure alike, since the table was prepared in both cases.
  if (finish_dma(table.words, count * 16, DMA_FLAG_TO_DEVICE) < 0)
    HALDEN_LOG("Failed to finish_dma for sha256\n");
  return rc;
}

// Lists for SHA-384 and SHA-512 run on the direct engine, not the mailbox, and give the digest
// length on success.
int32_t sss_sha384_dma_list(uint8_t* out, size_t digest_size, const dma_pmem* entries, uint32_t count,
                            uint32_t control) {
  return engine_dma_list(out, digest_size, entries, count, control, SSS_HASH_SHA384, 48);
}

int32_t sss_sha512_dma_list(uint8_t* out, size_t digest_size, const dma_pmem* entries, uint32_t count,
                            uint32_t control) {
  return engine_dma_list(out, digest_size, entries, count, control, SSS_HASH_SHA512, 64);
}

int32_t sss_mb_hmac_sha256(uint8_t* out, size_t digest_len, const uint8_t* key, size_t key_len,
                           uint32_t key_type, const uint8_t* data, size_t data_len) {
  if (key_type != SSS_HMAC_KEY_PLAIN && key_type != SSS_HMAC_KEY_DEVICE) return ERR_INVALID_ARGS;
  alignas(4) uint8_t hashed_key[kSha256Len] = {};
  // HMAC replaces a key longer than its 64-byte block by the key's hash: 65 bytes become 32, while
  // 64 are used as they are. A device descriptor is never hashed; its length is checked further
  // down.
  if (key_type == SSS_HMAC_KEY_PLAIN && key_len > kMaxPlainKey) {
    // The key and its hash are wiped from the window as the hash goes.
    int32_t rc = sha256_inline(hashed_key, sizeof hashed_key, key, key_len, true);
    if (rc < 0) {
      OPENSSL_cleanse(hashed_key, sizeof hashed_key);
      return rc;
    }
    // From here the key points at the local copy, which must stay intact until the start command
    // has run.
    key = hashed_key;
    key_len = kSha256Len;
  }
  int32_t rc = NO_ERROR;
  uint32_t key_word = 0;
  // A null key passes with length 0, which for a plain key means an empty key; a descriptor of
  // length 0 fails its own minimum of 5.
  if (!out || digest_len < kSha256Len || (key_len != 0 && !key)) {
    rc = ERR_INVALID_ARGS;
  } else {
    sss_mb_begin(kParamHmac, 0, 0);
    sss_mb_write32(SSS_MB_CMD + 4 * kWordSelector,
                   key_type == SSS_HMAC_KEY_DEVICE ? kSelectorDevice : kSelectorPlain);
    if (key_type == SSS_HMAC_KEY_DEVICE) {
      if (key_len < kMinDescriptor || key_len > kMaxDescriptor) {
        rc = ERR_INVALID_ARGS;
      } else {
        // Remembers where the key went, word 48 or word 12, so the wipe after the start command
        // hits the right words.
        key_word = kWordDescriptor;
        sss_write_fifo(kWordDescriptor, key, key_len);
        sss_mb_write32(SSS_MB_CMD + 4 * kWordDescriptorLen, uint32_t(key_len));
        // The length of the other key form is set to 0, so that no earlier value in that word
        // counts.
        sss_mb_write32(SSS_MB_CMD + 4 * kWordPlainKeyLen, 0);
      }
    } else if (key_len > kMaxPlainKey) {
      rc = ERR_INVALID_ARGS;
    } else {
      key_word = kWordPlainKey;
      if (key_len) sss_write_fifo(kWordPlainKey, key, key_len);
      sss_mb_write32(SSS_MB_CMD + 4 * kWordPlainKeyLen, uint32_t(key_len));
      sss_mb_write32(SSS_MB_CMD + 4 * kWordDescriptorLen, 0);
    }
  }
  if (rc == NO_ERROR) {
    sss_mb_write32(SSS_MB_CMD + 4 * kWordData, uint32_t(data_len));
    if (sss_mb_exec_cmd(0x13201)) rc = ERR_GENERIC;
    sss_wipe_fifo(key_word, key_len);  // the engine took the key with the start command
  }
  // Reached by refused arguments as well as by a started HMAC, so the hashed key is cleared before
  // either return.
  OPENSSL_cleanse(hashed_key, sizeof hashed_key);
  if (rc < 0) return rc;
  // The data may be secret (an HKDF's IKM, the previous output block): every chunk is wiped.
  while (data_len > kChunk) {
    if (!data) return ERR_INVALID_ARGS;
    if (!update_cmd(kParamHmac, 0x23201, data, true)) return ERR_GENERIC;
    data += kChunk;
    data_len -= kChunk;
  }
  // No secret flag is needed: the HMAC bit in the parameter makes the final command wipe its
  // words.
  return mb_hash_final_cmd(out, digest_len, data, data_len, kParamHmac);
}

void sss_hash_cpu(uint8_t* out, const uint8_t* data, size_t len, uint32_t alg) {
  engine_start(kSourceCpu, uint32_t(len), alg);
  const uint32_t block = engine_algorithm(alg).block;
  // Feeds one block at a time, each after waiting for room. With SHA-256, 100 bytes go in as 64
  // and then 36; with length 0 the loop is skipped and only the digest is awaited.
  for (size_t done = 0; done < len; done += block) {
    sss_hash_status_wait_for_any_bit(sss_io_base, kHashInputFree);
    const size_t n = len - done < block ? len - done : block;
    sss_write_fifo(sss_io_base + kHashInput, data ? data + done : nullptr, n);
  }
  engine_digest(out, alg);
}

// Takes one address and one length, so the message must be physically contiguous; scattered memory
// needs the list form.
void sss_hash_phys(uint8_t* out, uint32_t lo, uint32_t hi, uint32_t len, uint32_t alg) {
  sss_sfr_write32(kFeederSink, kFeederSinkHash);
  engine_start(kSourceDma, len, alg);
  sss_sfr_write32(kFeederBufLow, lo);
  sss_sfr_write32(kFeederBufHigh, hi);
  sss_sfr_write32(kFeederBufZero, 0);
  sss_sfr_write32(kFeederStatus, 0xFFFFFFFF);
  // The feeder's length goes in last, after the engine, the address and the status register are
  // set.
  sss_sfr_write32(kFeederBufLength, len);
  feeder_finish(out, alg);
}

// Two lengths matter here: the engine gets the message's, the feeder the table's. Entries of 4096
// and 512 bytes give a total of 4608 and a table of 32.
void sss_hash_dma_list(uint8_t* out, uint32_t lo, uint32_t hi, uint32_t count, uint32_t total, uint32_t alg) {
  sss_sfr_write32(kFeederSink, kFeederSinkHash);
  engine_start(kSourceDma, total, alg);
  sss_sfr_write32(kFeederListZero, 0);
  sss_sfr_write32(kFeederListHigh, hi);
  sss_sfr_write32(kFeederListLow, lo);
  sss_sfr_write32(kFeederStatus, 0xFFFFFFFF);
  sss_sfr_write32(kFeederListSize, count * 16);
  feeder_finish(out, alg);
}
