/*
 * Drains a channel's queued messages without reading their contents and refuses each with a
 * status, so clients can connect but get no call carried out.
 */
#include "services/service_loop.h"
#include "services/smc.h"

namespace {

bool answer_and_release(handle_t chan) {
  ipc_msg_info info{};
  while (get_msg(chan, &info) == NO_ERROR) {
    put_msg(chan, info.id);
    int32_t status = ERR_NOT_IMPLEMENTED;
    services::send_message(chan, &status, sizeof status);
  }
  // True keeps the channel open, even when nothing was queued.
  return true;
}

}  // namespace

const uuid_t& smc_service_uuid() {
  static const uuid_t uuid = {
      {0x5c, 0x3e, 0x00, 0x01, 0x4b, 0x1d, 0x4e, 0x0a, 0x9c, 0x53, 0x6d, 0x43, 0x00, 0x00, 0x00, 0x01}};
  return uuid;
}

int smc_service_main() {
  return services::serve_channels(kSmcServicePort, 64, {.on_message = answer_and_release});
}
