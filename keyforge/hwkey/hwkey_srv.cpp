// Serves key requests over message channels, one message at a time. A request is read into a
// static buffer, its command writes status and resolved values back into the same header, and that
// header is sent back followed by the key bytes from a second static buffer. Slots that issue
// tokens keep them in a list tied to the channel that first asked, and closing the channel drops
// them. Keys must be installed before slots can be found, and releasing them closes what is still
// open.
#define LOG_TAG "hwkey_srv"

#include "hwkey/hwkey_srv.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "halden/log.h"
#include "services/hwrng.h"

namespace {

// Requests are even numbers, because the reply is the request number with the lowest bit set: 2 is
// answered as 3, 4 as 5.
enum hwkey_cmd : uint32_t {
  HWKEY_CMD_GET_KEYSLOT = 0,
  HWKEY_CMD_DERIVE = 2,
  HWKEY_CMD_DERIVE_VERSIONED = 4,
};
constexpr uint32_t kReplyBit = 1;

struct hwkey_msg {
  uint32_t cmd;
  uint32_t request_id;
  uint32_t status;
};
struct hwkey_msg_ext {
  hwkey_msg hdr;
  uint32_t kdf_version;
  uint32_t reserved;
};
constexpr size_t kRollbackVersions = 8;
struct hwkey_derive_versioned_msg {
  hwkey_msg hdr;
  uint32_t kdf_version;
  uint32_t rollback_version_source;
  int32_t rollback_versions[kRollbackVersions];
  uint32_t options;
  uint32_t key_size;
};
// These structs are laid directly over the received bytes, so their sizes are the wire format: 12
// + 8 = 20, and 12 + 8 + 32 + 8 = 60.
static_assert(sizeof(hwkey_msg) == 12 && sizeof(hwkey_msg_ext) == 20 &&
              sizeof(hwkey_derive_versioned_msg) == 60);

constexpr uint32_t HWKEY_KDF_VERSION_BEST = 0;
constexpr uint32_t HWKEY_KDF_VERSION_1 = 1;
constexpr uint32_t HWKEY_SHARED_KEY = 1;
constexpr int32_t kCurrentVersion = -1;

constexpr size_t kMaxMsgSize = 2048;
constexpr size_t kKeyBufSize = 2048;
// The longest context accepted here is 2028 bytes, which with the 20-byte header fills 2048. In
// the same way the longest versioned key is 1988 bytes after a 60-byte header.
constexpr size_t kMaxDeriveContext = 2029;  // a context this long or longer is refused
constexpr size_t kMaxVersionedKey = 1989;   // a key this long or longer is refused

// Every channel is served in turn through these; both are wiped after each message.
alignas(8) uint8_t req_buf[kMaxMsgSize + 1];
alignas(8) uint8_t key_buf[kKeyBufSize];

const key_slot* key_slots = nullptr;
size_t key_slot_cnt = 0;

// The token draw: 34 random bytes give 31 non-zero ones or are drawn again, a bounded number of
// times.
constexpr size_t kTokenDraw = 34;
constexpr int kMaxTokenRedraws = 16;

}  // namespace

struct hwkey_chan_ctx {
  handle_t chan;
  uuid_t uuid;
  hwkey_chan_ctx* next;  // the open channels, so that the app's end frees their contexts
};

namespace {
hwkey_chan_ctx* open_contexts = nullptr;

// Walks the links instead of the nodes, so removing the first context needs no special case. A
// context that is not listed changes nothing.
void forget_context(hwkey_chan_ctx* ctx) {
  for (hwkey_chan_ctx** p = &open_contexts; *p; p = &(*p)->next) {
    if (*p == ctx) {
      *p = ctx->next;
      return;
    }
  }
}
}  // namespace

