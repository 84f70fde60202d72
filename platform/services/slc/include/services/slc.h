#pragma once

// Stand-in of the security core's "dev/slc": protected memory regions. Requests are 28 bytes, seven
// little-endian u32 {command, ...}; the reply is 8 bytes {u32 0, i32 result}:
//   1 allocate {1, base low, base high, size, 0, protection argument, 0} -> a new region id, counting
//     up from 1;
//   2 update {2, region id, protection, 0, 0, 0, 0} -> 0;
//   3 release {3, region id, 0, 0, 0, 0, 0} -> 0.
// An update or release of an id that is not live is ERR_NOT_FOUND; any other request
// ERR_INVALID_ARGS. A scripted failure answers its status and changes nothing. The table of live
// regions shows what was allocated and never released.
//
// A live region is protected against the requester, the application processor that placed an image
// in physical memory and asked for it to be loaded: whatever its protection argument, the
// requester's writes to any byte of it are refused and leave the memory unchanged, so that the
// firmware that runs is the body that was hashed. The requester writes through requester_write()
// (physical memory is the test's own, registered in the physical map, hw/phys.h; this is the one
// door the requester's side has to it once an image is handed over), and the refused writes are
// kept for the test.
//   services::SlcService slc;
//   slc.fail_call(3, ERR_NO_MEMORY);                     // the third request fails
//   slc.faults.push(services::ReplyFault::resize(-4));   // the next reply is 4 bytes
//   slc.start(world);
//   EXPECT_FALSE(slc.requester_write(load, bytes));      // inside a live region: refused
//   EXPECT_TRUE(slc.live().empty());                     // nothing leaked
// The transport knobs are CoreService's. CMake target: `slc_service`.

#include <array>
#include <map>
#include <vector>

#include "services/core_service.h"

namespace services {

inline constexpr const char* kSlcPort = "dev/slc";

class SlcService : public CoreService {
 public:
  static constexpr uint32_t kAllocate = 1, kUpdate = 2, kRelease = 3;

  struct Region {
    uint64_t base = 0;
    uint32_t size = 0;
    uint32_t argument = 0;    // the protection argument of the allocation
    uint32_t protection = 0;  // of the last update, 0 before one
    bool operator==(const Region&) const = default;
  };
  using Request = std::array<uint32_t, 7>;

  SlcService();
  // The n-th request (counted from 1 since the start) is answered `status`.
  void fail_call(uint32_t nth, int32_t status);
  std::map<uint32_t, Region> live() const;
  std::vector<Request> log() const;  // every 28-byte request, in order

  // A write of the requester into physical memory: refused (false, nothing written) when a live
  // region holds any byte of it; otherwise hw::phys_write's result.
  bool requester_write(uint64_t pa, const void* bytes, size_t len);
  struct Write {
    uint64_t pa = 0;
    size_t len = 0;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> refused_writes() const;

 private:
  Bytes answer(std::span<const uint8_t> request) override;
  int32_t apply(const Request& r);

  std::map<uint32_t, int32_t> failures_;
  std::map<uint32_t, Region> live_;
  std::vector<Request> log_;
  std::vector<Write> refused_;
  uint32_t next_id_ = 1;
  uint32_t seen_ = 0;
};

}  // namespace services
