#define LOG_TAG "boardkeeper-auth-srv"

#include "image/img_type.h"

#include <cstring>

#include "halden/log.h"
#include "keys/trusted_keys.h"

namespace {

const img_type kBuiltinTypes[IMG_TYPE_BUILTIN_CNT] = {
    {IMG_MAGIC_NMXF, img_nmxf_pk_hash, img_nmxf_alt_pk_hash, 0, 0},
    {IMG_MAGIC_HUX, img_hux_pk_hash, img_shared_alt_pk_hash, 0, 0},
    {IMG_MAGIC_MOSA, img_mosa_pk_hash, img_shared_alt_pk_hash, 0, 0},
    {IMG_MAGIC_DSPF, img_dspf_pk_hash, img_dspf_alt_pk_hash, 0, 0},
};

const uint32_t kDiaryTypes[] = {IMG_MAGIC_BL2,  IMG_MAGIC_OBL,  IMG_MAGIC_BL31, IMG_MAGIC_LDFW,
                                IMG_MAGIC_TZSW, IMG_MAGIC_APBL, IMG_MAGIC_EPBL};

img_type registered_types[IMG_TYPE_REGISTERED_CNT];
uint8_t registered_pk_hashes[IMG_TYPE_REGISTERED_CNT][IMG_PK_HASH_SIZE];

bool is_diary_type(uint32_t type) {
  for (uint32_t t : kDiaryTypes)
    if (t == type) return true;
  return false;
}

}  // namespace

const struct img_type* find_img_type(uint32_t magic) {
  for (const img_type& row : kBuiltinTypes)
    if (row.magic == magic) return &row;
  // Unfilled rows are zero, so without the pk_hash test a lookup of magic 0 would match one.
  for (const img_type& row : registered_types)
    if (row.pk_hash && row.magic == magic) return &row;
  return nullptr;
}

void img_type_clear_registered(void) {
  for (img_type& row : registered_types) row = {};
  std::memset(registered_pk_hashes, 0, sizeof registered_pk_hashes);
}

void img_type_register_diary(const uint8_t* diary, uint32_t count) {
  uint32_t filled = 0;
  for (uint32_t i = 0; i < count && filled < IMG_TYPE_REGISTERED_CNT; ++i) {
    // The local copy ensures that the type checked is the type stored, even if the page changes
    // meanwhile.
    ap_boot_diary_entry entry;
    std::memcpy(&entry, diary + i * sizeof entry, sizeof entry);
    if (!is_diary_type(entry.type)) {
      HALDEN_LOG("Cannot find image type %x\n", entry.type);
      HALDEN_LOG("Skip unknow image type %x\n", entry.type);
      continue;
    }
    // The row holds a pointer, so the hash needs storage that outlives the diary page.
    std::memcpy(registered_pk_hashes[filled], entry.pk_hash, IMG_PK_HASH_SIZE);
    registered_types[filled] = {entry.type, registered_pk_hashes[filled], img_shared_alt_pk_hash,
                                entry.min_version, entry.version};
    // Skipped entries use up no row: if entry 0 is unknown, entry 1 lands in row 0.
    ++filled;
  }
}
