#define LOG_TAG "otp-user"

#include <openssl/crypto.h>

#include <cstring>

#include "halden/kernel.h"
#include "halden/log.h"
#include "hw/mmio.h"
#include "ipc_exchange.h"
#include "keys/trusted_keys.h"
#include "otp/otp.h"

uintptr_t otp_base = 0;
uintptr_t otp_ro_base = 0;

namespace {

constexpr uint32_t kRegReadData = 0x10C;
constexpr uint32_t kRegCommand = 0x110;
constexpr uint32_t kRegAddress = 0x118;
constexpr uint32_t kRegStatus = 0x11C;

constexpr uint32_t kCmdWake = 1, kCmdRead = 2, kCmdProgram = 4, kCmdSleep = 8;

constexpr uint32_t kStWakeDone = 1u << 0;
constexpr uint32_t kStReadDone = 1u << 1;
constexpr uint32_t kStProgramDone = 1u << 2;
constexpr uint32_t kStSleepDone = 1u << 3;
constexpr uint32_t kStProgramFailed = 1u << 5;
constexpr uint32_t kStSecureFail = 1u << 7;
constexpr uint32_t kStRegionLocked = 1u << 8;
constexpr uint32_t kStClearAll = 0x7FF;

// Set in the address register for programming only; fuse addresses stay below 0x8000, so the flag
// cannot collide with one.
constexpr uint32_t kProgramFlag = 0x80000000u;
// Bound for each fuse word, not for a whole eight-word read.
constexpr uint32_t kReadPolls = 65537;
constexpr size_t kFieldWords = 8;
constexpr size_t kFieldBytes = 32;

// Fuse bit addresses of the fields start-up and the counters program.
constexpr uint32_t kRootPkHashFuse = 3072;
constexpr uint32_t kCustomPkHashFuse = 6144;
// One slot is 32 bytes of 8 bits, so root slot 3 starts at 3072 + 3 * 256 = 3840 and ends at 4095,
// the last bit of bank 3.
constexpr uint32_t kPkHashFuseStride = 256;
constexpr uint32_t kPskCopy1Fuse = 11264;
constexpr uint32_t kPskCopy2Fuse = 11520;
constexpr uint32_t kRevokeRootPkHash2Fuse = 5250;
constexpr uint32_t kRevokeFwPkHash0Fuse = 5264;
constexpr uint32_t kRevokeFwPkHash1Fuse = 5272;
// Bits 16 and 24 of the revoke word, the shadow view of fuses 5264 and 5272; the word's bit 0 is
// fuse 5248.
constexpr uint32_t kRevokeFwBits = 0x01010000u;

// Shadow words of the fields this library reads.
constexpr uint32_t kShadowRootPkHash = 1088;
constexpr uint32_t kShadowCustomPkHash = 1216;
constexpr uint32_t kShadowSjtagKeyHash = 1408;

struct ar_counter {
  uint32_t shadow_word;  // first of four
  uint32_t version1_fuse;
};
// The 128 version bits occupy fuses 5120 to 5247: version 1 sits at the start of the last byte,
// not at the lowest address.
constexpr ar_counter kCounter1 = {1153, 5240};
constexpr ar_counter kCounter2 = {1160, 5464};

uint32_t reg_read(uint32_t offset) {
  return mmio_read32(otp_base + offset);
}
void reg_write(uint32_t offset, uint32_t value) {
  mmio_write32(otp_base + offset, value);
}

// Wake and sleep are awaited without a bound.
void otp_wake() {
  // Clears what an earlier operation left behind, such as the secure-fail bit that otp_read_32
  // does not clear itself, so the polls that follow see only new results.
  reg_write(kRegStatus, kStClearAll);
  reg_write(kRegCommand, kCmdWake);
  while (!(reg_read(kRegStatus) & kStWakeDone)) {
  }
  reg_write(kRegStatus, kStWakeDone);
}

void otp_sleep() {
  reg_write(kRegCommand, kCmdSleep);
  while (!(reg_read(kRegStatus) & kStSleepDone)) {
  }
  reg_write(kRegStatus, kStSleepDone);
}

bool is_u32_aligned(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % sizeof(uint32_t) == 0;
}

void read_shadow_field(uint32_t first_word, uint32_t* out, size_t words) {
  for (size_t i = 0; i < words; ++i) out[i] = otp_shadow_read(first_word + uint32_t(i));
}

bool shadow_field_blank(uint32_t first_word) {
  uint32_t any = 0;
  for (uint32_t i = 0; i < kFieldWords; ++i) any |= otp_shadow_read(first_word + i);
  return any == 0;
}

// The counter's value: its 16 bytes (shadow words ascending, each little-endian) as a number with
// byte 0 most significant; the position of the highest set bit plus one.
uint32_t ar_counter_value(const ar_counter& c) {
  // Scans from the most significant byte, so the first non-zero byte decides and lower versions
  // need not be set. Fuse 5232 of counter 1 is byte 14, bit 0: (15 - 14) * 8 + 1 = 9.
  for (uint32_t byte = 0; byte < 16; ++byte) {
    uint32_t b = (otp_shadow_read(c.shadow_word + byte / 4) >> (8 * (byte % 4))) & 0xFFu;
    if (b == 0) continue;
    uint32_t bits = 0;
    while (b) {
      ++bits;
      b >>= 1;
    }
    return (15 - byte) * 8 + bits;
  }
  return 0;
}

// Versions 1-8 take the bits of the last byte from its bit 0 up, 9-16 the byte before it, and so on.
uint32_t ar_counter_fuse(const ar_counter& c, uint32_t version) {
  // For counter 1, version 9 gives 5240 + 0 - 8 = 5232 and version 128 gives 5240 + 7 - 120 =
  // 5127. The version must be at least 1, because version - 1 is unsigned; otp_set_ar_counter
  // returns before this point for 0.
  return c.version1_fuse + ((version - 1) % 8) - 8 * ((version - 1) / 8);
}

int otp_set_ar_counter(const ar_counter& c, uint32_t version) {
  uint32_t current = ar_counter_value(c);
  if (version < current) {
    HALDEN_LOG("Obsolete version: 0x%x (new) vs. 0x%x (current)\n", version, current);
    return ERR_INVALID_ARGS;
  }
  if (version > OTP_AR_COUNTER_MAX) {
    HALDEN_LOG("Invalid version: 0x%x (new) vs. 0x%x (max)\n", version, OTP_AR_COUNTER_MAX);
    return ERR_INVALID_ARGS;
  }
  // Repeating the current version succeeds without programming. This also ends the case of version
  // 0 on a blank counter, which has no fuse.
  if (version == current) return NO_ERROR;
  otp_wake();
  // One bit is enough for a jump of any size: going from blank to 128 programs fuse 5127 alone.
  int rc = otp_con_set_bit(ar_counter_fuse(c, version));
  otp_sleep();
  return rc;
}

// A slot that already holds something counts as success, whatever its content; it is not compared
// with the built-in hash. Blankness comes from the shadow here, and otp_write_and_read_array then
// checks the fuses themselves.
int fuse_if_blank(uint32_t shadow_word, uint32_t fuse_address, const uint8_t hash[32]) {
  if (!shadow_field_blank(shadow_word)) return NO_ERROR;
  return otp_write_and_read_array(fuse_address, hash);
}

}  // namespace