namespace {

// A node starts with an all-zero token, which means not issued yet. The last token byte stays zero
// afterwards, so an issued token reads as a string of 31 characters. The owner decides the node's
// lifetime, while the slot pointer must stay valid throughout.
struct opaque_handle_node {
  const struct key_slot* key_slot;
  hwkey_chan_ctx* owner;
  uint8_t token[HWKEY_OPAQUE_HANDLE_SIZE];
  opaque_handle_node* prev;
  opaque_handle_node* next;
};

// Issued tokens, one node at most per slot; appended at the tail, searched from the head.
struct {
  opaque_handle_node* head;
  opaque_handle_node* tail;
} opaque_handles;

void list_append(opaque_handle_node* n) {
  n->prev = opaque_handles.tail;
  n->next = nullptr;
  if (opaque_handles.tail) {
    opaque_handles.tail->next = n;
  } else {
    opaque_handles.head = n;
  }
  opaque_handles.tail = n;
}

// The token is wiped before the memory goes back to the heap. Where a neighbour is missing, the
// list's head or tail is updated instead, so a single node leaves both null.
void list_remove_and_free(opaque_handle_node* n) {
  OPENSSL_cleanse(n->token, sizeof n->token);
  (n->prev ? n->prev->next : opaque_handles.head) = n->next;
  (n->next ? n->next->prev : opaque_handles.tail) = n->prev;
  free(n);
}

opaque_handle_node* find_node(const key_slot* slot) {
  for (opaque_handle_node* n = opaque_handles.head; n; n = n->next) {
    if (n->key_slot == slot) return n;
  }
  return nullptr;
}

bool is_empty_token(const uint8_t* token) {
  uint8_t any = 0;
  for (size_t i = 0; i < HWKEY_OPAQUE_HANDLE_SIZE; ++i) any |= token[i];
  return any == 0;
}

bool same_uuid(const uuid_t* a, const uuid_t* b) {
  return memcmp(a->bytes, b->bytes, sizeof a->bytes) == 0;
}

// Reads the slot's private data as opaque_handle_data. This holds because lookup_key_slot makes
// nodes only for slots whose handler is get_key_handle.
bool is_allowed_to_read_opaque_key(const uuid_t* uuid, const key_slot* slot) {
  HALDEN_ASSERT(slot);
  const auto* handle = static_cast<const opaque_handle_data*>(slot->priv);
  HALDEN_ASSERT(handle);
  for (size_t i = 0; i < handle->allowed_uuids_len; ++i) {
    if (same_uuid(uuid, handle->allowed_uuids[i])) return true;
  }
  return false;
}

// Fills token[0..30] with the non-zero bytes of fresh draws. 0 or the random-number call's error.
int fill_token(uint8_t* token) {
  uint8_t draw[kTokenDraw];
  int rc = ERR_GENERIC;
  for (int attempt = 0; attempt <= kMaxTokenRedraws; ++attempt) {
    memset(draw, 0, sizeof draw);
    rc = hwrng_get_bytes(draw, sizeof draw);
    if (rc != NO_ERROR) break;
    size_t filled = 0;
    // Zero bytes are dropped, since one inside the token would end it early as a string. The loop
    // stops at 31 bytes and leaves the final one alone.
    for (size_t i = 0; i < sizeof draw && filled < HWKEY_OPAQUE_HANDLE_SIZE - 1; ++i) {
      if (draw[i] != 0) token[filled++] = draw[i];
    }
    if (filled == HWKEY_OPAQUE_HANDLE_SIZE - 1) {
      OPENSSL_cleanse(draw, sizeof draw);
      return NO_ERROR;
    }
    // The draw itself succeeded, so rc has to be set back to an error in case this was the last
    // attempt.
    rc = ERR_GENERIC;
  }
  if (rc == ERR_GENERIC) HALDEN_LOG("no token after %d draws\n", kMaxTokenRedraws + 1);
  OPENSSL_cleanse(draw, sizeof draw);
  return rc;
}

}  // namespace

// Keeps the caller's pointer without copying, so the table must outlive its use. Installing a
// second table without a release in between trips the assertions.
void hwkey_install_keys(const key_slot* keys, size_t count) {
  HALDEN_ASSERT(key_slots == NULL);
  HALDEN_ASSERT(key_slot_cnt == 0);
  key_slots = keys;
  key_slot_cnt = count;
}

