#pragma once

// The image-type table: the trusted signing keys of each firmware image type, known by their key
// hash. Four built-in rows ("NMXF", "HUX" and a zero byte, "MOSA", "DSPF") and ten rows that the AP
// registers from its boot-image diary (command 170 of "image-manager-port"). The rows' versions also
// give the rollback versions of the key-provisioning sub-protocol.

#include <stddef.h>
#include <stdint.h>

// The u32 of a 4-byte magic as it lies in a little-endian header.
#define IMG_MAGIC(a, b, c, d)                                                            \
  ((uint32_t)(uint8_t)(a) | (uint32_t)(uint8_t)(b) << 8 | (uint32_t)(uint8_t)(c) << 16 | \
   (uint32_t)(uint8_t)(d) << 24)

#define IMG_MAGIC_NMXF IMG_MAGIC('N', 'M', 'X', 'F')
#define IMG_MAGIC_HUX IMG_MAGIC('H', 'U', 'X', 0)
#define IMG_MAGIC_MOSA IMG_MAGIC('M', 'O', 'S', 'A')
#define IMG_MAGIC_DSPF IMG_MAGIC('D', 'S', 'P', 'F')
#define IMG_MAGIC_QOR1 IMG_MAGIC('Q', 'O', 'R', '1')
// The boot-image types of the AP's diary.
#define IMG_MAGIC_BL2 IMG_MAGIC('B', 'L', '2', 0)
#define IMG_MAGIC_OBL IMG_MAGIC('O', 'B', 'L', 0)
#define IMG_MAGIC_BL31 IMG_MAGIC('B', 'L', '3', '1')
#define IMG_MAGIC_LDFW IMG_MAGIC('L', 'D', 'F', 'W')
#define IMG_MAGIC_TZSW IMG_MAGIC('T', 'Z', 'S', 'W')
#define IMG_MAGIC_APBL IMG_MAGIC('A', 'P', 'B', 'L')
#define IMG_MAGIC_EPBL IMG_MAGIC('E', 'P', 'B', 'L')

#define IMG_PK_HASH_SIZE 32u
#define IMG_TYPE_BUILTIN_CNT 4u
#define IMG_TYPE_REGISTERED_CNT 10u

struct img_type {
  uint32_t magic;
  const uint8_t* pk_hash;      // first trusted key hash; a registered row counts only while set
  const uint8_t* alt_pk_hash;  // second trusted key hash, admitted only in LCS 1 and 2
  uint32_t min_version;        // in LCS 3, the lowest rollback version admitted with pk_hash
  uint32_t version;            // rollback version of a registered boot image
};

// One entry of the AP boot diary, 44 bytes, little-endian.
struct ap_boot_diary_entry {
  uint32_t type;
  uint32_t min_version;
  uint32_t version;
  uint8_t pk_hash[IMG_PK_HASH_SIZE];
};
static_assert(sizeof(struct ap_boot_diary_entry) == 44, "diary entry layout");

// The built-in rows first, then registered rows 0 to 9; the first row of that magic wins. None: NULL.
const struct img_type* find_img_type(uint32_t magic);

// Empties the ten registered rows; each start of the image-authentication service begins so.
void img_type_clear_registered(void);

// Fills registered rows from row 0 with the `count` entries of `diary` (read once each) whose type is
// one of the seven diary types, until ten rows are filled; other entries are logged and skipped. Rows
// beyond those filled keep what they held.
void img_type_register_diary(const uint8_t* diary, uint32_t count);
