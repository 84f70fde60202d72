/*
 * Gives DMA tests a selectable physical layout and a buffer whose data straddles a page boundary.
 * A test applies a Layout to set the DMA policy, then works on the bytes inside a PageBuffer. The
 * two are independent: the buffer has the same shape under every policy.
 */
#pragma once

// Buffers for DMA tests: the data starts 16 bytes before a page boundary, so that a per-page
// layout splits even short texts into several physical ranges.

#include <cstdlib>
#include <cstring>
#include <string>

#include "hw/phys.h"
#include "testsupport/hex.h"

namespace kftest {

enum class Layout { contiguous, per_page, in_place };

inline std::string layout_name(Layout l) {
  switch (l) {
    case Layout::contiguous:
      return "Contiguous";
    case Layout::per_page:
      return "PerPage";
    case Layout::in_place:
      return "InPlacePerPage";
  }
  return "?";
}

inline void apply_layout(Layout l) {
  // per_page and in_place both select the split policy, so the layout alone does not make a test
  // run in place.
  hw::dma_set_policy(l == Layout::contiguous ? hw::DmaPolicy::kContiguous : hw::DmaPolicy::kSplitPerPage);
}

class PageBuffer {
 public:
  static constexpr size_t kPage = 4096;
  static constexpr size_t kLead = kPage - 16;

  explicit PageBuffer(size_t len) : len_(len) {
    // aligned_alloc wants a multiple of the alignment, so the size is rounded up: len 32 gives
    // 4112, hence 8192, with 16 data bytes on each page.
    alloc_ = (kLead + len + kPage - 1) / kPage * kPage;
    base_ = static_cast<uint8_t*>(std::aligned_alloc(kPage, alloc_));
    std::memset(base_, 0, alloc_);
  }
  explicit PageBuffer(const testsupport::Bytes& bytes) : PageBuffer(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data(), bytes.data(), bytes.size());
  }
  ~PageBuffer() { std::free(base_); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  uint8_t* data() { return base_ + kLead; }
  size_t size() const { return len_; }
  testsupport::Bytes bytes() const { return testsupport::Bytes(base_ + kLead, base_ + kLead + len_); }

 private:
  size_t len_;
  size_t alloc_;
  uint8_t* base_;
};

}  // namespace kftest
