// The AES engine driver: start-up, register sequence, tag lengths, and every failure row, each
// reached through the engine model's knobs or a kernel fault.

#include "crypto/sss/sss_aes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sss_fixture.h"
#include "test_buffers.h"
#include "testsupport/hex.h"

namespace kftest {
namespace {

using halden::testing::Call;
using halden::testing::Fault;
using testsupport::Bytes;
using testsupport::from_hex;

// NIST GCM test case with a 96-bit IV, AAD and a full tag (gcmEncryptExtIV128, PTlen 128).
const Bytes kKey = from_hex("c939cc13397c1d37de6ae0e1cb7c423c");
const Bytes kIv = from_hex("b3d8cc017cbb89b39e0f67e2");
const Bytes kPt = from_hex("c3b3c41f113a31b73d9a5cd432103069");
const Bytes kAad = from_hex("24825602bd12a984e0092d3e448eda5f");
const Bytes kCt = from_hex("93fe7d9e9bfd10348a5606e5cafa7354");
const Bytes kTag = from_hex("0032a1dc85f1c9786925a2e71d8272dd");

// SP 800-38A F.2.1, first two blocks.
const Bytes kCbcKey = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kCbcIv = from_hex("000102030405060708090a0b0c0d0e0f");
// Two blocks rather than one, so that chaining shows: the second ciphertext block is right only if
// the first one was fed into it.
const Bytes kCbcPt = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
const Bytes kCbcCt = from_hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");

// Wraps the entry points so that each call gets its own page buffers and runs as the app. The
// result is the driver's return value, which is the text length on success and an ERR_ status on
// failure. The output is copied out either way, so a test can also look at what a failed call left
// behind.
class AesDriver : public SssTest {
 public:
  int32_t gcm_enc(const Bytes& pt, Bytes* ct, Bytes* tag, const Bytes& iv = kIv, const Bytes& key = kKey,
                  uint32_t key_type = SSS_KEY_TYPE_USER, const Bytes& aad = kAad) {
    PageBuffer in(pt), out(pt.size());
    int32_t rc = as_app([&] {
      return crypto_aes_gcm_enc(tag->data(), tag->size(), out.data(), pt.size(), key.data(), key.size(),
                                key_type, iv.data(), iv.size(), aad.data(), aad.size(), in.data(), pt.size());
    });
    *ct = out.bytes();
    return rc;
  }
  // Key, IV and AAD are fixed to the NIST case. The output starts as 0xEE, so zeros found there
  // after a refused tag were written by the driver and are not leftover buffer content.
  int32_t gcm_dec(const Bytes& ct, const Bytes& tag, Bytes* pt) {
    PageBuffer in(ct), out(Bytes(ct.size(), 0xEE));
    int32_t rc = as_app([&] {
      return crypto_aes_gcm_dec(out.data(), ct.size(), kKey.data(), kKey.size(), SSS_KEY_TYPE_USER,
                                kIv.data(), kIv.size(), kAad.data(), kAad.size(), tag.data(), tag.size(),
                                in.data(), ct.size());
    });
    *pt = out.bytes();
    return rc;
  }
  int32_t cbc_enc(const Bytes& pt, Bytes* ct, const Bytes& iv = kCbcIv, const Bytes& key = kCbcKey,
                  uint32_t key_type = SSS_KEY_TYPE_USER) {
    PageBuffer in(pt), out(pt.size());
    int32_t rc = as_app([&] {
      return crypto_aes_cbc_enc(out.data(), pt.size(), key.data(), key.size(), key_type, iv.data(), iv.size(),
                                in.data(), pt.size());
    });
    *ct = out.bytes();
    return rc;
  }
};

TEST_F(AesDriver, InitIsIdempotentAndRefusesWorkBefore) {
  EXPECT_EQ(as_app([] { return sss_init(); }), 0);
  EXPECT_EQ(world_.resources(app_).region_mappings, 3u);  // the second call mapped nothing again

  // Replacing the device state with a default one puts the driver back to its state before
  // sss_init. The trace is not cleared in this test, so the empty trace at the end covers the
  // repeated init as well as the two refused calls.
  sss_dev() = sss_device{};
  Bytes ct, tag(16);
  EXPECT_EQ(gcm_enc(kPt, &ct, &tag), ERR_NOT_READY);
  EXPECT_TRUE(logged("sss", "crypto_aes_gcm_enc: SSS is not initialized\n")) << world_.logs();
  EXPECT_EQ(cbc_enc(kCbcPt, &ct), ERR_NOT_READY);
  EXPECT_TRUE(logged("sss", "crypto_aes_cbc_enc: SSS is not initialized\n"));
  EXPECT_TRUE(hw_.engine.trace().empty());
}

// Null pointers to the CBC entry points are programming errors: the app stops.
TEST(AesDriverAssertions, NullCbcArgumentsStopTheApp) {
  // The threadsafe style runs the death test in a freshly executed copy of the test binary, which
  // matters in a program that starts threads. No fixture is used, so sss_init has not run there:
  // the assertions have to come before the check that answers ERR_NOT_READY.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t buf[16] = {};
  EXPECT_DEATH(crypto_aes_cbc_enc(buf, 16, nullptr, 16, SSS_KEY_TYPE_USER, buf, 16, buf, 16),
               "Assert fail: key");
  EXPECT_DEATH(crypto_aes_cbc_dec(buf, 16, buf, 16, SSS_KEY_TYPE_USER, nullptr, 16, buf, 16),
               "Assert fail: iv");
  EXPECT_DEATH(crypto_aes_cbc_enc(nullptr, 16, buf, 16, SSS_KEY_TYPE_USER, buf, 16, buf, 16),
               "Assert fail: ct");
  EXPECT_DEATH(crypto_aes_cbc_dec(nullptr, 16, buf, 16, SSS_KEY_TYPE_USER, buf, 16, buf, 16),
               "Assert fail: pt");
}

// A pass without an output buffer is a programming error too.
TEST(AesDriverAssertions, APassWithoutOutputStopsTheApp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t buf[16] = {};
  EXPECT_DEATH(run_aes_dma_desc(buf, 16, nullptr, 16, nullptr, 0),
               "Assert fail: output \\(.*sss_aes.cpp: run_aes_dma_desc: [0-9]+\\)");
}

TEST_F(AesDriver, InitFailsWhenAnyWindowIsNotMapped) {
  for (int region : {24, 25, 23}) {
    SCOPED_TRACE(region);
    // Each pass starts from an uninitialised device; otherwise sss_init would return 0 without
    // mapping anything and the fault would not be reached.
    sss_dev() = sss_device{};
    int fault = world_.inject(Fault(Call::mmap).status(ERR_NO_MEMORY).region(region));
    EXPECT_EQ(as_app([] { return sss_init(); }), ERR_MAP_FAILED);
    EXPECT_EQ(world_.hits(fault), 1u);
    EXPECT_FALSE(sss_dev().initialised);
    EXPECT_EQ(sss_dev().smc_channel, INVALID_IPC_HANDLE);
  }
}

TEST_F(AesDriver, UnreachableSmcServiceIsOnlyLogged) {
  sss_dev() = sss_device{};
  // The error code itself is kept in smc_channel, so ERR_NOT_FOUND (-2) shows up both in the log
  // line and in the field. A CBC operation with a user key needs no SMC channel and still gives
  // the right ciphertext.
  world_.inject(Fault(Call::connect).status(ERR_NOT_FOUND).port(kSmcServicePort));
  EXPECT_EQ(as_app([] { return sss_init(); }), 0);
  EXPECT_TRUE(logged("sss", "failed (-2) to connect to SMC service\n")) << world_.logs();
  EXPECT_EQ(sss_dev().smc_channel, ERR_NOT_FOUND);
  Bytes ct;
  EXPECT_EQ(cbc_enc(kCbcPt, &ct), int32_t(kCbcPt.size()));
  EXPECT_EQ(ct, kCbcCt);
}

// The writes of one CBC encryption, in order: control word, key (a 16-byte key in the last four
// key registers), IV, the pass, the interrupt acknowledgement and the key clear.
TEST_F(AesDriver, CbcRegisterSequence) {
  hw_.engine.clear_trace();
  Bytes ct;
  ASSERT_EQ(cbc_enc(kCbcPt, &ct), 32);
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  for (const hw::Access& a : hw_.engine.trace())
    if (a.write) writes.push_back({uint32_t(a.offset), uint32_t(a.value)});
  // The 23 writes are 1 control word, 4 key words, 4 IV words, 6 for the pass and its
  // acknowledgement, and 8 for clearing the key.
  ASSERT_EQ(writes.size(), 23u);
  // Registers take the bytes in little-endian order: the key bytes 2b 7e 15 16 become 0x16157e2b.
  // The eight key registers run from 0x480 to 0x49C, so a 16-byte key begins at 0x490.
  std::vector<std::pair<uint32_t, uint32_t>> head = {
      {0x400, 0xF8A},      {0x490, 0x16157e2b}, {0x494, 0xa6d2ae28}, {0x498, 0x8815f7ab}, {0x49C, 0x3c4fcf09},
      {0x430, 0x03020100}, {0x434, 0x07060504}, {0x438, 0x0b0a0908}, {0x43C, 0x0f0e0d0c}};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), writes.begin()));
  EXPECT_EQ(writes[9].first, 0x014u);
  EXPECT_EQ(writes[10], std::make_pair(0x03Cu, 0x40u));
  EXPECT_EQ(writes[11].first, 0x034u);
  EXPECT_EQ(writes[12].first, 0x030u);
  EXPECT_GE(writes[12].second, 1u);                    // the table lies above 4 GiB
  EXPECT_EQ(writes[13], std::make_pair(0x038u, 32u));  // one entry: one range each way
  EXPECT_EQ(writes[14], std::make_pair(0x18Cu, 0x01008041u));
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(writes[15 + i], std::make_pair(0x480u + 4 * i, 0u));
  EXPECT_EQ(ct, kCbcCt);
  expect_no_key_left();
}

