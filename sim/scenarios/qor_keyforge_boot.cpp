// qor_keyforge on the security core's stand-in: the module boots on the SSS engine model and the
// "dev/ssmt" stand-in, registers "com.orvik.qor.keyforge.qor", and a client with boardkeeper's
// identity hashes inline data, a shared slot and physical memory, computes an HMAC, runs AES-GCM
// from slot to slot, derives with HKDF, gets the device key's public key, signs with it and checks
// the signature on the public-key engine, and draws random bytes.

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "halden/testing.h"
#include "hw/fault.h"
#include "hw/kdn/kdn_hardware.h"
#include "hw/phys.h"
#include "hw/qor_sss/qor_sss_hardware.h"
#include "qor_keyforge/client_uuids.h"
#include "scenario.h"
#include "services/ssmt.h"
#include "testsupport/hex.h"

using namespace halden::testing;
using testsupport::Bytes;
using testsupport::from_hex;

namespace {

// Sends raw request messages to one module and compares the answers with published vectors or with
// digests that OpenSSL computes on the host. The byte helpers build a request as little-endian
// words followed by inline data, and ask() sends it and splits the reply into status and payload.
// Order matters: the service and the I/O regions are set up before the module is loaded, both
// buffers are mapped before a command names their slots, and the verification uses the key and
// signature fetched just before it. Shutdown comes last because it reports what was left open.
constexpr const char* kPort = "com.orvik.qor.keyforge.qor";
constexpr uint64_t kPhysImage = 0x20000000;

// Lays out each word with its lowest byte first, whatever the host's byte order: 12 becomes 0c 00
// 00 00.
Bytes words(std::initializer_list<uint32_t> ws) {
  Bytes b;
  for (uint32_t w : ws)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
  return b;
}

// The left operand is taken by value and extended, so a chain of additions builds a request
// without changing its named parts.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bytes past the end count as zero, so a short buffer gives a smaller number and no read out of
// bounds.
uint32_t le32(const Bytes& b, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && off + i < b.size(); ++i) v |= uint32_t(b[off + i]) << (8 * i);
  return v;
}

Bytes sha(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

// One request on the channel: the status and the payload.
struct Answer {
  // Starts as an error, so a request that got no proper reply cannot pass for status 0.
  int32_t status = ERR_GENERIC;
  Bytes payload;
};

// A reply is accepted only if it has at least 8 bytes and its first word is the request's command
// with the top bit set, for example 0x8000000c for command 12. The second word is the signed
// status and the rest is the payload. The request must therefore begin with its command word.
Answer ask(Client& client, handle_t chan, const Bytes& request, std::span<const handle_t> handles = {}) {
  Received r = client.call(chan, request, handles);
  Answer a;
  if (r.status != 0 || r.bytes.size() < 8 || le32(r.bytes, 0) != (le32(request, 0) | 0x80000000u)) return a;
  a.status = int32_t(le32(r.bytes, 4));
  a.payload.assign(r.bytes.begin() + 8, r.bytes.end());
  return a;
}

}  // namespace

