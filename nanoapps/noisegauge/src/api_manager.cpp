/*
 * Keeps the list of registered clients and turns level snapshots into the messages and events they
 * receive. Clients sit packed at the front of entries_, keyed by client id, and the sender that
 * registered an id is checked before its entry is replaced or removed. A level report starts in
 * BuildResponse, which fills a struct on the runtime heap; nanoapps get that struct as an event,
 * while for hosts EncodeResponse serializes it with nanopb and frees it. Finished blocks go to the
 * runtime with mosaHeapFree as release callback, so ownership leaves this code at the send.
 */
#include "api_manager.h"

#include <cstring>

#include "mosa/mosa.h"
#include "pb_encode.h"

namespace noisegauge {
namespace {

constexpr uint32_t kMaxHistorySeconds = 60;
constexpr uint64_t kNsPerMs = 1'000'000;
constexpr uint64_t kNsPerMinute = 60'000'000'000;

// Both halves must match: host clients have instance 0 and differ by endpoint, while nanoapp
// clients share endpoint 0xFFFE and differ by instance.
bool SameSender(const ClientInfo& info, const Requester& requester) {
  return info.host_endpoint == requester.host_endpoint && info.instance_id == requester.instance_id;
}

// Callers pass a zeroed entry, so without bands band_db_count stays 0 and no band values are
// reported.
void FillHistoryEntry(noisegauge_NoisegaugeHistoryEntry& entry, const LevelRecord& record, bool with_bands) {
  entry.has_flat_db = true;
  entry.flat_db = record.flat_db;
  entry.has_a_weighted_db = true;
  entry.a_weighted_db = record.a_weighted_db;
  if (with_bands) {
    entry.band_db_count = kBarkBands;
    // The size is that of the destination array, so record.band_db has to be at least as large.
    std::memcpy(entry.band_db, record.band_db, sizeof(entry.band_db));
  }
}

// Runtime heap; a failure is logged with the source line of the allocation.
void* HeapAlloc(size_t bytes, int line) {
  void* p = mosaHeapAlloc(static_cast<uint32_t>(bytes));
  if (p == nullptr) MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] OOM at api_manager:%d", line);
  return p;
}

// The runtime releases the bytes through mosaHeapFree. Callers read just encoded.size afterwards
// and do not free the bytes, even when the send fails.
bool SendToHost(const EncodedResponse& encoded, uint16_t host_endpoint) {
  return mosaSendMessageWithPermissions(encoded.bytes, encoded.size, kResponseMessageType, host_endpoint,
                                        MOSA_PERMISSION_AUDIO, mosaHeapFree);
}

}  // namespace

// The data is null or a block from the runtime heap, because mosaHeapFree is its release callback.
// Ownership passes with the call: the report methods do not free the block when this returns
// false.
bool SendNanoappEvent(uint16_t event_type, void* data, uint32_t target_instance_id) {
  const bool sent = mosaSendEvent(event_type, data, mosaHeapFree, target_instance_id);
  if (!sent) MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Failed to send message %d", event_type);
  return sent;
}

// Scans the packed entries and gives -1 for an unknown id. An index goes stale once
// UnregisterClient shifts the entries.
int ClientRegistry::IndexOf(uint8_t client_id) const {
  for (uint32_t i = 0; i < count_; ++i) {
    if (entries_[i].client_id == client_id) return static_cast<int>(i);
  }
  return -1;
}

// Points into entries_, so do not keep the pointer across a removal: later entries move down one
// slot and it may then show another client.
const ClientInfo* ClientRegistry::FindClient(uint8_t client_id) const {
  const int index = IndexOf(client_id);
  return index < 0 ? nullptr : &entries_[index].info;
}

