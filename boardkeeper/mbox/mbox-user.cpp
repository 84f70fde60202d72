// Drives the mailbox by register access: map once, then for each command write the data words,
// ring, poll and acknowledge. Request and reply share the same data words, so callers must not
// overlap their exchanges.
#define LOG_TAG "mbox-client"

#include "halden/kernel.h"
#include "halden/log.h"
#include "hw/mmio.h"
#include "mbox/mbox.h"

struct apm_mbox_dev apm_mbox = {0, 0};

namespace {

constexpr uint32_t kRegAck = 0x24;       // word 9
constexpr uint32_t kRegControl = 0x28;   // word 10
constexpr uint32_t kRegReady = 0x2C;     // word 11
constexpr uint32_t kRegDoorbell = 0x40;  // word 16
constexpr uint32_t kRegData = 0x80;      // words 32 and up
constexpr uint32_t kControlDone = 1u << 0;
constexpr uint32_t kControlStartupBits = 0xFFFF;
constexpr uint32_t kReplyReady = 1u << 0;

uint32_t rd(const apm_mbox_dev* dev, uint32_t offset) {
  return mmio_read32(dev->base + offset);
}
void wr(const apm_mbox_dev* dev, uint32_t offset, uint32_t value) {
  mmio_write32(dev->base + offset, value);
}

}  // namespace

int apm_mbox_init(struct apm_mbox_dev* dev) {
  void* base = halden_mmap(nullptr, APM_MBOX_SIZE,
                           MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, APM_MBOX_REGION);
  if (IS_ERR(base)) {
    HALDEN_LOG("mmap failed\n");
    return ERR_GENERIC;
  }
  // Filled only after the mapping succeeded, so a failed start leaves `dev` as it was.
  dev->base = reinterpret_cast<uintptr_t>(base);
  dev->size = APM_MBOX_SIZE;
  wr(dev, kRegControl, rd(dev, kRegControl) | kControlStartupBits);
  return NO_ERROR;
}

void send_req(struct apm_mbox_dev* dev) {
  // The done bit stays clear from here until finish_req sets it again.
  wr(dev, kRegControl, rd(dev, kRegControl) & ~kControlDone);
  wr(dev, kRegDoorbell, 1);
  while (!(rd(dev, kRegReady) & kReplyReady)) {
  }
}

void finish_req(struct apm_mbox_dev* dev) {
  wr(dev, kRegAck, 1);
  wr(dev, kRegControl, rd(dev, kRegControl) | kControlDone);
}

// The counts are not checked: from 0x80 to the end of the block there is room for (0x1000 - 0x80)
// / 4 = 992 words.
int mbox_send_raw_cmd(struct apm_mbox_dev* dev, const uint32_t* tx, size_t tx_cnt, uint32_t* rx,
                      size_t rx_cnt) {
  HALDEN_ASSERT(dev);
  for (size_t i = 0; i < tx_cnt; ++i) wr(dev, kRegData + uint32_t(4 * i), tx[i]);
  send_req(dev);
  for (size_t i = 0; i < rx_cnt; ++i) rx[i] = rd(dev, kRegData + uint32_t(4 * i));
  // The acknowledgement comes only after the reply words have been copied out.
  finish_req(dev);
  return NO_ERROR;
}
