// The crypto port: frame, slots, dispatch.
#define LOG_TAG "keyforge-srv"

#include "keyforge_srv.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "halden/log.h"
#include "keyforge_cmds.h"
#include "qor_keyforge/client_uuids.h"

// Serves the crypto port one message at a time. A request is read into this single buffer, which
// all channels share, and is dispatched on its first word to a slot command, to AES-GCM or to a
// handler found by command number; afterwards the buffers are zeroed. Each open channel owns a
// context, made on connect and released at its cleanup or at the app's end, whose slots hold its
// mappings. Pointers into those mappings come from the getters, which check slot, offset and
// count.
alignas(1024) uint8_t keyforge_req_buf[KEYFORGE_MAX_MSG_SIZE];

namespace {

const uuid_t* const kAllowedClients[] = {&kQorKeyforgeBoardkeeperUuid, &kQorKeyforgeClient2Uuid,
                                         &kQorKeyforgeClient3Uuid};
// The 3 must equal the number of entries in kAllowedClients.
const hipc_port_acl kAcl = {IPC_PORT_ALLOW_TA_CONNECT, 3, kAllowedClients, nullptr};
const hipc_port kPort = {KEYFORGE_QOR_PORT, KEYFORGE_MAX_MSG_SIZE, 1, &kAcl, nullptr};
const hipc_srv_ops kOps = {keyforge_srv_on_connect, keyforge_srv_on_message, nullptr,
                           keyforge_srv_channel_cleanup, nullptr};

// The bits of a mapping's protection a client may ask for; any other flag would change what the
// mapping call does (map an I/O region, fresh memory) and is refused.
constexpr uint32_t kClientProtBits = MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE;

// A channel's context: its four slots, linked with the other open channels' so that the app's end
// can release them.
struct ChannelContext {
  keyforge_shm_slot shm[KEYFORGE_SHM_SLOTS];
  ChannelContext* next;
};
// Newest channel first: on_connect pushes at the head, cleanup unlinks.
ChannelContext* open_channels = nullptr;

void forget(ChannelContext* ctx) {
  // p points at the link that leads to the current entry, so removing the head needs no case of
  // its own.
  for (ChannelContext** p = &open_channels; *p; p = &(*p)->next) {
    if (*p == ctx) {
      *p = ctx->next;
      return;
    }
  }
}

// The frame of the request in keyforge_req_buf.
keyforge_qor_req request_header() {
  keyforge_qor_req req;
  std::memcpy(&req, keyforge_req_buf, sizeof req);
  return req;
}

// What serving one command yields: a status to send, or (`no_reply`) a result to return without a
// reply.
struct Served {
  int32_t status;
  bool no_reply = false;
};

Served shm_map(keyforge_shm_slot* slots, size_t len, handle_t handle) {
  if (len < 12) return {ERR_INVALID_ARGS};
  keyforge_shm_slot* free_slot = nullptr;
  uint32_t number = 0;
  // Takes the lowest free slot: with slots 1 and 3 mapped, the loop stops at i = 1 and the answer
  // is number 2.
  for (uint32_t i = 0; i < KEYFORGE_SHM_SLOTS && !free_slot; ++i) {
    if (!slots[i].base) {
      free_slot = &slots[i];
      number = i + 1;
    }
  }
  if (!free_slot) return {ERR_BUSY};
  const uint32_t size = keyforge_req_word(4), prot = keyforge_req_word(8);
  // A refused protection becomes an error pointer, so it takes the same exit as a failed mapping:
  // no reply, and ERR_INVALID_ARGS returned from on_message.
  void* base =
      (prot & ~kClientProtBits) ? ERR_PTR(ERR_INVALID_ARGS) : halden_mmap(nullptr, size, prot, handle);
  if (IS_ERR(base)) {
    HALDEN_LOG("Failed to mmap request\n");
    return {ERR_INVALID_ARGS, true};
  }
  *free_slot = {static_cast<uint8_t*>(base), size, prot};
  // The positive slot number travels in the status field; keyforge_srv_send_reply adds a payload
  // only to status 0.
  return {int32_t(number)};
}

Served shm_unmap(keyforge_shm_slot* slots, size_t len) {
  if (len != 8) return {ERR_INVALID_ARGS};
  const uint32_t slot = keyforge_req_word(4);
  if (slot == 0) {
    keyforge_srv_unmap_all(slots);
    return {NO_ERROR};
  }
  if (slot > KEYFORGE_SHM_SLOTS || !slots) return {ERR_NOT_VALID};
  keyforge_shm_slot& s = slots[slot - 1];
  if (!s.base) return {ERR_INVALID_ARGS};
  int rc = halden_munmap(s.base, s.size);
  if (rc < 0) HALDEN_LOG("munmap() failed: %d\n", rc);
  // Cleared even if munmap failed, so the slot can be mapped anew and is not unmapped a second
  // time at cleanup.
  s = {};
  return {NO_ERROR};
}

Served dispatch(handle_t chan, keyforge_shm_slot* slots, size_t len, handle_t handle) {
  const uint32_t cmd = request_header().cmd;
  if (cmd == KEYFORGE_CMD_SHM_MAP) return shm_map(slots, len, handle);
  if (cmd == KEYFORGE_CMD_SHM_UNMAP) return shm_unmap(slots, len);
  if (cmd == KEYFORGE_CMD_AES_GCM_ENCRYPT || cmd == KEYFORGE_CMD_AES_GCM_DECRYPT) {
    // The AES-GCM code gets the length without the command word, and its result goes back with no
    // reply sent from here.
    int rc = keyforge_srv_aes_gcm(chan, slots, len - 4, cmd == KEYFORGE_CMD_AES_GCM_ENCRYPT);
    return {rc, true};
  }
  keyforge_cmd_handler handler = keyforge_find_cmd_handler(cmd);
  if (!handler) return {ERR_INVALID_ARGS};
  keyforge_payload payload;
  int32_t status = handler(chan, slots, len, &payload);
  // Sent before returning, because on_message wipes the buffers after dispatch.
  int rc = keyforge_srv_send_reply(chan, cmd, status, payload.data, payload.len);
  return {rc, true};
}

}  // namespace

