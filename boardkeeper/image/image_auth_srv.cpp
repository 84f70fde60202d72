#define LOG_TAG "boardkeeper-auth-srv"

#include "image/image_auth_srv.h"

#include <openssl/crypto.h>

#include <cstring>

#include "fwmgr/fwmgr.h"
#include "halden/log.h"
#include "image/fw_img_header.h"
#include "image/img_type.h"
#include "keyforge_client/keyforge_client.h"
#include "lcs.h"
#include "mbox/regions.h"
#include "otp/otp.h"
#include "qor_mb/qor_mb.h"

handle_t keyforge_chan = INVALID_IPC_HANDLE;

namespace {

constexpr size_t kPage = 4096;
// 93 * 44 = 4092 bytes fit the mapped page; a 94th entry would end at 4136, past it.
constexpr uint32_t kMaxDiaryEntries = 93;  // 44-byte entries in one page
constexpr uint8_t kNoPubKey[8] = {'N', 'O', 'P', 'U', 'B', 'K', 'E', 'Y'};

const uuid_t* const kAuthClients[] = {&qor_mb_relay_uuid};
const hipc_port_acl kAuthAcl = {IPC_PORT_ALLOW_TA_CONNECT, 1, const_cast<const uuid_t**>(kAuthClients),
                                nullptr};
const hipc_port kAuthPort = {IMAGE_AUTH_PORT, QOR_MB_MSG_SIZE, 1, &kAuthAcl, nullptr};
const hipc_srv_ops kAuthOps = {nullptr, image_auth_srv_on_message, nullptr, nullptr, nullptr};

// Null hooks are skipped, so an authentication-only request ends with the body hash and involves
// no manager.
const img_ops kNoOps = {nullptr, nullptr, nullptr};

// The app's own copy of the request's header page, shareable with the crypto port.
fw_img_header* hdr_copy = nullptr;

// A table row that lacks this hash matches no key, since a null `a` yields false.
bool hash_eq(const uint8_t* a, const uint8_t* b) {
  return a && CRYPTO_memcmp(a, b, IMG_PK_HASH_SIZE) == 0;
}

// Compares all 64 groups of 8 bytes, so a single differing group makes the field an ordinary
// modulus.
bool is_nopubkey(const fw_img_header* hdr) {
  for (size_t off = 0; off < FW_IMG_KEY_SIZE; off += sizeof kNoPubKey)
    if (std::memcmp(hdr->key + off, kNoPubKey, sizeof kNoPubKey) != 0) return false;
  return true;
}

// Whether a signer of this key hash may sign the image (step 7 of the road).
int check_trust(const fw_img_header* hdr, const uint8_t key_hash[32]) {
  const uint32_t version = hdr->rollback_version;
  // QOR1 has no table row: its version is held against an OTP counter and its key against an OTP
  // root hash, whatever the LCS.
  if (hdr->magic == IMG_MAGIC_QOR1) {
    uint32_t counter = 0;
    otp_get_ar_counter1(&counter);
    if (version < counter) {
      HALDEN_LOG("Image rollback verison (%d) is smaller than OTP rollback version (%d)\n", int(version),
                 int(counter));
      return ERR_AUTH_FAILED;
    }
    // Flags 0x480 select root 2: shifted right by 6 they are 0x12, whose low two bits are 2. They
    // still pass the algorithm check, as bits 6 and 7 lie outside its mask.
    const uint32_t idx = FW_IMG_FLAGS_ROOT_IDX(hdr->flags);
    alignas(uint32_t) uint32_t hash[8];
    std::memcpy(hash, key_hash, sizeof hash);
    // A revoked root hash trusts nobody.
    const bool revoked = idx == 2 && (otp_shadow_read(OTP_SHADOW_REVOKE) & OTP_REVOKE_ROOT_PK_HASH2);
    if (revoked || !otp_pk_hash_compare(idx, hash, sizeof hash)) {
      HALDEN_LOG("Public key hash mismatch\n");
      return ERR_AUTH_FAILED;
    }
    return NO_ERROR;
  }
  const img_type* row = find_img_type(hdr->magic);
  if (!row) return ERR_INVALID_ARGS;
  const uint32_t lcs = lcs_effective();
  // The first hash is admitted in each LCS, but production also demands min_version: with a
  // minimum of 5, version 4 is refused and 5 passes. Built-in rows hold 0, so this test refuses
  // none of them.
  if (hash_eq(row->pk_hash, key_hash)) {
    if (lcs == LCS_PRODUCTION && version < row->min_version) {
      HALDEN_LOG("Unsupported rollback version (%u)\n", version);
      return ERR_NOT_ALLOWED;
    }
    return NO_ERROR;
  }
  // Reached only when the first hash differs; no version test applies to the alternate one.
  if ((lcs == 1 || lcs == 2) && hash_eq(row->alt_pk_hash, key_hash)) return NO_ERROR;
  HALDEN_LOG("Public key hash mismatch\n");
  return ERR_AUTH_FAILED;
}

bool binding_matches(const fw_img_header* hdr) {
  // ORing the 24 bytes leaves `any` at 0 only if each byte is 0, so one stray bit refuses the
  // image.
  uint8_t any = 0;
  for (uint8_t b : hdr->binding_zero) any |= b;
  return hdr->device_id[0] == otp_ro_read(OTP_RO_DEVICE_ID1) &&
         hdr->device_id[1] == otp_ro_read(OTP_RO_DEVICE_ID2) && any == 0;
}

// Steps 4 to 10: generation, algorithm, key hash, trust, binding, signature.
int check_header(const fw_img_header* hdr, uint32_t slot) {
  if (hdr->generation != FW_IMG_GENERATION) {
    HALDEN_LOG("Unsupported (%d) image generation\n", ERR_INVALID_ARGS);
    return ERR_INVALID_ARGS;
  }
  // Flags 0x404 pass: the mask leaves 0x400, and bit 2 is read later for the binding. Another bit
  // inside the mask, such as 0x10, is refused.
  if ((hdr->flags & FW_IMG_FLAGS_ALG_MASK) != FW_IMG_FLAGS_ALG) {
    HALDEN_LOG("Unsupported (%d) signing alg\n", ERR_INVALID_ARGS);
    return ERR_INVALID_ARGS;
  }
  uint8_t key_hash[32] = {};
  const uint32_t modulus_bits = FW_IMG_MODULUS_BITS;
  int rc = keyforge_hash_shm(keyforge_chan, key_hash, sizeof key_hash, slot, FW_IMG_KEY_OFFSET,
                             FW_IMG_KEY_SIZE, &modulus_bits, sizeof modulus_bits);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Failed (%d) to calc pub key hash\n", rc);
    // This request still fails with rc; the new channel is for the calls that follow.
    open_keyforge_session();
    return rc;
  }
  // Trust is settled before the signature, because a valid signature only proves that the header
  // was signed with the key it carries. The key's hash is what ties that key to a table row or an
  // OTP root.
  rc = check_trust(hdr, key_hash);
  if (rc != NO_ERROR) return rc;
  if ((hdr->flags & FW_IMG_FLAG_DEVICE_BINDING) && !binding_matches(hdr)) return ERR_NOT_ALLOWED;
  // The marker is no modulus to verify with, so the signature step is skipped. This point is
  // reached only after check_trust has accepted the hash of the marker bytes and a requested
  // binding has matched.
  if (is_nopubkey(hdr)) {
    HALDEN_LOG("Allow NOPUBKEY signed image\n");
    return NO_ERROR;
  }
  uint8_t digest[32] = {};
  // Covers 4096 - 512 = 3584 bytes from the key on, leaving out the signature itself. body_hash
  // lies in this range, so the signature extends to the body once check_body finds the digests
  // equal.
  rc = keyforge_hash_shm(keyforge_chan, digest, sizeof digest, slot, FW_IMG_KEY_OFFSET, FW_IMG_SIGNED_SIZE,
                         nullptr, 0);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Failed (%d) to calc image hdr hash\n", rc);
    open_keyforge_session();
    return rc;
  }
  rc = keyforge_rsa_verify(keyforge_chan, FW_IMG_MODULUS_BITS, FW_IMG_EXPONENT, slot, FW_IMG_KEY_OFFSET, slot,
                           0, digest);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Signature verification failed (%d)\n", rc);
    open_keyforge_session();
    return rc;
  }
  return NO_ERROR;
}

