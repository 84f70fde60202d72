#pragma once

// The serving loop of the outside-service stand-ins: creates the port, accepts every connection
// and hands each channel's messages to the service until a wait fails (ERR_CANCELLED at world
// shutdown). A channel is closed when its peer hangs up or a handler asks for it.
//
//   services::serve_channels(kPort, 64, {.on_message = [](handle_t chan) { ...; return true; }});
//
// CMake target: `service_loop`.

#include <cstdint>
#include <functional>
#include <vector>

#include "halden/kernel.h"

namespace services {

struct ChannelHandlers {
  // Called for each accepted channel; false closes it at once. Unset: every channel is kept.
  std::function<bool(handle_t chan)> on_accept = nullptr;
  // Called when messages wait on the channel; false closes it.
  std::function<bool(handle_t chan)> on_message = nullptr;
  // Called before a channel that was kept is closed. Unset: nothing is called.
  std::function<void(handle_t chan)> on_close = nullptr;
};

int serve_channels(const char* port_name, uint32_t max_msg_size, const ChannelHandlers& handlers);

// Reads the next message of `chan` into `out` and releases it; with `handle`, receives the one
// handle that may come with it (INVALID_IPC_HANDLE when none did). Returns NO_ERROR, or the failure
// of the get or the read.
int read_message(handle_t chan, std::vector<uint8_t>* out, handle_t* handle = nullptr);

// Sends `len` bytes as one message; returns what send_msg returns.
long send_message(handle_t chan, const void* data, size_t len);

}  // namespace services
