// SHA-2 and HMAC-SHA-256 on the engine model, against CAVP and RFC 4231 vectors and the Python
// oracle: the mailbox paths (inline chunks, one DMA buffer, a DMA list) in both completion modes,
// the direct engine fed by the CPU, by one buffer and by a list, the HMAC key rules, and the
// failure rows.

#include "sss/sss_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hw/phys.h"
#include "sss_fixture.h"
#include "testsupport/vectors.h"

namespace qsss_test {
namespace {

using halden::testing::Call;
using halden::testing::Fault;
using testsupport::from_hex;

enum class Path { mailbox_inline, mailbox_buffer, mailbox_list, engine_cpu, engine_buffer, engine_list };

struct PathCase {
  const char* name;
  Path path;
  Mode mode;
};

size_t digest_size(uint32_t alg) {
  return alg == SSS_HASH_SHA256 ? 32 : alg == SSS_HASH_SHA384 ? 48 : 64;
}

class HashDriver : public SssFixture {
 public:
  explicit HashDriver(Mode mode = Mode::polled) : SssFixture(mode) {}

  // Prepares each non-empty part of `msg` (split in two) in a page of its own; the ranges in `out`.
  struct Prepared {
    std::vector<std::unique_ptr<PageBuffer>> parts;
    std::vector<dma_pmem> ranges;
  };
  Prepared prepare_parts(const Bytes& msg) {
    Prepared p;
    const size_t half = msg.size() / 2;
    for (Bytes part : {Bytes(msg.begin(), msg.begin() + half), Bytes(msg.begin() + half, msg.end())}) {
      if (part.empty()) continue;
      p.parts.push_back(std::make_unique<PageBuffer>(part));
      dma_pmem r{};
      EXPECT_EQ(
          as_app([&] { return prepare_dma(p.parts.back()->data(), part.size(), DMA_FLAG_TO_DEVICE, &r, 1); }),
          1);
      p.ranges.push_back(r);
    }
    return p;
  }
  void finish_parts(Prepared& p) {
    for (auto& part : p.parts)
      EXPECT_EQ(as_app([&] { return finish_dma(part->data(), part->size(), DMA_FLAG_TO_DEVICE); }), 0);
  }

  // The digest of `msg` by `path`; the driver's result must be the digest size.
  Bytes digest(Path path, uint32_t alg, const Bytes& msg) {
    const size_t size = digest_size(alg);
    alignas(4) uint8_t out[64] = {};
    Bytes data = msg;
    int32_t rc = int32_t(size);
    switch (path) {
      case Path::mailbox_inline:
        rc = as_app([&] { return sss_mb_sha256(out, sizeof out, data.data(), data.size()); });
        break;
      case Path::engine_cpu:
        as_app([&] { sss_hash_cpu(out, data.data(), data.size(), alg); });
        break;
      case Path::mailbox_buffer:
      case Path::engine_buffer: {
        PageBuffer buf(msg);
        dma_pmem r{};
        EXPECT_EQ(as_app([&] { return prepare_dma(buf.data(), buf.size(), DMA_FLAG_TO_DEVICE, &r, 1); }), 1);
        const uint32_t lo = uint32_t(r.paddr), hi = uint32_t(r.paddr >> 32), len = uint32_t(msg.size());
        if (path == Path::mailbox_buffer)
          rc = as_app(
              [&] { return mb_hash_dma_cmd(out, sizeof out, len, lo, hi, len, SSS_CMD_SHA256_DMA_BUFFER); });
        else
          as_app([&] { sss_hash_phys(out, lo, hi, len, alg); });
        EXPECT_EQ(as_app([&] { return finish_dma(buf.data(), buf.size(), DMA_FLAG_TO_DEVICE); }), 0);
        break;
      }
      case Path::mailbox_list:
      case Path::engine_list: {
        Prepared p = prepare_parts(msg);
        const uint32_t n = uint32_t(p.ranges.size());
        if (path == Path::mailbox_list)
          rc = as_app([&] { return sss_mb_sha256_dma_list(out, sizeof out, p.ranges.data(), n, 0); });
        else if (alg == SSS_HASH_SHA384)
          rc = as_app([&] { return sss_sha384_dma_list(out, 48, p.ranges.data(), n, 0); });
        else if (alg == SSS_HASH_SHA512)
          rc = as_app([&] { return sss_sha512_dma_list(out, 64, p.ranges.data(), n, 0); });
        else
          engine_sha256_list(out, p.ranges, uint32_t(msg.size()));
        finish_parts(p);
        break;
      }
    }
    EXPECT_EQ(rc, int32_t(size));
    return Bytes(out, out + size);
  }

