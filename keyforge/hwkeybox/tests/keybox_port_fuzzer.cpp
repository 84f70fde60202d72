// Fuzzes the request bytes of "com.orvik.halden.hwkeybox": every readable message is answered with
// 8 bytes {word, status}, or on success with the 16-byte header whose u64 length is the content's.
#include "hwkeybox/hwkeybox.h"
#include "port_fuzz_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static iecs_fuzz::PortRig& rig = *new iecs_fuzz::PortRig(kHwkeyboxPort, kKeystoreUuid);
  halden::testing::Received r = rig.exchange(data, size);
  iecs_fuzz::check_answered(r, size);
  if (r.status != 0) return 0;
  std::vector<uint8_t> request(data, data + size);
  const std::vector<uint8_t>& reply = r.bytes;
  uint32_t cmd = iecs_fuzz::le32(request, 0);
  bool known = cmd == KEYBOX_CMD_UNWRAP || cmd == KEYBOX_CMD_UNWRAP_WITH_KEYS;
  if (iecs_fuzz::le32(reply, 0) != (known ? cmd + 1 : cmd | 1)) iecs_fuzz::violated("malformed reply");
  uint32_t status = iecs_fuzz::le32(reply, 4);
  if (status == KEYBOX_STATUS_OK) {
    uint64_t len = iecs_fuzz::le32(reply, 8) | uint64_t(iecs_fuzz::le32(reply, 12)) << 32;
    if (reply.size() < 16 || len != reply.size() - 16 || size < len + 232 + 16)
      iecs_fuzz::violated("malformed reply");
  } else if (reply.size() != 8 || !(status == 1 || status == 2 || status == 4)) {
    iecs_fuzz::violated("malformed failure reply");
  }
  return 0;
}
