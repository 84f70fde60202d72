#pragma once

// Keeps the last N records in N + 1 slots; adding to a full ring first drops the oldest record.

#include <cstdint>

namespace health {

template <typename Record, uint16_t N>
class RecentRing {
 public:
  void Add(const Record& record) {
    if (count_ == N) {
      count_ = N - 1;
      head_ = static_cast<uint16_t>((head_ + 1) % (N + 1));
    }
    slots_[(head_ + count_) % (N + 1)] = record;
    ++count_;
  }
  void Clear() {
    head_ = 0;
    count_ = 0;
  }
  uint16_t size() const { return count_; }
  // The i-th record, oldest first.
  const Record& at(uint16_t i) const { return slots_[(head_ + i) % (N + 1)]; }

 private:
  Record slots_[N + 1];
  uint16_t head_;
  uint16_t count_;
};

}  // namespace health
