#pragma once

// Stand-in of the security core's "dev/ssmt": asked whether a security domain may have physical
// memory hashed. Request 8 bytes {u32 0, u32 security-domain word}; reply 8 bytes {u32 0, i32
// status}, negative meaning no. Every domain word is answered 0 unless scripted; a request of
// another shape is answered ERR_INVALID_ARGS.
//   services::SsmtService ssmt;
//   ssmt.set_status(4, ERR_NOT_ALLOWED);
//   ssmt.start(world);
//   ssmt.domains();   // the domain word of every well-formed request, in order
// The transport knobs are CoreService's. CMake target: `ssmt_service`.

#include <map>
#include <vector>

#include "services/core_service.h"

namespace services {

inline constexpr const char* kSsmtPort = "dev/ssmt";

class SsmtService : public CoreService {
 public:
  SsmtService();
  void set_status(uint32_t domain, int32_t status);
  std::vector<uint32_t> domains() const;

 private:
  Bytes answer(std::span<const uint8_t> request) override;

  std::map<uint32_t, int32_t> statuses_;
  std::vector<uint32_t> domains_;
};

}  // namespace services
