/*
 * Exercises the log library through its public calls: the text on stderr, the kept lines, the hook
 * and logging from several threads. The library's state is shared by the whole process, so the
 * fixture empties the kept lines before each test and restores the hook and stderr settings after
 * it.
 */
#include "orvik/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "orvik/log_capture.h"

namespace {

struct Seen {
  int prio = 0;
  std::string tag;
  std::string text;
};

// Copies both strings into the vector, because the text belongs to the logging call and is gone
// once that returns.
void remember(int prio, const char* tag, const char* text, void* context) {
  auto* seen = static_cast<std::vector<Seen>*>(context);
  seen->push_back({prio, tag, text});
}

class OrvikLog : public ::testing::Test {
 protected:
  void SetUp() override { orvik_log::take(); }
  void TearDown() override {
    // The hook's context points to a vector local to the test body, so leaving it installed would
    // let a later log call write to a dead object.
    orvik_log_set_hook(nullptr, nullptr);
    orvik_log_set_stderr(1);
  }
};

TEST_F(OrvikLog, WritesPriorityTagAndFormattedTextToStderr) {
  testing::internal::CaptureStderr();
  __orvik_log_print(ORVIK_LOG_ERROR, "FrametapNative", "Error wrapping UVC file descriptor! (%d)", -1);
  __orvik_log_print(ORVIK_LOG_WARN, "FrametapNative", "No such class: %s", "a/b/C");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "6 FrametapNative: Error wrapping UVC file descriptor! (-1)\n"
            "5 FrametapNative: No such class: a/b/C\n");
  EXPECT_EQ(orvik_log::take(),
            (std::vector<std::string>{"6 FrametapNative: Error wrapping UVC file descriptor! (-1)",
                                      "5 FrametapNative: No such class: a/b/C"}));
  EXPECT_TRUE(orvik_log::take().empty());
}

TEST_F(OrvikLog, HookSeesEachLineAndLongTextIsKeptWhole) {
  std::vector<Seen> seen;
  orvik_log_set_hook(remember, &seen);
  orvik_log_set_stderr(0);
  // Far longer than a typical fixed buffer, so truncation would show.
  std::string long_text(5000, 'x');
  __orvik_log_print(5, "T", "%s|%zu", long_text.c_str(), static_cast<size_t>(7));
  __orvik_log_print(6, nullptr, "no tag");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].prio, 5);
  EXPECT_EQ(seen[0].tag, "T");
  EXPECT_EQ(seen[0].text, long_text + "|7");
  EXPECT_EQ(seen[1].tag, "");
  // A null format fails before anything is kept, so the take below still finds two lines.
  EXPECT_LT(__orvik_log_print(6, "T", nullptr), 0);

  char** lines = nullptr;
  ASSERT_EQ(orvik_log_take(&lines), 2u);
  EXPECT_STREQ(lines[1], "6 : no tag");
  for (int i = 0; i < 2; ++i) std::free(lines[i]);
  std::free(lines);
  EXPECT_EQ(orvik_log_take(&lines), 0u);
  EXPECT_EQ(lines, nullptr);
}

TEST_F(OrvikLog, LinesFromManyThreadsStayWhole) {
  orvik_log_set_stderr(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) __orvik_log_print(5, "T", "thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = orvik_log::take();
  ASSERT_EQ(lines.size(), 400u);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  for (const auto& line : lines) EXPECT_EQ(line.rfind("5 T: thread ", 0), 0u) << line;
}

}  // namespace
