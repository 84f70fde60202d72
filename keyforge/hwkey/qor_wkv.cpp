// Carries one request at a time to the relay and brings back its reply, over a single channel that
// both public calls share. Each call opens the channel if needed, sends, waits, checks the reply's
// length and only then reads it into memory. Transport and framing failures end in drop_channel,
// while a negative status inside a well-formed reply leaves the channel open. The channel is plain
// static state without a lock, so calls must follow one another.
#define LOG_TAG "qor-wkv-client"

#include "hwkey/qor_wkv.h"

#include "halden/kernel.h"
#include "halden/log.h"
#include "hwkey/hwkey_srv.h"

namespace {

constexpr size_t kRspHdrSize = sizeof(wkv_rsp_hdr);

// The one channel to the relay, shared by both calls; -1 while none is open.
handle_t wkv_chan = INVALID_IPC_HANDLE;

int open_channel() {
  if (wkv_chan != INVALID_IPC_HANDLE) return NO_ERROR;
  handle_t chan = halden_connect(kQorWkvPort, IPC_CONNECT_WAIT_FOR_PORT);
  if (chan < 0) {
    HALDEN_LOG("Failed (%d) to connect to %s\n", chan, kQorWkvPort);
    return chan;
  }
  wkv_chan = chan;
  return NO_ERROR;
}

// Hands rc back unchanged so that error paths can close and return in one step; resetting wkv_chan
// is what makes open_channel connect again.
int drop_channel(int rc) {
  halden_close(wkv_chan);
  wkv_chan = INVALID_IPC_HANDLE;
  return rc;
}

// The two calls log their failures in slightly different words.
enum class Caller { call, rollback };

int send_failed(Caller who, int rc) {
  if (who == Caller::call) {
    HALDEN_LOG("Failed (%d) send request\n", rc);
  } else {
    HALDEN_LOG("Failed (%d) to send request\n", rc);
  }
  return drop_channel(rc);
}

int read_failed(Caller who, int rc) {
  if (who == Caller::call) {
    HALDEN_LOG("failed (%d) read reply\n", rc);
  } else {
    HALDEN_LOG("Failed (%d) read reply\n", rc);
  }
  return drop_channel(rc);
}

// Sends the request and waits for its reply; fills `info`. A failure closes the channel.
int send_and_get_reply(Caller who, iovec* iov, uint32_t num_iov, ipc_msg_info* info) {
  ipc_msg msg{num_iov, iov, 0, nullptr};
  ssize_t sent = send_msg(wkv_chan, &msg);
  if (sent < 0) return send_failed(who, int(sent));
  uevent ev{};
  halden_wait(wkv_chan, &ev, INFINITE_TIME);
  // On success the reply is still held: info has its id and length, and the caller must go on to
  // read_reply or refuse_reply, which release it.
  int rc = get_msg(wkv_chan, info);
  if (rc != NO_ERROR) return read_failed(who, rc);
  return NO_ERROR;
}

// Reads the reply described by `info` into the iovecs and releases it.
ssize_t read_reply(Caller who, const ipc_msg_info& info, iovec* iov, uint32_t num_iov) {
  ipc_msg msg{num_iov, iov, 0, nullptr};
  ssize_t n = read_msg(wkv_chan, info.id, 0, &msg);
  // Released before the result is looked at, since read_failed closes the channel that info.id
  // belongs to.
  put_msg(wkv_chan, info.id);
  if (n < 0) return read_failed(who, int(n));
  return n;
}

int refuse_reply(Caller who, const ipc_msg_info& info) {
  put_msg(wkv_chan, info.id);
  return read_failed(who, ERR_BAD_LEN);
}

}  // namespace

void wkv_close_channel() {
  if (wkv_chan != INVALID_IPC_HANDLE) drop_channel(NO_ERROR);
}

int32_t wkv_call(const void* req0, size_t len0, const void* req1, size_t len1, const void* req2, size_t len2,
                 void* reply, size_t reply_cap, size_t* reply_len) {
  int rc = open_channel();
  if (rc != NO_ERROR) return rc;

  iovec req[3] = {
      {const_cast<void*>(req0), len0}, {const_cast<void*>(req1), len1}, {const_cast<void*>(req2), len2}};
  uint32_t pieces = req2 ? 3 : req1 ? 2 : 1;
  ipc_msg_info info{};
  rc = send_and_get_reply(Caller::call, req, pieces, &info);
  if (rc != NO_ERROR) return rc;
  // With reply_cap 32, lengths 8 to 40 pass. The lower bound also keeps the subtraction for
  // *reply_len from wrapping below zero.
  if (info.len < kRspHdrSize || info.len > kRspHdrSize + reply_cap) return refuse_reply(Caller::call, info);

  wkv_rsp_hdr hdr{};
  iovec rsp[2] = {{&hdr, sizeof hdr}, {reply, reply_cap}};
  ssize_t n = read_reply(Caller::call, info, rsp, 2);
  if (n < 0) return int32_t(n);
  *reply_len = size_t(n) - kRspHdrSize;
  return hdr.status;
}

int32_t wkv_get_rollback_version(uint32_t selector) {
  int rc = open_channel();
  if (rc != NO_ERROR) return rc;

  uint32_t cmd = WKV_GET_ROLLBACK_VERSION;
  iovec req{&cmd, sizeof cmd};
  ipc_msg_info info{};
  rc = send_and_get_reply(Caller::rollback, &req, 1, &info);
  if (rc != NO_ERROR) return rc;
  if (info.len != sizeof(wkv_rollback_version_rsp)) return refuse_reply(Caller::rollback, info);

  wkv_rollback_version_rsp rsp{};
  iovec iov{&rsp, sizeof rsp};
  ssize_t n = read_reply(Caller::rollback, info, &iov, 1);
  if (n < 0) return int32_t(n);
  if (rsp.hdr.status < 0) return rsp.hdr.status;
  // Selectors 1 and 3 give the committed version, 0 and 2 the running one;
  // get_current_rollback_version numbers its sources the other way round, with 0 for committed.
  return int32_t((selector & 1) ? rsp.committed : rsp.running);
}
