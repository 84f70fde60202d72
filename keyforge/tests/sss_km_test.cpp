// The key manager driver: black keys through the AES entry points, the root-key PRF against an
// independent Python reimplementation, and every failure row through the model's knobs.

#include <gtest/gtest.h>

#include <sstream>

#include "sss_fixture.h"
#include "test_buffers.h"
#include "testsupport/hex.h"
#include "testsupport/oracle.h"
#include "testsupport/vectors.h"

namespace kftest {
namespace {

using hw::sss::KeyManager;
using testsupport::Bytes;
using testsupport::from_hex;
using testsupport::to_hex;
using Response = KeyManager::Response;

// The product's PRF fixed value, as the key manager's key-data registers receive it.
const char* const kPrfValueHex = "665e653bee9d5a8ad9c5383ff67fa90eb2e19f34f127d773fbf80778b849a356";
// The key service's fixed input.
const Bytes kFixedInput = from_hex("c3a1e07d5b92e7306ad0e25c97b3f841");

// SP 800-38A F.2.5 (CBC-AES256), first block.
const Bytes kCbc256Key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kCbcIv = from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kCbcPt = from_hex("6bc1bee22e409f96e93d7e117393172a");
const Bytes kCbcCt = from_hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6");

class KeyManagerDriver : public SssTest {
 protected:
  // Wraps a red key into a 48-byte black key that the modelled key manager can import: it uses the
  // model's own huk() and the same two context words that SssRegions stores in region 25. If the
  // words here and there differed, the wrapped key would no longer match what the driver's import
  // works with. A shorter red key is padded with zeros; 32 bytes is the limit, the size of r.
  Bytes black_key_for(const Bytes& red) {
    std::array<uint8_t, 32> r{};
    std::copy(red.begin(), red.end(), r.begin());
    std::array<uint8_t, 48> b = hw::sss::make_black_key(hw_.km.huk(), kContextWord0, kContextWord1, r);
    return Bytes(b.begin(), b.end());
  }
  int32_t cbc_black(const Bytes& black, const Bytes& pt, Bytes* ct) {
    PageBuffer in(pt), out(pt.size());
    int32_t rc = as_app([&] {
      return crypto_aes_cbc_enc(out.data(), pt.size(), black.data(), black.size(), SSS_KEY_TYPE_BLACK,
                                kCbcIv.data(), 16, in.data(), pt.size());
    });
    *ct = out.bytes();
    return rc;
  }
  // Prefills out with 0xEE so that a test can tell an untouched buffer from a written one. The
  // result is the driver's status, 0 on success, unlike the AES entry points, which return a
  // length.
  int32_t derive(uint32_t out_len, const Bytes& input, const Bytes& fixed, Bytes* out,
                 uint32_t prf_type = 0) {
    out->assign(out_len, 0xEE);
    return as_app([&] {
      return crypto_derive_rek_key(out->data(), out_len, input.data(), uint32_t(input.size()), fixed.data(),
                                   uint32_t(fixed.size()), prf_type);
    });
  }
  // Runs the Python reimplementation on (out_len, input, fixed) cases.
  std::vector<Bytes> oracle(const std::vector<std::tuple<uint32_t, Bytes, Bytes>>& cases) {
    // Each case becomes one line of five fields separated by spaces. An empty input or fixed value
    // is written as "-", because a missing field would shift the ones after it.
    std::ostringstream in;
    std::string huk = to_hex(hw_.km.huk().data(), 32);
    for (const auto& [len, input, fixed] : cases) {
      in << huk << ' ' << kPrfValueHex << ' ' << len << ' ' << (input.empty() ? "-" : to_hex(input)) << ' '
         << (fixed.empty() ? "-" : to_hex(fixed)) << '\n';
    }
    testsupport::OracleResult r = testsupport::run_oracle(KF_ORACLE_DIR "/rek_prf.py", {}, in.str());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Bytes> out;
    std::istringstream lines(r.out);
    // A failed oracle run is recorded as a test failure but still returns whatever was printed, so
    // callers check the number of results before indexing.
    for (std::string line; std::getline(lines, line);) out.push_back(from_hex(line));
    return out;
  }
  // The model's command list keeps growing during a test, so the caller notes commands().size()
  // first and passes it here to see only what its own calls sent.
  std::vector<uint32_t> commands_since(size_t first) {
    std::vector<uint32_t> all = hw_.km.commands();
    return std::vector<uint32_t>(all.begin() + long(first), all.end());
  }
};

TEST_F(KeyManagerDriver, BlackKeyCbcEqualsAesUnderTheRedKey) {
  Bytes ct;
  size_t first = hw_.km.commands().size();
  ASSERT_EQ(cbc_black(black_key_for(kCbc256Key), kCbcPt, &ct), 16);
  EXPECT_EQ(ct, kCbcCt);
  // The right ciphertext alone would not show where the key came from. This shows that the AES
  // block used the key held by the key manager and not its own key registers.
  EXPECT_EQ(hw_.aes.last_key_source(), hw::sss::AesBlock::KeySource::key_manager);
  // Root key, import, red key; the key is destroyed when the operation ends.
  EXPECT_EQ(commands_since(first), (std::vector<uint32_t>{0x1810, 0x2C10, 0x0410, 0x1000}));
  expect_no_key_left();
}

// NIST AES-256-GCM vectors with a black key wrapping the vector's key.
TEST_F(KeyManagerDriver, BlackKeyGcmMatchesNist) {
  size_t matched = 0;
  for (testsupport::VectorBlock& v :
       testsupport::read_vector_file("ciphers/AES/GCM/gcmEncryptExtIV256.rsp")) {
    v.take("Count");
    Bytes key = v.take_hex("Key"), iv = v.take_hex("IV"), pt = v.take_hex("PT");
    Bytes aad = v.take_hex("AAD"), ct = v.take_hex("CT"), tag = v.take_hex("Tag");
    ASSERT_TRUE(v.unconsumed().empty());
    // The driver refuses IVs of other lengths and empty texts, so those vectors are skipped. After
    // 200 matches the loop still parses the rest of the file, which keeps the check for unconsumed
    // fields running over the remaining blocks.
    if (iv.size() != 12 || pt.empty() || matched >= 200) continue;
    SCOPED_TRACE(v.line());
    Bytes black = black_key_for(key);
    PageBuffer in(pt), out(pt.size());
    Bytes tag_out(tag.size());
    int32_t rc = as_app([&] {
      return crypto_aes_gcm_enc(tag_out.data(), tag_out.size(), out.data(), pt.size(), black.data(), 48,
                                SSS_KEY_TYPE_BLACK, iv.data(), 12, aad.data(), aad.size(), in.data(),
                                pt.size());
    });
    ASSERT_EQ(rc, int32_t(pt.size()));
    ASSERT_EQ(out.bytes(), ct);
    ASSERT_EQ(tag_out, tag);

    PageBuffer back(ct);
    rc = as_app([&] {
      return crypto_aes_gcm_dec(back.data(), ct.size(), black.data(), 48, SSS_KEY_TYPE_BLACK, iv.data(), 12,
                                aad.data(), aad.size(), tag.data(), tag.size(), back.data(), ct.size());
    });
    ASSERT_EQ(rc, int32_t(ct.size()));
    ASSERT_EQ(back.bytes(), pt);
    ++matched;
  }
  EXPECT_EQ(matched, 200u);
  expect_no_key_left();
}

TEST_F(KeyManagerDriver, TamperedBlackKeyIsRefused) {
  Bytes good = black_key_for(kCbc256Key);
  // Positions 0 and 47 are the ends of the 48-byte key and 8 lies between them; one flipped bit at
  // any of the three must make the import fail.
  for (size_t byte : {size_t(0), size_t(8), size_t(47)}) {
    SCOPED_TRACE(byte);
    world_.clear_logs();
    Bytes bad = good;
    bad[byte] ^= 0x80;
    Bytes ct;
    EXPECT_EQ(cbc_black(bad, kCbcPt, &ct), ERR_BAD_STATE);
    EXPECT_TRUE(logged("sss_km", "failed to import blackkey, status 0x9\n")) << world_.logs();
    EXPECT_TRUE(logged("sss_km", "fail to import black key\n"));
    EXPECT_TRUE(logged("sss_aes", "Fail to load key\n"));
    EXPECT_NE(ct, kCbcCt);
    expect_no_key_left();
  }
}

TEST_F(KeyManagerDriver, BlackKeyLengths) {
  Bytes black = black_key_for(kCbc256Key);
  Bytes longer = black;
  longer.resize(64, 0x77);  // only the first 48 bytes are imported
  // This load has to leave a key in the AES block, which shows that the destroy and the final
  // expect_no_key_left have something to clear.
  EXPECT_EQ(as_app([&] { return sss_km_load_black_key(longer.data(), 64, 32); }), 0);
  EXPECT_TRUE(hw_.aes.holds_internal_key());
  EXPECT_EQ(as_app([] { return sss_km_destroy_key(); }), 0);
  EXPECT_EQ(as_app([&] { return sss_km_load_black_key(black.data(), 47, 32); }), ERR_INVALID_ARGS);
  EXPECT_TRUE(logged("sss_km", "bad black key length\n"));
  EXPECT_EQ(as_app([&] { return sss_km_load_black_key(black.data(), 48, 16); }), ERR_INVALID_ARGS);
  EXPECT_EQ(as_app([] { return sss_km_load_black_key(nullptr, 48, 32); }), ERR_INVALID_ARGS);
  expect_no_key_left();
}

// A failure at each step of a black-key load, by the model's knobs.
struct KmRow {
  const char* name;
  // Selects the command the model's knob applies to: 0x1810 derives the root key, 0x2C10 imports
  // the black key and 0x0410 loads the red key. It is not used when stuck_busy is set.
  uint32_t command;
  Response response;
  bool stuck_busy;
  int32_t status;
  std::vector<const char*> logs;
  bool destroys;  // the driver destroys the key after the failure
};

class KmFailureRows : public KeyManagerDriver, public ::testing::WithParamInterface<KmRow> {};

TEST_P(KmFailureRows, BlackKeyLoadFails) {
  const KmRow& row = GetParam();
  if (row.stuck_busy)
    hw_.km.knobs().stuck_busy = true;
  else
    hw_.km.knobs().commands[row.command] = {row.response, 0};
  size_t first = hw_.km.commands().size();
  Bytes ct;
  EXPECT_EQ(cbc_black(black_key_for(kCbc256Key), kCbcPt, &ct), row.status);
  for (const char* line : row.logs) EXPECT_TRUE(logged("sss_km", line)) << line << "\n" << world_.logs();
  EXPECT_TRUE(logged("sss_aes", "Fail to load key\n"));
  std::vector<uint32_t> cmds = commands_since(first);
  // 0x1000 is the destroy command. It is expected once when the failure comes at the import or
  // later, and not at all when the root key was not derived.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0x1000u), row.destroys ? 1 : 0);
  hw_.km.knobs() = {};
  expect_no_key_left();
}

// The rows follow the order of a load: wait for idle, root key, import, red key. A refused step
// gives ERR_BAD_STATE and one that does not finish gives ERR_TIMED_OUT. RedKeyNotHeld lies between
// them: the command finishes, but without the key being held, and the driver must notice this from
// the status.
const KmRow kKmRows[] = {
    {"KmStaysBusy",
     0,
     Response::normal,
     true,
     ERR_TIMED_OUT,
     {"timeout when waiting for KM idle\n", "fail to derive root key\n"},
     false},
    {"RootKeyNeverDone",
     0x1810,
     Response::never_done,
     false,
     ERR_TIMED_OUT,
     {"timeout when waiting for KM status 0x601\n", "fail to derive root key\n"},
     false},
    {"RootKeyRefused",
     0x1810,
     Response::refuse,
     false,
     ERR_BAD_STATE,
     {"Bad KM status 0x600\n", "fail to derive root key\n"},
     false},
    {"ImportRefused",
     0x2C10,
     Response::refuse,
     false,
     ERR_BAD_STATE,
     {"failed to import blackkey, status 0x9\n", "fail to import black key\n"},
     true},
    {"ImportNeverDone",
     0x2C10,
     Response::never_done,
     false,
     ERR_TIMED_OUT,
     {"timeout when waiting for KM status 0x9\n", "fail to import black key\n"},
     true},
    {"RedKeyRefused", 0x0410, Response::refuse, false, ERR_BAD_STATE, {"fail to load red key\n"}, true},
    {"RedKeyNotHeld",
     0x0410,
     Response::done_without_key,
     false,
     ERR_BAD_STATE,
     {"failed to load red key, status 0x1\n", "fail to load red key\n"},
     true},
    {"RedKeyNeverDone",
     0x0410,
     Response::never_done,
     false,
     ERR_TIMED_OUT,
     {"timeout when waiting for KM status 0x3\n", "fail to load red key\n"},
     true},
};

INSTANTIATE_TEST_SUITE_P(Rows, KmFailureRows, ::testing::ValuesIn(kKmRows),
                         [](const auto& p) { return std::string(p.param.name); });

// KmRow can only name lines that must appear. This test covers the opposite: a refused red-key
// load logs no status line, which tells it apart from RedKeyNotHeld, where "failed to load red
// key, status 0x1" is logged.
TEST_F(KeyManagerDriver, RefusedRedKeyLogsNoStatusLine) {
  hw_.km.knobs().commands[0x0410] = {Response::refuse, 0};
  Bytes ct;
  EXPECT_EQ(cbc_black(black_key_for(kCbc256Key), kCbcPt, &ct), ERR_BAD_STATE);
  EXPECT_FALSE(logged("sss_km", "failed to load red key, status"));
}

TEST_F(KeyManagerDriver, RefusedDestroyIsLogged) {
  hw_.km.knobs().commands[0x1000] = {Response::refuse, 0};
  EXPECT_EQ(as_app([] { return sss_km_destroy_key(); }), 0);  // nothing held: bit 5 stays clear
  Bytes black = black_key_for(kCbc256Key);
  ASSERT_EQ(as_app([&] { return sss_km_load_black_key(black.data(), 48, 32); }), 0);
  // With a key held, a refused destroy leaves it in place and has to be reported. The knob is then
  // cleared and the destroy repeated, or the key would still be there for the last check.
  EXPECT_EQ(as_app([] { return sss_km_destroy_key(); }), ERR_BAD_STATE);
  EXPECT_TRUE(logged("sss_km", "Fail to destroy aes key\n"));
  hw_.km.knobs() = {};
  EXPECT_EQ(as_app([] { return sss_km_destroy_key(); }), 0);
  expect_no_key_left();
}

TEST_F(KeyManagerDriver, DeriveMatchesTheOracle) {
  Bytes uuid_and_context = from_hex(
      "39ed4760cf9ff96f0f0963ece16658d0"
      "00112233445566778899");
  // The lengths sit on the edges: 1 is the shortest output, 16 and 17 lie either side of a block
  // boundary, and 512 is the longest accepted. One case leaves both input and fixed value empty,
  // which is allowed.
  std::vector<std::tuple<uint32_t, Bytes, Bytes>> cases = {
      {1, uuid_and_context, kFixedInput},  {16, uuid_and_context, kFixedInput},
      {17, uuid_and_context, kFixedInput}, {512, uuid_and_context, kFixedInput},
      {32, Bytes(32, 0x42), kFixedInput},  {16, Bytes(), Bytes()},
      {32, Bytes(490, 0x3C), kFixedInput},  // 490 + 16 = 506: the longest message, 512 bytes
  };
  std::vector<Bytes> expected = oracle(cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [len, input, fixed] = cases[i];
    SCOPED_TRACE(i);
    // The mark is taken per case, so the command count below belongs to one derivation: 16 bytes
    // need one block and 2 commands, 17 need two blocks and 4, 512 need 32 blocks and 64.
    size_t first = hw_.km.commands().size();
    Bytes out;
    ASSERT_EQ(derive(len, input, fixed, &out), 0);
    EXPECT_EQ(out, expected[i]);
    // One PRF key load and one destroy per 16-byte block.
    EXPECT_EQ(commands_since(first).size(), 2 * ((len + 15) / 16));
    expect_no_key_left();
  }
  // The bit length is part of every block: 16 and 17 bytes differ in their first block.
  EXPECT_NE(Bytes(expected[1].begin(), expected[1].end()),
            Bytes(expected[2].begin(), expected[2].begin() + 16));
}

TEST_F(KeyManagerDriver, DeriveRefusesBadArguments) {
  Bytes out;
  // Clearing here lets the two empty-trace checks show that the arguments are refused before the
  // engine is touched.
  hw_.engine.clear_trace();
  EXPECT_EQ(derive(16, Bytes(8), kFixedInput, &out, 1), ERR_INVALID_ARGS);
  EXPECT_TRUE(logged("sss_km", "Unsupported prf type: 1\n"));
  EXPECT_TRUE(hw_.engine.trace().empty());
  EXPECT_EQ(derive(0, Bytes(8), kFixedInput, &out), ERR_INVALID_ARGS);
  EXPECT_TRUE(logged("sss_km", "bad output length 0\n"));
  EXPECT_EQ(derive(513, Bytes(8), kFixedInput, &out), ERR_INVALID_ARGS);
  EXPECT_TRUE(logged("sss_km", "bad output length 513\n"));
  EXPECT_EQ(derive(16, Bytes(491), kFixedInput, &out), ERR_INVALID_ARGS);  // 507 bytes of input
  EXPECT_EQ(derive(16, Bytes(513), Bytes(), &out), ERR_INVALID_ARGS);
  EXPECT_EQ(out, Bytes(16, 0xEE));
  EXPECT_TRUE(hw_.engine.trace().empty());

  // The arguments are valid here, so ERR_NOT_READY can only come from the cleared flag.
  sss_dev().initialised = false;
  EXPECT_EQ(derive(16, Bytes(8), kFixedInput, &out), ERR_NOT_READY);
}

// A failure in any block leaves nothing in out and no key in the AES block.
struct PrfRow {
  const char* name;
  void (*arrange)(hw::sss::SssHardware& hw);
  int32_t status;
  std::vector<const char*> logs;
};

class PrfFailureRows : public KeyManagerDriver, public ::testing::WithParamInterface<PrfRow> {};

TEST_P(PrfFailureRows, NoOutputAndNoKeyLeft) {
  const PrfRow& row = GetParam();
  row.arrange(hw_);
  Bytes out;
  // 48 bytes take three 16-byte blocks, so a failure in the second comes when one block is already
  // computed. The buffer must still be all 0xEE, which holds only if the driver writes nothing out
  // before the last block has succeeded.
  EXPECT_EQ(derive(48, Bytes(24, 1), kFixedInput, &out), row.status);
  EXPECT_EQ(out, Bytes(48, 0xEE));
  for (const char* line : row.logs) EXPECT_TRUE(logged("sss_km", line)) << line << "\n" << world_.logs();
  EXPECT_TRUE(logged("sss_km", "fail to run prf\n"));
  hw_.km.knobs() = {};
  hw_.aes.knobs() = {};
  expect_no_key_left();
}

const PrfRow kPrfRows[] = {
    {"KeyLoadNeverDone",
     [](hw::sss::SssHardware& hw) {
       // 0x1410 loads the PRF key and is sent once per block. A load that never finishes times
       // out, while a refused one in the next rows gives ERR_BAD_STATE.
       hw.km.knobs().commands[0x1410] = {Response::never_done, 0};
     },
     ERR_TIMED_OUT,
     {"timeout when waiting for KM status 0x1\n", "fail to load user key data, status 0x0\n"}},
    {"KeyNotLoaded",
     [](hw::sss::SssHardware& hw) {
       hw.km.knobs().commands[0x1410] = {Response::refuse, 0};
     },
     ERR_BAD_STATE,
     {"Fail to load load key\n"}},
    {"SecondBlockKeyNotLoaded",
     [](hw::sss::SssHardware& hw) {
       // The 1 in place of 0 moves the refusal to the second block, after the first one went
       // through.
       hw.km.knobs().commands[0x1410] = {Response::refuse, 1};
     },
     ERR_BAD_STATE,
     {"Fail to load load key\n"}},
    {"InputNeverWanted",
     [](hw::sss::SssHardware& hw) { hw.aes.knobs().mac_input_stall = true; },
     ERR_TIMED_OUT,
     {"timeout when waiting for AES status 0x2\n"}},
    {"ResultNeverReady",
     [](hw::sss::SssHardware& hw) { hw.aes.knobs().mac_result_stall = true; },
     ERR_TIMED_OUT,
     {"timeout when waiting for AES status 0x8\n"}},
};

INSTANTIATE_TEST_SUITE_P(Rows, PrfFailureRows, ::testing::ValuesIn(kPrfRows),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kftest
