// The crypto-port client against the real qor_keyforge on the SSS engine model: every command
// boardkeeper uses, checked against the NIST and RFC vectors and against independent Python
// computations (python3-cryptography; the engine's documented device-key derivation).

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "halden/testing.h"
#include "hw/phys.h"
#include "hw/testing.h"
#include "keyforge_client/keyforge_client.h"
#include "qor_keyforge/client_uuids.h"
#include "qor_keyforge_port.h"
#include "testsupport/hex.h"
#include "testsupport/oracle.h"
#include "testsupport/vectors.h"

namespace bktest {
namespace {

using testsupport::Bytes;
using testsupport::from_hex;
using testsupport::to_hex;

// Runs the crypto-port client against the started service and compares its output with published
// vectors or with values that Python computes apart from it. SetUp starts the service in the test
// world, takes the client identified by boardkeeper's UUID and connects the one channel a test
// uses. Tests make their calls through `as_boardkeeper`, which supplies that channel, and get
// reference values from vector files or from `python`. TearDown closes the channel before
// shutdown, and whatever shutdown then reports counts as a leak. Loops over vectors count their
// cases, so a file that matched nothing cannot pass unnoticed.
class OnQorKeyforge : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    hw::testing::HwTest::SetUp();
    ASSERT_TRUE(qk_.start(world_)) << world_.logs();
    bk_ = &world_.client(halden::testing::Domain::security_core, kQorKeyforgeBoardkeeperUuid);
    chan_ = bk_->connect(KEYFORGE_QOR_PORT);
    ASSERT_GT(chan_, 0);
  }
  void TearDown() override {
    // The order matters: the channel goes first, the world is left to become idle, and only then
    // does shutdown list what is still held. The base fixture is torn down last, after the world
    // that ran on it.
    bk_->close(chan_);
    world_.wait_idle();
    EXPECT_TRUE(world_.shutdown().empty()) << "leaks at shutdown";
    hw::testing::HwTest::TearDown();
  }
  template <class F>
  auto as_boardkeeper(F&& f) {
    // The channel handle belongs to this client, so `f` runs inside its `run` and receives the
    // handle as its argument. The result of `f` is passed back, which lets assertions stay outside
    // in the test body.
    return bk_->run([&] { return f(chan_); });
  }
  // Runs Python with python3-cryptography; its output is one hex string.
  Bytes python(const std::string& code, const std::vector<std::string>& args, const std::string& input = {}) {
    // The exit code is checked with EXPECT because gtest's ASSERT macros need a function returning
    // void. A script that raises an exception therefore fails the test here, and its error text is
    // shown. Only the first output line is decoded; without a newline the whole output is taken.
    testsupport::OracleResult r = testsupport::run_oracle_code(code, args, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return from_hex(r.out.substr(0, r.out.find_first_of("\n")));
  }

  // Declared before `world_`, so it is destroyed after it: members go in reverse order, and the
  // world was given to this object in SetUp.
  QorKeyforgePort qk_;
  halden::testing::World world_;
  halden::testing::Client* bk_ = nullptr;
  handle_t chan_ = INVALID_IPC_HANDLE;
};

TEST_F(OnQorKeyforge, InlineHashMatchesTheShortMessageVectors) {
  int checked = 0;
  for (testsupport::VectorBlock& v : testsupport::read_vector_file("hashes/SHA2/SHA256ShortMsg.rsp")) {
    if (!v.has("Len")) continue;
    // `Len` counts bits, so 512 means 64 bytes.
    const size_t len = std::stoul(v.take("Len")) / 8;
    Bytes msg = v.take_hex("Msg");
    // The vector file writes the empty message as Len = 0 with a placeholder byte in Msg. Cutting
    // the message to `len` removes that byte, so zero bytes are hashed.
    msg.resize(len);
    const Bytes md = v.take_hex("MD");
    if (len > KEYFORGE_INLINE_MAX) continue;
    Bytes out(32);
    ASSERT_EQ(as_boardkeeper([&](handle_t c) { return keyforge_hash(c, out.data(), 32, msg.data(), len); }),
              0);
    EXPECT_EQ(to_hex(out), to_hex(md)) << len;
    EXPECT_TRUE(v.unconsumed().empty());
    ++checked;
  }
  // One message for each length from 0 to 64 bytes makes 65. The exact count fails the test if
  // blocks are skipped or not parsed.
  EXPECT_EQ(checked, 65);
}

// A long message split as the image key hash is: a slot region from a 16-byte boundary, then the
// rest inline.
TEST_F(OnQorKeyforge, SlotRegionAndInlineTailMatchTheLongMessageVectors) {
  // The region starts at 512 and is at most 4048 bytes long, so it ends by 4560, inside the 8192
  // bytes.
  halden::testing::SharedBuffer page = bk_->make_memref(8192, MMAP_FLAG_PROT_READ);
  int slot = as_boardkeeper(
      [&](handle_t c) { return keyforge_shm_register(c, page.handle, 8192, MMAP_FLAG_PROT_READ); });
  ASSERT_EQ(slot, 1);
  int checked = 0;
  for (testsupport::VectorBlock& v : testsupport::read_vector_file("hashes/SHA2/SHA256LongMsg.rsp")) {
    if (!v.has("Len")) continue;
    const size_t len = std::stoul(v.take("Len")) / 8;
    const Bytes msg = v.take_hex("Msg"), md = v.take_hex("MD");
    if (len > 4096 || checked == 3) continue;
    // Keeps at least 40 bytes for the tail and rounds the region down to a multiple of 16. For 163
    // bytes, 123 is rounded down to 112 and 51 bytes stay inline. The tail is thus 40 to 55 bytes,
    // well below the inline limit; the subtraction needs a message of at least 40 bytes.
    const size_t region = (len - 40) & ~size_t(15);
    // The slot is registered once, and each message overwrites the same shared memory. A correct
    // digest shows that the service reads the present contents rather than those from the time of
    // registration.
    std::memcpy(page.data + 512, msg.data(), region);
    Bytes out(32);
    ASSERT_EQ(as_boardkeeper([&](handle_t c) {
                return keyforge_hash_shm(c, out.data(), 32, 1, 512, uint32_t(region), msg.data() + region,
                                         len - region);
              }),
              0)
        << world_.logs();
    EXPECT_EQ(to_hex(out), to_hex(md)) << len;
    ++checked;
  }
  EXPECT_EQ(checked, 3);
  EXPECT_EQ(as_boardkeeper([](handle_t c) { return keyforge_shm_unregister(c, 0); }), 0);
}

TEST_F(OnQorKeyforge, PhysicalMemoryIsHashedForItsSecurityDomain) {
  Bytes body(65536);
  // `i * 7` alone repeats every 256 bytes, so `i >> 9` is added to make each 512-byte block
  // different. Byte 0 is 0, while byte 512 is 3584 + 1, which is 1 in eight bits. Hashing a block
  // twice or out of order would change the digest.
  for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 + (i >> 9));
  ASSERT_TRUE(hw::phys_register(0x80000000, body.data(), body.size()));
  // The body is 131072 hex digits and travels through standard input, since that is too long for a
  // single command-line argument on Linux with 4 KiB pages.
  const Bytes expected =
      python("import hashlib,sys; print(hashlib.sha256(bytes.fromhex(sys.stdin.read())).hexdigest())", {},
             to_hex(body));
  for (uint32_t domain : {0u, 1u, 3u}) {
    Bytes out(32);
    ASSERT_EQ(as_boardkeeper([&](handle_t c) {
                return keyforge_hash_phys(c, out.data(), 32, 0x80000000, 65536, domain);
              }),
              0);
    EXPECT_EQ(out, expected) << domain;
  }
  // The digests are the same for all three domains, so this recorded list is what shows that the
  // domain number reached the lookup.
  EXPECT_EQ(qk_.ssmt.domains(), (std::vector<uint32_t>{1, 3})) << "domain 0 is not asked about";
  qk_.ssmt.set_status(4, ERR_NOT_ALLOWED);
  // Filled with 0xAA beforehand, so the zeros expected below must have been written by the failing
  // call.
  Bytes out(32, 0xAA);
  EXPECT_EQ(
      as_boardkeeper([&](handle_t c) { return keyforge_hash_phys(c, out.data(), 32, 0x80000000, 65536, 4); }),
      ERR_NOT_ALLOWED);
  EXPECT_EQ(out, Bytes(32, 0));
}

