#pragma once

// Stand-in of the security core's "dev/sysregs": the life-cycle state (LCS). Request 4 bytes
// {u32 0}; reply 12 bytes {u32 0, i32 status, u32 LCS}. The LCS is 3 unless set, the status 0; a
// request of another shape is answered with status ERR_INVALID_ARGS and LCS 0.
//   services::SysregsService sysregs;
//   sysregs.set_lcs(1);
//   sysregs.set_status(ERR_IO);                             // a negative status, LCS still sent
//   sysregs.faults.push(services::ReplyFault::resize(4));   // the next reply is 16 bytes
// The transport knobs are CoreService's. CMake target: `sysregs_service`.

#include "services/core_service.h"

namespace services {

inline constexpr const char* kSysregsPort = "dev/sysregs";

class SysregsService : public CoreService {
 public:
  SysregsService();
  void set_lcs(uint32_t lcs);
  void set_status(int32_t status);

 private:
  Bytes answer(std::span<const uint8_t> request) override;

  uint32_t lcs_ = 3;
  int32_t status_ = NO_ERROR;
};

}  // namespace services
