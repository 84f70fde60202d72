// Asks the service behind kCdtPort for the 64-bit value of a numbered flag. cdt_service_get_flag
// logs failures around get_flag, which builds the request and checks the answer's status, size and
// echoed flag. Transport is left to cdt_service_send_req, which opens a channel for a single
// exchange and closes it again, so no connection is kept between calls.
#define LOG_TAG "lib_cdt"

#include <cstring>

#include "halden/kernel.h"
#include "halden/log.h"
#include "hwkey/hwkey_srv.h"

namespace {

constexpr const char* kCdtPort = "com.orvik.halden.kernel.cdt";
constexpr uint32_t kCmdGetFlag = 2;
constexpr uint32_t kCmdGetFlagReply = 3;

struct cdt_req {
  uint32_t cmd;
  uint32_t reserved;
  uint32_t flag;
};
struct cdt_rsp {
  uint32_t cmd;
  int32_t status;
  uint32_t flag;
  uint32_t padding;
  uint64_t value;
};
// The header is cmd and status; the remaining 16 bytes are payload. A reply may consist of the
// header alone, which is enough to report an error.
constexpr size_t kRspHdrSize = 8;
constexpr size_t kRspPayloadSize = sizeof(cdt_rsp) - kRspHdrSize;
static_assert(sizeof(cdt_req) == 12 && sizeof(cdt_rsp) == 24);

// One exchange on a channel of its own; *rsp_len gets the bytes read. 0 or a negative status.
int cdt_service_send_req(const cdt_req& req, cdt_rsp* rsp, size_t* rsp_len) {
  static const char kFunc[] = "cdt_service_send_req";
  handle_t chan = halden_connect(kCdtPort, IPC_CONNECT_WAIT_FOR_PORT);
  if (chan < 0) {
    HALDEN_LOG("%s: failed to connect\n", kFunc);
    return ERR_IO;
  }
  iovec req_iov{const_cast<cdt_req*>(&req), sizeof req};
  ipc_msg req_msg{1, &req_iov, 0, nullptr};
  ssize_t sent = send_msg(chan, &req_msg);
  // A partly sent request counts as ERR_IO, although send_msg itself reported no error.
  int rc = sent < 0 ? int(sent) : size_t(sent) != sizeof req ? ERR_IO : NO_ERROR;
  if (rc == NO_ERROR) {
    uevent ev{};
    halden_wait(chan, &ev, INFINITE_TIME);
    ipc_msg_info info{};
    rc = get_msg(chan, &info);
    if (rc == NO_ERROR) {
      // Stays in place when the length is outside 8 to 24 bytes, so an ill-sized reply is never
      // read but is still released by put_msg below.
      ssize_t n = ERR_BAD_LEN;
      if (info.len >= kRspHdrSize && info.len <= sizeof *rsp) {
        iovec iov{rsp, sizeof *rsp};
        ipc_msg msg{1, &iov, 0, nullptr};
        n = read_msg(chan, info.id, 0, &msg);
      }
      put_msg(chan, info.id);
      if (n < 0) {
        rc = int(n);
      } else if (size_t(n) < kRspHdrSize) {
        HALDEN_LOG("%s: short read (%zu)\n", kFunc, size_t(n));
        rc = ERR_IO;
      } else if (rsp->cmd != kCmdGetFlagReply) {
        HALDEN_LOG("%s: invalid response id (0x%x) for cmd (0x%x)\n", kFunc, rsp->cmd, req.cmd);
        rc = ERR_NOT_VALID;
      } else {
        *rsp_len = size_t(n);
      }
    }
  }
  if (rc != NO_ERROR) HALDEN_LOG("%s: failed read_msg (%d)\n", kFunc, rc);
  halden_close(chan);
  return rc;
}

// Writes *value only on success; on an error the caller's variable is untouched.
int get_flag(uint32_t flag, uint64_t* value) {
  static const char kFunc[] = "cdt_service_get_flag";
  cdt_rsp rsp{};
  size_t rsp_len = 0;
  int rc = cdt_service_send_req(cdt_req{kCmdGetFlag, 0, flag}, &rsp, &rsp_len);
  if (rc != NO_ERROR) return rc;
  // Checked before the size, because an error reply may carry no payload.
  if (rsp.status != NO_ERROR) return rsp.status;
  // A successful reply must be complete: with 8 bytes read, 0 != 16 and the value would be
  // missing.
  if (rsp_len - kRspHdrSize != kRspPayloadSize) {
    HALDEN_LOG("%s: bad response size (%zd)\n", kFunc, ssize_t(rsp_len - kRspHdrSize));
    return ERR_IO;
  }
  if (rsp.flag != flag) {
    HALDEN_LOG("%s: bad response flag (%d)\n", kFunc, int(rsp.flag));
    return ERR_IO;
  }
  *value = rsp.value;
  return NO_ERROR;
}

}  // namespace

int cdt_service_get_flag(uint32_t flag, uint64_t* value) {
  int rc = get_flag(flag, value);
  if (rc != NO_ERROR) HALDEN_LOG("%s: request failed (%d)\n", "cdt_service_get_flag", rc);
  return rc;
}
