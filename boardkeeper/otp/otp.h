#pragma once

// The OTP fuse library: boardkeeper's only access to the security core's one-time-programmable
// fuses. It drives the OTP controller (wake, read 32-bit fuse words, program single bits, sleep),
// reads the controller's shadow copy of the fuse fields, and keeps the app's fuse layout: four root
// and two APM public-key hash slots, the revoke word, two 128-bit anti-rollback counters, two
// copies of the key shared with the Brenn chip, and the secure-JTAG key hash. It also holds the
// client of the outside service "dev/otp" (the committed rollback version).
//
// Calls return 0 or a byte count on success, a negative secure-OS status on failure. Fuses only go
// from 0 to 1: a field is programmed only while blank, a counter grows one bit per raise, revoke
// bits stay set. Every operation leaves the controller asleep.

#include <stddef.h>
#include <stdint.h>

#define OTP_REGION 201u
#define OTP_RO_REGION 200u
#define OTP_BLOCK_SIZE 0x10000u

// The OTP block (I/O region 201, 64 KiB, read-write): controller registers and fuse shadow; and
// the OTP read-only block (region 200, 64 KiB). Start-up maps both for the app's life.
extern uintptr_t otp_base;
extern uintptr_t otp_ro_base;

// Words of the OTP read-only block, by byte offset.
#define OTP_RO_PRODUCT 0x0u
#define OTP_RO_DEVICE_ID1 0x4u
#define OTP_RO_DEVICE_ID2 0x8u
#define OTP_RO_STATUS1 0xF008u
#define OTP_RO_STATUS2 0xF048u

// Maps both blocks. 0, or -1 after logging "otp mmap failed".
int otp_dev_init(void);
// One word of the OTP read-only block.
uint32_t otp_ro_read(uint32_t offset);

#define OTP_ADDRESS_MAX 0x8000u
#define OTP_BANK_SIZE 1024u
#define OTP_GET_BANK_NUM(address) ((address) >> 10)
// Banks software may read: bit n = bank n (banks 13, 19, 20 and 21 are hardware-only).
#define OTP_READABLE_BANKS 0xFFC7DFFFu
#define OTP_REGION_HWONLY(bank) (((OTP_READABLE_BANKS >> (bank)) & 1u) == 0)

#define OTP_ROOT_PK_HASH_CNT 4u
#define OTP_ROOT_PK_HASH_SIZE 32u
#define OTP_CUSTOM_PK_HASH_CNT 2u
#define OTP_CUSTOM_PK_HASH_SIZE 32u
#define QOR_BRENN_PSK_SIZE 32u
#define OTP_SJTAG_KEY_HASH_WCNT 16u
#define OTP_AR_COUNTER_MAX 128u

// Shadow words (word index in the OTP block) of the fields other parts of the app read directly.
#define OTP_SHADOW_PSK_GATE 1024u   // bit 27: PSK provisioning may be refused
#define OTP_SHADOW_REVOKE 1152u     // bit 2 root hash 2, bits 16 and 24 the firmware hashes 0 and 1
#define OTP_SHADOW_PSK_COPY1 1280u  // 8 words
#define OTP_SHADOW_PSK_COPY2 1288u  // 8 words
#define OTP_REVOKE_ROOT_PK_HASH2 (1u << 2)

// One shadow word of the OTP block.
uint32_t otp_shadow_read(uint32_t word);

// Reads the 8 fuse words at bit addresses address, address + 32, ..., address + 224.
int otp_read_32(uint32_t address, uint32_t out[8]);
// Programs one fuse bit; the caller wakes the controller before and puts it to sleep after.
int otp_con_set_bit(uint32_t address);
// Programs a blank 32-byte field (byte k in bits 8k .. 8k+7, least significant bit first) and
// verifies it: -31 when the field is not blank, -28 when it reads back different.
int otp_write_and_read_array(uint32_t address, const uint8_t data[32]);
// Start-up: fuses each built-in root and APM public-key hash whose slot is still blank.
int otp_fuse_builtin_pk_hashes(void);

// Whether root hash slot `idx` equals `hash` (32 bytes, u32-aligned); no early exit.
bool otp_pk_hash_compare(uint32_t idx, const uint32_t* hash, size_t hash_size);
// Copies APM public-key hash `idx`; returns 32.
int otp_get_custom_pk_hash(uint32_t* out, size_t out_size, uint32_t idx);
// Copies the 16 shadow words of the secure-JTAG key hash; returns 64.
int otp_get_sjtag_pub_key_hash(uint32_t* out, size_t out_size);

// Anti-rollback counters: version v (1..128) is one fuse bit; the value is the highest version set.
void otp_get_ar_counter1(uint32_t* value);
int otp_set_ar_counter1(uint32_t version);
int otp_set_ar_counter2(uint32_t version);

int otp_revoke_root_pk_hash2(void);
int otp_revoke_fw_pk_hashes(void);

// Fuses both copies of the key shared with the Brenn chip (32 bytes).
int otp_provision_qor_brenn_pre_shared_key(const uint8_t* key, size_t key_len);
// Fuses each copy of the key shared with the Brenn chip that does not hold `key` yet, as when an
// earlier provisioning stopped between the copies. A copy programmed only in part is not blank and
// is refused (-31). 0 once both copies hold the key.
int otp_complete_qor_brenn_pre_shared_key(const uint8_t* key, size_t key_len);

// The committed rollback version, asked of "dev/otp" over a channel opened for this one call.
int otp_get_committed_version(void);
