// The proxy connection of the Brenn chip client library.

#define LOG_TAG "KorrinProxy"

#include "brenn/korrin_proxy.h"

#include <algorithm>
#include <limits>

#include "brenn/client.h"
#include "halden/log.h"

namespace {

// Keeps one IPC channel to the chip's proxy and sends app calls over it, answering each with a
// status value. CallApp manages the channel itself: a call that leaves it out of sync closes it
// and sets reconnect_, and the next call then makes a single attempt to reopen.
constexpr uint32_t kMaxAppId = 255;

}  // namespace

void KorrinProxy::Open() {
  if (IsOpen()) return;
  handle_t chan = halden_connect(BRENN_PROXY_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  if (chan < 0) {
    HALDEN_LOG("Failed to open BRENN Proxy: %d\n", chan);
    return;
  }
  channel_ = chan;
}

void KorrinProxy::Close() {
  if (IsOpen()) halden_close(channel_);
  channel_ = INVALID_IPC_HANDLE;
}

uint32_t KorrinProxy::CallApp(uint32_t app_id, uint16_t method_id, const std::vector<uint8_t>& request,
                              std::vector<uint8_t>* reply) {
  if (!IsOpen() && reconnect_) {
    // Cleared before the attempt, so a failed Open is not repeated by later calls.
    reconnect_ = false;
    Open();
  }
  if (!IsOpen()) {
    HALDEN_LOG("Proxy not open\n");
    return kBrennStatusTransport;
  }
  if (request.size() > std::numeric_limits<uint32_t>::max()) {
    HALDEN_LOG("Message too large\n");
    return kBrennStatusTooLarge;
  }
  if (app_id > kMaxAppId) {
    HALDEN_LOG("No such app: %u\n", app_id);
    return kBrennStatusTransport;
  }
  uint8_t* reply_buf = nullptr;
  uint32_t reply_len = 0;
  if (reply) {
    // Offers the vector's reserved room: with capacity 640 and size 0 the call still gets 640
    // bytes to fill.
    reply->resize(std::min<size_t>(reply->capacity(), std::numeric_limits<uint32_t>::max()));
    reply_buf = reply->data();
    reply_len = static_cast<uint32_t>(reply->size());
  }
  uint32_t status = 0;
  bool out_of_sync = false;
  int32_t rc =
      brenn_call_checked(channel_, static_cast<uint8_t>(app_id), method_id, request.data(),
                         static_cast<uint32_t>(request.size()), reply_buf, &reply_len, &status, &out_of_sync);
  // Handled ahead of rc, since a failed call returns below and would otherwise keep the channel.
  if (out_of_sync) {
    Close();
    reconnect_ = true;
  }
  if (rc != 0) {
    HALDEN_LOG("brenn_call failed: %d\n", rc);
    return kBrennStatusTransport;
  }
  if (reply) reply->resize(reply_len);
  return status;
}
