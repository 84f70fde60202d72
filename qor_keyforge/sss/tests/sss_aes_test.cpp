// AES-256-GCM and AES-256-CMAC over the mailbox on the engine model: CAVP GCM (96-bit IV)
// encryption and decryption with the FAIL entries, SP 800-38B CMAC, the Python oracle for long
// messages and the key kinds, chunk boundaries by command counts, the refusals before any command,
// the error words, the window wipe, and the assertions of the AES and hash drivers.

#include "sss/sss_aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sss/sss_hash.h"
#include "sss_fixture.h"
#include "testsupport/vectors.h"

namespace qsss_test {
namespace {

using hw::qor_sss::kErrAesKey;
using hw::qor_sss::kErrAesTag;

// Runs the AES driver against the mailbox model and compares its results with published vectors,
// with an independent oracle and with the model's own record of commands, register writes and
// window contents. The fixture's encrypt and decrypt wrappers carry most cases into the app, while
// a few tests call the start, update or CMAC functions directly. GcmVector holds one parsed entry,
// and its where field names the source line in failure messages. Tests that count commands or read
// the trace clear the record first, because the model keeps adding to it.
struct GcmVector {
  std::string where;
  Bytes key, iv, aad, pt, ct, tag;
  bool fail = false;
};

// The AES-256 vectors of the file with a 96-bit IV; every field of each is consumed.
std::vector<GcmVector> gcm_vectors(const std::string& file) {
  std::vector<GcmVector> out;
  for (testsupport::VectorBlock& v : testsupport::read_vector_file("ciphers/AES/GCM/" + file)) {
    // Other IV lengths are skipped before a field is taken, so the check for unconsumed fields
    // applies only to entries that are used.
    if (v.section().at("IVlen") != "96") continue;
    GcmVector g;
    g.where = file + " line " + std::to_string(v.line());
    v.take("Count");
    g.key = v.take_hex("Key");
    g.iv = v.take_hex("IV");
    g.aad = v.take_hex("AAD");
    g.ct = v.take_hex("CT");
    g.tag = v.take_hex("Tag");
    g.fail = v.take_flag("FAIL");
    // A FAIL entry has no plaintext to take, so pt stays empty and callers must look at fail
    // first.
    if (!g.fail) g.pt = v.take_hex("PT");
    EXPECT_TRUE(v.unconsumed().empty()) << g.where;
    out.push_back(std::move(g));
  }
  return out;
}

// Wraps the driver's long argument lists and runs each call inside the app. The suite is
// parameterised, so each test body runs once per completion mode.
class AesDriver : public SssTest {
 public:
  // Buffers the driver needs aligned are copied into vectors (malloc's alignment).
  int32_t encrypt(const Bytes& key, uint32_t kind, const Bytes& iv, const Bytes& aad, const Bytes& pt,
                  Bytes* ct, Bytes* tag) {
    // The output gets four extra bytes of 0xEE as a guard. The driver is told the full size, guard
    // included, so only its own length handling keeps it from writing there: a 13-byte message
    // must leave bytes 13 to 16 alone.
    Bytes k = key, i = iv, a = aad, p = pt, out(pt.size() + 4, 0xEE);
    int32_t rc = as_app([&] {
      return sss_mb_aes_gcm_256_encrypt(tag->data(), tag->size(), out.data(), out.size(), k.data(), k.size(),
                                        kind, 0, i.data(), i.size(), a.data(), a.size(), p.data(), p.size());
    });
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0xEE)) << "written past the data";
    // Cuts the guard off again so that callers compare exactly the message length.
    out.resize(pt.size());
    *ct = out;
    return rc;
  }
  int32_t decrypt(const Bytes& key, uint32_t kind, const Bytes& iv, const Bytes& aad, const Bytes& ct,
                  const Bytes& tag, Bytes* pt) {
    // There is no guard here; the output is exactly as long as the ciphertext. It is handed back
    // even when the call fails, so callers check the status before they use it.
    Bytes k = key, i = iv, a = aad, c = ct, t = tag, out(ct.size(), 0xEE);
    int32_t rc = as_app([&] {
      return sss_mb_aes_gcm_256_decrypt(out.data(), out.size(), k.data(), k.size(), kind, 0, i.data(),
                                        i.size(), a.data(), a.size(), t.data(), t.size(), c.data(), c.size());
    });
    *pt = out;
    return rc;
  }
  // The oracle needs the model's secret to derive device keys and to wrap 48-byte keys on its own.
  Bytes secret() const { return Bytes(hw_.device_secret.begin(), hw_.device_secret.end()); }
};