// RFC 5869's three SHA-256 cases: the second has an 80-byte salt, which the client hashes first.
// The file spreads a case over blocks (its count, its inputs, its outputs), so fields are gathered
// until the case's OKM.
TEST_F(OnQorKeyforge, HkdfMatchesRfc5869) {
  std::map<std::string, std::string> fields;
  int checked = 0;
  for (testsupport::VectorBlock& v : testsupport::read_vector_file("KDF/rfc-5869-HKDF-SHA256.txt")) {
    for (const char* key : {"COUNT", "Hash", "IKM", "salt", "info", "L", "PRK", "OKM"})
      if (v.has(key)) fields[key] = v.take(key);
    EXPECT_TRUE(v.unconsumed().empty());
    // A block without OKM has only added its fields to the map; the case is run once the block
    // with the expected output arrives.
    if (!fields.count("OKM")) continue;
    EXPECT_EQ(fields["Hash"], "SHA-256");
    const Bytes ikm = from_hex(fields["IKM"]), salt = from_hex(fields["salt"]),
                info = from_hex(fields["info"]);
    const size_t len = std::stoul(fields["L"]);
    Bytes out(len);
    ASSERT_EQ(as_boardkeeper([&](handle_t c) {
                return keyforge_hkdf(c, out.data(), len, ikm.data(), ikm.size(), salt.data(), salt.size(),
                                     info.data(), info.size());
              }),
              0)
        << world_.logs();
    EXPECT_EQ(to_hex(out), fields["OKM"]) << "case " << fields["COUNT"];
    // Emptied so that a field of this case cannot stand in for one that the next case lacks.
    fields.clear();
    ++checked;
  }
  EXPECT_EQ(checked, 3);
}

