// The SSS engine's AES block: one AES-CBC or AES-GCM operation per call, the data moved by the
// engine's descriptor DMA over the physical ranges of the callers' buffers.
#define LOG_TAG "sss_aes"

#include "sss_aes.h"

#include <openssl/crypto.h>
#include <sys/auxv.h>

#include <algorithm>
#include <cstring>

#include "halden/log.h"
#include "sss.h"
#include "sss_device.h"

namespace {

// AES block registers (byte offsets in the engine window).
constexpr uint32_t kRegDmaControl = 0x014;
constexpr uint32_t kRegDescAddrHigh = 0x030;
constexpr uint32_t kRegDescAddrLow = 0x034;
constexpr uint32_t kRegDescLength = 0x038;
constexpr uint32_t kRegDmaSetup = 0x03C;
constexpr uint32_t kRegIntStatus = 0x18C;
constexpr uint32_t kRegKeyBase = 0x480;
constexpr uint32_t kRegCbcIv = 0x430;
constexpr uint32_t kRegGcmIv = 0x440;
constexpr uint32_t kRegAadLenLow = 0x4A0;
constexpr uint32_t kRegAadLenHigh = 0x4A4;

constexpr uint32_t kDmaControlClearBits = 0x0C;  // bits 2 and 3
constexpr uint32_t kDmaSetupValue = 0x40;
// The pending mask is the done mask plus bit 15, so a stale bit 15 is cleared before an operation
// starts, although wait_for_pass does not wait for it.
constexpr uint32_t kIntPendingMask = 0x01008041;
constexpr uint32_t kIntDoneMask = 0x01000041;
constexpr uint32_t kStatusBusy = 0x4;
constexpr uint32_t kPassPollLimit = 0xFFFFF;

// The three key words differ only in bits 4 and 5, so control_word must OR in exactly one of them.
// None of their bits overlaps the mode bits or the decrypt bit.
constexpr uint32_t kCtrlKey128 = 0xF88;
constexpr uint32_t kCtrlKey192 = 0xF98;
constexpr uint32_t kCtrlKey256 = 0xFA8;
constexpr uint32_t kCtrlModeCbc = 0x2;
constexpr uint32_t kCtrlModeGcm = 0x4004;
constexpr uint32_t kCtrlDecrypt = 0x1;

constexpr size_t kBlackKeyLen = 48;
constexpr size_t kRedKeyLen = 32;
constexpr size_t kKeyRegsLen = 32;
constexpr size_t kCbcIvLen = 16;
constexpr size_t kGcmIvLen = 12;
constexpr size_t kTagLen = 16;

constexpr uint32_t kDescFlags = 0x40;
// 100 entries of 32 bytes take 3200 bytes, which fits the 4096-byte table. Raising this above 128
// would let put_half write past its end.
constexpr uint32_t kMaxDescEntries = 100;
constexpr uint32_t kDescEntrySize = 32;
// Each 32-byte entry holds two 16-byte descriptors: the input side at offset 0 and the output side
// at offset 16. The two sides are filled independently and may use different numbers of entries.
constexpr uint32_t kHalfInput = 0;
constexpr uint32_t kHalfOutput = 16;
constexpr uint32_t kMaxRanges = 256;
constexpr uint32_t kMaxBufferPages = 256;

// A data buffer may be scattered over several physical ranges. The table flags leave out
// DMA_FLAG_MULTI_PMEM because the engine is given a single address for the table.
constexpr uint32_t kDmaFlagsData = DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE | DMA_FLAG_MULTI_PMEM;
constexpr uint32_t kDmaFlagsTable = DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE;

bool aes_busy() {
  return (sss_read32(kRegAesStatus) & kStatusBusy) != 0;
}

// Clears pending interrupts once; false when some stay pending.
bool clear_pending_interrupts() {
  uint32_t pending = sss_read32(kRegIntStatus) & kIntPendingMask;
  if (pending == 0) return true;
  // Writing the set bits back acknowledges them. The second read decides the result, since a
  // source that is still active can keep its bit up.
  sss_write32(kRegIntStatus, pending);
  return (sss_read32(kRegIntStatus) & kIntPendingMask) == 0;
}

// Builds the control register value from direction, key size and mode without touching the engine.
// *out_word is written only on success, so a rejected combination never reaches the hardware.
int32_t control_word(uint32_t mode, uint64_t key_len, uint32_t key_type, bool decrypt, uint32_t* out_word) {
  uint32_t word = decrypt ? kCtrlDecrypt : 0;
  if (key_type == SSS_KEY_TYPE_USER) {
    switch (key_len) {
      case 16:
        word |= kCtrlKey128;
        break;
      case 24:
        word |= kCtrlKey192;
        break;
      case 32:
        word |= kCtrlKey256;
        break;
      default:
        HALDEN_LOG("Bad key len %ld\n", static_cast<long>(key_len));
        return ERR_INVALID_ARGS;
    }
  } else if (key_type == SSS_KEY_TYPE_BLACK) {
    // A black key is 48 bytes in its wrapped form, but the key manager unwraps it to 32 bytes, so
    // the engine is set up for a 256-bit key.
    if (key_len != kBlackKeyLen) return ERR_INVALID_ARGS;
    word |= kCtrlKey256;
  } else {
    HALDEN_LOG("Bad key type %d\n", static_cast<int>(key_type));
    return ERR_INVALID_ARGS;
  }
  switch (mode) {
    // This mode is accepted and adds no mode bits, leaving only the key size and direction in the
    // word.
    case SSS_AES_MODE_NONE:
      break;
    case SSS_AES_MODE_CBC:
      word |= kCtrlModeCbc;
      break;
    case SSS_AES_MODE_GCM:
      word |= kCtrlModeGcm;
      break;
    default:
      HALDEN_LOG("Bad mode %d\n", static_cast<int>(mode));
      return ERR_INVALID_ARGS;
  }
  *out_word = word;
  return NO_ERROR;
}

// Runs before load_key in both operations, so a bad key type or length is refused before any key
// material is handled.
int32_t configure_mode(uint32_t mode, uint64_t key_len, uint32_t key_type, bool decrypt) {
  uint32_t word = 0;
  int32_t rc = control_word(mode, key_len, key_type, decrypt, &word);
  if (rc != NO_ERROR) return rc;
  sss_write32(kRegAesControl, word);
  return NO_ERROR;
}

// Puts the key where the AES block will use it: a user key goes straight into the key registers, a
// black key goes through the key manager. After a success the caller owes a clear_key with the
// same key_type.
int32_t load_key(const uint8_t* key, uint64_t key_len, uint32_t key_type) {
  // This bound must come before the memcpy, because `local` holds only 48 bytes.
  if (key_len > kBlackKeyLen) {
    HALDEN_LOG("Wrong key len size\n");
    return ERR_INVALID_ARGS;
  }
  uint8_t local[kBlackKeyLen] = {};
  std::memcpy(local, key, key_len);
  int32_t rc = NO_ERROR;
  if (key_type == SSS_KEY_TYPE_BLACK) {
    rc = sss_km_load_black_key(local, key_len, kRedKeyLen);
  } else if (key_type == SSS_KEY_TYPE_USER) {
    // The key is aligned to the end of the 32-byte register group: 16 bytes start at 0x480 + 16 =
    // 0x490, 24 bytes at 0x488 and 32 bytes at 0x480.
    if (key_len == 16 || key_len == 24 || key_len == 32) {
      // A shorter key fills the last key registers.
      sss_write_words(kRegKeyBase + uint32_t(kKeyRegsLen - key_len), local, key_len);
    } else {
      rc = ERR_INVALID_ARGS;
    }
  } else {
    HALDEN_LOG("Unsupported key type %x\n", key_type);
    rc = ERR_INVALID_ARGS;
  }
  // Reached on success and on each failure after the copy, so the stack copy of the key does not
  // outlive the call. OPENSSL_cleanse is used because a plain memset of a dying buffer may be
  // optimised away.
  OPENSSL_cleanse(local, sizeof local);
  return rc;
}

// Undoes load_key. For a user key all eight registers are zeroed whatever the key size, so the
// caller need not remember the length.
void clear_key(uint32_t key_type) {
  if (key_type == SSS_KEY_TYPE_USER) {
    for (uint32_t off = 0; off < kKeyRegsLen; off += 4) sss_write32(kRegKeyBase + off, 0);
  } else if (key_type == SSS_KEY_TYPE_BLACK) {
    sss_km_destroy_key();
  }
}

int32_t load_iv(const uint8_t* iv, uint64_t iv_len, uint32_t mode) {
  // Every mode other than CBC is treated as GCM here, so a new mode needs its own length and
  // register.
  size_t want = mode == SSS_AES_MODE_CBC ? kCbcIvLen : kGcmIvLen;
  if (iv_len != want) return ERR_BAD_LEN;
  sss_write_words(mode == SSS_AES_MODE_CBC ? kRegCbcIv : kRegGcmIv, iv, want);
  return NO_ERROR;
}

// Checks that the engine is idle with no interrupt pending; logs as the operation asks.
int32_t check_idle(bool cbc) {
  // Busy is tested first, so the interrupt bits of a pass that is still running are not
  // acknowledged from under it. `cbc` changes only the logging.
  if (aes_busy()) {
    HALDEN_LOG("AES is busy\n");
    if (cbc) HALDEN_LOG("AES is busy for some reason.\n");
    return ERR_BUSY;
  }
  if (!clear_pending_interrupts()) {
    HALDEN_LOG("Fail to clear pending interrupts\n");
    return ERR_BAD_STATE;
  }
  return NO_ERROR;
}

// ---- Descriptor table ----

void put_half(uint32_t entry, uint32_t half, uint64_t paddr, uint64_t size) {
  // A descriptor is four little-endian words: flags, high address half, low address half and byte
  // count. The caller keeps `entry` below kMaxDescEntries, as there is no check here.
  uint8_t* p = sss_dev().desc_table + entry * kDescEntrySize + half;
  sss_put_le32(p, kDescFlags);
  sss_put_le32(p + 4, uint32_t(paddr >> 32));
  sss_put_le32(p + 8, uint32_t(paddr));
  sss_put_le32(p + 12, uint32_t(size));
}

// One data buffer of a pass and whether its DMA preparation is outstanding.
struct DmaBuffer {
  uint8_t* addr = nullptr;
  uint64_t len = 0;
  // True from a successful prepare_dma until finish_buffer, which is how cleanup knows what it has
  // to undo.
  bool prepared = false;
};

// Does nothing for a buffer that was never prepared or is already finished, so error paths can
// call it for all the buffers without tracking how far they got.
void finish_buffer(DmaBuffer& buf) {
  if (!buf.prepared) return;
  int rc = finish_dma(buf.addr, buf.len, kDmaFlagsData);
  if (rc != NO_ERROR) HALDEN_LOG("Failed to destroy dma descr: rc(%d)\n", rc);
  buf.prepared = false;
}

// Prepares `buf` for DMA and describes its ranges in the `half` of the entries from `*next_entry`,
// which moves past them. False on any failure; `buf.prepared` tells whether finishing is owed.
bool build_descriptors(DmaBuffer& buf, uint32_t half, uint32_t* next_entry) {
  uint64_t page = getauxval(AT_PAGESZ);
  // The limit itself is refused: with 4096-byte pages, 1048575 bytes pass and 1048576 do not.
  if (buf.len >= kMaxBufferPages * page) {
    HALDEN_LOG("message length exceeds the limitation\n");
    return false;
  }
  dma_pmem ranges[kMaxRanges] = {};
  int count = prepare_dma(buf.addr, buf.len, kDmaFlagsData, ranges, kMaxRanges);
  if (count < 0) {
    HALDEN_LOG("Fail to prepare dma\n");
    return false;
  }
  // Set before the checks below can fail, so that a false return from them still makes the caller
  // finish the DMA.
  buf.prepared = true;
  uint32_t entry = *next_entry;
  uint64_t covered = 0;
  for (int i = 0; i < count && covered < buf.len; ++i) {
    if (entry >= kMaxDescEntries) return false;
    // The last range is trimmed to the bytes still needed. For a 6000-byte buffer, ranges of 4096
    // and 4096 bytes would become descriptors of 4096 and 1904.
    uint64_t size = std::min(ranges[i].size, buf.len - covered);
    put_half(entry++, half, ranges[i].paddr, size);
    covered += size;
  }
  // Ranges that do not cover the whole buffer are an error, since the engine would otherwise
  // process only part of the data. *next_entry stays unchanged in that case.
  if (covered < buf.len) return false;
  *next_entry = entry;
  return true;
}

// Polls the interrupt status until the pass is complete; false after the poll budget.
bool wait_for_pass() {
  for (uint32_t polls = 0; polls < kPassPollLimit; ++polls) {
    // All the done bits must be set together; a single one of them does not end the wait.
    if ((sss_read32(kRegIntStatus) & kIntDoneMask) == kIntDoneMask) return true;
  }
  return false;
}

}  // namespace

