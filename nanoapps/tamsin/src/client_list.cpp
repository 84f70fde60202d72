/*
 * Keeps the subscribed clients in a dense array and delivers detection results to them. NotifyAll
 * and NotifyOne build a record from a position and a StationaryInfo, and Notify sends it as an
 * event to a nanoapp or as an encoded message to a host app. The list owns its clients: Erase
 * deletes them, and Remove and the destructor go through it.
 */
#include "client_list.h"

#include "log.h"
#include "messages.h"
#include "mosa/mosa.h"
#include "pb_encode.h"

namespace tamsin {

namespace {

// The record holds only a pointer to `info`, which EncodeOrientations reads during encoding, so
// `info` must outlive the record's use.
CarriedPositionResult BuildResult(uint8_t position, const StationaryInfo& info) {
  CarriedPositionResult record = CarriedPositionResult_init_zero;
  record.position = position;
  record.stationary_context.stationary_type = info.stationary_type;
  record.stationary_context.orientations.funcs.encode = EncodeOrientations;
  record.stationary_context.orientations.arg = const_cast<StationaryInfo*>(&info);
  return record;
}

}  // namespace

// nanopb runs this more than once per message, to measure and then to write, so the output must be
// the same each time. A count of 0 writes nothing and succeeds.
bool EncodeOrientations(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const StationaryInfo info = *static_cast<const StationaryInfo*>(*arg);
  const size_t count = info.orientation_count < kMaxOrientations ? info.orientation_count : kMaxOrientations;
  for (size_t i = 0; i < count; ++i) {
    DeviceOrientationEntry entry = {info.orientations[i].orientation, info.orientations[i].confidence};
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, DeviceOrientationEntry_fields, &entry)) {
      return false;
    }
  }
  return true;
}

// Being noexcept, this may return null; the new expression then yields null without running the
// constructor, which is why Enable tests the pointer.
void* ProtoClient::operator new(size_t size) noexcept {
  return mosaHeapAlloc(static_cast<uint32_t>(size));
}

void ProtoClient::operator delete(void* p) noexcept {
  mosaHeapFree(p);
}

bool ProtoClient::Notify(const CarriedPositionResult& record) {
  const bool host_awake = mosaIsHostAwake();
  mosaLog(MOSA_LOG_INFO, "%s Sending detection result 0x%x to the client %u, is_local: %u, is_host_awake: %u",
          kTag, record.position, id_, is_local_ ? 1u : 0u, host_awake ? 1u : 0u);
  if (is_local_) {
    SendNanoappEvent(id_, kEventResult, &record, sizeof(record));
  } else if (host_awake) {
    SendHostMessage(ClientId(id_), kHostResult, CarriedPositionResult_fields, &record);
  }
  return true;
}

ClientList::~ClientList() {
  while (count_ > 0) {
    Erase(count_ - 1);
  }
}

bool ClientList::Contains(uint32_t id) const {
  for (uint32_t i = 0; i < count_; ++i) {
    if (clients_[i]->id() == id) {
      return true;
    }
  }
  return false;
}

bool ClientList::Add(ProtoClient* client) {
  if (client == nullptr || count_ == kMaxClients || Contains(client->id())) {
    return false;
  }
  clients_[count_++] = client;
  return true;
}

bool ClientList::Remove(uint32_t id) {
  for (uint32_t i = 0; i < count_; ++i) {
    // Add refuses duplicate ids, so the first match is the only one.
    if (clients_[i]->id() == id) {
      Erase(i);
      return true;
    }
  }
  return false;
}

void ClientList::Erase(uint32_t index) {
  if (index >= count_) {
    return;
  }
  delete clients_[index];
  // Later entries move down so that the first count_ slots stay filled: erasing index 0 of 3 moves
  // entries 1 and 2 to 0 and 1, clears slot 2 and leaves count_ at 2.
  for (uint32_t i = index + 1; i < count_; ++i) {
    clients_[i - 1] = clients_[i];
  }
  clients_[--count_] = nullptr;
}

bool ClientList::NotifyAll(uint8_t position, const StationaryInfo& info) {
  const CarriedPositionResult record = BuildResult(position, info);
  bool all_sent = true;
  for (uint32_t i = 0; i < count_; ++i) {
    if (!clients_[i]->Notify(record)) {
      mosaLog(MOSA_LOG_ERROR, "%s Failed to send result to client %u", kClientListTag, clients_[i]->id());
      all_sent = false;
    }
  }
  return all_sent;
}

bool ClientList::NotifyOne(uint32_t id, uint8_t position, const StationaryInfo& info) {
  for (uint32_t i = 0; i < count_; ++i) {
    if (clients_[i]->id() != id) {
      continue;
    }
    if (!clients_[i]->Notify(BuildResult(position, info))) {
      mosaLog(MOSA_LOG_ERROR, "%s Failed to send result to client %u", kClientListTag, id);
      return false;
    }
    return true;
  }
  mosaLog(MOSA_LOG_ERROR, "%s Client %u not found", kClientListTag, id);
  return false;
}

}  // namespace tamsin