int otp_dev_init(void) {
  void* ctrl =
      halden_mmap(nullptr, OTP_BLOCK_SIZE, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE,
                  handle_t(OTP_REGION));
  // A failed mapping comes back as an error encoded in the pointer, so a null test would not catch
  // it.
  if (IS_ERR(ctrl)) {
    HALDEN_LOG("otp mmap failed\n");
    return ERR_GENERIC;
  }
  otp_base = reinterpret_cast<uintptr_t>(ctrl);
  // Mapped without write permission, unlike the controller block.
  void* ro = halden_mmap(nullptr, OTP_BLOCK_SIZE, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ,
                         handle_t(OTP_RO_REGION));
  if (IS_ERR(ro)) {
    HALDEN_LOG("otp mmap failed\n");
    return ERR_GENERIC;
  }
  otp_ro_base = reinterpret_cast<uintptr_t>(ro);
  return NO_ERROR;
}

uint32_t otp_ro_read(uint32_t offset) {
  return mmio_read32(otp_ro_base + offset);
}

// Shadow words share the register block, and the index becomes a byte offset: word 1152 is at
// 0x1200.
uint32_t otp_shadow_read(uint32_t word) {
  return reg_read(4 * word);
}

// Stops at the first word that fails; words read before it are already in out, so the caller must
// not use out unless the result is 0.
int otp_read_32(uint32_t address, uint32_t out[8]) {
  HALDEN_ASSERT((address % 32) == 0);
  int rc = NO_ERROR;
  otp_wake();
  for (uint32_t i = 0; i < kFieldWords && rc == NO_ERROR; ++i) {
    uint32_t a = address + 32 * i;
    uint32_t bank = OTP_GET_BANK_NUM(a);
    // The bank is checked for each word because a read may cross into another bank. The remainder
    // keeps the shift in the mask below 32.
    if (OTP_REGION_HWONLY(bank % 32)) {
      HALDEN_LOG("bank_num(%d) is OTP_REGION_HWONLY\n", int(bank));
      rc = ERR_INVALID_ARGS;
      break;
    }
    reg_write(kRegAddress, a);
    reg_write(kRegCommand, kCmdRead);
    // Assumed until a poll sees an answer, so running out of polls needs no separate flag.
    rc = ERR_TIMED_OUT;
    for (uint32_t poll = 0; poll < kReadPolls; ++poll) {
      uint32_t st = reg_read(kRegStatus);
      // Tested before the done bit, so a word reported with both bits counts as a failure.
      if (st & kStSecureFail) {
        HALDEN_LOG("otp_read_32() SECURE_FAIL\n");
        rc = ERR_GENERIC;
        break;
      }
      if (st & kStReadDone) {
        // Cleared before the next word starts, or its first poll would take this word's completion
        // for its own.
        reg_write(kRegStatus, kStReadDone);
        out[i] = reg_read(kRegReadData);
        rc = NO_ERROR;
        break;
      }
    }
    if (rc == ERR_TIMED_OUT) HALDEN_LOG("otp_read_32() ERR_TIMED_OUT\n");
  }
  otp_sleep();
  return rc;
}

