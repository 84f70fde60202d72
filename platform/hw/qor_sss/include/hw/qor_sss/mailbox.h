#pragma once

// Model of the security core's SSS firmware mailbox (I/O region 200 of qor_keyforge, 0x3000 bytes).
// Offsets are from the block's base; only aligned 32-bit accesses are taken.
//
// Registers:
//   0x0000  status (read): bit 0 busy while a command runs
//   0x0034  interrupt enable (write 1)
//   0x0038  interrupt disable (write 1)
//   0x003C  interrupt clear (write 1): drops the pending completion
//   0x2000 ... 0x2FFC  the window, word i at 0x2000 + 4 * i. Words 0 to 3 are the command word
//           (writing word 0 runs the command) and parameters 1 to 3; after a command word 0 reads
//           the completion status (0xA1 success, kStatusFailed failure), word 1 the error word of a
//           failure, word 2 the result length of a success. Data normally starts at word 4.
// Window bytes are in memory order (each word little-endian), so a word-wise copy by the driver is
// a byte copy. A command writes only the words of its results: every other word stays as it was,
// inputs and keys included.
//
// Interrupt line "sss_mb_irq": a finished command leaves a completion pending; the line is raised
// while a completion is pending and the interrupt is enabled.
//
// Firmware commands are registered by command word (add_command). The firmware modules of this
// model (hash_firmware.h, aes_firmware.h, ...) each register their commands at construction and
// keep their own multi-command state. A command word nobody registered fails with
// kErrUnknownCommand. Error words of the model's own (the firmware's real values are not public):
//   kErrUnknownCommand  no such command word
//   kErrSequence        a command out of sequence: an update or finish without a start, a chunk of
//                       the wrong size, an update where only the finish may come
//   kErrBadParameter    a parameter word or window field out of the command's range
//   kErrDma             a DMA read outside prepared or registered memory (also a recorded fault)
// The first three are driver misuse, also recorded as a model fault.
//
// Knobs (hw::Device::guard() while the driver may run):
//   busy_reads          the next n reads of the status register show busy (the idle spin before a
//                       command)
//   busy_after_command  after each command the status shows busy for n reads, the completion already
//                       signalled (a polling driver spins; an interrupt-driven one finds busy set)
//   never_complete      commands stay busy forever: no completion status, no interrupt
//   no_interrupt        commands complete but never raise the line
//   fail_command()      answers chosen commands with an error word instead of running them; the
//                       word may be 0 (a failure status that names no error)
// A driver's spin on the busy bit meets a safety valve: after kSafetyValveReads busy reads in a row
// the model records a fault and shows idle, so a faulty driver fails its test instead of hanging.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hw/irq.h"
#include "hw/mmio.h"

namespace hw::qor_sss {

inline constexpr size_t kMailboxSize = 0x3000;
inline constexpr const char* kMailboxIrqName = "sss_mb_irq";

inline constexpr uint32_t kMbStatus = 0x0000;
inline constexpr uint32_t kMbIrqEnable = 0x0034;
inline constexpr uint32_t kMbIrqDisable = 0x0038;
inline constexpr uint32_t kMbIrqClear = 0x003C;
inline constexpr uint32_t kMbWindow = 0x2000;
inline constexpr uint32_t kMbWindowWords = (kMailboxSize - kMbWindow) / 4;
inline constexpr uint32_t kMbStatusBusy = 0x1;

inline constexpr uint32_t kStatusSuccess = 0xA1;
inline constexpr uint32_t kStatusFailed = 0xA2;

inline constexpr uint32_t kErrUnknownCommand = 0x0001000F;
inline constexpr uint32_t kErrSequence = 0x0002000F;
inline constexpr uint32_t kErrBadParameter = 0x0003000F;
inline constexpr uint32_t kErrDma = 0x0004000F;

class Mailbox;

// What a firmware command sees while it runs: its parameters and the window.
class FirmwareCall {
 public:
  uint32_t command() const { return command_; }
  uint32_t param(unsigned n) const;  // parameter 1, 2 or 3
  uint32_t word(uint32_t index) const;
  void set_word(uint32_t index, uint32_t value);
  // `len` bytes from window word `index` on; the tail of a partial last word is ignored.
  std::vector<uint8_t> bytes(uint32_t index, size_t len) const;
  // Writes `len` bytes from word `index` on; a partial last word is padded with zero bytes.
  void put_bytes(uint32_t index, const uint8_t* data, size_t len);
  // Records a driver's misuse of this command as a model fault.
  void misuse(const std::string& what) const;

