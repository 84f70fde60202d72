// Defines the built-in key slots and derives the keys they yield. The server finds a slot and
// calls its handler, which either derives a key at once or issues a token whose retriever runs
// later, at redemption. Plain derivations feed UUID and context to the root-key derivation;
// versioned ones go through wkv_call first, with a labelled input built in a static scratch
// buffer. That buffer, the hand-over flag and the diagnostic counter are shared without a lock, so
// calls must not overlap.
#define LOG_TAG "hwkey_srv"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "brenn/app_clients.h"
#include "brenn/brenn.h"
#include "client_uuids.h"
#include "crypto/sss/sss.h"
#include "halden/log.h"
#include "hwkey/hwkey_srv.h"
#include "hwkey/qor_wkv.h"
#include "services/system_state.h"

namespace {

const uint8_t kFixedDerivationInput[16] = {0xc3, 0xa1, 0xe0, 0x7d, 0x5b, 0x92, 0xe7, 0x30,
                                           0x6a, 0xd0, 0xe2, 0x5c, 0x97, 0xb3, 0xf8, 0x41};
const uint8_t kKakContext[32] = {0x5e, 0x0b, 0x7c, 0x92, 0xd4, 0xa1, 0xf3, 0xe8, 0x6c, 0x2b, 0x09,
                                 0xa7, 0xd5, 0xe4, 0xf1, 0xc3, 0xb8, 0xa6, 0x92, 0x0e, 0x7d, 0x4c,
                                 0x1f, 0x5a, 0x3b, 0x9e, 0x8d, 0x72, 0xc6, 0xa4, 0xf0, 0x1b};
const uint8_t kAppLoaderWrappedKey[32] = {0xa7, 0xc4, 0x0e, 0x9b, 0x2f, 0x5d, 0x81, 0xe6, 0xc3, 0xb0, 0x9d,
                                          0x4a, 0x7f, 0x2e, 0x15, 0xc8, 0xd6, 0xb3, 0xa0, 0xf9, 0xe4, 0x2c,
                                          0x71, 0xb5, 0xd8, 0xb1, 0xd0, 0xf0, 0x9c, 0x2b, 0x4d, 0x7e};
const uint8_t kFaceAuthWrappedKey[48] = {
    0xe1, 0xb7, 0xd4, 0x0a, 0x9c, 0x3f, 0x26, 0xe8, 0x5b, 0x0d, 0x7a, 0x4c, 0x1f, 0x9e, 0x83, 0xb6,
    0x2d, 0x5a, 0x0c, 0x7e, 0x4b, 0x1f, 0x98, 0xd3, 0xa6, 0xc2, 0xe0, 0x5b, 0x7d, 0x9f, 0x14, 0xa8,
    0xc3, 0xe6, 0xb0, 0xd5, 0x2a, 0x7f, 0x19, 0xc4, 0xe8, 0xb3, 0xd6, 0x0a, 0x5f, 0x2c, 0x7e, 0x91};
// The sizes are objects of their own because derived_key_data refers to them by pointer.
const uint32_t kAppLoaderWrappedKeySize = sizeof kAppLoaderWrappedKey;
const uint32_t kFaceAuthWrappedKeySize = sizeof kFaceAuthWrappedKey;

const char kSharedLabel[] = "DERIVE VER SHARED";
const char kUniqueLabel[] = "DERIVE VER UNIQUE";
const char kOutboundRescueLabel[] = "WrenfoldRescueReprovisionFromTzToFenmoor";
const char kInboundRescueLabel[] = "WrenfoldRescueReprovisionFromFenmoorToTz";
const char kTimestampLabel[] = "TimestampSeed";
const char kDiagnosticContext[] = "dump_info_context";
// Labels go into the derivations with their terminating NUL, so their sizes are part of the key
// material: 17 characters and the NUL make 18. Changing a label or its length changes the keys
// derived from it.
static_assert(sizeof kSharedLabel == 18 && sizeof kTimestampLabel == 14 && sizeof kDiagnosticContext == 18);

const char kKakSlotId[] = "com.orvik.halden.vaultry.kak";
const char kOutboundRescueSlotId[] = "com.orvik.halden.ovra_rescue.outbound_kak";
const char kInboundRescueSlotId[] = "com.orvik.halden.ovra_rescue.inbound_kak";

// The client whose second plain derivation produces the key-version report.
const uuid_t* const kDiagnosticClient = &kClientK9Uuid;

constexpr size_t kKeySize = 32;
// Bounds UUID and context together: a 16-byte UUID leaves 464 bytes for the context, an 8-byte one
// leaves 472.
constexpr size_t kMaxDeriveInput = 480;
constexpr uint32_t kRekPrfType = 0;
constexpr uint32_t kUuidSizeFlag = 0;     // CDT flag: 1 selects 8 UUID bytes
constexpr uint32_t kKakHandOverFlag = 1;  // system-state flag: 1 when the chip wants the KAK
constexpr uint32_t kMaxRollbackVersion = 255;

// Versioned-derivation input: label, UUID, 28 zero bytes, context.
constexpr size_t kLabelSize = 18;
constexpr size_t kUuidOffset = kLabelSize;
// The context starts at 18 + 16 + 28 = 62, which leaves room for at most 2048 - 62 - 1 = 1985
// context bytes in the scratch buffer.
constexpr size_t kContextOffset = kUuidOffset + 16 + 28;
constexpr size_t kScratchSize = 2048;
constexpr size_t kMaxVersionedContext = kScratchSize - kContextOffset - 1;

// Set once the hand-over needs no further attempt, which covers a chip that got the KAK as well as
// one that must not or need not get it.
bool kak_dealt_with = false;
uint32_t diagnostic_calls = 0;
uint8_t versioned_scratch[kScratchSize];

// Maps every source but 0 to the running version, so callers have to rule out values above 1
// first.
uint8_t version_type(uint32_t source) {
  return source == 0 ? WKV_VERSION_COMMITTED : WKV_VERSION_RUNNING;
}

// The UUID length is part of every plain derivation's input. A wrong guess would silently yield
// different keys, so an unreadable flag ends the process instead of falling back to a default.
size_t get_uuid_size() {
  uint64_t value = 0;
  int rc = cdt_service_get_flag(kUuidSizeFlag, &value);
  if (rc != NO_ERROR) {
    HALDEN_LOG("get_uuid_size failed %d\n", rc);
    abort();
  }
  return value == 1 ? 8 : 16;
}

// Sends the versioned input in the scratch buffer and expects exactly `want` reply bytes in out.
bool call_derive_versioned(uint32_t key_len, size_t input_len, uint8_t version, uint8_t type,
                           uint8_t second_version, uint8_t* out, size_t want) {
  // The header and the input travel as two separate pieces. For unique keys out is the scratch
  // buffer itself, so the reply lands over the input that was sent.
  wkv_derive_versioned_req hdr = {WKV_DERIVE_VERSIONED, key_len, uint32_t(input_len), version, type,
                                  second_version,       0};
  size_t got = 0;
  int32_t rc = wkv_call(&hdr, sizeof hdr, versioned_scratch, input_len, nullptr, 0, out, want, &got);
  // A reply shorter than asked for counts as a failure, so a partly filled key is never taken as
  // good.
  return rc >= 0 && got == want;
}

// Returns the input's total length, for instance 62 + 18 = 80 for the diagnostic context. The
// caller must have checked context_len against kMaxVersionedContext, because nothing is checked
// here.
size_t build_versioned_input(const char* label, const uuid_t* uuid, const uint8_t* context,
                             size_t context_len) {
  // Only the 62 bytes before the context are cleared: this supplies the zero gap after the UUID,
  // and a zero UUID when none is given.
  memset(versioned_scratch, 0, kContextOffset);
  memcpy(versioned_scratch, label, kLabelSize);
  if (uuid) memcpy(versioned_scratch + kUuidOffset, uuid->bytes, sizeof uuid->bytes);
  memcpy(versioned_scratch + kContextOffset, context, context_len);
  return kContextOffset + context_len;
}

// The check values of the report never reach the log; only the versions and the time it took.
void log_key_versions() {
  int64_t start = 0, end = 0;
  int rc = halden_gettime(&start);
  if (rc != NO_ERROR) HALDEN_LOG("halden_gettime returned an error: %d\n", rc);
  // The argument runs opposite to the source number: 1 asks for the committed version and 0 for
  // the running one, as in get_current_rollback_version.
  int32_t versions[2] = {wkv_get_rollback_version(1), wkv_get_rollback_version(0)};
  for (uint32_t i = 0; i < 2; ++i) {
    const int32_t version = versions[i];
    const uint32_t source = i == 0 ? 0 : 1;
    uint8_t check[4] = {};
    uint32_t status = HWKEY_ERR_NOT_VALID;
    // A version outside 0 to 255 would be cut down by the cast to one byte, so the call is skipped
    // and the preset status is logged.
    if (version >= 0 && uint32_t(version) <= kMaxRollbackVersion) {
      size_t len =
          build_versioned_input(kSharedLabel, nullptr, reinterpret_cast<const uint8_t*>(kDiagnosticContext),
                                sizeof kDiagnosticContext);
      status = call_derive_versioned(sizeof check, len, uint8_t(version), version_type(source), 0, check,
                                     sizeof check)
                   ? HWKEY_NO_ERROR
                   : HWKEY_ERR_GENERIC;
      OPENSSL_cleanse(versioned_scratch, sizeof versioned_scratch);
    }
    if (status != HWKEY_NO_ERROR) HALDEN_LOG("derive_key_versioned_v1 failed: %d\n", int(status));
    const uuid_t zero_uuid = {};
    const int32_t unique_versions[8] = {version, 0};
    // Runs the unique path with a zero UUID. It does its own range check, so a bad version comes
    // back as a status here, and it does not go through derive_key_v1, so the diagnostic counter
    // stays as it is.
    status = derive_key_versioned_v1(&zero_uuid, false, source, unique_versions,
                                     reinterpret_cast<const uint8_t*>(kDiagnosticContext),
                                     sizeof kDiagnosticContext, check, sizeof check);
    if (status != HWKEY_NO_ERROR) HALDEN_LOG("derive_key_versioned_v1 failed: %d\n", int(status));
    OPENSSL_cleanse(check, sizeof check);
  }
  halden_gettime(&end);
  HALDEN_LOG("key versions: committed %d, running %d (%lld ns)\n", versions[0], versions[1],
             static_cast<long long>(end - start));
}

// The keystore KAK: the root-key derivation for the keystore's UUID over the KAK context.
uint32_t derive_kak(uint8_t* out) {
  return derive_key_v1(&kKeystoreUuid, kKakContext, sizeof kKakContext, out, kKeySize);
}

// Hands the KAK to the chip once per boot, when the platform asks for it and the chip is not in
// production. Failures are logged and retried at the next read.
void hand_kak_to_chip(const uint8_t* kak) {
  if (kak_dealt_with) return;
  uint64_t wanted = 0;
  // An unreadable flag leaves kak_dealt_with false, while a readable answer other than 1 settles
  // the matter until the state is reset.
  int rc = system_state_get_flag(kKakHandOverFlag, &wanted);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Could not read system state flag %u: %d\n", kKakHandOverFlag, rc);
    return;
  }
  if (wanted != 1) {
    kak_dealt_with = true;
    return;
  }
  bool production = false;
  if (brenn_is_production(&production) != 0) {
    HALDEN_LOG("Could not check KorrinOS production status: %d\n", -1);
    return;
  }
  // A production chip is never sent the KAK, and the question is not asked again before a reset.
  if (production) {
    kak_dealt_with = true;
    return;
  }
  rc = brenn_set_kak(kak, kKeySize);
  if (rc != 0) {
    HALDEN_LOG("Could not provision KorrinOS with KAK: %d\n", rc);
    return;
  }
  kak_dealt_with = true;
}