int otp_con_set_bit(uint32_t address) {
  HALDEN_ASSERT(address < OTP_ADDRESS_MAX);
  constexpr uint32_t kEnds = kStProgramDone | kStProgramFailed | kStSecureFail | kStRegionLocked;
  reg_write(kRegAddress, address | kProgramFlag);
  reg_write(kRegCommand, kCmdProgram);
  uint32_t st;
  // Waits without a bound for success or one of the three failures.
  while (!((st = reg_read(kRegStatus)) & kEnds)) {
  }
  // Clears the end bits just seen, on success and failure alike, so the next bit programmed within
  // the same wake does not end on them.
  reg_write(kRegStatus, st & kEnds);
  if (st & kStRegionLocked) {
    HALDEN_LOG("Region locked\n");
    return ERR_GENERIC;
  }
  if (st & kStSecureFail) {
    HALDEN_LOG("Secure region accessed\n");
    return ERR_GENERIC;
  }
  if (st & kStProgramFailed) {
    HALDEN_LOG("Programing failed\n");
    return ERR_GENERIC;
  }
  return NO_ERROR;
}

int otp_write_and_read_array(uint32_t address, const uint8_t data[32]) {
  const size_t data_len = kFieldBytes;
  HALDEN_ASSERT(data);
  // The whole 256-bit field must lie in one bank: 3840 + 256 = 4096 just fits bank 3, while 896 +
  // 256 = 1152 runs past bank 0.
  HALDEN_ASSERT(address + (data_len * 8) <= (OTP_GET_BANK_NUM(address) + 1) * OTP_BANK_SIZE);
  // The field may be a key (the Brenn chip's): both read-backs are wiped on every path.
  uint32_t words[kFieldWords] = {};
  int rc = otp_read_32(address, words);
  if (rc != NO_ERROR) {
    HALDEN_LOG("otp_read_byte_array() fail, ret = %d\n", rc);
    return rc;
  }
  uint8_t read_back[kFieldBytes];
  std::memcpy(read_back, words, sizeof read_back);
  uint8_t any = 0;
  for (uint8_t b : read_back) any |= b;
  if (any != 0) {
    HALDEN_LOG("OTP HW register is not all zero! \n");
    rc = ERR_BAD_STATE;
  }
  if (rc == NO_ERROR) {
    // otp_read_32 has put the controller back to sleep, so programming needs its own wake.
    otp_wake();
    // Only one bits are programmed, and the first failure ends both loops. Bits already programmed
    // stay, so a later attempt finds the field not blank and is refused.
    for (uint32_t k = 0; k < data_len && rc == NO_ERROR; ++k)
      for (uint32_t b = 0; b < 8 && rc == NO_ERROR; ++b)
        if ((data[k] >> b) & 1u) rc = otp_con_set_bit(address + 8 * k + b);
    otp_sleep();
    if (rc != NO_ERROR) HALDEN_LOG("otp_bank_write_byte_array() fail, ret = %d\n", rc);
  }
  if (rc == NO_ERROR) {
    rc = otp_read_32(address, words);
    if (rc != NO_ERROR) {
      HALDEN_LOG("otp_read_byte_array() fail, ret = %d\n", rc);
    } else {
      std::memcpy(read_back, words, sizeof read_back);
      // Constant-time comparison, since the field may be a key.
      if (CRYPTO_memcmp(read_back, data, data_len) != 0) {
        HALDEN_LOG("otp data mismatch, address = 0x%x\n", address);
        rc = ERR_AUTH_FAILED;
      }
    }
  }
  OPENSSL_cleanse(words, sizeof words);
  OPENSSL_cleanse(read_back, sizeof read_back);
  return rc;
}

