/*
 * Models the registers of a command mailbox and runs its commands. A driver fills the window words
 * and then writes the command to word 0; the handler runs inside that write, and complete() puts
 * the outcome in the window, records it and updates the interrupt line. Handlers reach the window
 * through FirmwareCall, which checks bounds and reports misuse. Knobs and queued failures can
 * delay, fail or withhold a completion.
 */
#include "hw/qor_sss/mailbox.h"

#include <cstring>

#include "model_text.h"

namespace hw::qor_sss {

uint32_t FirmwareCall::param(unsigned n) const {
  return n >= 1 && n <= 3 ? mailbox_.window_[n] : 0;
}

uint32_t FirmwareCall::word(uint32_t index) const {
  if (index < kMbWindowWords) return mailbox_.window_[index];
  misuse("window word " + std::to_string(index) + " is past the window");
  return 0;
}

void FirmwareCall::set_word(uint32_t index, uint32_t value) {
  if (index < kMbWindowWords)
    mailbox_.window_[index] = value;
  else
    misuse("window word " + std::to_string(index) + " is past the window");
}

std::vector<uint8_t> FirmwareCall::bytes(uint32_t index, size_t len) const {
  std::vector<uint8_t> out(len);
  // The index is tested first so that the subtraction cannot wrap. On a bad range the caller still
  // gets len bytes, all zero.
  if (index > kMbWindowWords || len > (kMbWindowWords - index) * 4u) {
    misuse(std::to_string(len) + "-byte access at window word " + std::to_string(index) +
           " runs past the window");
    return out;
  }
  if (len) std::memcpy(out.data(), mailbox_.window_.data() + index, len);
  return out;
}

void FirmwareCall::put_bytes(uint32_t index, const uint8_t* data, size_t len) {
  if (index > kMbWindowWords || len > (kMbWindowWords - index) * 4u) {
    misuse(std::to_string(len) + "-byte access at window word " + std::to_string(index) +
           " runs past the window");
    return;
  }
  // Whole words are written, so a last partial word is filled up with zeros: 5 bytes change two
  // words, the second with one data byte and three zeros.
  for (size_t i = 0; i < len; i += 4) {
    uint32_t w = 0;
    std::memcpy(&w, data + i, len - i < 4 ? len - i : 4);
    mailbox_.window_[index + i / 4] = w;
  }
}

void FirmwareCall::misuse(const std::string& what) const {
  mailbox_.report_misuse("command " + hex(command_) + ": " + what);
}

Mailbox::Mailbox() : hw::Device("qor sss mailbox"), window_(kMbWindowWords, 0) {}

void Mailbox::add_command(uint32_t command, FirmwareHandler handler) {
  auto lock = guard();
  handlers_[command] = std::move(handler);
}

void Mailbox::fail_command(uint32_t command, uint32_t error_word, uint32_t after, uint32_t times) {
  auto lock = guard();
  failures_.push_back({command, error_word, after, times});
}

// Each read uses up one busy answer, first from the knob, then from the count left by the last
// command. The state is sampled before the countdown, so busy_reads of 2 gives two busy reads and
// then idle. running_ has no countdown; the limit below ends it.
uint32_t Mailbox::status() {
  bool busy = running_ || busy_left_ > 0 || knobs_.busy_reads > 0;
  if (!busy) {
    busy_streak_ = 0;
    return 0;
  }
  if (knobs_.busy_reads > 0)
    --knobs_.busy_reads;
  else if (busy_left_ > 0)
    --busy_left_;
  if (++busy_streak_ < kSafetyValveReads) return kMbStatusBusy;
  misuse("the busy bit was read %llu times in a row: the model shows idle so that the driver stops",
         static_cast<unsigned long long>(busy_streak_));
  busy_streak_ = 0;
  knobs_.busy_reads = 0;
  busy_left_ = 0;
  running_ = false;
  return 0;
}

uint64_t Mailbox::read(uint64_t offset, unsigned) {
  if (offset == kMbStatus) return status();
  if (offset >= kMbWindow) return window_[(offset - kMbWindow) / 4];
  misuse("read of offset %s, which is no readable register", hex(offset).c_str());
  return 0;
}

void Mailbox::write(uint64_t offset, uint64_t value, unsigned) {
  const uint32_t v = uint32_t(value);
  if (offset == kMbIrqEnable || offset == kMbIrqDisable || offset == kMbIrqClear) {
    if (v != 1)
      misuse("wrote %s to interrupt register %s, which takes 1", hex(v).c_str(), hex(offset).c_str());
    if (offset == kMbIrqEnable) irq_enabled_ = true;
    if (offset == kMbIrqDisable) irq_enabled_ = false;
    if (offset == kMbIrqClear) pending_ = false;
    update_line(false);
    return;
  }
  if (offset == kMbWindow) {
    // Refused before word 0 is stored, so the status there survives. Other window words may be
    // written while busy.
    if (running_ || busy_left_ > 0) {
      misuse("command %s written while the mailbox is busy", hex(v).c_str());
      return;
    }
    window_[0] = v;
    run(v);
    return;
  }
  if (offset > kMbWindow) {
    window_[(offset - kMbWindow) / 4] = v;
    return;
  }
  misuse("write of %s to offset %s, which is no writable register", hex(v).c_str(), hex(offset).c_str());
}

void Mailbox::run(uint32_t command) {
  CommandRecord record;
  record.command = command;
  // Copied now because the handler and complete() may overwrite these words with results.
  for (int i = 0; i < 3; ++i) record.params[i] = window_[1 + i];
  if (knobs_.never_complete) {
    running_ = true;
    records_.push_back(record);
    return;
  }
  // The first entry that matches decides, and command 0 matches any. With after 2 and times 1, two
  // matching commands run normally, the third fails and the entry is removed.
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->command != 0 && it->command != command) continue;
    if (it->skip > 0) {
      --it->skip;
      break;
    }
    uint32_t error = it->error;
    // The error was copied out because erasing ends the entry's life; the loop is left before the
    // iterator is used again.
    if (--it->left == 0) failures_.erase(it);
    complete(record, Outcome::failed(error));
    return;
  }
  auto handler = handlers_.find(command);
  if (handler == handlers_.end()) {
    misuse("unknown command %s", hex(command).c_str());
    complete(record, Outcome::failed(kErrUnknownCommand));
    return;
  }
  FirmwareCall call(*this, command);
  complete(record, handler->second(call));
}

