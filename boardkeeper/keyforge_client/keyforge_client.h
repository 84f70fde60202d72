#pragma once

// Client of qor_keyforge's crypto port "com.orvik.qor.keyforge.qor": each call sends one
// `keyforge_qor_req` on a channel the caller has connected, waits without a time-out for the one
// `keyforge_qor_rsp`, checks it and copies the payload into the caller's buffer.
//
// Requests are u32 little-endian header words, the command first, followed by data pieces, sent as
// one message. Replies are {u32 command | 0x80000000, i32 status} and the payload. Bulk data is
// never copied into messages: it is named by slot, offset and length after the caller registered
// its memory reference into one of the channel's slots.
//
// Every call returns 0 (or the value it names) on success and a negative secure-OS status on
// failure: -8 for refused arguments (nothing is sent), the kernel's error for a failed send or
// receive, -32 for a reply of the wrong size, -31 for an elliptic-curve reply to another command,
// or the service's own negative status as it came. Every call zeroes its output before it starts,
// and a failing call leaves it zeroed, except keyforge_get_rng_data, which keeps the chunks that
// arrived before the failing one. A public key or shared secret shorter than its fixed size is a
// failure (-32). The library never opens, closes or reopens the channel: after a failure the caller
// reopens it, since a reply may still be queued.

#include <stddef.h>
#include <stdint.h>

#include "halden/kernel.h"

#define KEYFORGE_QOR_PORT "com.orvik.qor.keyforge.qor"

#define KEYFORGE_CMD_SHM_MAP 1u
#define KEYFORGE_CMD_SHM_UNMAP 2u
#define KEYFORGE_CMD_HASH_PHYS 10u
#define KEYFORGE_CMD_HASH_SHM 11u
#define KEYFORGE_CMD_HASH 12u
#define KEYFORGE_CMD_RSA_VERIFY 20u
#define KEYFORGE_CMD_EC_PUBLIC_KEY 80u
#define KEYFORGE_CMD_ECDH 81u
#define KEYFORGE_CMD_ECDSA_SIGN 83u
#define KEYFORGE_CMD_RNG 90u
#define KEYFORGE_CMD_KDF 100u
#define KEYFORGE_RSP_FLAG 0x80000000u

#define KEYFORGE_KEY_PLAIN 1u
#define KEYFORGE_KEY_DEVICE 2u
#define KEYFORGE_KEY_VALUE8 5u  // an 8-byte key value (the service refuses it)

#define KEYFORGE_CURVE_P256 1u
#define KEYFORGE_CURVE_P384 2u
#define KEYFORGE_HASH_SHA256 1u

#define EC_P256_PUBLIC_KEY_SIZE 64u
#define ECDH_P256_PSK_KEY_SIZE 32u
#define KEYFORGE_INLINE_MAX 256u

// Registers a memory reference into a free slot of the channel; returns the slot number (1..4).
int keyforge_shm_register(handle_t chan, handle_t memref, uint32_t size, uint32_t prot);
// Unregisters one slot, or every slot of the channel for slot 0.
int keyforge_shm_unregister(handle_t chan, uint32_t slot);

// SHA-256 of a slot region followed by up to 256 inline bytes.
int keyforge_hash_shm(handle_t chan, uint8_t* out, size_t out_len, uint32_t slot, uint32_t offset,
                      uint32_t length, const void* data, size_t data_len);
// SHA-256 of physical memory, read on behalf of the security domain `sec_domain`.
int keyforge_hash_phys(handle_t chan, uint8_t* out, size_t out_len, uint64_t paddr, uint32_t length,
                       uint32_t sec_domain);
// SHA-256 of up to 256 inline bytes.
int keyforge_hash(handle_t chan, uint8_t* out, size_t out_len, const void* data, size_t data_len);

// Reads a reply whose payload must be exactly `out_len` bytes into `out`.
int keyforge_read_reply(handle_t chan, uint8_t* out, size_t out_len);

// HKDF-SHA-256; a salt above 64 bytes is replaced by its SHA-256 digest first (one more request).
int keyforge_hkdf(handle_t chan, uint8_t* out, size_t out_len, const uint8_t* ikm, size_t ikm_len,
                  const uint8_t* salt, size_t salt_len, const uint8_t* info, size_t info_len);
// HKDF-Expand keyed by the hardware key the engine derives from a device-key descriptor.
int keyforge_kdf_device_key(handle_t chan, uint8_t* out, size_t out_len, const uint8_t* descriptor,
                            size_t descriptor_len, const uint8_t* info, size_t info_len);

// Checks an RSA signature of a SHA-256 digest; the modulus and the signature lie in slots. Returns
// the service's status: 0 when the signature is valid.
int keyforge_rsa_verify(handle_t chan, uint32_t modulus_bits, uint32_t exponent, uint32_t modulus_slot,
                        uint32_t modulus_offset, uint32_t signature_slot, uint32_t signature_offset,
                        const uint8_t digest[32]);

// Public key X then Y of a given private key (key type 1 or 5) or of the device key (type 2).
int keyforge_ec_calc_public_key(handle_t chan, uint8_t* out, size_t out_len, const uint8_t* key,
                                size_t key_len, uint32_t key_type, uint32_t curve);
// P-256 ECDH with a given private key, or with the device key when none is given; 32 bytes out.
int keyforge_ecdh_calc_shared_secret(handle_t chan, uint8_t* shared_secret, size_t shared_secret_len,
                                     const uint8_t* public_key, size_t public_key_len,
                                     const uint8_t* private_key, size_t private_key_len);
// ECDSA signature r then s of a digest; returns the signature length.
int keyforge_ecdsa_sign_digest(handle_t chan, uint8_t* signature, size_t signature_len, const uint8_t* digest,
                               size_t digest_len, uint32_t hash_id, const uint8_t* key, size_t key_len,
                               uint32_t key_type, uint32_t curve);

// `len` random bytes, fetched 256 at a time.
int keyforge_get_rng_data(handle_t chan, uint8_t* out, size_t len);
