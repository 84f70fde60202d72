// Modular exponentiation on the SSS engine's public-key engine, with R^2 mod N computed in software.
#define LOG_TAG "pke"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "halden/log.h"
#include "sss_device.h"
#include "sss_rsa.h"

namespace {

constexpr uint32_t kRegPkeSize = 0x4000;
constexpr uint32_t kRegPkeCommand = 0x4004;
constexpr uint32_t kRegPkeOperand = 0x4008;
constexpr uint32_t kRegPkeParameter = 0x400C;
constexpr uint32_t kRegPkeLoadFlags = 0x4010;
constexpr uint32_t kRegPkeSlots = 0x5000;
constexpr uint32_t kPkeSlotStride = 0x240;
constexpr uint32_t kPkeSlotWords = 144;

constexpr uint32_t kPkeParameter = 0x00082440;
constexpr uint32_t kPkeBusy = 1u << 0;

enum PkeSlot : uint32_t { kSlotModulus = 0, kSlotExponent = 1, kSlotBase = 2, kSlotR2 = 3, kSlotResult = 7 };

constexpr uint32_t kLoadedModulus = 1u << 0;
constexpr uint32_t kLoadedBase = 1u << 2;
constexpr uint32_t kLoadedR2 = 1u << 3;

struct PkeSize {
  uint64_t n_len;
  uint32_t size_value;
  uint32_t r2_exponent;  // R^2 mod N = 2^r2_exponent mod N
};
constexpr PkeSize kPkeSizes[] = {
    {128, 0x307, 2560}, {256, 0x30F, 5120}, {384, 0x50F, 7168}, {512, 0x70F, 9216}};

// The four commands of one exponentiation: base into Montgomery form, the exponentiation, out of
// Montgomery form, the final reduction into the result slot.
struct PkeStep {
  uint32_t operand;
  uint32_t command;
};
constexpr PkeStep kModexpSteps[] = {
    {0x02030004, 0x3011}, {0x04010005, 0x3411}, {0x05000006, 0x3111}, {0x06000007, 0x3211}};

const PkeSize* pke_size(uint64_t n_len) {
  for (const PkeSize& s : kPkeSizes)
    if (s.n_len == n_len) return &s;
  return nullptr;
}

uint32_t slot_offset(uint32_t slot, uint32_t word) {
  return kRegPkeSlots + kPkeSlotStride * slot + 4 * word;
}

// A big-endian number of `len` bytes (a multiple of 4) into a slot, least significant word first,
// the words above it zero.
void write_slot(uint32_t slot, const uint8_t* be, uint64_t len) {
  for (uint32_t w = 0; w < kPkeSlotWords; ++w) {
    uint32_t v = 0;
    if (w < len / 4) {
      const uint8_t* p = be + len - 4 * (w + 1);
      v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    sss_write32(slot_offset(slot, w), v);
  }
}

void read_slot(uint32_t slot, uint8_t* be, uint64_t len) {
  for (uint32_t w = 0; w < len / 4; ++w) {
    uint32_t v = sss_read32(slot_offset(slot, w));
    uint8_t* p = be + len - 4 * (w + 1);
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
  }
}

void clear_load_flag(uint32_t flag) {
  sss_write32(kRegPkeLoadFlags, sss_read32(kRegPkeLoadFlags) & ~flag);
}

// R^2 mod N for the size into slot 3. The buffer is the modulus length, so the slot gets every word.
int32_t load_r2(const uint8_t* n, uint64_t n_len, uint32_t r2_exponent) {
  int32_t rc = NO_ERROR;
  uint8_t* r2_bytes = nullptr;
  BN_CTX* ctx = BN_CTX_new();
  if (ctx) BN_CTX_start(ctx);
  BIGNUM* two = ctx ? BN_CTX_get(ctx) : nullptr;
  BIGNUM* exponent = ctx ? BN_CTX_get(ctx) : nullptr;
  BIGNUM* modulus = ctx ? BN_CTX_get(ctx) : nullptr;
  BIGNUM* r2 = ctx ? BN_CTX_get(ctx) : nullptr;
  if (!r2) {
    HALDEN_LOG("OpenSSL BIG NUMBER Allocation Failed.\n");
    rc = ERR_NO_MEMORY;
  } else if (!BN_set_word(two, 2)) {
    HALDEN_LOG("Setting openssl Big Number Constant 2 failed.\n");
    rc = ERR_GENERIC;
  } else if (!BN_set_word(exponent, r2_exponent)) {
    HALDEN_LOG("Setting openssl r exponent constant failed.\n");
    rc = ERR_GENERIC;
  } else if (!BN_bin2bn(n, int(n_len), modulus)) {
    HALDEN_LOG("Converting modulus to openSSL BIGNUM failed.\n");
    rc = ERR_GENERIC;
  } else if (!BN_mod_exp(r2, two, exponent, modulus, ctx)) {
    HALDEN_LOG("Computing openssl r^2 mod m failed.\n");
    rc = ERR_GENERIC;
  } else if (!(r2_bytes = static_cast<uint8_t*>(OPENSSL_zalloc(n_len)))) {
    HALDEN_LOG("Allocating r2_bytes buffer failed.\n");
    rc = ERR_NO_MEMORY;
  } else if (BN_bn2binpad(r2, r2_bytes, int(n_len)) < 0) {
    HALDEN_LOG("Loading r2_mod_m bytes as big endian from openSSL Big Number to Byte Array failed.\n");
    rc = ERR_GENERIC;
  } else {
    write_slot(kSlotR2, r2_bytes, n_len);
    clear_load_flag(kLoadedR2);
  }
  OPENSSL_free(r2_bytes);
  if (ctx) BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return rc;
}

// The engine's waits have no bound: a command that never finishes stops the app here.
void run_command(const PkeStep& step) {
  sss_write32(kRegPkeOperand, step.operand);
  sss_write32(kRegPkeParameter, kPkeParameter);
  sss_write32(kRegPkeCommand, step.command);
  while (sss_read32(kRegPkeCommand) & kPkeBusy) {
  }
}

}  // namespace

int32_t pke_modexp(uint32_t e, const uint8_t* n, uint64_t n_len, const uint8_t* base, uint64_t base_len,
                   uint8_t* out, uint64_t out_len) {
  if (e == 0 || base_len != n_len || out_len != n_len) return ERR_INVALID_ARGS;
  const PkeSize* size = pke_size(n_len);
  if (!size) {
    HALDEN_LOG("Modulus size (%zu) not supported\n", size_t(n_len));
    return ERR_INVALID_ARGS;
  }

  sss_write32(kRegPkeSize, size->size_value);
  write_slot(kSlotModulus, n, n_len);
  clear_load_flag(kLoadedModulus);
  const uint8_t exponent[4] = {uint8_t(e >> 24), uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)};
  write_slot(kSlotExponent, exponent, sizeof exponent);
  write_slot(kSlotBase, base, n_len);
  clear_load_flag(kLoadedBase);

  int32_t rc = load_r2(n, n_len, size->r2_exponent);
  if (rc != NO_ERROR) return rc;

  for (const PkeStep& step : kModexpSteps) run_command(step);
  read_slot(kSlotResult, out, n_len);
  return NO_ERROR;
}
