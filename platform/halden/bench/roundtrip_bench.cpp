// Message round trips per second through the stand-in: a test client and the echo service in the
// secure world and in the security core, and a request whose memory reference a first app forwards
// to a second that maps it, as boardkeeper hands a header page to qor_keyforge. A baseline for how
// fast a test or fuzzer can drive a service. Besides the rate, `process_cpu_us` is the CPU time of
// every thread of the process per round trip.

#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "echo.h"
#include "halden/hipc.h"
#include "halden/testing.h"

using namespace halden::testing;

namespace {

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs `trip` until the benchmark stops; sets the rate and CPU counters.
template <class Trip>
void measure(benchmark::State& state, Trip trip) {
  int64_t trips = 0;
  double cpu = process_cpu_seconds();
  for (auto _ : state) {
    if (!trip()) {
      state.SkipWithError("round trip failed");
      break;
    }
    ++trips;
  }
  cpu = process_cpu_seconds() - cpu;
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kIsRate);
  state.counters["process_cpu_us"] = trips ? cpu / static_cast<double>(trips) * 1e6 : 0;
}

void echo_round_trips(benchmark::State& state, Domain domain) {
  World world;
  world.start_app(domain, "echo", uuid_of(0xe0), echo_main);
  Client& client = world.client(domain, echo_client_uuid);
  handle_t chan = client.connect(ECHO_PORT);
  std::vector<uint8_t> request(static_cast<size_t>(state.range(0)), 0x5a);
  measure(state, [&] {
    Received r = client.call(chan, request);
    return r.status == 0 && r.bytes.size() == request.size();
  });
  client.close(chan);
  world.shutdown();
}

void BM_EchoRoundTrip(benchmark::State& state) {
  echo_round_trips(state, Domain::secure_world);
}
BENCHMARK(BM_EchoRoundTrip)->Arg(16)->Arg(544)->Arg(4096)->UseRealTime();

void BM_SecurityCoreEchoRoundTrip(benchmark::State& state) {
  echo_round_trips(state, Domain::security_core);
}
BENCHMARK(BM_SecurityCoreEchoRoundTrip)->Arg(16)->Arg(544)->Arg(4096)->UseRealTime();

// The forwarded reference: the client sends a 64-byte request with a reference to a 4 KiB page to
// "forwarder", which sends both on to "mapper" and relays its answer; "mapper" maps the page
// read-only, sums its first word of every 64 bytes, unmaps it and answers the sum.
constexpr char kForwarderPort[] = "com.orvik.bench.forwarder";
constexpr char kMapperPort[] = "com.orvik.bench.mapper";
constexpr size_t kPage = 4096;

handle_t mapper_chan = INVALID_IPC_HANDLE;  // the forwarder's channel to the mapper

// Reads the message waiting on `chan` with at most one handle; returns its length or a status.
ssize_t take(handle_t chan, uint8_t* buf, size_t len, handle_t* handle) {
  ipc_msg_info info{};
  int rc = get_msg(chan, &info);
  if (rc < 0) return rc;
  iovec iov{buf, len};
  ipc_msg msg{1, &iov, handle ? 1u : 0u, handle};
  ssize_t n = read_msg(chan, info.id, 0, &msg);
  put_msg(chan, info.id);
  return n;
}

ssize_t give(handle_t chan, const void* buf, size_t len, handle_t* handle) {
  iovec iov{const_cast<void*>(buf), len};
  ipc_msg msg{1, &iov, handle ? 1u : 0u, handle};
  return send_msg(chan, &msg);
}

int mapper_on_message(const hipc_port*, handle_t chan, void*) {
  uint8_t request[64];
  handle_t page = INVALID_IPC_HANDLE;
  if (take(chan, request, sizeof request, &page) < 0 || page < 0) return ERR_BAD_LEN;
  auto* p = static_cast<const uint32_t*>(halden_mmap(nullptr, kPage, MMAP_FLAG_PROT_READ, page));
  halden_close(page);
  if (IS_ERR(p)) return static_cast<int>(PTR_ERR(p));
  uint32_t sum = 0;
  for (size_t i = 0; i < kPage / 4; i += 16) sum += p[i];
  halden_munmap(const_cast<uint32_t*>(p), kPage);
  return give(chan, &sum, sizeof sum, nullptr) < 0 ? ERR_IO : NO_ERROR;
}

int forwarder_on_message(const hipc_port*, handle_t chan, void*) {
  uint8_t request[64];
  handle_t page = INVALID_IPC_HANDLE;
  ssize_t n = take(chan, request, sizeof request, &page);
  if (n < 0 || page < 0) return ERR_BAD_LEN;
  ssize_t sent = give(mapper_chan, request, static_cast<size_t>(n), &page);
  halden_close(page);  // the mapper has its own handle now
  uevent ev{};
  uint32_t sum = 0;
  if (sent < 0 || halden_wait(mapper_chan, &ev, INFINITE_TIME) < 0 ||
      take(mapper_chan, reinterpret_cast<uint8_t*>(&sum), sizeof sum, nullptr) != sizeof sum)
    return ERR_IO;
  return give(chan, &sum, sizeof sum, nullptr) < 0 ? ERR_IO : NO_ERROR;
}

const hipc_srv_ops kMapperOps = {nullptr, mapper_on_message, nullptr, nullptr, nullptr};
const hipc_srv_ops kForwarderOps = {nullptr, forwarder_on_message, nullptr, nullptr, nullptr};

int serve(const char* port, const hipc_srv_ops* ops) {
  const hipc_port record = {port, 64, 1, nullptr, nullptr};
  hipc_hset* hset = hipc_hset_create();
  if (IS_ERR(hset)) return static_cast<int>(PTR_ERR(hset));
  int rc = hipc_add_service(hset, &record, 1, 1, ops);
  return rc < 0 ? rc : hipc_run_event_loop(hset);
}

void BM_ForwardedMemoryReference(benchmark::State& state) {
  World world;
  world.start_app(Domain::security_core, "mapper", uuid_of(0xa1),
                  [] { return serve(kMapperPort, &kMapperOps); });
  world.start_app(Domain::security_core, "forwarder", uuid_of(0xa2), [] {
    mapper_chan = halden_connect(kMapperPort, IPC_CONNECT_WAIT_FOR_PORT);
    return mapper_chan < 0 ? mapper_chan : serve(kForwarderPort, &kForwarderOps);
  });
  Client& client = world.client(Domain::security_core, uuid_of(0xc1));
  handle_t chan = client.connect(kForwarderPort);
  SharedBuffer page = client.make_memref(kPage, MMAP_FLAG_PROT_READ);
  uint32_t expected = 0;
  for (size_t i = 0; i < kPage / 4; ++i) reinterpret_cast<uint32_t*>(page.data)[i] = static_cast<uint32_t>(i);
  for (size_t i = 0; i < kPage / 4; i += 16) expected += static_cast<uint32_t>(i);
  std::vector<uint8_t> request(64, 0x11);
  measure(state, [&] {
    Received r = client.call(chan, request, std::span(&page.handle, 1));
    uint32_t sum = 0;
    if (r.status != 0 || r.bytes.size() != sizeof sum) return false;
    std::memcpy(&sum, r.bytes.data(), sizeof sum);
    return sum == expected;
  });
  client.close(page.handle);
  client.close(chan);
  world.shutdown();
}
BENCHMARK(BM_ForwardedMemoryReference)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
