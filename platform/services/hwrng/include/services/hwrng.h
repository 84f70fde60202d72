#pragma once

// The hardware random-number service of the secure world, port "com.orvik.halden.hwrng": the client
// call secure apps make, and its stand-in.
//
// Wire format (little-endian): request {u32 byte count, at most 4092}; reply {i32 status}, then on
// success that many bytes.
//
//   world.start_app("hwrng", hwrng_service_uuid(), hwrng_service_main);
//   hwrng_script().queue_bytes(bytes);    // handed out first, in order, before fresh random bytes
//   hwrng_script().fail_next(ERR_IO, 2);  // the next two requests answer that status
// CMake targets: `hwrng_client` (the call), `hwrng_service`.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "halden/kernel.h"
#include "services/scripted_service.h"

inline constexpr const char* kHwrngPort = "com.orvik.halden.hwrng";
inline constexpr size_t kHwrngMaxRequest = 4092;

// Fills buf with n random bytes (n at most kHwrngMaxRequest): one exchange on a channel of its
// own (waiting for the port). 0, or a negative status (the service's, or -32 for a reply of the
// wrong length).
extern "C" int hwrng_get_bytes(void* buf, size_t n);

class HwrngScript {
 public:
  void queue_bytes(const services::Bytes& bytes);
  void fail_next(int32_t status, uint32_t count = 1);
  void reset();
  uint32_t requests() const;

  services::ReplyFaults faults;

  services::Bytes answer(std::span<const uint8_t> request);

 private:
  mutable std::mutex mu_;
  std::deque<uint8_t> queued_;
  int32_t fail_status_ = 0;
  uint32_t fail_count_ = 0;
  uint32_t requests_ = 0;
};

HwrngScript& hwrng_script();
int hwrng_service_main();
const uuid_t& hwrng_service_uuid();
