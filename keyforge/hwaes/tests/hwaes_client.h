#pragma once

// Clients of "com.orvik.halden.hwaes" on the running keyforge: a request builder for the wire
// format and a fixture on the key service's world (which brings the token issuer along).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hwaes/hwaes.h"
#include "hwkey_fixture.h"

namespace hwaes_test {

using halden::testing::Received;
using halden::testing::SharedBuffer;
using hwkey_test::Bytes;
using hwkey_test::get32;

inline constexpr const char* kHwaesPort = "com.orvik.halden.hwaes";

using Field = hwaes_data_desc hwaes_aes_req::*;

// Builds one HWAES_CMD_AES request. Regions are declared before any input is placed inside the
// message, since the inputs follow the region descriptors.
class AesRequest {
 public:
  AesRequest(uint32_t mode, bool encrypt) {
    req_.cmd = HWAES_CMD_AES;
    req_.aes.mode = mode;
    req_.aes.encrypt = encrypt ? 1 : 0;
    for (Field f : kFields) req_.aes.*f = {0, 0, HWAES_INVALID_INDEX, 0};
  }

  // Region i describes the i-th handle sent with the request.
  AesRequest& region(uint64_t size, uint32_t write) {
    shms_.push_back({size, write, 0});
    return *this;
  }
  // An input inside the message, right after the previous one.
  AesRequest& in(Field f, const Bytes& data) {
    req_.aes.*f = {payload_start() + payload_.size(), data.size(), HWAES_INVALID_INDEX, 0};
    payload_.insert(payload_.end(), data.begin(), data.end());
    return *this;
  }
  // An argument at `offset` of region `idx`.
  AesRequest& shm(Field f, uint32_t idx, uint64_t offset, uint64_t len) {
    req_.aes.*f = {offset, len, idx, 0};
    return *this;
  }
  // An output inside the reply, at `offset`.
  AesRequest& out(Field f, uint64_t offset, uint64_t len) {
    req_.aes.*f = {offset, len, HWAES_INVALID_INDEX, 0};
    return *this;
  }
  AesRequest& opaque() {
    req_.aes.key_type = HWAES_OPAQUE_HANDLE;
    return *this;
  }

  // Raw access for malformed requests.
  hwaes_request& header() { return req_; }
  std::vector<hwaes_shm_desc>& regions() { return shms_; }
  Bytes& payload() { return payload_; }
  uint64_t payload_start() const { return sizeof(hwaes_request) + sizeof(hwaes_shm_desc) * shms_.size(); }

  Bytes bytes() const {
    hwaes_request req = req_;
    req.aes.num_handles = uint32_t(shms_.size());
    Bytes b(sizeof req);
    std::memcpy(b.data(), &req, sizeof req);
    for (const hwaes_shm_desc& d : shms_) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&d);
      b.insert(b.end(), p, p + sizeof d);
    }
    b.insert(b.end(), payload_.begin(), payload_.end());
    return b;
  }

  static constexpr Field kFields[] = {
      &hwaes_aes_req::key,    &hwaes_aes_req::iv,       &hwaes_aes_req::aad,    &hwaes_aes_req::text_in,
      &hwaes_aes_req::tag_in, &hwaes_aes_req::text_out, &hwaes_aes_req::tag_out};

 private:
  hwaes_request req_{};
  std::vector<hwaes_shm_desc> shms_;
  Bytes payload_;
};

inline uint32_t reply_status(const Received& r) {
  return get32(r.bytes, 4);
}
inline Bytes reply_range(const Received& r, size_t offset, size_t len) {
  if (offset + len > r.bytes.size()) return {};
  return Bytes(r.bytes.begin() + long(offset), r.bytes.begin() + long(offset + len));
}

class HwaesTest : public hwkey_test::HwkeyTest {
 public:
  void SetUp() override {
    hwkey_test::HwkeyTest::SetUp();
    ASSERT_TRUE(world_.wait_port(kHwaesPort));
  }

  handle_t aes_channel(const uuid_t& uuid) {
    handle_t chan = client(uuid).connect(kHwaesPort);
    EXPECT_GT(chan, 0);
    return chan;
  }
  Received send(const uuid_t& uuid, handle_t chan, const AesRequest& req,
                std::vector<handle_t> handles = {}) {
    return client(uuid).call(chan, req.bytes(), handles);
  }
  // Shared memory of the client `uuid`; the fixture closes the client's handle at the end.
  SharedBuffer memref(const uuid_t& uuid, size_t size, bool writable) {
    uint32_t prot = MMAP_FLAG_PROT_READ | (writable ? MMAP_FLAG_PROT_WRITE : 0);
    SharedBuffer b = client(uuid).make_memref(size, prot);
    EXPECT_GT(b.handle, 0);
    memrefs_.push_back({&client(uuid), b.handle});
    return b;
  }
  void TearDown() override {
    for (auto& [client, handle] : memrefs_) client->close(handle);
    hwkey_test::HwkeyTest::TearDown();
  }

  // The token of an opaque slot, obtained on `hwkey_chan` (which owns it until it closes).
  Bytes issue_token(const uuid_t& uuid, handle_t hwkey_chan, const std::string& slot_id) {
    Received r = client(uuid).call(hwkey_chan, hwkey_test::keyslot_request(slot_id));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(get32(r.bytes, 8), 0u) << "token of " << slot_id;
    return hwkey_test::tail(r.bytes, 20);
  }

  // Nothing of a request stays with keyforge: no mapping, no received handle, no DMA preparation.
  void expect_released() {
    ASSERT_TRUE(world_.wait_idle());
    halden::testing::Resources r = world_.resources(app_);
    EXPECT_EQ(r.memrefs, 0u);
    EXPECT_EQ(r.memref_mappings, 0u);
    EXPECT_EQ(r.dma_preparations, 0u);
  }

 private:
  std::vector<std::pair<halden::testing::Client*, handle_t>> memrefs_;
};

}  // namespace hwaes_test
