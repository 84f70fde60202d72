/*
 * Models a big-number accelerator behind registers. A driver loads operands into slots, sets the
 * control, format, operand and slot-map words, arms the unit and writes a command; write() passes
 * that to run(), and execute() checks the preconditions and computes the result at once with
 * OpenSSL. The time an operation takes exists only as a count of busy reads, which read() works
 * off as the driver polls the command register. Refused operations are logged and reported through
 * the misuse callback. PkaWindow puts the unit behind a device and forwards the offsets it owns.
 */
#include "hw/qor_sss/pka.h"

#include <openssl/bn.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "model_text.h"

namespace hw::qor_sss {

namespace {

// Montgomery constant R = 2^r_bits of a control word; 0 for an unknown word.
uint32_t r_bits_of(uint32_t control) {
  // Both widths are whole 32-bit words, 9 and 14. A 0 makes write() report the control word and
  // execute() refuse to run with it.
  switch (control) {
    case 0x700:
      return 288;
    case 0x501:
      return 448;
    default:
      return 0;
  }
}

using Slot = std::array<uint32_t, Pka::kSlotWords>;

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Arithmetic of one operation: every number is a BIGNUM of the context's frame.
class Arith {
 public:
  Arith() : owner_(BN_CTX_new()), ctx_(owner_.get()) {
    if (ctx_) BN_CTX_start(ctx_);
  }
  // Closes the frame before the members are destroyed, while owner_ still keeps the context alive.
  ~Arith() {
    if (ctx_) BN_CTX_end(ctx_);
  }
  Arith(const Arith&) = delete;
  Arith& operator=(const Arith&) = delete;

  BN_CTX* ctx() const { return ctx_; }
  // A fresh number of the frame (null when out of memory; every use below tolerates null).
  BIGNUM* get() { return ctx_ ? BN_CTX_get(ctx_) : nullptr; }
  // Slot words run from least to most significant while OpenSSL reads big-endian bytes, so word 0
  // lands in the last four bytes of the buffer.
  BIGNUM* from_slot(const Slot& words) {
    uint8_t be[Pka::kSlotWords * 4];
    for (uint32_t w = 0; w < Pka::kSlotWords; ++w) {
      uint8_t* p = be + sizeof be - 4 * (w + 1);
      p[0] = uint8_t(words[w] >> 24), p[1] = uint8_t(words[w] >> 16), p[2] = uint8_t(words[w] >> 8);
      p[3] = uint8_t(words[w]);
    }
    BIGNUM* v = get();
    return v && BN_bin2bn(be, sizeof be, v) ? v : nullptr;
  }