TEST_F(AesDriver, GcmTagLengthsZeroToSixteen) {
  for (size_t n = 0; n <= 16; ++n) {
    SCOPED_TRACE(n);
    Bytes ct, tag(n, 0xEE);
    ASSERT_EQ(gcm_enc(kPt, &ct, &tag), 16);
    EXPECT_EQ(ct, kCt);
    EXPECT_EQ(tag, Bytes(kTag.begin(), kTag.begin() + n));

    Bytes pt;
    EXPECT_EQ(gcm_dec(kCt, tag, &pt), 16);
    EXPECT_EQ(pt, kPt);
    // A zero-length tag has nothing to compare, so no wrong tag exists for it, and bad[n - 1]
    // would index before the start.
    if (n == 0) continue;
    Bytes bad = tag;
    // The last byte in use is changed: for n = 4 the tag 0032a1dc becomes 0032a1dd. A comparison
    // that stopped short of the requested length would accept it.
    bad[n - 1] ^= 0x01;
    EXPECT_EQ(gcm_dec(kCt, bad, &pt), ERR_TAG_MISMATCH);
    EXPECT_EQ(pt, Bytes(16, 0)) << "unauthenticated plaintext left in the output";
    expect_no_key_left();
  }
  EXPECT_TRUE(logged("sss_aes", "Tag hash mismatch\n"));
  Bytes ct, tag(17);
  EXPECT_EQ(gcm_enc(kPt, &ct, &tag), ERR_INVALID_ARGS);
}

