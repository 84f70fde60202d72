#pragma once

// The five service ports of keyforge: records, allow-lists and handler records, as start-up
// registers them one by one.

#include <cstddef>

#include "halden/hipc.h"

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

// Handler record of the ports whose service is not built yet: each message is refused with
// ERR_NOT_IMPLEMENTED, which closes the channel.
extern const struct hipc_srv_ops kServiceNotBuiltOps;