// Registers the app's copy of the header with the crypto port: the slot, or an error.
int register_copy() {
  handle_t memref = memref_create(hdr_copy, kPage, MMAP_FLAG_PROT_READ);
  if (memref < 0) {
    // A local failure: the crypto channel is fine and stays as it is.
    HALDEN_LOG("Failed (%d) to share the header copy\n", memref);
    return memref;
  }
  int rc = keyforge_shm_register(keyforge_chan, memref, kPage, MMAP_FLAG_PROT_READ);
  halden_close(memref);  // the crypto port keeps its own mapping
  if (rc < 0) {
    HALDEN_LOG("Failed (%d) to register shared memory\n", rc);
    open_keyforge_session();
  }
  return rc;
}

// The body range must not wrap the address space: such a range is refused here, before the
// managers allocate anything and before the crypto port's engine is pointed at it.
bool body_range_ok(uint64_t body_addr, uint32_t body_len) {
  if (body_addr + body_len >= body_addr) return true;
  HALDEN_LOG("Invalid body range: 0x%llx + %u\n", static_cast<unsigned long long>(body_addr), body_len);
  return false;
}

// Step 15: the body in physical memory against the header's digest, then finalize.
int check_body(const img_ops* ops, const fw_img_header* hdr, uint64_t body_addr, uint32_t sec_domain) {
  if (hdr->generation != FW_IMG_GENERATION) return ERR_NOT_SUPPORTED;
  uint8_t digest[32] = {};
  int rc = keyforge_hash_phys(keyforge_chan, digest, sizeof digest, body_addr, hdr->body_len, sec_domain);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Failed (%d) to calculate body hash\n", rc);
    open_keyforge_session();
    return rc;
  }
  if (std::memcmp(digest, hdr->body_hash, sizeof digest) != 0) {
    HALDEN_LOG("Image body: hash mismatch\n");
    return ERR_AUTH_FAILED;
  }
  // An error from finalize counts as a failed check, so the caller then releases.
  return ops->finalize ? ops->finalize(hdr) : NO_ERROR;
}

