// The KDN service on the engine, KDN and system-register models, as its one client sees it: start-up
// and its failures, the whole key life cycle checked by the Python oracle (boot blobs opened with
// the ESK read from the key page, hardware blobs with the engine's device secret, raw secrets and
// inline encryption keys), every length, flag and size row, the rate limit on virtual time, a
// restart against the same engine, the second channel, and the key page left wiped.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "halden/err.h"
#include "hw/qor_sss/device_key.h"
#include "hw/testing.h"
#include "kdn_rig.h"
#include "testsupport/hex.h"
#include "testsupport/log_lines.h"
#include "testsupport/oracle.h"

namespace {

using halden::testing::Call;
using halden::testing::Client;
using halden::testing::Domain;
using halden::testing::Fault;
using halden::testing::Received;
using halden::testing::World;
using kdn_test::kdn_app;
using testsupport::Bytes;
using testsupport::from_hex;
using testsupport::has_log_line;
using testsupport::to_hex;

constexpr const char* kOracle = KDN_ORACLE_DIR "/kdn_oracle.py";

std::string oracle(const std::vector<std::string>& args) {
  testsupport::OracleResult r = testsupport::run_oracle(kOracle, args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

Bytes le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

Bytes request(uint32_t cmd, std::initializer_list<uint32_t> words = {}, const Bytes& tail = {}) {
  Bytes r = le32(cmd);
  for (uint32_t w : words) {
    Bytes b = le32(w);
    r.insert(r.end(), b.begin(), b.end());
  }
  r.insert(r.end(), tail.begin(), tail.end());
  return r;
}

class Kdn : public hw::testing::HwTest, public kdn_test::KdnModels {
 public:
  void TearDown() override {
    world_.shutdown();
    HwTest::TearDown();
  }
  void start() {
    app_ = world_.start_app(Domain::security_core, "qor_keyforge", halden::testing::uuid_of(0x51), kdn_app,
                            manifest());
    ASSERT_TRUE(world_.wait_port(Domain::security_core, kKdnPortName));
    client_ = &world_.client(Domain::security_core, kKdnClientUuid);
    chan_ = client_->connect(kKdnPortName);
    ASSERT_GT(chan_, 0);
  }
  // Sends a request; the reply's status, and its payload in *payload.
  int32_t call(const Bytes& req, Bytes* payload = nullptr, uint32_t expect_cmd = 0) {
    Received r = client_->call(chan_, req, {}, 2000);
    EXPECT_EQ(r.status, 0);
    if (r.bytes.size() < 8) return INT32_MIN;
    uint32_t cmd, status;
    std::memcpy(&cmd, r.bytes.data(), 4);
    std::memcpy(&status, r.bytes.data() + 4, 4);
    uint32_t want = expect_cmd ? expect_cmd : uint32_t(req[0] | req[1] << 8 | req[2] << 16 | req[3] << 24);
    EXPECT_EQ(cmd, want | 0x80000000u);
    if (payload) payload->assign(r.bytes.begin() + 8, r.bytes.end());
    if (status != 0) {
      EXPECT_EQ(r.bytes.size(), 8u) << "payload after an error";
    }
    return int32_t(status);
  }
  Bytes esk() const { return Bytes(key_page->data() + kKdnEskOffset, key_page->data() + kKdnEskOffset + 32); }
  Bytes generate(uint32_t flags, const Bytes* key = nullptr) {
    Bytes blob;
    EXPECT_EQ(call(request(KDN_CMD_GENERATE_KEY, {flags}, key ? *key : Bytes{}), &blob), 0);
    EXPECT_EQ(blob.size(), kKdnBlobSize);
    return blob;
  }
  // A line "<tag>: <source line>: <text>" was logged (text: its beginning, or with "\n" all of it).
  bool logged(const char* tag, const std::string& text) const {
    return has_log_line(world_.logs(), tag, text);
  }
  std::string device_secret() const {
    hw::qor_sss::DeviceSecret s = hw::qor_sss::default_device_secret();
    return to_hex(Bytes(s.begin(), s.end()));
  }

  World world_;
  halden::testing::AppId app_ = 0;
  Client* client_ = nullptr;
  handle_t chan_ = INVALID_IPC_HANDLE;
};

const Bytes kKey = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// Start-up: the ESK is 32 drawn bytes in the key page, the four HSI2 words are cleared in order and
// nothing else of the system registers is written, the port admits its client once (a second
// channel is refused).
TEST_F(Kdn, StartsWithItsPort) {
  start();
  EXPECT_EQ(esk(), engine.pk_firmware.random_draws().at(0).bytes);
  std::vector<uint64_t> cleared;
  for (const hw::kdn::SysregWrite& w : kdn.sysreg_writes.writes()) {
    EXPECT_EQ(w.block, &kdn.hsi2);
    EXPECT_EQ(w.value, 0u);
    cleared.push_back(w.offset);
  }
  EXPECT_EQ(cleared, (std::vector<uint64_t>{0xC888, 0xE888, 0xC088, 0xE088}));
  handle_t second = client_->connect(kKdnPortName);
  EXPECT_TRUE(second < 0 || client_->wait_hangup(second));
  EXPECT_TRUE(logged("hipc", "too many channels for port com.orvik.qor.keyforge.sss.kdn\n")) << world_.logs();
  // A client other than the one allowed is refused, also while the port has no channel.
  client_->close(chan_);
  chan_ = INVALID_IPC_HANDLE;
  ASSERT_TRUE(world_.wait_idle());
  Client& stranger = world_.client(Domain::security_core, halden::testing::uuid_of(0x5e));
  handle_t refused = stranger.connect(kKdnPortName);
  EXPECT_TRUE(refused < 0 || stranger.wait_hangup(refused));
  EXPECT_TRUE(logged("hipc", "access denied on port com.orvik.qor.keyforge.sss.kdn\n")) << world_.logs();
}

// Each start-up failure with its log lines and status; a short ESK draw is drawn again once, and a
// second short draw fails start-up instead of going on with a partly random ESK.
TEST_F(Kdn, StartupFailures) {
  struct Row {
    const char* name;
    std::function<void(Kdn&)> arrange;
    std::vector<testsupport::LogLine> logs;
    int status;
  };
  const Row rows[] = {
      {"key page",
       [](Kdn& t) { t.world_.inject(Fault(Call::mmap).region(301)); },
       {{"keyforge-kdn", "esk mmap failed\n"}},
       -1},
      {"ESK draw fails",
       [](Kdn& t) { t.engine.mailbox.fail_command(0x16101, 0x1234); },
       {{"keyforge-kdn", "Failed (-1) to generate ESK\n"}},
       -1},
      {"ESK draw short twice",
       [](Kdn& t) {
         t.engine.pk_firmware.knobs().rng_short_by = 4;
         t.engine.pk_firmware.knobs().rng_short_draws = 2;
       },
       {{"keyforge-kdn", "Failed (28) to generate ESK\n"}},
       ERR_BAD_LEN},
      {"ESK draw short by 3 bytes twice",
       [](Kdn& t) {
         t.engine.pk_firmware.knobs().rng_short_by = 3;
         t.engine.pk_firmware.knobs().rng_short_draws = 2;
       },
       {{"keyforge-kdn", "Failed (-27) to generate ESK\n"}},
       ERR_NOT_IMPLEMENTED},
      {"KDN block",
       [](Kdn& t) { t.world_.inject(Fault(Call::mmap).region(300)); },
       {{"kdn-dev", "kdn mmap failed\n"}, {"keyforge-kdn", "Failed (-1) to init kdn device\n"}},
       -1},
      {"HSI2",
       [](Kdn& t) { t.world_.inject(Fault(Call::mmap).region(302)); },
       {{"keyforge-kdn", "hsi2 sysregs mmap failed\n"},
        {"keyforge-kdn", "Failed (-1) to init kdn sysregs\n"}},
       -1},
      {"core",
       [](Kdn& t) { t.world_.inject(Fault(Call::mmap).region(303)); },
       {{"keyforge-kdn", "qorcore sysregs mmap failed\n"},
        {"keyforge-kdn", "Failed (-1) to init kdn sysregs\n"}},
       -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_.clear_faults();
    world_.clear_logs();
    row.arrange(*this);
    halden::testing::AppId app = world_.start_app(Domain::security_core, "qor_keyforge",
                                                  halden::testing::uuid_of(0x51), kdn_app, manifest());
    EXPECT_EQ(world_.wait_exit(app), row.status);
    for (const testsupport::LogLine& line : row.logs)
      EXPECT_TRUE(logged(line.tag, line.text)) << world_.logs();
    EXPECT_EQ(esk(), Bytes(32, 0)) << "ESK left in the key page";
    engine.pk_firmware.knobs().rng_short_by = 0;
  }

  // One short draw, of whatever size: drawn again, start-up goes on with a whole ESK.
  world_.clear_faults();
  for (uint32_t short_by : {4u, 3u}) {
    SCOPED_TRACE(short_by);
    engine.pk_firmware.knobs().rng_short_by = short_by;
    engine.pk_firmware.knobs().rng_short_draws = 1;
    const size_t draws = engine.pk_firmware.random_draws().size();
    start();
    EXPECT_EQ(esk(), engine.pk_firmware.random_draws().at(draws + 1).bytes);
    ASSERT_TRUE(world_.stop_app(app_).has_value());
  }
}

// The life cycle: generated and imported keys come back in blobs Python opens (boot blobs with the
// ESK, hardware blobs with the device secret); a hardware blob rewrapped for this boot gives the raw
// secret and the inline encryption key Python derives; the seed and the slot land in the registers
// as laid out; nothing stays in the key page's transient areas.
TEST_F(Kdn, KeyLifeCycle) {
  start();
  const Bytes boot = generate(kKdnFlagBootKey);
  EXPECT_EQ(boot[0], 1);
  EXPECT_EQ(boot[1], 1);
  EXPECT_EQ(boot[2], 32);
  EXPECT_EQ(boot[3], 0);
  const std::string generated = oracle({"open", to_hex(esk()), to_hex(boot)});
  EXPECT_EQ(generated.size(), 64u) << "the oracle cannot open the boot blob";
  Bytes generated_secret;
  ASSERT_EQ(call(request(KDN_CMD_RAW_SECRET, {}, boot), &generated_secret), 0) << "73 takes a generated blob";
  EXPECT_EQ(to_hex(generated_secret), oracle({"raw-secret", generated}));
  EXPECT_NE(generate(kKdnFlagBootKey), boot) << "fresh nonce and IV";

  const Bytes imported = generate(kKdnFlagBootKey, &kKey);
  EXPECT_EQ(oracle({"open", to_hex(esk()), to_hex(imported)}), to_hex(kKey));
  const Bytes hardware = generate(0, &kKey);
  EXPECT_EQ(hardware[1], 0);
  EXPECT_EQ(oracle({"open-hw", device_secret(), to_hex(hardware)}), to_hex(kKey));

  Bytes rewrapped;
  ASSERT_EQ(call(request(KDN_CMD_REWRAP_FOR_BOOT, {}, hardware), &rewrapped), 0);
  EXPECT_EQ(rewrapped[1], 1);
  EXPECT_EQ(oracle({"open", to_hex(esk()), to_hex(rewrapped)}), to_hex(kKey));

  Bytes secret;
  ASSERT_EQ(call(request(KDN_CMD_RAW_SECRET, {}, rewrapped), &secret), 0);
  EXPECT_EQ(to_hex(secret), oracle({"raw-secret", to_hex(kKey)}));

  ASSERT_EQ(call(request(KDN_CMD_NEW_SEED)), 0);
  const Bytes seed = engine.pk_firmware.random_draws().back().bytes;
  ASSERT_EQ(seed.size(), 64u);
  kdn.sysreg_writes.clear();
  kdn.kdn.clear_trace();
  ASSERT_EQ(call(request(KDN_CMD_PROGRAM_SLOT, {5, 0xC0FFEE}, rewrapped)), 0);
  // Seed word i goes to the HSI2 block, then to the core block, for i = 0 to 15.
  std::vector<std::tuple<const hw::Device*, uint64_t, uint64_t>> expected, written;
  for (uint64_t i = 0; i < 16; ++i) {
    uint32_t v;
    std::memcpy(&v, seed.data() + 4 * i, 4);
    expected.emplace_back(&kdn.hsi2, 0x1100 + 4 * i, v);
    expected.emplace_back(&kdn.core, 0x700 + 4 * i, v);
  }
  for (const hw::kdn::SysregWrite& w : kdn.sysreg_writes.writes())
    written.emplace_back(w.block, w.offset, w.value);
  EXPECT_EQ(written, expected);
  // The slot: the configuration word first, then the 16 key words in order.
  std::vector<hw::Access> slot_writes = kdn.kdn.trace();
  ASSERT_EQ(slot_writes.size(), 17u);
  EXPECT_EQ(slot_writes[0].offset, 0x8540u);
  for (size_t j = 0; j < 16; ++j) EXPECT_EQ(slot_writes[1 + j].offset, 0x8500u + 4 * j);
  EXPECT_EQ(kdn.kdn.slot_config(5), 0xC0FFEEu);
  const std::array<uint8_t, 64> slot = kdn.kdn.slot_key(5);
  EXPECT_EQ(to_hex(Bytes(slot.begin(), slot.end())), oracle({"inline-key", to_hex(kKey)}));

  // 12 bytes clear the slot.
  ASSERT_EQ(call(request(KDN_CMD_PROGRAM_SLOT, {5, 0})), 0);
  EXPECT_EQ(kdn.kdn.slot_config(5), 0u);
  EXPECT_EQ(kdn.kdn.slot_key(5), (std::array<uint8_t, 64>{}));

  // A new seed goes out with the next programming.
  ASSERT_EQ(call(request(KDN_CMD_NEW_SEED)), 0);
  EXPECT_NE(engine.pk_firmware.random_draws().back().bytes, seed);
  EXPECT_TRUE(transient_areas_zero());
}

// Every length, flag and size row, each answered with its status and no payload, and with its log
// line or none (the rate limit's own lines aside); where two checks fail, the first one decides.
TEST_F(Kdn, RefusedRequests) {
  start();
  const Bytes boot = generate(kKdnFlagBootKey, &kKey);
  const Bytes hardware = generate(0, &kKey);
  Bytes big = hardware, big_boot = boot, bad_tag = boot, bad_hw_tag = hardware,
        short_rewrap = request(72, {}, hardware);
  short_rewrap.pop_back();
  big[2] = 33;
  big_boot[2] = 33;
  bad_tag[40] ^= 1;
  bad_hw_tag[40] ^= 1;
  struct Row {
    const char* name;
    Bytes req;
    int32_t status;
    const char* log;  // the one line of "keyforge-kdn", or null for none
  };
  const Row rows[] = {
      {"70 with 12 bytes", request(70, {1, 0}), ERR_BAD_LEN, "bad length: 8\n"},
      {"72 with a boot blob", request(72, {}, boot), ERR_INVALID_ARGS, "key flags: 0x1\n"},
      {"72 with 83 bytes", short_rewrap, ERR_BAD_LEN, nullptr},
      {"72 with key size 33", request(72, {}, big), ERR_INVALID_ARGS, "unexpected key size: 33\n"},
      {"72 with an altered tag", request(72, {}, bad_hw_tag), ERR_NOT_VALID, nullptr},
      {"72 with a boot blob of key size 33", request(72, {}, big_boot), ERR_INVALID_ARGS, "key flags: 0x1\n"},
      {"73 with a hardware blob", request(73, {}, hardware), ERR_INVALID_ARGS, "key flags: 0x0\n"},
      {"73 with a hardware blob of key size 33", request(73, {}, big), ERR_INVALID_ARGS, "key flags: 0x0\n"},
      {"73 with key size 33", request(73, {}, big_boot), ERR_INVALID_ARGS, "unexpected key size: 33\n"},
      {"73 with 8 bytes", request(73, {0}), ERR_BAD_LEN, "bad length: 4\n"},
      {"73 with an altered tag", request(73, {}, bad_tag), ERR_NOT_VALID, "rc = -7\n"},
      {"74 with slot 16", request(74, {16, 0}), ERR_INVALID_ARGS, nullptr},
      {"74 with slot 16 and 50 bytes", request(74, {16, 0}, Bytes(38, 0)), ERR_INVALID_ARGS, nullptr},
      {"74 with 8 bytes", request(74, {3}), ERR_BAD_LEN, "bad length: 4\n"},
      {"74 with 50 bytes", request(74, {3, 0}, Bytes(38, 0)), ERR_BAD_LEN, "bad length: 38\n"},
      {"74 with a hardware blob", request(74, {3, 0}, hardware), ERR_INVALID_ARGS, "key flags: 0x0\n"},
      {"unknown command 71", request(71, {0}), ERR_INVALID_ARGS, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_.clear_logs();
    EXPECT_EQ(call(row.req), row.status);
    const std::string logs = world_.logs();
    const size_t lines = testsupport::count_log_lines(logs, "keyforge-kdn", "") -
                         testsupport::count_log_lines(logs, "keyforge-kdn", "rate-limiting err_rsp cmd=");
    EXPECT_EQ(lines, row.log ? 1u : 0u) << logs;
    if (row.log) {
      EXPECT_TRUE(logged("keyforge-kdn", row.log)) << logs;
    }
    EXPECT_TRUE(transient_areas_zero());
  }
}

// A random draw that delivers fewer bytes than asked fails the request with -32: a generated key
// (70), a blob's nonce or IV (70 importing a key), a new seed (75).
TEST_F(Kdn, ShortDrawsFailTheRequest) {
  start();
  for (const Bytes& req : {request(KDN_CMD_GENERATE_KEY, {1}), request(KDN_CMD_GENERATE_KEY, {1}, kKey),
                           request(KDN_CMD_NEW_SEED)}) {
    SCOPED_TRACE(req[0]);
    engine.pk_firmware.knobs().rng_short_by = 4;
    engine.pk_firmware.knobs().rng_short_draws = 1;
    EXPECT_EQ(call(req), ERR_BAD_LEN);
    EXPECT_TRUE(transient_areas_zero());
  }
}

// An engine whose GCM output comes back short of the 32 key bytes fails the request with -32: a
// wrap (70), an unwrap for a rewrap (72, whose partly written key is wiped) or for a raw secret (73).
TEST_F(Kdn, ShortGcmOutputFailsTheRequest) {
  start();
  const Bytes hardware = generate(0, &kKey), boot = generate(kKdnFlagBootKey, &kKey);
  engine.aes_firmware.knobs().result_len = 16;
  for (const Bytes& req :
       {request(KDN_CMD_GENERATE_KEY, {0}, kKey), request(KDN_CMD_REWRAP_FOR_BOOT, {}, hardware),
        request(KDN_CMD_RAW_SECRET, {}, boot)}) {
    SCOPED_TRACE(req[0]);
    EXPECT_EQ(call(req), ERR_BAD_LEN);
    EXPECT_TRUE(transient_areas_zero());
  }
}

// A message shorter than 4 or longer than 128 bytes gets no reply and closes the channel.
TEST_F(Kdn, FramingFaultsCloseTheChannel) {
  start();
  for (size_t len : {size_t(3), size_t(129)}) {
    SCOPED_TRACE(len);
    world_.clear_logs();
    ASSERT_EQ(client_->send_unchecked(chan_, Bytes(len, 0x46)), ssize_t(len));
    EXPECT_TRUE(client_->wait_hangup(chan_));
    EXPECT_TRUE(logged("keyforge-kdn", "recv err: = -32\n")) << world_.logs();
    client_->close(chan_);
    chan_ = client_->connect(kKdnPortName);
    ASSERT_GT(chan_, 0);
  }
  Bytes blob;
  EXPECT_EQ(call(request(KDN_CMD_GENERATE_KEY, {1}), &blob), 0) << "served again on a new channel";
}

// Two error replies go out at least 500 ms apart on virtual time (the second waits, and says so);
// a successful reply in between is not delayed and does not move the limit.
TEST_F(Kdn, ErrorRepliesAreRateLimited) {
  start();
  ASSERT_EQ(call(request(71)), ERR_INVALID_ARGS);
  const int64_t first = world_.now_ns();
  ASSERT_EQ(call(request(KDN_CMD_NEW_SEED)), 0);
  EXPECT_LT(world_.now_ns() - first, 1000000) << "a successful reply was delayed";
  world_.clear_logs();
  ASSERT_EQ(call(request(71)), ERR_INVALID_ARGS);
  EXPECT_GE(world_.now_ns() - first, 500000000);
  EXPECT_TRUE(logged("keyforge-kdn", "rate-limiting err_rsp cmd=47\n")) << world_.logs();
  world_.advance_ns(600000000);
  world_.clear_logs();
  const int64_t later = world_.now_ns();
  ASSERT_EQ(call(request(71)), ERR_INVALID_ARGS);
  EXPECT_LT(world_.now_ns() - later, 1000000) << "an error reply after the spacing was delayed";
  EXPECT_FALSE(logged("keyforge-kdn", "rate-limiting err_rsp")) << world_.logs();

  // An hour later, with the clock failing: the limiter waits one spacing, not the whole stored
  // next-allowed time.
  world_.advance_ns(3600000000000);
  ASSERT_EQ(call(request(71)), ERR_INVALID_ARGS);
  world_.advance_ns(600000000);
  world_.clear_logs();
  int id = world_.inject(Fault(Call::gettime).app(app_));
  const int64_t unclocked = world_.now_ns();
  ASSERT_EQ(call(request(71)), ERR_INVALID_ARGS);
  EXPECT_EQ(world_.hits(id), 1u);
  EXPECT_LE(world_.now_ns() - unclocked, 501000000);
  EXPECT_TRUE(logged("keyforge-kdn", "rate-limiting err_rsp cmd=47\n")) << world_.logs();
}

// After a restart against the same engine: the hardware blob still rewraps, the old boot blob (of
// the previous ESK) fails its tag check.
TEST_F(Kdn, RestartKeepsHardwareBlobsOnly) {
  start();
  const Bytes hardware = generate(0, &kKey);
  Bytes old_boot;
  ASSERT_EQ(call(request(KDN_CMD_REWRAP_FOR_BOOT, {}, hardware), &old_boot), 0);
  const Bytes old_esk = esk();
  ASSERT_TRUE(world_.stop_app(app_).has_value());
  app_ = world_.restart_app(app_);
  ASSERT_NE(app_, 0u);
  ASSERT_TRUE(world_.wait_port(Domain::security_core, kKdnPortName));
  chan_ = client_->connect(kKdnPortName);
  ASSERT_GT(chan_, 0);
  EXPECT_NE(esk(), old_esk);
  Bytes fresh;
  ASSERT_EQ(call(request(KDN_CMD_REWRAP_FOR_BOOT, {}, hardware), &fresh), 0);
  EXPECT_EQ(oracle({"open", to_hex(esk()), to_hex(fresh)}), to_hex(kKey));
  EXPECT_EQ(call(request(KDN_CMD_RAW_SECRET, {}, old_boot)), ERR_NOT_VALID);
  Bytes secret;
  EXPECT_EQ(call(request(KDN_CMD_RAW_SECRET, {}, fresh), &secret), 0);
  EXPECT_EQ(to_hex(secret), oracle({"raw-secret", to_hex(kKey)}));
}

}  // namespace