// The retriever forms of get_swk_key, one per wrapped key.
uint32_t swk_for_app_loader(const derived_key_data*, uint8_t* kbuf, size_t kbuf_len, size_t* klen,
                            const key_slot* slot) {
  return get_swk_key(kbuf, kbuf_len, klen, slot);
}
uint32_t swk_for_face_auth(const derived_key_data*, uint8_t* kbuf, size_t kbuf_len, size_t* klen,
                           const key_slot* slot) {
  return get_swk_key(kbuf, kbuf_len, klen, slot);
}

// The blobs hold a 16-byte IV and then the ciphertext: 32 bytes unwrap to a 16-byte key, 48 bytes
// to a 32-byte key.
const derived_key_data kAppLoaderKey1 = {kAppLoaderWrappedKey, &kAppLoaderWrappedKeySize, nullptr,
                                         swk_for_app_loader};
const derived_key_data kFaceAuthKey1 = {kFaceAuthWrappedKey, &kFaceAuthWrappedKeySize, nullptr,
                                        swk_for_face_auth};

const uuid_t* const kRedeemers[] = {&kHwaesRedeemerUuid};
// get_bk_key ignores its data argument, so its entries carry no private pointer. The derived
// entries must carry one, because the adapter passes it on as the wrapped key to open.
const opaque_handle_data kAppLoaderBk = {kRedeemers, 1, nullptr, get_bk_key};
const opaque_handle_data kAppLoaderDerived = {kRedeemers, 1, &kAppLoaderKey1, get_derived_key_opaque_adapter};
const opaque_handle_data kFaceAuthBk = {kRedeemers, 1, nullptr, get_bk_key};
const opaque_handle_data kFaceAuthDerived = {kRedeemers, 1, &kFaceAuthKey1, get_derived_key_opaque_adapter};

}  // namespace