// HKDF-Expand keyed by the engine's key for a descriptor: engine_kdf over the device secret, as
// the engine model documents it, recomputed in Python.
TEST_F(OnQorKeyforge, DeviceKeyDerivationIsHkdfExpandUnderTheDescriptorsKey) {
  // The descriptor is 16 bytes, already a multiple of four, so the request carries no padding
  // after it. The output of 42 bytes is longer than one SHA-256 block of 32, so the expansion has
  // to chain a second HMAC round and cut it to 10 bytes.
  const Bytes descriptor =
      Bytes{'b', 'o', 'a', 'r', 'd', 'k', 'e', 'e', 'p', 'e', 'r', '.', 't', 'e', 's', 't'};
  const Bytes info = from_hex("0102036f7468657220696e666f");
  Bytes out(42);
  ASSERT_EQ(as_boardkeeper([&](handle_t c) {
              return keyforge_kdf_device_key(c, out.data(), out.size(), descriptor.data(), descriptor.size(),
                                             info.data(), info.size());
            }),
            0)
      << world_.logs();
  // The script first derives the 32-byte key as one HMAC over a counter of 1, the label with its
  // zero byte, the descriptor and the key length of 256 bits, then expands it with the info. The
  // secret is read from the engine model, so both sides start from the same value.
  const Bytes expected =
      python(R"(
import hashlib, hmac, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand
secret, descriptor, info = (bytes.fromhex(a) for a in sys.argv[1:4])
key = hmac.new(secret, (1).to_bytes(4, "big") + b"qor sss device key\0" + descriptor + (256).to_bytes(4, "big"),
               hashlib.sha256).digest()
print(HKDFExpand(hashes.SHA256(), int(sys.argv[4]), info).derive(key).hex())
)",
             {to_hex(qk_.hw.device_secret.data(), 32), to_hex(descriptor), to_hex(info), "42"});
  EXPECT_EQ(to_hex(out), to_hex(expected));
}

