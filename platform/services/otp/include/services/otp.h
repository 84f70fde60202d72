#pragma once

// Stand-in of the security core's "dev/otp": the committed rollback version. Request 4 bytes
// {u32 1}; reply 8 bytes {u32 0, i32 committed version} (a negative value is an error the client
// passes on). The version is 0 unless set; a request of another shape is answered ERR_INVALID_ARGS.
//   services::OtpService otp;
//   otp.set_committed_version(5);
//   otp.faults.push(services::ReplyFault::resize(4));   // the next reply is 12 bytes
//   otp.refuse_connections(true);                       // each connection is hung up on at once
// The transport knobs are CoreService's. CMake target: `otp_service`.

#include "services/core_service.h"

namespace services {

inline constexpr const char* kOtpPort = "dev/otp";

class OtpService : public CoreService {
 public:
  OtpService();
  void set_committed_version(int32_t version);

 private:
  Bytes answer(std::span<const uint8_t> request) override;

  int32_t version_ = 0;
};

}  // namespace services