// A slot matches only when both its id and its client's UUID fit. Entries handled by
// get_key_handle need a non-null third field, which is read as opaque_handle_data and names who
// may redeem the token. Issued tokens refer to these entries by address, so the table must stay in
// place while they exist.
const key_slot hwkey_builtin_slots[] = {
    {kKakSlotId, &kKeystoreUuid, nullptr, get_lh_kak_key},
    {kOutboundRescueSlotId, &kRescueUuid, nullptr, get_ovra_rescue_kak_key},
    {kInboundRescueSlotId, &kRescueUuid, nullptr, get_ovra_rescue_kak_key},
    {"com.orvik.halden.apploader.encrypt.key.0", &kAppLoaderUuid, &kAppLoaderBk, get_key_handle},
    {"com.orvik.halden.apploader.encrypt.key.1", &kAppLoaderUuid, &kAppLoaderDerived, get_key_handle},
    {"com.orvik.halden.faceauth.encrypt.key.0", &kFaceAuthUuid, &kFaceAuthBk, get_key_handle},
    {"com.orvik.halden.faceauth.encrypt.key.1", &kFaceAuthUuid, &kFaceAuthDerived, get_key_handle},
    {"com.orvik.halden.timestamp.seed", &kTimestampUuid, nullptr, get_timestamp_seed},
};
const size_t hwkey_builtin_slot_count = sizeof hwkey_builtin_slots / sizeof hwkey_builtin_slots[0];