// A pass that fails leaves the previous operation's tag in the registers; it never reaches tag_out.
TEST_F(AesDriver, FailedPassHandsOutNoTag) {
  Bytes ct, tag(16);
  ASSERT_EQ(gcm_enc(kPt, &ct, &tag), 16);
  hw_.aes.knobs().never_complete = true;
  // Starting at 0xEE separates three outcomes: 0xEE means untouched, kTag means the old tag got
  // out, and zeros, the expected one, mean the driver wiped it.
  Bytes tag2(16, 0xEE);
  uint64_t polls = hw_.aes.interrupt_polls();
  EXPECT_EQ(gcm_enc(kPt, &ct, &tag2), ERR_TIMED_OUT);
  EXPECT_EQ(tag2, Bytes(16, 0));
  EXPECT_TRUE(logged("sss_aes", "AES timed out\n"));
  EXPECT_EQ(hw_.aes.interrupt_polls() - polls, 1u + 0xFFFFF);  // the idle check, then the bounded poll
  expect_no_key_left();

  // The engine is still busy with the lost pass: the next operation stops at once.
  EXPECT_EQ(cbc_enc(kCbcPt, &ct), ERR_BUSY);
  EXPECT_TRUE(logged("sss_aes", "AES is busy\n") && logged("sss_aes", "AES is busy for some reason.\n"));
  EXPECT_EQ(gcm_enc(kPt, &ct, &tag2), ERR_BUSY);
  // Both steps are needed: clearing the knob lets new passes finish, and the reset frees the
  // engine from the pass that was lost.
  hw_.aes.knobs().never_complete = false;
  hw_.aes.reset();
  EXPECT_EQ(cbc_enc(kCbcPt, &ct), 32);
}