uint32_t keyforge_req_word(size_t offset) {
  uint32_t w = 0;
  // The bound is the buffer, not the request. A field past the end of a short request reads as 0,
  // since the buffer is zeroed after each message, so length checks stay with the callers. Offset
  // 540 is the last that yields data.
  if (offset + 4 <= sizeof keyforge_req_buf) std::memcpy(&w, keyforge_req_buf + offset, 4);
  return w;
}

int keyforge_srv_add_service(hipc_hset* hset) {
  return hipc_add_service(hset, &kPort, 1, KEYFORGE_MAX_CHANNELS, &kOps);
}

int keyforge_srv_on_connect(const hipc_port*, handle_t, const uuid_t*, void** ctx_p) {
  // The zeroes from calloc make all four slots free, as a null base marks a free slot.
  auto* ctx = static_cast<ChannelContext*>(std::calloc(1, sizeof(ChannelContext)));
  if (!ctx) return ERR_NO_MEMORY;
  ctx->next = open_channels;
  open_channels = ctx;
  *ctx_p = ctx;
  return NO_ERROR;
}

void keyforge_srv_unmap_all(keyforge_shm_slot* ctx) {
  if (!ctx) return;
  for (uint32_t i = 0; i < KEYFORGE_SHM_SLOTS; ++i) {
    if (!ctx[i].base) continue;
    int rc = halden_munmap(ctx[i].base, ctx[i].size);
    if (rc < 0) HALDEN_LOG("munmap(shm[%u]) failed: %d\n", i, rc);
    ctx[i] = {};
  }
}

