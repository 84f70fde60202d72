// No secret stays in the engine's mailbox window: after each driver operation, run through the two
// ports as their clients use them (on success and with each engine step failing), the whole window
// is searched for every 4-byte run of every key, secret input, plaintext and derived output the
// operation was given or produced. The secrets the service computes are recomputed independently
// (the Python oracle).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hw/qor_sss/mailbox.h"
#include "kdn/kdn.h"
#include "keyforge_fixture.h"

namespace qkf_test {
namespace {

// A scan row runs one operation through a client port and hands back the named byte strings it
// used or obtained. The parameterized test at the end waits for the world to go idle, copies the
// whole mailbox window and passes both to secrets_in, whose findings must be an empty list.
// WindowScan supplies the request builders, and recomputes the boot wrapping key that no reply
// carries. The name serves the failure text; the bytes are what is searched for.
struct Secret {
  std::string name;
  Bytes bytes;
};
using Secrets = std::vector<Secret>;

// The caller must ensure that from + len is within b, as the iterators are not checked:
// slice(sealed, 2000, 16) needs the 2016 bytes that 2000 bytes of plaintext and a 16-byte tag
// give.
Bytes slice(const Bytes& b, size_t from, size_t len) {
  return Bytes(b.begin() + from, b.begin() + from + len);
}

// Most significant byte first, so 256 becomes 00 00 01 00; the request words and le32 use the
// opposite order.
Bytes be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// For each secret, the window words that hold one of its 4-byte runs (at any byte offset), as
// "name: words a-b c ..."; runs of four zero bytes are skipped, since a wipe leaves zeros.
std::vector<std::string> secrets_in(const Bytes& window, const Secrets& secrets) {
  // Indexing the window once by value makes each secret run a single lookup. Both sides are loaded
  // with memcpy, so host byte order does not matter and unaligned offsets are allowed. A run that
  // straddles two words counts for the one it starts in: offset 6 gives word 1.
  std::map<uint32_t, std::set<size_t>> where;  // a 4-byte value -> the window words it starts in
  for (size_t k = 0; k + 4 <= window.size(); ++k) {
    uint32_t v;
    std::memcpy(&v, window.data() + k, 4);
    where[v].insert(k / 4);
  }
  std::vector<std::string> found;
  for (const Secret& s : secrets) {
    std::set<size_t> words;
    // Written as i + 4 <= size so that a secret shorter than 4 bytes gives no pass instead of an
    // unsigned wrap. Such a secret would never be found, which is why the test demands at least 4
    // bytes.
    for (size_t i = 0; i + 4 <= s.bytes.size(); ++i) {
      uint32_t v;
      std::memcpy(&v, s.bytes.data() + i, 4);
      auto it = where.find(v);
      if (v != 0 && it != where.end()) words.insert(it->second.begin(), it->second.end());
    }
    if (words.empty()) continue;
    std::string line = s.name + ": words";
    // Neighbouring words are joined into ranges: {3, 4, 5, 9} prints as " 3-5 9". The loop header
    // has no increment because the inner while moves the iterator on to the next range's first
    // word.
    for (auto it = words.begin(); it != words.end();) {
      size_t first = *it, last = first;
      while (++it != words.end() && *it == last + 1) last = *it;
      line += " " + std::to_string(first) + (last > first ? "-" + std::to_string(last) : "");
    }
    found.push_back(line);
  }
  return found;
}

class WindowScan : public KeyforgeTest {
 public:
  Bytes hmac_request(const Bytes& key, uint32_t type, const Bytes& data) {
    // The length word holds the key's real size, not its padded one: the 31-byte descriptor is
    // announced as 31. The data comes last and is not padded.
    return Req(KEYFORGE_CMD_HMAC)
        .words({1, uint32_t(key.size()), type, uint32_t(data.size())})
        .padded(key)
        .bytes(data);
  }
  Bytes kdf_request(uint32_t type, uint32_t out_len, const Bytes& ikm, const Bytes& salt, const Bytes& info) {
    return Req(KEYFORGE_CMD_KDF)
        .words({type, out_len, uint32_t(ikm.size()), uint32_t(salt.size()), uint32_t(info.size())})
        .padded(ikm)
        .padded(salt)
        .bytes(info);
  }