bool ClientRegistry::RegisterClient(uint8_t client_id, const ClientInfo& info) {
  // A host client needs an endpoint of its own as the address of its reports; the broadcast
  // endpoint names no single client.
  if (info.host_endpoint == MOSA_HOST_ENDPOINT_BROADCAST && info.instance_id == 0) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Invalid client");
    return false;
  }
  if (count_ == kMaxClients) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Reached maximum registered clients!");
    return false;
  }
  const int index = IndexOf(client_id);
  if (index >= 0) {
    // Only the sender that registered an id may change what it receives and where.
    if (!SameSender(entries_[index].info, {info.host_endpoint, info.instance_id})) {
      MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Client id %d is registered by another sender", client_id);
      return false;
    }
    // The whole info is replaced, so thresholds and exposure settings of the earlier registration
    // do not mix with the new ones.
    entries_[index].info = info;
  } else {
    // New clients go at the end, which keeps the array in registration order; the capacity check
    // above keeps this write inside it.
    entries_[count_++] = {client_id, info};
  }
  MOSA_LOG_TOKENIZED(MOSA_LOG_INFO,
                     "[NG] Client info registered: client endpoint 0x%x, "
                     "include_volume_history_seconds: transition=%u exposure=%u",
                     info.instance_id != 0 ? info.instance_id : info.host_endpoint,
                     info.transition_history_seconds, info.exposure_history_seconds);
  for (uint32_t i = 0; i < info.transition_threshold_count; ++i) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[NG] Transition decibel threshold: %u",
                       info.transition_thresholds_db[i]);
  }
  for (uint32_t i = 0; i < info.exposure_param_count; ++i) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[NG] Exposure decibel threshold: %u; duration threshold: %u",
                       info.exposure_levels_db[i], info.exposure_durations[i]);
  }
  return true;
}

bool ClientRegistry::UnregisterClient(uint8_t client_id, const Requester& requester, ClientInfo* removed) {
  const int index = IndexOf(client_id);
  if (index < 0) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_WARN, "[NG] Client id %d to unregister is not found", client_id);
    return false;
  }
  if (!SameSender(entries_[index].info, requester)) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Client id %d is registered by another sender", client_id);
    return false;
  }
  // Copied out before the shift below overwrites the slot; the caller needs the endpoint and
  // interval id to undo the rest of the registration.
  if (removed != nullptr) *removed = entries_[index].info;
  // Closes the gap and keeps the order: with three clients and index 0 removed, entries 1 and 2
  // move to 0 and 1, and the count drops to 2.
  for (uint32_t i = static_cast<uint32_t>(index); i + 1 < count_; ++i) entries_[i] = entries_[i + 1];
  --count_;
  return true;
}

uint8_t ClientRegistry::FindClientByEndpoint(uint16_t host_endpoint) const {
  for (uint32_t i = 0; i < count_; ++i) {
    if (entries_[i].info.host_endpoint == host_endpoint) return entries_[i].client_id;
  }
  return 0;
}

// Asked after a removal to learn whether another client id still shares the endpoint, which
// decides if its notifications stay on.
bool ClientRegistry::IsEndpointRegistered(uint16_t host_endpoint) const {
  for (uint32_t i = 0; i < count_; ++i) {
    if (entries_[i].info.host_endpoint == host_endpoint) return true;
  }
  return false;
}

// Returns a runtime heap block that the caller owns, or null when the allocation fails.
noisegauge_NoisegaugeResponse* ClientRegistry::BuildResponse(const LevelSnapshot& snapshot,
                                                             uint8_t history_seconds) const {
  auto* response =
      static_cast<noisegauge_NoisegaugeResponse*>(HeapAlloc(sizeof(noisegauge_NoisegaugeResponse), __LINE__));
  if (response == nullptr) return nullptr;
  // Clearing turns the presence flags off and sets history_count and exposure_count to 0; the
  // exposure loop below counts up from that zero.
  std::memset(response, 0, sizeof(*response));
  response->has_time_ms = true;
  response->time_ms = mosaGetTime() / kNsPerMs;
  // A level of 0 is treated as no value and left absent, not sent as 0 dB.
  if (snapshot.latest_a_db != 0) {
    response->has_latest_a_db = true;
    response->latest_a_db = snapshot.latest_a_db;
  }
  if (snapshot.previous_a_db != 0) {
    response->has_previous_a_db = true;
    response->previous_a_db = snapshot.previous_a_db;
  }

  // Each history record covers two seconds, so 10 seconds ask for 5 records, and so do 11.
  uint32_t wanted = history_seconds / 2;
  // 61 / 2 is still 30, the most the history may list, so the cap begins at 62 seconds, which
  // would ask for 31.
  if (wanted != 0 && history_seconds >= kMaxHistorySeconds + 2) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_WARN, "[NG] Seconds of history requested: %u exceeds maximum allowed of %zu",
                       history_seconds, static_cast<size_t>(kMaxHistorySeconds));
    wanted = kMaxHistoryEntries;
  }
  if (snapshot.processor != nullptr) {
    // During the first minute, or after a reset, the history holds fewer records than asked for.
    const auto& history = snapshot.processor->history_2s();
    if (wanted > history.count) wanted = history.count;
    for (uint32_t e = 0; e < wanted; ++e) {
      // Takes the newest records and lists them oldest first: with 30 held and 5 wanted, positions
      // 25 to 29 are read. The clamp above keeps the unsigned subtraction from wrapping.
      FillHistoryEntry(response->history[e], history.FromOldest(history.count - wanted + e), true);
    }
    response->history_count = static_cast<pb_size_t>(wanted);
  }

  for (uint32_t k = 0; k < snapshot.tallies.count; ++k) {
    const ExposureTally& tally = snapshot.tallies.FromOldest(k);
    // Levels without accumulated time are skipped, so an entry's position does not tell its level
    // and each entry has to carry it.
    if (tally.seconds == 0) continue;
    const int index = DbThresholdIndex(tally.level_db);
    noisegauge_ExposureEntry& entry = response->exposure[response->exposure_count++];
    entry.has_level = true;
    // The message holds the level's index in the threshold table, not its decibel value; a level
    // outside the table becomes index 0.
    entry.level = static_cast<noisegauge_DecibelLevelThreshold>(index < 0 ? 0 : index);
    entry.has_seconds = true;
    entry.seconds = tally.seconds;
  }
  return response;
}

