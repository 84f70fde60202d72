// Start-up and port of the KDN service. Every error reply is rate-limited: two go out at least
// 500 ms apart (the limiter sleeps on the app's only thread, so a misbehaving client also delays
// the crypto port); successful replies are never delayed.
#define LOG_TAG "keyforge-kdn"

#include <algorithm>
#include <cstring>

#include "halden/err.h"
#include "halden/log.h"
#include "hw/mmio.h"
#include "kdn/kdn.h"
#include "kdn/kdn_state.h"
#include "sss/sss_pk.h"

namespace {

// Serves key-derivation requests one at a time: kdn_srv_on_message copies a message into a static
// buffer, passes its length to the handler of its command word, and answers through send_reply or
// the delaying send_error. Handlers re-read their arguments from that shared buffer, so it is
// wiped only after the reply has gone. Unwrapped and derived keys stay in fixed areas of the
// mapped key page, which handlers wipe before returning. kdn_init has to map the regions and draw
// the ESK before the port exists, because handlers use both unchecked.
constexpr int64_t kErrorReplySpacingNs = 500000000;
constexpr uint32_t kHsi2ClearedWords[] = {0xC888, 0xE888, 0xC088, 0xE088};
constexpr uint32_t kHsi2Seed = 0x1100, kCoreSeed = 0x700;
constexpr size_t kSeedLen = 64;

alignas(4) uint8_t kdn_req_buf[kKdnMaxMsgSize];
// Filled by KDN_CMD_NEW_SEED and copied to the registers each time a slot is programmed from a
// blob, so one draw serves every such command until the next.
alignas(4) uint8_t kdn_seed[kSeedLen];
alignas(4) uint8_t kdn_rsp_blob[kKdnBlobSize];
alignas(4) uint8_t kdn_raw_secret[kKdnKeySize];
// Earliest clock time for the next error reply; zero lets the first one go at once.
uint64_t kdn_next_err_ns = 0;

const uuid_t* const kKdnClients[] = {&kKdnClientUuid};
const hipc_port_acl kKdnAcl = {IPC_PORT_ALLOW_TA_CONNECT, 1, kKdnClients, nullptr};
const hipc_port kKdnPort = {kKdnPortName, kKdnMaxMsgSize, 1, &kKdnAcl, nullptr};
const hipc_srv_ops kKdnOps = {nullptr, kdn_srv_on_message, nullptr, nullptr, nullptr};

uint8_t* map_region(uint32_t id, size_t size) {
  void* p = halden_mmap(nullptr, size, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, id);
  // Turns the error-coded pointer into nullptr, the value kdn_init tests for.
  return IS_ERR(p) ? nullptr : static_cast<uint8_t*>(p);
}

// Reads the request's 32-bit word at `index` in native byte order. It checks no length: callers
// compare the message length before relying on the value.
uint32_t word(size_t index) {
  uint32_t v;
  std::memcpy(&v, kdn_req_buf + 4 * index, 4);
  return v;
}

int send_reply(handle_t chan, uint32_t cmd, int32_t status, const void* payload, size_t len) {
  // The reply echoes the command with its top bit set: command 70 (0x46) comes back as 0x80000046,
  // followed by the status.
  uint32_t hdr[2] = {cmd | 0x80000000u, uint32_t(status)};
  iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<void*>(payload), len}};
  // With no payload only the 8-byte header is sent.
  ipc_msg msg = {len ? 2u : 1u, iov, 0, nullptr};
  ssize_t rc = send_msg(chan, &msg);
  return rc < 0 ? int(rc) : NO_ERROR;
}

int send_error(handle_t chan, uint32_t cmd, int32_t status) {
  int64_t now = 0;
  // Without the time the limiter cannot tell how long ago the last error went out: it waits one
  // whole spacing (never the whole stored time, as now = 0 would) and keeps the stored time.
  const bool clocked = halden_gettime(&now) == NO_ERROR;
  uint64_t wait = kErrorReplySpacingNs;
  if (clocked) wait = kdn_next_err_ns > uint64_t(now) ? kdn_next_err_ns - uint64_t(now) : 0;
  if (wait > 0) {
    HALDEN_LOG("rate-limiting err_rsp cmd=%x\n", cmd);
    halden_nanosleep(wait);
  }
  // Taking the later of the two times counts the spacing from when this reply goes out, not from
  // when it was requested. With 1700 ms stored and 1500 ms now, the wait is 200 ms and 2200 ms is
  // stored; at 3000 ms there is no wait and 3500 ms is stored.
  if (clocked) kdn_next_err_ns = std::max(kdn_next_err_ns, uint64_t(now)) + kErrorReplySpacingNs;
  return send_reply(chan, cmd, status, nullptr, 0);
}