// A load command is tied to one magic: LOAD_NMX with a HUX header gets null and is refused before
// any crypto call. AUTH_IMG takes any magic here, and check_trust refuses those it has no row for.
const img_ops* ops_for(uint32_t cmd, uint32_t magic) {
  if (cmd == QOR_MB_CMD_AUTH_IMG) return &kNoOps;
  if (cmd == QOR_MB_CMD_LOAD_NMX && magic == IMG_MAGIC_NMXF) return &nmx_img_ops;
  if (cmd == QOR_MB_CMD_LOAD_HUX && magic == IMG_MAGIC_HUX) return &hux_img_ops;
  return nullptr;
}

// Steps 2 to 15 on the copy of the header.
int authenticate_copy(const qor_mb_req& req) {
  const fw_img_header* hdr = hdr_copy;
  const img_ops* ops = ops_for(req.cmd, hdr->magic);
  if (!ops) {
    HALDEN_LOG("Unsupported image type\n");
    return ERR_INVALID_ARGS;
  }
  int slot = register_copy();
  if (slot < 0) return slot;
  int status = check_header(hdr, uint32_t(slot));
  int rc = keyforge_shm_unregister(keyforge_chan, 0);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Failed (%d) to unregister shared memory\n", rc);
    open_keyforge_session();
    status = rc;
  }
  if (status != NO_ERROR) return status;

  const uint64_t body_addr = uint64_t(req.args[3]) << 32 | req.args[2];
  if (!body_range_ok(body_addr, hdr->body_len)) return ERR_INVALID_ARGS;
  if (ops->prepare) {
    rc = ops->prepare(hdr, body_addr);
    if (rc < 0) return rc;
  }
  uint32_t sec_domain = 1;
  if (req.cmd == QOR_MB_CMD_AUTH_IMG) {
    if (req.mbox_idx > 2) {
      HALDEN_LOG("Unhandled mailbox\n");
      return ERR_INVALID_ARGS;
    }
    sec_domain = req.mbox_idx == 0 ? 3 : 4;
  }
  status = check_body(ops, hdr, body_addr, sec_domain);
  if (status != NO_ERROR && ops->release) ops->release();
  return status;
}

