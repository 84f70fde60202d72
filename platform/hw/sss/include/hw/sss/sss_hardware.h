#pragma once

// The whole SSS engine of the secure world: the register window with its AES block, key manager and
// public-key engine attached. Region 24 of keyforge's manifest is `engine`; the key manager's context window
// (region 25) is plain memory beside it.

#include "hw/sss/aes_block.h"
#include "hw/sss/engine.h"
#include "hw/sss/key_manager.h"
#include "hw/sss/pke.h"

namespace hw::sss {

struct SssHardware {
  Engine engine;
  AesBlock aes{engine};
  KeyManager km{engine, aes};
  Pke pke{engine};
};

}  // namespace hw::sss