  // Command 30 or 31 over a source and a destination slot (2000 bytes: two updates and the
  // finish), with `failing` (0: none) answered by the engine with an error word; the plaintext.
  Bytes gcm(bool encrypt, uint8_t seed, uint32_t failing, const Bytes& key) {
    // The IV takes seed and the plaintext seed + 1, while gcm_row takes seed + 2 for the key. The
    // rows therefore step their seeds by three (80, 83, 86), so that no two share one.
    const Bytes iv = pattern_bytes(12, seed), pt = pattern_bytes(2000, uint8_t(seed + 1));
    // The oracle's answer is the ciphertext followed by the tag: bytes 0 to 1999 fill the source
    // slot for a decryption, and the last 16 follow the IV in the request.
    const Bytes sealed = oracle({"gcm " + arg(key) + " " + arg(iv) + " - " + arg(pt) + " 16"})[0];
    Slot src = map_slot(encrypt ? pt : slice(sealed, 0, 2000), 2048);
    Slot dst = map_slot({}, 2048);
    Req r(encrypt ? KEYFORGE_CMD_AES_GCM_ENCRYPT : KEYFORGE_CMD_AES_GCM_DECRYPT);
    r.words({32, KEYFORGE_KEY_PLAIN, 256, 12, 0, 0, 0, src.number, 0, 2000, dst.number, 0, 2048, 16});
    r.bytes(key).bytes(iv);
    if (!encrypt) r.bytes(slice(sealed, 2000, 16));
    // Armed after the slots are mapped, just before the request whose start, update or finish it
    // has to hit.
    if (failing) hw_.mailbox.fail_command(failing, 0x1234);
    EXPECT_EQ(status_of(r), failing ? ERR_GENERIC : 0) << world_.logs();
    EXPECT_EQ(status_of(Req(KEYFORGE_CMD_SHM_UNMAP).u32(0)), 0);
    return pt;
  }

  // One request on the key-derivation node's port; its status, the payload in *payload.
  int32_t kdn_call(const Bytes& request, Bytes* payload = nullptr) {
    // The channel is opened at the first call and kept for later ones, so a wrap and the unwrap
    // after it share it. After a failed connect the handle is still not positive, and the next
    // call tries again.
    if (kdn_chan_ <= 0) {
      kdn_client_ = &world_.client(Domain::security_core, kKdnClientUuid);
      kdn_chan_ = kdn_client_->connect(kKdnPortName);
      EXPECT_GT(kdn_chan_, 0);
    }
    halden::testing::Received r = kdn_client_->call(kdn_chan_, request, {}, 2000);
    // EXPECT is used because googletest's ASSERT macros need a function that returns void. A reply
    // is 8 bytes of header, with the status at offset 4, then the payload; *payload is left as it
    // was when nothing follows the header.
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(r.bytes.size(), 8u);
    if (payload && r.bytes.size() > 8) payload->assign(r.bytes.begin() + 8, r.bytes.end());
    return int32_t(le32(r.bytes, 4));
  }
  Bytes kdn_wrap(uint32_t flags, const Bytes& key) {
    Bytes blob;
    EXPECT_EQ(kdn_call(Req(KDN_CMD_GENERATE_KEY).u32(flags).bytes(key), &blob), 0) << world_.logs();
    return blob;
  }
  // Read straight from the memory behind the modelled key page, since the value is needed as a
  // search term and as the oracle's CMAC key.
  Bytes esk() const {
    return Bytes(kdn_.key_page->data() + kKdnEskOffset, kdn_.key_page->data() + kKdnEskOffset + 32);
  }
  // The boot wrapping key of a blob: the CMAC under the ESK of the derivation input with counters
  // 1 and 2.
  Bytes boot_key(const Bytes& blob) {
    // The input is 31 bytes: the counter (4), "skwrap" (6), a zero byte, the nonce from blob bytes
    // 4 to 19, and the output length in bits (4). The nonce is the one part that comes from the
    // blob, so each blob needs its own derivation.
    auto input = [&](uint32_t counter) {
      Bytes in = be32(counter);
      for (char c : std::string("skwrap")) in.push_back(uint8_t(c));
      in.push_back(0);
      Bytes nonce = slice(blob, 4, 16), bits = be32(256);
      in.insert(in.end(), nonce.begin(), nonce.end());
      in.insert(in.end(), bits.begin(), bits.end());
      return in;
    };
    // A CMAC gives 16 bytes, so two of them, counter 1 first, make the 256-bit key.
    std::vector<Bytes> halves =
        oracle({"cmac " + arg(esk()) + " " + arg(input(1)), "cmac " + arg(esk()) + " " + arg(input(2))});
    Bytes key = halves[0];
    key.insert(key.end(), halves[1].begin(), halves[1].end());
    return key;
  }

