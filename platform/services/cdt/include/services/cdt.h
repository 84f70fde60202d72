#pragma once

// Stand-in of the kernel's CDT flag service, port "com.orvik.halden.kernel.cdt".
// Request {u32 2, u32 0, u32 flag number}; reply {u32 3, i32 status}, then on success
// {u32 flag number, u32 0, u64 value} (24 bytes in all); little-endian.
//
//   world.start_app("cdt", cdt_service_uuid(), cdt_service_main);
//   cdt_script().set_flag(0, 1);                       // CDT flag 0 reads 1
//   cdt_script().fail_flag(0, ERR_NOT_FOUND);          // answered with that status, no payload
//   cdt_script().faults.push(services::ReplyFault::resize(-20));  // next reply 4 bytes
// Unset flags read 0. CMake target: `cdt_service`.

#include <cstdint>
#include <optional>

#include "halden/kernel.h"
#include "services/scripted_service.h"

inline constexpr const char* kCdtServicePort = "com.orvik.halden.kernel.cdt";

class CdtScript : public services::FlagScript {
 public:
  // Reply fields that a test may override: the command word and the echoed flag number.
  void set_reply_command(std::optional<uint32_t> cmd);
  void set_reply_flag(std::optional<uint32_t> flag);
  void reset();

  services::Bytes answer(std::span<const uint8_t> request);

 private:
  std::optional<uint32_t> reply_cmd_;
  std::optional<uint32_t> reply_flag_;
};

CdtScript& cdt_script();
int cdt_service_main();
const uuid_t& cdt_service_uuid();