TEST_F(OnQorKeyforge, PublicKeysMatchTheKeyPairVectors) {
  int checked[3] = {};  // by curve: two keys of P-256 and two of P-384
  for (testsupport::VectorBlock& v :
       testsupport::read_vector_file("asymmetric/ECDSA/FIPS_186-3/KeyPair.rsp")) {
    // The numbers equal the client's curve constants, so `curve` serves both as the request value
    // and as the index into `checked`; 0 stands for the curves that are skipped.
    const int curve = v.section().count("P-256") ? 1 : v.section().count("P-384") ? 2 : 0;
    if (!curve || !v.has("d") || checked[curve] == 2) continue;
    const Bytes d = v.take_hex("d"), qx = v.take_hex("Qx"), qy = v.take_hex("Qy");
    // X and Y are each as long as the private key: 64 bytes in all for P-256 and 96 for P-384.
    Bytes out(2 * d.size());
    ASSERT_EQ(as_boardkeeper([&](handle_t c) {
                return keyforge_ec_calc_public_key(c, out.data(), out.size(), d.data(), d.size(),
                                                   KEYFORGE_KEY_PLAIN, uint32_t(curve));
              }),
              0)
        << world_.logs();
    Bytes q = qx;
    q.insert(q.end(), qy.begin(), qy.end());
    EXPECT_EQ(to_hex(out), to_hex(q));
    ++checked[curve];
  }
  EXPECT_EQ(checked[1], 2);
  EXPECT_EQ(checked[2], 2);
}

// The device key: its public key is that of the engine's documented device EC key, and a digest it
// signs verifies under that public key in python3-cryptography.
TEST_F(OnQorKeyforge, DeviceKeySignsWhatItsPublicKeyVerifies) {
  Bytes pub(64);
  ASSERT_EQ(as_boardkeeper([&](handle_t c) {
              return keyforge_ec_calc_public_key(c, pub.data(), 64, nullptr, 0, KEYFORGE_KEY_DEVICE,
                                                 KEYFORGE_CURVE_P256);
            }),
            0)
      << world_.logs();
  // The model's private key is the SHA-256 of a fixed text read as a big-endian number, so Python
  // can compute the same public point without asking the service.
  const Bytes expected_pub = python(R"(
import hashlib
from cryptography.hazmat.primitives.asymmetric import ec
d = int.from_bytes(hashlib.sha256(b"qor_sss model: device EC key").digest(), "big")
n = ec.derive_private_key(d, ec.SECP256R1()).public_key().public_numbers()
print((n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big")).hex())
)",
                                    {});
  EXPECT_EQ(to_hex(pub), to_hex(expected_pub));

  const Bytes digest = from_hex("5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef");
  Bytes sig(64);
  ASSERT_EQ(as_boardkeeper([&](handle_t c) {
              return keyforge_ecdsa_sign_digest(c, sig.data(), 64, digest.data(), 32, KEYFORGE_HASH_SHA256,
                                                nullptr, 0, KEYFORGE_KEY_DEVICE, KEYFORGE_CURVE_P256);
            }),
            64);
  // ECDSA signatures need not repeat between calls, so the signature is verified rather than
  // compared. The library wants it in DER form, hence the split into r and s. `verify` raises an
  // exception on a mismatch, so "01" is printed only for a valid signature.
  const Bytes verdict = python(R"(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils
pub, sig, digest = (bytes.fromhex(a) for a in sys.argv[1:4])
key = ec.EllipticCurvePublicNumbers(int.from_bytes(pub[:32], "big"), int.from_bytes(pub[32:], "big"),
                                    ec.SECP256R1()).public_key()
key.verify(utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")), digest,
           ec.ECDSA(utils.Prehashed(hashes.SHA256())))
print("01")
)",
                               {to_hex(pub), to_hex(sig), to_hex(digest)});
  EXPECT_EQ(verdict, Bytes{1});
}

