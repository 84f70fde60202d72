#pragma once

// Model of the security core's secure-JTAG block (4 KiB window).
//
// Registers (32-bit words):
//   0x004 control and status. Writes are commands: 1 starts a session step, 2 ends the session;
//         any other value is a misuse. Reads: bits 16-18 the block's state, bits 20-22 an error
//         code (non-zero: the block failed), bit 6 ready for the session data, bit 7 answer ready,
//         bit 8 unlocked.
//   0x008, 0x00C identity words (set by the test); 0x020 a status word (set by the test).
//   0x010-0x01C the first 16 bytes of the unlock data.
//   0x200 configuration word, plain storage.
//   0x800-0x884 session data (136 bytes); 0x888-0x8C4 the block's answer (64 bytes, read-only);
//   0x8CC-0x950 the other 136 bytes of the unlock data.
// Data bytes sit in the words little-endian (byte 0 of a group in bits 7..0 of its first word).
//
// States and when the model raises its bits:
//   0 idle (after reset), 5 ended: a start (write 1) moves to 1 and raises bit 6 at once.
//   1 waiting for the session data: the write of the last data word (0x884) takes the 136 bytes,
//     computes the answer with the answer function, stores it at 0x888, clears bit 6, raises bit 7
//     and moves to 2.
//   2 answer ready: the write of the last unlock word (0x950) takes the 152 unlock bytes (0x010-
//     0x01C, then 0x8CC-0x950) and compares them with the expected unlock data: equal raises bit 8
//     and moves to 3 (bit 7 stays set); different sets error code 1 in bits 20-22 and stays in 2.
//   3 unlocked: an end (write 2) clears bits 6 to 8 and the error code and moves to 5.
// A start in state 1, 2 or 3, or an end in a state other than 3, is a misuse (the driver checks
// the state first). An end in any state still ends the session.
// Knobs make a step never raise its bit (the driver's bounded wait then times out) or fail with an
// error code instead. While a knob holds a step's bit back, the control word has a safety valve:
// kSafetyValveReads reads record a misuse and set error code 7, so that a driver whose bounded wait
// sees no clock moving stops instead of spinning for ever (reads of a block that owes the driver
// nothing never trip it). The write log is the device trace.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "hw/mmio.h"
#include "hw/regs.h"

namespace hw::sjtag {

inline constexpr uint64_t kWindowSize = 0x1000;

inline constexpr uint64_t kRegControl = 0x004;
inline constexpr uint64_t kRegIdentity0 = 0x008;
inline constexpr uint64_t kRegIdentity1 = 0x00C;
inline constexpr uint64_t kRegUnlockHead = 0x010;
inline constexpr uint64_t kRegStatusWord = 0x020;
inline constexpr uint64_t kRegConfig = 0x200;
inline constexpr uint64_t kRegSessionData = 0x800;
inline constexpr uint64_t kRegAnswer = 0x888;
inline constexpr uint64_t kRegUnlockTail = 0x8CC;

inline constexpr size_t kSessionDataSize = 136;
inline constexpr size_t kAnswerSize = 64;
inline constexpr size_t kUnlockHeadSize = 16;
inline constexpr size_t kUnlockSize = 152;

inline constexpr uint32_t kCmdStart = 1;
inline constexpr uint32_t kCmdEnd = 2;

inline constexpr uint32_t kDataReady = 1u << 6;
inline constexpr uint32_t kAnswerReady = 1u << 7;
inline constexpr uint32_t kUnlocked = 1u << 8;
inline constexpr unsigned kStateShift = 16;
inline constexpr uint32_t kStateMask = 0x7u << kStateShift;
inline constexpr unsigned kErrorShift = 20;
inline constexpr uint32_t kErrorMask = 0x7u << kErrorShift;
inline constexpr uint64_t kSafetyValveReads = 1u << 16;

enum class State : uint32_t { idle = 0, awaiting_data = 1, answer_ready = 2, unlocked = 3, ended = 5 };

using Answer = std::array<uint8_t, kAnswerSize>;
using AnswerFn = std::function<Answer(std::span<const uint8_t, kSessionDataSize>)>;

// The answer a fresh model gives: SHA-512 of the session data.
Answer default_answer(std::span<const uint8_t, kSessionDataSize> session_data);

class SjtagBlock : public hw::Device {
 public:
  // How one step of the block ends.
  enum class Step : uint8_t { start, data, unlock };
  enum class Outcome : uint8_t {
    normal,
    never_done,  // the step's bit is never raised
    error,       // the step sets the knob's error code instead
  };
  struct StepKnob {
    Outcome outcome = Outcome::normal;
    uint32_t error_code = 1;
  };

  SjtagBlock();

  uint64_t read(uint64_t offset, unsigned size) override;
  void write(uint64_t offset, uint64_t value, unsigned size) override;

  // Test set-up.
  void set_identity(uint32_t word0, uint32_t word1);
  void set_status_word(uint32_t value);
  void set_answer_fn(AnswerFn fn);
  void set_expected_unlock(std::span<const uint8_t> unlock_data);
  void set_step(Step step, StepKnob knob);
  // Puts the block in a state as if a session had got there (the bits of that state are set).
  void force_state(State state);

  // Observations.
  State state() const;
  uint32_t control() const;
  std::vector<uint8_t> session_data() const;  // as last taken by the block
  std::vector<uint8_t> unlock_data() const;   // as last taken by the block
  uint32_t sessions_ended() const;

 private:
  void command(uint32_t value);
  void take_session_data();
  void take_unlock_data();
  bool step_fails(Step step);
  void set_state(State state);

  hw::RegisterBank regs_;
  AnswerFn answer_fn_;
  std::vector<uint8_t> expected_unlock_;
  std::array<StepKnob, 3> knobs_{};
  uint32_t status_ = 0;          // the read side of the control word
  uint64_t withheld_reads_ = 0;  // reads left before the safety valve, while a step's bit is held back
  std::vector<uint8_t> session_data_, unlock_data_;
  uint32_t sessions_ended_ = 0;
};

}  // namespace hw::sjtag
