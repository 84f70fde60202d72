#pragma once

// The security core's whole SSS engine: the firmware mailbox (region 200 of qor_keyforge) with its
// firmware modules, and the SFR block (region 100) with its sub-blocks.
//
// Adding to it:
// - a firmware module is a class that takes the Mailbox (and what else it needs) in its
//   constructor and registers its command words there with Mailbox::add_command; it keeps its own
//   state between commands and answers through Outcome. It becomes a member below, after the
//   mailbox (and the device secret, when it derives keys).
// - an SFR sub-block derives from SfrSubBlock (claims, read, write), reports misuse through
//   Sfr::report_misuse, and is attached in the constructor below with sfr.attach().

#include "hw/qor_sss/aes_firmware.h"
#include "hw/qor_sss/device_key.h"
#include "hw/qor_sss/hash_firmware.h"
#include "hw/qor_sss/mailbox.h"
#include "hw/qor_sss/pk_firmware.h"
#include "hw/qor_sss/pka.h"
#include "hw/qor_sss/sfr.h"

namespace hw::qor_sss {

struct QorSssHardware {
  QorSssHardware() { sfr.attach(pka); }
  QorSssHardware(const QorSssHardware&) = delete;
  QorSssHardware& operator=(const QorSssHardware&) = delete;

  DeviceSecret device_secret = default_device_secret();  // the chip's: a test may set another
  Mailbox mailbox;
  PkFirmware pk_firmware{mailbox};
  Sfr sfr;
  Pka pka{sfr, [this](const std::string& what) { sfr.report_misuse(what); }};
  HashFirmware hash_firmware{mailbox, device_secret};
  AesFirmware aes_firmware{mailbox, device_secret};

  // Forgets what the models recorded (commands, random draws, public-key operations, register
  // traces) and keeps their state, so that a long run (a fuzzer's) keeps its memory flat.
  void clear_records() {
    mailbox.clear_commands();
    pk_firmware.clear_random_draws();
    pka.clear_operations();
    mailbox.clear_trace();
    sfr.clear_trace();
  }
};

}  // namespace hw::qor_sss