TEST_P(AesDriver, CavpEncryption) {
  size_t n = 0;
  for (const GcmVector& v : gcm_vectors("gcmEncryptExtIV256.rsp")) {
    // The tag buffer takes its size from the vector, and the wrapper passes that size on, so the
    // requested tag length follows the file. Success is reported as the number of bytes written,
    // not as zero.
    Bytes ct, tag(v.tag.size());
    ASSERT_EQ(encrypt(v.key, SSS_AES_KIND_PLAIN, v.iv, v.aad, v.pt, &ct, &tag), int32_t(v.pt.size()))
        << v.where;
    EXPECT_EQ(ct, v.ct) << v.where;
    EXPECT_EQ(tag, v.tag) << v.where;
    ++n;
  }
  // Without a lower bound, a filter that matched nothing would leave the loop empty and the test
  // green.
  EXPECT_GT(n, 400u);
}

// Valid vectors decrypt to their plaintext; FAIL vectors answer the tag-failure status -7.
TEST_P(AesDriver, CavpDecryption) {
  size_t fails = 0;
  for (const GcmVector& v : gcm_vectors("gcmDecrypt256.rsp")) {
    Bytes pt;
    int32_t rc = decrypt(v.key, SSS_AES_KIND_PLAIN, v.iv, v.aad, v.ct, v.tag, &pt);
    // For a rejected tag only the status is checked; what the output buffer holds is not compared.
    if (v.fail) {
      EXPECT_EQ(rc, ERR_NOT_VALID) << v.where;
      ++fails;
    } else {
      ASSERT_EQ(rc, int32_t(v.ct.size())) << v.where;
      EXPECT_EQ(pt, v.pt) << v.where;
    }
  }
  // Counts the rejected entries separately, since valid ones alone would not show that a wrong tag
  // is noticed.
  EXPECT_GT(fails, 100u);
}

// Data moves in 992-byte chunks: a start, an update per chunk but the last, a final.
TEST_P(AesDriver, ChunkBoundariesAgainstTheOracle) {
  const Bytes key = pattern_bytes(32, 1), iv = pattern_bytes(12, 2), aad = pattern_bytes(20, 3);
  struct Row {
    size_t len;
    size_t updates;
  };
  // The final command carries the last chunk even when that chunk is full, so updates are (len -
  // 1) / 992 for a non-empty message. 1984 bytes are one update and a full final, 993 are one
  // update and a single byte, and 5000 are five updates and 40 bytes.
  const Row rows[] = {{0, 0}, {992, 0}, {993, 1}, {1984, 1}, {5000, 5}};
  std::vector<std::string> requests;
  std::vector<Bytes> sealed;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.len);
    // Cleared for each row so that the list compared below holds this one encryption and not the
    // decryption of the row before.
    hw_.mailbox.clear_commands();
    Bytes pt = pattern_bytes(row.len, 4), ct, tag(16);
    ASSERT_EQ(encrypt(key, SSS_AES_KIND_PLAIN, iv, aad, pt, &ct, &tag), int32_t(row.len));
    // 0x14201 starts, 0x24101 updates and 0x34201 finishes; an empty message still needs the first
    // and the last.
    std::vector<uint32_t> expected = {0x14201};
    expected.insert(expected.end(), row.updates, 0x24101);
    expected.push_back(0x34201);
    EXPECT_EQ(hw_.mailbox.command_words(), expected);
    // The oracle answers with ciphertext and tag in one string, so the tag is appended before the
    // comparison.
    ct.insert(ct.end(), tag.begin(), tag.end());
    sealed.push_back(ct);
    requests.push_back("gcm " + arg(key) + " " + arg(iv) + " " + arg(aad) + " " + arg(pt) + " 16");

    Bytes back;
    // ct now ends in the 16-byte tag, which the decryption takes as a separate argument.
    Bytes only_ct(ct.begin(), ct.end() - 16);
    ASSERT_EQ(decrypt(key, SSS_AES_KIND_PLAIN, iv, aad, only_ct, tag, &back), int32_t(row.len));
    EXPECT_EQ(back, pt);
  }
  // The oracle is asked once, with the requests of all rows, and must answer in the same order.
  EXPECT_EQ(sealed, oracle(requests));
}