// Runs one pass over buffers whose mode, key, IV and lengths are already in the registers. It
// builds the table, starts the engine, polls for the end and then finishes each DMA preparation,
// including after a timeout.
int32_t run_aes_dma_desc(const uint8_t* input, uint64_t input_len, uint8_t* output, uint64_t output_len,
                         const uint8_t* aad, uint64_t aad_len) {
  // Because of this check an empty text fails for both CBC and GCM, even when GCM has AAD to
  // authenticate.
  if (input_len == 0 || output_len == 0) {
    HALDEN_LOG("input or output len invalid\n");
    return ERR_INVALID_ARGS;
  }
  HALDEN_ASSERT(output);
  sss_device& dev = sss_dev();
  // The table is shared by all operations. Zeroing it keeps old descriptors out of the halves that
  // stay unused when the input and output sides have different numbers of entries.
  std::memset(dev.desc_table, 0, sizeof dev.desc_table);

  // The engine only reads the AAD and the input; prepare_dma takes a writable address.
  DmaBuffer aad_buf{const_cast<uint8_t*>(aad), aad_len};
  DmaBuffer in_buf{const_cast<uint8_t*>(input), input_len};
  DmaBuffer out_buf{output, output_len};
  // When both pointers are equal the buffer is prepared once, as the input, and out_buf stays
  // unprepared.
  bool in_place = output == input;
  auto finish_data = [&] {
    finish_buffer(out_buf);
    finish_buffer(in_buf);
    finish_buffer(aad_buf);
  };

  uint32_t in_entries = 0;
  // AAD descriptors come first, so the input side reads as one list: AAD, then text.
  if (aad_len != 0) {
    if (aad == nullptr) {
      HALDEN_LOG("Fail to read aad\n");
      return ERR_INVALID_ARGS;
    }
    if (!build_descriptors(aad_buf, kHalfInput, &in_entries)) {
      HALDEN_LOG("Fail to prepare dma descr for aad\n");
      finish_data();
      return ERR_BAD_STATE;
    }
  }
  // Marks where the text starts, because the AAD has no counterpart on the output side.
  uint32_t text_first = in_entries;
  if (!build_descriptors(in_buf, kHalfInput, &in_entries)) {
    HALDEN_LOG("Fail to prepare dma descr for input\n");
    finish_data();
    return ERR_BAD_STATE;
  }
  uint32_t out_entries = 0;
  // Reuses the text's input descriptors as output descriptors, shifted down past the AAD. With one
  // AAD entry and two text entries, the input halves of entries 1 and 2 are copied to the output
  // halves of entries 0 and 1.
  if (in_place) {
    for (uint32_t e = text_first; e < in_entries; ++e) {
      std::memcpy(dev.desc_table + out_entries * kDescEntrySize + kHalfOutput,
                  dev.desc_table + e * kDescEntrySize + kHalfInput, kDescEntrySize / 2);
      ++out_entries;
    }
  } else if (!build_descriptors(out_buf, kHalfOutput, &out_entries)) {
    HALDEN_LOG("Fail to prepare dma descr for output\n");
    finish_data();
    return ERR_BAD_STATE;
  }

  // The longer side sets the length: three input entries and two output entries give 32 * 3 = 96
  // bytes.
  uint32_t table_len = kDescEntrySize * std::max(in_entries, out_entries);
  dma_pmem table_range = {};
  // Must follow the last write to the table, since preparing it is what makes the CPU's writes
  // visible to the engine. One range is enough because the table is 4096 bytes long and
  // 4096-aligned.
  int rc = prepare_dma(dev.desc_table, sizeof dev.desc_table, kDmaFlagsTable, &table_range, 1);
  if (rc < 0) {
    HALDEN_LOG("Fail to prepare dma descr\n");
    finish_data();
    return rc;
  }

  sss_write32(kRegDmaControl, sss_read32(kRegDmaControl) & ~kDmaControlClearBits);
  sss_write32(kRegDmaSetup, kDmaSetupValue);
  sss_write32(kRegDescAddrLow, uint32_t(table_range.paddr));
  sss_write32(kRegDescAddrHigh, uint32_t(table_range.paddr >> 32));
  // Has to stay the last of these writes, as the setup value and both address halves must be in
  // place when the engine starts fetching.
  sss_write32(kRegDescLength, table_len);  // starts the pass

  int32_t status = NO_ERROR;
  if (wait_for_pass()) {
    // Acknowledges the whole pending mask, not only the done bits, so that the next check_idle
    // does not start with leftovers from this pass.
    sss_write32(kRegIntStatus, kIntPendingMask);
  } else {
    HALDEN_LOG("AES timed out\n");
    status = ERR_TIMED_OUT;
  }

  if (finish_dma(dev.desc_table, sizeof dev.desc_table, kDmaFlagsTable) != NO_ERROR)
    HALDEN_LOG("Failed to finish_dma descr\n");
  finish_data();
  return status;
}

