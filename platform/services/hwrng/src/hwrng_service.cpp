/*
 * Answers hwrng requests with queued bytes first and RAND_bytes output for the rest, or with a
 * scripted failure status. The service loop and whoever scripts it share one static HwrngScript,
 * whose mutex guards the queue, the failure count and the request counter.
 */
#include <openssl/rand.h>

#include "services/hwrng.h"

void HwrngScript::queue_bytes(const services::Bytes& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_.insert(queued_.end(), bytes.begin(), bytes.end());
}

void HwrngScript::fail_next(int32_t status, uint32_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_status_ = status;
  fail_count_ = count;
}

void HwrngScript::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  queued_.clear();
  fail_count_ = 0;
  requests_ = 0;
  faults.clear();
}

uint32_t HwrngScript::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

services::Bytes HwrngScript::answer(std::span<const uint8_t> request) {
  std::lock_guard<std::mutex> lock(mu_);
  ++requests_;
  services::Bytes reply;
  uint32_t n = services::load_le32(request, 0);
  // A refused request is already counted in requests_ but uses up no scripted failure.
  if (request.size() != 4 || n > kHwrngMaxRequest) {
    services::append_le32(reply, uint32_t(ERR_INVALID_ARGS));
    return reply;
  }
  if (fail_count_ > 0) {
    // A scripted failure returns before the queue is touched, so queued bytes wait for the next
    // good request.
    --fail_count_;
    services::append_le32(reply, uint32_t(fail_status_));
    return reply;
  }
  services::append_le32(reply, NO_ERROR);
  // With n = 8 and 3 bytes queued, 3 come from the queue and 5 from RAND_bytes, written at offset
  // 4 + 3 = 7.
  size_t from_queue = std::min<size_t>(n, queued_.size());
  reply.insert(reply.end(), queued_.begin(), queued_.begin() + long(from_queue));
  queued_.erase(queued_.begin(), queued_.begin() + long(from_queue));
  size_t fresh = n - from_queue;
  reply.resize(4 + n);
  if (fresh > 0 && RAND_bytes(reply.data() + 4 + from_queue, int(fresh)) != 1) {
    // Drops the success status and any queued bytes already copied, leaving a 4-byte failure
    // reply.
    reply.clear();
    services::append_le32(reply, uint32_t(ERR_GENERIC));
  }
  return reply;
}

HwrngScript& hwrng_script() {
  static HwrngScript script;
  return script;
}

int hwrng_service_main() {
  return services::serve_port(kHwrngPort, 64, hwrng_script().faults,
                              [](std::span<const uint8_t> req) { return hwrng_script().answer(req); });
}

const uuid_t& hwrng_service_uuid() {
  static const uuid_t uuid = {
      {0x5c, 0x3e, 0x00, 0x01, 0x4b, 0x1d, 0x4e, 0x0a, 0x9c, 0x53, 0x6d, 0x43, 0x00, 0x00, 0x00, 0x04}};
  return uuid;
}