// Kind 2 keys with the documented derivation, kind 3 with a 48-byte key the oracle wrapped; a
// 48-byte key that does not unwrap is the engine's refusal.
TEST_P(AesDriver, DeviceAndWrappedKeys) {
  const Bytes iv = pattern_bytes(12, 5), aad = pattern_bytes(7, 6), pt = pattern_bytes(1500, 7);
  const Bytes desc = pattern_bytes(31, 8), raw = pattern_bytes(32, 9);
  // The answers are, in order, the device-key result, the wrapped form of raw, and the result
  // under raw itself. The third is what a kind 3 key must produce, because the engine unwraps it
  // to raw before use.
  std::vector<Bytes> answers =
      oracle({"device_gcm " + arg(secret()) + " " + arg(desc) + " " + arg(iv) + " " + arg(aad) + " " +
                  arg(pt) + " 16",
              "key48 " + arg(secret()) + " " + arg(raw),
              "gcm " + arg(raw) + " " + arg(iv) + " " + arg(aad) + " " + arg(pt) + " 12"});
  Bytes ct, tag(16);
  // 1500 bytes span two chunks, 992 and 508, so the device key has to hold across more than the
  // start command.
  ASSERT_EQ(encrypt(desc, SSS_AES_KIND_DEVICE, iv, aad, pt, &ct, &tag), 1500);
  ct.insert(ct.end(), tag.begin(), tag.end());
  EXPECT_EQ(ct, answers[0]);
  tag.assign(16, 0);
  // The descriptor's words are wiped once the engine has it (a short message leaves them alone).
  ASSERT_EQ(encrypt(desc, SSS_AES_KIND_DEVICE, iv, {}, pattern_bytes(16), &ct, &tag), 16);
  // Index 77, from (0x2134 - 0x2000) / 4, is where the descriptor begins, and its 31 bytes must
  // read as zero.
  EXPECT_EQ(hw_.mailbox.window_bytes((0x2134 - 0x2000) / 4, 31), Bytes(31, 0));

  const Bytes key48 = answers[1];
  ASSERT_EQ(key48.size(), 48u);
  // This tag is 12 bytes long to match the oracle's third request; the wrapper passes the vector's
  // size as the tag length.
  tag.assign(12, 0);
  ASSERT_EQ(encrypt(key48, SSS_AES_KIND_48, iv, aad, pt, &ct, &tag), 1500);
  ct.insert(ct.end(), tag.begin(), tag.end());
  EXPECT_EQ(ct, answers[2]);

  Bytes broken = key48;
  // One flipped bit is enough to make the unwrapping fail.
  broken[20] ^= 1;
  hw_.mailbox.clear_commands();
  EXPECT_EQ(encrypt(broken, SSS_AES_KIND_48, iv, aad, pt, &ct, &tag), ERR_INVALID_ARGS);
  // A single command shows that the refusal came from the start and that no message data followed
  // it.
  ASSERT_EQ(hw_.mailbox.commands().size(), 1u);
  EXPECT_EQ(hw_.mailbox.commands()[0].error, kErrAesKey);
}

