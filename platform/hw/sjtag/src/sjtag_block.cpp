#include "hw/sjtag/sjtag_block.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace hw::sjtag {

namespace {

constexpr size_t kSessionWords = kSessionDataSize / 4;
constexpr size_t kAnswerWords = kAnswerSize / 4;
constexpr size_t kUnlockHeadWords = kUnlockHeadSize / 4;
constexpr size_t kUnlockTailWords = (kUnlockSize - kUnlockHeadSize) / 4;
// The session data is 136 / 4 = 34 words, so its last word sits at 0x800 + 4 * 33 = 0x884. The
// unlock tail is also 34 words, which puts its last one at 0x950.
constexpr uint64_t kLastSessionWord = kRegSessionData + 4 * (kSessionWords - 1);
constexpr uint64_t kLastUnlockWord = kRegUnlockTail + 4 * (kUnlockTailWords - 1);

std::span<const hw::Register> layout() {
  // Static because the returned span only points into the vector; a local one would be gone by the
  // time the caller reads it.
  static const std::vector<hw::Register> regs = [] {
    // The entries ending in zeros are read-only to the driver: write() refuses them, and the model
    // fills them through set() instead.
    std::vector<hw::Register> r = {{kRegControl, "control"},
                                   {kRegIdentity0, "identity 0", 0, 0},
                                   {kRegIdentity1, "identity 1", 0, 0},
                                   {kRegStatusWord, "status word", 0, 0},
                                   {kRegConfig, "configuration"}};
    for (size_t i = 0; i < kUnlockHeadWords; ++i) r.push_back({kRegUnlockHead + 4 * i, "unlock data"});
    for (size_t i = 0; i < kSessionWords; ++i) r.push_back({kRegSessionData + 4 * i, "session data"});
    for (size_t i = 0; i < kAnswerWords; ++i) r.push_back({kRegAnswer + 4 * i, "answer", 0, 0});
    for (size_t i = 0; i < kUnlockTailWords; ++i) r.push_back({kRegUnlockTail + 4 * i, "unlock data"});
    return r;
  }();
  return regs;
}

// Appends the low byte of each word first, so 0x04030201 gives 01 02 03 04. It does not clear the
// output, which lets take_unlock_data() join two register groups.
void append_words(const hw::RegisterBank& regs, uint64_t first, size_t count, std::vector<uint8_t>* out) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t w = regs.get(first + 4 * i);
    for (int b = 0; b < 4; ++b) out->push_back(static_cast<uint8_t>(w >> (8 * b)));
  }
}

}  // namespace

Answer default_answer(std::span<const uint8_t, kSessionDataSize> session_data) {
  Answer out{};
  SHA512(session_data.data(), session_data.size(), out.data());
  return out;
}

SjtagBlock::SjtagBlock() : hw::Device("secure-JTAG block"), regs_(layout()), answer_fn_(default_answer) {}

uint64_t SjtagBlock::read(uint64_t offset, unsigned /*size*/) {
  if (offset == kRegControl) {
    if (withheld_reads_ > 0 && --withheld_reads_ == 0) {
      misuse(
          "control word read 0x%x %llu times while a step's bit is held back: the model sets an error "
          "code so that the driver stops",
          status_, static_cast<unsigned long long>(kSafetyValveReads));
      status_ |= kErrorMask;
    }
    return status_;
  }
  if (!regs_.find(offset)) {
    misuse("read of unknown register 0x%llx", static_cast<unsigned long long>(offset));
    return 0;
  }
  return regs_.get(offset);
}

void SjtagBlock::write(uint64_t offset, uint64_t value, unsigned /*size*/) {
  const hw::Register* reg = regs_.find(offset);
  if (!reg || reg->writable == 0) {
    misuse("write of 0x%llx to %s register 0x%llx", static_cast<unsigned long long>(value),
           reg ? "read-only" : "unknown", static_cast<unsigned long long>(offset));
    return;
  }
  if (offset == kRegControl) {
    command(static_cast<uint32_t>(value));
    return;
  }
  // The store comes before the two checks because the take functions read the data back from the
  // bank. In any other state a last word is stored and nothing more happens.
  regs_.write(offset, static_cast<uint32_t>(value));
  if (offset == kLastSessionWord && state() == State::awaiting_data) take_session_data();
  if (offset == kLastUnlockWord && state() == State::answer_ready) take_unlock_data();
}

