#pragma once

// The client registry of the nanoapp (up to eight host apps and nanoapps, keyed by the client id
// each request carries) and the reports it sends: transitions and exposure to host clients,
// current levels to host or nanoapp clients, interval means to nanoapp clients.

#include <cstddef>
#include <cstdint>

#include "level_processor.h"
#include "level_types.h"
#include "noisegauge.pb.h"

namespace noisegauge {

inline constexpr uint16_t kNanoappClientEndpoint = MOSA_HOST_ENDPOINT_UNSPECIFIED;  // 0xFFFE
inline constexpr uint32_t kMaxClients = 8;
inline constexpr uint32_t kMaxTransitionThresholds = kDbThresholdCount;  // 19
inline constexpr uint32_t kMaxExposureParams = kExposureLevelCount;      // 12
inline constexpr uint32_t kMaxHistoryEntries = 30;

inline constexpr uint32_t kEnableMessageType = 1;
inline constexpr uint32_t kDisableMessageType = 2;
inline constexpr uint32_t kCurrentMessageType = 3;
inline constexpr uint32_t kRegisteredMessageType = 4;
inline constexpr uint32_t kUnregisteredMessageType = 5;
inline constexpr uint32_t kResponseMessageType = 6;
inline constexpr uint16_t kEnableEvent = 0x8201;
inline constexpr uint16_t kDisableEvent = 0x8202;
inline constexpr uint16_t kCurrentEvent = 0x8203;
inline constexpr uint16_t kRegisteredEvent = 0x8204;
inline constexpr uint16_t kUnregisteredEvent = 0x8205;
inline constexpr uint16_t kResponseEvent = 0x8206;
inline constexpr uint16_t kIntervalReportEvent = 0x8207;

struct ClientInfo {
  uint16_t host_endpoint;  // kNanoappClientEndpoint for a nanoapp client
  uint32_t instance_id;    // 0 for a host client
  uint8_t transition_thresholds_db[kMaxTransitionThresholds];
  uint32_t transition_threshold_count;
  uint8_t transition_history_seconds;
  uint32_t exposure_param_count;
  uint8_t exposure_levels_db[kMaxExposureParams];
  uint16_t exposure_durations[kMaxExposureParams];
  uint8_t exposure_history_seconds;
  uint16_t minutes_between_exposure_reports;
  uint8_t interval_id;
};

// Who sent a request: a host endpoint (instance 0) or a nanoapp (endpoint 0xFFFE).
struct Requester {
  uint16_t host_endpoint;
  uint32_t instance_id;
};

struct EncodedResponse {
  uint8_t* bytes;  // from the runtime heap; null when the report could not be encoded
  size_t size;
};

class ClientRegistry {
 public:
  // Adds a client, or replaces the entry of `client_id` when the same sender registered it.
  bool RegisterClient(uint8_t client_id, const ClientInfo& info);
  // Removes the entry of `client_id` when `requester` registered it; hands back what it held.
  bool UnregisterClient(uint8_t client_id, const Requester& requester, ClientInfo* removed);
  // Client id of the first host client on `host_endpoint`, or 0.
  uint8_t FindClientByEndpoint(uint16_t host_endpoint) const;
  bool IsEndpointRegistered(uint16_t host_endpoint) const;
  uint32_t ClientCount() const { return count_; }
  const ClientInfo* FindClient(uint8_t client_id) const;

  // Reports. The response C form and the encoded bytes come from the runtime heap.
  noisegauge_NoisegaugeResponse* BuildResponse(const LevelSnapshot& snapshot, uint8_t history_seconds) const;
  EncodedResponse EncodeResponse(const LevelSnapshot& snapshot, uint8_t history_seconds) const;
  void ReportTransition(const LevelSnapshot& snapshot);
  void ReportExposure(const LevelSnapshot& snapshot);
  void ReportInterval(uint8_t interval_id, const LevelRecord& mean);
  bool ReportCurrentToHost(const LevelSnapshot& snapshot, uint8_t client_id, uint8_t history_seconds,
                           uint16_t host_endpoint);
  bool ReportCurrentToNanoapp(const LevelSnapshot& snapshot, uint8_t client_id, uint8_t history_seconds,
                              uint32_t instance_id);

 private:
  struct Entry {
    uint8_t client_id;
    ClientInfo info;
  };
  struct ExposureReportTime {
    uint8_t client_id;
    uint64_t time_ns;
  };

  int IndexOf(uint8_t client_id) const;
  ExposureReportTime* FindExposureTime(uint8_t client_id);
  void RecordExposureTime(uint8_t client_id, uint64_t now);
  bool IsCurrentRequestValid(uint8_t client_id) const;

  Entry entries_[kMaxClients] = {};
  uint32_t count_ = 0;
  ExposureReportTime exposure_times_[kMaxClients] = {};
  uint32_t exposure_time_count_ = 0;
};

// mosaSendEvent with the heap-free callback; a failure is logged.
bool SendNanoappEvent(uint16_t event_type, void* data, uint32_t target_instance_id);

}  // namespace noisegauge
