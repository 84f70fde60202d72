/*
 * Stands in for the region service so that tests can see what their code allocates and releases.
 * After start() returns, each request that reaches answer() is recorded as little-endian words,
 * then either meets the planned failure or changes the table of live regions. One mutex guards the
 * record, the table and the planned failure, and the accessors return copies taken under it.
 */
#pragma once

// A scripted "dev/slc" for the region tests: allocations get increasing ids, a table of live
// regions shows what was never released, and a test can fail the n-th exchange with a status or
// change the length of a reply (services::ReplyFaults).

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "halden/testing.h"
#include "mbox/regions.h"
#include "services/scripted_service.h"

namespace regions_test {

class ScriptedSlc {
 public:
  struct Region {
    uint64_t base;
    uint32_t size, prot;
  };

  void start(halden::testing::World& world) {
    world.start_app(halden::testing::Domain::security_core, SLC_PORT, halden::testing::uuid_of(0x5C), [this] {
      return services::serve_port(SLC_PORT, 28, faults, [this](auto req) { return answer(req); });
    });
    world.wait_port(halden::testing::Domain::security_core, SLC_PORT);
    world.wait_idle();
  }
  // Counts from 1 over all requests since construction, malformed ones included; 0 matches none.
  // The planned failure leaves the table untouched.
  void fail_call(uint32_t nth, int32_t status) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_at_ = nth;
    fail_status_ = status;
  }
  std::vector<std::vector<uint32_t>> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::map<uint32_t, Region> live() const {
    std::lock_guard<std::mutex> lock(mu_);
    return live_;
  }

  services::ReplyFaults faults;

 private:
  services::Bytes answer(std::span<const uint8_t> req) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<uint32_t> w;
    for (size_t off = 0; off + 4 <= req.size(); off += 4) w.push_back(services::load_le32(req, off));
    requests_.push_back(w);
    int32_t result = ERR_INVALID_ARGS;
    if (uint32_t(requests_.size()) == fail_at_) {
      result = fail_status_;
    } else if (w.size() == 7 && w[0] == SLC_CMD_ALLOC) {
      result = int32_t(next_id_++);
      // Words 1 and 2 are the low and high halves of the base: 0x80000000 and 0x1 give
      // 0x180000000.
      live_[uint32_t(result)] = {uint64_t(w[2]) << 32 | w[1], w[3], w[5]};
    } else if (w.size() == 7 && (w[0] == SLC_CMD_UPDATE || w[0] == SLC_CMD_RELEASE)) {
      auto it = live_.find(w[1]);
      result = it == live_.end() ? ERR_NOT_FOUND : 0;
      if (it != live_.end() && w[0] == SLC_CMD_UPDATE) it->second.prot = w[2];
      if (it != live_.end() && w[0] == SLC_CMD_RELEASE) live_.erase(it);
    }
    services::Bytes reply;
    services::append_le32(reply, 0);
    // The same word carries a new region's id or a negative status.
    services::append_le32(reply, uint32_t(result));
    return reply;
  }

  mutable std::mutex mu_;
  std::vector<std::vector<uint32_t>> requests_;
  std::map<uint32_t, Region> live_;
  uint32_t next_id_ = 1;
  uint32_t fail_at_ = 0;
  int32_t fail_status_ = 0;
};

}  // namespace regions_test
