// Carries NMX firmware from a checked header to a running core and back. Prepare checks the
// configuration and allocates two regions, finalize tightens the first and keeps the
// configuration, and start programs the control block from that copy. Each register write goes
// through the one mapping made by nmx_mgr_init, while operating points travel over the APM
// mailbox. The variable nmx_state decides which calls are accepted; start raises the operating
// point and stop lowers it again.
#define LOG_TAG "nmx-mgr"

#include <cstring>

#include "fwmgr/fwmgr.h"
#include "fwmgr/upc.h"
#include "halden/kernel.h"
#include "halden/log.h"
#include "hw/mmio.h"
#include "mbox/mbox.h"
#include "otp/otp.h"

namespace {

// Words of the NMX control block.
constexpr uint32_t kHaltControl = 0x390010;  // 1 halts, 0 runs
constexpr uint32_t kStartEnable = 0x390050;
constexpr uint32_t kWord58 = 0x390058;
constexpr uint32_t kWord60 = 0x390060;
constexpr uint32_t kBootAddress = 0x390068;
constexpr uint32_t kBootAttributes = 0x390070;
constexpr uint32_t kSsmtStartEnable = 0xF0004;
constexpr uint32_t kSsmtBlock = 0xF0000;
// Indexed by pair_place::sub_block: value 0 goes to 0x10000 + 0x204 = 0x10204.
constexpr uint32_t kSubBlocks[2] = {0x10000, 0x30000};

// The product whose NMX takes no value pairs.
constexpr uint32_t kProductWithoutValuePairs = 0x09845000;

constexpr uint32_t kDvfsIdle = 0, kDvfsRun = 3;

// Protection values by protection level; configuration version 0 uses level 0.
constexpr uint32_t kRegion2Alloc[FW_PROT_LEVELS] = {34, 68, 204};
// Applied by finalize to the firmware region; the second region gets its value at allocation and
// is not updated later.
constexpr uint32_t kFwUpdate[FW_PROT_LEVELS] = {2, 4, 12};
constexpr uint32_t kSsmtType[FW_PROT_LEVELS] = {2, 4, 5};
constexpr uint32_t kFwRegionAlloc = 1;
constexpr uint32_t kUpcValue = 0x04000400;

// Value-pair sets: A for level 0 (and version 0), B for levels 1 and 2. Value i goes to the word
// kPairPlace[i], its complement to the next word and first; the pairs go out in kPairOrder.
constexpr uint32_t kPairSets[2][6] = {
    {0x84D184D1, 0xFFFFFFFF, 0xFFFFFFFF, 0xC000C000, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x84D184D1, 0x80008000, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000, 0xFFFFFFFF},
};
struct pair_place {
  int sub_block;
  uint32_t offset;
};
constexpr pair_place kPairPlace[6] = {{0, 0x204}, {1, 0x204}, {1, 0x214}, {0, 0x224}, {1, 0x224}, {1, 0x234}};
constexpr int kPairOrder[6] = {2, 1, 0, 5, 4, 3};

uintptr_t nmx_base = 0;
uint32_t nmx_state = FW_STATE_NONE;
uint8_t nmx_cfg[FW_IMG_CFG_SIZE];
// Row 0 is the firmware region, as fwmgr_alloc_regions expects; row 1 is the second region.
fw_region nmx_regions[2];

nmx_img_config cfg_of(const uint8_t* bytes) {
  nmx_img_config cfg;
  // Copied rather than cast, since a byte buffer need not be aligned for the struct.
  std::memcpy(&cfg, bytes, sizeof cfg);
  return cfg;
}

// The protection level the tables are read at.
uint32_t level_of(const nmx_img_config& cfg) {
  // A version-0 image may carry a level of 2 or even more; it is ignored, so prepare does not
  // check it.
  return cfg.version == 0 ? 0 : cfg.prot_level;
}

void wr(uint32_t offset, uint32_t value) {
  mmio_write32(nmx_base + offset, value);
}

void write_value_pairs(uint32_t level) {
  const uint32_t* set = kPairSets[level == 0 ? 0 : 1];
  for (int i : kPairOrder) {
    const uintptr_t word = nmx_base + kSubBlocks[kPairPlace[i].sub_block] + kPairPlace[i].offset;
    // For 0x84D184D1 the complement 0x7B2E7B2E goes to the higher word before the value itself
    // goes out.
    mmio_write32(word + 4, ~set[i]);
    mmio_write32(word, set[i]);
  }
}

void halt() {
  wr(kHaltControl, 1);
  nmx_state = FW_STATE_HALTED;
}

// Running or halted back to loaded: halted first, then idle at operating point 0.
void stop() {
  // Two separate tests, not an else: halt() sets the halted state, so a running core passes
  // through both steps.
  if (nmx_state == FW_STATE_RUNNING) halt();
  if (nmx_state == FW_STATE_HALTED) {
    nmx_set_dvfs_opp(kDvfsIdle);
    nmx_state = FW_STATE_LOADED;
  }
}

}  // namespace

