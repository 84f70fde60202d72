// Message round trips per second between a test client and the echo service: a baseline for how
// fast a fuzzer can drive a service through the stand-in.

#include <benchmark/benchmark.h>

#include <vector>

#include "echo.h"
#include "halden/testing.h"

using namespace halden::testing;

static void BM_EchoRoundTrip(benchmark::State& state) {
  World world;
  world.start_app("echo", uuid_of(0xe0), echo_main);
  Client& client = world.client(echo_client_uuid);
  handle_t chan = client.connect(ECHO_PORT);
  std::vector<uint8_t> request(static_cast<size_t>(state.range(0)), 0x5a);
  int64_t trips = 0;
  for (auto _ : state) {
    Received r = client.call(chan, request);
    if (r.status != 0 || r.bytes.size() != request.size()) {
      state.SkipWithError("echo round trip failed");
      break;
    }
    ++trips;
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kIsRate);
  client.close(chan);
  world.shutdown();
}
BENCHMARK(BM_EchoRoundTrip)->Arg(16)->Arg(544)->Arg(4096)->UseRealTime();

BENCHMARK_MAIN();
