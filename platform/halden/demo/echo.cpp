/*
 * Serves one port from a handle set: echo_main registers the port with its allow-list and
 * handlers, then gives its thread to the event loop. The loop calls echo_on_message for a waiting
 * message, which copies it to the stack and sends it back. A negative result from the handler
 * makes the loop close that channel.
 */
#include "echo.h"

#include <cstdlib>

#include "halden/hipc.h"
#include "halden/log.h"

#define LOG_TAG "echo_srv"

const uuid_t echo_client_uuid = {
    {0xec, 0x40, 0x00, 0x01, 0x5e, 0x11, 0x4a, 0x0c, 0x9b, 0x21, 0x6d, 0x4e, 0x10, 0x00, 0x00, 0x01}};

namespace {

// The buffer is the handler's own, so that echo apps on several threads (one per domain) share
// nothing.
int echo_on_message(const hipc_port*, handle_t chan, void*) {
  uint8_t echo_buf[ECHO_MAX_MSG];
  ipc_msg_info info{};
  int rc = get_msg(chan, &info);
  if (rc < 0) return rc;
  iovec iov{echo_buf, sizeof echo_buf};
  ipc_msg msg{1, &iov, 0, nullptr};
  ssize_t n = read_msg(chan, info.id, 0, &msg);
  // Released before the result is checked, so a failed read does not leave the message held.
  put_msg(chan, info.id);
  if (n < 0) return static_cast<int>(n);
  if (static_cast<size_t>(n) != info.len) return ERR_BAD_LEN;
  iovec reply{echo_buf, static_cast<size_t>(n)};
  ipc_msg out{1, &reply, 0, nullptr};
  ssize_t sent = send_msg(chan, &out);
  if (sent < 0) return static_cast<int>(sent);
  return sent == n ? NO_ERROR : ERR_BAD_LEN;
}

const uuid_t* const echo_clients[] = {&echo_client_uuid};
// Both conditions apply: the client must be in the secure world and on the list.
const hipc_port_acl echo_acl = {IPC_PORT_ALLOW_TA_CONNECT, 1, echo_clients, nullptr};
const hipc_port echo_port = {ECHO_PORT, ECHO_MAX_MSG, 1, &echo_acl, nullptr};
const hipc_srv_ops echo_ops = {nullptr, echo_on_message, nullptr, nullptr, nullptr};

}  // namespace

int echo_main(void) {
  hipc_hset* hset = hipc_hset_create();
  if (IS_ERR(hset)) {
    HALDEN_LOG("hipc_hset_create failed (%ld)\n", PTR_ERR(hset));
    return static_cast<int>(PTR_ERR(hset));
  }
  // The 0 sets no limit on open channels.
  int rc = hipc_add_service(hset, &echo_port, 1, 0, &echo_ops);
  if (rc < 0) {
    HALDEN_LOG("failed (%d) to add echo service\n", rc);
    return rc;
  }
  return hipc_run_event_loop(hset);
}
