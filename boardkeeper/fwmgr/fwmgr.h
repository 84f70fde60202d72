#pragma once

// The NMX and Hux image managers: each owns its core's firmware once image authentication has
// accepted it. A manager checks the image configuration, protects the firmware's memory through
// "dev/slc", programs the core's control, protection-controller and master-security registers,
// starts, halts, resumes and stops the core, and hands the kept configuration back on request.
//
// States: 0 no firmware; 1 loaded (authenticated, regions protected, configuration kept); 2 running;
// 4 halted. 0 -> (prepare, finalize) -> 1 -> start -> 2 or 4; 4 -> resume -> 2; 2 -> halt -> 4;
// 2 or 4 -> stop -> 1; 1 -> release (unload) -> 0. Start runs a level-0 image (and an NMX image of
// configuration version 0) at once and holds a level-1 or level-2 image halted until a resume.

#include <stddef.h>
#include <stdint.h>

#include "image/fw_img_header.h"
#include "mbox/regions.h"

#define FW_STATE_NONE 0u
#define FW_STATE_LOADED 1u
#define FW_STATE_RUNNING 2u
#define FW_STATE_HALTED 4u

// Control operations of commands 51 and 91.
#define FW_CTRL_STATE 0u
#define FW_CTRL_START 1u
#define FW_CTRL_STOP 4u
#define FW_CTRL_RESUME 5u
#define FW_CTRL_HALT 6u

#define FW_PROT_LEVELS 3u

// The configuration inside a header; a generation other than 1 fails the assertion "img_cfg".
const uint8_t* get_img_cfg(const struct fw_img_header* hdr);

// ---- NMX (region 202, 4 MiB) ----

#define NMX_REGION 202u
#define NMX_BLOCK_SIZE 0x400000u
#define NMX_DVFS_CMD 0x08000007u

// `nmx_img_config`, the 256 bytes at header offset 1376, little-endian.
struct nmx_img_config {
  uint32_t region_start;  // start of the second protected region (version 0)
  uint32_t load_addr;     // the body's physical address, also the boot address
  uint32_t fw_size;       // size of the firmware region, at least the body length
  uint32_t unused1[4];
  uint32_t version;     // 0 or 1
  uint32_t prot_level;  // 0, 1 or 2 (version 1)
  uint32_t region2_base;
  uint32_t region2_size;
  uint8_t unused2[212];
};
static_assert(sizeof(struct nmx_img_config) == FW_IMG_CFG_SIZE, "nmx_img_config size");

extern const struct img_ops nmx_img_ops;

int nmx_mgr_init(void);
int nmx_prepare(const struct fw_img_header* hdr, uint64_t load_addr);
int nmx_finalize(const struct fw_img_header* hdr);
int nmx_release(void);
int nmx_start(void);
// A control operation: the state, the operation's result, or a negative status.
int nmx_ctrl(uint32_t op);
void nmx_unload(void);
int nmx_get_img_config(uint8_t* buf, size_t sz);
// One APM mailbox command setting the NMX operating point.
void nmx_set_dvfs_opp(uint32_t opp);

// ---- Hux (regions 301 PCU, 300 SRAM, 302 master security; 4 KiB each) ----

#define HUX_PCU_REGION 301u
#define HUX_SRAM_REGION 300u
#define HUX_SSMT_REGION 302u
#define HUX_BLOCK_SIZE 0x1000u

// `hux_img_config`, the 256 bytes at header offset 1376, little-endian.
struct hux_img_config {
  uint32_t version;  // must be 0
  uint32_t load_addr;
  uint32_t fw_size;
  uint32_t prot_level;
  uint16_t bl_offset;  // the boot loader inside this configuration
  uint16_t bl_len;
  uint8_t unused[236];
};
static_assert(sizeof(struct hux_img_config) == FW_IMG_CFG_SIZE, "hux_img_config size");

extern const struct img_ops hux_img_ops;

int hux_mgr_init(void);
int hux_prepare(const struct fw_img_header* hdr, uint64_t load_addr);
int hux_finalize(const struct fw_img_header* hdr);
int hux_release(void);
int hux_start(void);
int hux_ctrl(uint32_t op);
void hux_unload(void);
int hux_get_img_config(uint8_t* buf, size_t sz);

// ---- Shared by both managers ----

// The load address of a request against the configured one; -24 after logging under `tag`.
int fwmgr_check_load_addr(const char* tag, uint32_t configured, uint64_t requested);
// Releases every allocated row of a region set and clears its id.
void fwmgr_release_regions(struct fw_region* rows, size_t count);
// Allocates a manager's region set, whose row 0 is the firmware region, and then zeroes that region
// past the body (from `body_len` on): those bytes are whatever the sender left there, and once the
// region is protected and the core started they would run as firmware. A row ending past 4 GiB or
// overlapping another is refused (-8) before anything is allocated. On any failure nothing stays
// allocated. 0 or the error, logged under `tag`.
int fwmgr_alloc_regions(const char* tag, struct fw_region* rows, size_t count, uint32_t body_len);