// The start command's window, written in the order of its fields: parameters, selector, the
// descriptor and its length, the IV and its length, the AAD and its length, then the lengths of tag
// and message; tails of 1 to 3 bytes in the low bytes of one more word.
TEST_P(AesDriver, StartCommandFillsTheWindowInOrder) {
  // Five bytes need one full word and a tail, so 1 to 5 appear as 0x04030201 and 0x05 in the
  // expected writes.
  alignas(4) const uint8_t desc[5] = {1, 2, 3, 4, 5};
  alignas(4) const uint8_t iv[12] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B};
  alignas(4) const uint8_t aad[5] = {0x20, 0x21, 0x22, 0x23, 0x24};
  hw_.mailbox.clear_trace();
  ASSERT_EQ(as_app([&] {
              return sss_mb_aes_init(desc, 5, SSS_AES_KEY_DEVICE, iv, 12, aad, 5, 16, 16,
                                     SSS_AES_MODE_GCM_ENCRYPT, SSS_AES_CMD_INIT);
            }),
            0);
  // Leaving out the registers below the window lets one expected list serve both the interrupt and
  // the polled mode.
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  for (const hw::Access& a : hw_.mailbox.trace()) {
    if (!a.write || a.offset < 0x2000) continue;  // the interrupt's registers lie below the window
    writes.push_back({uint32_t(a.offset), uint32_t(a.value)});
    if (a.offset == 0x2000) break;  // what follows the command word is its clean-up
  }
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x2004, SSS_AES_MODE_GCM_ENCRYPT},
                                                               {0x2008, 0},
                                                               {0x200C, 0},
                                                               {0x2098, SSS_AES_KEY_DEVICE},
                                                               {0x2134, 0x04030201},
                                                               {0x2138, 0x05},
                                                               {0x209C, 5},
                                                               {0x2060, 0x13121110},
                                                               {0x2064, 0x17161514},
                                                               {0x2068, 0x1B1A1918},
                                                               {0x2054, 12},
                                                               {0x20B0, 0x23222120},
                                                               {0x20B4, 0x24},
                                                               {0x2094, 5},
                                                               {0x2058, 0},
                                                               {0x2090, 16},
                                                               {0x2050, 16},
                                                               {0x2000, SSS_AES_CMD_INIT}};
  EXPECT_EQ(writes, expected);
}

TEST_P(AesDriver, KeyKindRefusalsComeBeforeAnyCommand) {
  struct Row {
    const char* name;
    uint32_t kind;
    size_t key_len;
  };
  const Row rows[] = {{"plain key of 16 bytes", SSS_AES_KIND_PLAIN, 16},
                      {"descriptor of 4 bytes", SSS_AES_KIND_DEVICE, 4},
                      {"descriptor of 61 bytes", SSS_AES_KIND_DEVICE, 61},
                      {"48-byte kind with 32 bytes", SSS_AES_KIND_48, 32},
                      {"kind 4", 4, 32},
                      {"kind 0", 0, 32}};
  Bytes ct, tag(16), pt;
  for (const Row& r : rows) {
    EXPECT_EQ(encrypt(pattern_bytes(r.key_len), r.kind, pattern_bytes(12), {}, pattern_bytes(16), &ct, &tag),
              ERR_INVALID_ARGS)
        << r.name;
    EXPECT_EQ(decrypt(pattern_bytes(r.key_len), r.kind, pattern_bytes(12), {}, pattern_bytes(16), tag, &pt),
              ERR_INVALID_ARGS)
        << r.name;
  }
  // CMAC takes a plain AES-256 key only: 16 bytes would be keyed with whatever follows them in the
  // window, no key at all with what the window holds.
  for (size_t key_len : {size_t(0), size_t(16), size_t(31), size_t(48)}) {
    const Bytes key = pattern_bytes(48), msg = pattern_bytes(16);
    alignas(4) uint8_t out[16];
    EXPECT_EQ(
        as_app([&] { return crypto_aes_cmac_256(out, 16, key.data(), key_len, msg.data(), msg.size()); }),
        ERR_INVALID_ARGS)
        << "CMAC key of " << key_len << " bytes";
  }
  EXPECT_TRUE(hw_.mailbox.commands().empty());
}