// Channels go first, because their token nodes point into the slot table. The loop ends because
// each cleanup takes its context off the list.
void hwkey_release_keys() {
  while (open_contexts) hwkey_channel_cleanup(open_contexts);
  key_slots = nullptr;
  key_slot_cnt = 0;
  hwkey_reset_boot_state();
  wkv_close_channel();
}

// Issues the slot's token once. The node must already be in the list, which lookup_key_slot sees
// to before calling. Later requests get HWKEY_ERR_ALREADY_EXISTS, from other channels too, until
// the owning channel closes and takes the node with it.
uint32_t get_key_handle(const key_slot* slot, uint8_t* kbuf, size_t kbuf_len, size_t* klen) {
  HALDEN_ASSERT(kbuf);
  HALDEN_ASSERT(klen);
  const void* handle = slot->priv;
  HALDEN_ASSERT(handle);
  HALDEN_ASSERT(kbuf_len >= HWKEY_OPAQUE_HANDLE_SIZE);
  opaque_handle_node* entry = find_node(slot);
  HALDEN_ASSERT(entry);

  if (!is_empty_token(entry->token)) {
    const char* access_token = reinterpret_cast<const char*>(entry->token);
    HALDEN_ASSERT(strnlen(access_token, HWKEY_OPAQUE_HANDLE_SIZE) == HWKEY_OPAQUE_HANDLE_SIZE - 1);
    return HWKEY_ERR_ALREADY_EXISTS;
  }
  int rc = fill_token(entry->token);
  if (rc != NO_ERROR) {
    // A node without a finished token must not stay: get_opaque_key asserts that no listed token
    // is empty. Once it is gone, the next request can start afresh with a new node.
    list_remove_and_free(entry);
    return uint32_t(rc);
  }
  HALDEN_ASSERT(entry->token[HWKEY_OPAQUE_HANDLE_SIZE - 1] == 0);
  memcpy(kbuf, entry->token, HWKEY_OPAQUE_HANDLE_SIZE);
  *klen = HWKEY_OPAQUE_HANDLE_SIZE;
  return HWKEY_NO_ERROR;
}

uint32_t get_opaque_key(const uuid_t* uuid, const char* access_token, uint8_t* kbuf, size_t kbuf_len,
                        size_t* klen) {
  for (opaque_handle_node* entry = opaque_handles.head; entry; entry = entry->next) {
    HALDEN_ASSERT(!is_empty_token(entry->token));
    // The redeemer is checked before the bytes, so a correct token in the wrong hands looks the
    // same as an unknown one: HWKEY_ERR_NOT_FOUND.
    if (!is_allowed_to_read_opaque_key(uuid, entry->key_slot)) continue;
    if (CRYPTO_memcmp(access_token, entry->token, HWKEY_OPAQUE_HANDLE_SIZE) != 0) continue;
    const auto* handle = static_cast<const opaque_handle_data*>(entry->key_slot->priv);
    // Redeeming does not use the token up. The same token works again until its owner's channel
    // closes, and the retriever runs afresh each time.
    return handle->retriever(handle, kbuf, kbuf_len, klen, entry->key_slot);
  }
  return HWKEY_ERR_NOT_FOUND;
}