void keyforge_srv_channel_cleanup(void* ctx) {
  auto* channel = static_cast<ChannelContext*>(ctx);
  keyforge_srv_unmap_all(channel->shm);
  // Unlinked before the free, or the list would keep a dangling pointer.
  forget(channel);
  std::free(channel);
}

// The loop ends because each cleanup unlinks the head it was given.
void keyforge_srv_end() {
  while (open_channels) keyforge_srv_channel_cleanup(open_channels);
}

uint8_t* keyforge_srv_get_shm(keyforge_shm_slot* ctx, uint32_t slot, uint32_t offset, uint32_t count) {
  if (!ctx || slot < 1 || slot > KEYFORGE_SHM_SLOTS || offset % 4 != 0) return nullptr;
  const keyforge_shm_slot& s = ctx[slot - 1];
  // Testing the offset first keeps s.size - offset from wrapping. For size 4096 and offset 4092,
  // count 4 passes and count 8 is refused, as 4 < 8.
  if (!s.base || offset > s.size || s.size - offset < count) return nullptr;
  return s.base + offset;
}

uint8_t* keyforge_srv_get_writable_shm(keyforge_shm_slot* ctx, uint32_t slot, uint32_t offset,
                                       uint32_t count) {
  uint8_t* p = keyforge_srv_get_shm(ctx, slot, offset, count);
  // p is tested first: only a non-null p proves that ctx may be read and that slot is in range.
  return p && (ctx[slot - 1].prot & MMAP_FLAG_PROT_WRITE) ? p : nullptr;
}

int keyforge_srv_send_reply(handle_t chan, uint32_t cmd, int32_t status, const void* payload,
                            size_t payload_len) {
  keyforge_qor_rsp header = {cmd | KEYFORGE_RSP_BIT, status};
  iovec iov[2] = {{&header, sizeof header}, {const_cast<void*>(payload), payload_len}};
  const bool with_payload = status == NO_ERROR && payload && payload_len;
  ipc_msg msg{with_payload ? 2u : 1u, iov, 0, nullptr};
  ssize_t rc = send_msg(chan, &msg);
  return rc < 0 ? int(rc) : NO_ERROR;
}

int keyforge_srv_on_message(const hipc_port*, handle_t chan, void* ctx) {
  ipc_msg_info info{};
  int rc = get_msg(chan, &info);
  if (rc < 0) return rc;
  handle_t handle = INVALID_IPC_HANDLE;
  size_t len = 0;
  if (info.len < KEYFORGE_MIN_MSG_SIZE || info.len > KEYFORGE_MAX_MSG_SIZE) {
    rc = ERR_BAD_LEN;
  } else {
    iovec iov{keyforge_req_buf, sizeof keyforge_req_buf};
    ipc_msg msg{1, &iov, 1, &handle};
    ssize_t n = read_msg(chan, info.id, 0, &msg);
    if (n < 0) rc = int(n);
    len = n < 0 ? 0 : size_t(n);
  }
  // Every message taken by get_msg is given back, also one refused for its length or not read; the
  // bytes were copied out before.
  int released = put_msg(chan, info.id);
  if (rc == NO_ERROR && released < 0) rc = released;

  if (rc == NO_ERROR) {
    keyforge_shm_slot* slots = ctx ? static_cast<ChannelContext*>(ctx)->shm : nullptr;
    Served served = dispatch(chan, slots, len, handle);
    rc = served.no_reply ? served.status
                         : keyforge_srv_send_reply(chan, request_header().cmd, served.status, nullptr, 0);
  }
  // A mapping made from the handle stays valid once the handle is closed.
  if (handle != INVALID_IPC_HANDLE) halden_close(handle);
  // Wiped on every path past get_msg, and only after the reply has gone out.
  OPENSSL_cleanse(keyforge_req_buf, sizeof keyforge_req_buf);
  OPENSSL_cleanse(keyforge_digest_buf, sizeof keyforge_digest_buf);
  OPENSSL_cleanse(keyforge_out_buf, sizeof keyforge_out_buf);
  return rc < 0 ? rc : NO_ERROR;
}
