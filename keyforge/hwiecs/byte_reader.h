#pragma once

// A bounds-checked cursor over received bytes (requests, cryptograms, keyboxes). Every getter fails
// instead of reading past the end and leaves the cursor where it was; integers are little-endian.

#include <cstddef>
#include <cstdint>

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t len) : data_(data), len_(len) {}

  size_t remaining() const { return len_ - pos_; }
  size_t offset() const { return pos_; }

  bool skip(size_t n) { return bytes(n, nullptr); }
  // Points *out at the next n bytes (out may be null) and moves past them.
  bool bytes(size_t n, const uint8_t** out) {
    if (n > remaining()) return false;
    if (out) *out = data_ + pos_;
    pos_ += n;
    return true;
  }
  bool u8(uint8_t* out) { return le(1, out); }
  bool u16(uint16_t* out) { return le(2, out); }
  bool u32(uint32_t* out) { return le(4, out); }
  bool u64(uint64_t* out) { return le(8, out); }

 private:
  template <class T>
  bool le(size_t n, T* out) {
    const uint8_t* p = nullptr;
    if (!bytes(n, &p)) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    *out = T(v);
    return true;
  }

  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
};

// Little-endian stores into a buffer the caller sized.
inline void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