// Builds UUID followed by context, with no separator or length between them, and derives klen
// bytes from it with the fixed derivation input. A 32-byte context with a 16-byte UUID gives 48
// input bytes. On a derivation failure kbuf is wiped; on a length error it is left untouched.
uint32_t derive_key_v1(const uuid_t* uuid, const uint8_t* context, size_t context_len, uint8_t* kbuf,
                       size_t klen) {
  // The counter moves only for the diagnostic client, and before the length checks, so a call that
  // is then refused counts as well. The report appears on the second call and not on later ones.
  if (memcmp(uuid->bytes, kDiagnosticClient->bytes, sizeof uuid->bytes) == 0 && ++diagnostic_calls == 2) {
    log_key_versions();
  }
  if (context_len == 0) return HWKEY_ERR_BAD_LEN;
  const size_t uuid_size = get_uuid_size();
  if (uuid_size + context_len > kMaxDeriveInput) return HWKEY_ERR_BAD_LEN;

  uint8_t input[kMaxDeriveInput] = {};
  memcpy(input, uuid->bytes, uuid_size);
  memcpy(input + uuid_size, context, context_len);
  int32_t rc = crypto_derive_rek_key(kbuf, uint32_t(klen), input, uint32_t(uuid_size + context_len),
                                     kFixedDerivationInput, sizeof kFixedDerivationInput, kRekPrfType);
  OPENSSL_cleanse(input, sizeof input);
  if (rc != NO_ERROR) {
    HALDEN_LOG("crypto_derive_rek_key failed %d\n", rc);
    OPENSSL_cleanse(kbuf, klen);
    return HWKEY_ERR_GENERIC;
  }
  return HWKEY_NO_ERROR;
}

