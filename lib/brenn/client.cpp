// Transport of one call to a Brenn chip app through the proxy port.

#define LOG_TAG "brenn-client"

#include "brenn/client.h"

#include <cstring>

#include "halden/log.h"

namespace {

constexpr uint32_t kRequestHeaderSize = 16;
constexpr uint32_t kReplyHeaderSize = 12;
// A reply shorter than this cannot even carry the proxy's result word.
constexpr uint32_t kReplyMinSize = 8;

void put_le32(uint8_t* out, uint32_t v) {
  // Shifts give the same bytes on any host: 0x1234 is stored as 34 12 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* in) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

}  // namespace

extern "C" int32_t brenn_call_checked(handle_t chan, uint8_t app_id, uint32_t params, const void* req,
                                      uint32_t req_len, void* reply, uint32_t* reply_len,
                                      uint32_t* call_status, bool* out_out_of_sync) {
  HALDEN_ASSERT(reply_len);
  HALDEN_ASSERT(call_status);
  if (out_out_of_sync) *out_out_of_sync = false;
  // Saved because reply_len is both input and output, and the length check below needs the offered
  // value.
  const uint32_t capacity = *reply_len;

  uint8_t header[kRequestHeaderSize];
  put_le32(header, 0);
  put_le32(header + 4, app_id);
  put_le32(header + 8, params);
  put_le32(header + 12, capacity);
  iovec out_iov[2] = {{header, sizeof header}, {const_cast<void*>(req), req_len}};
  ipc_msg out{2, out_iov, 0, nullptr};
  ssize_t sent = send_msg(chan, &out);
  if (sent < 0) {
    HALDEN_LOG("Failed (%d) send request\n", static_cast<int>(sent));
    return static_cast<int32_t>(sent);
  }

  uevent ev{};
  int rc = halden_wait(chan, &ev, BRENN_REPLY_TIMEOUT_MS);
  // A wait can succeed with an event that carries no message, such as a hang-up; that also counts
  // as a lost reply. If a message is flagged too, it is still read.
  if (rc < 0 || !(ev.event & IPC_HANDLE_POLL_MSG)) {
    HALDEN_LOG("Port wait failed(%d) event:%d\n", rc, static_cast<int>(ev.event));
    if (out_out_of_sync) *out_out_of_sync = true;
    return rc < 0 ? rc : ERR_GENERIC;
  }

  ipc_msg_info info{};
  rc = get_msg(chan, &info);
  if (rc < 0) {
    HALDEN_LOG("Failed (%d) read reply\n", rc);
    return rc;
  }
  uint8_t rsp[kReplyHeaderSize] = {};
  // Preset so that a refused length skips the read yet still passes through put_msg before the
  // error return.
  ssize_t received = ERR_BAD_LEN;
  // Widened to 64 bits so that a capacity near the 32-bit maximum cannot wrap. A capacity of 640
  // accepts 8 to 652 bytes.
  if (info.len >= kReplyMinSize && info.len <= static_cast<uint64_t>(capacity) + kReplyHeaderSize) {
    iovec in_iov[2] = {{rsp, sizeof rsp}, {reply, capacity}};
    ipc_msg in{2, in_iov, 0, nullptr};
    received = read_msg(chan, info.id, 0, &in);
  }
  // Releases the message on both the read and the refused path, before any later return.
  put_msg(chan, info.id);
  if (received < 0) {
    HALDEN_LOG("Failed (%d) read reply\n", static_cast<int>(received));
    return static_cast<int32_t>(received);
  }

  // Examined before the full header length is required, so an 8-byte reply carrying -5 returns -5,
  // while one carrying 0 fails the next check. That check also keeps the length subtraction from
  // wrapping.
  const auto proxy_result = static_cast<int32_t>(get_le32(rsp + 4));
  if (proxy_result < 0) {
    HALDEN_LOG("server returned: (%d)\n", proxy_result);
    return proxy_result;
  }
  if (received < static_cast<ssize_t>(kReplyHeaderSize)) {
    HALDEN_LOG("malformed reply from server\n");
    return ERR_GENERIC;
  }
  *reply_len = static_cast<uint32_t>(received) - kReplyHeaderSize;
  *call_status = get_le32(rsp + 8);
  return NO_ERROR;
}

extern "C" int32_t brenn_call(handle_t chan, uint8_t app_id, uint32_t params, const void* req,
                              uint32_t req_len, void* reply, uint32_t* reply_len, uint32_t* call_status) {
  HALDEN_ASSERT(reply_len);
  HALDEN_ASSERT(call_status);
  // Passing null drops the out-of-sync flag, so a caller that reuses its channel after errors
  // needs the checked variant.
  return brenn_call_checked(chan, app_id, params, req, req_len, reply, reply_len, call_status, nullptr);
}
