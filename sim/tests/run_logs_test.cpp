// The simulator's per-run log files: a run never touches an earlier run's file, the latest link
// follows the newest run, and only the newest kKeptRuns files stay.

#include "run_logs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory of its own, removed afterwards with everything in it, so file
// counts never include another test's runs.
class RunLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sim_run_logs.XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern holds the real directory name only after
    // this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The run files in `dir`, by name.
  static std::set<std::string> run_files(const fs::path& dir) {
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("run-", 0) == 0) names.insert(e.path().filename().string());
    return names;
  }
  // A file that can't be opened also reads as "", so an empty result alone doesn't prove that the
  // file exists.
  static std::string contents(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Uses EXPECT because ASSERT can't return from a function with a result; a failed start is
  // recorded and the test goes on.
  sim::RunLog start(const fs::path& dir) {
    sim::RunLog run = sim::start_run_log(dir.string());
    EXPECT_EQ(run.error, "");
    EXPECT_FALSE(run.path.empty());
    return run;
  }

  fs::path root_;
};

TEST_F(RunLogsTest, ANewRunLeavesTheEarlierRunsFileAsItWasAndBecomesTheLatest) {
  const fs::path dir = root_ / "build" / "app-logs";  // created with its parents
  const sim::RunLog first = start(dir);
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the second run starts.
  std::ofstream(first.path) << "== secure-side\nboardkeeper-otp-srv: 67: ARs are locked\n";
  const sim::RunLog second = start(dir);

  EXPECT_NE(second.path, first.path);
  EXPECT_EQ(contents(first.path), "== secure-side\nboardkeeper-otp-srv: 67: ARs are locked\n");
  EXPECT_EQ(contents(second.path), "");
  const fs::path latest = dir / sim::kLatestRunLog;
  ASSERT_TRUE(fs::is_symlink(latest));
  // Resolving both sides lets the link's target be relative or absolute.
  EXPECT_EQ(fs::canonical(latest), fs::canonical(second.path));
}

TEST_F(RunLogsTest, OnlyTheNewestRunsStayAndOtherFilesAreLeftAlone) {
  std::ofstream(root_ / "notes.txt") << "kept";
  std::vector<std::string> names;
  for (size_t i = 0; i < sim::kKeptRuns + 3; ++i)
    names.push_back(fs::path(start(root_).path).filename().string());

  // Of the names at 0 to kKeptRuns + 2, the first three must be gone.
  const std::set<std::string> newest(names.end() - sim::kKeptRuns, names.end());
  EXPECT_EQ(run_files(root_), newest);
  EXPECT_EQ(contents(root_ / "notes.txt"), "kept");
  EXPECT_EQ(fs::canonical(root_ / sim::kLatestRunLog), fs::canonical(root_ / names.back()));
}

TEST_F(RunLogsTest, ADirectoryThatCannotBeMadeIsAnError) {
  // A regular file as parent makes directory creation fail whatever the user's permissions.
  std::ofstream(root_ / "taken") << "a file where the directory would go";
  const sim::RunLog run = sim::start_run_log((root_ / "taken" / "app-logs").string());
  EXPECT_TRUE(run.path.empty());
  EXPECT_NE(run.error.find("taken"), std::string::npos) << run.error;
}

}  // namespace
