#pragma once

// The five service ports of keyforge: records, allow-lists and handler records, as start-up
// registers them one by one.

#include <cstddef>

#include "halden/hipc.h"
#include "hwkey/hwkey_srv.h"

struct keyforge_port {
  struct hipc_port port;
  const struct hipc_srv_ops* ops;
};

// In start-up order: hwaes, hwkey, hwiecs, hwkeybox, hwrsa.
extern const keyforge_port kHwaesPort;
extern const keyforge_port kHwkeyPort;
extern const keyforge_port kHwiecsPort;
extern const keyforge_port kHwkeyboxPort;
extern const keyforge_port kHwrsaPort;
