// The secure-JTAG service: start-up decision, UASC entries and the session commands.

#define LOG_TAG "boardkeeper-sjtag-srv"

#include "sjtag/sjtag_srv.h"

#include <algorithm>
#include <cstring>

#include "brenn/client.h"
#include "halden/log.h"
#include "hw/mmio.h"
#include "lcs.h"
#include "otp/otp.h"
#include "qor_mb/qor_mb.h"
#include "sjtag/sjtag.h"

namespace {

constexpr size_t kBlockSize = 0x1000;
constexpr size_t kDataPageSize = 4096;

// PMU s2d control, APM debug words and the UASC entry.
constexpr uint32_t kPmuS2dCtrl = 0xB70;
constexpr uint32_t kApmDbgFirst = 0x4B0;
constexpr uint32_t kApmDbgWords = 8;
constexpr uint32_t kUascOwnership = 0x14;
constexpr uint32_t kUascOwnerMask = 0x3u << 14;
constexpr uint32_t kUascOwnerQor = 0x1u << 14;
constexpr uint32_t kUascInit = 0x1C;
constexpr uint32_t kUascInitDone = 1u << 24;
constexpr uint32_t kUascWindowStart = 0x3E0;
constexpr uint32_t kUascWindowStartHigh = 0x3E4;
constexpr uint32_t kUascWindowEnd = 0x3E8;
constexpr uint32_t kUascWindowEndHigh = 0x3EC;
constexpr uint32_t kUascAccess0 = 0x3F0;
constexpr uint32_t kUascAccess1 = 0x3FC;
constexpr uint32_t kUascAccessOpen = 12;
constexpr uint32_t kUascAccessLocked = 0;
// Counting the end address itself, the window spans 0x40000 bytes, or 256 KiB.
constexpr uint32_t kDebugWindowStart = 0x18800000;
constexpr uint32_t kDebugWindowEnd = 0x1883FFFF;

// The Brenn chip's answer to whether secure-JTAG sessions are allowed.
constexpr uint8_t kBrennSjtagApp = 0;
constexpr uint32_t kBrennSjtagAllowedMethod = 19;
// Preset before the call, so that a status word the call never filled in is not taken for 0, which
// means success.
constexpr uint32_t kBrennStatusUnset = 0xDEADBEEF;

// Reports keep the low 28 bits of the control word and use the top four for the marks. A control
// word of 0x00050080 is reported as 0x10050080 after a step in the wrong state, and as 0x20050080
// after another failure.
constexpr uint32_t kCtrlReportMask = 0x0FFFFFFF;
constexpr uint32_t kMarkWrongState = 0x10000000;
constexpr uint32_t kMarkFailed = 0x20000000;

const uuid_t* const kSjtagClients[] = {&qor_mb_relay_uuid};
const hipc_port_acl kSjtagAcl = {IPC_PORT_ALLOW_TA_CONNECT, 1, const_cast<const uuid_t**>(kSjtagClients),
                                 nullptr};
const hipc_port kSjtagPort = {SJTAG_PORT, QOR_MB_MSG_SIZE, 1, &kSjtagAcl, nullptr};
// Only the message callback is set: the session state lives in the globals below and in the block,
// not in the connection.
const hipc_srv_ops kSjtagOps = {nullptr, sjtag_srv_on_message, nullptr, nullptr, nullptr};

// Decided once in sjtag_srv_init. The data commands and the end command check it before they touch
// the UASC entries, whose mappings are gone after a refusal.
bool sjtag_allowed;
// Result of the last data step or session end, kept for the status command. Requests turned away
// before their step leave it as it was.
int last_result;
// A base of 0 means not mapped, which the assertions in the helpers below rely on.
uintptr_t pmu_s2d_io_base;
uintptr_t apm_sysregs_base;
uintptr_t apm_uasc_base;
uintptr_t dbg_uasc_base;

// The value must lie within the mask, since it is OR-ed in as it is; bits outside the mask keep
// their setting.
void set_bits(uintptr_t addr, uint32_t mask, uint32_t value) {
  mmio_write32(addr, (mmio_read32(addr) & ~mask) | value);
}

// Usable only during start-up, because sjtag_srv_init unmaps this block before it registers the
// port.
void pmu_s2d_lock() {
  HALDEN_ASSERT(pmu_s2d_io_base);
  mmio_write32(pmu_s2d_io_base + kPmuS2dCtrl, 0);
}

void apm_sysregs_write_dbg(uint32_t value) {
  uintptr_t io_base = apm_sysregs_base;
  HALDEN_ASSERT(io_base);
  for (uint32_t i = 0; i < kApmDbgWords; ++i) mmio_write32(io_base + kApmDbgFirst + 4 * i, value);
}

void apm_sysregs_lock_dbg() {
  apm_sysregs_write_dbg(0);
}

// Claims the entry and reads the owner field back, as the write may not take effect. If the claim
// did not hold, the PMU word is written 0 and the window is left unprogrammed. The PMU block must
// therefore still be mapped when this runs.
void uasc_entry_init(uintptr_t base) {
  HALDEN_ASSERT(base);
  set_bits(base + kUascOwnership, kUascOwnerMask, kUascOwnerQor);
  if ((mmio_read32(base + kUascOwnership) & kUascOwnerMask) != kUascOwnerQor) {
    pmu_s2d_lock();
    HALDEN_LOG("Failed to grab QOR ownership for UASC region\n");
    return;
  }
  mmio_write32(base + kUascWindowStart, kDebugWindowStart);
  mmio_write32(base + kUascWindowStartHigh, 0);
  mmio_write32(base + kUascWindowEnd, kDebugWindowEnd);
  mmio_write32(base + kUascWindowEndHigh, 0);
  // Access is set to locked before the init-done bit, so the window is closed when the entry is
  // declared ready.
  mmio_write32(base + kUascAccess0, kUascAccessLocked);
  mmio_write32(base + kUascAccess1, kUascAccessLocked);
  set_bits(base + kUascInit, kUascInitDone, kUascInitDone);
}

void uasc_entry_set_access(uintptr_t base, uint32_t access) {
  HALDEN_ASSERT(base);
  mmio_write32(base + kUascAccess0, access);
  mmio_write32(base + kUascAccess1, access);
}

// The APM entry first, then the debug entry, for opening and locking alike.
void uasc_entry_unlock() {
  uasc_entry_set_access(apm_uasc_base, kUascAccessOpen);
  uasc_entry_set_access(dbg_uasc_base, kUascAccessOpen);
}

void uasc_entry_lock() {
  uasc_entry_set_access(apm_uasc_base, kUascAccessLocked);
  uasc_entry_set_access(dbg_uasc_base, kUascAccessLocked);
}

bool map_block(uint32_t region, uintptr_t* out) {
  void* base =
      halden_mmap(nullptr, kBlockSize, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE,
                  static_cast<handle_t>(region));
  if (IS_ERR(base)) {
    HALDEN_LOG("mmap failed\n");
    return false;
  }
  *out = reinterpret_cast<uintptr_t>(base);
  return true;
}

// The base is cleared even when unmapping fails, so a later use trips an assertion instead of
// reaching a stale address.
void unmap_block(uintptr_t* base) {
  int rc = halden_munmap(reinterpret_cast<void*>(*base), kBlockSize);
  if (rc < 0) HALDEN_LOG("munmap() failed: %d\n", rc);
  *base = 0;
}

// Asks the Brenn chip whether sessions may be opened; any failure to ask counts as a refusal.
bool brenn_allows_sessions() {
  handle_t chan = halden_connect(BRENN_PROXY_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  if (chan < 0) {
    HALDEN_LOG("Failed (%d) to connect to brennproxy\n", chan);
    return false;
  }
  uint8_t answer = 0;
  uint32_t reply_len = sizeof answer;
  uint32_t status = kBrennStatusUnset;
  int rc =
      brenn_call(chan, kBrennSjtagApp, kBrennSjtagAllowedMethod, nullptr, 0, &answer, &reply_len, &status);
  bool allowed = false;
  // A yes needs all of these: the call succeeded, the chip's status is 0, the reply is exactly one
  // byte long, and that byte is not 0.
  if (rc < 0 || status != 0) {
    HALDEN_LOG("Failed (%d) to make brenn call: status=0x%x\n", rc, status);
  } else if (reply_len != sizeof answer) {
    HALDEN_LOG("Unexpected reply len: %d\n", static_cast<int>(reply_len));
  } else {
    allowed = answer != 0;
  }
  halden_close(chan);
  return allowed;
}

// Reads the control word afresh, so the bits show the block as it is now, while the mark comes
// from the result passed in.
uint32_t marked_status_word(int result) {
  uint32_t word = sjtag_read_reg(SJTAG_REG_CTRL) & kCtrlReportMask;
  if (result == ERR_BAD_STATE) return word | kMarkWrongState;
  if (result < 0) return word | kMarkFailed;
  return word;
}

// Runs the block step of one data command on the mapped 4 KiB buffer.
int run_data_step(uint32_t cmd, uint8_t* buf, uint32_t data_len) {
  // Only the two commands that take input check data_len, and each wants its exact size. The other
  // two write their output into the buffer.
  switch (cmd) {
    case QOR_MB_CMD_SJTAG_GET_KEY_HASH:
      return otp_get_sjtag_pub_key_hash(reinterpret_cast<uint32_t*>(buf), kDataPageSize);
    case QOR_MB_CMD_SJTAG_PUT_DATA:
      if (data_len != SJTAG_SESSION_DATA_SIZE) {
        HALDEN_LOG("Unexpected data len (%zu)\n", static_cast<size_t>(data_len));
        return ERR_INVALID_ARGS;
      }
      return sjtag_put_data(buf);
    case QOR_MB_CMD_SJTAG_GET_DATA:
      return sjtag_get_data(buf);
    default:  // QOR_MB_CMD_SJTAG_UNLOCK
      if (data_len != SJTAG_UNLOCK_DATA_SIZE) {
        HALDEN_LOG("Unexpected data len (%zu)\n", static_cast<size_t>(data_len));
        return ERR_INVALID_ARGS;
      }
      int rc = sjtag_unlock_data(buf);
      // The debug window opens only after the block itself has reported the unlocked bit.
      if (rc == NO_ERROR) uasc_entry_unlock();
      return rc;
  }
}

// Two kinds of failure are kept apart. A request turned away before its step returns an error,
// which becomes the mailbox status, with no values. Once the step has run, the mailbox status is 0
// and the outcome is in the values: a time-out in sjtag_put_data gives the failed mark and a
// length of 0, a successful sjtag_get_data no mark and 72.
int sjtag_handle_data_cmd(const qor_mb_req& req, handle_t handle, qor_mb_rsp* rsp) {
  if (!sjtag_allowed) {
    HALDEN_LOG("SJTAG session is not allowed\n");
    return ERR_NOT_ALLOWED;
  }
  if (req.argc != 4) {
    HALDEN_LOG("Unexpected REQ argc\n");
    return ERR_INVALID_ARGS;
  }
  const uint32_t data_len = req.args[3];
  if (data_len > kDataPageSize) {
    HALDEN_LOG("Invalid msg length\n");
    return ERR_INVALID_ARGS;
  }
  void* buf = halden_mmap(nullptr, kDataPageSize, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, handle);
  if (IS_ERR(buf)) {
    HALDEN_LOG("Failed to mmap request\n");
    return ERR_INVALID_ARGS;
  }
  int r = run_data_step(req.cmd, static_cast<uint8_t*>(buf), data_len);
  last_result = r;
  rsp->nvals = 2;
  rsp->vals[0] = marked_status_word(r);
  rsp->vals[1] = static_cast<uint32_t>(std::max(r, 0));
  int rc = halden_munmap(buf, kDataPageSize);
  if (rc < 0) HALDEN_LOG("munmap() failed: %d\n", rc);
  return NO_ERROR;
}

int sjtag_end(qor_mb_rsp* rsp) {
  if (!sjtag_allowed) {
    HALDEN_LOG("SJTAG session is not allowed\n");
    return ERR_NOT_ALLOWED;
  }
  // Locked before the block is asked to end, so the window closes even when the block refuses
  // because no session is unlocked.
  uasc_entry_lock();
  int r = sjtag_end_session();
  last_result = r;
  rsp->nvals = 1;
  uint32_t word = sjtag_read_reg(SJTAG_REG_CTRL) & kCtrlReportMask;
  // Only the wrong-state mark is needed, as sjtag_end_session returns either 0 or ERR_BAD_STATE.
  // Unlike in the data commands, the result also becomes the mailbox status.
  rsp->vals[0] = r == ERR_BAD_STATE ? word | kMarkWrongState : word;
  return r;
}

int dispatch(const qor_mb_req* request, handle_t handle, qor_mb_rsp* rsp) {
  const qor_mb_req& req = *request;
  switch (req.cmd) {
    // The status and info commands are answered even when sessions are not allowed, so a client
    // can learn of the refusal from the first value.
    case QOR_MB_CMD_SJTAG_STATUS:
      rsp->nvals = 3;
      rsp->vals[0] = sjtag_allowed ? 1 : 0;
      rsp->vals[1] = marked_status_word(last_result);
      rsp->vals[2] = sjtag_read_reg(SJTAG_REG_STATUS);
      return NO_ERROR;
    case QOR_MB_CMD_SJTAG_GET_INFO:
      rsp->nvals = 2;
      rsp->vals[0] = sjtag_read_reg(SJTAG_REG_ID0);
      rsp->vals[1] = sjtag_read_reg(SJTAG_REG_ID1);
      return NO_ERROR;
    case QOR_MB_CMD_SJTAG_GET_KEY_HASH:
    case QOR_MB_CMD_SJTAG_PUT_DATA:
    case QOR_MB_CMD_SJTAG_GET_DATA:
    case QOR_MB_CMD_SJTAG_UNLOCK:
      return sjtag_handle_data_cmd(req, handle, rsp);
    case QOR_MB_CMD_SJTAG_END:
      return sjtag_end(rsp);
    default:
      HALDEN_LOG("unsupported cmd %u\n", req.cmd);
      return ERR_INVALID_ARGS;
  }
}

}  // namespace

// The blocks of sjtag_map_blocks must be mapped before this call, since sjtag_configured reads one
// of them.
int sjtag_srv_init(struct hipc_hset* hset) {
  sjtag_allowed = false;
  last_result = NO_ERROR;
  const struct {
    uint32_t region;
    uintptr_t* base;
    const char* name;
  } blocks[] = {{PMU_S2D_REGION, &pmu_s2d_io_base, "pmu s2d"},
                {APM_SYSREGS_REGION, &apm_sysregs_base, "apm sysregs"},
                {APM_UASC_REGION, &apm_uasc_base, "apm uasc"},
                {DBG_UASC_REGION, &dbg_uasc_base, "dbg uasc"}};
  for (const auto& block : blocks) {
    if (!map_block(block.region, block.base)) {
      HALDEN_LOG("Failed (%d) to init %s\n", ERR_GENERIC, block.name);
      return ERR_GENERIC;
    }
  }

  // The Brenn chip is asked only when secure JTAG is configured and the life cycle is production;
  // otherwise sessions are allowed without asking.
  if (sjtag_configured() && lcs_effective() == LCS_PRODUCTION) {
    apm_sysregs_write_dbg(0xFFFFFFFF);
    // Both entries are claimed and locked before the question is asked, so the window stays closed
    // while waiting for the answer.
    uasc_entry_init(dbg_uasc_base);
    uasc_entry_init(apm_uasc_base);
    if (brenn_allows_sessions()) {
      sjtag_allowed = true;
      apm_sysregs_lock_dbg();
    } else {
      // A refusal writes the PMU word while its block is still mapped, then drops the mappings
      // that only sessions would need.
      pmu_s2d_lock();
      unmap_block(&dbg_uasc_base);
      unmap_block(&apm_uasc_base);
      unmap_block(&apm_sysregs_base);
    }
  } else {
    // The UASC blocks stay mapped on this path too, because unlocking and ending a session write
    // to them.
    sjtag_allowed = true;
  }
  unmap_block(&pmu_s2d_io_base);

  // Registered last, so no command can arrive before the decision is made and the entries are set
  // up.
  int rc = hipc_add_service(hset, &kSjtagPort, 1, 1, &kSjtagOps);
  if (rc < 0) {
    HALDEN_LOG("Failed (%d) to add sjtag service\n", rc);
    return rc;
  }
  return NO_ERROR;
}

int sjtag_srv_on_message(const struct hipc_port* /*port*/, handle_t chan, void* /*ctx*/) {
  bool read_failed = false;
  // A command that fails still counts as served here; only a failed read or send gives a negative
  // result, and the flag picks the line to log.
  int rc = qor_mb_serve(chan, dispatch, &read_failed);
  if (rc < 0 && read_failed)
    HALDEN_LOG("Recv failed (%d)\n", rc);
  else if (rc < 0)
    HALDEN_LOG("Send failed (%d)\n", rc);
  return rc;
}

bool sjtag_sessions_allowed(void) {
  return sjtag_allowed;
}
