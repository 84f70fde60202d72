// Prints the cost of the level analysis next to Kiss FFT's float 512-point real transform on the
// same machine in the same run, and the nanoapp's static RAM and its largest heap footprint.
// Figures only: nothing here asserts.

#include <elf.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fft/real_fft.h"
#include "level_processor.h"
#include "mosa/runtime.h"
#include "nanopb/noisegauge.pb.h"
#include "unit_record.h"

namespace {

using Clock = std::chrono::steady_clock;

// Median over rounds of the time per call, in nanoseconds.
double NanosPerCall(const std::function<void()>& fn, int calls_per_round, int rounds = 15) {
  // Each round yields one average, and the median of the rounds is returned: with 15 rounds that
  // is the eighth smallest, so a few rounds disturbed by other load do not shift the figure. The
  // call through std::function is part of the time.
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < calls_per_round; ++i) fn();
    const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    samples.push_back(elapsed.count() / calls_per_round);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Discards what the processor reports, so the timing covers the analysis without any reporting
// work. The table is a member because GetIntervalTable returns a reference to it.
class QuietListener : public noisegauge::LevelListener {
 public:
  void OnTransition(const noisegauge::LevelSnapshot&) override {}
  void OnExposure(const noisegauge::LevelSnapshot&) override {}
  void OnInterval(uint8_t, const noisegauge::LevelRecord&) override {}
  const noisegauge::IntervalTable& GetIntervalTable() const override { return table_; }

 private:
  noisegauge::IntervalTable table_{{{0, 0}, {1, 0}, {2, 0}}, 3};
};

// Sizes of the module's writable static sections.
void PrintStaticRam(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that cannot be opened leaves the image empty and ends here too. Past this point the
  // file is taken to be a 64-bit ELF object with a section table.
  if (image.size() < sizeof(Elf64_Ehdr)) {
    std::printf("static RAM: cannot read %s\n", path);
    return;
  }
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  // Section names are stored as offsets into the string table that e_shstrndx selects.
  const char* names = image.data() + sections[header->e_shstrndx].sh_offset;
  uint64_t data = 0, bss = 0;
  for (int i = 0; i < header->e_shnum; ++i) {
    const std::string name = names + sections[i].sh_name;
    // Names must match in full, so a section such as .data.rel.ro is not counted.
    if (name == ".data") data += sections[i].sh_size;
    if (name == ".bss") bss += sections[i].sh_size;
  }
  std::printf("static RAM of noisegauge.so: .data %llu bytes, .bss %llu bytes, total %llu\n",
              static_cast<unsigned long long>(data), static_cast<unsigned long long>(bss),
              static_cast<unsigned long long>(data + bss));
}

void PrintTimings() {
  // The fixed seed gives the same noise on each run of a given build, which keeps its figures
  // comparable.
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 3000);
  std::vector<int16_t> buffer(32000);
  // Clamped before the cast, since a rare extreme value would otherwise wrap to the opposite sign.
  for (auto& s : buffer) s = static_cast<int16_t>(std::clamp(std::lround(noise(rng)), -32768L, 32767L));

  // Kiss FFT, float, 512-point real.
  kiss_fftr_cfg cfg = kiss_fftr_alloc(512, 0, nullptr, nullptr);
  std::vector<float> in(512);
  // A real transform of 512 points has 512 / 2 + 1 = 257 distinct bins.
  std::vector<kiss_fft_cpx> out(257);
  for (size_t i = 0; i < 512; ++i) in[i] = buffer[i];
  const double kiss = NanosPerCall([&] { kiss_fftr(cfg, in.data(), out.data()); }, 2000);
  kiss_fftr_free(cfg);

  std::copy(buffer.begin(), buffer.begin() + 512, noisegauge::fft::fft_input);
  // Restoring the two samples inside the timed call gives each repetition the same input; the cost
  // is two stores.
  const double fixed = NanosPerCall(
      [&] {
        noisegauge::fft::RunRealFft();
        // The transform overwrites input samples 0 and 1 with the Nyquist bin.
        noisegauge::fft::fft_input[0] = buffer[0];
        noisegauge::fft::fft_input[1] = buffer[1];
      },
      2000);

  mosa::Runtime runtime;
  // The processor is driven directly, but RunAs needs a loaded nanoapp to run it as.
  const uint32_t owner = runtime.LoadLinked(noisegauge::testing::kUnitTestRecord);
  noisegauge::LevelProcessor processor;
  QuietListener listener;
  processor.SetListener(&listener);
  MosaAudioData event{};
  event.sampleRate = 16000;
  event.sampleCount = static_cast<uint32_t>(buffer.size());
  event.samples = buffer.data();
  const double per_buffer = NanosPerCall(
      [&] {
        // Moves the clock on by the length of the buffer, 32000 / 16000 = 2 s, before each call.
        // This step is included in the measured time.
        runtime.AdvanceBy(2'000'000'000);
        runtime.RunAs(owner, [&] { processor.ProcessAudioBuffer(event); });
      },
      20);

  std::printf("Kiss FFT float 512-point real transform: %10.0f ns\n", kiss);
  std::printf("RunRealFft (fixed point):                %10.0f ns  ratio to Kiss FFT %.2f\n", fixed,
              fixed / kiss);
  // 125 transforms amount to one for each 256 of the 32000 samples.
  std::printf("ProcessAudioBuffer, 2 s of audio:        %10.0f ns  ratio to 125 Kiss FFTs %.2f\n", per_buffer,
              per_buffer / (125 * kiss));
}

// The largest heap use of the nanoapp: a host report with 30 history entries, for which the C form
// and the encoded bytes are held together while encoding.
void PrintPeakHeap() {
  mosa::Runtime runtime;
  const uint32_t ng = runtime.Load(NOISEGAUGE_SO);
  if (ng == 0) {
    std::printf("peak heap: load failed: %s\n", runtime.LastLoadError().c_str());
    return;
  }
  runtime.SetAudioWaveform(mosa::Runtime::Noise(3000, 1));
  runtime.SendHostMessage(ng, 0x42, 1, {0x08, 0x07});
  runtime.AdvanceBy(70'000'000'000);
  // Drops what the first 70 simulated seconds produced, so the largest message found below belongs
  // to the second request. The allocation count is taken here for the same reason.
  runtime.TakeHostMessages();
  const size_t allocations_before = runtime.Heap(ng).allocations;
  runtime.SendHostMessage(ng, 0x42, 3, {0x08, 0x07, 0x10, 0x3C});
  size_t encoded = 0;
  for (const auto& m : runtime.HostMessages()) encoded = std::max(encoded, m.bytes.size());
  // The peak is worked out as the size of the C form plus the largest encoded message; the runtime
  // supplies just the number of allocations.
  std::printf("peak heap: %zu bytes (report C form %zu + encoded report %zu; %zu allocations)\n",
              sizeof(noisegauge_NoisegaugeResponse) + encoded, sizeof(noisegauge_NoisegaugeResponse), encoded,
              runtime.Heap(ng).allocations - allocations_before);
  runtime.Unload(ng);
}

}  // namespace

int main() {
  PrintTimings();
  PrintStaticRam(NOISEGAUGE_SO);
  PrintPeakHeap();
  return 0;
}