void SjtagBlock::command(uint32_t value) {
  withheld_reads_ = 0;
  if (value == kCmdStart) {
    if (state() != State::idle && state() != State::ended) {
      misuse("session start in state %u", static_cast<unsigned>(state()));
      return;
    }
    status_ &= ~(kErrorMask | kDataReady | kAnswerReady | kUnlocked);
    set_state(State::awaiting_data);
    if (!step_fails(Step::start)) status_ |= kDataReady;
    return;
  }
  if (value == kCmdEnd) {
    if (state() != State::unlocked) misuse("session end in state %u", static_cast<unsigned>(state()));
    status_ &= ~(kErrorMask | kDataReady | kAnswerReady | kUnlocked);
    set_state(State::ended);
    ++sessions_ended_;
    return;
  }
  misuse("unknown control command 0x%x", value);
}

bool SjtagBlock::step_fails(Step step) {
  const StepKnob& knob = knobs_[static_cast<size_t>(step)];
  if (knob.outcome == Outcome::error) status_ |= (knob.error_code << kErrorShift) & kErrorMask;
  if (knob.outcome == Outcome::never_done) withheld_reads_ = kSafetyValveReads;
  return knob.outcome != Outcome::normal;
}

void SjtagBlock::take_session_data() {
  session_data_.clear();
  append_words(regs_, kRegSessionData, kSessionWords, &session_data_);
  // The bytes are recorded before the knob is asked, so a test can inspect them after a failed
  // step too. The state stays at 1 in that case.
  if (step_fails(Step::data)) return;
  Answer answer =
      answer_fn_(std::span<const uint8_t, kSessionDataSize>(session_data_.data(), kSessionDataSize));
  for (size_t i = 0; i < kAnswerWords; ++i) {
    uint32_t w = 0;
    // Packs bytes in the order append_words() unpacks them, so byte 0 lands in bits 7..0.
    for (int b = 0; b < 4; ++b) w |= static_cast<uint32_t>(answer[4 * i + b]) << (8 * b);
    regs_.set(kRegAnswer + 4 * i, w);
  }
  status_ &= ~kDataReady;
  status_ |= kAnswerReady;
  set_state(State::answer_ready);
}

void SjtagBlock::take_unlock_data() {
  unlock_data_.clear();
  append_words(regs_, kRegUnlockHead, kUnlockHeadWords, &unlock_data_);
  append_words(regs_, kRegUnlockTail, kUnlockTailWords, &unlock_data_);
  if (step_fails(Step::unlock)) return;
  // The comparison covers length as well as content. Until a test sets the expected data it is
  // empty, and the 152 bytes taken here cannot match it.
  if (unlock_data_ != expected_unlock_) {
    status_ |= 1u << kErrorShift;
    return;
  }
  status_ |= kUnlocked;
  set_state(State::unlocked);
}

void SjtagBlock::set_state(State s) {
  status_ = (status_ & ~kStateMask) | (static_cast<uint32_t>(s) << kStateShift);
}

void SjtagBlock::set_identity(uint32_t word0, uint32_t word1) {
  auto lock = guard();
  regs_.set(kRegIdentity0, word0);
  regs_.set(kRegIdentity1, word1);
}

void SjtagBlock::set_status_word(uint32_t value) {
  auto lock = guard();
  regs_.set(kRegStatusWord, value);
}

void SjtagBlock::set_answer_fn(AnswerFn fn) {
  auto lock = guard();
  answer_fn_ = std::move(fn);
}

void SjtagBlock::set_expected_unlock(std::span<const uint8_t> unlock_data) {
  auto lock = guard();
  expected_unlock_.assign(unlock_data.begin(), unlock_data.end());
}

void SjtagBlock::set_step(Step step, StepKnob knob) {
  auto lock = guard();
  knobs_[static_cast<size_t>(step)] = knob;
}

void SjtagBlock::force_state(State s) {
  auto lock = guard();
  // Just the status word is rebuilt, which also drops an error code. Registers, knobs, recorded
  // data and the session count keep their values.
  status_ = 0;
  set_state(s);
  if (s == State::awaiting_data) status_ |= kDataReady;
  if (s == State::answer_ready || s == State::unlocked) status_ |= kAnswerReady;
  if (s == State::unlocked) status_ |= kUnlocked;
}

State SjtagBlock::state() const {
  return static_cast<State>((status_ & kStateMask) >> kStateShift);
}

uint32_t SjtagBlock::control() const {
  auto lock = guard();
  return status_;
}

std::vector<uint8_t> SjtagBlock::session_data() const {
  auto lock = guard();
  return session_data_;
}

std::vector<uint8_t> SjtagBlock::unlock_data() const {
  auto lock = guard();
  return unlock_data_;
}

uint32_t SjtagBlock::sessions_ended() const {
  auto lock = guard();
  return sessions_ended_;
}

}  // namespace hw::sjtag
