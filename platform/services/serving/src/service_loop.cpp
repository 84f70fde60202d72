#define LOG_TAG "service_loop"

#include "services/service_loop.h"

#include "halden/log.h"

namespace services {
namespace {

// Only its address matters: it marks events of the port, while channels carry a null cookie.
int port_cookie;

}  // namespace

int serve_channels(const char* port_name, uint32_t max_msg_size, const ChannelHandlers& handlers) {
  handle_t port = port_create(port_name, 1, max_msg_size, IPC_PORT_ALLOW_TA_CONNECT);
  if (port < 0) {
    HALDEN_LOG("failed (%d) to create port %s\n", port, port_name);
    return port;
  }
  handle_t hset = handle_set_create();
  if (hset < 0) return hset;
  uevent add{port, IPC_HANDLE_POLL_READY, &port_cookie};
  int rc = handle_set_ctrl(hset, HSET_ADD, &add);
  if (rc != NO_ERROR) return rc;
  auto close_kept = [&handlers](handle_t chan) {
    if (handlers.on_close) handlers.on_close(chan);
    halden_close(chan);
  };

  for (;;) {
    uevent ev{};
    rc = halden_wait(hset, &ev, INFINITE_TIME);
    if (rc != NO_ERROR) return rc;
    if (ev.cookie == &port_cookie) {
      uuid_t peer{};
      handle_t chan = halden_accept(port, &peer);
      if (chan < 0) continue;
      if (handlers.on_accept && !handlers.on_accept(chan)) {
        halden_close(chan);
        continue;
      }
      uevent chan_ev{chan, 0, nullptr};
      if (handle_set_ctrl(hset, HSET_ADD, &chan_ev) != NO_ERROR) close_kept(chan);
      continue;
    }
    bool keep = true;
    if (ev.event & IPC_HANDLE_POLL_MSG) keep = handlers.on_message(ev.handle);
    if (!keep || (ev.event & (IPC_HANDLE_POLL_HUP | IPC_HANDLE_POLL_ERROR))) {
      uevent del{ev.handle, 0, nullptr};
      handle_set_ctrl(hset, HSET_DEL, &del);
      close_kept(ev.handle);
    }
  }
}

int read_message(handle_t chan, std::vector<uint8_t>* out, handle_t* handle) {
  ipc_msg_info info{};
  int rc = get_msg(chan, &info);
  if (rc != NO_ERROR) return rc;
  out->resize(info.len);
  if (handle) *handle = INVALID_IPC_HANDLE;
  iovec iov{out->data(), out->size()};
  ipc_msg in{1, &iov, handle ? 1u : 0u, handle};
  ssize_t n = read_msg(chan, info.id, 0, &in);
  // Releases the message even when the read failed, so it does not stay held on the channel.
  put_msg(chan, info.id);
  if (n < 0) return static_cast<int>(n);
  // Trims to the bytes actually read.
  out->resize(static_cast<size_t>(n));
  return NO_ERROR;
}

long send_message(handle_t chan, const void* data, size_t len) {
  iovec iov{const_cast<void*>(data), len};
  ipc_msg msg{1, &iov, 0, nullptr};
  return send_msg(chan, &msg);
}

}  // namespace services