 private:
  friend class Mailbox;
  FirmwareCall(Mailbox& mailbox, uint32_t command) : mailbox_(mailbox), command_(command) {}
  Mailbox& mailbox_;
  uint32_t command_;
};

// How a firmware command ends.
struct Outcome {
  bool ok = true;
  uint32_t error = 0;       // the error word of a failure, at window word 1
  uint32_t result_len = 0;  // the result length of a success, at window word 2

  static Outcome done(uint32_t result_len = 0) { return {true, 0, result_len}; }
  static Outcome failed(uint32_t error_word) { return {false, error_word, 0}; }
};

using FirmwareHandler = std::function<Outcome(FirmwareCall&)>;

// One command as the mailbox ran it, for tests that count commands or check their parameters.
struct CommandRecord {
  uint32_t command = 0;
  uint32_t params[3] = {};
  uint32_t status = 0;  // completion status, 0 for a command that never completed
  uint32_t error = 0;
  uint32_t result_len = 0;
};

class Mailbox : public hw::Device {
 public:
  static constexpr uint64_t kSafetyValveReads = 1u << 16;

  struct Knobs {
    uint32_t busy_reads = 0;
    uint32_t busy_after_command = 0;
    bool never_complete = false;
    bool no_interrupt = false;
  };

  Mailbox();

  uint64_t read(uint64_t offset, unsigned size) override;
  void write(uint64_t offset, uint64_t value, unsigned size) override;

  // Registers the handler of a command word; a firmware module calls it once per command.
  void add_command(uint32_t command, FirmwareHandler handler);

  Knobs& knobs() { return knobs_; }
  // The `after`-th next run of `command` (0: any command) and the ones after it, `times` in all,
  // fail with `error_word` without running.
  void fail_command(uint32_t command, uint32_t error_word, uint32_t after = 0, uint32_t times = 1);

  // For tests: the commands run so far; the window as the driver sees it (word i); whether the
  // interrupt is enabled and a completion pending; the line itself.
  std::vector<CommandRecord> commands() const;
  std::vector<uint32_t> command_words() const;
  void clear_commands();
  uint32_t window_word(uint32_t index) const;
  std::vector<uint8_t> window_bytes(uint32_t index, size_t len) const;
  bool irq_enabled() const;
  bool completion_pending() const;
  const hw::IrqLine& irq() const { return irq_; }

  // Called by firmware modules from inside a command.
  void report_misuse(const std::string& what) { misuse("%s", what.c_str()); }

 private:
  friend class FirmwareCall;
  struct Failure {
    uint32_t command;
    uint32_t error;
    uint32_t skip;
    uint32_t left;
  };

  void run(uint32_t command);
  void complete(CommandRecord& record, const Outcome& outcome);
  uint32_t status();
  void update_line(bool completion);

  Knobs knobs_;
  std::vector<uint32_t> window_;
  std::map<uint32_t, FirmwareHandler> handlers_;
  std::deque<Failure> failures_;
  std::vector<CommandRecord> records_;
  hw::IrqLine irq_{kMailboxIrqName};
  bool irq_enabled_ = false;
  bool pending_ = false;
  bool running_ = false;  // a command that never completes
  uint32_t busy_left_ = 0;
  uint64_t busy_streak_ = 0;
};

}  // namespace hw::qor_sss
