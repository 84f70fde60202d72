/*
 * Keeps one running total and serves it over a port. tally_serve registers the port and enters the
 * event loop, which calls on_message; that handler goes through tally_add, so direct callers and
 * port clients change the same total.
 */
#include "tally.h"

#include <cstring>

#include "halden/hipc.h"
#include "halden/log.h"

#define LOG_TAG "tally"

namespace {

int32_t total = 0;

int on_message(const hipc_port*, handle_t chan, void*) {
  ipc_msg_info info{};
  int rc = get_msg(chan, &info);
  if (rc < 0) return rc;
  int32_t amount = 0;
  iovec iov{&amount, sizeof amount};
  ipc_msg msg{1, &iov, 0, nullptr};
  ssize_t n = read_msg(chan, info.id, 0, &msg);
  put_msg(chan, info.id);
  // Checking info.len as well catches a longer message of which only four bytes were read. A
  // rejected message leaves the total unchanged.
  if (n != static_cast<ssize_t>(sizeof amount) || info.len != sizeof amount) return ERR_BAD_LEN;
  // The amount stays counted even if sending the answer fails.
  int32_t now = tally_add(amount);
  iovec reply{&now, sizeof now};
  ipc_msg out{1, &reply, 0, nullptr};
  ssize_t sent = send_msg(chan, &out);
  return sent < 0 ? static_cast<int>(sent) : NO_ERROR;
}

const hipc_srv_ops ops = {nullptr, on_message, nullptr, nullptr, nullptr};

}  // namespace

int32_t tally_add(int32_t amount) {
  return total += amount;
}

int tally_serve(const char* port_name) {
  hipc_hset* hset = hipc_hset_create();
  if (IS_ERR(hset)) return static_cast<int>(PTR_ERR(hset));
  static hipc_port port;
  // The record holds the port_name pointer, not a copy of the text, so the string must outlive its
  // use.
  port = hipc_port{port_name, sizeof(int32_t), 1, nullptr, nullptr};
  int rc = hipc_add_service(hset, &port, 1, 0, &ops);
  if (rc < 0) {
    HALDEN_LOG("failed (%d) to add port %s\n", rc, port_name);
    return rc;
  }
  return hipc_run_event_loop(hset);
}