// Returns the input length on success and an error code otherwise. The steps are ordered idle
// check, mode, key, IV, pass; from a loaded key onwards each exit goes through clear_key.
int32_t sss_aes_cbc(const uint8_t* key, uint64_t key_len, const uint8_t* iv, uint64_t iv_len,
                    const uint8_t* in, uint64_t in_len, uint8_t* out, uint64_t out_len, uint32_t key_type,
                    bool decrypt) {
  if (!key || !iv || !in || !out) {
    HALDEN_LOG("Wrong input args\n");
    return ERR_INVALID_ARGS;
  }
  if (in_len % 16 != 0) {
    HALDEN_LOG("Only support input with block aligned size\n");
    return ERR_INVALID_ARGS;
  }
  int32_t rc = check_idle(true);
  if (rc != NO_ERROR) return rc;
  rc = configure_mode(SSS_AES_MODE_CBC, key_len, key_type, decrypt);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Fail to config aes mode\n");
    return rc;
  }
  rc = load_key(key, key_len, key_type);
  // No clear_key is needed here: load_key writes no key registers when it fails, and
  // sss_km_load_black_key destroys the key itself once an import or red key load has failed.
  if (rc != NO_ERROR) {
    HALDEN_LOG("Fail to load key\n");
    return rc;
  }
  rc = load_iv(iv, iv_len, SSS_AES_MODE_CBC);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Fail to load IV\n");
    clear_key(key_type);
    return rc;
  }
  rc = run_aes_dma_desc(in, in_len, out, out_len, nullptr, 0);
  clear_key(key_type);
  return rc != NO_ERROR ? rc : int32_t(in_len);
}