int32_t generate_key(size_t len, uint32_t flags) {
  std::memset(kdn_rsp_blob, 0, sizeof kdn_rsp_blob);
  uint8_t* key = kdn_area(kKdnPlainKeyOffset);
  int32_t rc;
  // Eight bytes (command, flags) ask for a random key; 40 bytes carry the caller's own key at
  // offset 8.
  if (len == 8) {
    rc = kdn_draw(key, kKdnKeySize);
  } else if (len == 8 + kKdnKeySize) {
    std::memcpy(key, kdn_req_buf + 8, kKdnKeySize);
    rc = NO_ERROR;
  } else {
    HALDEN_LOG("bad length: %zu\n", len - 4);
    return ERR_BAD_LEN;
  }
  // Bit 0 of the flags picks the wrapping key: set for the boot key, clear for the hardware key.
  if (rc == NO_ERROR) rc = kdn_wrap_key(kdn_rsp_blob, key, flags);
  kdn_wipe(key, kKdnKeySize);
  return rc;
}

int32_t rewrap_for_boot(size_t len) {
  std::memset(kdn_rsp_blob, 0, sizeof kdn_rsp_blob);
  if (len != 4 + kKdnBlobSize) return ERR_BAD_LEN;
  const uint8_t* blob = kdn_req_buf + 4;
  // Only hardware-wrapped blobs are accepted; the flag is tested first because kdn_unwrap_key
  // would open a boot blob as well.
  if (blob[1] & kKdnFlagBootKey) {
    HALDEN_LOG("key flags: 0x%x\n", blob[1]);
    return ERR_INVALID_ARGS;
  }
  if (!kdn_blob_size_ok(blob)) return ERR_INVALID_ARGS;
  uint8_t* key = kdn_area(kKdnPlainKeyOffset);
  int32_t rc = kdn_unwrap_key(key, blob);
  // The plain key exists only in the key page between these two calls and is wiped whatever they
  // return.
  if (rc == NO_ERROR) rc = kdn_wrap_key(kdn_rsp_blob, key, kKdnFlagBootKey);
  kdn_wipe(key, kKdnKeySize);
  return rc;
}

int32_t raw_secret(size_t len) {
  std::memset(kdn_raw_secret, 0, sizeof kdn_raw_secret);
  if (len != 4 + kKdnBlobSize) {
    HALDEN_LOG("bad length: %zu\n", len - 4);
    return ERR_BAD_LEN;
  }
  int32_t rc =
      cmac_kdf(kdn_raw_secret, kKdnKeySize, kdn_req_buf + 4, kKdnRawSecretLabel, sizeof kKdnRawSecretLabel);
  // A derivation that fails in its second 16-byte round has already written the first half.
  if (rc < 0) kdn_wipe(kdn_raw_secret, sizeof kdn_raw_secret);
  return rc < 0 ? rc : NO_ERROR;
}

int32_t program_slot(size_t len) {
  if (len < 12) {
    HALDEN_LOG("bad length: %zu\n", len - 4);
    return ERR_BAD_LEN;
  }
  const uint32_t slot = word(1);
  if (slot >= kKdnSlots) return ERR_INVALID_ARGS;
  uint8_t* derived = kdn_area(kKdnDerivedKeyOffset);
  int32_t rc = NO_ERROR;
  if (len == 12) {
    // A 12-byte request carries no blob and clears the slot: the zeroed 64 bytes are programmed as
    // its key with configuration 0, and the request's own configuration word is ignored.
    kdn_wipe(derived, 64);
    kdn_program_slot(slot, 0, derived);
  } else if (len == 12 + kKdnBlobSize) {
    // The seed goes to both register blocks as sixteen 32-bit writes, before the blob is examined,
    // so a rejected blob still leaves them rewritten.
    for (size_t i = 0; i < kSeedLen / 4; ++i) {
      uint32_t v;
      std::memcpy(&v, kdn_seed + 4 * i, 4);
      mmio_write32(kdn_dev().hsi2 + kHsi2Seed + 4 * i, v);
      mmio_write32(kdn_dev().core + kCoreSeed + 4 * i, v);
    }
    rc = cmac_kdf(derived, 64, kdn_req_buf + 12, kKdnInlineKeyLabel, sizeof kKdnInlineKeyLabel);
    // cmac_kdf returns the byte count, 64, on success, which must become NO_ERROR or the caller
    // would send an error reply. On failure the slot keeps its earlier contents.
    if (rc >= 0) {
      kdn_program_slot(slot, word(2), derived);
      rc = NO_ERROR;
    }
  } else {
    HALDEN_LOG("bad length: %zu\n", len - 12);
    rc = ERR_BAD_LEN;
  }
  kdn_wipe(derived, 64);
  return rc;
}

}  // namespace

const uuid_t kKdnClientUuid = {
    {0x6b, 0x64, 0x6e, 0x2d, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x2d, 0x71, 0x6f, 0x72, 0x00, 0x01}};

// The pointers are null until kdn_init sets them, so kdn_area is usable only once the key page is
// mapped.
kdn_state& kdn_dev() {
  static kdn_state state;
  return state;
}

