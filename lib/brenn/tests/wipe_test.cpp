// The library's copies of the KAK are wiped before their memory goes back to the allocator. Every
// block freed on the calling thread during brenn_set_kak is scanned for the key's bytes.

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "brenn/brenn.h"
#include "chip_fixture.h"

namespace {

thread_local const std::vector<uint8_t>* t_secret = nullptr;
thread_local int t_leaked_blocks = 0;

void scan_and_free(void* p) {
  if (p && t_secret) {
    const std::vector<uint8_t>* secret = t_secret;
    t_secret = nullptr;  // the scan itself allocates nothing, but stay out of recursion
    auto* begin = static_cast<const uint8_t*>(p);
    const uint8_t* end = begin + malloc_usable_size(p);
    if (std::search(begin, end, secret->begin(), secret->end()) != end) ++t_leaked_blocks;
    t_secret = secret;
  }
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  scan_and_free(p);
}
void operator delete(void* p, size_t) noexcept {
  scan_and_free(p);
}

namespace {

using Wipe = ChipTest;

TEST_F(Wipe, NoFreedBlockOfTheCallerHoldsTheKak) {
  std::vector<uint8_t> kak(32);
  for (size_t i = 0; i < kak.size(); ++i) kak[i] = static_cast<uint8_t>(0xA0 ^ (i * 13));
  int rc = app.run([&] {
    t_secret = &kak;
    int r = brenn_set_kak(kak.data(), kak.size());
    t_secret = nullptr;
    return r;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(chip.kak(), kak) << "the key did go out";
  EXPECT_EQ(t_leaked_blocks, 0) << "a copy of the key was released unwiped";
}

}  // namespace
