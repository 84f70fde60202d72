// The port driver of the fuzzers: a service's handlers run on the caller's thread as the app, with
// the event loop's rules for allow-lists, negative results and hang-ups.

#include "testsupport/port_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using halden::testing::Received;
using halden::testing::uuid_of;

const uuid_t kAllowed = uuid_of(0xa1);
const uuid_t kStranger = uuid_of(0x5a);
const uuid_t* const kClients[] = {&kAllowed};
const hipc_port_acl kAcl = {IPC_PORT_ALLOW_TA_CONNECT, 1, kClients, nullptr};
const hipc_port kPort = {"com.orvik.test.driven", 64, 1, &kAcl, nullptr};

// What the handlers saw, in order.
struct Record {
  std::vector<std::string> calls;
  std::thread::id message_thread;
  int contexts = 0;
};
Record rec;

int on_connect(const hipc_port*, handle_t, const uuid_t*, void** ctx_p) {
  *ctx_p = reinterpret_cast<void*>(static_cast<intptr_t>(++rec.contexts));
  rec.calls.push_back("connect");
  return 0;
}

// Echoes the message; a first byte of 0xFF makes the handler fail after its reply, 0xFE before it.
int on_message(const hipc_port*, handle_t chan, void* ctx) {
  rec.message_thread = std::this_thread::get_id();
  rec.calls.push_back("message " + std::to_string(reinterpret_cast<intptr_t>(ctx)));
  ipc_msg_info info{};
  if (get_msg(chan, &info) < 0) return ERR_GENERIC;
  std::vector<uint8_t> buf(info.len);
  iovec iov{buf.data(), buf.size()};
  ipc_msg msg{1, &iov, 0, nullptr};
  read_msg(chan, info.id, 0, &msg);
  put_msg(chan, info.id);
  if (!buf.empty() && buf[0] == 0xFE) return ERR_INVALID_ARGS;
  send_msg(chan, &msg);
  return !buf.empty() && buf[0] == 0xFF ? ERR_INVALID_ARGS : NO_ERROR;
}

void on_disconnect(const hipc_port*, handle_t, void* ctx) {
  rec.calls.push_back("disconnect " + std::to_string(reinterpret_cast<intptr_t>(ctx)));
}

void on_cleanup(void* ctx) {
  rec.calls.push_back("cleanup " + std::to_string(reinterpret_cast<intptr_t>(ctx)));
}

const hipc_srv_ops kOps = {on_connect, on_message, on_disconnect, on_cleanup, nullptr};

// The service as an app registers it: its own event loop serves a port the driver never uses.
int service_main() {
  hipc_hset* hset = hipc_hset_create();
  int rc = hipc_add_service(hset, &kPort, 1, 0, &kOps);
  return rc != NO_ERROR ? rc : hipc_run_event_loop(hset);
}

class PortDriverTest : public testing::Test {
 protected:
  void SetUp() override {
    rec = Record{};
    app_ = world_.start_app("service", uuid_of(0x11), service_main);
    ASSERT_TRUE(world_.wait_port(kPort.name));
  }
  void TearDown() override { EXPECT_TRUE(world_.shutdown().empty()); }

  halden::testing::World world_;
  halden::testing::AppId app_ = 0;
};

TEST_F(PortDriverTest, HandlesEachMessageOnTheCallersThread) {
  testsupport::PortDriver driver(world_, app_, kPort, kOps, world_.client(kAllowed));
  for (uint8_t first : {1, 2}) {
    Received reply = driver.exchange(std::vector<uint8_t>{first, 7});
    ASSERT_EQ(reply.status, NO_ERROR);
    EXPECT_EQ(reply.bytes, (std::vector<uint8_t>{first, 7}));
  }
  EXPECT_EQ(rec.message_thread, std::this_thread::get_id());
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"connect", "message 1", "message 1"}));
}

// A negative result closes the channel as the event loop does, clean-up last; the next exchange
// comes on a new channel. A hang-up runs the disconnect handler, then the clean-up.
TEST_F(PortDriverTest, NegativeResultsAndHangUpsCloseTheChannelLikeTheEventLoop) {
  {
    testsupport::PortDriver driver(world_, app_, kPort, kOps, world_.client(kAllowed));
    Received answered = driver.exchange(std::vector<uint8_t>{0xFF});
    EXPECT_EQ(answered.status, NO_ERROR);
    EXPECT_EQ(driver.last_result(), ERR_INVALID_ARGS);
    EXPECT_EQ(driver.exchange(std::vector<uint8_t>{0xFE}).status, ERR_CHANNEL_CLOSED);
    EXPECT_EQ(driver.exchange(std::vector<uint8_t>{3}).status, NO_ERROR);
    driver.hang_up();
  }
  // The connections made ahead and never used go with the driver.
  EXPECT_EQ(rec.calls,
            (std::vector<std::string>{"connect", "message 1", "cleanup 1", "connect", "message 2",
                                      "cleanup 2", "connect", "message 3", "disconnect 3", "cleanup 3"}));
  EXPECT_EQ(world_.resources(app_).channels, 0u);
}

TEST_F(PortDriverTest, AClientOffTheAllowListIsRefusedBeforeAnyHandler) {
  testsupport::PortDriver driver(world_, app_, kPort, kOps, world_.client(kStranger));
  EXPECT_FALSE(driver.connected());
  EXPECT_EQ(driver.exchange(std::vector<uint8_t>{1}).status, ERR_CHANNEL_CLOSED);
  EXPECT_TRUE(rec.calls.empty());
}

}  // namespace
