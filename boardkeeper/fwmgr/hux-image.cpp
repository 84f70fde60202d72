// Carries Hux firmware from a checked header to a running core and back. Prepare validates the
// configuration and allocates the region, finalize tightens its protection and keeps a copy of the
// configuration, and start works from that copy alone, so the header may be gone by then. The
// control operations then move hux_state and the reset bit together. State, region row and
// configuration are file-level variables used without a lock here.
#define LOG_TAG "hux-mgr"

#include <cstring>

#include "fwmgr/fwmgr.h"
#include "fwmgr/upc.h"
#include "halden/kernel.h"
#include "halden/log.h"
#include "hw/mmio.h"

namespace {

constexpr uint32_t kPcuReset = 0x0;  // bit 0: the A32 processor out of reset
constexpr uint32_t kA32Run = 1u << 0;

// Both tables are indexed by protection level, which hux_prepare limits to 0 to 2 before either is
// read.
constexpr uint32_t kFwUpdate[FW_PROT_LEVELS] = {42, 76, 204};
constexpr uint32_t kSsmtType[FW_PROT_LEVELS] = {2, 4, 5};
constexpr uint32_t kFwRegionAlloc = 1;
constexpr uint32_t kUpcValue = 0x10001000;

uintptr_t hux_pcu = 0, hux_sram = 0, hux_ssmt = 0;
uint32_t hux_state = FW_STATE_NONE;
uint8_t hux_cfg[FW_IMG_CFG_SIZE];
fw_region hux_regions[1];

hux_img_config cfg_of(const uint8_t* bytes) {
  hux_img_config cfg;
  // Copied rather than cast, since a byte buffer need not be aligned for the struct.
  std::memcpy(&cfg, bytes, sizeof cfg);
  return cfg;
}

bool boot_loader_fits(const hux_img_config& cfg) {
  // The sum is taken in 32 bits so that it cannot wrap. Offset 200 with length 56 ends at 256 and
  // fits; offset 256 is refused even with length 0.
  return cfg.bl_offset < FW_IMG_CFG_SIZE && uint32_t(cfg.bl_offset) + cfg.bl_len <= FW_IMG_CFG_SIZE;
}

bool map_block(uint32_t region, uintptr_t* out, const char* failure) {
  // The region number is passed as the handle to map, and *out is written only on success.
  void* base =
      halden_mmap(nullptr, HUX_BLOCK_SIZE, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE,
                  handle_t(region));
  if (IS_ERR(base)) {
    halden_log(LOG_TAG, __LINE__, "%s", failure);
    return false;
  }
  *out = reinterpret_cast<uintptr_t>(base);
  return true;
}

// Copies bytes into a register window: whole words, then the bytes of a last partial word.
void mmio_copy(uintptr_t dst, const uint8_t* src, size_t len) {
  // A length of 23 goes out as five words and three single bytes. The words pass through memcpy
  // because the source offset need not be a multiple of 4.
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    uint32_t w;
    std::memcpy(&w, src + i, 4);
    mmio_write32(dst + i, w);
  }
  for (; i < len; ++i) mmio_write8(dst + i, src[i]);
}

void release_core() {
  uint32_t pcu = mmio_read32(hux_pcu + kPcuReset);
  if (pcu & kA32Run) HALDEN_LOG("A32 is not in reset state: 0x%x\n", pcu);
  // The other bits of the word are kept: 0x5 is written back as 0x5. A core found out of reset is
  // logged and still counts as started.
  mmio_write32(hux_pcu + kPcuReset, pcu | kA32Run);
  hux_state = FW_STATE_RUNNING;
}

void hold_core(uint32_t next_state) {
  // Clears the whole word, unlike release_core, which keeps the other bits.
  mmio_write32(hux_pcu + kPcuReset, 0);
  hux_state = next_state;
}

// Running or halted back to loaded.
void stop() {
  // No register write is needed: hold_core has already cleared the word, or start has not released
  // the core yet.
  if (hux_state == FW_STATE_HALTED)
    hux_state = FW_STATE_LOADED;
  else if (hux_state == FW_STATE_RUNNING)
    hold_core(FW_STATE_LOADED);
}

}  // namespace

const struct img_ops hux_img_ops = {hux_prepare, hux_finalize, hux_release};

int hux_mgr_init(void) {
  if (!map_block(HUX_PCU_REGION, &hux_pcu, "HUX PCU mmap failed\n") ||
      !map_block(HUX_SRAM_REGION, &hux_sram, "HUX SRAM mmap failed\n") ||
      !map_block(HUX_SSMT_REGION, &hux_ssmt, "HUX SSSMT mmap failed\n"))
    return ERR_GENERIC;
  hux_state = FW_STATE_NONE;
  return NO_ERROR;
}