// Commands 1, 50 and 90: map the header page, copy it, authenticate the copy, unmap.
int authenticate(const qor_mb_req& req, handle_t handle) {
  void* page = halden_mmap(nullptr, kPage, MMAP_FLAG_PROT_READ, handle);
  if (IS_ERR(page)) {
    HALDEN_LOG("Failed to mmap request\n");
    return ERR_INVALID_ARGS;
  }
  std::memcpy(hdr_copy, page, kPage);
  int status = authenticate_copy(req);
  std::memset(hdr_copy, 0, kPage);  // it held a signature
  // A failed unmap is only logged and does not change the verdict.
  int rc = halden_munmap(page, kPage);
  if (rc < 0) HALDEN_LOG("munmap() failed: %d\n", rc);
  return status;
}

int control(int (*ctrl)(uint32_t), const qor_mb_req& req, qor_mb_rsp* rsp) {
  // A non-negative result is data and becomes the single reply value; a negative one becomes the
  // status and leaves the reply untouched.
  int rc = ctrl(req.args[0]);
  if (rc < 0) return rc;
  rsp->nvals = 1;
  rsp->vals[0] = uint32_t(rc);
  return NO_ERROR;
}

int get_config(int (*get)(uint8_t*, size_t), const qor_mb_req& req, handle_t handle, qor_mb_rsp* rsp) {
  const uint32_t len = req.args[2];
  if (len == 0) {
    HALDEN_LOG("zero len buffer specified\n");
    return ERR_INVALID_ARGS;
  }
  // Rounded in 64 bits: a length near 4 GiB must not wrap to a small mapping.
  const uint64_t map_len = (uint64_t(len) + kPage - 1) & ~uint64_t(kPage - 1);
  void* buf = halden_mmap(nullptr, size_t(map_len), MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, handle);
  if (IS_ERR(buf)) {
    HALDEN_LOG("Failed to mmap request\n");
    return ERR_INVALID_ARGS;
  }
  // The getter receives the rounded size, not len: a request for 5000 bytes passes 8192.
  int rc = get(static_cast<uint8_t*>(buf), size_t(map_len));
  int status = rc < 0 ? rc : NO_ERROR;
  if (rc >= 0) {
    rsp->nvals = 1;
    rsp->vals[0] = uint32_t(rc);
  }
  rc = halden_munmap(buf, size_t(map_len));
  if (rc < 0) HALDEN_LOG("munmap() failed: %d\n", rc);
  return status;
}

int register_diary(const qor_mb_req& req, handle_t handle) {
  const uint32_t count = req.args[2];
  if (count > kMaxDiaryEntries) {
    HALDEN_LOG("Bad image count %d\n", int(count));
    return ERR_INVALID_ARGS;
  }
  void* page = halden_mmap(nullptr, kPage, MMAP_FLAG_PROT_READ, handle);
  if (IS_ERR(page)) {
    HALDEN_LOG("Failed to mmap ap boot diary\n");
    return ERR_INVALID_ARGS;
  }
  // The entries are consumed before the unmap, as the table keeps copies and no pointers into the
  // page. Skipped entries do not show in the status.
  img_type_register_diary(static_cast<const uint8_t*>(page), count);
  int rc = halden_munmap(page, kPage);
  if (rc < 0) HALDEN_LOG("munmap() failed: %d\n", rc);
  return NO_ERROR;
}

// Checked before a handler reads args: the body address needs args[3], hence 4 arguments, while
// the buffer length and the diary count sit in args[2], hence 3.
bool argc_is(const qor_mb_req& req, uint32_t argc) {
  if (req.argc == argc) return true;
  HALDEN_LOG("Invalid argument count\n");
  return false;
}

