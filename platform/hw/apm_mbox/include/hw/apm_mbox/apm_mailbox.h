#pragma once

// Model of the APM mailbox (a 4 KiB register window), through which the security core sends
// commands to the APM. It has no interrupt: the driver polls for the reply.
//
// Registers (32-bit words; byte offsets):
//   0x24 ack: written 1 once the driver has taken the reply; clears the reply-ready bit
//   0x28 control: bit 0 cleared by the driver before a request and set again when it is finished;
//        the other bits are plain storage (start-up sets bits 0 to 15)
//   0x2C ready: bit 0 set by the model when the reply is in the data words (read-only)
//   0x40 doorbell: written 1 to send the request held in the data words
//   0x80 .. 0xFC data words: the request is written here and the reply read from the same words
//
// Commands, by data word 0:
//   0x08000007 DVFS: data word 1 is the NMX operating point. Reply {0x08000007, operating point,
//              status word (0 unless a test sets another), 0}.
// Misuses (test faults): ringing the doorbell while control bit 0 is set or before the previous
// reply was acked (the protocol error), a doorbell or ack value other than 1, an unknown command,
// a write to the ready word. A misused doorbell runs nothing.
//
// CMake target: `hw_apm_mbox`.

#include <cstdint>
#include <vector>

#include "hw/mmio.h"

namespace hw::apm_mbox {

inline constexpr uint32_t kWindowSize = 0x1000;
inline constexpr uint32_t kRegAck = 0x24;
inline constexpr uint32_t kRegControl = 0x28;
inline constexpr uint32_t kRegReady = 0x2C;
inline constexpr uint32_t kRegDoorbell = 0x40;
inline constexpr uint32_t kRegData = 0x80;
inline constexpr uint32_t kDataWords = 32;

inline constexpr uint32_t kCmdDvfs = 0x08000007;

class ApmMailbox : public Device {
 public:
  ApmMailbox();

  uint64_t read(uint64_t offset, unsigned size) override;
  void write(uint64_t offset, uint64_t value, unsigned size) override;

  // Test access, under the device lock.
  void set_dvfs_status(uint32_t word) { dvfs_status_ = word; }
  // The ready bit shows only at this read of the ready word after the doorbell (0: at once).
  void set_ready_after_polls(uint32_t polls) { ready_after_polls_ = polls; }
  std::vector<uint32_t> operating_points() const { return operating_points_; }
  // Every request run, as its first four data words.
  std::vector<std::vector<uint32_t>> requests() const { return requests_; }
  uint32_t control() const { return control_; }

 private:
  void ring();

  uint32_t control_ = 0;
  bool ready_ = false;
  uint32_t polls_left_ = 0;
  uint32_t ready_after_polls_ = 0;
  uint32_t data_[kDataWords] = {};
  uint32_t dvfs_status_ = 0;
  std::vector<uint32_t> operating_points_;
  std::vector<std::vector<uint32_t>> requests_;
};

}  // namespace hw::apm_mbox