  // Points at a client that belongs to world_; it is set together with the channel by the first
  // kdn_call.
  Client* kdn_client_ = nullptr;
  handle_t kdn_chan_ = INVALID_IPC_HANDLE;
};

struct ScanRow {
  const char* name;
  std::function<Secrets(WindowScan&)> run;  // runs the operation; the secrets it was given or made
};

// Googletest finds this by argument-dependent lookup, so it must stay in ScanRow's namespace;
// without it a failure would print the parameter as raw bytes.
void PrintTo(const ScanRow& row, std::ostream* os) {
  *os << row.name;
}

Secrets gcm_row(WindowScan& t, bool encrypt, uint8_t seed, uint32_t failing) {
  const Bytes key = pattern_bytes(32, uint8_t(seed + 2));
  return {{"key", key}, {"plaintext", t.gcm(encrypt, seed, failing, key)}};
}

const ScanRow kScanRows[] = {
    {"HmacOfA200ByteKeyHashedFirst",
     [](WindowScan& t) -> Secrets {
       // 200 bytes exceed the hash's block, so HMAC replaces the key by its digest. That digest
       // works as the key just as well, so it is searched for too.
       const Bytes key = pattern_bytes(200, 61), data = pattern_bytes(20, 62);
       const Bytes mac = t.payload_of(t.hmac_request(key, KEYFORGE_KEY_PLAIN, data));
       return {{"key", key}, {"hashed key", oracle({"sha 1 " + arg(key)})[0]}, {"data", data}, {"MAC", mac}};
     }},
    {"Hmac",
     [](WindowScan& t) -> Secrets {
       const Bytes key = pattern_bytes(48, 63), data = pattern_bytes(200, 64);
       const Bytes mac = t.payload_of(t.hmac_request(key, KEYFORGE_KEY_PLAIN, data));
       return {{"key", key}, {"data", data}, {"MAC", mac}};
     }},
    {"HmacWithADeviceKeyDescriptor",
     [](WindowScan& t) -> Secrets {
       const Bytes desc = pattern_bytes(31, 65), data = pattern_bytes(200, 66);
       const Bytes mac = t.payload_of(t.hmac_request(desc, KEYFORGE_KEY_DEVICE, data));
       return {{"descriptor", desc}, {"data", data}, {"MAC", mac}};
     }},
    {"HkdfWithLongIkmAndSalt",
     [](WindowScan& t) -> Secrets {
       // The 120-byte salt is the HMAC key of the extract step and is hashed first for its length.
       // The hashed salt and the PRK appear in no reply, so the oracle supplies them.
       const Bytes ikm = pattern_bytes(100, 67), salt = pattern_bytes(120, 68), info = pattern_bytes(20, 69);
       const Bytes okm = t.payload_of(t.kdf_request(1, 256, ikm, salt, info));
       std::vector<Bytes> o = oracle({"sha 1 " + arg(salt), "hmac " + arg(salt) + " " + arg(ikm)});
       return {{"IKM", ikm}, {"salt", salt}, {"hashed salt", o[0]}, {"PRK", o[1]}, {"OKM", okm}};
     }},
    {"HkdfExpandKeyedByADescriptor",
     [](WindowScan& t) -> Secrets {
       const Bytes okm = t.payload_of(t.kdf_request(2, 96, pattern_bytes(28, 70), {}, pattern_bytes(40, 71)));
       return {{"OKM", okm}};
     }},
    {"GcmEncryption", [](WindowScan& t) { return gcm_row(t, true, 80, 0); }},
    {"GcmEncryptionFailingAtTheStart", [](WindowScan& t) { return gcm_row(t, true, 83, 0x14201); }},
    {"GcmEncryptionFailingAtAnUpdate", [](WindowScan& t) { return gcm_row(t, true, 86, 0x24101); }},
    {"GcmEncryptionFailingAtTheFinish", [](WindowScan& t) { return gcm_row(t, true, 89, 0x34201); }},
    {"GcmDecryption", [](WindowScan& t) { return gcm_row(t, false, 92, 0); }},
    {"GcmDecryptionFailingAtTheStart", [](WindowScan& t) { return gcm_row(t, false, 95, 0x14201); }},
    {"GcmDecryptionFailingAtAnUpdate", [](WindowScan& t) { return gcm_row(t, false, 98, 0x24101); }},
    {"GcmDecryptionFailingAtTheFinish", [](WindowScan& t) { return gcm_row(t, false, 101, 0x34201); }},
    {"CmacRawSecretOfABootBlob",
     [](WindowScan& t) -> Secrets {
       // Two operations run before the one scan, so whatever the wrap or the raw-secret request
       // left behind is found.
       const Bytes key = pattern_bytes(32, 110);
       const Bytes blob = t.kdn_wrap(kKdnFlagBootKey, key);
       Bytes raw;
       EXPECT_EQ(t.kdn_call(Req(KDN_CMD_RAW_SECRET).bytes(blob), &raw), 0);
       return {{"ESK", t.esk()}, {"boot key", t.boot_key(blob)}, {"key", key}, {"raw secret", raw}};
     }},
    {"WrapUnderTheBootKey",
     [](WindowScan& t) -> Secrets {
       const Bytes key = pattern_bytes(32, 111);
       const Bytes blob = t.kdn_wrap(kKdnFlagBootKey, key);
       return {{"ESK", t.esk()}, {"boot key", t.boot_key(blob)}, {"key", key}};
     }},
    {"WrapUnderTheHardwareKey",
     [](WindowScan& t) -> Secrets {
       const Bytes key = pattern_bytes(32, 112);
       // The blob is dropped: the test does not know the hardware key, so the wrapped key is the
       // one value to look for.
       t.kdn_wrap(0, key);
       return {{"key", key}};
     }},
    {"WrapFailingAtTheFinish",
     [](WindowScan& t) -> Secrets {
       const Bytes key = pattern_bytes(32, 113);
       t.hw_.mailbox.fail_command(0x34201, 0x1234);
       // No blob comes back from a failed wrap; the key handed in is what the error path could
       // leave.
       EXPECT_EQ(t.kdn_call(Req(KDN_CMD_GENERATE_KEY).u32(0).bytes(key)), ERR_GENERIC);
       return {{"key", key}};
     }},
    {"UnwrapAndRewrapForThisBoot",
     [](WindowScan& t) -> Secrets {
       const Bytes key = pattern_bytes(32, 114);
       Bytes boot;
       // The inner wrap runs first, under the hardware key. The boot key is then derived from the
       // nonce of the rewrapped blob, not of the first one.
       EXPECT_EQ(t.kdn_call(Req(KDN_CMD_REWRAP_FOR_BOOT).bytes(t.kdn_wrap(0, key)), &boot), 0);
       return {{"ESK", t.esk()}, {"boot key", t.boot_key(boot)}, {"key", key}};
     }},
    {"UnwrapFailingItsTagCheck",
     [](WindowScan& t) -> Secrets {
       const Bytes key = pattern_bytes(32, 115);
       Bytes blob = t.kdn_wrap(kKdnFlagBootKey, key);
       // Byte 40 lies outside the nonce at bytes 4 to 19, so boot_key(blob) still yields the key
       // the blob was wrapped under.
       blob[40] ^= 1;
       EXPECT_EQ(t.kdn_call(Req(KDN_CMD_RAW_SECRET).bytes(blob)), ERR_NOT_VALID);
       return {{"ESK", t.esk()}, {"boot key", t.boot_key(blob)}, {"key", key}};
     }},
    {"EcdhWithAGivenKey",
     [](WindowScan& t) -> Secrets {
       // The oracle's pair is a 32-byte private key followed by the 64-byte public point, which is
       // the part taken as the peer.
       const Bytes d = pattern_bytes(32, 120), peer = slice(oracle({"ec_pair 1"})[0], 32, 64);
       const Bytes secret = t.payload_of(Req(KEYFORGE_CMD_ECDH).words({1, 1, 64, 32}).bytes(peer).bytes(d));
       return {{"private key", d}, {"shared secret", secret}};
     }},
    {"EcdhWithTheEngineReportingA68ByteSecret",
     [](WindowScan& t) -> Secrets {
       const Bytes d = pattern_bytes(32, 121), peer = slice(oracle({"ec_pair 1"})[0], 32, 64);
       // The knob stays set until cleared, so it is put back to 0 once the reply is in.
       t.hw_.pk_firmware.knobs().result_len = 68;
       const Bytes secret = t.payload_of(Req(KEYFORGE_CMD_ECDH).words({1, 1, 64, 32}).bytes(peer).bytes(d));
       t.hw_.pk_firmware.knobs().result_len = 0;
       return {{"private key", d}, {"shared secret", secret}};
     }},
    {"EcdhFailing",
     [](WindowScan& t) -> Secrets {
       const Bytes d = pattern_bytes(32, 122), peer = slice(oracle({"ec_pair 1"})[0], 32, 64);
       t.hw_.mailbox.fail_command(0x12301, 0x1234);
       EXPECT_EQ(t.status_of(Req(KEYFORGE_CMD_ECDH).words({1, 1, 64, 32}).bytes(peer).bytes(d)), ERR_GENERIC);
       return {{"private key", d}};
     }},
    {"PublicKeyOfAGivenP384Key",
     [](WindowScan& t) -> Secrets {
       const Bytes d = pattern_bytes(48, 123);
       // The reply is ignored because a public key may stay in the window.
       t.payload_of(Req(KEYFORGE_CMD_EC_PUBLIC_KEY).words({2, 1, 48}).bytes(d));
       return {{"private key", d}};
     }},
    {"EcdsaSigningWithAGivenKey",
     [](WindowScan& t) -> Secrets {
       const Bytes d = pattern_bytes(32, 124);
       t.payload_of(Req(KEYFORGE_CMD_ECDSA_SIGN).words({1, 1, 1, 32}).bytes(pattern_bytes(32, 125)).bytes(d));
       return {{"private key", d}};
     }},
    {"KeyPair",
     [](WindowScan& t) -> Secrets {
       // The reply starts with the 32 private bytes; the public part after them is left out of the
       // search.
       return {{"private key", slice(t.payload_of(Req(KEYFORGE_CMD_EC_GEN_PAIR)), 0, 32)}};
     }},
    {"RandomBytes",
     [](WindowScan& t) -> Secrets {
       return {{"random bytes", t.payload_of(Req(KEYFORGE_CMD_RNG).u32(256))}};
     }},
};

class NoSecretInTheWindow : public WindowScan, public ::testing::WithParamInterface<ScanRow> {};

TEST_P(NoSecretInTheWindow, AfterTheOperation) {
  // Expectations that fail inside run do not stop the test, so the scan still takes place.
  const Secrets secrets = GetParam().run(*this);
  // An empty list would let the scan pass without having looked for anything.
  ASSERT_FALSE(secrets.empty());
  for (const Secret& s : secrets) ASSERT_GE(s.bytes.size(), 4u) << s.name;
  // The app can still be at work after its reply is out, so the window is read only once it has
  // gone idle.
  ASSERT_TRUE(world_.wait_idle());
  const Bytes window = hw_.mailbox.window_bytes(0, 4 * hw::qor_sss::kMbWindowWords);
  EXPECT_EQ(secrets_in(window, secrets), std::vector<std::string>{}) << world_.logs();
}

INSTANTIATE_TEST_SUITE_P(Operations, NoSecretInTheWindow, ::testing::ValuesIn(kScanRows),
                         [](const ::testing::TestParamInfo<ScanRow>& row) {
                           // Googletest builds the test's name from this, so row names must be
                           // unique and hold only letters, digits and underscores.
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace qkf_test