// In place, the output list is the input text's ranges; the AAD's entries are not among them.
TEST_F(AesDriver, InPlaceOutputListIsTheInputText) {
  apply_layout(Layout::per_page);
  PageBuffer buf(kPt), aad(kAad);
  Bytes tag(16);
  int32_t rc = as_app([&] {
    return crypto_aes_gcm_enc(tag.data(), 16, buf.data(), 16, kKey.data(), 16, SSS_KEY_TYPE_USER, kIv.data(),
                              12, aad.data(), 16, buf.data(), 16);
  });
  EXPECT_EQ(rc, 16);
  EXPECT_EQ(buf.bytes(), kCt);
  EXPECT_EQ(tag, kTag);
  // AAD and text each start 16 bytes before a page boundary: 16 bytes in one range, 0 in the next.
  const uint8_t* table = sss_dev().desc_table;
  EXPECT_EQ(std::memcmp(table + 16, table + 32, 16), 0);   // entry 0 output = entry 1 input (the text)
  EXPECT_EQ(Bytes(table + 48, table + 64), Bytes(16, 0));  // entry 1 has no output half
}

// One failure row: how to reach it, the status, and the lines the driver logs on the way.
struct FailureRow {
  // Becomes part of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  int32_t (*run)(AesDriver& t);
  int32_t status;
  std::vector<const char*> logs;
};

Bytes pages(size_t n) {
  return Bytes(n * 4096, 0x5A);
}

