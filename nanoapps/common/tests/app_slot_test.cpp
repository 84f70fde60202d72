// The static slot of a nanoapp's app object: built once per start, destroyed by end, rebuilt fresh.

#include "nanoapp_common/app_slot.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

struct Counted {
  static inline int constructed = 0;
  static inline int destroyed = 0;
  Counted() { ++constructed; }
  ~Counted() { ++destroyed; }
  int state = 7;
};

// Nothing runs for the slot itself when a module is loaded or unloaded.
static_assert(std::is_trivially_destructible_v<nanoapp_common::AppSlot<Counted>>);
constinit nanoapp_common::AppSlot<Counted> slot;

TEST(AppSlot, BuildsOnceDestroysOnceAndRebuildsFresh) {
  Counted::constructed = Counted::destroyed = 0;
  EXPECT_EQ(slot.Get(), nullptr);
  slot.Destroy();  // an end without a start
  EXPECT_EQ(Counted::destroyed, 0);

  EXPECT_TRUE(slot.Build());
  EXPECT_FALSE(slot.Build());  // a second start keeps the app
  EXPECT_EQ(Counted::constructed, 1);
  ASSERT_NE(slot.Get(), nullptr);
  slot.Get()->state = 9;

  slot.Destroy();
  slot.Destroy();
  EXPECT_EQ(Counted::destroyed, 1);
  EXPECT_EQ(slot.Get(), nullptr);

  EXPECT_TRUE(slot.Build());
  EXPECT_EQ(Counted::constructed, 2);
  EXPECT_EQ(slot.Get()->state, 7);
  slot.Destroy();
  EXPECT_EQ(Counted::destroyed, 2);
}

}  // namespace
