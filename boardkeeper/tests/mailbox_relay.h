#pragma once

// The mailbox relay's side of boardkeeper's ports, for tests that play the relay with a test
// client: request bytes, decoded replies, and the tagged log lines the services write.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "halden/testing.h"
#include "qor_mb/qor_mb.h"
#include "testsupport/log_lines.h"

namespace bktest {

// A `qor_mb_req` of `size` bytes; `argc` defaults to the number of arguments given.
inline std::vector<uint8_t> mb_request(uint32_t cmd, std::vector<uint32_t> args = {},
                                       std::optional<uint32_t> argc = {}, size_t size = QOR_MB_MSG_SIZE) {
  qor_mb_req req{};
  req.cmd = cmd;
  req.argc = argc.value_or(static_cast<uint32_t>(args.size()));
  for (size_t i = 0; i < args.size() && i < QOR_MB_ARGS; ++i) req.args[i] = args[i];
  std::vector<uint8_t> out(size, 0);
  std::memcpy(out.data(), &req, std::min(size, sizeof req));
  return out;
}

// A decoded reply; `transport` is the receive's status (0 when a reply came).
struct MbReply {
  int transport = ERR_GENERIC;
  uint32_t cmd = 0, status = 0, nvals = 0;
  std::array<uint32_t, QOR_MB_ARGS> vals{};
  size_t size = 0;
};

inline MbReply decode(const halden::testing::Received& r) {
  MbReply out;
  out.transport = r.status;
  out.size = r.bytes.size();
  if (r.status != 0 || r.bytes.size() != QOR_MB_MSG_SIZE) return out;
  qor_mb_rsp rsp;
  std::memcpy(&rsp, r.bytes.data(), sizeof rsp);
  out.cmd = rsp.cmd;
  out.status = rsp.status;
  out.nvals = rsp.nvals;
  std::copy(std::begin(rsp.vals), std::end(rsp.vals), out.vals.begin());
  return out;
}

// Some log line of `tag` has a text that begins with `text`.
inline bool logged(const halden::testing::World& world, const std::string& tag, const std::string& text) {
  return testsupport::has_log_line(world.logs(), tag, text);
}

}  // namespace bktest
