// Loading: the record checks, start, unload with its heap and leftovers checked, fresh reloads.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "sample_client.h"

namespace {

using sample::Client;
using sample::LoadOrFail;
using sample::Pack;

// Counts whole-line matches, so "[SA] start" does not count the longer "[SA] start count 1 ..."
// lines.
size_t CountLogs(const mosa::Runtime& runtime, const std::string& text) {
  size_t n = 0;
  for (const mosa::LogLine& line : runtime.Logs()) n += line.text == text;
  return n;
}

TEST(Loader, LoadsDrivesAndUnloadsWithItsHeapChecked) {
  mosa::Runtime runtime;
  uint32_t id = LoadOrFail(runtime, SAMPLE_SO);
  ASSERT_TRUE(runtime.IsLoaded(id));
  EXPECT_TRUE(runtime.HasLog("[SA] start"));
  // The tokenized start line, decoded from the module's own token entries.
  EXPECT_TRUE(runtime.HasLog("[SA] start count 1 time 100000000000"));

  Client app(runtime, id);
  app.Command(sample::kEcho, {1, 2, 3});
  // ASSERT, not EXPECT, because the next line indexes the first report.
  ASSERT_EQ(app.Reports(sample::kEcho).size(), 1u);
  EXPECT_EQ(app.Reports(sample::kEcho)[0].bytes, (mosa::Bytes{1, 2, 3}));
  EXPECT_EQ(runtime.Heap(id).live_blocks, 0u);  // the free callback ran
  // Shows that the zero above means blocks were allocated and given back, not that the heap was
  // never used.
  EXPECT_GT(runtime.Heap(id).allocations, 0u);

  mosa::UnloadReport report = runtime.Unload(id);
  EXPECT_TRUE(report.ok);
  EXPECT_TRUE(report.released.empty());
  EXPECT_FALSE(runtime.IsLoaded(id));
  EXPECT_TRUE(runtime.HasLog("[SA] end"));
  EXPECT_TRUE(runtime.Errors().empty());
}

// One module that must not load. `name` becomes the test's suffix, so gtest needs it unique and
// made of letters and digits.
struct Refusal {
  const char* name;
  const char* path;
  const char* reason;  // part of LastLoadError
};

class LoaderRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(LoaderRefusal, RefusesAndLeavesNothingBehind) {
  mosa::Runtime runtime;
  // Load signals refusal with id 0; the cause is then read from LastLoadError.
  EXPECT_EQ(runtime.Load(GetParam().path), 0u);
  EXPECT_NE(runtime.LastLoadError().find(GetParam().reason), std::string::npos) << runtime.LastLoadError();
  // A refused load hands out no id, so the heap is looked up under a fixed 1.
  EXPECT_EQ(runtime.Heap(1).live_blocks, 0u);
  // The runtime stays usable: a good nanoapp loads next.
  uint32_t good = LoadOrFail(runtime, SAMPLE_SO);
  EXPECT_TRUE(runtime.Unload(good).ok);
}

// Each reason is only a fragment of the error text, so the messages may be reworded around it. For
// NoSuchFile the fragment is the end of the path itself.
INSTANTIATE_TEST_SUITE_P(
    Records, LoaderRefusal,
    testing::Values(Refusal{"BadMagic", SAMPLE_BAD_MAGIC_SO, "magic"},
                    Refusal{"NewerApiMajor", SAMPLE_API_MAJOR_SO, "API version"},
                    Refusal{"NewerApiMinor", SAMPLE_API_MINOR_SO, "API version"},
                    Refusal{"UnknownPermission", SAMPLE_UNKNOWN_PERMISSION_SO, "permissions"},
                    Refusal{"VersionStringOutsideSection", SAMPLE_VERSION_OUTSIDE_SO, ".unstable_id"},
                    Refusal{"StartFails", SAMPLE_START_FAILS_SO, "start returned false"},
                    Refusal{"NoSuchFile", "/nonexistent/nanoapp.so", "nanoapp.so"}),
    [](const testing::TestParamInfo<Refusal>& p) { return p.param.name; });

TEST(Loader, RefusesASecondNanoappWithTheSameAppId) {
  mosa::Runtime runtime;
  uint32_t first = LoadOrFail(runtime, SAMPLE_SO);
  // The same file again, so the app ids collide while the first instance is still loaded. The echo
  // below proves that the refusal did not disturb that instance.
  EXPECT_EQ(runtime.Load(SAMPLE_SO), 0u);
  EXPECT_NE(runtime.LastLoadError().find("already loaded"), std::string::npos);
  EXPECT_TRUE(runtime.IsLoaded(first));
  Client app(runtime, first);
  app.Command(sample::kEcho, {9});
  EXPECT_EQ(app.Reports(sample::kEcho).size(), 1u);
}

TEST(Loader, ReloadGivesFreshStaticStateButASecondStartDoesNot) {
  mosa::Runtime runtime;
  uint32_t id = LoadOrFail(runtime, SAMPLE_SO);
  // End and start without an unload in between: the module's static counter survives, so the next
  // start logs count 2.
  runtime.CallEnd(id);
  EXPECT_TRUE(runtime.HasLog("[SA] end"));
  EXPECT_TRUE(runtime.CallStart(id));
  EXPECT_EQ(CountLogs(runtime, "[SA] start count 2 time 100000000000"), 1u);
  EXPECT_TRUE(runtime.Unload(id).ok);

  id = LoadOrFail(runtime, SAMPLE_SO);
  // Logs pile up over the runtime's life: one such line from the first load and one from this
  // reload. A counter carried over would have logged 3 here and left the total at 1.
  EXPECT_EQ(CountLogs(runtime, "[SA] start count 1 time 100000000000"), 2u);
  EXPECT_TRUE(runtime.Unload(id).ok);
}

// A fuzzer's runtime keeps a module mapped past its unload, and every later load, in this runtime or
// the next, starts from the module's data as its first load left it.
TEST(Loader, KeptModulesStayMappedAndEveryLoadStartsFresh) {
  mosa::Options options;
  options.keep_modules_loaded = true;
  for (int run = 0; run < 2; ++run) {
    // A new runtime per run has its own logs, so the totals below start from zero while the module
    // stays mapped from the run before.
    mosa::Runtime runtime(options);
    for (int load = 0; load < 2; ++load) {
      uint32_t id = LoadOrFail(runtime, SAMPLE_KEPT_SO);
      runtime.CallEnd(id);
      EXPECT_TRUE(runtime.CallStart(id));  // counted in the module's static state
      EXPECT_TRUE(runtime.Unload(id).ok);
      // RTLD_NOLOAD maps nothing: it returns a handle only if the module is already in the
      // process, which is what is being asked.
      void* still_mapped = dlopen(SAMPLE_KEPT_SO, RTLD_NOW | RTLD_NOLOAD);
      EXPECT_NE(still_mapped, nullptr);
      // A successful dlopen adds a reference even with RTLD_NOLOAD, so it is given back.
      if (still_mapped != nullptr) dlclose(still_mapped);
    }
    // Two loads with two starts each give two lines of either count. State left over from the
    // first load would show as counts 3 and 4.
    EXPECT_EQ(CountLogs(runtime, "[SA] start count 1 time 100000000000"), 2u);
    EXPECT_EQ(CountLogs(runtime, "[SA] start count 2 time 100000000000"), 2u);
  }
}

TEST(Loader, UnloadReportsLeaksAndReleasesWhatWasLeftOn) {
  mosa::Runtime runtime;
  uint32_t id = LoadOrFail(runtime, SAMPLE_SO);
  Client app(runtime, id);
  // Leaves four things behind: a 24-byte block here, then a timer, a sensor request and an audio
  // request.
  app.Command(sample::kLeak, Pack(uint32_t{24}));
  app.Command(sample::kSetTimer, Pack(uint64_t{5'000'000'000}, uint8_t{0}));
  app.Command(sample::kSensor,
              Pack(uint8_t{MOSA_SENSOR_TYPE_ACCELEROMETER}, uint8_t{MOSA_SENSOR_MODE_CONTINUOUS},
                   uint64_t{20'000'000}, uint64_t{3'200'000'000}));
  app.Command(sample::kAudio, Pack(uint8_t{1}));
  EXPECT_EQ(runtime.Heap(id).live_blocks, 1u);

  mosa::UnloadReport report = runtime.Unload(id);
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.leaked_blocks, 1u);
  EXPECT_EQ(report.leaked_bytes, 24u);
  // The timer, the sensor and the audio request; the heap block is reported separately as leaked.
  EXPECT_EQ(report.released.size(), 3u);
  EXPECT_EQ(runtime.ActiveTimers(id), 0u);
  // Nothing of the unloaded nanoapp fires later.
  size_t messages = runtime.HostMessages().size();
  runtime.AdvanceBy(10'000'000'000);
  EXPECT_EQ(runtime.HostMessages().size(), messages);
}

// Defined dynamic symbols of a module, as binutils' nm lists them.
std::set<std::string> ExportedSymbols(const char* path) {
  std::set<std::string> names;
  std::string command = std::string("nm -D --defined-only ") + path;
  FILE* pipe = popen(command.c_str(), "r");
  // An empty set cannot equal the expected one, so a failed popen fails the test instead of
  // passing it.
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    size_t last = text.find_last_of(' ');
    // The name runs from the last space to the newline: in "00004010 D foo" the space is at 10 and
    // the newline at 14, so three characters from 11 are taken.
    if (last != std::string::npos) names.insert(text.substr(last + 1, text.find('\n') - last - 1));
  }
  pclose(pipe);
  return names;
}

TEST(Loader, ModuleExportsOnlyItsRecordAndVersionString) {
  // Compares the full set, so an extra export fails the test just as a missing one does.
  EXPECT_EQ(ExportedSymbols(SAMPLE_SO),
            (std::set<std::string>{"_mosaNanoappUnstableId", "_mosaNslDsoNanoappInfo"}));
}

TEST(Loader, LoadsANanoappLinkedIntoTheProgram) {
  mosa::Runtime runtime;
  uint32_t id = runtime.LoadLinked(_mosaNslDsoNanoappInfo);
  ASSERT_NE(id, 0u) << runtime.LastLoadError();
  Client app(runtime, id);
  std::optional<sample::Identity> identity = app.Ask<sample::Identity>(sample::kIdentity);
  ASSERT_TRUE(identity);
  // The low digits 0010F3 are the SAMPLE_APP_NUMBER set for the linked copy, so the answer comes
  // from that copy and not from a sample module on disk.
  EXPECT_EQ(identity->app_id, 0x5175656E640010F3ull);
  EXPECT_EQ(identity->instance_id, id);
  EXPECT_EQ(identity->api_version, MOSA_API_VERSION);
  EXPECT_TRUE(runtime.Unload(id).ok);
}

TEST(Loader, CallsOutsideAnEntryPointAreRefusedAndRecorded) {
  mosa::Runtime runtime;
  // A runtime exists, but the call comes from the test body and not from within a nanoapp's entry
  // point.
  EXPECT_EQ(mosaTimerSet(1000, nullptr, true), MOSA_TIMER_INVALID);
  ASSERT_EQ(runtime.Errors().size(), 1u);
  EXPECT_NE(runtime.Errors()[0].find("mosaTimerSet"), std::string::npos);
}

TEST(LoaderDeathTest, AbortEndsTheProcessWithItsCode) {
  // The statement runs in a child process, so the whole setup is inside it and the abort does not
  // end the test program. The pattern is a regular expression matched against the child's stderr,
  // hence the escaped parentheses.
  EXPECT_DEATH(
      {
        mosa::Runtime runtime;
        Client app(runtime, runtime.Load(SAMPLE_SO));
        app.Command(sample::kAbort, Pack(uint32_t{7}));
      },
      "mosaAbort\\(7\\)");
}

}  // namespace