 private:
  // Must be declared before ctx_, which is initialised from it.
  std::unique_ptr<BN_CTX, CtxFree> owner_;
  BN_CTX* ctx_;
};

// Pads with leading zeros, so every word of the slot gets a value; a number wider than the slot
// gives false.
bool to_slot(const BIGNUM* v, Slot& out) {
  uint8_t be[Pka::kSlotWords * 4];
  if (BN_bn2binpad(v, be, sizeof be) < 0) return false;
  for (uint32_t w = 0; w < Pka::kSlotWords; ++w) {
    const uint8_t* p = be + sizeof be - 4 * (w + 1);
    out[w] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  return true;
}

// Jacobian points over GF(p) on y^2 = x^3 - 3x + b (b is never needed); Z = 0 is infinity.
struct Point {
  // The affine coordinates are X / Z^2 and Y / Z^3. The pointers belong to the Arith frame, so
  // copying the struct shares the numbers; Curve::copy() copies the values.
  BIGNUM* x;
  BIGNUM* y;
  BIGNUM* z;
};

// Group law modulo p. Coordinates must already lie in [0, p), because add() and sub() use the
// quick OpenSSL forms that correct by at most one p. Methods return false for a failed OpenSSL
// call, not for a result at infinity.
class Curve {
 public:
  Curve(Arith& arith, const BIGNUM* p) : a_(arith), p_(p) {}

  // Takes numbers from the frame that is open at the call, so a point made inside an inner frame
  // would be lost when that frame ends.
  bool point(Point& pt) {
    pt = {a_.get(), a_.get(), a_.get()};
    return pt.z != nullptr;
  }
  bool copy(Point& to, const Point& from) {
    return BN_copy(to.x, from.x) && BN_copy(to.y, from.y) && BN_copy(to.z, from.z);
  }
  bool infinity(Point& pt) {
    BN_zero(pt.z);
    return BN_one(pt.x) && BN_one(pt.y);
  }

  // out = 2 * pt (dbl-2001-b for a = -3); a point with Y = 0 doubles to infinity through Z3 = 2YZ.
  bool dbl(Point& out, const Point& pt) {
    if (BN_is_zero(pt.z)) return infinity(out);
    // The inner frame returns the temporaries after each doubling; otherwise a long scalar would
    // pile them up in the context.
    BN_CTX_start(a_.ctx());
    BIGNUM *delta = t(), *gamma = t(), *beta = t(), *alpha = t(), *u = t(), *v = t();
    // out may be pt, as in dual_mul(): each input coordinate is read for the last time before the
    // output that replaces it is written.
    bool ok = v && sqr(delta, pt.z) && sqr(gamma, pt.y) && mul(beta, pt.x, gamma) && sub(u, pt.x, delta) &&
              add(v, pt.x, delta) && mul(alpha, u, v) && add(u, alpha, alpha) &&
              add(alpha, alpha, u) &&  // alpha = 3 (X - delta)(X + delta)
              add(u, pt.y, pt.z) && sqr(u, u) && sub(u, u, gamma) && sub(out.z, u, delta) &&
              add(beta, beta, beta) && add(beta, beta, beta) &&           // beta = 4 X gamma
              sqr(u, alpha) && sub(u, u, beta) && sub(out.x, u, beta) &&  // X3 = alpha^2 - 8 X gamma
              sub(u, beta, out.x) && mul(u, alpha, u) && sqr(v, gamma) && add(v, v, v) && add(v, v, v) &&
              add(v, v, v) && sub(out.y, u, v);
    BN_CTX_end(a_.ctx());
    return ok;
  }

  // out = p1 + p2 for every pair: infinity on either side, equal points, inverse points.
  bool add_points(Point& out, const Point& p1, const Point& p2) {
    if (BN_is_zero(p1.z)) return copy(out, p2);
    if (BN_is_zero(p2.z)) return copy(out, p1);
    BN_CTX_start(a_.ctx());
    BIGNUM *z1z1 = t(), *z2z2 = t(), *u1 = t(), *u2 = t(), *s1 = t(), *s2 = t(), *h = t(), *r = t(),
           *hh = t(), *z3 = t();
    // Results go to out only at the end, so out may be p1 or p2. u and s are the coordinates
    // brought to a common Z, and h and r are their differences.
    bool ok = z3 && sqr(z1z1, p1.z) && sqr(z2z2, p2.z) && mul(u1, p1.x, z2z2) && mul(u2, p2.x, z1z1) &&
              mul(s1, p1.y, p2.z) && mul(s1, s1, z2z2) && mul(s2, p2.y, p1.z) && mul(s2, s2, z1z1) &&
              sub(h, u2, u1) && sub(r, s2, s1);
    // H = 0 means equal affine X. The general formula would then give Z3 = Z1 Z2 H = 0, which is
    // right for inverse points but wrong for equal ones, so those are doubled.
    if (ok && BN_is_zero(h)) {
      ok = BN_is_zero(r) ? dbl(out, p1) : infinity(out);
    } else if (ok) {
      // hh = H^2, u2 = V = U1 H^2, h3 (in z1z1) = H^3.
      ok = sqr(hh, h) && mul(u2, u1, hh) && mul(z1z1, h, hh) && mul(z3, p1.z, p2.z) && mul(z3, z3, h) &&
           sqr(z2z2, r) && sub(z2z2, z2z2, z1z1) && sub(z2z2, z2z2, u2) && sub(z2z2, z2z2, u2) &&
           sub(u1, u2, z2z2) && mul(u1, r, u1) && mul(s1, s1, z1z1) && sub(out.y, u1, s1) &&
           BN_copy(out.x, z2z2) && BN_copy(out.z, z3);
    }
    BN_CTX_end(a_.ctx());
    return ok;
  }

  // k1 * p1 + k2 * p2, both at once (Shamir's trick).
  bool dual_mul(Point& out, const BIGNUM* k1, const Point& p1, const BIGNUM* k2, const Point& p2) {
    // One doubling per bit serves both scalars, and p1 + p2 is prepared once so that a bit set in
    // both costs a single addition.
    Point both, acc;
    if (!point(both) || !point(acc) || !add_points(both, p1, p2) || !infinity(acc)) return false;
    const Point* table[4] = {nullptr, &p1, &p2, &both};
    // Starts at the top bit of the longer scalar. If both are 0 the loop does not run and the
    // result is infinity.
    for (int i = std::max(BN_num_bits(k1), BN_num_bits(k2)) - 1; i >= 0; --i) {
      if (!dbl(acc, acc)) return false;
      // For k1 = 5 and k2 = 3 the picks are 1, 2, 3, and acc goes through p1, 2 p1 + p2 and 5 p1 +
      // 3 p2.
      int pick = (BN_is_bit_set(k1, i) ? 1 : 0) | (BN_is_bit_set(k2, i) ? 2 : 0);
      if (pick && !add_points(acc, acc, *table[pick])) return false;
    }
    return copy(out, acc);
  }

  // The affine X of a point, 0 for infinity (and for a Z without inverse, which only a composite
  // modulus can give).
  bool affine_x(BIGNUM* out, const Point& pt) {
    BN_zero(out);
    if (BN_is_zero(pt.z)) return true;
    BN_CTX_start(a_.ctx());
    BIGNUM* zinv = t();
    bool ok = zinv != nullptr;
    // A missing inverse is not an error: out keeps the 0 set above and the method still returns
    // true.
    if (ok && BN_mod_inverse(zinv, pt.z, p_, a_.ctx())) {
      ok = sqr(zinv, zinv) && mul(out, pt.x, zinv);
    }
    BN_CTX_end(a_.ctx());
    return ok;
  }

 private:
  BIGNUM* t() { return BN_CTX_get(a_.ctx()); }
  bool mul(BIGNUM* r, const BIGNUM* x, const BIGNUM* y) { return BN_mod_mul(r, x, y, p_, a_.ctx()); }
  bool sqr(BIGNUM* r, const BIGNUM* x) { return BN_mod_sqr(r, x, p_, a_.ctx()); }
  bool add(BIGNUM* r, const BIGNUM* x, const BIGNUM* y) { return BN_mod_add_quick(r, x, y, p_); }
  bool sub(BIGNUM* r, const BIGNUM* x, const BIGNUM* y) { return BN_mod_sub_quick(r, x, y, p_); }

  Arith& a_;
  const BIGNUM* p_;
};

}  // namespace

Pka::Pka(const hw::Device& owner, std::function<void(const std::string&)> misuse)
    : owner_(owner), misuse_(std::move(misuse)) {}

// Claims whole ranges. Offsets inside them that match no register or aligned slot word are still
// reported by read() and write().
bool Pka::owns(uint32_t offset) {
  return offset == kRegOpArm || (offset >= kRegControl && offset <= kRegDualMulSetup) ||
         (offset >= kRegSlots && offset < kRegSlots + kSlots * kSlotStride);
}

uint32_t Pka::read(uint32_t offset) {
  switch (offset) {
    case kRegCommand:
      ++command_polls_;
      // Each poll while busy takes one off and returns 1, so a count of 2 reads as 1, 1, 0.
      if (busy_left_ == 0) return 0;
      // Even with never_finish the count is finite, so a driver that polls without a limit gets
      // out, and the misuse report marks it.
      if (--busy_left_ == 0 && knobs_.never_finish)
        misuse_("PKA: operation never finished, ended by the safety valve");
      return 1;
    case kRegControl:
      return control_;
    case kRegOperand:
      return operand_;
    case kRegFormat:
      return format_;
    case kRegSlotMap:
      return slot_map_;
    default:
      break;
  }
  if (offset >= kRegSlots && offset < kRegSlots + kSlots * kSlotStride && offset % 4 == 0 &&
      (offset - kRegSlots) % kSlotStride < kSlotWords * 4) {
    uint32_t rel = offset - kRegSlots;
    return slots_[rel / kSlotStride][rel % kSlotStride / 4];
  }
  misuse_("PKA: read of " + hex(offset));
  return 0;
}

void Pka::write(uint32_t offset, uint32_t value) {
  // Nothing is stored while an operation runs. A command written then is still logged, with ran
  // left false.
  if (busy_left_ != 0) {
    if (offset == kRegCommand) {
      operations_.push_back({value, operand_, false});
      misuse_("PKA: command " + hex(value) + " written while an operation runs");
    } else {
      misuse_("PKA: write of " + hex(offset) + " while an operation runs");
    }
    return;
  }
  switch (offset) {
    case kRegOpArm:
      if (value == 1)
        armed_ = true;
      else
        misuse_("PKA: " + hex(value) + " written to 0x000C");
      return;
    case kRegControl:
      control_ = value;
      // Any control write, even of the same value, drops the derived constants, so the next
      // operation has to carry the rederive bit.
      derived_.valid = false;
      if (r_bits_of(value) == 0) misuse_("PKA: unknown control word " + hex(value));
      return;
    case kRegCommand:
      run(value);
      return;
    case kRegOperand:
      operand_ = value;
      return;
    case kRegFormat:
      format_ = value;
      return;
    case kRegSlotMap:
      slot_map_ = value;
      return;
    case kRegDualMulSetup:
      if (value == 0)
        dual_mul_ready_ = true;
      else
        misuse_("PKA: " + hex(value) + " written to 0x4018");
      return;
    default:
      break;
  }
  if (offset >= kRegSlots && offset < kRegSlots + kSlots * kSlotStride && offset % 4 == 0 &&
      (offset - kRegSlots) % kSlotStride < kSlotWords * 4) {
    uint32_t rel = offset - kRegSlots;
    slots_[rel / kSlotStride][rel % kSlotStride / 4] = value;
    // Loading any word marks the whole slot, slot 3 as 0x8. execute() refuses to read a marked
    // slot, so the driver must write the slot map after loading its operands.
    slot_map_ |= 1u << (rel / kSlotStride);
    return;
  }
  misuse_("PKA: write of " + hex(offset));
}

// Computes immediately and only then lets time pass: slots read during the busy phase already show
// the result.
void Pka::run(uint32_t command) {
  operations_.push_back({command, operand_, false});
  // The operation keeps the busy bit for its time, also when it is refused.
  busy_left_ = knobs_.never_finish ? kSafetyValvePolls : knobs_.busy_polls;
  std::string refused = execute(command);
  // Both preparations last for one command and are used up by a refused one too.
  armed_ = false;
  dual_mul_ready_ = false;
  if (refused.empty())
    operations_.back().ran = true;
  else
    misuse_("PKA: command " + hex(command) + ", operand word " + hex(operand_) + ": " + refused);
}

// Returns an empty string on success, otherwise the reason for refusal. The result slot is written
// as the very last step, so a refusal changes no slot.
std::string Pka::execute(uint32_t command) {
  if (!armed_) return "1 not written to 0x000C before the operation";
  // Masks out the operation code in bits 8 to 15 and the optional rederive bit; what is left must
  // be exactly the start value.
  if ((command & ~0xFF00u & ~kCommandRederive) != kCommandStart) return "bad command word";
  if (format_ != kFormatWord) return "format word " + hex(format_);
  const uint32_t code = (command >> 8) & 0xFF;
  // One byte per slot number: 0x01020304 means A = 1, B = 2, modulus = 3 and destination = 4.
  const uint32_t a = operand_ >> 24, b = (operand_ >> 16) & 0xFF, m = (operand_ >> 8) & 0xFF,
                 d = operand_ & 0xFF;
  if (a >= kSlots || b >= kSlots || m >= kSlots || d >= kSlots) return "slot out of range";
  const uint32_t r_bits = r_bits_of(control_);
  if (r_bits == 0) return "control word " + hex(control_);

  // Collects the slots whose map bits must be clear. The destination is not among them, and
  // storing a result leaves the map alone.
  std::vector<uint32_t> reads{a, m};
  switch (code) {
    case kOpMontMul:
    case kOpExp:
      reads.push_back(b);
      break;
    case kOpFromMont:
      if (b != 0) return "operand B must be 0";
      break;
    case kOpReduce:
      if (b != m) return "operand B must be the modulus slot";
      break;
    case kOpDualMul:
      if (!dual_mul_ready_) return "0 not written to 0x4018 before the dual multiplication";
      // A point operand takes three slots in a row: the scalar, then X, then Y.
      if (a + 2 >= kSlots || b + 2 >= kSlots) return "point slots out of range";
      reads.insert(reads.end(), {a + 1, a + 2, b, b + 1, b + 2});
      break;
    default:
      return "unknown operation code";
  }
  for (uint32_t s : reads)
    if (slot_map_ & (1u << s)) return "slot " + std::to_string(s) + " read while its bit in 0x4010 is set";

  if (command & kCommandRederive) {
    derived_ = {true, m, slots_[m], r_bits};
  } else if (!derived_.valid) {
    return "no modulus constants derived since the control word (0x10 missing)";
  }
  // With the knob set, the modulus and width saved at the last derivation are used even if the
  // slot or control word has changed since. Otherwise derived_ matters only through its valid
  // flag.
  const bool stale = knobs_.stale_modulus;
  const Slot& modulus = stale ? derived_.modulus : slots_[m];
  const uint32_t rb = stale ? derived_.r_bits : r_bits;

  Arith ar;
  BIGNUM* n = ar.from_slot(modulus);
  BIGNUM* x = ar.from_slot(slots_[a]);
  BIGNUM* y = ar.from_slot(slots_[b]);
  BIGNUM *r = ar.get(), *rinv = ar.get(), *out = ar.get(), *tmp = ar.get();
  if (!n || !x || !y || !tmp) return "out of memory";
  // R is a power of two and has an inverse only for an odd modulus; modulo 1 every result would be
  // 0.
  if (!BN_is_odd(n) || BN_is_one(n)) return "modulus " + std::string(BN_is_odd(n) ? "1" : "even");
  BN_CTX* ctx = ar.ctx();
  bool ok = BN_set_bit(r, int(rb)) && BN_mod_inverse(rinv, r, n, ctx);
  switch (code) {
    // Toy values n = 5 and R = 8 give R^-1 = 2. The numbers 3 and 4 are held as 4 and 2, and 4 * 2
    // * 2 = 16 gives 1, which is 3 * 4 * 8 mod 5.
    case kOpMontMul:
      ok = ok && BN_mod_mul(out, x, y, n, ctx) && BN_mod_mul(out, out, rinv, n, ctx);
      break;
    case kOpFromMont:
      ok = ok && BN_mod_mul(out, x, rinv, n, ctx);
      break;
    case kOpReduce:
      ok = ok && BN_nnmod(out, x, n, ctx);
      break;
    case kOpExp:  // (x R^-1)^y, back into the domain
      ok = ok && BN_mod_mul(tmp, x, rinv, n, ctx) && BN_mod_exp(out, tmp, y, n, ctx) &&
           BN_mod_mul(out, out, r, n, ctx);
      break;
    // Other codes were refused in the first switch, so only the dual multiplication gets here.
    default: {  // kOpDualMul
      Curve curve(ar, n);
      Point p1, p2, sum;
      BIGNUM* k2 = y;
      ok = ok && curve.point(p1) && curve.point(p2) && curve.point(sum);
      // Slots hold coordinates in Montgomery form; they are taken out of it here, and X of the sum
      // is put back by the factor R. The scalars are used as they stand.
      auto affine = [&](Point& pt, uint32_t slot) {
        BIGNUM* px = ar.from_slot(slots_[slot]);
        BIGNUM* py = ar.from_slot(slots_[slot + 1]);
        return px && py && BN_mod_mul(pt.x, px, rinv, n, ctx) && BN_mod_mul(pt.y, py, rinv, n, ctx) &&
               BN_one(pt.z);
      };
      ok = ok && affine(p1, a + 1) && affine(p2, b + 1) && curve.dual_mul(sum, x, p1, k2, p2) &&
           curve.affine_x(tmp, sum) && BN_mod_mul(out, tmp, r, n, ctx);
      break;
    }
  }
  if (!ok) return "arithmetic failed";
  // Adds n once where the sum stays below R. With n = 5 and R = 8, a result of 1 becomes 6, but 4
  // stays because 9 would not fit. kOpReduce is exempt and gives the value below n.
  if (knobs_.lazy_reduction && code != kOpReduce) {
    // Left unreduced, as far as the width R allows.
    if (!BN_add(tmp, out, n)) return "out of memory";
    if (BN_cmp(tmp, r) < 0) std::swap(out, tmp);
  }
  Slot result{};
  if (!to_slot(out, result)) return "result wider than a slot";
  // The operands were copied into BIGNUMs, so the destination may be one of the operand slots.
  slots_[d] = result;
  return {};
}

// Makes the unit look busy for the given number of polls without an operation. Takes the owner's
// guard itself, which read() and write() do not.
void Pka::hold_busy(uint64_t reads) {
  auto lock = owner_.guard();
  busy_left_ = reads;
}

// Big-endian view of the low len bytes. For len = 32 the last byte is the low byte of word 0 and
// the first is the top byte of word 7; positions beyond the slot stay 0.
std::vector<uint8_t> Pka::slot_bytes(uint32_t slot, size_t len) const {
  auto lock = owner_.guard();
  std::vector<uint8_t> be(len);
  for (size_t i = 0; i < len; ++i) {
    size_t from_end = len - 1 - i;
    if (from_end / 4 < kSlotWords) be[i] = uint8_t(slots_.at(slot)[from_end / 4] >> (8 * (from_end % 4)));
  }
  return be;
}

std::vector<Pka::Operation> Pka::operations() const {
  auto lock = owner_.guard();
  return operations_;
}

void Pka::clear_operations() {
  auto lock = owner_.guard();
  operations_.clear();
}

// Counts every read of the command register, including those that found the unit idle.
uint64_t Pka::command_polls() const {
  auto lock = owner_.guard();
  return command_polls_;
}

// The message goes through "%s" so that a percent sign in it is not taken as a format.
PkaWindow::PkaWindow()
    : hw::Device("pka"), pka(*this, [this](const std::string& m) { misuse("%s", m.c_str()); }) {}

uint64_t PkaWindow::read(uint64_t offset, unsigned) {
  if (Pka::owns(uint32_t(offset))) return pka.read(uint32_t(offset));
  misuse("read of 0x%llx, outside the PKA", static_cast<unsigned long long>(offset));
  return 0;
}

void PkaWindow::write(uint64_t offset, uint64_t value, unsigned) {
  if (Pka::owns(uint32_t(offset)))
    pka.write(uint32_t(offset), uint32_t(value));
  else
    misuse("write of 0x%llx, outside the PKA", static_cast<unsigned long long>(offset));
}

}  // namespace hw::qor_sss