// Makes two nanopb passes, one to compute the size and one to write into a buffer of just that
// size. Null bytes in the result stand for a failed allocation, sizing or encoding alike.
EncodedResponse ClientRegistry::EncodeResponse(const LevelSnapshot& snapshot, uint8_t history_seconds) const {
  EncodedResponse result{nullptr, 0};
  noisegauge_NoisegaugeResponse* response = BuildResponse(snapshot, history_seconds);
  if (response == nullptr) return result;
  size_t size = 0;
  if (!pb_get_encoded_size(&size, noisegauge_NoisegaugeResponse_fields, response)) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Unable to find response message size");
  } else if (auto* bytes = static_cast<uint8_t*>(HeapAlloc(size, __LINE__)); bytes != nullptr) {
    pb_ostream_t stream = pb_ostream_from_buffer(bytes, size);
    if (pb_encode(&stream, noisegauge_NoisegaugeResponse_fields, response)) {
      result = {bytes, stream.bytes_written};
    } else {
      MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Failed to encode NoisegaugeResponse message.");
      // Nothing has taken over the buffer yet, so a failed encode must free it here; the result
      // keeps its null bytes.
      mosaHeapFree(bytes);
    }
  }
  // Reached on success and on failure. The encoded bytes are a separate block, so the struct can
  // go.
  mosaHeapFree(response);
  return result;
}

// Tests the same pair of levels against each client's own thresholds. Encoding happens per client
// because the history length differs between them.
void ClientRegistry::ReportTransition(const LevelSnapshot& snapshot) {
  for (uint32_t i = 0; i < count_; ++i) {
    const Entry& client = entries_[i];
    const CrossedThreshold crossed =
        FindCrossedThreshold(client.info.transition_thresholds_db, client.info.transition_threshold_count,
                             snapshot.latest_a_db, snapshot.previous_a_db);
    if (!crossed.found) continue;
    const EncodedResponse encoded = EncodeResponse(snapshot, client.info.transition_history_seconds);
    if (encoded.bytes == nullptr) {
      MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] OOM at api_manager:%d", __LINE__);
      // Ends the loop, so clients later in the list miss this transition too, whereas a failed
      // send below costs just the one client.
      return;
    }
    if (!SendToHost(encoded, client.info.host_endpoint)) {
      MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Failed ReportTransition to client %d, bytes_written=%zu",
                         client.client_id, encoded.size);
    }
  }
}

ClientRegistry::ExposureReportTime* ClientRegistry::FindExposureTime(uint8_t client_id) {
  for (uint32_t i = 0; i < exposure_time_count_; ++i) {
    if (exposure_times_[i].client_id == client_id) return &exposure_times_[i];
  }
  return nullptr;
}

// There is one slot per client id: a later report overwrites the time, and the table grows only
// for ids it has not seen.
void ClientRegistry::RecordExposureTime(uint8_t client_id, uint64_t now) {
  if (ExposureReportTime* time = FindExposureTime(client_id)) {
    time->time_ns = now;
  } else if (exposure_time_count_ < kMaxClients) {
    exposure_times_[exposure_time_count_++] = {client_id, now};
  }
}