// Root slots go first, then the APM slots; the first failure returns at once and leaves the later
// slots untouched.
int otp_fuse_builtin_pk_hashes(void) {
  for (uint32_t i = 0; i < OTP_ROOT_PK_HASH_CNT; ++i) {
    int rc = fuse_if_blank(kShadowRootPkHash + kFieldWords * i, kRootPkHashFuse + kPkHashFuseStride * i,
                           otp_builtin_root_pk_hashes[i]);
    if (rc != NO_ERROR) {
      HALDEN_LOG("Error: failed to fuse QOR PKHASH%d! ret=0x%x\n\r", int(i), unsigned(rc));
      return rc;
    }
  }
  for (uint32_t j = 0; j < OTP_CUSTOM_PK_HASH_CNT; ++j) {
    int rc = fuse_if_blank(kShadowCustomPkHash + kFieldWords * j, kCustomPkHashFuse + kPkHashFuseStride * j,
                           otp_builtin_apm_pk_hashes[j]);
    if (rc != NO_ERROR) {
      HALDEN_LOG("Error: failed to fuse APM PKHASH%d! ret=0x%x\n\r", int(j), unsigned(rc));
      return rc;
    }
  }
  return NO_ERROR;
}

bool otp_pk_hash_compare(uint32_t idx, const uint32_t* hash, size_t hash_size) {
  HALDEN_ASSERT(idx < OTP_ROOT_PK_HASH_CNT);
  HALDEN_ASSERT(hash_size == OTP_ROOT_PK_HASH_SIZE);
  HALDEN_ASSERT(is_u32_aligned(hash));
  // Differences from all eight words are gathered before the verdict, so the time taken does not
  // tell where a mismatch lies.
  uint32_t diff = 0;
  for (uint32_t k = 0; k < kFieldWords; ++k)
    diff |= otp_shadow_read(kShadowRootPkHash + kFieldWords * idx + k) ^ hash[k];
  return diff == 0;
}

int otp_get_custom_pk_hash(uint32_t* hash, size_t hash_size, uint32_t idx) {
  HALDEN_ASSERT(idx < OTP_CUSTOM_PK_HASH_CNT);
  HALDEN_ASSERT(hash_size >= OTP_CUSTOM_PK_HASH_SIZE);
  HALDEN_ASSERT(is_u32_aligned(hash));
  read_shadow_field(kShadowCustomPkHash + kFieldWords * idx, hash, kFieldWords);
  return int(OTP_CUSTOM_PK_HASH_SIZE);
}

int otp_get_sjtag_pub_key_hash(uint32_t* hash, size_t size) {
  HALDEN_ASSERT(is_u32_aligned(hash));
  HALDEN_ASSERT(size >= OTP_SJTAG_KEY_HASH_WCNT * sizeof(uint32_t));
  read_shadow_field(kShadowSjtagKeyHash, hash, OTP_SJTAG_KEY_HASH_WCNT);
  return int(OTP_SJTAG_KEY_HASH_WCNT * sizeof(uint32_t));
}

void otp_get_ar_counter1(uint32_t* value) {
  *value = ar_counter_value(kCounter1);
}

int otp_set_ar_counter1(uint32_t version) {
  return otp_set_ar_counter(kCounter1, version);
}

int otp_set_ar_counter2(uint32_t version) {
  return otp_set_ar_counter(kCounter2, version);
}

