/*
 * Models a public-key engine as a memory-mapped device whose slots hold big numbers and whose
 * commands do Montgomery arithmetic on them with BIGNUM. A driver picks a size, fills slots,
 * clears the load flags, sets the operand and parameter words, and writes the command last. That
 * write validates the setup and does the whole calculation at once, so the busy period is only a
 * countdown that later reads of the command register use up. A refused command is reported as
 * misuse and leaves the slots alone, yet it still goes through the busy countdown.
 */
#include "hw/sss/pke.h"

#include <memory>
#include <string>

#include "hw/sss/engine.h"

namespace hw::sss {

namespace {

constexpr uint32_t kRegSize = 0x4000;
constexpr uint32_t kRegCommand = 0x4004;
constexpr uint32_t kRegOperand = 0x4008;
constexpr uint32_t kRegParameter = 0x400C;
constexpr uint32_t kRegLoadFlags = 0x4010;
constexpr uint32_t kRegSlots = 0x5000;
constexpr uint32_t kSlotStride = 0x240;

constexpr hw::Register kLayout[] = {
    {kRegSize, "size"},           {kRegCommand, "command"},      {kRegOperand, "operand"},
    {kRegParameter, "parameter"}, {kRegLoadFlags, "load flags"},
};

constexpr uint32_t kParameter = 0x00082440;
constexpr uint32_t kBusy = 1;

// Slots whose load sets a flag in 0x4010, and the flag.
constexpr uint32_t kModulusSlot = 0, kBaseSlot = 2, kR2Slot = 3;
// Other slots give 0, so writing them leaves the flag register unchanged: slot 1 can be refilled
// without a clear afterwards.
uint32_t load_flag(uint32_t slot) {
  switch (slot) {
    case kModulusSlot:
      return 1u << 0;
    case kBaseSlot:
      return 1u << 2;
    case kR2Slot:
      return 1u << 3;
    default:
      return 0;
  }
}

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Montgomery reduction without the final subtraction: t * R^-1 mod N, below 2N for t < 4N^2 < RN.
struct Montgomery {
  BN_CTX* ctx;
  const BIGNUM* n;
  BIGNUM* n_prime;  // -N^-1 mod R
  int r_bits;

