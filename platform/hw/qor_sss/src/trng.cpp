/*
 * Models the health and readiness registers of a random generator. Reads show a state driven by
 * knobs, while writes must follow the table of reprogramming steps exactly, with step_ holding the
 * next one due. A completed sequence works off one unhealthy round and adds not-ready reads.
 */
#include "hw/qor_sss/trng.h"

#include "hw/qor_sss/sfr.h"
#include "model_text.h"

namespace hw::qor_sss {

namespace {

struct ReprogramWrite {
  uint32_t offset;
  uint32_t value;
};
constexpr ReprogramWrite kReprogram[] = {
    {kTrngControl, 0xE}, {kTrng1450, 1}, {kTrng144C, 1}, {kTrng1500, 0x80}, {kTrng1574, 0x2000}};
constexpr uint32_t kReprogramSteps = sizeof kReprogram / sizeof kReprogram[0];

}  // namespace

bool Trng::claims(uint32_t offset) const {
  if (offset == kTrngTestStat || offset == kTrngStatus) return true;
  for (const ReprogramWrite& w : kReprogram)
    if (w.offset == offset) return true;
  return false;
}

uint32_t Trng::read(uint32_t offset) {
  if (offset == kTrngTestStat) return knobs_.unhealthy_for > 0 ? knobs_.test_stat : 0;
  if (offset == kTrngStatus) {
    if (knobs_.not_ready_reads == 0) {
      // A ready read ends the streak, so several short waits do not add up to the safety valve.
      not_ready_streak_ = 0;
      return kTrngReady;
    }
    --knobs_.not_ready_reads;
    if (++not_ready_streak_ < kSafetyValveReads) return 0;
    sfr_.report_misuse("TRNG status read not ready " + std::to_string(not_ready_streak_) +
                       " times in a row: the model shows ready so that the driver stops");
    knobs_.not_ready_reads = 0;
    not_ready_streak_ = 0;
    return kTrngReady;
  }
  sfr_.report_misuse("read of TRNG register " + hex(offset) + ", which is write-only");
  return 0;
}

void Trng::write(uint32_t offset, uint32_t value) {
  if (offset == kTrngTestStat || offset == kTrngStatus) {
    sfr_.report_misuse("write of " + hex(value) + " to read-only TRNG register " + hex(offset));
    return;
  }
  const ReprogramWrite& expected = kReprogram[step_];
  if (offset != expected.offset || value != expected.value) {
    sfr_.report_misuse("TRNG reprogramming out of order: " + hex(value) + " to " + hex(offset) + " where " +
                       hex(expected.value) + " to " + hex(expected.offset) + " was due");
    // A wrong write that equals the first step already starts a new sequence, so the second step
    // is due next.
    step_ = offset == kReprogram[0].offset && value == kReprogram[0].value ? 1 : 0;
    return;
  }
  if (++step_ < kReprogramSteps) return;
  step_ = 0;
  ++reprogrammings_;
  // With unhealthy_for = 2, test_stat is shown until two full sequences are done.
  if (knobs_.unhealthy_for > 0) --knobs_.unhealthy_for;
  knobs_.not_ready_reads += knobs_.ready_reads_after_reprogram;
}

}  // namespace hw::qor_sss