// The rows that inject a prepare_dma fault depend on the order of preparation: AAD if there is
// one, then input, then output, then the descriptor table. A change of that order in the driver
// moves the faults to other steps.
const FailureRow kFailureRows[] = {
    {"NullKey",
     [](AesDriver& t) {
       // The entry point is called directly because the key must be null while its length is still
       // 16, which gcm_enc cannot express with a Bytes.
       Bytes ct(16), tag(16);
       return t.as_app([&] {
         return crypto_aes_gcm_enc(tag.data(), 16, ct.data(), 16, nullptr, 16, SSS_KEY_TYPE_USER, kIv.data(),
                                   12, nullptr, 0, kPt.data(), 16);
       });
     },
     ERR_INVALID_ARGS,
     {"Wrong input args\n"}},
    {"CbcNotBlockAligned",
     [](AesDriver& t) {
       Bytes ct;
       // The trace shows whether the driver touched the engine. If it did, the row returns 1,
       // which is not the expected status, and so fails.
       t.hw_.engine.clear_trace();
       int32_t rc = t.cbc_enc(Bytes(15, 1), &ct);
       return t.hw_.engine.trace().empty() ? rc : 1;  // the engine is not touched
     },
     ERR_INVALID_ARGS,
     {"Only support input with block aligned size\n"}},
    {"CbcBusy",
     [](AesDriver& t) {
       t.hw_.aes.knobs().busy = true;
       Bytes ct;
       return t.cbc_enc(kCbcPt, &ct);
     },
     ERR_BUSY,
     {"AES is busy\n", "AES is busy for some reason.\n"}},
    {"GcmStickyInterrupt",
     [](AesDriver& t) {
       t.hw_.aes.knobs().sticky_pending = 0x8000;
       Bytes ct, tag(16);
       return t.gcm_enc(kPt, &ct, &tag);
     },
     ERR_BAD_STATE,
     {"Fail to clear pending interrupts\n"}},
    {"BadUserKeyLength",
     [](AesDriver& t) {
       Bytes ct;
       return t.cbc_enc(kCbcPt, &ct, kCbcIv, Bytes(20, 1));
     },
     ERR_INVALID_ARGS,
     {"Bad key len 20\n", "Fail to config aes mode\n"}},
    {"BadKeyType",
     [](AesDriver& t) {
       Bytes ct;
       return t.cbc_enc(kCbcPt, &ct, kCbcIv, kCbcKey, 2);
     },
     ERR_INVALID_ARGS,
     {"Bad key type 2\n", "Fail to config aes mode\n"}},
    {"BlackKeyOf47Bytes",
     [](AesDriver& t) {
       Bytes ct, tag(16);
       return t.gcm_enc(kPt, &ct, &tag, kIv, Bytes(47, 1), SSS_KEY_TYPE_BLACK);
     },
     ERR_INVALID_ARGS,
     {"Fail to config aes mode\n"}},
    {"GcmIvOf13Bytes",
     [](AesDriver& t) {
       Bytes ct, tag(16);
       return t.gcm_enc(kPt, &ct, &tag, Bytes(13, 1));
     },
     ERR_BAD_LEN,
     {"Fail to load IV\n"}},
    {"CbcIvOf12Bytes",
     [](AesDriver& t) {
       // Twelve bytes is right for GCM but not for CBC, which needs a full 16-byte block: the
       // accepted IV length depends on the mode.
       Bytes ct;
       return t.cbc_enc(kCbcPt, &ct, Bytes(12, 1));
     },
     ERR_BAD_LEN,
     {"Fail to load IV\n"}},
    {"GcmEmptyInputWithAad",
     [](AesDriver& t) {
       Bytes ct, tag(16);
       return t.gcm_enc(Bytes(), &ct, &tag);
     },
     ERR_INVALID_ARGS,
     {"input or output len invalid\n"}},
    {"AadLengthWithoutAad",
     [](AesDriver& t) {
       Bytes ct(16), tag(16);
       return t.as_app([&] {
         return crypto_aes_gcm_enc(tag.data(), 16, ct.data(), 16, kKey.data(), 16, SSS_KEY_TYPE_USER,
                                   kIv.data(), 12, nullptr, 16, kPt.data(), 16);
       });
     },
     ERR_INVALID_ARGS,
     {"Fail to read aad\n"}},
    {"InputOf256Pages",
     [](AesDriver& t) {
       Bytes ct;
       return t.cbc_enc(pages(256), &ct);
     },
     ERR_BAD_STATE,
     {"message length exceeds the limitation\n", "Fail to prepare dma descr for input\n"}},
    {"AadPreparationRefused",
     [](AesDriver& t) {
       t.world_.inject(Fault(Call::prepare_dma).status(ERR_NO_MEMORY));
       Bytes ct, tag(16);
       return t.gcm_enc(kPt, &ct, &tag);
     },
     ERR_BAD_STATE,
     {"Fail to prepare dma\n", "Fail to prepare dma descr for aad\n"}},
    {"InputPreparationRefused",
     [](AesDriver& t) {
       t.world_.inject(Fault(Call::prepare_dma).status(ERR_NO_MEMORY).nth(2));
       Bytes ct, tag(16);
       return t.gcm_enc(kPt, &ct, &tag);
     },
     ERR_BAD_STATE,
     {"Fail to prepare dma\n", "Fail to prepare dma descr for input\n"}},
    {"OutputPreparationRefused",
     [](AesDriver& t) {
       // The same nth(2) means the output here: CBC has no AAD, so the input is prepared first.
       t.world_.inject(Fault(Call::prepare_dma).status(ERR_NO_MEMORY).nth(2));
       Bytes ct;
       return t.cbc_enc(kCbcPt, &ct);
     },
     ERR_BAD_STATE,
     {"Fail to prepare dma\n", "Fail to prepare dma descr for output\n"}},
    {"MoreThan100Ranges",
     [](AesDriver& t) {
       // With every page a separate physical range, the 409,600 bytes split into 16 + 99 * 4096 +
       // 4080. That makes 101 ranges, one over the limit of 100.
       apply_layout(Layout::per_page);
       Bytes ct;
       return t.cbc_enc(pages(100), &ct);  // 16 bytes, 99 pages and the rest: 101 ranges
     },
     ERR_BAD_STATE,
     {"Fail to prepare dma descr for input\n"}},
    {"TableNotPrepared",
     [](AesDriver& t) {
       // In CBC the third preparation is the table's, after input and output. Its status comes
       // back unchanged, whereas a refused input or output becomes ERR_BAD_STATE.
       t.world_.inject(Fault(Call::prepare_dma).status(ERR_NO_MEMORY).nth(3));
       Bytes ct;
       return t.cbc_enc(kCbcPt, &ct);
     },
     ERR_NO_MEMORY,
     {"Fail to prepare dma descr\n"}},
    {"PassNeverCompletes",
     [](AesDriver& t) {
       t.hw_.aes.knobs().never_complete = true;
       Bytes ct;
       int32_t rc = t.cbc_enc(kCbcPt, &ct);
       t.hw_.aes.reset();
       return rc;
     },
     ERR_TIMED_OUT,
     {"AES timed out\n"}},
};

