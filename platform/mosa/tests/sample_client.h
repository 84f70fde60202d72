// Test helper: drives the sample nanoapp through host messages and reads its reports back.
#ifndef MOSA_TESTS_SAMPLE_CLIENT_H
#define MOSA_TESTS_SAMPLE_CLIENT_H

#include <gtest/gtest.h>
#include <mosa/runtime.h>

#include <cstring>
#include <optional>

#include "sample_protocol.h"

namespace sample {

// The bytes of each argument, one after the other.
template <typename... Fields>
mosa::Bytes Pack(Fields... fields) {
  mosa::Bytes out((sizeof(Fields) + ... + 0));
  size_t offset = 0;
  auto append = [&](const auto& field) {
    std::memcpy(out.data() + offset, &field, sizeof field);
    offset += sizeof field;
  };
  (append(fields), ...);
  return out;
}

constexpr uint16_t kEndpoint = 7;

class Client {
 public:
  Client(mosa::Runtime& runtime, uint32_t instance_id) : runtime_(runtime), id_(instance_id) {}

  void Command(uint32_t type, const mosa::Bytes& payload = {}, uint16_t endpoint = kEndpoint) {
    runtime_.SendHostMessage(id_, endpoint, type, payload);
  }
  // Reports of one type this nanoapp sent, in order.
  std::vector<mosa::HostMessage> Reports(uint32_t type) const {
    std::vector<mosa::HostMessage> out;
    for (const mosa::HostMessage& m : runtime_.HostMessages())
      if (m.sender_instance_id == id_ && m.message_type == type) out.push_back(m);
    return out;
  }
  // The last report of a type, read as a record; empty if there is none or its size differs.
  template <typename T>
  std::optional<T> Last(uint32_t type) const {
    std::vector<mosa::HostMessage> reports = Reports(type);
    if (reports.empty() || reports.back().bytes.size() != sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, reports.back().bytes.data(), sizeof value);
    return value;
  }
  template <typename T>
  std::optional<T> Ask(uint32_t type, const mosa::Bytes& payload = {}, uint16_t endpoint = kEndpoint) {
    size_t before = Reports(type).size();
    Command(type, payload, endpoint);
    if (Reports(type).size() != before + 1) return std::nullopt;
    return Last<T>(type);
  }
  uint32_t id() const { return id_; }

 private:
  mosa::Runtime& runtime_;
  uint32_t id_;
};

inline uint32_t LoadOrFail(mosa::Runtime& runtime, const char* path) {
  uint32_t id = runtime.Load(path);
  EXPECT_NE(id, 0u) << path << ": " << runtime.LastLoadError();
  return id;
}

}  // namespace sample

#endif  // MOSA_TESTS_SAMPLE_CLIENT_H
