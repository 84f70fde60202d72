#pragma once

// Inside the key service: the slot table and its rows, the private data of opaque slots, the
// handler record of "com.orvik.halden.hwkey", and the operations the slot handlers share.
// Statuses are hwkey_err numbers (hwkey.h) unless a comment says otherwise.

#include <cstddef>
#include <cstdint>

#include "halden/hipc.h"
#include "hwkey/hwkey.h"

struct key_slot;

// Fills kbuf (kbuf_len bytes) with the slot's key and sets *klen.
using key_slot_handler = uint32_t (*)(const key_slot* slot, uint8_t* kbuf, size_t kbuf_len, size_t* klen);

struct key_slot {
  const char* key_id;
  const uuid_t* uuid;  // the only client that may read the slot
  const void* priv;    // opaque_handle_data for opaque slots
  key_slot_handler handler;
};

struct opaque_handle_data;
// Writes the slot's hwaes_fuse_key_desc.
using opaque_key_retriever = uint32_t (*)(const opaque_handle_data* data, uint8_t* kbuf, size_t kbuf_len,
                                          size_t* klen, const key_slot* slot);

struct opaque_handle_data {
  const uuid_t* const* allowed_uuids;  // who may redeem the slot's token
  size_t allowed_uuids_len;
  const void* priv;  // the retriever's own data
  opaque_key_retriever retriever;
};

struct derived_key_data;
// Yields the key that unwraps a wrapped key.
using derived_key_retriever = uint32_t (*)(const derived_key_data* data, uint8_t* kbuf, size_t kbuf_len,
                                           size_t* klen, const key_slot* slot);

struct derived_key_data {
  const uint8_t* encrypted_key_data;  // 16-byte IV, then the AES-CBC ciphertext, no padding
  const uint32_t* encrypted_key_size_ptr;
  const void* priv;
  derived_key_retriever retriever;
};

// Installs the slot table; once, before the port exists.
void hwkey_install_keys(const key_slot* keys, size_t count);

// The app is ending: forgets the slot table, revokes every token, frees the contexts of the
// channels still open, closes the channel to the security core's key service, drops the chip
// library's client and clears the once-per-boot state, so that an app started again in the same
// process (as host tests do) boots afresh.
void hwkey_release_keys();
// The parts of that which lie with the derivations and with the security-core client.
void hwkey_reset_boot_state();
void wkv_close_channel();

// The built-in table of eight slots.
extern const key_slot hwkey_builtin_slots[];
extern const size_t hwkey_builtin_slot_count;

// Installs the built-in table for the scope's life and releases the key service's state after it.
struct hwkey_boot_scope {
  hwkey_boot_scope() { hwkey_install_keys(hwkey_builtin_slots, hwkey_builtin_slot_count); }
  ~hwkey_boot_scope() { hwkey_release_keys(); }
  hwkey_boot_scope(const hwkey_boot_scope&) = delete;
  hwkey_boot_scope& operator=(const hwkey_boot_scope&) = delete;
};

// Handler record of "com.orvik.halden.hwkey".
extern const hipc_srv_ops kHwkeyOps;

int hwkey_on_connect(const hipc_port* port, handle_t chan, const uuid_t* peer, void** ctx_p);
int hwkey_on_message(const hipc_port* port, handle_t chan, void* ctx);
void hwkey_channel_cleanup(void* ctx);

struct hwkey_chan_ctx;
uint32_t lookup_key_slot(hwkey_chan_ctx* ctx, const char* id, uint8_t* kbuf, size_t kbuf_len, size_t* klen);

// Handler of the opaque slots: issues the slot's token.
uint32_t get_key_handle(const key_slot* slot, uint8_t* kbuf, size_t kbuf_len, size_t* klen);

// Unwraps data's wrapped key with the key its retriever yields.
uint32_t hwkey_get_derived_key(const derived_key_data* data, uint8_t* kbuf, size_t kbuf_len, size_t* klen,
                               const key_slot* slot);

// Derivations from the hardware root key, bound to the caller's UUID.
uint32_t derive_key_v1(const uuid_t* uuid, const uint8_t* context, size_t context_len, uint8_t* kbuf,
                       size_t klen);
uint32_t derive_key_versioned_v1(const uuid_t* uuid, bool shared, uint32_t rollback_version_source,
                                 const int32_t* rollback_versions, const uint8_t* context, size_t context_len,
                                 uint8_t* kbuf, size_t klen);
// Source 0 committed, 1 running: the version, or a negative secure-OS status.
int32_t get_current_rollback_version(uint32_t source);

// Slot handlers and retrievers.
uint32_t get_lh_kak_key(const key_slot* slot, uint8_t* kbuf, size_t kbuf_len, size_t* klen);
uint32_t get_ovra_rescue_kak_key(const key_slot* slot, uint8_t* kbuf, size_t kbuf_len, size_t* klen);
uint32_t get_timestamp_seed(const key_slot* slot, uint8_t* kbuf, size_t kbuf_len, size_t* klen);
uint32_t get_bk_key(const opaque_handle_data* data, uint8_t* kbuf, size_t kbuf_len, size_t* klen,
                    const key_slot* slot);
uint32_t get_derived_key_opaque_adapter(const opaque_handle_data* data, uint8_t* kbuf, size_t kbuf_len,
                                        size_t* klen, const key_slot* slot);
// The fleet software key from the ROM heap: 0 or 1.
uint32_t get_swk_key(uint8_t* kbuf, size_t kbuf_len, size_t* klen, const key_slot* slot);

// NIST SP 800-108 counter-mode KDF with AES-CMAC (16- or 32-byte secret): 0 or 1.
int CKDF(uint8_t* out_key, size_t out_len, const uint8_t* secret, size_t secret_len,
         const uint8_t* fixed_input, size_t fixed_input_len);

// Reads a flag of the kernel's CDT flag service: 0, the service's status, or a negative status.
int cdt_service_get_flag(uint32_t flag, uint64_t* value);