void ClientRegistry::ReportExposure(const LevelSnapshot& snapshot) {
  for (uint32_t i = 0; i < count_; ++i) {
    const Entry& client = entries_[i];
    const uint64_t now = mosaGetTime();
    // Whole minutes are compared: with a spacing of 30, a report 29 minutes 59 seconds after the
    // last is held back and one at 30 minutes passes. The check on now keeps the unsigned
    // difference from wrapping.
    if (const ExposureReportTime* last = FindExposureTime(client.client_id);
        last != nullptr && now >= last->time_ns &&
        (now - last->time_ns) / kNsPerMinute < client.info.minutes_between_exposure_reports) {
      continue;
    }

    LevelSnapshot report;
    // Just the history source and the matching tallies are carried over, not the latest and
    // previous levels.
    report.processor = snapshot.processor;
    uint32_t listed = 0;
    for (uint32_t j = 0; j < client.info.exposure_param_count && listed < kExposureLevelCount; ++j) {
      // Levels below the first exposure level have no tally and never match.
      const int index = DbThresholdIndex(client.info.exposure_levels_db[j]);
      if (index < static_cast<int>(kFirstExposureThreshold)) continue;
      // Tallies are ordered by level from the first exposure level up, so the table index less
      // that offset is the position; the check above keeps it from going negative.
      const ExposureTally& tally =
          snapshot.tallies.FromOldest(static_cast<uint32_t>(index) - kFirstExposureThreshold);
      // The duration is a minimum: 600 seconds match a tally of 600 but not one of 599.
      if (tally.seconds < client.info.exposure_durations[j]) continue;
      report.tallies.FromOldest(listed++) = tally;
      MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[NG] Exposure for %usecs at %udb", tally.seconds, tally.level_db);
    }
    if (listed == 0) continue;

    const EncodedResponse encoded = EncodeResponse(report, client.info.exposure_history_seconds);
    if (encoded.bytes == nullptr) {
      MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] OOM at api_manager:%d", __LINE__);
      return;
    }
    if (SendToHost(encoded, client.info.host_endpoint)) {
      MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[NG] ReportExposure to client %d, bytes_written=%zu",
                         client.client_id, encoded.size);
      // Recorded after a successful send only, so a failed report is tried again at the next call
      // instead of waiting out the spacing.
      RecordExposureTime(client.client_id, now);
    } else {
      MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Failed ReportExposure to client %d, bytes_written=%zu",
                         client.client_id, encoded.size);
    }
  }
}

bool ClientRegistry::IsCurrentRequestValid(uint8_t client_id) const {
  if (IndexOf(client_id) >= 0) return true;
  MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Client with CurrentNoisegaugeRequest is not registered.");
  return false;
}

// The id is checked before anything is allocated, so a request with an unknown id gets no answer
// and uses no heap.
bool ClientRegistry::ReportCurrentToHost(const LevelSnapshot& snapshot, uint8_t client_id,
                                         uint8_t history_seconds, uint16_t host_endpoint) {
  if (!IsCurrentRequestValid(client_id)) return false;
  const EncodedResponse encoded = EncodeResponse(snapshot, history_seconds);
  if (encoded.bytes == nullptr) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] OOM at api_manager:%d", __LINE__);
    return false;
  }
  return SendToHost(encoded, host_endpoint);
}

// The struct itself is the event data, with no protobuf encoding between nanoapps.
bool ClientRegistry::ReportCurrentToNanoapp(const LevelSnapshot& snapshot, uint8_t client_id,
                                            uint8_t history_seconds, uint32_t instance_id) {
  if (!IsCurrentRequestValid(client_id)) return false;
  noisegauge_NoisegaugeResponse* response = BuildResponse(snapshot, history_seconds);
  if (response == nullptr) return false;
  return SendNanoappEvent(kResponseEvent, response, instance_id);
}

// Serves nanoapp clients that registered exactly this interval id; host clients, with instance 0,
// are passed over.
void ClientRegistry::ReportInterval(uint8_t interval_id, const LevelRecord& mean) {
  for (uint32_t i = 0; i < count_; ++i) {
    const ClientInfo& info = entries_[i].info;
    if (info.instance_id == 0 || info.interval_id != interval_id) continue;
    // Each client needs its own block, because every event releases its data separately and a
    // shared one would be freed twice.
    auto* report = static_cast<noisegauge_NoisegaugeIntervalReport*>(
        HeapAlloc(sizeof(noisegauge_NoisegaugeIntervalReport), __LINE__));
    // HeapAlloc has already logged the failure; the remaining clients are still tried.
    if (report == nullptr) continue;
    std::memset(report, 0, sizeof(*report));
    report->entries_count = 1;
    FillHistoryEntry(report->entries[0], mean, false);
    if (!SendNanoappEvent(kIntervalReportEvent, report, info.instance_id)) {
      MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR,
                         "[NG] Failed to report aggregated volume response to nanoapp client id: %d",
                         info.instance_id);
    }
  }
}

}  // namespace noisegauge