  // SHA-256 over a list on the direct engine (the port's list hashes of SHA-256 take the mailbox).
  void engine_sha256_list(uint8_t* out, const std::vector<dma_pmem>& ranges, uint32_t total) {
    alignas(64) uint32_t table[8] = {};
    for (size_t i = 0; i < ranges.size(); ++i) {
      table[4 * i + 1] = uint32_t(ranges[i].paddr >> 32);
      table[4 * i + 2] = uint32_t(ranges[i].paddr);
      table[4 * i + 3] = uint32_t(ranges[i].size);
    }
    const uint32_t count = uint32_t(ranges.size());
    dma_pmem t{};
    ASSERT_EQ(as_app([&] { return prepare_dma(table, count * 16, DMA_FLAG_TO_DEVICE, &t, 1); }), 1);
    as_app([&] { sss_hash_dma_list(out, uint32_t(t.paddr), uint32_t(t.paddr >> 32), count, total, 1); });
    EXPECT_EQ(as_app([&] { return finish_dma(table, count * 16, DMA_FLAG_TO_DEVICE); }), 0);
  }

  int32_t hmac(uint8_t* out, size_t cap, const Bytes& key, uint32_t type, const Bytes& data) {
    Bytes k = key, d = data;
    return as_app([&] {
      return sss_mb_hmac_sha256(out, cap, k.empty() ? nullptr : k.data(), k.size(), type, d.data(), d.size());
    });
  }
  Bytes hmac(const Bytes& key, uint32_t type, const Bytes& data) {
    alignas(4) uint8_t out[32] = {};
    EXPECT_EQ(hmac(out, sizeof out, key, type, data), 32);
    return Bytes(out, out + 32);
  }
};

class HashVectors : public HashDriver, public ::testing::WithParamInterface<PathCase> {
 public:
  HashVectors() : HashDriver(GetParam().mode) {}
};

// Every CAVP short and long message of the algorithms the path serves. The DMA paths start from
// one byte: an empty buffer cannot be prepared.
TEST_P(HashVectors, CavpMessages) {
  const PathCase& c = GetParam();
  const bool mailbox =
      c.path == Path::mailbox_inline || c.path == Path::mailbox_buffer || c.path == Path::mailbox_list;
  const bool dma = c.path != Path::mailbox_inline && c.path != Path::engine_cpu;
  size_t checked = 0;
  for (uint32_t alg : {SSS_HASH_SHA256, SSS_HASH_SHA384, SSS_HASH_SHA512}) {
    if (mailbox && alg != SSS_HASH_SHA256) continue;
    const std::string name = alg == SSS_HASH_SHA256 ? "SHA256" : alg == SSS_HASH_SHA384 ? "SHA384" : "SHA512";
    for (const char* kind : {"ShortMsg", "LongMsg"}) {
      const std::string file = "hashes/SHA2/" + name + kind + ".rsp";
      for (testsupport::VectorBlock& v : testsupport::read_vector_file(file)) {
        const size_t bits = std::stoul(v.take("Len"));
        Bytes msg = v.take_hex("Msg");
        const Bytes md = v.take_hex("MD");
        ASSERT_TRUE(v.unconsumed().empty());
        msg.resize(bits / 8);
        if (dma && msg.empty()) continue;
        ASSERT_EQ(digest(c.path, alg, msg), md) << file << " line " << v.line();
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 100u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, HashVectors,
    ::testing::Values(PathCase{"MailboxInlineInterrupt", Path::mailbox_inline, Mode::interrupt},
                      PathCase{"MailboxInlinePolled", Path::mailbox_inline, Mode::polled},
                      PathCase{"MailboxBufferInterrupt", Path::mailbox_buffer, Mode::interrupt},
                      PathCase{"MailboxBufferPolled", Path::mailbox_buffer, Mode::polled},
                      PathCase{"MailboxListInterrupt", Path::mailbox_list, Mode::interrupt},
                      PathCase{"MailboxListPolled", Path::mailbox_list, Mode::polled},
                      PathCase{"EngineCpu", Path::engine_cpu, Mode::polled},
                      PathCase{"EngineBuffer", Path::engine_buffer, Mode::polled},
                      PathCase{"EngineList", Path::engine_list, Mode::polled}),
    [](const ::testing::TestParamInfo<PathCase>& c) { return std::string(c.param.name); });

class MailboxHash : public HashDriver, public ::testing::WithParamInterface<Mode> {
 public:
  MailboxHash() : HashDriver(GetParam()) {}
};

// Inline data moves in chunks of exactly 960 bytes; the finish carries the rest.
TEST_P(MailboxHash, ChunkBoundariesShowInTheCommands) {
  struct Row {
    size_t len;
    std::vector<uint32_t> commands;
  };
  const Row rows[] = {
      {0, {0x13101, 0x33101}},
      {960, {0x13101, 0x33101}},
      {961, {0x13101, 0x23101, 0x33101}},
      {1920, {0x13101, 0x23101, 0x33101}},
      {1921, {0x13101, 0x23101, 0x23101, 0x33101}},
  };
  std::vector<std::string> requests;
  std::vector<Bytes> digests;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.len);
    hw_.mailbox.clear_commands();
    Bytes msg = pattern_bytes(row.len, uint8_t(row.len));
    digests.push_back(digest(Path::mailbox_inline, SSS_HASH_SHA256, msg));
    EXPECT_EQ(hw_.mailbox.command_words(), row.commands);
    requests.push_back("sha 1 " + arg(msg));
  }
  EXPECT_EQ(digests, oracle(requests));
}

// RFC 4231 test cases 1 to 4, 6 and 7; the 131-byte keys of 6 and 7 are hashed first.
TEST_P(MailboxHash, Rfc4231) {
  size_t n = 0;
  for (testsupport::VectorBlock& v : testsupport::read_vector_file("HMAC/rfc-4231-sha256.txt")) {
    v.take("Len");
    const Bytes key = v.take_hex("Key"), msg = v.take_hex("Msg"), md = v.take_hex("MD");
    ASSERT_TRUE(v.unconsumed().empty());
    hw_.mailbox.clear_commands();
    EXPECT_EQ(hmac(key, SSS_HMAC_KEY_PLAIN, msg), md) << "line " << v.line();
    EXPECT_EQ(hw_.mailbox.commands().size(), key.size() > 64 ? 4u : 2u);
    ++n;
  }
  EXPECT_EQ(n, 6u);
}

// The descriptor goes to window word 48 with its length at word 7; the engine's key is the
// documented derivation, recomputed by the oracle.
TEST_P(MailboxHash, DeviceKeyHmacMatchesTheDocumentedDerivation) {
  std::vector<std::string> requests;
  std::vector<Bytes> got;
  for (size_t desc_len : {5u, 31u, 60u}) {
    for (size_t msg_len : {0u, 100u, 1500u}) {
      Bytes desc = pattern_bytes(desc_len, 7), msg = pattern_bytes(msg_len, 9);
      got.push_back(hmac(desc, SSS_HMAC_KEY_DEVICE, msg));
      Bytes secret(hw_.device_secret.begin(), hw_.device_secret.end());
      requests.push_back("device_hmac " + arg(secret) + " " + arg(desc) + " " + arg(msg));
      if (msg_len < 4 * (48 - 4)) {  // longer messages pass over these words themselves
        for (uint32_t w = 48; w < 48 + (desc_len + 3) / 4; ++w) EXPECT_EQ(hw_.mailbox.window_word(w), 0u);
      }
    }
  }
  EXPECT_EQ(got, oracle(requests));
  // Another chip's secret gives another key.
  Bytes desc = pattern_bytes(31, 7);
  Bytes before = hmac(desc, SSS_HMAC_KEY_DEVICE, {});
  hw_.device_secret[0] ^= 1;
  EXPECT_NE(hmac(desc, SSS_HMAC_KEY_DEVICE, {}), before);
}

TEST_P(MailboxHash, HmacKeyRules) {
  // A 64-byte plain key is used as it is; a 65-byte key is hashed to 32 bytes first.
  Bytes key64 = pattern_bytes(64, 3), key65 = pattern_bytes(65, 3), msg = pattern_bytes(50, 4);
  Bytes got64 = hmac(key64, SSS_HMAC_KEY_PLAIN, msg);
  EXPECT_EQ(hw_.mailbox.command_words(), (std::vector<uint32_t>{0x13201, 0x33201}));
  hw_.mailbox.clear_commands();
  Bytes got65 = hmac(key65, SSS_HMAC_KEY_PLAIN, msg);
  EXPECT_EQ(hw_.mailbox.command_words(), (std::vector<uint32_t>{0x13101, 0x33101, 0x13201, 0x33201}));
  EXPECT_EQ(std::vector<Bytes>({got64, got65}),
            oracle({"hmac " + arg(key64) + " " + arg(msg), "hmac " + arg(key65) + " " + arg(msg)}));
  // No key material is left in the window, neither the hashed key (words 4 to 11, the digest of the
  // key hash) nor the key itself (from word 12): seen after a start that failed, so that no result
  // covers those words.
  hw_.mailbox.fail_command(0x13201, 0x1234);
  alignas(4) uint8_t result[32];
  EXPECT_EQ(hmac(result, 32, key65, SSS_HMAC_KEY_PLAIN, {}), ERR_GENERIC);
  for (uint32_t w = 8; w < 12 + 8; ++w) EXPECT_EQ(hw_.mailbox.window_word(w), 0u) << "word " << w;

  hw_.mailbox.clear_commands();
  alignas(4) uint8_t out[32];
  struct Refusal {
    const char* name;
    size_t key_len;
    uint32_t type;
    size_t cap;
  };
  const Refusal refusals[] = {{"descriptor of 4 bytes", 4, SSS_HMAC_KEY_DEVICE, 32},
                              {"descriptor of 61 bytes", 61, SSS_HMAC_KEY_DEVICE, 32},
                              {"key type 3", 32, 3, 32},
                              {"output of 31 bytes", 32, SSS_HMAC_KEY_PLAIN, 31}};
  for (const Refusal& r : refusals)
    EXPECT_EQ(hmac(out, r.cap, pattern_bytes(r.key_len), r.type, msg), ERR_INVALID_ARGS) << r.name;
  EXPECT_TRUE(hw_.mailbox.commands().empty());
}

// The finish copies the result length only: the words after the digest hold the HMAC key.
TEST_P(MailboxHash, FinishCopiesOnlyTheResult) {
  alignas(4) uint8_t out[64];
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(hmac(out, sizeof out, pattern_bytes(40, 5), SSS_HMAC_KEY_PLAIN, pattern_bytes(10)), 32);
  EXPECT_EQ(Bytes(out + 32, out + 64), Bytes(32, 0xEE));
}

TEST_P(MailboxHash, FailedCommandsAnswerMinusOne) {
  const Bytes msg = pattern_bytes(1000);
  for (uint32_t cmd : {0x13101u, 0x23101u, 0x33101u}) {
    hw_.mailbox.fail_command(cmd, 0x1234);
    alignas(4) uint8_t out[32];
    EXPECT_EQ(as_app([&] { return sss_mb_sha256(out, 32, msg.data(), msg.size()); }), ERR_GENERIC) << cmd;
  }
  for (uint32_t cmd : {0x13201u, 0x23201u, 0x33201u}) {
    hw_.mailbox.fail_command(cmd, 0x1234);
    alignas(4) uint8_t out[32];
    EXPECT_EQ(hmac(out, 32, pattern_bytes(20), SSS_HMAC_KEY_PLAIN, msg), ERR_GENERIC) << cmd;
    if (cmd == 0x13201) {
      EXPECT_EQ(hw_.mailbox.window_word(12), 0u);  // the key is wiped on this path too
    }
  }
  alignas(4) uint8_t out[32];
  EXPECT_EQ(as_app([&] { return sss_mb_sha256(nullptr, 32, msg.data(), msg.size()); }), ERR_INVALID_ARGS);
  EXPECT_EQ(as_app([&] { return sss_mb_sha256(out, 31, msg.data(), msg.size()); }), ERR_INVALID_ARGS);
  EXPECT_EQ(as_app([&] { return mb_hash_final_cmd(out, 32, nullptr, 4, 0x4300); }), ERR_INVALID_ARGS);
}

TEST_P(MailboxHash, ListRefusals) {
  Bytes msg = pattern_bytes(64);
  PageBuffer buf(msg, 8);
  std::vector<dma_pmem> nine(9, dma_pmem{0x100000000ull, 16});
  dma_pmem misaligned{0x100000008ull, 16};
  alignas(4) uint8_t out[64];
  EXPECT_EQ(as_app([&] { return sss_mb_sha256_dma_list(out, 32, nine.data(), 9, 0); }), ERR_INVALID_ARGS);
  EXPECT_EQ(as_app([&] { return sss_sha512_dma_list(out, 64, nine.data(), 9, 0); }), ERR_INVALID_ARGS);
  EXPECT_EQ(as_app([&] { return sss_mb_sha256_dma_list(out, 32, &misaligned, 1, 0); }), ERR_INVALID_ARGS);
  EXPECT_TRUE(hw::dma_log().empty());
  EXPECT_TRUE(hw_.mailbox.commands().empty());

  // A wrong digest size is found after the table was prepared: the table is finished all the same.
  Prepared p = prepare_parts(msg);
  const size_t events = hw::dma_log().size();
  EXPECT_EQ(as_app([&] { return sss_sha384_dma_list(out, 64, p.ranges.data(), 2, 0); }), ERR_INVALID_ARGS);
  std::vector<hw::DmaEvent> log = hw::dma_log();
  ASSERT_EQ(log.size(), events + 2);
  EXPECT_TRUE(log.back().finish);
  EXPECT_EQ(log.back().len, 32u);
  finish_parts(p);

  // A failed preparation is the result.
  int id = world_.inject(Fault(Call::prepare_dma).status(ERR_NO_MEMORY));
  p = prepare_parts(Bytes());
  dma_pmem one{0x100000000ull, 16};
  EXPECT_EQ(as_app([&] { return sss_mb_sha256_dma_list(out, 32, &one, 1, 0); }), ERR_NO_MEMORY);
  EXPECT_EQ(world_.hits(id), 1u);
}

TEST_P(MailboxHash, FailedTableFinishIsOnlyLogged) {
  Bytes msg = pattern_bytes(100);
  const Bytes expected = oracle({"sha 1 " + arg(msg), "sha 3 " + arg(msg)}).front();
  for (uint32_t alg : {SSS_HASH_SHA256, SSS_HASH_SHA512}) {
    Prepared p = prepare_parts(msg);
    world_.inject(Fault(Call::finish_dma).status(ERR_IO));
    alignas(4) uint8_t out[64];
    int32_t rc = as_app([&] {
      return alg == SSS_HASH_SHA256 ? sss_mb_sha256_dma_list(out, 64, p.ranges.data(), 2, 0)
                                    : sss_sha512_dma_list(out, 64, p.ranges.data(), 2, 0);
    });
    EXPECT_EQ(rc, int32_t(digest_size(alg)));
    if (alg == SSS_HASH_SHA256) {
      EXPECT_EQ(Bytes(out, out + 32), expected);
    }
    finish_parts(p);
    // The table's preparation is still outstanding; end it as the kernel would have.
    for (const hw::DmaEvent& e : hw::dma_log())
      if (!e.finish && e.len == 32)
        as_app([&] { finish_dma(reinterpret_cast<void*>(e.va), e.len, e.flags); });
  }
  EXPECT_TRUE(logged("sss-hash", "Failed to finish_dma for sha256\n")) << world_.logs();
  EXPECT_TRUE(logged("sss-hash", "Failed to finish_dma for ddma op\n"));
}

INSTANTIATE_TEST_SUITE_P(Modes, MailboxHash, ::testing::Values(Mode::interrupt, Mode::polled), mode_name);

using DirectEngine = HashDriver;

// SHA-512 of 200 bytes: a block of 128 bytes (32 words) and one of 72 (18 words), each after the
// engine showed its input buffer free.
TEST_F(DirectEngine, BlocksOfTheInputWindow) {
  hw_.sfr.clear_trace();
  Bytes msg = pattern_bytes(200);
  EXPECT_EQ(digest(Path::engine_cpu, SSS_HASH_SHA512, msg), oracle({"sha 3 " + arg(msg)})[0]);
  std::vector<uint32_t> input_writes;
  for (const hw::Access& a : hw_.sfr.trace())
    if (a.write && a.offset >= 0x1040 && a.offset < 0x10C0) input_writes.push_back(uint32_t(a.offset));
  ASSERT_EQ(input_writes.size(), 50u);
  EXPECT_EQ(input_writes[31], 0x1040u + 31 * 4);
  EXPECT_EQ(input_writes[32], 0x1040u);
  EXPECT_EQ(input_writes[49], 0x1040u + 17 * 4);
  EXPECT_EQ(hw::fault_count(), 0u);
}

// The feeder-DMA hashes of one buffer and of a one-entry list, register by register.
TEST_F(DirectEngine, FeederSequences) {
  Bytes msg = pattern_bytes(48);
  PageBuffer buf(msg);
  dma_pmem r{};
  ASSERT_EQ(as_app([&] { return prepare_dma(buf.data(), 48, DMA_FLAG_TO_DEVICE, &r, 1); }), 1);
  alignas(64) uint32_t table[4] = {0, uint32_t(r.paddr >> 32), uint32_t(r.paddr), 48};
  dma_pmem t{};
  ASSERT_EQ(as_app([&] { return prepare_dma(table, sizeof table, DMA_FLAG_TO_DEVICE, &t, 1); }), 1);
  using Writes = std::vector<std::pair<uint32_t, uint32_t>>;
  const Writes setup = {{0x0014, 12}, {0x100C, 15}, {0x1008, 1}, {0x1020, 48},
                        {0x1024, 0},  {0x1030, 0},  {0x1034, 0}, {0x1000, 0x18}};
  const Writes finish = {{0x018C, 0x400}, {0x1010, 0x40}};
  struct Row {
    const char* name;
    std::function<void(uint8_t*)> hash;
    Writes feeder;
  };
  const Row rows[] = {
      {"buffer",
       [&](uint8_t* out) {
         sss_hash_phys(out, uint32_t(r.paddr), uint32_t(r.paddr >> 32), 48, SSS_HASH_SHA384);
       },
       {{0x0044, uint32_t(r.paddr)},
        {0x0040, uint32_t(r.paddr >> 32)},
        {0x004C, 0},
        {0x018C, 0xFFFFFFFF},
        {0x0048, 48}}},
      {"list",
       [&](uint8_t* out) {
         sss_hash_dma_list(out, uint32_t(t.paddr), uint32_t(t.paddr >> 32), 1, 48, SSS_HASH_SHA384);
       },
       {{0x005C, 0},
        {0x0050, uint32_t(t.paddr >> 32)},
        {0x0054, uint32_t(t.paddr)},
        {0x018C, 0xFFFFFFFF},
        {0x0058, 16}}},
  };
  const Bytes expected_digest = oracle({"sha 2 " + arg(msg)})[0];
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hw_.sfr.clear_trace();
    alignas(4) uint8_t out[48];
    as_app([&] { row.hash(out); });
    Writes writes;
    for (const hw::Access& a : hw_.sfr.trace())
      if (a.write) writes.push_back({uint32_t(a.offset), uint32_t(a.value)});
    Writes expected = setup;
    expected.insert(expected.end(), row.feeder.begin(), row.feeder.end());
    expected.insert(expected.end(), finish.begin(), finish.end());
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(Bytes(out, out + 48), expected_digest);
  }
  as_app([&] { finish_dma(table, sizeof table, DMA_FLAG_TO_DEVICE); });
  as_app([&] { finish_dma(buf.data(), 48, DMA_FLAG_TO_DEVICE); });
}

}  // namespace
}  // namespace qsss_test