TEST_F(OnQorKeyforge, EcdhMatchesPython) {
  const Bytes priv = from_hex("7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534");
  // Prints 96 bytes: the peer's X and Y, which go into the client call, then the 32-byte shared
  // secret it must produce.
  const Bytes peer_and_secret = python(R"(
import sys
from cryptography.hazmat.primitives.asymmetric import ec
mine = ec.derive_private_key(int(sys.argv[1], 16), ec.SECP256R1())
peer = ec.derive_private_key(0x3c4a5b, ec.SECP256R1())
n = peer.public_key().public_numbers()
print((n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big") + mine.exchange(ec.ECDH(), peer.public_key())).hex())
)",
                                       {to_hex(priv)});
  // Stops the test before the slicing below, which would run past the end of a shorter result.
  ASSERT_EQ(peer_and_secret.size(), 96u);
  const Bytes peer(peer_and_secret.begin(), peer_and_secret.begin() + 64);
  Bytes secret(32);
  ASSERT_EQ(as_boardkeeper([&](handle_t c) {
              return keyforge_ecdh_calc_shared_secret(c, secret.data(), 32, peer.data(), 64, priv.data(), 32);
            }),
            0)
      << world_.logs();
  EXPECT_EQ(to_hex(secret), to_hex(Bytes(peer_and_secret.begin() + 64, peer_and_secret.end())));
}

TEST_F(OnQorKeyforge, RsaSignatureInASlotIsChecked) {
  const std::string key = std::string(BK_KEY_DIR) + "/nmxf.pem";
  const Bytes digest = from_hex("b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
  // Lays out the page as the calls below address it: the 512-byte signature at offset 0 and the
  // 4096-bit modulus at 512. `Prehashed` makes Python sign the digest as given instead of hashing
  // it again.
  const Bytes page_bytes = python(R"(
import sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, utils
k = serialization.load_pem_private_key(open(sys.argv[1], "rb").read(), None)
sig = k.sign(bytes.fromhex(sys.argv[2]), padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))
print((sig + k.public_key().public_numbers().n.to_bytes(512, "big")).hex())
)",
                                  {key, to_hex(digest)});
  halden::testing::SharedBuffer page = bk_->make_memref(4096, MMAP_FLAG_PROT_READ);
  std::memcpy(page.data, page_bytes.data(), 1024);
  ASSERT_EQ(as_boardkeeper(
                [&](handle_t c) { return keyforge_shm_register(c, page.handle, 4096, MMAP_FLAG_PROT_READ); }),
            1);
  EXPECT_EQ(as_boardkeeper(
                [&](handle_t c) { return keyforge_rsa_verify(c, 4096, 65537, 1, 512, 1, 0, digest.data()); }),
            0);
  // Byte 100 lies in the signature, not in the modulus. The change is made through the shared page
  // with no new registration, and the same call must now report the mismatch.
  page.data[100] ^= 1;
  EXPECT_EQ(as_boardkeeper(
                [&](handle_t c) { return keyforge_rsa_verify(c, 4096, 65537, 1, 512, 1, 0, digest.data()); }),
            ERR_NOT_VALID);
  EXPECT_EQ(as_boardkeeper([](handle_t c) { return keyforge_shm_unregister(c, 1); }), 0);
}

TEST_F(OnQorKeyforge, SlotsAreNumberedOneToFour) {
  halden::testing::SharedBuffer page = bk_->make_memref(4096, MMAP_FLAG_PROT_READ);
  // The same memory may occupy several slots at once. The fifth registration finds the four taken
  // and returns the service's busy status.
  for (int expected : {1, 2, 3, 4, ERR_BUSY}) {
    EXPECT_EQ(as_boardkeeper([&](handle_t c) {
                return keyforge_shm_register(c, page.handle, 4096, MMAP_FLAG_PROT_READ);
              }),
              expected);
  }
  EXPECT_EQ(as_boardkeeper([](handle_t c) { return keyforge_shm_unregister(c, 2); }), 0);
  EXPECT_EQ(as_boardkeeper(
                [&](handle_t c) { return keyforge_shm_register(c, page.handle, 4096, MMAP_FLAG_PROT_READ); }),
            2)
      << "the first free slot";
  EXPECT_EQ(as_boardkeeper([](handle_t c) { return keyforge_shm_unregister(c, 0); }), 0);
  // Slots 1 to 4 were all in use again at this point, so a count of zero shows that slot 0
  // released every mapping on the service's side.
  EXPECT_EQ(world_.resources(qk_.app).memref_mappings, 0u);
}

TEST_F(OnQorKeyforge, RandomBytesComeInChunks) {
  Bytes a(600), b(600);
  ASSERT_EQ(as_boardkeeper([&](handle_t c) { return keyforge_get_rng_data(c, a.data(), a.size()); }), 0);
  ASSERT_EQ(as_boardkeeper([&](handle_t c) { return keyforge_get_rng_data(c, b.data(), b.size()); }), 0);
  EXPECT_NE(a, b);
  // The buffers start zeroed, so a chunk that was never written would consist of one repeated
  // byte. This covers bytes 256 to 511, and the next line the remaining 88.
  EXPECT_NE(Bytes(a.begin() + 256, a.begin() + 512), Bytes(256, a[256]));
  EXPECT_NE(Bytes(a.begin() + 512, a.end()), Bytes(88, a[512])) << "the last chunk of 88 bytes is filled";
}

}  // namespace
}  // namespace bktest