// Only the first two rollback versions are read and passed on. A shared key is the versioned reply
// itself; a unique key takes a 32-byte reply as input to the root-key derivation. The label
// differs as well, so the two kinds send different inputs for the same context.
uint32_t derive_key_versioned_v1(const uuid_t* uuid, bool shared, uint32_t rollback_version_source,
                                 const int32_t* rollback_versions, const uint8_t* context, size_t context_len,
                                 uint8_t* kbuf, size_t klen) {
  // Compared unsigned: a negative version is as out of range as one above 255.
  if (uint32_t(rollback_versions[0]) > kMaxRollbackVersion ||
      uint32_t(rollback_versions[1]) > kMaxRollbackVersion) {
    return HWKEY_ERR_NOT_VALID;
  }
  // A zero-length key succeeds before context and kbuf are looked at, so both may be null. The
  // version range has already been checked by then.
  if (klen == 0) return HWKEY_NO_ERROR;
  if (!context || context_len == 0 || !kbuf) return HWKEY_ERR_NOT_VALID;
  // Only the committed (0) and running (1) sources have a version type on the wire.
  if (rollback_version_source > 1) return HWKEY_ERR_NOT_VALID;
  if (context_len > kMaxVersionedContext) return HWKEY_ERR_BAD_LEN;

  const size_t input_len =
      build_versioned_input(shared ? kSharedLabel : kUniqueLabel, uuid, context, context_len);
  const uint8_t version = uint8_t(rollback_versions[0]), second = uint8_t(rollback_versions[1]);
  const uint8_t type = version_type(rollback_version_source);
  bool ok;
  if (shared) {
    ok = call_derive_versioned(uint32_t(klen), input_len, version, type, second, kbuf, klen);
  } else {
    // The intermediate is 32 bytes whatever klen is; a 16-byte key is still derived from a full
    // 32-byte reply.
    ok = call_derive_versioned(kKeySize, input_len, version, type, second, versioned_scratch, kKeySize);
    if (ok) {
      int32_t rc = crypto_derive_rek_key(kbuf, uint32_t(klen), versioned_scratch, kKeySize,
                                         kFixedDerivationInput, sizeof kFixedDerivationInput, kRekPrfType);
      if (rc != NO_ERROR) HALDEN_LOG("crypto_derive_rek_key failed %d\n", rc);
      ok = rc == NO_ERROR;
    }
  }
  // At this point the buffer holds the caller's context or, for a unique key, the intermediate
  // secret, so it is wiped on success and failure alike.
  OPENSSL_cleanse(versioned_scratch, sizeof versioned_scratch);
  if (!ok) {
    OPENSSL_cleanse(kbuf, klen);
    return HWKEY_ERR_GENERIC;
  }
  return HWKEY_NO_ERROR;
}

// Lets the app start again in the same process as if freshly booted: the hand-over is considered
// anew and the diagnostic count starts from zero.
void hwkey_reset_boot_state() {
  kak_dealt_with = false;
  diagnostic_calls = 0;
  // The chip library's client object goes with the app too; the kernel takes back its channel.
  KorrinClients::ForgetForTesting();
}

int32_t get_current_rollback_version(uint32_t source) {
  switch (source) {
    case 0:
      return wkv_get_rollback_version(1);
    case 1:
      return wkv_get_rollback_version(0);
    default:
      HALDEN_LOG("Unknown rollback version source: %u\n", source);
      return ERR_NOT_VALID;
  }
}

// *klen is set before the derivation, so after a failure it reads 32 although kbuf was wiped; the
// status decides. The outcome of the hand-over to the chip does not affect the status, so the
// caller gets its KAK either way.
uint32_t get_lh_kak_key(const key_slot*, uint8_t* kbuf, size_t kbuf_len, size_t* klen) {
  HALDEN_ASSERT(kbuf);
  HALDEN_ASSERT(klen);
  if (kbuf_len < kKeySize) return HWKEY_ERR_BAD_LEN;
  *klen = kKeySize;
  uint32_t status = derive_kak(kbuf);
  if (status != HWKEY_NO_ERROR) return status;
  hand_kak_to_chip(kbuf);
  return HWKEY_NO_ERROR;
}

