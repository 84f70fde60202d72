#pragma once

// The subscribed clients of the nanoapp (host apps and other nanoapps), at most three.

#include <cstddef>
#include <cstdint>

#include "pb.h"
#include "position_detector.h"
#include "tamsin.pb.h"

namespace tamsin {

// nanopb encode routine of StationaryContext.orientations; `arg` points to a StationaryInfo.
bool EncodeOrientations(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);

// One subscribed client; lives on the runtime heap (new and delete go to mosaHeapAlloc/Free).
class ProtoClient {
 public:
  ProtoClient(uint16_t id, bool is_local) : id_(id), is_local_(is_local) {}
  virtual ~ProtoClient() = default;
  virtual const char* name() const { return "ProtoClient"; }
  // Sends the result as event 0x8100 (nanoapp) or host message 200 (host app, only while the
  // host is awake). Always true: send failures are logged by the senders.
  virtual bool Notify(const CarriedPositionResult& record);

  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  uint32_t id() const { return id_; }
  bool is_local() const { return is_local_; }

 private:
  uint32_t id_;
  bool is_local_;
};

class ClientList {
 public:
  static constexpr uint32_t kMaxClients = 3;

  ClientList() = default;
  ClientList(const ClientList&) = delete;
  ClientList& operator=(const ClientList&) = delete;
  ~ClientList();

  bool Contains(uint32_t id) const;
  // Takes ownership on success; a refused client stays the caller's.
  bool Add(ProtoClient* client);
  bool Remove(uint32_t id);
  void Erase(uint32_t index);
  bool NotifyAll(uint8_t position, const StationaryInfo& info);
  bool NotifyOne(uint32_t id, uint8_t position, const StationaryInfo& info);

  uint32_t count() const { return count_; }
  const ProtoClient* at(uint32_t index) const { return index < count_ ? clients_[index] : nullptr; }

 private:
  ProtoClient* clients_[kMaxClients] = {};
  uint32_t count_ = 0;
};

}  // namespace tamsin
