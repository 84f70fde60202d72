#pragma once

// KorrinProxy: owns the channel to the Brenn chip's proxy port and carries calls to the chip's apps.

#include <cstdint>
#include <vector>

#include "halden/kernel.h"

// Client-layer statuses; they share the u32 status space with the chip apps' own status words.
inline constexpr uint32_t kBrennStatusOk = 0;
inline constexpr uint32_t kBrennStatusTooLarge = 3;       // request too large
inline constexpr uint32_t kBrennStatusTransport = 4;      // proxy not open, or the transport failed
inline constexpr uint32_t kBrennStatusSerialization = 5;  // request not serialized or reply not parsed
inline constexpr uint32_t kBrennStatusNotSupported = 6;   // a reserved method id: nothing was sent

class KorrinProxy {
 public:
  KorrinProxy() = default;
  // Leaves the channel as it is.
  virtual ~KorrinProxy() = default;
  KorrinProxy(const KorrinProxy&) = delete;
  KorrinProxy& operator=(const KorrinProxy&) = delete;

  // Connects to the proxy port, waiting until it exists; a failure is logged and leaves the proxy
  // closed. Nothing when already open.
  virtual void Open();
  virtual void Close();
  virtual bool IsOpen() const { return channel_ != INVALID_IPC_HANDLE; }

  // Calls method `method_id` of app `app_id` with `request`. With `reply`, the vector is grown to
  // its capacity, which is offered as the reply capacity, and cut to the reply received. Returns
  // the app's status word or a client-layer status (kBrennStatusTooLarge, kBrennStatusTransport;
  // an app id above 255, which the request header cannot carry, is refused with the latter).
  // A call whose reply may still be on its way (a failed wait, a hang-up) closes the channel, so
  // that a late reply is never taken for the next call's; the next call connects again.
  virtual uint32_t CallApp(uint32_t app_id, uint16_t method_id, const std::vector<uint8_t>& request,
                           std::vector<uint8_t>* reply);

  // The two last operations of the interface: nothing calls them, and each reports true whatever
  // it is given.
  virtual bool Reserved1(uint32_t /*value*/) { return true; }
  virtual bool Reserved2(uint32_t /*value*/) { return true; }

 private:
  handle_t channel_ = INVALID_IPC_HANDLE;
  // Set when a channel was dropped after a lost reply; cleared by the reconnect attempt. A field
  // beside the channel because a closed proxy must still tell "dropped, connect again" from "never
  // opened", which is never retried.
  bool reconnect_ = false;
};
