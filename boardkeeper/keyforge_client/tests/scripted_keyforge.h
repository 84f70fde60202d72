#pragma once

// A scripted peer on the crypto port "com.orvik.qor.keyforge.qor": it records every request (its
// bytes and how many handles came with it) and answers each with the next scripted reply, or hangs
// up when the script says so or is empty. Start it before the World's clients connect.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "halden/testing.h"
#include "keyforge_client/keyforge_client.h"
#include "services/service_loop.h"

namespace kfclient_test {

using Bytes = std::vector<uint8_t>;

inline void put_le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Little-endian u32 words, then any bytes.
inline Bytes words(std::initializer_list<uint32_t> ws, const Bytes& tail = {}) {
  Bytes b;
  for (uint32_t w : ws) put_le32(b, w);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

inline Bytes filled(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

// The reply {command | 0x80000000, status} and its payload.
inline Bytes reply(uint32_t cmd, int32_t status, const Bytes& payload = {}) {
  return words({cmd | KEYFORGE_RSP_FLAG, uint32_t(status)}, payload);
}

struct Request {
  Bytes bytes;
  uint32_t handles = 0;
};

class ScriptedKeyforge {
 public:
  void start(halden::testing::World& world) {
    world.start_app(
        halden::testing::Domain::security_core, "qor_keyforge", halden::testing::uuid_of(0x51), [this] {
          return services::serve_channels(KEYFORGE_QOR_PORT, 544,
                                          {.on_message = [this](handle_t chan) { return serve(chan); }});
        });
    world.wait_port(halden::testing::Domain::security_core, KEYFORGE_QOR_PORT);
    world.wait_idle();
  }

  // The next request is answered with `bytes`; std::nullopt hangs up instead.
  void then(std::optional<Bytes> bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.push_back(std::move(bytes));
  }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t unused() const {
    std::lock_guard<std::mutex> lock(mu_);
    return script_.size();
  }

 private:
  bool serve(handle_t chan) {
    ipc_msg_info info{};
    if (get_msg(chan, &info) != NO_ERROR) return true;
    Request r;
    r.bytes.resize(info.len);
    handle_t handle = INVALID_IPC_HANDLE;
    iovec iov{r.bytes.data(), r.bytes.size()};
    ipc_msg msg{1, &iov, 1, &handle};
    ssize_t n = read_msg(chan, info.id, 0, &msg);
    put_msg(chan, info.id);
    if (n < 0) return false;
    if (handle != INVALID_IPC_HANDLE) {
      r.handles = 1;
      halden_close(handle);
    }
    std::optional<Bytes> answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(r);
      if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
      }
    }
    if (!answer) return false;
    return services::send_message(chan, answer->data(), answer->size()) >= 0;
  }

  mutable std::mutex mu_;
  std::deque<std::optional<Bytes>> script_;
  std::vector<Request> requests_;
};

}  // namespace kfclient_test