int hux_prepare(const struct fw_img_header* hdr, uint64_t load_addr) {
  // Checked before hux_regions is touched, because refilling the row would lose the id of the live
  // region.
  if (hux_state != FW_STATE_NONE) {
    HALDEN_LOG("HUX fw is already loaded\n");
    return ERR_BUSY;
  }
  const hux_img_config cfg = cfg_of(get_img_cfg(hdr));
  if (cfg.version != 0) {
    HALDEN_LOG("Unsupported img cfg version: 0x%x\n", cfg.version);
    return ERR_NOT_SUPPORTED;
  }
  // Finalize and start index their tables with this level and do not test it again.
  if (cfg.prot_level >= FW_PROT_LEVELS) {
    HALDEN_LOG("Unsupported protection level: 0x%x\n", cfg.prot_level);
    return ERR_NOT_SUPPORTED;
  }
  int rc = fwmgr_check_load_addr(LOG_TAG, cfg.load_addr, load_addr);
  if (rc != NO_ERROR) return rc;
  if (hdr->body_len > cfg.fw_size) {
    HALDEN_LOG("Invalid firmware length: %u > %u\n", hdr->body_len, cfg.fw_size);
    return ERR_INVALID_ARGS;
  }
  if (!boot_loader_fits(cfg)) {
    HALDEN_LOG("Invalid bootloader params: off=%u len=%u\n", unsigned(cfg.bl_offset), unsigned(cfg.bl_len));
    return ERR_INVALID_ARGS;
  }
  // The id starts at 0, so a release does nothing for this row until an allocation has filled it
  // in.
  hux_regions[0] = {cfg.load_addr, cfg.fw_size, kFwRegionAlloc, 0};
  return fwmgr_alloc_regions(LOG_TAG, hux_regions, 1, hdr->body_len);
}

int hux_finalize(const struct fw_img_header* hdr) {
  const uint8_t* img_cfg = get_img_cfg(hdr);
  // Relies on hux_prepare having accepted the same header: the id and the level are used
  // unchecked. On failure the state stays 0, in which hux_release still frees the region.
  int rc = update_memory_protection(hux_regions[0].id, kFwUpdate[cfg_of(img_cfg).prot_level]);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Failed (%d) to update uasc region\n", rc);
    return rc;
  }
  std::memcpy(hux_cfg, img_cfg, sizeof hux_cfg);
  hux_state = FW_STATE_LOADED;
  return NO_ERROR;
}

// As nmx_release: the loaded firmware in state 1, a failed load's regions in state 0.
int hux_release(void) {
  if (hux_state == FW_STATE_LOADED || hux_state == FW_STATE_NONE) fwmgr_release_regions(hux_regions, 1);
  if (hux_state == FW_STATE_LOADED) {
    std::memset(hux_cfg, 0, sizeof hux_cfg);
    hux_state = FW_STATE_NONE;
  }
  // The result tells the caller whether the firmware went: 0 if so, 2 or 4 if the core still holds
  // it.
  return int(hux_state);
}

int hux_start(void) {
  if (hux_state == FW_STATE_RUNNING) {
    HALDEN_LOG("HUX is already running\n");
    // Returns 0 here, not state 2, so a repeated start differs from one that set the core running.
    return NO_ERROR;
  }
  if (hux_state != FW_STATE_LOADED) {
    HALDEN_LOG("FW is not loaded\n");
    return ERR_BAD_STATE;
  }
  const hux_img_config cfg = cfg_of(hux_cfg);
  // The kept configuration was checked at prepare; the copy below stays inside it all the same.
  if (!boot_loader_fits(cfg)) {
    HALDEN_LOG("Invalid bootloader params: off=%u len=%u\n", unsigned(cfg.bl_offset), unsigned(cfg.bl_len));
    return ERR_INVALID_ARGS;
  }
  // Master security, UPC protection and the boot loader are all in place before release_core, so
  // the core does not run without them.
  ssmt_set_prot(hux_ssmt, 0, 0xFFFFFFFF, SSMT_GROUP_A | SSMT_GROUP_B, kSsmtType[cfg.prot_level]);
  upc_protect(cfg.prot_level, kUpcValue);
  mmio_copy(hux_sram, hux_cfg + cfg.bl_offset, cfg.bl_len);
  // Levels 1 and 2 end here with the core in reset; at level 0 release_core moves the state on to
  // 2.
  hux_state = FW_STATE_HALTED;
  if (cfg.prot_level == 0) release_core();
  return int(hux_state);
}

int hux_ctrl(uint32_t op) {
  switch (op) {
    case FW_CTRL_STATE:
      return int(hux_state);
    case FW_CTRL_START:
      return hux_start();
    case FW_CTRL_STOP:
      stop();
      return int(hux_state);
    case FW_CTRL_RESUME:
      if (hux_state == FW_STATE_RUNNING) return int(hux_state);
      if (hux_state != FW_STATE_HALTED) {
        HALDEN_LOG("FW is not loaded\n");
        return ERR_BAD_STATE;
      }
      release_core();
      return int(hux_state);
    case FW_CTRL_HALT:
      if (hux_state == FW_STATE_RUNNING) hold_core(FW_STATE_HALTED);
      return int(hux_state);
    default:
      return ERR_INVALID_ARGS;
  }
}

void hux_unload(void) {
  // hux_release leaves a running or halted core's firmware alone, so the core has to go back to
  // loaded first.
  stop();
  hux_release();
}

int hux_get_img_config(uint8_t* buf, size_t sz) {
  // A short buffer is a caller's mistake and stops the app; a missing image is an ordinary error.
  HALDEN_ASSERT(sz >= sizeof(hux_img_config));
  if (hux_state == FW_STATE_NONE) {
    HALDEN_LOG("FW is not loaded\n");
    return ERR_BAD_STATE;
  }
  std::memcpy(buf, hux_cfg, sizeof hux_cfg);
  return int(sizeof hux_cfg);
}
