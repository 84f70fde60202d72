/*
 * Plays the APM's side of a polled exchange. Data words are stored as written; an accepted
 * doorbell runs the request at once and puts a DVFS reply over words 2 and 3, while the ready word
 * tells the driver when to look. An ack must follow before the next doorbell.
 */
#include "hw/apm_mbox/apm_mailbox.h"

namespace hw::apm_mbox {

ApmMailbox::ApmMailbox() : Device("APM mailbox") {}

uint64_t ApmMailbox::read(uint64_t offset, unsigned) {
  if (offset >= kRegData && offset < kRegData + 4 * kDataWords) return data_[(offset - kRegData) / 4];
  switch (offset) {
    case kRegControl:
      return control_;
    case kRegReady:
      // With polls_left_ at 3, two reads return 0 and the third brings it to 0, sets ready_ and
      // returns 1.
      if (polls_left_ > 0 && --polls_left_ == 0) ready_ = true;
      return ready_ ? 1 : 0;
    default:
      return 0;
  }
}

void ApmMailbox::write(uint64_t offset, uint64_t value, unsigned) {
  const uint32_t v = uint32_t(value);
  if (offset >= kRegData && offset < kRegData + 4 * kDataWords) {
    data_[(offset - kRegData) / 4] = v;
    return;
  }
  switch (offset) {
    case kRegControl:
      control_ = v;
      return;
    case kRegAck:
      if (v != 1) misuse("ack written 0x%x", v);
      ready_ = false;
      return;
    case kRegDoorbell:
      if (v != 1) {
        misuse("doorbell written 0x%x", v);
      } else if (control_ & 1u) {
        misuse("doorbell rung with control bit 0 still set");
      } else if (ready_ || polls_left_ > 0) {
        misuse("doorbell rung before the previous reply was acked");
      } else {
        ring();
      }
      return;
    default:
      misuse("write of 0x%x to offset 0x%llx", v, static_cast<unsigned long long>(offset));
  }
}

void ApmMailbox::ring() {
  requests_.push_back({data_[0], data_[1], data_[2], data_[3]});
  if (data_[0] == kCmdDvfs) {
    operating_points_.push_back(data_[1]);
    data_[2] = dvfs_status_;
    data_[3] = 0;
  } else {
    misuse("unknown command 0x%08x", data_[0]);
  }
  // An unknown command gets here too, so it also has to be acked before the next doorbell.
  if (ready_after_polls_ > 0)
    polls_left_ = ready_after_polls_;
  else
    ready_ = true;
}

}  // namespace hw::apm_mbox