// Derives the direction's key from the KAK with CKDF, so the two slots differ only in their label.
// The label is picked by slot id, and a slot with another id gets HWKEY_ERR_NOT_VALID.
uint32_t get_ovra_rescue_kak_key(const key_slot* slot, uint8_t* kbuf, size_t kbuf_len, size_t* klen) {
  HALDEN_ASSERT(kbuf);
  HALDEN_ASSERT(klen);
  if (kbuf_len < kKeySize) return HWKEY_ERR_BAD_LEN;
  uint8_t base[kKeySize] = {};
  uint32_t status = derive_kak(base);
  const char* label = nullptr;
  if (status == HWKEY_NO_ERROR) {
    if (strcmp(slot->key_id, kOutboundRescueSlotId) == 0) {
      label = kOutboundRescueLabel;
    } else if (strcmp(slot->key_id, kInboundRescueSlotId) == 0) {
      label = kInboundRescueLabel;
    } else {
      status = HWKEY_ERR_NOT_VALID;
    }
  }
  // The label stays null if the KAK failed or the id is unknown, which skips the CKDF and keeps
  // the earlier status. Each label goes in with its NUL, 40 + 1 = 41 bytes.
  if (label) {
    if (CKDF(kbuf, kKeySize, base, sizeof base, reinterpret_cast<const uint8_t*>(label), strlen(label) + 1) !=
        0) {
      HALDEN_LOG("CKDF failed to generate key.\n");
      status = HWKEY_ERR_GENERIC;
    } else {
      *klen = kKeySize;
    }
  }
  OPENSSL_cleanse(base, sizeof base);
  return status;
}

// Runs CKDF over the 32-byte key from get_swk_key with the 14-byte timestamp label, so that the
// raw key itself does not leave this function.
uint32_t get_timestamp_seed(const key_slot* slot, uint8_t* kbuf, size_t kbuf_len, size_t* klen) {
  HALDEN_ASSERT(kbuf);
  HALDEN_ASSERT(klen);
  if (kbuf_len < kKeySize) {
    HALDEN_LOG("bad len %zu %d\n", kbuf_len, int(kKeySize));
    return HWKEY_ERR_BAD_LEN;
  }
  uint8_t swk[kKeySize] = {};
  size_t swk_len = 0;
  uint32_t status = HWKEY_NO_ERROR;
  if (get_swk_key(swk, sizeof swk, &swk_len, slot) != HWKEY_NO_ERROR) {
    HALDEN_LOG("get_swk_key failed: %u\n", 1u);
    status = HWKEY_ERR_GENERIC;
  } else if (swk_len != kKeySize) {
    HALDEN_LOG("get_swk_key returned with bad len: %u %zu\n", unsigned(kKeySize), swk_len);
    status = HWKEY_ERR_BAD_LEN;
  } else if (int rc = CKDF(kbuf, kKeySize, swk, sizeof swk, reinterpret_cast<const uint8_t*>(kTimestampLabel),
                           sizeof kTimestampLabel);
             rc != 0) {
    HALDEN_LOG("CKDF failed to generate key: %u\n", unsigned(rc));
    status = uint32_t(rc);
  } else {
    *klen = kKeySize;
  }
  OPENSSL_cleanse(swk, sizeof swk);
  return status;
}

// Puts the type word in front of the unwrapped key and counts it in *klen: a 16-byte key gives 20,
// a 32-byte key 36. On failure the type word is already in kbuf, but *klen has not been set.
uint32_t get_derived_key_opaque_adapter(const opaque_handle_data* data, uint8_t* kbuf, size_t kbuf_len,
                                        size_t* klen, const key_slot* slot) {
  HALDEN_ASSERT(data);
  HALDEN_ASSERT(kbuf_len >= sizeof(struct hwaes_fuse_key_desc));
  const uint32_t type = HWAES_FUSE_KEY_PLAIN;
  memcpy(kbuf, &type, sizeof type);
  uint32_t status = hwkey_get_derived_key(static_cast<const derived_key_data*>(data->priv),
                                          kbuf + sizeof type, kbuf_len - sizeof type, klen, slot);
  if (status != HWKEY_NO_ERROR) {
    HALDEN_LOG("get_swk_key failed\n");
    return status;
  }
  *klen += sizeof type;
  return HWKEY_NO_ERROR;
}
