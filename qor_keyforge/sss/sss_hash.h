#pragma once

// SHA-2 and HMAC-SHA-256 on the SSS engine: SHA-256 and HMAC through the firmware mailbox (inline
// data in 960-byte chunks, one physical buffer or a descriptor list by DMA), SHA-256/384/512 on the
// direct hash engine fed by the CPU or by its feeder DMA. Data and output buffers are 4-byte
// aligned. Results are the digest length or a negative secure-OS status (-8 bad arguments, -1 a
// failed mailbox command, a DMA preparation's own status); the direct-engine paths have no failure
// result.

#include <cstddef>
#include <cstdint>

#include "halden/kernel.h"

// Algorithm identifiers of the crypto port and of the direct engine paths.
inline constexpr uint32_t SSS_HASH_SHA256 = 1;
inline constexpr uint32_t SSS_HASH_SHA384 = 2;
inline constexpr uint32_t SSS_HASH_SHA512 = 3;

// Key types of the HMAC.
inline constexpr uint32_t SSS_HMAC_KEY_PLAIN = 1;
inline constexpr uint32_t SSS_HMAC_KEY_DEVICE = 2;

// Mailbox commands of the one-shot DMA hashes.
inline constexpr uint32_t SSS_CMD_SHA256_DMA_BUFFER = 0x13301;
inline constexpr uint32_t SSS_CMD_SHA256_DMA_LIST = 0x23301;

inline constexpr uint32_t SSS_HASH_LIST_MAX = 8;

int32_t sss_mb_sha256(uint8_t* out, size_t digest_len, const uint8_t* data, size_t len);
// The finishing command; an HMAC's (bit 16 of p1) or, with `secret`, any data and result are wiped
// from the window after it, on every path.
int32_t mb_hash_final_cmd(uint8_t* out, size_t digest_len, const uint8_t* data, size_t len, uint32_t p1,
                          bool secret = false);
int32_t mb_hash_dma_cmd(uint8_t* out, size_t digest_size, uint32_t total, uint32_t lo, uint32_t hi,
                        uint32_t length, uint32_t command);
// Lists of up to 8 physical ranges as DMA preparation returns them; each must start on a 16-byte
// boundary.
int32_t sss_mb_sha256_dma_list(uint8_t* out, size_t digest_len, const dma_pmem* entries, uint32_t count,
                               uint32_t control);
int32_t sss_sha384_dma_list(uint8_t* out, size_t digest_size, const dma_pmem* entries, uint32_t count,
                            uint32_t control);
int32_t sss_sha512_dma_list(uint8_t* out, size_t digest_size, const dma_pmem* entries, uint32_t count,
                            uint32_t control);
int32_t sss_mb_hmac_sha256(uint8_t* out, size_t digest_len, const uint8_t* key, size_t key_len,
                           uint32_t key_type, const uint8_t* data, size_t data_len);

void sss_hash_cpu(uint8_t* out, const uint8_t* data, size_t len, uint32_t alg);
void sss_hash_phys(uint8_t* out, uint32_t lo, uint32_t hi, uint32_t len, uint32_t alg);
void sss_hash_dma_list(uint8_t* out, uint32_t lo, uint32_t hi, uint32_t count, uint32_t total, uint32_t alg);