SIM_SCENARIO(qor_keyforge_boot, "qor-keyforge-boot",
             "qor_keyforge boots on the security core and serves boardkeeper's crypto requests") {
  hw::qor_sss::QorSssHardware hw;
  services::SsmtService ssmt;
  World world;
  ssmt.start(world);
  Manifest m;
  m.regions.push_back(IoRegion{100, 0x7000, &hw.sfr, nullptr});
  m.regions.push_back(IoRegion{200, 0x3000, &hw.mailbox, nullptr});
  // The key-derivation node's registers, the key page and the two system-register blocks.
  hw::kdn::KdnHardware kdn;
  m.regions.push_back(IoRegion{300, hw::kdn::kKdnBlockSize, &kdn.kdn, nullptr});
  // The key page has no register model behind it; it is plain shared memory of the region's size.
  m.regions.push_back(IoRegion{301, 0x1000, nullptr, halden::testing::SharedMemory::create(0x1000)});
  m.regions.push_back(IoRegion{302, hw::kdn::kHsi2SysregSize, &kdn.hsi2, nullptr});
  m.regions.push_back(IoRegion{303, hw::kdn::kCoreSysregSize, &kdn.core, nullptr});
  AppId app = world.load_module(Domain::security_core, module_path("qor_keyforge.so"), "qor_keyforge",
                                uuid_of(0x51), m);
  if (!report.check(app != 0, "qor_keyforge module loaded")) return;
  report.check(world.wait_port(Domain::security_core, kPort), "port %s registered", kPort);
  report.check(world.wait_port(Domain::security_core, "com.orvik.qor.keyforge.sss.kdn"),
               "port com.orvik.qor.keyforge.sss.kdn registered");
  Client& bk = world.client(Domain::security_core, kQorKeyforgeBoardkeeperUuid);
  handle_t chan = bk.connect(kPort);
  // A positive handle alone is not enough, since the port may open a channel and then drop it; the
  // wait catches such a hangup.
  report.check(chan > 0 && !bk.wait_hangup(chan, 50), "boardkeeper's identity gets a channel");

  // The length word says 3, while a zero byte fills the inline data up to a multiple of four. The
  // padding is not hashed, as the expected digest shows.
  Answer a = ask(bk, chan, words({12, 1, 3}) + Bytes{'a', 'b', 'c', 0});
  report.check(a.status == 0 &&
                   a.payload == from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
               "command 12: SHA-256 of \"abc\" is the FIPS 180-4 example");

  SharedBuffer image = bk.make_memref(8192), out = bk.make_memref(8192);
  for (size_t i = 0; i < 8192; ++i) image.data[i] = uint8_t(i * 13);
  const uint32_t rw = MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE;
  // Command 1 returns the slot number in the status word, so success is a positive value here and
  // not 0. Later requests name the buffers by these numbers.
  const int32_t s1 = ask(bk, chan, words({1, 8192, rw}), std::span(&image.handle, 1)).status;
  const int32_t s2 = ask(bk, chan, words({1, 8192, rw}), std::span(&out.handle, 1)).status;
  report.check(s1 == 1 && s2 == 2, "two memory references mapped into slots 1 and 2");
  const Bytes key_bytes = {1, 2, 3, 4};
  // The expected digest runs over the slot's bytes first and the inline bytes after them, so it
  // also pins down the order in which the module feeds the two.
  a = ask(bk, chan, words({11, 2, 1, 1, 0, 4096, 0, 0}) + key_bytes);
  report.check(
      a.status == 0 && a.payload == sha(EVP_sha384(), Bytes(image.data, image.data + 4096) + key_bytes),
      "command 11: SHA-384 of 4 KiB of slot 1 and 4 inline bytes");

  Bytes phys(65536);
  // Byte j of 256-byte block n is j ^ n, so the blocks all differ and one that is skipped,
  // repeated or swapped changes the digest.
  for (size_t i = 0; i < phys.size(); ++i) phys[i] = uint8_t(i ^ (i >> 8));
  // The model is given a pointer into the vector, so phys must keep its storage until it is
  // unregistered below.
  hw::phys_register(kPhysImage, phys.data(), phys.size());
  a = ask(bk, chan, words({10, uint32_t(kPhysImage), 0, 1, 65536, 0}));
  report.check(a.status == 0 && a.payload == sha(EVP_sha256(), phys),
               "command 10: SHA-256 of 64 KiB of physical memory");
  hw::phys_unregister(kPhysImage);

  // The words 4 and 28 are the lengths of key and message. Both are multiples of four, so no
  // padding is needed between or after them.
  a = ask(bk, chan,
          words({13, 1, 4, 1, 28}) + Bytes{'J', 'e', 'f', 'e'} +
              Bytes{'w', 'h', 'a', 't', ' ', 'd', 'o', ' ', 'y', 'a', ' ', 'w', 'a', 'n',
                    't', ' ', 'f', 'o', 'r', ' ', 'n', 'o', 't', 'h', 'i', 'n', 'g', '?'});
  report.check(a.status == 0 &&
                   a.payload == from_hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"),
               "command 13: HMAC-SHA-256 of RFC 4231 test case 2");

  // NIST GCM test vector (gcmEncryptExtIV256, PTlen 128, AADlen 128), data and AAD in slot 1.
  const Bytes key = from_hex("92e11dcdaa866f5ce790fd24501f92509aacf4cb8b1339d50c9c1240935dd08b");
  const Bytes iv = from_hex("ac93a1a6145299bde902f21a"), pt = from_hex("2d71bcfa914e4ac045b2aa60955fad24");
  const Bytes aad = from_hex("1e0889016f67601c8ebea4943bc23ad6"),
              ct = from_hex("8995ae2e6df3dbf96fac7b7137bae67f");
  const Bytes tag = from_hex("eca5aa77d51d4a0a14d9c51e1da474ab");
  // The plaintext goes to offset 0 of slot 1 and the additional data to offset 64. The request
  // below names them as slot, offset and length: 1, 64, 16 for the additional data, 1, 0, 16 for
  // the input and 2, 0, 16 for the output.
  std::memcpy(image.data, pt.data(), 16);
  std::memcpy(image.data + 64, aad.data(), 16);
  a = ask(bk, chan, words({30, 32, 1, 256, 12, 1, 64, 16, 1, 0, 16, 2, 0, 16, 16}) + key + iv);
  report.check(a.status == 0 && a.payload == tag && Bytes(out.data, out.data + 16) == ct,
               "command 30: AES-256-GCM from slot 1 to slot 2 matches the NIST vector");
  // Wipes the plaintext so that the next check can pass only if the decryption really wrote it
  // back. The additional data at offset 64 stays, as it is needed again.
  std::memset(image.data, 0, 16);
  // The same layout with input and output slots exchanged, and the tag from the vector added after
  // the IV.
  a = ask(bk, chan, words({31, 32, 1, 256, 12, 1, 64, 16, 2, 0, 16, 1, 0, 16, 16}) + key + iv + tag);
  report.check(a.status == 0 && Bytes(image.data, image.data + 16) == pt,
               "command 31: decrypted back into slot 1");

  // RFC 5869 test case 1.
  a = ask(bk, chan,
          words({100, 1, 42, 22, 13, 10}) + Bytes(22, 0x0b) + Bytes{0, 0} +
              from_hex("000102030405060708090a0b0c") + Bytes{0, 0, 0} + from_hex("f0f1f2f3f4f5f6f7f8f9"));
  // The lengths 42, 22, 13 and 10 are those of the output, input key, salt and info. The 22-byte
  // key is padded to 24 bytes and the 13-byte salt to 16, while the info at the end is left at 10.
  report.check(a.status == 0 &&
                   a.payload == from_hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                                         "34007208d5b887185865"),
               "command 100: HKDF-SHA-256 of RFC 5869 test case 1");

  const Answer pub = ask(bk, chan, words({80, 1, 2, 0}));
  report.check(pub.status == 0 && pub.payload.size() == 64, "command 80: the device key's P-256 public key");
  const Bytes digest = sha(EVP_sha256(), Bytes{'q', 'o', 'r'});
  const Answer sig = ask(bk, chan, words({83, 1, 1, 2, 0}) + digest);
  report.check(sig.status == 0 && sig.payload.size() == 64, "command 83: a signature with the device key");
  // Verifying with the exported public key also shows that commands 80 and 83 work on the same key
  // pair.
  a = ask(bk, chan, words({85, 1, 1, 1, 0}) + digest + sig.payload + pub.payload);
  report.check(a.status == 0, "command 85: the public-key engine finds the signature valid");
  // One flipped bit must be enough to fail, which rules out an engine that accepts everything. The
  // status expected is ERR_NOT_VALID, so a lost reply, which reads as ERR_GENERIC, would not pass.
  Bytes bad = digest;
  bad[0] ^= 1;
  a = ask(bk, chan, words({85, 1, 1, 1, 0}) + bad + sig.payload + pub.payload);
  report.check(a.status == ERR_NOT_VALID, "command 85: and invalid for another digest");

  const Answer r1 = ask(bk, chan, words({90, 32})), r2 = ask(bk, chan, words({90, 32}));
  report.check(r1.status == 0 && r1.payload.size() == 32 && r1.payload != r2.payload,
               "command 90: 32 random bytes, different each time");

  // The mappings are released before shutdown, where whatever is still held is listed as a leak.
  report.check(ask(bk, chan, words({2, 0})).status == 0, "command 2 unmaps both slots");
  bk.close(chan);
  world.wait_idle();
  // No exit status means that the module is still running. This has to be asked before the
  // shutdown.
  report.check(world.wait_exit(app, 0) == std::nullopt, "qor_keyforge keeps serving");
  std::vector<Leak> leaks = world.shutdown();
  for (const Leak& l : leaks) report.note("leak in %s: %s", l.app.c_str(), l.what.c_str());
  report.check(leaks.empty(), "nothing leaked");
  report.check(hw::fault_count() == 0, "the engine model saw no misuse");
}