// Tries the id as a slot name first and then as a token, so one command both issues and redeems.
// The id must end in a NUL, as strcmp runs over it.
uint32_t lookup_key_slot(hwkey_chan_ctx* ctx, const char* id, uint8_t* kbuf, size_t kbuf_len, size_t* klen) {
  if (!key_slots) return HWKEY_ERR_NOT_FOUND;
  for (size_t i = 0; i < key_slot_cnt; ++i) {
    const key_slot* slot = &key_slots[i];
    if (strcmp(slot->key_id, id) != 0 || !same_uuid(slot->uuid, &ctx->uuid) || !slot->handler) continue;
    // The node has to exist before the handler runs, because get_key_handle asserts it. The
    // channel that causes its creation becomes the owner. calloc supplies the all-zero token that
    // marks it as not yet issued.
    if (slot->handler == get_key_handle && !find_node(slot)) {
      auto* node = static_cast<opaque_handle_node*>(calloc(1, sizeof(opaque_handle_node)));
      if (!node) {
        HALDEN_LOG("Could not allocate new opaque_handle_node\n");
        return HWKEY_ERR_GENERIC;
      }
      node->key_slot = slot;
      node->owner = ctx;
      list_append(node);
    }
    return slot->handler(slot, kbuf, kbuf_len, klen);
  }
  // Not a slot of this caller: perhaps a token. It is read over its full size from a zeroed copy,
  // so a short id never reads past its end.
  char token[HWKEY_OPAQUE_HANDLE_SIZE] = {};
  memcpy(token, id, strnlen(id, HWKEY_OPAQUE_HANDLE_SIZE));
  uint32_t status = get_opaque_key(&ctx->uuid, token, kbuf, kbuf_len, klen);
  OPENSSL_cleanse(token, sizeof token);
  return status;
}

// Unwraps an AES-CBC blob made of IV and ciphertext, with the key its retriever supplies. A
// 32-byte key selects AES-256, and a 48-byte blob then yields 48 - 16 = 32 bytes. *klen is set
// only on success.
uint32_t hwkey_get_derived_key(const derived_key_data* data, uint8_t* kbuf, size_t kbuf_len, size_t* klen,
                               const key_slot* slot) {
  HALDEN_ASSERT(kbuf);
  HALDEN_ASSERT(klen);
  HALDEN_ASSERT(data);
  HALDEN_ASSERT(data->encrypted_key_size_ptr);

  // All locals are declared ahead of the first goto, since C++ does not allow a jump past an
  // initialised variable into its scope.
  uint8_t key[32] = {};
  size_t key_len = 0;
  uint32_t status = data->retriever(data, key, sizeof key, &key_len, slot);
  EVP_CIPHER_CTX* cipher_ctx = nullptr;
  const EVP_CIPHER* cipher = nullptr;
  const size_t blob_len = *data->encrypted_key_size_ptr;
  int out_len = 0;
  size_t iv_length = 0;
  if (status != HWKEY_NO_ERROR) goto out;

  if (key_len == 16) {
    cipher = EVP_aes_128_cbc();
  } else if (key_len == 32) {
    cipher = EVP_aes_256_cbc();
  } else {
    HALDEN_LOG("invalid key length: (%zd)\n", ssize_t(key_len));
    status = HWKEY_ERR_GENERIC;
    goto out;
  }
  // From here on failure is the preset result, so the exits below need to set a status only when
  // they report something more specific.
  status = HWKEY_ERR_GENERIC;
  cipher_ctx = EVP_CIPHER_CTX_new();
  if (!cipher_ctx) goto out;
  // The first call sets only the cipher, so that the IV length can be asked for and the blob
  // checked against it before key and IV are given in the second call.
  if (EVP_DecryptInit_ex(cipher_ctx, cipher, nullptr, nullptr, nullptr) != 1) {
    HALDEN_LOG("Initializing decryption algorithm failed\n");
    goto out;
  }
  iv_length = size_t(EVP_CIPHER_CTX_get_iv_length(cipher_ctx));
  // A blob of just the IV is refused as well, so at least one byte of ciphertext remains and the
  // subtractions below cannot wrap.
  if (blob_len <= iv_length) {
    HALDEN_LOG("Encrypted key is too small\n");
    goto out;
  }
  if (kbuf_len < blob_len - iv_length) {
    HALDEN_LOG("Not enough space in output buffer\n");
    status = HWKEY_ERR_BAD_LEN;
    goto out;
  }
  if (EVP_DecryptInit_ex(cipher_ctx, nullptr, nullptr, key, data->encrypted_key_data) != 1) {
    HALDEN_LOG("Initializing decryption algorithm failed\n");
    goto out;
  }
  // The wrapped keys carry no padding. With it switched off, the update call returns every
  // plaintext byte and the final call adds none, which the two assertions rely on.
  EVP_CIPHER_CTX_set_padding(cipher_ctx, 0);
  if (EVP_DecryptUpdate(cipher_ctx, kbuf, &out_len, data->encrypted_key_data + iv_length,
                        int(blob_len - iv_length)) != 1) {
    HALDEN_LOG("EVP_DecryptUpdate failed\n");
    goto out;
  }
  HALDEN_ASSERT(out_len >= 0 && (unsigned int)out_len == *data->encrypted_key_size_ptr - iv_length);
  if (EVP_DecryptFinal_ex(cipher_ctx, kbuf + out_len, &out_len) != 1) {
    HALDEN_LOG("EVP_DecryptFinal failed\n");
    goto out;
  }
  HALDEN_ASSERT(out_len == 0);
  *klen = blob_len - iv_length;
  status = HWKEY_NO_ERROR;

out:
  // Reached on every path, also before a context was made; EVP_CIPHER_CTX_free accepts null.
  EVP_CIPHER_CTX_free(cipher_ctx);
  OPENSSL_cleanse(key, sizeof key);
  return status;
}