class AesFailureRows : public AesDriver, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(AesFailureRows, StatusLogsAndNothingLeft) {
  const FailureRow& row = GetParam();
  world_.clear_logs();
  EXPECT_EQ(row.run(*this), row.status);
  for (const char* line : row.logs) EXPECT_TRUE(logged("sss_aes", line)) << line << "\n" << world_.logs();
  // The key check applies to rows that fail before the key is loaded as well as after it. Released
  // DMA preparations are checked by SssTest::TearDown.
  expect_no_key_left();
}

TEST_F(AesDriver, FailedFinishIsOnlyLogged) {
  // The buffers are made here and not through cbc_enc because out must outlive the call: its
  // preparation stays open and is ended by address below.
  PageBuffer in(kCbcPt), out(32);
  world_.inject(Fault(Call::finish_dma).status(ERR_GENERIC).times(2));  // the table's, then the output's
  int32_t rc = as_app([&] {
    return crypto_aes_cbc_enc(out.data(), 32, kCbcKey.data(), 16, SSS_KEY_TYPE_USER, kCbcIv.data(), 16,
                              in.data(), 32);
  });
  EXPECT_EQ(rc, 32);
  EXPECT_EQ(out.bytes(), kCbcCt);
  EXPECT_TRUE(logged("sss_aes", "Failed to finish_dma descr\n"));
  EXPECT_TRUE(logged("sss_aes", "Failed to destroy dma descr: rc(-1)\n"));
  // The two preparations whose finish failed are still held; end them here.
  as_app([&] {
    // TearDown expects no preparation to remain, so both must be ended successfully here. The
    // input needs nothing: the fault covers only the first two finishes.
    EXPECT_EQ(finish_dma(sss_dev().desc_table, kSssDescTableSize, DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE),
              0);
    EXPECT_EQ(finish_dma(out.data(), 32, DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE | DMA_FLAG_MULTI_PMEM), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, AesFailureRows, ::testing::ValuesIn(kFailureRows),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kftest