int otp_revoke_root_pk_hash2(void) {
  if (otp_shadow_read(OTP_SHADOW_REVOKE) & OTP_REVOKE_ROOT_PK_HASH2) return NO_ERROR;
  otp_wake();
  int rc = otp_con_set_bit(kRevokeRootPkHash2Fuse);
  otp_sleep();
  if (rc < 0) HALDEN_LOG("Revoke qor root pkhash2 failed (%d)\n", rc);
  return rc;
}

int otp_revoke_fw_pk_hashes(void) {
  uint32_t revoked = otp_shadow_read(OTP_SHADOW_REVOKE) & kRevokeFwBits;
  if (revoked == kRevokeFwBits) return NO_ERROR;
  // Exactly one of the two bits is set. The pair is meant to change together, so nothing is
  // programmed.
  if (revoked != 0) {
    HALDEN_LOG("qor fw revoke bits are not all zero!\n");
    return ERR_BAD_STATE;
  }
  otp_wake();
  int rc = otp_con_set_bit(kRevokeFwPkHash0Fuse);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Revoke qor fw pkhash 0 failed (%d)\n", rc);
  } else {
    // Tried only once bit 0's fuse is in. If this one fails the first stays set, and the next call
    // ends in ERR_BAD_STATE.
    rc = otp_con_set_bit(kRevokeFwPkHash1Fuse);
    if (rc != NO_ERROR) HALDEN_LOG("Revoke qor fw pkhash 1 failed (%d)\n", rc);
  }
  otp_sleep();
  return rc;
}

// Copy 2 is attempted only after copy 1 has been verified. A second call fails even with the same
// key, because copy 1 is no longer blank.
int otp_provision_qor_brenn_pre_shared_key(const uint8_t* pre_shared_key, size_t key_len) {
  HALDEN_ASSERT(pre_shared_key);
  HALDEN_ASSERT(key_len == QOR_BRENN_PSK_SIZE);
  int rc = otp_write_and_read_array(kPskCopy1Fuse, pre_shared_key);
  if (rc == NO_ERROR) rc = otp_write_and_read_array(kPskCopy2Fuse, pre_shared_key);
  if (rc != NO_ERROR) HALDEN_LOG("otp_write_and_read_array fail, ret = %d\n", rc);
  return rc;
}

int otp_complete_qor_brenn_pre_shared_key(const uint8_t* pre_shared_key, size_t key_len) {
  HALDEN_ASSERT(pre_shared_key);
  HALDEN_ASSERT(key_len == QOR_BRENN_PSK_SIZE);
  const struct {
    uint32_t shadow_word, fuse;
  } copies[] = {{OTP_SHADOW_PSK_COPY1, kPskCopy1Fuse}, {OTP_SHADOW_PSK_COPY2, kPskCopy2Fuse}};
  int rc = NO_ERROR;
  for (const auto& copy : copies) {
    uint32_t held[kFieldWords];
    read_shadow_field(copy.shadow_word, held, kFieldWords);
    const bool holds_key = CRYPTO_memcmp(held, pre_shared_key, kFieldBytes) == 0;
    OPENSSL_cleanse(held, sizeof held);
    if (!holds_key) rc = otp_write_and_read_array(copy.fuse, pre_shared_key);
    if (rc != NO_ERROR) {
      HALDEN_LOG("otp_write_and_read_array fail, ret = %d\n", rc);
      return rc;
    }
  }
  return NO_ERROR;
}

// A negative result may be a connect error, an exchange error or the value the service itself
// sent; only the first two are logged.
int otp_get_committed_version(void) {
  handle_t chan = halden_connect("dev/otp", IPC_CONNECT_WAIT_FOR_PORT);
  if (chan < 0) {
    HALDEN_LOG("Failed (%d) to connect to otp service\n", chan);
    return chan;
  }
  const uint32_t request = 1;
  struct {
    uint32_t unused;
    int32_t value;
  } reply{};
  // Tells a failed send from a failed read, which rc alone cannot.
  bool send_failed = false;
  int rc = ipc_exchange(chan, &request, sizeof request, &reply, sizeof reply, &send_failed);
  if (rc == NO_ERROR)
    rc = reply.value;
  else if (send_failed)
    HALDEN_LOG("Failed (%d) send request\n", rc);
  else
    HALDEN_LOG("Failed (%d) read reply\n", rc);
  // Reached after success and after a failed exchange alike, so no channel outlives the call.
  halden_close(chan);
  return rc;
}