int dispatch(const qor_mb_req* request, handle_t handle, qor_mb_rsp* rsp) {
  const qor_mb_req& req = *request;
  switch (req.cmd) {
    case QOR_MB_CMD_AUTH_IMG:
    case QOR_MB_CMD_LOAD_NMX:
    case QOR_MB_CMD_LOAD_HUX:
      return argc_is(req, 4) ? authenticate(req, handle) : ERR_INVALID_ARGS;
    case QOR_MB_CMD_NMX_CTRL:
      return argc_is(req, 1) ? control(nmx_ctrl, req, rsp) : ERR_INVALID_ARGS;
    case QOR_MB_CMD_HUX_CTRL:
      return argc_is(req, 1) ? control(hux_ctrl, req, rsp) : ERR_INVALID_ARGS;
    // Unloads read no arguments, so argc is not checked, and the reply is NO_ERROR whatever the
    // manager did.
    case QOR_MB_CMD_UNLOAD_NMX:
      nmx_unload();
      return NO_ERROR;
    case QOR_MB_CMD_UNLOAD_HUX:
      hux_unload();
      return NO_ERROR;
    case QOR_MB_CMD_NMX_GET_CFG:
      return argc_is(req, 3) ? get_config(nmx_get_img_config, req, handle, rsp) : ERR_INVALID_ARGS;
    case QOR_MB_CMD_HUX_GET_CFG:
      return argc_is(req, 3) ? get_config(hux_get_img_config, req, handle, rsp) : ERR_INVALID_ARGS;
    case QOR_MB_CMD_AP_BOOT_DIARY:
      return argc_is(req, 3) ? register_diary(req, handle) : ERR_INVALID_ARGS;
    default:
      HALDEN_LOG("unsupported cmd %u\n", req.cmd);
      return ERR_INVALID_ARGS;
  }
}

}  // namespace

void open_keyforge_session(void) {
  // The old handle is closed and marked invalid first, so a failed connect leaves no stale handle
  // for later calls.
  halden_close(keyforge_chan);
  keyforge_chan = INVALID_IPC_HANDLE;
  handle_t chan = halden_connect(KEYFORGE_QOR_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  if (chan < 0)
    HALDEN_LOG("Failed (%d) to open keyforge session\n", chan);
  else
    keyforge_chan = chan;
}

int image_auth_srv_init(struct hipc_hset* hset) {
  HALDEN_ASSERT(!IS_ERR(hset) && hset);
  handle_t chan = halden_connect(KEYFORGE_QOR_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  if (chan < 0) {
    HALDEN_LOG("Failed (%d) to connect to keyforge service\n", chan);
    return chan;
  }
  keyforge_chan = chan;
  chan = halden_connect(SLC_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  if (chan < 0) {
    HALDEN_LOG("Failed (%d) to connect to slc service\n", chan);
    return chan;
  }
  slc_chan = chan;
  void* copy = halden_mmap(nullptr, kPage, MMAP_FLAG_ANONYMOUS | MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE,
                           INVALID_IPC_HANDLE);
  if (IS_ERR(copy)) {
    int rc = int(PTR_ERR(copy));
    HALDEN_LOG("Failed (%d) to allocate the header copy\n", rc);
    return rc;
  }
  hdr_copy = static_cast<fw_img_header*>(copy);
  img_type_clear_registered();  // a new start of the service knows no boot image yet
  int rc = hipc_add_service(hset, &kAuthPort, 1, 1, &kAuthOps);
  if (rc < 0) {
    HALDEN_LOG("Failed (%d) to add auth service\n", rc);
    return rc;
  }
  return NO_ERROR;
}

int image_auth_srv_on_message(const struct hipc_port* /*port*/, handle_t chan, void* /*ctx*/) {
  bool read_failed = false;
  int rc = qor_mb_serve(chan, dispatch, &read_failed);
  // read_failed only picks the log text; rc is returned alike in both cases.
  if (rc < 0 && read_failed)
    HALDEN_LOG("Failed (%d) to read auth request\n", rc);
  else if (rc < 0)
    HALDEN_LOG("Failed (%d) to send response\n", rc);
  return rc;
}
