#define LOG_TAG "smc_srv"

#include "services/smc.h"

#include "halden/log.h"

namespace {

// Cookie of the port's events; channels carry none.
int port_cookie;

void answer_and_release(handle_t chan) {
  ipc_msg_info info{};
  while (get_msg(chan, &info) == NO_ERROR) {
    put_msg(chan, info.id);
    int32_t status = ERR_NOT_IMPLEMENTED;
    iovec iov{&status, sizeof status};
    ipc_msg reply{1, &iov, 0, nullptr};
    send_msg(chan, &reply);
  }
}

}  // namespace

const uuid_t& smc_service_uuid() {
  static const uuid_t uuid = {{0x5c, 0x3e, 0x00, 0x01, 0x4b, 0x1d, 0x4e, 0x0a, 0x9c, 0x53, 0x6d, 0x43, 0x00,
                               0x00, 0x00, 0x01}};
  return uuid;
}

int smc_service_main() {
  handle_t port = port_create(kSmcServicePort, 1, 64, IPC_PORT_ALLOW_TA_CONNECT);
  if (port < 0) {
    HALDEN_LOG("failed (%d) to create port %s\n", port, kSmcServicePort);
    return port;
  }
  handle_t hset = handle_set_create();
  if (hset < 0) return hset;
  uevent add{port, IPC_HANDLE_POLL_READY, &port_cookie};
  int rc = handle_set_ctrl(hset, HSET_ADD, &add);
  if (rc != NO_ERROR) return rc;

  for (;;) {
    uevent ev{};
    rc = halden_wait(hset, &ev, INFINITE_TIME);
    if (rc != NO_ERROR) return rc;
    if (ev.cookie == &port_cookie) {
      uuid_t peer{};
      handle_t chan = halden_accept(port, &peer);
      if (chan < 0) continue;
      uevent chan_ev{chan, 0, nullptr};
      if (handle_set_ctrl(hset, HSET_ADD, &chan_ev) != NO_ERROR) halden_close(chan);
      continue;
    }
    if (ev.event & IPC_HANDLE_POLL_MSG) answer_and_release(ev.handle);
    if (ev.event & (IPC_HANDLE_POLL_HUP | IPC_HANDLE_POLL_ERROR)) {
      uevent del{ev.handle, 0, nullptr};
      handle_set_ctrl(hset, HSET_DEL, &del);
      halden_close(ev.handle);
    }
  }
}
