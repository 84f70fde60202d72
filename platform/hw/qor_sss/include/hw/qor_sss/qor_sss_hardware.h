#pragma once

// The security core's whole SSS engine: the firmware mailbox (region 200 of qor_keyforge) with its
// firmware modules, and the SFR block (region 100) with its sub-blocks.
//
// Adding to it:
// - a firmware module is a class that takes the Mailbox (and what else it needs) in its
//   constructor and registers its command words there with Mailbox::add_command; it keeps its own
//   state between commands and answers through Outcome. It becomes a member below, after the
//   mailbox.
// - an SFR sub-block derives from SfrSubBlock (claims, read, write), reports misuse through
//   Sfr::report_misuse, and is attached in the constructor below with sfr.attach().

#include "hw/qor_sss/mailbox.h"
#include "hw/qor_sss/pk_firmware.h"
#include "hw/qor_sss/pka.h"
#include "hw/qor_sss/sfr.h"

namespace hw::qor_sss {

struct QorSssHardware {
  QorSssHardware() { sfr.attach(pka); }
  QorSssHardware(const QorSssHardware&) = delete;
  QorSssHardware& operator=(const QorSssHardware&) = delete;

  Mailbox mailbox;
  PkFirmware pk_firmware{mailbox};
  Sfr sfr;
  Pka pka{sfr, [this](const std::string& what) { sfr.report_misuse(what); }};
};

}  // namespace hw::qor_sss