// Word 1 takes the error on failure and word 2 the result length on success, over the parameters
// written there, so these have to be set again for the next command.
void Mailbox::complete(CommandRecord& record, const Outcome& outcome) {
  record.status = outcome.ok ? kStatusSuccess : kStatusFailed;
  record.error = outcome.error;
  record.result_len = outcome.result_len;
  window_[0] = record.status;
  if (!outcome.ok)
    window_[1] = outcome.error;
  else
    window_[2] = outcome.result_len;
  records_.push_back(record);
  pending_ = true;
  busy_left_ = knobs_.busy_after_command;
  update_line(true);
}

void Mailbox::update_line(bool completion) {
  // A completion stays pending while the interrupt is disabled, so enabling it later raises the
  // line.
  bool level = irq_enabled_ && pending_ && !knobs_.no_interrupt;
  // A new completion calls raise() even when the line is already up; other register writes only
  // act on a change of level.
  if (level && (completion || !irq_.raised()))
    irq_.raise();
  else if (!level && irq_.raised())
    irq_.lower();
}

std::vector<CommandRecord> Mailbox::commands() const {
  auto lock = guard();
  return records_;
}

std::vector<uint32_t> Mailbox::command_words() const {
  auto lock = guard();
  std::vector<uint32_t> out;
  for (const CommandRecord& r : records_) out.push_back(r.command);
  return out;
}

void Mailbox::clear_commands() {
  auto lock = guard();
  records_ = {};
}

uint32_t Mailbox::window_word(uint32_t index) const {
  auto lock = guard();
  return index < kMbWindowWords ? window_[index] : 0;
}

std::vector<uint8_t> Mailbox::window_bytes(uint32_t index, size_t len) const {
  auto lock = guard();
  std::vector<uint8_t> out(len);
  // Unlike FirmwareCall::bytes, a range past the window is not reported as misuse; the result is
  // just zeros.
  if (index <= kMbWindowWords && len <= (kMbWindowWords - index) * 4u && len)
    std::memcpy(out.data(), window_.data() + index, len);
  return out;
}

bool Mailbox::irq_enabled() const {
  auto lock = guard();
  return irq_enabled_;
}

bool Mailbox::completion_pending() const {
  auto lock = guard();
  return pending_;
}

}  // namespace hw::qor_sss