const struct img_ops nmx_img_ops = {nmx_prepare, nmx_finalize, nmx_release};

void nmx_set_dvfs_opp(uint32_t opp) {
  const uint32_t tx[4] = {NMX_DVFS_CMD, opp, 0, 0};
  uint32_t rsp[4] = {};
  // A status with any of its low 16 bits set fails the assertion below, so callers get no error to
  // handle.
  mbox_send_raw_cmd(&apm_mbox, tx, 4, rsp, 4);
  HALDEN_ASSERT((rsp[2] & 0xFFFF) == 0);
}

int nmx_mgr_init(void) {
  void* base =
      halden_mmap(nullptr, NMX_BLOCK_SIZE, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE,
                  handle_t(NMX_REGION));
  if (IS_ERR(base)) {
    HALDEN_LOG("NMX mmap failed\n");
    return ERR_GENERIC;
  }
  nmx_base = reinterpret_cast<uintptr_t>(base);
  // Goes through apm_mbox, so the mailbox must be initialised before this manager.
  nmx_set_dvfs_opp(kDvfsIdle);
  nmx_state = FW_STATE_NONE;
  return NO_ERROR;
}

int nmx_prepare(const struct fw_img_header* hdr, uint64_t load_addr) {
  // Checked before nmx_regions is touched, because refilling the rows would lose the ids of live
  // regions.
  if (nmx_state != FW_STATE_NONE) {
    HALDEN_LOG("NMX fw is already loaded\n");
    return ERR_BUSY;
  }
  const nmx_img_config cfg = cfg_of(get_img_cfg(hdr));
  if (cfg.version >= 2) {
    HALDEN_LOG("Unsupported version 0x%x", cfg.version);
    return ERR_NOT_SUPPORTED;
  }
  // Keeps the level inside the three-entry tables that finalize and start read without checking
  // again.
  if (cfg.version == 1 && cfg.prot_level >= FW_PROT_LEVELS) {
    HALDEN_LOG("Unsupported prot level: 0x%x\n", cfg.prot_level);
    return ERR_NOT_SUPPORTED;
  }
  int rc = fwmgr_check_load_addr(LOG_TAG, cfg.load_addr, load_addr);
  if (rc != NO_ERROR) return rc;
  // For version 0 this keeps the size computed below from wrapping: a start of 0x80100000 with a
  // load address of 0x80000000 would give a huge region.
  if (cfg.region_start > cfg.load_addr) {
    HALDEN_LOG("Invalid region start %08X > %08x\n", cfg.region_start, cfg.load_addr);
    return ERR_INVALID_ARGS;
  }
  if (hdr->body_len > cfg.fw_size) {
    HALDEN_LOG("Invalid firmware length: %u > %u\n", hdr->body_len, cfg.fw_size);
    return ERR_INVALID_ARGS;
  }
  // Both ids start at 0, so a release skips the rows until an allocation has filled them in.
  nmx_regions[0] = {cfg.load_addr, cfg.fw_size, kFwRegionAlloc, 0};
  // Version 0 protects the gap below the firmware: start 0x7FF00000 and load address 0x80000000
  // give 0x100000 bytes that end where the firmware begins.
  if (cfg.version == 1)
    nmx_regions[1] = {cfg.region2_base, cfg.region2_size, kRegion2Alloc[cfg.prot_level], 0};
  else
    nmx_regions[1] = {cfg.region_start, cfg.load_addr - cfg.region_start, kRegion2Alloc[0], 0};
  return fwmgr_alloc_regions(LOG_TAG, nmx_regions, 2, hdr->body_len);
}

int nmx_finalize(const struct fw_img_header* hdr) {
  const uint8_t* img_cfg = get_img_cfg(hdr);
  // Relies on nmx_prepare having accepted the same header. On failure the state stays 0 and the
  // regions stay allocated until nmx_release.
  int rc = update_memory_protection(nmx_regions[0].id, kFwUpdate[level_of(cfg_of(img_cfg))]);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Failed (%d) to update uasc region\n", rc);
    return rc;
  }
  std::memcpy(nmx_cfg, img_cfg, sizeof nmx_cfg);
  nmx_state = FW_STATE_LOADED;
  return NO_ERROR;
}

