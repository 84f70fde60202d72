#pragma once

// Fixed-capacity ring of the nanoapp's histories: head is the oldest entry, tail the newest; a push
// into a full ring drops the oldest. An empty ring has head 0, tail N - 1 and count 0.

#include <cstdint>

namespace noisegauge {

template <typename T, uint32_t N>
struct LevelRing {
  static constexpr uint32_t kCapacity = N;

  T entries[N] = {};
  uint32_t head = 0;
  uint32_t tail = N - 1;
  uint32_t count = 0;

  void Clear() {
    head = 0;
    tail = N - 1;
    count = 0;
  }

  void Push(const T& item) {
    if (count == N) {
      head = (head + 1) % N;
    } else {
      ++count;
    }
    tail = (tail + 1) % N;
    entries[tail] = item;
  }

  // Valid while count > 0.
  const T& Newest() const { return entries[tail]; }

  // The i-th entry counted from the oldest; i < count.
  const T& FromOldest(uint32_t i) const { return entries[(head + i) % N]; }
  T& FromOldest(uint32_t i) { return entries[(head + i) % N]; }
};

}  // namespace noisegauge
