#pragma once

// `fw_img_header`: the 4096-byte first page of a coprocessor firmware image, little-endian. The
// image body follows it in physical memory.
//   signature   RSA-4096 signature (public exponent 65537) of the SHA-256 digest of bytes 512..4095
//   key         the signer's modulus, big-endian, or 64 copies of "NOPUBKEY"
//   flags       bits 0x1E30 must read 0x400 (the one signing algorithm); bit 2 asks for the device
//               binding check; bits 6 and 7 pick the OTP root hash of a "QOR1" image
//   body_hash   SHA-256 of the body
//   device_id   the device-identity words the image is bound to, then 24 bytes that must be 0
//   img_cfg     the manager's configuration (`nmx_img_config` or `hux_img_config`)

#include <stddef.h>
#include <stdint.h>

#define FW_IMG_HDR_SIZE 4096u
#define FW_IMG_GENERATION 1u
#define FW_IMG_KEY_OFFSET 512u
#define FW_IMG_KEY_SIZE 512u
#define FW_IMG_SIGNED_SIZE (FW_IMG_HDR_SIZE - FW_IMG_KEY_OFFSET)
#define FW_IMG_MODULUS_BITS 4096u
#define FW_IMG_EXPONENT 65537u

#define FW_IMG_FLAGS_ALG_MASK 0x1E30u
#define FW_IMG_FLAGS_ALG 0x400u
#define FW_IMG_FLAG_DEVICE_BINDING (1u << 2)
#define FW_IMG_FLAGS_ROOT_IDX(flags) (((flags) >> 6) & 0x3u)

#define FW_IMG_CFG_SIZE 256u

struct fw_img_header {
  uint8_t signature[512];
  uint8_t key[FW_IMG_KEY_SIZE];
  uint32_t magic;
  uint32_t generation;
  uint32_t rollback_version;
  uint32_t body_len;
  uint32_t flags;
  uint8_t unused1[12];
  uint8_t body_hash[32];
  uint32_t device_id[2];
  uint8_t binding_zero[24];
  uint8_t unused2[256];
  uint8_t img_cfg[FW_IMG_CFG_SIZE];
  uint8_t unused3[2464];
};

static_assert(sizeof(struct fw_img_header) == FW_IMG_HDR_SIZE, "fw_img_header size");
static_assert(offsetof(struct fw_img_header, magic) == 1024, "fw_img_header magic");
static_assert(offsetof(struct fw_img_header, flags) == 1040, "fw_img_header flags");
static_assert(offsetof(struct fw_img_header, body_hash) == 1056, "fw_img_header body hash");
static_assert(offsetof(struct fw_img_header, device_id) == 1088, "fw_img_header binding");
static_assert(offsetof(struct fw_img_header, img_cfg) == 1376, "fw_img_header configuration");

// The image operations of a manager, chosen by command and magic; an authentication-only request
// has none. `prepare` checks the configuration and protects the firmware's memory, `finalize` keeps
// the configuration once the body checked out, `release` gives back what the manager holds.
struct img_ops {
  int (*prepare)(const struct fw_img_header* hdr, uint64_t load_addr);
  int (*finalize)(const struct fw_img_header* hdr);
  int (*release)(void);
};
