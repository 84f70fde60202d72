// The key-type check of AES-GCM.
#define LOG_TAG "keyforge-sss"

#include "halden/log.h"
#include "keyforge_cmds.h"

// Checks a key length against its key type and returns that length, or 0 as refusal, which is
// unambiguous because no type accepts an empty key. Only a plain key has key_bits looked at: it
// needs 256 bits and 32 bytes.
uint32_t keyforge_check_aes_key(uint32_t key_type, uint32_t key_len, uint32_t key_bits) {
  bool ok = false;
  switch (key_type) {
    case KEYFORGE_KEY_PLAIN:
      if (key_bits != 256) {
        HALDEN_LOG("Unsupported AES length %d\n", key_bits);
        return 0;
      }
      ok = key_len == 32;
      break;
    case KEYFORGE_KEY_DEVICE:
      ok = key_len >= 5 && key_len <= 60;
      break;
    case KEYFORGE_KEY_48:
      ok = key_len == 48;
      break;
    case KEYFORGE_KEY_OPAQUE:
      ok = key_len == 32;
      break;
    default:
      HALDEN_LOG("Unsupported key_type %d\n", key_type);
      return 0;
  }
  if (!ok) HALDEN_LOG("Bad key material length %zu\n", size_t(key_len));
  return ok ? key_len : 0;
}