  // Picks m so that t + m*N is divisible by R, which makes the shift exact. With N = 7, R = 32 and
  // N' = 9, t = 20 gives m = 20*9 mod 32 = 20, then (20 + 140) / 32 = 5, and 5*32 is congruent to
  // 20 mod 7. The result may still be N or more.
  bool redc(BIGNUM* out, const BIGNUM* t) const {
    BN_CTX_start(ctx);
    BIGNUM* m = BN_CTX_get(ctx);
    BIGNUM* u = BN_CTX_get(ctx);
    // Testing u alone covers m too, because after one failed BN_CTX_get the later ones in the
    // frame fail as well. BN_mask_bits may return 0 for a number that is already short enough, so
    // 0 must not count as an error.
    bool ok = u && BN_copy(m, t) && BN_mask_bits(m, r_bits) >= 0 && BN_mul(m, m, n_prime, ctx) &&
              BN_mask_bits(m, r_bits) >= 0 && BN_mul(u, m, n, ctx) && BN_add(u, u, t) &&
              BN_rshift(out, u, r_bits);
    BN_CTX_end(ctx);
    return ok;
  }
  bool mul(BIGNUM* out, const BIGNUM* a, const BIGNUM* b) const {
    BN_CTX_start(ctx);
    BIGNUM* t = BN_CTX_get(ctx);
    bool ok = t && BN_mul(t, a, b, ctx) && redc(out, t);
    BN_CTX_end(ctx);
    return ok;
  }
  // Left to right over the exponent's bits; a^0 is R mod N, Montgomery's one.
  bool exp(BIGNUM* out, const BIGNUM* a, const BIGNUM* e) const {
    BN_CTX_start(ctx);
    BIGNUM* acc = BN_CTX_get(ctx);
    bool ok = acc != nullptr;
    if (ok && BN_is_zero(e)) {
      ok = BN_set_word(acc, 1) && BN_lshift(acc, acc, r_bits) && BN_nnmod(acc, acc, n, ctx);
    } else if (ok) {
      ok = BN_copy(acc, a) != nullptr;
      // The copy of a stands for the top set bit, so the loop starts one below it. For e = 5
      // (binary 101) acc goes a, a^2, a^4, a^5; for e = 1 the loop does not run.
      for (int i = BN_num_bits(e) - 2; ok && i >= 0; --i) {
        ok = mul(acc, acc, acc) && (!BN_is_bit_set(e, i) || mul(acc, acc, a));
      }
    }
    ok = ok && BN_copy(out, acc);
    BN_CTX_end(ctx);
    return ok;
  }
};

}  // namespace

Pke::Pke(Engine& engine) : engine_(engine), regs_(kLayout) {
  engine.attach(kWindowFirst, kWindowSize, this);
}

const Pke::Size* Pke::size() const {
  // Each row is the register value, the modulus width in words and the bits of R. R is wider than
  // the modulus (1280 bits against 1024 in the first row), which keeps 4N below R as redc needs. A
  // driver's R^2 constant must use this R: 2^2560 mod N for 0x307.
  static constexpr Size kSizes[] = {{0x307, 1024 / 32, 2560 / 2},
                                    {0x30F, 2048 / 32, 5120 / 2},
                                    {0x50F, 3072 / 32, 7168 / 2},
                                    {0x70F, 4096 / 32, 9216 / 2}};
  for (const Size& s : kSizes)
    if (s.value == regs_.get(kRegSize)) return &s;
  return nullptr;
}

uint32_t Pke::read(uint32_t offset) {
  if (offset == kRegCommand) {
    ++command_polls_;
    // Polling is what moves time on: a countdown of 5 gives five busy reads and then 0. The read
    // that reaches zero still answers busy.
    if (busy_left_ == 0) return 0;
    if (--busy_left_ == 0 && knobs_.never_finish)
      engine_.report_misuse("public-key engine: command never finished, ended by the safety valve");
    return kBusy;
  }
  if (regs_.find(offset)) return regs_.get(offset);
  if (offset >= kRegSlots && offset < kRegSlots + kSlots * kSlotStride && offset % 4 == 0) {
    // Offset 0x5244 gives rel 0x244, which is slot 1, word 1.
    uint32_t rel = offset - kRegSlots;
    if (rel % kSlotStride < kSlotWords * 4) return slots_[rel / kSlotStride][rel % kSlotStride / 4];
  }
  engine_.report_misuse("public-key engine: read of unknown register " + hex(offset));
  return 0;
}

void Pke::write(uint32_t offset, uint32_t value) {
  if (offset == kRegCommand) {
    run(value);
    return;
  }
  if (regs_.write(offset, value)) return;
  if (offset >= kRegSlots && offset < kRegSlots + kSlots * kSlotStride && offset % 4 == 0) {
    uint32_t rel = offset - kRegSlots;
    uint32_t s = rel / kSlotStride;
    if (rel % kSlotStride < kSlotWords * 4) {
      slots_[s][rel % kSlotStride / 4] = value;
      // Any single word sets the slot's flag again, so a driver has to clear the flags after the
      // last word it loads.
      regs_.set_bits(kRegLoadFlags, load_flag(s));
      return;
    }
  }
  engine_.report_misuse("public-key engine: write of unknown register " + hex(offset));
}

void Pke::run(uint32_t command) {
  const uint32_t operand = regs_.get(kRegOperand), parameter = regs_.get(kRegParameter);
  const uint32_t load_flags = regs_.get(kRegLoadFlags);
  // Logged before any check, so the list also holds commands that are refused or written while
  // busy.
  commands_.push_back({command, operand});
  if (busy_left_ != 0) {
    engine_.report_misuse("public-key engine: command " + hex(command) + " written while busy");
    return;
  }
  // The command always finishes (or is ended by the valve), also when it is refused below.
  busy_left_ = knobs_.never_finish ? kSafetyValvePolls : knobs_.busy_polls;

  const Size* sz = size();
  // 0x02030004 means sources 2 and 3 and destination 4; bits 8 to 15 must be zero.
  uint32_t a = operand >> 24, b = (operand >> 16) & 0xFF, dst = operand & 0xFF;
  std::string bad;
  // The first failed check names the fault, so a command yields at most one report here. The size
  // check has to come before compute, which dereferences sz.
  if (!sz)
    bad = "size " + hex(regs_.get(kRegSize));
  else if (parameter != kParameter)
    bad = "parameter " + hex(parameter);
  else if ((operand & 0xFF00) != 0 || a >= kSlots || b >= kSlots || dst >= kSlots)
    bad = "operand word " + hex(operand);
  else if (load_flags & (load_flag(kModulusSlot) | load_flag(kBaseSlot) | load_flag(kR2Slot)))
    bad = "load flags " + hex(load_flags) + " not cleared";
  else if (!compute(command, a, b, dst, *sz))
    bad = "command " + hex(command) + " with operand word " + hex(operand);
  if (!bad.empty()) engine_.report_misuse("public-key engine: " + bad);
}

BIGNUM* Pke::load(uint32_t s, const Size& sz, BN_CTX* ctx) const {
  std::vector<uint8_t> be(sz.words * 4);
  for (uint32_t w = 0; w < sz.words; ++w) {
    uint32_t v = slots_[s][w];
    // Slots keep the least significant word first, while BN_bin2bn wants big-endian bytes: with 32
    // words, word 0 lands in bytes 124 to 127.
    uint8_t* p = be.data() + be.size() - 4 * (w + 1);
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
  }
  // The number belongs to the caller's BN_CTX frame and is valid only until BN_CTX_end.
  BIGNUM* v = BN_CTX_get(ctx);
  return v && BN_bin2bn(be.data(), int(be.size()), v) ? v : nullptr;
}

void Pke::store(uint32_t s, const BIGNUM* v, const Size& sz) {
  std::vector<uint8_t> be(sz.words * 4);
  // A value too wide for the size (an unreduced product of a bad operand) keeps its low words.
  BIGNUM* low = BN_dup(v);
  if (low) BN_mask_bits(low, int(sz.words * 32));
  if (!low || BN_bn2binpad(low, be.data(), int(be.size())) < 0) be.assign(be.size(), 0);
  BN_free(low);
  // Clears the whole slot, so words above the current size do not survive from an earlier, larger
  // number.
  slots_[s].fill(0);
  for (uint32_t w = 0; w < sz.words; ++w) {
    const uint8_t* p = be.data() + be.size() - 4 * (w + 1);
    slots_[s][w] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
}

bool Pke::compute(uint32_t command, uint32_t a, uint32_t b, uint32_t dst, const Size& sz) {
  bool binary = command == kPkeCmdMontMul || command == kPkeCmdMontExp;
  bool unary = command == kPkeCmdFromMont || command == kPkeCmdReduce;
  // A one-source command must leave the second source field zero; anything else is refused before
  // a slot is touched.
  if (!(binary || (unary && b == 0))) return false;

  std::unique_ptr<BN_CTX, CtxFree> owner(BN_CTX_new());
  BN_CTX* ctx = owner.get();
  if (!ctx) return false;
  BN_CTX_start(ctx);
  const BIGNUM* n = load(kModulusSlot, sz, ctx);
  const BIGNUM* x = load(a, sz, ctx);
  const BIGNUM* y = load(b, sz, ctx);
  BIGNUM* r = BN_CTX_get(ctx);
  BIGNUM* n_prime = BN_CTX_get(ctx);
  BIGNUM* out = BN_CTX_get(ctx);
  bool ok = n && x && y && out;
  // R is a power of two, so N has an inverse mod R only when it is odd. An even or zero modulus
  // stores zero and counts as success, with no misuse report.
  if (ok && !BN_is_odd(n)) {
    BN_zero(out);  // no Montgomery arithmetic modulo an even number
  } else if (ok) {
    // N' = R - N^-1 mod R.
    ok = BN_set_word(r, 1) && BN_lshift(r, r, int(sz.r_bits)) && BN_mod_inverse(n_prime, n, r, ctx) &&
         BN_sub(n_prime, r, n_prime);
    Montgomery mont{ctx, n, n_prime, int(sz.r_bits)};
    if (ok) {
      switch (command) {
        case kPkeCmdMontMul:
          ok = mont.mul(out, x, y);
          break;
        case kPkeCmdMontExp:
          ok = mont.exp(out, x, y);
          break;
        case kPkeCmdFromMont:
          ok = mont.redc(out, x);
          break;
        // Only kPkeCmdReduce gets here, as the check at the top refused other values. It brings
        // the lazy result of the earlier steps into 0..N-1.
        default:
          ok = BN_nnmod(out, x, n, ctx);
          break;
      }
    }
  }
  // Storing last keeps the destination unchanged on failure and lets it be the same slot as a
  // source.
  if (ok) store(dst, out, sz);
  BN_CTX_end(ctx);
  return ok;
}

std::array<uint32_t, Pke::kSlotWords> Pke::slot(uint32_t s) const {
  auto lock = engine_.guard();
  return slots_.at(s);
}

std::vector<std::pair<uint32_t, uint32_t>> Pke::commands() const {
  auto lock = engine_.guard();
  return commands_;
}

void Pke::clear_commands() {
  auto lock = engine_.guard();
  commands_.clear();
}

// Returns the low len bytes of the slot, big-endian. Bytes beyond the slot's words stay zero, so
// len may exceed the slot size.
std::vector<uint8_t> Pke::slot_bytes(uint32_t s, size_t len) const {
  auto lock = engine_.guard();
  std::vector<uint8_t> be(len);
  for (size_t i = 0; i < len; ++i) {
    size_t from_end = len - 1 - i;
    if (from_end / 4 < kSlotWords) be[i] = uint8_t(slots_.at(s)[from_end / 4] >> (8 * (from_end % 4)));
  }
  return be;
}

}  // namespace hw::sss
