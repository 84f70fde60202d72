#pragma once

// Inside the AES service: what the request reader resolves and hands to the AES operation.

#include <cstddef>
#include <cstdint>

#include "hwaes/hwaes.h"
#include "hwkey/hwkey.h"

// One argument: its bytes in the request, the reply or a mapped region; data null when absent.
struct hwaes_arg {
  uint8_t* data;
  size_t len;
};

struct hwaes_op_args {
  hwaes_arg key;
  hwaes_arg iv;
  hwaes_arg aad;
  hwaes_arg text_in;
  hwaes_arg tag_in;
  hwaes_arg text_out;
  hwaes_arg tag_out;
  uint32_t key_type;
  uint32_t padding;
  uint32_t mode;
  bool encrypt;
};

// Region protections.
inline constexpr uint32_t HWAES_SHM_PROT_READ = 1;
inline constexpr uint32_t HWAES_SHM_PROT_READ_WRITE = 3;

// One mapped region of a request.
struct hwaes_shm {
  uint8_t* base;
  size_t size;
  uint32_t prot;
};

// Resolves one descriptor against the regions or against [base, base + limit), the message
// arguments placed at or after *cursor (which moves to the argument's end). 0, -8 (bad offset or
// length) or -20 (malformed descriptor).
int hwaes_set_data_arg(const hwaes_data_desc& desc, uint32_t required_prot, const hwaes_shm* shms,
                       size_t shm_cnt, uint8_t* base, size_t limit, size_t* cursor, hwaes_arg* out);

// Runs the operation the arguments describe: a hwaes_err status.
uint32_t hwaes_aes_op(const hwaes_op_args& args);

// The engine's key type for a redeemed descriptor with key_len key bytes: 0, 2 (unknown
// descriptor type) or -8 (a plain key of a wrong length).
int hwaes_key_type_mapping(const hwaes_fuse_key_desc& desc, size_t key_len, uint32_t* out_type);