int32_t kdn_init(hipc_hset* hset) {
  kdn_state& s = kdn_dev();
  s.key_page = map_region(kKdnKeyPageRegion, kKdnKeyPageSize);
  if (!s.key_page) {
    HALDEN_LOG("esk mmap failed\n");
    return ERR_GENERIC;
  }
  // A short draw is drawn again once; a partly random ESK would weaken every boot blob. A count that
  // is no multiple of 4 comes back as -27, and is a short draw too.
  uint8_t* esk = kdn_area(kKdnEskOffset);
  int32_t rc = rng(esk, kKdnKeySize);
  if (rc == ERR_NOT_IMPLEMENTED || (rc >= 0 && size_t(rc) != kKdnKeySize)) rc = rng(esk, kKdnKeySize);
  if (rc < 0 || size_t(rc) != kKdnKeySize) {
    HALDEN_LOG("Failed (%d) to generate ESK\n", rc);
    kdn_wipe(esk, kKdnKeySize);
    return rc < 0 ? rc : ERR_BAD_LEN;
  }
  s.kdn = map_region(kKdnRegion, kKdnRegionSize);
  if (!s.kdn) {
    halden_log("kdn-dev", __LINE__, "kdn mmap failed\n");
    HALDEN_LOG("Failed (%d) to init kdn device\n", ERR_GENERIC);
    kdn_wipe(esk, kKdnKeySize);
    return ERR_GENERIC;
  }
  s.hsi2 = map_region(kKdnHsi2SysregRegion, kKdnHsi2SysregSize);
  if (!s.hsi2) {
    HALDEN_LOG("hsi2 sysregs mmap failed\n");
    HALDEN_LOG("Failed (%d) to init kdn sysregs\n", ERR_GENERIC);
    kdn_wipe(esk, kKdnKeySize);
    return ERR_GENERIC;
  }
  for (uint32_t off : kHsi2ClearedWords) mmio_write32(s.hsi2 + off, 0);
  s.core = map_region(kKdnCoreSysregRegion, kKdnCoreSysregSize);
  if (!s.core) {
    HALDEN_LOG("qorcore sysregs mmap failed\n");
    HALDEN_LOG("Failed (%d) to init kdn sysregs\n", ERR_GENERIC);
    kdn_wipe(esk, kKdnKeySize);
    return ERR_GENERIC;
  }
  // Registered last, so no request can arrive before the mappings and the ESK are ready.
  rc = hipc_add_service(hset, &kKdnPort, 1, 1, &kKdnOps);
  if (rc < 0) kdn_wipe(esk, kKdnKeySize);
  return rc < 0 ? rc : NO_ERROR;
}

int kdn_srv_on_message(const hipc_port*, handle_t chan, void*) {
  ipc_msg_info info;
  int rc = get_msg(chan, &info);
  if (rc == NO_ERROR) {
    // Checked before reading: word(0) needs 4 bytes and the buffer holds 128.
    if (info.len < 4 || info.len > kKdnMaxMsgSize) {
      rc = ERR_BAD_LEN;
    } else {
      iovec iov = {kdn_req_buf, sizeof kdn_req_buf};
      ipc_msg msg = {1, &iov, 0, nullptr};
      ssize_t n = read_msg(chan, info.id, 0, &msg);
      rc = n < 0 ? int(n) : NO_ERROR;
    }
    // Reached after a bad length or failed read too, so every message obtained is released.
    put_msg(chan, info.id);
  }
  if (rc < 0) {
    HALDEN_LOG("recv err: = %d\n", rc);
    kdn_wipe(kdn_req_buf, sizeof kdn_req_buf);
    return rc;
  }

  const size_t len = info.len;
  const uint32_t cmd = word(0);
  int32_t status;
  const void* payload = nullptr;
  size_t payload_len = 0;
  switch (cmd) {
    case KDN_CMD_GENERATE_KEY:
      // For a 4-byte message word(1) lies past the data and reads zero from the wiped buffer;
      // generate_key then rejects the length.
      status = generate_key(len, word(1));
      payload = kdn_rsp_blob, payload_len = kKdnBlobSize;
      break;
    case KDN_CMD_REWRAP_FOR_BOOT:
      status = rewrap_for_boot(len);
      payload = kdn_rsp_blob, payload_len = kKdnBlobSize;
      break;
    case KDN_CMD_RAW_SECRET:
      status = raw_secret(len);
      payload = kdn_raw_secret, payload_len = kKdnKeySize;
      break;
    case KDN_CMD_PROGRAM_SLOT:
      status = program_slot(len);
      break;
    case KDN_CMD_NEW_SEED:
      status = kdn_draw(kdn_seed, kSeedLen);
      break;
    default:
      status = ERR_INVALID_ARGS;
      break;
  }
  rc = status == NO_ERROR ? send_reply(chan, cmd, NO_ERROR, payload, payload_len)
                          : send_error(chan, cmd, status);
  // The payload pointer refers to this buffer, so the wipe has to follow the send.
  kdn_wipe(kdn_raw_secret, sizeof kdn_raw_secret);
  kdn_wipe(kdn_req_buf, sizeof kdn_req_buf);
  if (rc < 0) {
    HALDEN_LOG("send err: = %d\n", rc);
    return rc;
  }
  return NO_ERROR;
}
