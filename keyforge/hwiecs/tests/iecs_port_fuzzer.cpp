// Fuzzes the request bytes of "com.orvik.halden.hwiecs": every readable message is answered with
// {cmd | 1, status} in 8 bytes, or on success with the 16-byte header whose length is the output's.
#include "hwiecs/hwiecs.h"
#include "port_fuzz_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static iecs_fuzz::PortRig& rig = *new iecs_fuzz::PortRig(kHwiecsPort, kClientIUuid);
  halden::testing::Received r = rig.exchange(data, size);
  iecs_fuzz::check_answered(r, size);
  if (r.status != 0) return 0;
  std::vector<uint8_t> request(data, data + size);
  const std::vector<uint8_t>& reply = r.bytes;
  if (iecs_fuzz::le32(reply, 0) != (iecs_fuzz::le32(request, 0) | 1)) iecs_fuzz::violated("malformed reply");
  uint32_t status = iecs_fuzz::le32(reply, 4);
  if (status > IECS_STATUS_AUTH_FAILED) iecs_fuzz::violated("malformed reply");
  if (status != IECS_STATUS_OK) {
    if (reply.size() != 8) iecs_fuzz::violated("malformed reply");
  } else if (reply.size() < 16 || iecs_fuzz::le32(reply, 8) != reply.size() - 16 ||
             reply.size() - 16 > 2048) {
    iecs_fuzz::violated("malformed success reply");
  }
  return 0;
}