// Encrypting and decrypting share one path up to the end of the pass and differ only in what
// happens to the tag. Returns the input length on success.
int32_t sss_aes_gcm(const SssGcmArgs& a) {
  const uint8_t* tag_buf = a.decrypt ? a.tag_in : a.tag_out;
  uint64_t tag_len = a.decrypt ? a.tag_in_len : a.tag_out_len;
  // A tag may be shorter than 16 bytes, in which case its leading bytes are used. The upper bound
  // also protects the copy and the comparison below, which both work on the 16-byte `tag`.
  if (!a.key || !a.iv || !a.in || tag_len > kTagLen || (!tag_buf && tag_len != 0)) {
    HALDEN_LOG("Wrong input args\n");
    return ERR_INVALID_ARGS;
  }
  int32_t rc = check_idle(false);
  if (rc != NO_ERROR) return rc;
  rc = configure_mode(SSS_AES_MODE_GCM, a.key_len, a.key_type, a.decrypt);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Fail to config aes mode\n");
    return rc;
  }
  // AAD and text descriptors carry the same flags, so these length registers are what tells the
  // engine how much of the input is AAD.
  sss_write32(kRegAadLenLow, uint32_t(a.aad_len));
  sss_write32(kRegAadLenHigh, 0);
  sss_write32(kRegAesTextLenLow, uint32_t(a.in_len));
  sss_write32(kRegAesTextLenHigh, 0);
  rc = load_key(a.key, a.key_len, a.key_type);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Fail to load key\n");
    return rc;
  }
  rc = load_iv(a.iv, a.iv_len, SSS_AES_MODE_GCM);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Fail to load IV\n");
    clear_key(a.key_type);
    return rc;
  }
  // Kept apart from `result`, because the tag handling below needs to know how the pass itself
  // ended.
  int32_t pass = run_aes_dma_desc(a.in, a.in_len, a.out, a.out_len, a.aad, a.aad_len);
  uint8_t tag[kTagLen];
  sss_read_words(kRegAesTag, tag, sizeof tag);
  sss_write32(kRegAesStatus, kAesStatusResultAck);

  int32_t result = pass != NO_ERROR ? pass : int32_t(a.in_len);
  if (!a.decrypt) {
    // A failed pass leaves an older operation's tag in the registers: never hand that out.
    if (a.tag_out_len != 0) {
      if (pass == NO_ERROR) {
        std::memcpy(a.tag_out, tag, a.tag_out_len);
      } else {
        OPENSSL_cleanse(a.tag_out, a.tag_out_len);
      }
    }
  } else if (a.tag_in_len != 0) {
    // The comparison takes the same time wherever the bytes differ. It also runs after a failed
    // pass: a mismatch then replaces the pass's error, while a match leaves that error in place.
    if (CRYPTO_memcmp(a.tag_in, tag, a.tag_in_len) != 0) {
      HALDEN_LOG("Tag hash mismatch\n");
      result = ERR_TAG_MISMATCH;
    }
  }
  // Unauthenticated plaintext never reaches the caller: wipe what the engine may have written.
  if (a.decrypt && (result == ERR_TAG_MISMATCH || pass == ERR_TIMED_OUT)) OPENSSL_cleanse(a.out, a.out_len);
  OPENSSL_cleanse(tag, sizeof tag);
  clear_key(a.key_type);
  return result;
}
