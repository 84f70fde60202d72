/*
 * Tests interrupt lines: who is called on a raise or pulse, which level they see, and what becomes
 * of subscriptions when a line is destroyed, shares a name or loses a subscriber mid-callback.
 * Lines are found by name, subscriptions by a nonzero id.
 */
#include "hw/irq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "hw/fault.h"
#include "hw/testing.h"

namespace {

class IrqTest : public hw::testing::HwTest {};

TEST_F(IrqTest, SubscribersSeeEveryRaiseAndTheLevel) {
  hw::IrqLine line("test_irq");
  EXPECT_TRUE(hw::irq_exists("test_irq"));
  // An id of 0 means refused, for an unknown name and for an empty callback.
  EXPECT_EQ(hw::irq_subscribe("no_such_irq", [] {}), 0u);
  EXPECT_EQ(hw::irq_subscribe("test_irq", nullptr), 0u);

  int first = 0, second = 0;
  bool level_in_callback = false;
  const uint64_t a = hw::irq_subscribe("test_irq", [&] {
    first++;
    level_in_callback = line.raised();
  });
  const uint64_t b = hw::irq_subscribe("test_irq", [&] { second++; });
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);

  line.raise();
  EXPECT_TRUE(level_in_callback);
  EXPECT_TRUE(hw::irq_pending(a));
  line.raise();  // still raised: a new event all the same
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
  line.lower();
  EXPECT_FALSE(hw::irq_pending(a));

  hw::irq_unsubscribe(b);
  line.pulse();  // an edge: notified, level stays low
  EXPECT_FALSE(level_in_callback);
  EXPECT_FALSE(line.raised());
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 2);
  // Two raises and a pulse; lowering the line does not count.
  EXPECT_EQ(line.raise_count(), 3u);
  EXPECT_FALSE(hw::irq_pending(b));
  hw::irq_unsubscribe(b);  // twice: ignored
  hw::irq_unsubscribe(a);
}

TEST_F(IrqTest, DestroyedLineLeavesHarmlessSubscriptions) {
  auto line = std::make_unique<hw::IrqLine>("short_lived");
  int calls = 0;
  const uint64_t sub = hw::irq_subscribe("short_lived", [&] { calls++; });
  line->raise();
  // Destroyed while still raised, so the check below shows that the pending state ends with the
  // line.
  line.reset();
  EXPECT_FALSE(hw::irq_exists("short_lived"));
  EXPECT_FALSE(hw::irq_pending(sub));
  EXPECT_EQ(hw::irq_subscribe("short_lived", [] {}), 0u);
  // A new line of the same name does not revive the old subscription.
  hw::IrqLine again("short_lived");
  again.raise();
  EXPECT_EQ(calls, 1);
  hw::irq_unsubscribe(sub);
}

TEST_F(IrqTest, DuplicateNameIsAFaultAndTheFirstLineKeepsIt) {
  hw::IrqLine first("dup_irq");
  int calls = 0;
  {
    hw::IrqLine second("dup_irq");
    // Taking the faults also keeps the expected one from failing the test at teardown.
    const std::vector<hw::Fault> faults = hw::take_faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kind, hw::FaultKind::kIrqDuplicate);
    const uint64_t sub = hw::irq_subscribe("dup_irq", [&] { calls++; });
    // The name still leads to `first`, so raising the duplicate reaches nobody.
    second.raise();
    EXPECT_EQ(calls, 0);
    first.raise();
    EXPECT_EQ(calls, 1);
    hw::irq_unsubscribe(sub);
  }
  EXPECT_TRUE(hw::irq_exists("dup_irq")) << "destroying the duplicate kept the first line's name";
}

TEST_F(IrqTest, UnsubscribeWaitsForARunningCallback) {
  hw::IrqLine line("slow_irq");
  std::atomic<bool> entered{false}, release{false}, unsubscribed{false}, overlapped{false};
  const uint64_t sub = hw::irq_subscribe("slow_irq", [&] {
    entered = true;
    while (!release) {
      std::this_thread::yield();
    }
    // Give a wrongly non-blocking unsubscribe the chance to return before the callback ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // True only if unsubscribe returned while this callback was still running.
    overlapped = unsubscribed.load();
  });
  std::thread raiser([&] { line.raise(); });
  // The callback must be running before the remover starts, or unsubscribe could come first and
  // have nothing to wait for.
  while (!entered) {
    std::this_thread::yield();
  }
  std::thread remover([&] {
    hw::irq_unsubscribe(sub);
    unsubscribed = true;
  });
  release = true;
  remover.join();
  raiser.join();
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(unsubscribed);
}

TEST_F(IrqTest, CallbackMayUnsubscribeItself) {
  hw::IrqLine line("self_irq");
  int calls = 0;
  // Declared ahead of the call because the callback captures it by reference and reads the id at
  // the first raise.
  uint64_t sub = 0;
  sub = hw::irq_subscribe("self_irq", [&] {
    calls++;
    // Waiting for the running callback here would mean waiting for itself, so this call has to
    // return at once.
    hw::irq_unsubscribe(sub);
  });
  line.raise();
  line.raise();
  EXPECT_EQ(calls, 1);
}

}  // namespace