int hwkey_on_connect(const hipc_port*, handle_t chan, const uuid_t* peer, void** ctx_p) {
  auto* ctx = static_cast<hwkey_chan_ctx*>(calloc(1, sizeof(hwkey_chan_ctx)));
  if (!ctx) return ERR_NO_MEMORY;
  ctx->chan = chan;
  // The peer's UUID is copied at connect time and serves as the caller's identity for every later
  // request on this channel, so nothing in a message can change it.
  ctx->uuid = *peer;
  ctx->next = open_contexts;
  open_contexts = ctx;
  *ctx_p = ctx;
  return NO_ERROR;
}

// Drops the tokens this channel owns, which ends their validity and lets their slots issue new
// ones. The next pointer is saved first because removal frees the node.
void hwkey_channel_cleanup(void* ctx) {
  for (opaque_handle_node* n = opaque_handles.head; n;) {
    opaque_handle_node* next = n->next;
    if (n->owner == ctx) list_remove_and_free(n);
    n = next;
  }
  forget_context(static_cast<hwkey_chan_ctx*>(ctx));
  free(ctx);
}

namespace {

// One reply under construction: the echoed header (rewritten where a command says so) and the
// key bytes that follow it.
struct reply {
  size_t hdr_len;
  size_t key_len;
};

void get_keyslot(hwkey_chan_ctx* ctx, size_t req_len, reply* r) {
  auto* msg = reinterpret_cast<hwkey_msg_ext*>(req_buf);
  // Terminates the id before it is used as a string. req_len can be 2048, which is the spare last
  // byte of the buffer; a request of exactly 20 bytes gives an empty id.
  req_buf[req_len] = 0;
  r->hdr_len = sizeof(hwkey_msg_ext);
  msg->hdr.status = lookup_key_slot(ctx, reinterpret_cast<const char*>(req_buf + r->hdr_len), key_buf,
                                    sizeof key_buf, &r->key_len);
}

// Writes the resolved version back into the message, so a client that sent 0 sees in the reply
// that version 1 was used.
uint32_t check_kdf_version(uint32_t* kdf_version) {
  if (*kdf_version == HWKEY_KDF_VERSION_BEST) *kdf_version = HWKEY_KDF_VERSION_1;
  if (*kdf_version == HWKEY_KDF_VERSION_1) return HWKEY_NO_ERROR;
  HALDEN_LOG("%u is unsupported KDF function\n", *kdf_version);
  return HWKEY_ERR_NOT_IMPLEMENTED;
}

// The context's length also sets the key's length: a 32-byte context returns 32 key bytes. The
// dispatcher has already checked that the request holds the full header, so the subtraction cannot
// wrap.
void derive(hwkey_chan_ctx* ctx, size_t req_len, reply* r) {
  auto* msg = reinterpret_cast<hwkey_msg_ext*>(req_buf);
  r->hdr_len = sizeof(hwkey_msg_ext);
  const size_t context_len = req_len - r->hdr_len;
  if (context_len >= kMaxDeriveContext) {
    HALDEN_LOG("Key length exceeds buffer size: %zu\n", context_len);
    msg->hdr.status = HWKEY_ERR_BAD_LEN;
    return;
  }
  // Set before the remaining checks, so later error replies carry this many bytes too. They are
  // zeros, because key_buf is wiped after each message and derive_key_v1 wipes it on a failed
  // derivation.
  r->key_len = context_len;
  if (msg->kdf_version == HWKEY_KDF_VERSION_BEST) msg->kdf_version = HWKEY_KDF_VERSION_1;
  if (context_len == 0) {
    msg->hdr.status = HWKEY_ERR_NOT_VALID;
    return;
  }
  msg->hdr.status = check_kdf_version(&msg->kdf_version);
  if (msg->hdr.status != HWKEY_NO_ERROR) return;
  msg->hdr.status = derive_key_v1(&ctx->uuid, req_buf + r->hdr_len, context_len, key_buf, context_len);
}

// Works out the status and edits the message in place, as its header fields are echoed to the
// client. Version slots 1 to 7 must be zero.
uint32_t derive_versioned_status(hwkey_chan_ctx* ctx, hwkey_derive_versioned_msg* msg, size_t context_len) {
  const uint8_t* context = req_buf + sizeof *msg;
  if (msg->key_size >= kMaxVersionedKey) {
    HALDEN_LOG("Key length (%zu) exceeds buffer length\n", size_t(msg->key_size));
    return HWKEY_ERR_BAD_LEN;
  }
  // Puts the real version in place of -1. The client reads it from the reply and can name it later
  // to get the same key again; with key_size 0 it learns the version without receiving a key.
  if (msg->rollback_versions[0] == kCurrentVersion) {
    int32_t v = get_current_rollback_version(msg->rollback_version_source);
    if (v < 0) return HWKEY_ERR_GENERIC;
    msg->rollback_versions[0] = v;
  }
  for (size_t i = 1; i < kRollbackVersions; ++i) {
    if (msg->rollback_versions[i] != 0) {
      HALDEN_LOG("Unsupported rollback version set: %d\n", int(i));
      return HWKEY_ERR_NOT_VALID;
    }
  }
  const bool shared = msg->options & HWKEY_SHARED_KEY;
  // Version 0 without the shared option uses the plain derivation, so the rollback source has no
  // influence on that key. A current version that resolved to 0 just above comes this way too.
  if (msg->rollback_versions[0] == 0 && !shared) {
    if (msg->kdf_version == HWKEY_KDF_VERSION_BEST) msg->kdf_version = HWKEY_KDF_VERSION_1;
    // An empty key succeeds before the KDF version is checked, so an unsupported version goes
    // unreported in this case.
    if (msg->key_size == 0) return HWKEY_NO_ERROR;
    uint32_t status = check_kdf_version(&msg->kdf_version);
    if (status != HWKEY_NO_ERROR) return status;
    return derive_key_v1(&ctx->uuid, context, context_len, key_buf, msg->key_size);
  }
  uint32_t status = check_kdf_version(&msg->kdf_version);
  if (status != HWKEY_NO_ERROR) return status;
  return derive_key_versioned_v1(&ctx->uuid, shared, msg->rollback_version_source, msg->rollback_versions,
                                 context, context_len, key_buf, msg->key_size);
}

void derive_versioned(hwkey_chan_ctx* ctx, size_t req_len, reply* r) {
  auto* msg = reinterpret_cast<hwkey_derive_versioned_msg*>(req_buf);
  r->hdr_len = sizeof *msg;
  msg->hdr.status = derive_versioned_status(ctx, msg, req_len - sizeof *msg);
  // Clearing key_size on failure keeps key bytes out of the reply and tells the client so in the
  // echoed header.
  if (msg->hdr.status != HWKEY_NO_ERROR) msg->key_size = 0;
  r->key_len = msg->key_size;
}

size_t min_len(uint32_t cmd) {
  switch (cmd) {
    case HWKEY_CMD_GET_KEYSLOT:
    case HWKEY_CMD_DERIVE:
      return sizeof(hwkey_msg_ext);
    case HWKEY_CMD_DERIVE_VERSIONED:
      return sizeof(hwkey_derive_versioned_msg);
    default:
      // An unknown command needs only the basic header, so it gets as far as the dispatcher and is
      // answered with HWKEY_ERR_NOT_IMPLEMENTED.
      return sizeof(hwkey_msg);
  }
}

// Wipes both buffers when a message is done with, whichever way it ends.
struct wipe_buffers {
  ~wipe_buffers() {
    OPENSSL_cleanse(req_buf, sizeof req_buf);
    OPENSSL_cleanse(key_buf, sizeof key_buf);
  }
};

}  // namespace