// In state 1 the firmware goes; in state 0 the regions of a load that failed after its prepare go
// (no firmware holds them); in any other state nothing changes.
int nmx_release(void) {
  if (nmx_state == FW_STATE_LOADED || nmx_state == FW_STATE_NONE) fwmgr_release_regions(nmx_regions, 2);
  if (nmx_state == FW_STATE_LOADED) {
    std::memset(nmx_cfg, 0, sizeof nmx_cfg);
    nmx_state = FW_STATE_NONE;
  }
  // Returns 0 once the firmware is gone, or 2 or 4 when the core still holds it.
  return int(nmx_state);
}

int nmx_start(void) {
  if (nmx_state == FW_STATE_RUNNING) {
    HALDEN_LOG("NMX is already running\n");
    // Returns 0 here, not state 2, so a repeated start differs from one that set the core running.
    return NO_ERROR;
  }
  if (nmx_state != FW_STATE_LOADED) {
    HALDEN_LOG("FW is not loaded\n");
    return ERR_BAD_STATE;
  }
  const nmx_img_config cfg = cfg_of(nmx_cfg);
  const uint32_t level = level_of(cfg);
  // Raised ahead of the register writes below; stop() takes it back to idle.
  nmx_set_dvfs_opp(kDvfsRun);
  wr(kWord58, 0x10000000);
  wr(kWord60, 0x12000000);
  // Level 1 boots from the fixed address 0x10000000; version 0 and levels 0 and 2 boot at the load
  // address.
  if (cfg.version == 1 && level == 1) {
    wr(kBootAddress, 0x10000000);
    wr(kBootAttributes, 0x000C0020);
  } else {
    wr(kBootAddress, cfg.load_addr);
    wr(kBootAttributes, 0x8020);
  }
  wr(kStartEnable, 1);
  wr(kSsmtStartEnable, 1);
  ssmt_set_prot(nmx_base + kSsmtBlock, 0, 0xF, SSMT_GROUP_A | SSMT_GROUP_B, kSsmtType[level]);
  upc_protect(level, kUpcValue);
  // The product is read at each start, and one product skips the pairs at whatever level.
  if (otp_ro_read(OTP_RO_PRODUCT) != kProductWithoutValuePairs) write_value_pairs(level);
  // Levels 1 and 2 stay in this state until a resume. At level 0 the run write comes after all the
  // protection writes, so the core does not run before them.
  nmx_state = FW_STATE_HALTED;
  if (level == 0) {
    wr(kHaltControl, 0);
    nmx_state = FW_STATE_RUNNING;
  }
  return int(nmx_state);
}

int nmx_ctrl(uint32_t op) {
  switch (op) {
    case FW_CTRL_STATE:
      return int(nmx_state);
    case FW_CTRL_START:
      return nmx_start();
    case FW_CTRL_STOP:
      stop();
      return int(nmx_state);
    case FW_CTRL_RESUME:
      // Resuming a running core reports state 2 without writing the register again.
      if (nmx_state == FW_STATE_RUNNING) return int(nmx_state);
      if (nmx_state != FW_STATE_HALTED) {
        HALDEN_LOG("FW is not loaded\n");
        return ERR_BAD_STATE;
      }
      wr(kHaltControl, 0);
      nmx_state = FW_STATE_RUNNING;
      return int(nmx_state);
    case FW_CTRL_HALT:
      if (nmx_state == FW_STATE_RUNNING) halt();
      return int(nmx_state);
    default:
      return ERR_INVALID_ARGS;
  }
}

void nmx_unload(void) {
  // nmx_release leaves a running or halted core's firmware alone, so the core has to go back to
  // loaded first.
  stop();
  nmx_release();
}

int nmx_get_img_config(uint8_t* buf, size_t sz) {
  // A short buffer is a caller's mistake and stops the app; a missing image is an ordinary error.
  HALDEN_ASSERT(sz >= sizeof(nmx_img_config));
  if (nmx_state == FW_STATE_NONE) {
    HALDEN_LOG("FW is not loaded\n");
    return ERR_BAD_STATE;
  }
  std::memcpy(buf, nmx_cfg, sizeof nmx_cfg);
  return int(sizeof nmx_cfg);
}