TEST_P(AesDriver, EngineErrorWords) {
  // 2000 bytes take a start, two updates and a final with 16 bytes, so each command named in the
  // rows really occurs.
  const Bytes key = pattern_bytes(32), iv = pattern_bytes(12), pt = pattern_bytes(2000);
  struct Row {
    uint32_t command;
    uint32_t error;
    int32_t status;
    const char* log;
  };
  // The two known error words map to their own statuses, even when the tag error comes from the
  // start command, and the unknown 0x1234 becomes ERR_GENERIC. Rows without a log text check the
  // status only.
  const Row rows[] = {
      {0x14201, kErrAesKey, ERR_INVALID_ARGS, nullptr},
      {0x14201, kErrAesTag, ERR_NOT_VALID, nullptr},
      {0x14201, 0x1234, ERR_GENERIC, "cmd 14201: failed (1234)\n"},
      {0x24101, 0x1234, ERR_GENERIC, "Fail to update aes gcm. rc = -1\n"},
      {0x34201, kErrAesTag, ERR_NOT_VALID, "Fail to finish aes gcm. rc = -7\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command);
    world_.clear_logs();
    // Makes the model answer this command word with the given error, so the commands before it
    // still succeed.
    hw_.mailbox.fail_command(r.command, r.error);
    Bytes ct, tag(16);
    EXPECT_EQ(encrypt(key, SSS_AES_KIND_PLAIN, iv, {}, pt, &ct, &tag), r.status);
    if (r.log) {
      EXPECT_TRUE(logged("sss-aes", r.log)) << world_.logs();
    }
  }
}

// Plaintext a decryption leaves in the window is wiped after it was copied out, and no tag stays.
TEST_P(AesDriver, DecryptionLeavesNoPlaintextInTheWindow) {
  const Bytes key = pattern_bytes(32), iv = pattern_bytes(12), pt = pattern_bytes(1500, 3);
  Bytes ct, tag(16), back;
  ASSERT_EQ(encrypt(key, SSS_AES_KIND_PLAIN, iv, {}, pt, &ct, &tag), 1500);
  ASSERT_EQ(decrypt(key, SSS_AES_KIND_PLAIN, iv, {}, ct, tag, &back), 1500);
  EXPECT_EQ(back, pt);
  // Index 4 is the start of the data area. The second chunk has only 508 bytes, so checking all
  // 992 also catches what the first chunk left behind it.
  EXPECT_EQ(hw_.mailbox.window_bytes(4, 992), Bytes(992, 0));
  // The tag words follow the data area directly: 4 + 992 / 4 = 252.
  EXPECT_EQ(hw_.mailbox.window_bytes(252, 16), Bytes(16, 0));
}

TEST_P(AesDriver, Sp800_38bCmac) {
  size_t n = 0;
  for (testsupport::VectorBlock& v : testsupport::read_vector_file("CMAC/nist-800-38b-aes256.txt")) {
    // The value is not used, but it must be taken or the check for unconsumed fields would fail.
    v.take("COUNT");
    Bytes key = v.take_hex("KEY"), msg = v.take_hex("MESSAGE"), mac = v.take_hex("OUTPUT");
    ASSERT_TRUE(v.unconsumed().empty());
    alignas(4) uint8_t out[16];
    ASSERT_EQ(
        as_app([&] { return crypto_aes_cmac_256(out, 16, key.data(), key.size(), msg.data(), msg.size()); }),
        0);
    EXPECT_EQ(Bytes(out, out + 16), mac) << "line " << v.line();
    // The key's words past the message are wiped.
    if (msg.size() < 32) {
      // The message overwrites the key from the front, so after a 16-byte message bytes 16 to 31
      // are what could remain of the key.
      Bytes rest = hw_.mailbox.window_bytes(4, 32);
      EXPECT_EQ(Bytes(rest.begin() + msg.size(), rest.end()), Bytes(32 - msg.size(), 0));
    }
    ++n;
  }
  // The count is exact here because the file holds a small fixed set of examples.
  EXPECT_EQ(n, 4u);

  // 992 bytes is the longest message accepted; 993 stops the app in OversizedArgumentsStopTheApp.
  const Bytes key = pattern_bytes(32), msg = pattern_bytes(992);
  alignas(4) uint8_t out[16];
  ASSERT_EQ(as_app([&] { return crypto_aes_cmac_256(out, 16, key.data(), 32, msg.data(), msg.size()); }), 0);
  EXPECT_EQ(Bytes(out, out + 16), oracle({"cmac " + arg(key) + " " + arg(msg)})[0]);
  // The MAC's words past the data area must be zero once the result has been copied out.
  EXPECT_EQ(hw_.mailbox.window_bytes(252, 16), Bytes(16, 0));
}

// Sizes beyond the window's room, null IVs and AADs, and engine results beyond the caller's buffer
// are programming faults: the app stops, with each assertion of the AES and hash drivers. The
// results come from an engine reporting a wrong length (the firmware models' result_len knobs).
TEST_P(AesDriver, OversizedArgumentsStopTheApp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  alignas(4) static uint8_t buf[1100] = {};
  struct Row {
    const char* name;
    void (*op)();
    const char* text;
    void (*engine)(hw::qor_sss::QorSssHardware&) = nullptr;  // how the engine misreports, if it does
  };
  const Row rows[] = {
      {"hash result of 64 bytes for 32", [] { sss_mb_sha256(buf, 32, buf, 16); },
       "Assert fail: res_len <= digest_len \\(.*: mb_hash_final_cmd: ",
       [](hw::qor_sss::QorSssHardware& hw) { hw.hash_firmware.knobs().result_len = 64; }},
      {"DMA hash result of 64 bytes for 32", [] { mb_hash_dma_cmd(buf, 32, 0, 0, 0, 0, 0x13301); },
       "Assert fail: res_len <= digest_size \\(.*: mb_hash_dma_cmd: ",
       [](hw::qor_sss::QorSssHardware& hw) { hw.hash_firmware.knobs().result_len = 64; }},
      {"GCM output of 20 bytes for 16",
       [] { sss_mb_aes_gcm_256_encrypt(buf, 16, buf, 16, buf, 32, 1, 0, buf, 12, nullptr, 0, buf + 64, 16); },
       "Assert fail: res_len <= dst_sz \\(.*: sss_mb_aes_gcm_256_update: ",
       [](hw::qor_sss::QorSssHardware& hw) { hw.aes_firmware.knobs().result_len = 20; }},
      {"CMAC tag of 20 bytes", [] { crypto_aes_cmac_256(buf, 16, buf, 32, buf + 64, 16); },
       "Assert fail: tag_len <= SSS_AES_MAX_TAG_LEN \\(.*: sss_mb_aes_cmac_256_update: ",
       [](hw::qor_sss::QorSssHardware& hw) { hw.aes_firmware.knobs().result_len = 20; }},
      {"CMAC tag of 8 bytes for 16", [] { crypto_aes_cmac_256(buf, 16, buf, 32, buf + 64, 16); },
       "Assert fail: tag_len == tag_sz \\(.*: sss_mb_aes_cmac_256_update: ",
       [](hw::qor_sss::QorSssHardware& hw) { hw.aes_firmware.knobs().result_len = 8; }},
      {"descriptor of 61 bytes",
       [] { sss_mb_aes_init(buf, 61, SSS_AES_KEY_DEVICE, buf, 12, nullptr, 0, 16, 16, 0x201108, 0x14201); },
       "Assert fail: key_len <= 60 \\(.*: mb_cpu_load_key: "},
      {"final chunk of 993 bytes", [] { sss_mb_aes_gcm_256_update(buf, 16, buf, 993, buf, 993, true, true); },
       "Assert fail: src_sz <= SSS_AES_DATA_CHUNK_LEN \\(.*: mb_cpu_aes_load_data: "},
      {"no IV",
       [] {
         sss_mb_aes_init(buf, 32, SSS_AES_KEY_PLAIN, nullptr, 12, nullptr, 0, 16, 16, 0x201108, 0x14201);
       },
       "Assert fail: iv \\(.*: mb_cpu_load_iv: "},
      {"no AAD",
       [] { sss_mb_aes_init(buf, 32, SSS_AES_KEY_PLAIN, buf, 12, nullptr, 16, 16, 16, 0x201108, 0x14201); },
       "Assert fail: aad \\(.*: mb_cpu_load_aad: "},
      {"CMAC of 993 bytes", [] { crypto_aes_cmac_256(buf, 16, buf, 32, buf, 993); },
       "Assert fail: msg_len <= SSS_AES_DATA_CHUNK_LEN \\(.*: crypto_aes_cmac_256: "},
      {"IV of 17 bytes",
       [] { sss_mb_aes_gcm_256_encrypt(buf, 16, buf, 16, buf, 32, 1, 0, buf, 17, nullptr, 0, buf, 16); },
       "Assert fail: iv_len <= SSS_AES_IV_LEN \\(.*: mb_cpu_load_iv: "},
      {"AAD of 129 bytes",
       [] { sss_mb_aes_gcm_256_encrypt(buf, 16, buf, 16, buf, 32, 1, 0, buf, 12, buf, 129, buf, 16); },
       "Assert fail: aad_len <= SSS_AES_CPU_AAD_MAX_LEN \\(.*: mb_cpu_load_aad: "},
      {"expected tag of 17 bytes", [] { sss_mb_aes_gcm_256_update(buf, 17, buf, 16, buf, 16, false, true); },
       "Assert fail: tag_len <= SSS_AES_MAX_TAG_LEN \\(.*: sss_mb_aes_gcm_256_update: "},
      {"no expected tag", [] { sss_mb_aes_gcm_256_update(nullptr, 16, buf, 16, buf, 16, false, true); },
       "Assert fail: tag \\(.*: sss_mb_aes_gcm_256_update: "},
      {"misaligned IV",
       [] { sss_mb_aes_gcm_256_encrypt(buf, 16, buf, 16, buf, 32, 1, 0, buf + 1, 12, nullptr, 0, buf, 16); },
       "Assert fail: buf && is_ptr_u32_aligned\\(buf\\) \\(.*: sss_write_fifo: "},
      {"key of 65 bytes",
       [] { sss_mb_aes_init(buf, 65, SSS_AES_KEY_PLAIN, nullptr, 0, nullptr, 0, 0, 16, 0x201208, 0x14201); },
       "Assert fail: key_len <= 64 \\(.*: mb_cpu_load_key: "},
      {"chunk of 991 bytes", [] { sss_mb_aes_gcm_256_update(nullptr, 0, buf, 992, buf, 991, true, false); },
       "Assert fail: src_sz == SSS_AES_DATA_CHUNK_LEN \\(.*: mb_cpu_aes_load_data: "},
  };
  for (const Row& r : rows) {
    EXPECT_DEATH(
        {
          if (r.engine) r.engine(hw_);
          as_app(r.op);
        },
        r.text)
        << r.name;
  }
}

// The two modes take the two branches of sss_mb_exec_cmd: waiting on the interrupt handle and
// polling the busy bit.
INSTANTIATE_TEST_SUITE_P(Modes, AesDriver, ::testing::Values(Mode::interrupt, Mode::polled), mode_name);

}  // namespace
}  // namespace qsss_test