int hwkey_on_message(const hipc_port*, handle_t chan, void* ctx_v) {
  auto* ctx = static_cast<hwkey_chan_ctx*>(ctx_v);
  // Its destructor runs after the return value is computed, so the buffers are still intact while
  // send_msg reads them and are wiped on every early return as well.
  wipe_buffers wipe;
  ipc_msg_info info{};
  int rc = get_msg(chan, &info);
  if (rc != NO_ERROR) {
    HALDEN_LOG("failed (%d) to recv msg from chan %d\n", rc, chan);
    return rc;
  }
  if (info.len < sizeof(hwkey_msg) || info.len > kMaxMsgSize) {
    // A message of unacceptable size is retired without being read.
    put_msg(chan, info.id);
    HALDEN_LOG("failed (%d) to recv msg from chan %d\n", ERR_BAD_LEN, chan);
    return ERR_BAD_LEN;
  }
  iovec in_iov{req_buf, kMaxMsgSize};
  ipc_msg in{1, &in_iov, 0, nullptr};
  ssize_t n = read_msg(chan, info.id, 0, &in);
  // Retired before the result is examined, so a failed read gives the message back too.
  put_msg(chan, info.id);
  if (n < 0) {
    HALDEN_LOG("failed (%d) to recv msg from chan %d\n", int(n), chan);
    return int(n);
  }
  const size_t req_len = size_t(n);
  auto* hdr = reinterpret_cast<hwkey_msg*>(req_buf);
  // The order matters: the command may be looked at only once a whole basic header is known to be
  // there.
  if (req_len < sizeof *hdr || req_len < min_len(hdr->cmd)) {
    HALDEN_LOG("Received too little data (%zu) from chan %d\n", req_len, chan);
    return ERR_BAD_LEN;
  }

  // Starts as a bare 12-byte header with no key, which is what an unsupported command sends back.
  // The handlers enlarge it.
  reply r{sizeof(hwkey_msg), 0};
  const uint32_t cmd = hdr->cmd;
  switch (cmd) {
    case HWKEY_CMD_GET_KEYSLOT:
      get_keyslot(ctx, req_len, &r);
      break;
    case HWKEY_CMD_DERIVE:
      derive(ctx, req_len, &r);
      break;
    case HWKEY_CMD_DERIVE_VERSIONED:
      derive_versioned(ctx, req_len, &r);
      break;
    default:
      HALDEN_LOG("Unsupported request: %d\n", int(cmd));
      hdr->status = HWKEY_ERR_NOT_IMPLEMENTED;
      break;
  }
  hdr->cmd = cmd | kReplyBit;

  // The request's own header goes back, so request_id returns unchanged and the client can match
  // the answer to its question.
  iovec out_iov[2] = {{req_buf, r.hdr_len}, {key_buf, r.key_len}};
  ipc_msg out{2, out_iov, 0, nullptr};
  return int(send_msg(chan, &out));
}

const hipc_srv_ops kHwkeyOps = {hwkey_on_connect, hwkey_on_message, nullptr, hwkey_channel_cleanup, nullptr};
