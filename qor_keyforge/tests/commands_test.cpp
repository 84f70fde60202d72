// Every command of the crypto port against independent oracles (hashlib and python3-cryptography
// through the oracle script, the RFC 4231 and RFC 5869 vectors), through the port as boardkeeper
// sees it: data inline, in slots and in physical memory; the mends of the service (aligned key, IV
// and tag copies, writable destinations, no plaintext after a failed decryption, descriptors of the
// key-derivation node refused, buffers wiped after use); and each command's malformed requests as
// one table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hw/qor_sss/pk_firmware.h"
#include "keyforge_cmds.h"
#include "keyforge_fixture.h"
#include "testsupport/vectors.h"

namespace qkf_test {
namespace {

using halden::testing::Call;
using halden::testing::Fault;

// Drives the service through built request bytes and compares each reply's status, payload, log
// lines and shared buffers with what is expected. Most valid cases pair a list of replies with a
// list of oracle request lines in the same order, so one oracle run answers them together. Request
// builders put the command word first, then header words, then raw bytes; slot tests also read
// results straight from the mapped buffers. Failure cases are tables of rows, each ending with a
// plain hash that must still work. The constant is where SetUp registers the physical memory; it
// fits in 32 bits, so requests send it as a low word and a high word of 0.
constexpr uint64_t kPhysBase = 0x10000000;

// Joins the parts in the order given; empty parts add nothing. The GCM tests use it to append the
// tag from the reply to the ciphertext in the slot, because the oracle returns both as one string.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies len bytes starting at from. There is no range check, so from + len must not exceed
// b.size().
Bytes slice(const Bytes& b, size_t from, size_t len) {
  return Bytes(b.begin() + from, b.begin() + from + len);
}

// A device-key descriptor of the key-derivation node's wrapping-key input.
Bytes kdn_descriptor() {
  // The length adds up to 31: four zero bytes, six letters and a zero make 11, the nonce brings it
  // to 27 and the last four bytes to 31. The HMAC and KDF requests that carry this descriptor
  // state 31 as a literal, so a change here must be made there too.
  Bytes d = {0, 0, 0, 0, 'k', 'd', 'n', 'k', 'e', 'y', 0};
  Bytes nonce = pattern_bytes(16, 44);
  d.insert(d.end(), nonce.begin(), nonce.end());
  d.insert(d.end(), {0, 0, 1, 0});
  return d;
}

// Fixture shared by the plain tests and the table of malformed requests. The GCM struct and its
// builder are public because gcm_row, a free function, fills and encodes them as well.
class Commands : public KeyforgeTest {
 public:
  // The base fixture is set up first, then phys_ is registered under kPhysBase. Tests leave phys_
  // unchanged afterwards, so slices of it still describe the bytes the service was asked to hash.
  void SetUp() override {
    KeyforgeTest::SetUp();
    ASSERT_TRUE(hw::phys_register(kPhysBase, phys_.data(), phys_.size()));
  }

  // Command 30 or 31 on slots: source, destination and AAD regions by slot and offset.
  struct Gcm {
    // The defaults describe a 256-bit plain key, a 12-byte IV, a 16-byte tag and no AAD: slot 0
    // with length 0 stands for an absent region. A test sets just what differs.
    uint32_t key_type = KEYFORGE_KEY_PLAIN;
    Bytes key;
    uint32_t key_bits = 256;
    Bytes iv;
    uint32_t aad_slot = 0, aad_off = 0, aad_len = 0;
    uint32_t src_slot = 0, src_off = 0, data_len = 0;
    uint32_t dst_slot = 0, dst_off = 0, dst_size = 0;
    Bytes tag;  // decryption: the expected tag
    // The two stated lengths are kept apart from the sizes of tag and iv, so that a row can make
    // header and contents disagree. Whoever changes one in a valid request must change the other
    // with it.
    uint32_t tag_len = 16;
    uint32_t iv_len = 12;
  };
  // Encodes a request of 60 fixed bytes, the command word and 14 header words, followed by key, IV
  // and, for decryption, the tag. Nothing is padded between them: a 5-byte key puts the IV at
  // offset 65, which is how the tests reach unaligned IVs and tags.
  static Bytes gcm_request(bool encrypt, const Gcm& g) {
    Req r(encrypt ? KEYFORGE_CMD_AES_GCM_ENCRYPT : KEYFORGE_CMD_AES_GCM_DECRYPT);
    // The key length is taken from the key itself, while IV and tag lengths come from their own
    // fields. The order of these words is the layout of the request and must not change.
    r.words({uint32_t(g.key.size()), g.key_type, g.key_bits, g.iv_len, g.aad_slot, g.aad_off, g.aad_len,
             g.src_slot, g.src_off, g.data_len, g.dst_slot, g.dst_off, g.dst_size, g.tag_len});
    r.bytes(g.key).bytes(g.iv);
    // An encryption returns its tag in the reply, so a tag left in g is not sent there and the
    // same struct can serve both directions.
    if (!encrypt) r.bytes(g.tag);
    return r;
  }

  // 8192 bytes, exactly the largest count that the physical-memory hash asks for.
  Bytes phys_ = pattern_bytes(8192, 9);
};

// Covers three algorithms and three lengths, nine hashes in all. The counts 16, 272 (17 times 16)
// and 8192 are multiples of 16; the malformed rows show that 8 and 24 are refused.
TEST_F(Commands, HashOfPhysicalMemory) {
  std::vector<std::string> requests;
  std::vector<Bytes> got;
  for (uint32_t alg : {1u, 2u, 3u}) {
    for (uint32_t count : {16u, 272u, 8192u}) {
      // The header is the address as low and high word, the algorithm, the count and a last word
      // of 0.
      got.push_back(payload_of(Req(KEYFORGE_CMD_HASH_PHYS).words({uint32_t(kPhysBase), 0, alg, count, 0})));
      requests.push_back("sha " + std::to_string(alg) + " " + arg(slice(phys_, 0, count)));
    }
  }
  // The oracle gives one answer per request line in order, so the two vectors line up by index. A
  // mismatch at index 4, for example, is algorithm 2 with 272 bytes.
  EXPECT_EQ(got, oracle(requests));
}

// Command 11: a slot region followed by the inline bytes, as a two-entry list.
TEST_F(Commands, HashOfASlotRegionAndInlineData) {
  Slot s = map_slot(pattern_bytes(8192, 5), 8192);
  struct Row {
    uint32_t count, offset;
    size_t inline_len;
  };
  // The rows mix an empty region, no inline bytes, both empty, and a whole slot followed by 512
  // inline bytes. Offsets stay at multiples of 16, as a list entry requires; the one non-zero
  // offset is 16.
  const Row rows[] = {{1000, 0, 0}, {0, 0, 16}, {0, 0, 0}, {4096, 0, 4}, {200, 16, 300}, {8192, 0, 512}};
  std::vector<std::string> requests;
  std::vector<Bytes> got;
  for (uint32_t alg : {1u, 2u, 3u}) {
    for (const Row& row : rows) {
      // The length also seeds the pattern. 512 becomes seed 0 in a byte, which still gives a
      // usable pattern because the generator adds 1 to the scaled seed.
      Bytes inline_data = pattern_bytes(row.inline_len, uint8_t(row.inline_len));
      Bytes request = Req(KEYFORGE_CMD_HASH_SHM)
                          .words({alg, 1, s.number, row.offset, row.count, 0, 0})
                          .bytes(inline_data);
      got.push_back(payload_of(request));
      // The expected message is read from the mapped buffer itself, so the oracle hashes the same
      // region that the request names, followed by the inline bytes.
      Bytes region(s.buf.data + row.offset, s.buf.data + row.offset + row.count);
      requests.push_back("sha " + std::to_string(alg) + " " + arg(cat({region, inline_data})));
    }
  }
  EXPECT_EQ(got, oracle(requests));
  EXPECT_EQ(hw::dma_outstanding(), 0u);
  // An offset of 4 passes the region check, but a list entry must start on a 16-byte boundary.
  EXPECT_EQ(status_of(Req(KEYFORGE_CMD_HASH_SHM).words({1, 1, s.number, 4, 64, 0, 0})), ERR_INVALID_ARGS);
}

// The list of command 11 has two entries whatever the request holds: with no region and no inline
// bytes nothing but the list is prepared and both entries are empty; with 16 inline bytes only
// entry 1 is filled, with their range.
TEST_F(Commands, HashOfASlotListsTwoEntries) {
  Slot s = map_slot(pattern_bytes(64), 64);
  for (size_t inline_len : {size_t(0), size_t(16)}) {
    SCOPED_TRACE(inline_len);
    const Bytes data = pattern_bytes(inline_len, 21);
    // The DMA log keeps growing during the test, so its size before the call marks where this
    // request's events begin. Without the mark, the second pass would also count the first pass's
    // preparations.
    const size_t events = hw::dma_log().size();
    EXPECT_EQ(payload_of(Req(KEYFORGE_CMD_HASH_SHM).words({1, 1, s.number, 0, 0, 0, 0}).bytes(data)),
              oracle({"sha 1 " + arg(data)})[0]);
    std::vector<hw::DmaEvent> prepared;
    const std::vector<hw::DmaEvent> log = hw::dma_log();
    // Finish events are dropped, which leaves the preparations in the order they were made: inline
    // bytes first if there are any, the list last.
    for (size_t i = events; i < log.size(); ++i)
      if (!log[i].finish) prepared.push_back(log[i]);
    // An entry is four words: 0, the high and the low half of the address, and the length. An
    // entry that is not filled is four zeros, which is what entry 0 must stay, since the request
    // names a region of 0 bytes.
    std::vector<uint32_t> entry1 = {0, 0, 0, 0};
    if (inline_len) {
      // ASSERT and not EXPECT, because the next lines index into prepared and its ranges.
      ASSERT_EQ(prepared.size(), 2u);  // the inline bytes, then the list
      ASSERT_EQ(prepared[0].ranges.size(), 1u);
      const uint64_t pa = prepared[0].ranges[0].addr;
      entry1 = {0, uint32_t(pa >> 32), uint32_t(pa), 16};
    }
    ASSERT_EQ(prepared.size(), inline_len ? 2u : 1u);
    // Two entries of four 32-bit words make 32 bytes, and the list has that size even when both
    // entries are empty.
    EXPECT_EQ(prepared.back().len, 32u) << "the list of two entries";
    std::vector<uint32_t> list = hw_.hash_firmware.last_list();
    std::vector<uint32_t> expected = {0, 0, 0, 0};
    expected.insert(expected.end(), entry1.begin(), entry1.end());
    EXPECT_EQ(list, expected);
  }
}

TEST_F(Commands, HashOfASlotFinishesEveryPreparation) {
  // One request is sent twice with a different injected DMA failure each time. It prepares a
  // 512-byte region, 16 inline bytes and the list, three sizes that can be told apart in the DMA
  // log.
  Slot s = map_slot(pattern_bytes(4096), 4096);
  const Bytes request = Req(KEYFORGE_CMD_HASH_SHM).words({1, 1, s.number, 0, 512, 0, 0}).bytes(Bytes(16, 7));
  // The inline bytes' preparation fails after the region's succeeded: the region's is finished.
  world_.inject(Fault(Call::prepare_dma).app(app_).nth(2).status(ERR_NO_MEMORY));
  // The failed preparation's status reaches the client unchanged, and the region prepared before
  // it must not stay open.
  EXPECT_EQ(status_of(request), ERR_NO_MEMORY);
  EXPECT_EQ(hw::dma_outstanding(), 0u);
  // A finish of the region that fails (the list table's comes first) is logged, and the digest
  // still goes out.
  world_.inject(Fault(Call::finish_dma).app(app_).nth(2).status(ERR_IO));
  // Unlike a failed preparation, a failed finish comes after the digest is computed, so the reply
  // keeps status 0 and its 32 bytes; the log line is the one sign of it.
  Reply r = call(request);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.payload.size(), 32u);
  EXPECT_TRUE(logged("keyforge-srv", "Failed to finish_dma rc(-20)\n")) << world_.logs();
  // The region's preparation is still outstanding; end it as the kernel would have.
  ASSERT_EQ(hw::dma_outstanding(), 1u);
  const hw::DmaEvent region = hw::dma_log().at(hw::dma_log().size() - 5);  // before inline, table, 3 finishes
  // Confirms that the index found the region's preparation: the inline bytes would show length 16
  // and the list 32.
  ASSERT_EQ(region.len, 512u);
  // The finish is made under app_'s identity with the address, length and flags recorded at the
  // preparation, because the address belongs to that app.
  halden::testing::run_as(world_, app_,
                          [&] { finish_dma(reinterpret_cast<void*>(region.va), region.len, region.flags); });
}

TEST_F(Commands, HashOfInlineData) {
  std::vector<std::string> requests;
  std::vector<Bytes> got;
  for (uint32_t alg : {1u, 2u, 3u}) {
    // Length 0 is a valid request and gives the digest of an empty message; the oracle line then
    // carries "-" for the data.
    for (size_t len : {0u, 3u, 200u, 532u}) {
      Bytes data = pattern_bytes(len, uint8_t(alg));
      got.push_back(payload_of(Req(KEYFORGE_CMD_HASH).words({alg, uint32_t(len)}).bytes(data)));
      requests.push_back("sha " + std::to_string(alg) + " " + arg(data));
    }
  }
  // Bytes after the data length are not hashed.
  got.push_back(payload_of(Req(KEYFORGE_CMD_HASH).words({1, 5}).bytes(Bytes(40, 0x61))));
  requests.push_back("sha 1 " + arg(Bytes(5, 0x61)));
  EXPECT_EQ(got, oracle(requests));
}

TEST_F(Commands, HmacRfc4231AndDeviceKeys) {
  // The header is algorithm, key length, key type and data length. The key is padded to a multiple
  // of 4 before the data starts, so a 70-byte key takes 72 bytes while the header still says 70.
  auto hmac_request = [](const Bytes& key, uint32_t type, const Bytes& data) {
    return Req(KEYFORGE_CMD_HMAC)
        .words({1, uint32_t(key.size()), type, uint32_t(data.size())})
        .padded(key)
        .bytes(data);
  };
  // Counts the vectors that were checked. Without the final comparison, an empty or shortened file
  // would let the loop pass with nothing tested.
  size_t n = 0;
  for (testsupport::VectorBlock& v : testsupport::read_vector_file("HMAC/rfc-4231-sha256.txt")) {
    v.take("Len");
    const Bytes key = v.take_hex("Key"), msg = v.take_hex("Msg"), md = v.take_hex("MD");
    EXPECT_EQ(payload_of(hmac_request(key, KEYFORGE_KEY_PLAIN, msg)), md) << "line " << v.line();
    ++n;
  }
  EXPECT_EQ(n, 6u);
  // A 70-byte key is hashed first; descriptors of 5 and 60 bytes key the engine's derived key.
  const Bytes key70 = pattern_bytes(70), data = pattern_bytes(100, 2), d5 = pattern_bytes(5, 3),
              d60 = pattern_bytes(60, 4);
  // The descriptor lengths 5 and 60 are the ends of the accepted range: the malformed rows show 4
  // and 61 refused. The last request has no data at all.
  std::vector<Bytes> got = {payload_of(hmac_request(key70, KEYFORGE_KEY_PLAIN, data)),
                            payload_of(hmac_request(d5, KEYFORGE_KEY_DEVICE, data)),
                            payload_of(hmac_request(d60, KEYFORGE_KEY_DEVICE, {}))};
  EXPECT_EQ(got, oracle({"hmac " + arg(key70) + " " + arg(data),
                         "device_hmac " + arg(secret()) + " " + arg(d5) + " " + arg(data),
                         "device_hmac " + arg(secret()) + " " + arg(d60) + " -"}));
  // Nothing of the last MAC stays in the service's digest buffer (wiped once the reply is out).
  ASSERT_TRUE(world_.wait_idle());
  // The wait before this matters: the wipe follows the reply, so reading the buffer straight after
  // the call could still find the old digest.
  EXPECT_EQ(Bytes(keyforge_digest_buf, keyforge_digest_buf + 64), Bytes(64, 0));
}

TEST_F(Commands, RsaSignatureChecks) {
  const Bytes msg = pattern_bytes(77);
  for (const std::pair<uint32_t, uint32_t>& key : {std::pair{2048u, 65537u}, std::pair{3072u, 3u}}) {
    const uint32_t bits = key.first, e = key.second;
    SCOPED_TRACE(bits);
    // The answer holds the modulus and then the signature, each bits / 8 long: for 2048 bits,
    // bytes 0 to 255 are the modulus and 256 to 511 the signature.
    const Bytes answer =
        oracle({"rsa_sign " + std::to_string(bits) + " " + std::to_string(e) + " " + arg(msg)})[0];
    const size_t n = bits / 8;
    Slot mod = map_slot(slice(answer, 0, n), n);
    Slot sig = map_slot(slice(answer, n, n), n);
    const Bytes digest = oracle({"sha 1 " + arg(msg)})[0];
    // Takes only the signature slot, so the valid, the altered and the short signature are sent
    // with the same modulus and digest.
    auto request = [&](uint32_t sig_slot) {
      return Req(KEYFORGE_CMD_RSA_VERIFY).words({1, bits, e, mod.number, 0, sig_slot, 0}).bytes(digest);
    };
    EXPECT_EQ(status_of(request(sig.number)), 0);
    // Flips one bit in the shared buffer. The slot stays mapped, so the next request with the same
    // slot number reads the altered signature.
    sig.buf.data[n / 2] ^= 1;
    EXPECT_EQ(status_of(request(sig.number)), ERR_NOT_VALID);
    // A signature slot one byte short of the modulus fails the region check.
    Slot short_sig = map_slot(slice(answer, n, n - 1), n - 1);
    EXPECT_EQ(status_of(request(short_sig.number)), ERR_INVALID_ARGS);
    EXPECT_EQ(status_of(Req(KEYFORGE_CMD_SHM_UNMAP).u32(0)), 0);
  }
}

// One key, IV and AAD go through a chain of steps that depend on each other: the ciphertext left
// in dst by the encryption is the source of the later decryptions that do not run in place, so
// nothing between may overwrite it.
TEST_F(Commands, AesGcmThroughSlots) {
  const Bytes key = pattern_bytes(32, 1), iv = pattern_bytes(12, 2), aad = pattern_bytes(20, 3),
              pt = pattern_bytes(1500, 4);
  Slot src = map_slot(pt, 4096);
  Slot dst = map_slot({}, 4096);
  Slot ad = map_slot(aad, 64);
  Gcm g;
  g.key = key;
  g.iv = iv;
  g.aad_slot = ad.number;
  g.aad_len = 20;
  g.src_slot = src.number;
  g.data_len = 1500;
  g.dst_slot = dst.number;
  g.dst_size = 4096;
  Reply enc = call(gcm_request(true, g));
  ASSERT_EQ(enc.status, 0) << world_.logs();
  const Bytes sealed =
      oracle({"gcm " + arg(key) + " " + arg(iv) + " " + arg(aad) + " " + arg(pt) + " 16"})[0];
  // The ciphertext is in the slot and the tag in the reply; together they are the 1516 bytes that
  // the oracle returns as one string.
  EXPECT_EQ(cat({Bytes(dst.buf.data, dst.buf.data + 1500), enc.payload}), sealed);

  // Back again, from the destination into the source slot.
  std::memset(src.buf.data, 0, 1500);
  // Swapping the slot numbers makes the ciphertext the source and the zeroed slot the destination.
  // The offsets are 0 and both slots hold 4096 bytes, so the other fields stay valid.
  std::swap(g.src_slot, g.dst_slot);
  g.tag = enc.payload;
  EXPECT_EQ(status_of(gcm_request(false, g)), 0);
  EXPECT_EQ(Bytes(src.buf.data, src.buf.data + 1500), pt);

  // A wrong tag: -7, and no unverified plaintext is left in the destination: the first chunk's,
  // written before the finish failed, is zeroed; the rest was never written.
  std::memset(src.buf.data, 0xEE, 1500);
  // One changed bit is enough to fail the check, and the same XOR further down restores the right
  // tag for the in-place requests.
  g.tag[0] ^= 1;
  EXPECT_EQ(status_of(gcm_request(false, g)), ERR_NOT_VALID);
  // 992 bytes is the first chunk; the other 508 of the 1500 must still hold the fill byte 0xEE,
  // which shows that they were not written at all.
  EXPECT_EQ(Bytes(src.buf.data, src.buf.data + 992), Bytes(992, 0));
  EXPECT_EQ(Bytes(src.buf.data + 992, src.buf.data + 1500), Bytes(508, 0xEE));
  EXPECT_TRUE(logged("keyforge-srv", "AES GCM decryption failed. rc = -7\n")) << world_.logs();
  g.tag[0] ^= 1;

  // In place: a decryption whose start fails wrote nothing, and the ciphertext stays; one whose
  // finish fails zeroes the chunk it wrote and leaves the rest of the ciphertext.
  const Bytes ct = slice(sealed, 0, 1500);
  // The order of the two in-place failures matters. The failing start leaves the ciphertext whole,
  // so the second request can use the same slot; the failing finish then destroys its first 992
  // bytes.
  Slot both = map_slot(ct, 2048);
  Gcm in_place = g;
  in_place.src_slot = in_place.dst_slot = both.number;
  hw_.mailbox.fail_command(0x14201, 0x1234);
  EXPECT_EQ(status_of(gcm_request(false, in_place)), ERR_GENERIC);
  EXPECT_EQ(Bytes(both.buf.data, both.buf.data + 1500), ct);
  hw_.mailbox.fail_command(0x34201, 0x1234);
  EXPECT_EQ(status_of(gcm_request(false, in_place)), ERR_GENERIC);
  EXPECT_EQ(Bytes(both.buf.data, both.buf.data + 992), Bytes(992, 0));
  EXPECT_EQ(Bytes(both.buf.data + 992, both.buf.data + 1500), slice(ct, 992, 508));

  // Short tags are the caller's choice, for decryption too; a tag of 0 bytes checks nothing.
  g.tag.clear();
  // Both the bytes and the stated length are cleared, since a decryption request whose length does
  // not match its header is refused. The destination still holds zeros and 0xEE from the wrong-tag
  // request, so finding pt there shows that this request wrote it.
  g.tag_len = 0;
  EXPECT_EQ(status_of(gcm_request(false, g)), 0);
  EXPECT_EQ(Bytes(src.buf.data, src.buf.data + 1500), pt);
}

// Device-key descriptors of any length from 5 to 60 bytes: the IV and tag that follow a descriptor
// whose length is not a multiple of 4 are copied to aligned buffers (the app would otherwise stop).
TEST_F(Commands, AesGcmWithDescriptorsAndWrappedKeys) {
  const Bytes iv = pattern_bytes(12, 6), pt = pattern_bytes(100, 7);
  Slot src = map_slot(pt, 256);
  Slot dst = map_slot({}, 256);
  const Bytes raw = pattern_bytes(32, 8);
  // The first answer is the wrapped form of raw, the second the encryption under raw itself. Using
  // the first as key and getting the second as result shows that the service unwrapped it to raw.
  std::vector<Bytes> answers = oracle({"key48 " + arg(secret()) + " " + arg(raw),
                                       "gcm " + arg(raw) + " " + arg(iv) + " - " + arg(pt) + " 16"});
  // With 60 fixed bytes in front, these lengths start the IV at offsets 65, 66, 67, 91 and 120.
  // They cover every remainder modulo 4, and 60 is the aligned case.
  for (size_t desc_len : {5u, 6u, 7u, 31u, 60u}) {
    SCOPED_TRACE(desc_len);
    Gcm g;
    g.key_type = KEYFORGE_KEY_DEVICE;
    // The seed follows the length, so a shorter descriptor is not simply the beginning of a longer
    // one.
    g.key = pattern_bytes(desc_len, uint8_t(desc_len));
    g.iv = iv;
    g.src_slot = src.number;
    g.data_len = 100;
    g.dst_slot = dst.number;
    g.dst_size = 256;
    Reply enc = call(gcm_request(true, g));
    ASSERT_EQ(enc.status, 0) << world_.logs();
    EXPECT_EQ(cat({Bytes(dst.buf.data, dst.buf.data + 100), enc.payload}),
              oracle({"device_gcm " + arg(secret()) + " " + arg(g.key) + " " + arg(iv) + " - " + arg(pt) +
                      " 16"})[0]);
    // The round trip decrypts back into src. That restores the plaintext the next pass, and the
    // wrapped-key request after the loop, will encrypt.
    g.src_slot = dst.number;
    g.dst_slot = src.number;
    g.tag = enc.payload;
    EXPECT_EQ(status_of(gcm_request(false, g)), 0);
    EXPECT_EQ(Bytes(src.buf.data, src.buf.data + 100), pt);
  }
  // Starts from a fresh struct, so the swapped slots and the tag of the loop do not carry over.
  Gcm g;
  g.key_type = KEYFORGE_KEY_48;
  g.key = answers[0];
  g.iv = iv;
  g.src_slot = src.number;
  g.data_len = 100;
  g.dst_slot = dst.number;
  g.dst_size = 256;
  Reply enc = call(gcm_request(true, g));
  ASSERT_EQ(enc.status, 0);
  EXPECT_EQ(cat({Bytes(dst.buf.data, dst.buf.data + 100), enc.payload}), answers[1]);
}

TEST_F(Commands, AesGcmDestinationMustBeWritable) {
  Slot src = map_slot(pattern_bytes(64), 64);
  // Mapped for reading only, but otherwise large enough: 64 bytes for 64 bytes of data, so that
  // size is not the reason for the refusal.
  Slot ro = map_slot({}, 64, MMAP_FLAG_PROT_READ);
  Gcm g;
  g.key = pattern_bytes(32);
  g.iv = pattern_bytes(12);
  g.src_slot = src.number;
  g.data_len = 64;
  g.dst_slot = ro.number;
  g.dst_size = 64;
  EXPECT_EQ(status_of(gcm_request(true, g)), ERR_INVALID_ARGS);
  EXPECT_TRUE(logged("keyforge-srv", "Fail to get destination address\n"));
  // A decryption request must carry as many tag bytes as it states. Sixteen zero bytes give it the
  // right length, so that the destination check is what answers.
  g.tag = Bytes(16);
  EXPECT_EQ(status_of(gcm_request(false, g)), ERR_INVALID_ARGS);
  // The app must still be running. A write to the read-only mapping would have stopped it instead
  // of giving a status.
  EXPECT_FALSE(world_.wait_exit(app_, 0).has_value());
}

// The node's wrapping-key input names the node's hardware key: the crypto port refuses it, so no
// client can unwrap or forge the node's blobs.
TEST_F(Commands, DescriptorsOfTheKeyDerivationNodeAreRefused) {
  const Bytes desc = kdn_descriptor();
  Slot src = map_slot(pattern_bytes(32), 64);
  Slot dst = map_slot({}, 64);
  Gcm g;
  g.key_type = KEYFORGE_KEY_DEVICE;
  g.key = desc;
  g.iv = pattern_bytes(12);
  g.src_slot = src.number;
  g.data_len = 32;
  g.dst_slot = dst.number;
  g.dst_size = 64;
  // None of the refusals reaches the engine (the key-derivation node's start-up ran commands before).
  const size_t commands = hw_.mailbox.commands().size();
  EXPECT_EQ(status_of(gcm_request(true, g)), ERR_INVALID_ARGS);
  g.tag = Bytes(16);
  EXPECT_EQ(status_of(gcm_request(false, g)), ERR_INVALID_ARGS);
  // The length 31 and key type 2 describe the descriptor correctly and it is padded as usual, so
  // its content alone is the reason for the refusal.
  EXPECT_EQ(status_of(Req(KEYFORGE_CMD_HMAC).words({1, 31, 2, 4}).padded(desc).bytes(Bytes(4, 1))),
            ERR_INVALID_ARGS);
  EXPECT_EQ(status_of(Req(KEYFORGE_CMD_KDF).words({2, 32, 31, 0, 0}).padded(desc)), ERR_INVALID_ARGS);
  EXPECT_EQ(hw_.mailbox.commands().size(), commands);
  // Another 31-byte descriptor is served.
  Bytes other = desc;
  // Index 4 is the first letter after the four zero bytes. Changing its case alone makes the
  // descriptor acceptable, so neither the length nor the remaining bytes cause the refusal.
  other[4] = 'K';
  EXPECT_EQ(status_of(Req(KEYFORGE_CMD_KDF).words({2, 32, 31, 0, 0}).padded(other)), 0);
  // The counterpart of the equal count above: a served request does raise the number of commands,
  // so an unchanged count means something.
  EXPECT_GT(hw_.mailbox.commands().size(), commands);
}

TEST_F(Commands, EcPublicKeys) {
  const Bytes d256 = pattern_bytes(32, 10), d384 = pattern_bytes(48, 11);
  // The device key's value is available to the test, so the oracle can compute the expected public
  // key although the request sends no key bytes.
  const Bytes device(hw::qor_sss::kDeviceEcKey.begin(), hw::qor_sss::kDeviceEcKey.end());
  // The header is curve, key type and key length. Type 1 sends the private key, 32 or 48 bytes by
  // curve; type 2 uses the device key and must state 0 and send nothing.
  std::vector<Bytes> got = {payload_of(Req(KEYFORGE_CMD_EC_PUBLIC_KEY).words({1, 1, 32}).bytes(d256)),
                            payload_of(Req(KEYFORGE_CMD_EC_PUBLIC_KEY).words({2, 1, 48}).bytes(d384)),
                            payload_of(Req(KEYFORGE_CMD_EC_PUBLIC_KEY).words({1, 2, 0}))};
  EXPECT_EQ(got, oracle({"ec_pub 1 " + arg(d256), "ec_pub 2 " + arg(d384), "ec_pub 1 " + arg(device)}));
}

TEST_F(Commands, EcdhWithAGivenAndTheDeviceKey) {
  const Bytes peer_pair = oracle({"ec_pair 1"})[0];
  // A pair is 32 private bytes followed by 64 public ones. The private half is not needed: the
  // oracle derives the secret from d or the device key and this public key.
  const Bytes peer = slice(peer_pair, 32, 64), d = pattern_bytes(32, 12);
  const Bytes device(hw::qor_sss::kDeviceEcKey.begin(), hw::qor_sss::kDeviceEcKey.end());
  // The peer's public key comes before the private key, in the order of the two lengths in the
  // header. With the device key the second length is 0 and the request ends after the peer.
  std::vector<Bytes> got = {payload_of(Req(KEYFORGE_CMD_ECDH).words({1, 1, 64, 32}).bytes(peer).bytes(d)),
                            payload_of(Req(KEYFORGE_CMD_ECDH).words({1, 2, 64, 0}).bytes(peer))};
  EXPECT_EQ(got, oracle({"ecdh " + arg(d) + " " + arg(peer), "ecdh " + arg(device) + " " + arg(peer)}));
  // The shared secret does not stay in the service's output buffer (wiped once the reply is out).
  ASSERT_TRUE(world_.wait_idle());
  EXPECT_EQ(Bytes(keyforge_out_buf, keyforge_out_buf + 256), Bytes(256, 0));
}

TEST_F(Commands, EcdsaSigningAndVerification) {
  const Bytes d = pattern_bytes(32, 13), digest = pattern_bytes(32, 14);
  // The device's public key comes from the service itself; EcPublicKeys compares the same request
  // with the oracle.
  const Bytes device_pub = payload_of(Req(KEYFORGE_CMD_EC_PUBLIC_KEY).words({1, 2, 0}));
  // The header is curve, hash, key type and key length, followed by the digest and then the
  // private key if one is given.
  const Bytes given_sig =
      payload_of(Req(KEYFORGE_CMD_ECDSA_SIGN).words({1, 1, 1, 32}).bytes(digest).bytes(d));
  const Bytes device_sig = payload_of(Req(KEYFORGE_CMD_ECDSA_SIGN).words({1, 1, 2, 0}).bytes(digest));
  const Bytes d384 = pattern_bytes(48, 15), digest384 = pattern_bytes(48, 16);
  // The P-384 signature is taken from the oracle because the service answers signing on that curve
  // with ERR_NOT_IMPLEMENTED. Verification on it can still be tested this way.
  std::vector<Bytes> answers = oracle(
      {"ec_pub 1 " + arg(d), "ec_pub 2 " + arg(d384), "ecdsa_sign 2 " + arg(d384) + " " + arg(digest384)});
  // Signatures are verified and not compared byte by byte, because one digest and key have many
  // valid ECDSA signatures. A verdict is a single byte, 1 for valid.
  std::vector<Bytes> verdicts =
      oracle({"ecdsa_verify 1 " + arg(answers[0]) + " " + arg(given_sig) + " " + arg(digest),
              "ecdsa_verify 1 " + arg(device_pub) + " " + arg(device_sig) + " " + arg(digest)});
  EXPECT_EQ(verdicts, (std::vector<Bytes>{{1}, {1}}));

  // Command 85 on both curves: a valid signature, and the same with one digest bit changed.
  struct Row {
    uint32_t curve;
    Bytes digest, sig, pub;
  };
  const Row rows[] = {{1, digest, given_sig, answers[0]},
                      {1, digest, device_sig, device_pub},
                      {2, digest384, answers[2], answers[1]}};
  for (const Row& r : rows) {
    // Only the digest varies between calls; signature and public key follow it in that order. The
    // curve number doubles as hash number, since curve 1 goes with SHA-256 and curve 2 with
    // SHA-384.
    auto verify = [&](const Bytes& dg) {
      return status_of(
          Req(KEYFORGE_CMD_ECDSA_VERIFY).words({r.curve, r.curve, 1, 0}).bytes(dg).bytes(r.sig).bytes(r.pub));
    };
    EXPECT_EQ(verify(r.digest), 0) << r.curve;
    Bytes flipped = r.digest;
    flipped[3] ^= 0x10;
    EXPECT_EQ(verify(flipped), ERR_NOT_VALID) << r.curve;
  }
}

TEST_F(Commands, KeyPairs) {
  Bytes pair = payload_of(Req(KEYFORGE_CMD_EC_GEN_PAIR));
  ASSERT_EQ(pair.size(), 96u);
  // The private key is the first 32 bytes and the public key the other 64, so the oracle can
  // recompute one from the other.
  EXPECT_EQ(slice(pair, 32, 64), oracle({"ec_pub 1 " + arg(slice(pair, 0, 32))})[0]);
  // Compares a whole second pair with the first, which would catch a generator that repeats its
  // output.
  EXPECT_NE(payload_of(Req(KEYFORGE_CMD_EC_GEN_PAIR)), pair);
  ASSERT_TRUE(world_.wait_idle());
  EXPECT_EQ(Bytes(keyforge_out_buf, keyforge_out_buf + 256), Bytes(256, 0));
}

TEST_F(Commands, RandomBytes) {
  // 256 is the largest accepted count; the malformed rows show 257 refused.
  Bytes a = payload_of(Req(KEYFORGE_CMD_RNG).u32(256)), b = payload_of(Req(KEYFORGE_CMD_RNG).u32(256));
  EXPECT_EQ(a.size(), 256u);
  EXPECT_NE(a, b);
  // Clears the recorded commands so that the comparison below sees those of the empty request
  // alone. Asking for 0 bytes still sends one engine command, and the reply is a success without
  // payload.
  hw_.mailbox.clear_commands();
  Reply none = call(Req(KEYFORGE_CMD_RNG).u32(0));
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.payload.empty());
  EXPECT_EQ(hw_.mailbox.command_words(), std::vector<uint32_t>{0x16101});
}

TEST_F(Commands, HkdfRfc5869AndDeviceKeyExpand) {
  // The input key and the salt are each padded to a multiple of 4, while the info is last and is
  // not. The header carries the unpadded lengths.
  auto kdf_request = [](uint32_t type, uint32_t out_len, const Bytes& ikm, const Bytes& salt,
                        const Bytes& info) {
    return Req(KEYFORGE_CMD_KDF)
        .words({type, out_len, uint32_t(ikm.size()), uint32_t(salt.size()), uint32_t(info.size())})
        .padded(ikm)
        .padded(salt)
        .bytes(info);
  };
  // The file spreads a case over blocks separated by blank lines: its fields are gathered until
  // the OKM, which ends the case.
  size_t n = 0;
  // Lives outside the loop because one case is spread over several blocks.
  std::map<std::string, std::string> fields;
  for (testsupport::VectorBlock& v : testsupport::read_vector_file("KDF/rfc-5869-HKDF-SHA256.txt")) {
    for (const char* name : {"COUNT", "Hash", "IKM", "salt", "info", "L", "PRK", "OKM"})
      if (std::optional<std::string> value = v.take_optional(name)) fields[name] = *value;
    // A field name missing from the list above would otherwise be dropped without notice.
    EXPECT_TRUE(v.unconsumed().empty()) << "line " << v.line();
    if (!fields.count("OKM")) continue;
    // The fields are read with operator[], which returns an empty string for an absent name.
    // Requiring all eight first keeps an incomplete case from being tested with empty values.
    ASSERT_EQ(fields.size(), 8u) << "line " << v.line();
    EXPECT_EQ(fields["Hash"], "SHA-256");
    const uint32_t len = uint32_t(std::stoul(fields["L"]));
    EXPECT_EQ(
        payload_of(kdf_request(1, len, testsupport::from_hex(fields["IKM"]),
                               testsupport::from_hex(fields["salt"]), testsupport::from_hex(fields["info"]))),
        testsupport::from_hex(fields["OKM"]))
        << "case " << fields["COUNT"];
    // Without this, the old OKM would still be present and the next block would end its case too
    // early, mixed with fields of the one before.
    fields.clear();
    ++n;
  }
  EXPECT_EQ(n, 3u);
  const Bytes desc = pattern_bytes(28, 17), info = pattern_bytes(40, 18);
  // Type 2 expands from a device-key descriptor, type 1 runs HKDF on the given key. An output of
  // 256 bytes is the maximum, eight SHA-256 blocks; the shorter length shows that the output is
  // cut as asked.
  std::vector<Bytes> got = {payload_of(kdf_request(2, 32, desc, {}, info)),
                            payload_of(kdf_request(2, 256, desc, {}, info)),
                            payload_of(kdf_request(1, 256, pattern_bytes(22), {}, {}))};
  EXPECT_EQ(got, oracle({"device_hkdf_expand " + arg(secret()) + " " + arg(desc) + " " + arg(info) + " 32",
                         "device_hkdf_expand " + arg(secret()) + " " + arg(desc) + " " + arg(info) + " 256",
                         "hkdf " + arg(pattern_bytes(22)) + " - - 256"}));
  ASSERT_TRUE(world_.wait_idle());
  EXPECT_EQ(Bytes(keyforge_out_buf, keyforge_out_buf + 256), Bytes(256, 0));
}

// Each command's engine failure (an error word for the first command of the operation unless the
// row names another; 0 is a failure too): its status, the lines of "keyforge-srv" it logs and no
// other, no payload, no DMA preparation left open; the service goes on.
TEST_F(Commands, EngineFailures) {
  Slot region = map_slot(pattern_bytes(64), 64);
  Slot src = map_slot(pattern_bytes(64), 64);
  Slot dst = map_slot({}, 64);
  // The peer must be a real point on the curve, so that the ECDH row gets as far as its engine
  // command instead of being refused beforehand.
  const Bytes digest = pattern_bytes(32, 30), peer = slice(oracle({"ec_pair 1"})[0], 32, 64);
  Gcm g;
  g.key = pattern_bytes(32, 31);
  g.iv = pattern_bytes(12, 32);
  g.src_slot = src.number;
  g.data_len = 64;
  g.dst_slot = dst.number;
  g.dst_size = 64;
  struct Row {
    const char* name;
    Bytes request;
    // The engine command to fail, and next to it the error word it reports.
    uint32_t command;
    uint32_t error;
    int32_t status;
    // One entry for each line expected, so a line that is logged twice is listed twice, as in the
    // HKDF row.
    std::vector<const char*> logs;
  };
  // Each request is well formed, so the engine's error is what decides the reply. The status does
  // not always follow from the logged code: the random-number row logs -1 but answers ERR_BAD_LEN.
  const Row rows[] = {
      {"10 SHA-256", Req(10).words({uint32_t(kPhysBase), 0, 1, 64, 0}), 0x13301, 0x1234, ERR_GENERIC, {}},
      {"11 SHA-256",
       Req(11).words({1, 1, region.number, 0, 64, 0, 0}).bytes(pattern_bytes(16, 33)),
       0x23301,
       0x1234,
       ERR_GENERIC,
       {}},
      {"12 SHA-256",
       Req(12).words({1, 100}).bytes(pattern_bytes(100, 34)),
       0x13101,
       0x1234,
       ERR_GENERIC,
       {"HASH err = -1\n"}},
      {"12 SHA-256, finish failing with error word 0",
       Req(12).words({1, 100}).bytes(pattern_bytes(100, 34)),
       0x33101,
       0,
       ERR_GENERIC,
       {"HASH err = -1\n"}},
      {"13 HMAC",
       Req(13).words({1, 32, 1, 8}).bytes(pattern_bytes(32, 35)).bytes(pattern_bytes(8, 36)),
       0x13201,
       0x1234,
       ERR_GENERIC,
       {"HMAC err = -1\n"}},
      {"30 AES-GCM",
       gcm_request(true, g),
       0x14201,
       0x1234,
       ERR_GENERIC,
       {"AES GCM encryption failed. rc = -1\n"}},
      {"80 P-256",
       Req(80).words({1, 1, 32}).bytes(pattern_bytes(32, 37)),
       0x12201,
       0x1234,
       ERR_GENERIC,
       {"crypto_ec_p256_compute_pubkey() failed (-1)\n"}},
      {"81",
       Req(81).words({1, 1, 64, 32}).bytes(peer).bytes(pattern_bytes(32, 38)),
       0x12301,
       0x1234,
       ERR_GENERIC,
       {"crypto_ecdh_p256_compute_secret() failed (-1)\n"}},
      {"83 P-256",
       Req(83).words({1, 1, 2, 0}).bytes(digest),
       0x0F011101,
       0x1234,
       ERR_GENERIC,
       {"ECDSA_sign_digest failed (-1)\n"}},
      {"84", Req(84), 0x12201, 0x1234, ERR_GENERIC, {"crypto_p256_gen_pair() failed (-1)\n"}},
      {"90", Req(90).u32(32), 0x16101, 0x1234, ERR_BAD_LEN, {"rng() failed (-1)\n"}},
      {"100 HKDF",
       Req(100).words({1, 32, 4, 0, 0}).bytes(pattern_bytes(4, 39)),
       0x13201,
       0x1234,
       ERR_GENERIC,
       {"KDF failed (-1)\n", "KDF failed (-1)\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The line counts below cover everything logged since this point, so lines of the previous row
    // must go first.
    world_.clear_logs();
    hw_.mailbox.fail_command(row.command, row.error);
    Reply r = call(row.request);
    ASSERT_EQ(r.transport, 0) << world_.logs();
    EXPECT_EQ(r.status, row.status) << world_.logs();
    EXPECT_TRUE(r.payload.empty());
    // An empty pattern matches every line of the tag, so this gives the total and catches lines
    // the row does not list.
    EXPECT_EQ(log_count("keyforge-srv", ""), row.logs.size()) << world_.logs();
    for (const char* line : row.logs)
      EXPECT_EQ(log_count("keyforge-srv", line), size_t(std::count(row.logs.begin(), row.logs.end(), line)));
    EXPECT_EQ(hw::dma_outstanding(), 0u);
    // Hashing no data still yields a 32-byte digest. It also shows that the injected failure was
    // used up by the row's own request.
    EXPECT_EQ(call(Req(KEYFORGE_CMD_HASH).words({1, 0})).payload.size(), 32u) << "the service goes on";
  }
}

// Every command's malformed requests, each with the status and the log lines it gets: these and no
// other line of the service's tags, so a request for which no line is given logs none, and where
// two checks fail only the first one speaks.
struct Malformed {
  // Also becomes the test's suffix, so it must be unique and consist of letters and digits.
  const char* name;
  // Called in the test body, so the bytes are built when the row runs and not while the table is
  // set up.
  std::function<Bytes()> request;
  int32_t status;
  const char* log;                   // a line of `tag` the request must log, or null
  size_t times = 1;                  // how often
  const char* also = nullptr;        // a second line, of "keyforge-srv", it must log
  const char* tag = "keyforge-srv";  // the key-type check logs as "keyforge-sss"
};

// Takes slots, physical memory and request helpers from the fixture above and adds one table row
// as the parameter; each row runs as a test of its own on a fresh fixture.
class MalformedRequests : public Commands, public ::testing::WithParamInterface<Malformed> {};

// Cuts the request or extends it with zero bytes to an exact total, command word included. Rows
// use it to supply a zero digest or key of the right length, or to miss that length on purpose.
Bytes with_size(Bytes b, size_t size) {
  b.resize(size);
  return b;
}

// Slots 1 (8 KiB, read-write) and 2 (8 KiB, read-only) are mapped for every row.
Bytes gcm_row(bool encrypt, std::function<void(Commands::Gcm&)> change) {
  // Builds a valid request first: 64 bytes from the start of slot 1 to offset 1024 of the same
  // slot. The row's change runs last, so whatever it alters is the reason for the refusal. The tag
  // is ignored for encryption.
  Commands::Gcm g;
  g.key = Bytes(32, 1);
  g.iv = Bytes(12, 2);
  g.src_slot = 1;
  g.data_len = 64;
  g.dst_slot = 1;
  g.dst_off = 1024;
  g.dst_size = 64;
  g.tag = Bytes(16, 3);
  change(g);
  return Commands::gcm_request(encrypt, g);
}

// Sizes in the requests count the 4-byte command word, but lengths in the log lines do not: a
// request of 52 bytes is logged as 48. Rows with two faults fix the order of the checks, so
// reordering checks in the service shows up here.
const Malformed kMalformed[] = {
    {"HashPhysShort",
     [] {
       return Bytes(Req(10).words({0, 0, 1, 16}));
     },
     ERR_BAD_LEN, nullptr},
    {"HashPhysCount8",
     [] {
       return Bytes(Req(10).words({uint32_t(kPhysBase), 0, 1, 8, 0}));
     },
     ERR_INVALID_ARGS, nullptr},
    {"HashPhysCount24",
     [] {
       // 24 is above the smallest valid count of 16 but not a multiple of it, so a minimum alone
       // would not refuse it.
       return Bytes(Req(10).words({uint32_t(kPhysBase), 0, 1, 24, 0}));
     },
     ERR_INVALID_ARGS, nullptr},
    {"HashPhysAddress1008",
     [] {
       return Bytes(Req(10).words({0x1008, 0, 1, 16, 0}));
     },
     ERR_INVALID_ARGS, nullptr},
    {"HashPhysAlgorithm4",
     [] {
       return Bytes(Req(10).words({uint32_t(kPhysBase), 0, 4, 16, 0}));
     },
     ERR_NOT_SUPPORTED, nullptr},
    {"HashShmShort",
     [] {
       return Bytes(Req(11).words({1, 1, 1, 0, 16, 0}));
     },
     ERR_INVALID_ARGS, nullptr},
    {"HashShmAlgorithm0",
     [] {
       return Bytes(Req(11).words({0, 1, 1, 0, 16, 0, 0}));
     },
     ERR_INVALID_ARGS, nullptr},
    {"HashShmSlot5",
     [] {
       return Bytes(Req(11).words({1, 1, 5, 0, 16, 0, 0}));
     },
     ERR_INVALID_ARGS, nullptr},
    {"HashShort", [] { return Bytes(Req(12).u32(1)); }, ERR_INVALID_ARGS, "Invalid req len\n"},
    {"HashDataTooLong",
     [] {
       // States 5 data bytes where one word, 4 bytes, follows.
       return Bytes(Req(12).words({1, 5, 0}));
     },
     ERR_INVALID_ARGS, "Invalid data len\n"},
    {"HashAlgorithm4",
     [] {
       return Bytes(Req(12).words({4, 0}));
     },
     ERR_NOT_SUPPORTED, "HASH err = -24\n"},
    {"HmacShort",
     [] {
       return Bytes(Req(13).words({1, 0, 1}));
     },
     ERR_INVALID_ARGS, "Invalid req len\n"},
    {"HmacKeyLengthWraps",
     [] {
       // Rounded up to a multiple of 4 in 32 bits, this length wraps to 0 and would seem to fit.
       // It must be refused by its stated value, which is also what the log shows.
       return Bytes(Req(13).words({1, 0xFFFFFFFE, 1, 0}));
     },
     ERR_INVALID_ARGS, "Invalid key len 4294967294\n"},
    {"HmacKeyPastTheMessage",
     [] {
       return Bytes(Req(13).words({1, 9, 1, 0, 0, 0}));
     },
     ERR_INVALID_ARGS, "Invalid key len 9\n"},
    {"HmacDataPastTheMessage",
     [] {
       // Key and data need 4 + 5 bytes and 8 are there: the key alone fits, so the data check is
       // the one that answers.
       return Bytes(Req(13).words({1, 4, 1, 5, 0, 0}));
     },
     ERR_INVALID_ARGS, "Invalid data len\n"},
    {"HmacAlgorithm2",
     [] {
       return Bytes(Req(13).words({2, 4, 1, 0, 0}));
     },
     ERR_NOT_SUPPORTED, "HMAC err = -24\n"},
    {"HmacKeyType3",
     [] {
       return Bytes(Req(13).words({1, 4, 3, 0, 0}));
     },
     ERR_NOT_SUPPORTED, "Unsupported key_type 3\n", 1, "HMAC err = -24\n"},
    {"HmacAlgorithm2WithTheKeyPastTheMessage",
     [] {
       return Bytes(Req(13).words({2, 9, 1, 0, 0, 0}));
     },
     ERR_INVALID_ARGS, "Invalid key len 9\n"},
    {"HmacDescriptorOf4",
     [] {
       return Bytes(Req(13).words({1, 4, 2, 0, 0}));
     },
     ERR_INVALID_ARGS, "HMAC err = -8\n"},
    {"HmacDescriptorOf61",
     [] {
       // 61 bytes are padded to 64 after a 20-byte header, so the message is long enough and the
       // limit of 60 for descriptors gives the answer.
       return with_size(Req(13).words({1, 61, 2, 0}), 20 + 64);
     },
     ERR_INVALID_ARGS, "HMAC err = -8\n"},
    {"RsaShort",
     [] {
       return Bytes(Req(20).words({1, 2048, 65537, 1, 0, 1}));
     },
     ERR_INVALID_ARGS, nullptr},
    {"RsaBits1024",
     [] {
       // 64 bytes are a 32-byte header and a SHA-256 digest, the right total for algorithm 1,
       // which leaves the modulus size as the reason.
       return with_size(Req(20).words({1, 1024, 65537, 1, 0, 1, 0}), 64);
     },
     ERR_INVALID_ARGS, nullptr},
    {"RsaExponent17",
     [] {
       return with_size(Req(20).words({1, 2048, 17, 1, 0, 1, 0}), 64);
     },
     ERR_INVALID_ARGS, nullptr},
    {"RsaAlgorithm4",
     [] {
       return with_size(Req(20).words({4, 2048, 3, 1, 0, 1, 0}), 64);
     },
     ERR_INVALID_ARGS, nullptr},
    {"RsaLengthOfAnotherDigest",
     [] {
       return with_size(Req(20).words({1, 2048, 3, 1, 0, 1, 0}), 80);
     },
     ERR_INVALID_ARGS, nullptr},
    {"RsaModulusOutsideItsSlot",
     [] {
       // A 4096-bit modulus takes 512 bytes; 7684 + 512 is 8196, four bytes past the end of the
       // 8192-byte slot.
       return with_size(Req(20).words({1, 4096, 3, 1, 7684, 1, 0}), 64);
     },
     ERR_INVALID_ARGS, nullptr},
    {"RsaSha384",
     [] {
       return with_size(Req(20).words({2, 2048, 3, 1, 0, 1, 0}), 80);
     },
     ERR_NOT_IMPLEMENTED, nullptr},
    {"RsaSha384WithTheModulusOutsideItsSlot",
     [] {
       // 8000 + 256 passes the end of the slot. The answer differs from the row above, so the
       // regions are checked before the algorithm is reported as not implemented.
       return with_size(Req(20).words({2, 2048, 3, 1, 8000, 1, 0}), 80);
     },
     ERR_INVALID_ARGS, nullptr},
    {"RsaSha512",
     [] {
       return with_size(Req(20).words({3, 2048, 3, 1, 0, 1, 0}), 96);
     },
     ERR_INVALID_ARGS, nullptr},
    {"GcmHeaderShort", [] { return with_size(Req(30).u32(32), 59); }, ERR_INVALID_ARGS,
     "Bad request header length\n"},
    {"GcmKeyType5", [] { return gcm_row(true, [](Commands::Gcm& g) { g.key_type = 5; }); }, ERR_INVALID_ARGS,
     "Unsupported key_type 5\n"},
    {"GcmKeyBits128", [] { return gcm_row(true, [](Commands::Gcm& g) { g.key_bits = 128; }); },
     ERR_INVALID_ARGS, "Unsupported AES length 128\n", 1, nullptr, "keyforge-sss"},
    {"GcmPlainKeyOf16", [] { return gcm_row(true, [](Commands::Gcm& g) { g.key = Bytes(16, 1); }); },
     ERR_INVALID_ARGS, "Bad key material length 16\n", 1, nullptr, "keyforge-sss"},
    {"GcmDescriptorOf61",
     [] { return gcm_row(true, [](Commands::Gcm& g) { g.key_type = 2, g.key = Bytes(61, 1); }); },
     ERR_INVALID_ARGS, "Bad key material length 61\n", 1, nullptr, "keyforge-sss"},
    {"GcmWrappedKeyOf32", [] { return gcm_row(true, [](Commands::Gcm& g) { g.key_type = 3; }); },
     ERR_INVALID_ARGS, "Bad key material length 32\n", 1, nullptr, "keyforge-sss"},
    {"GcmTag17", [] { return gcm_row(true, [](Commands::Gcm& g) { g.tag_len = 17; }); }, ERR_INVALID_ARGS,
     "Bad tag length 17\n"},
    {"GcmTag17AndIv16",
     [] {
       // Both lengths are wrong, and the tag's is reported because it is checked first.
       return gcm_row(true, [](Commands::Gcm& g) { g.tag_len = 17, g.iv_len = 16, g.iv = Bytes(16, 2); });
     },
     ERR_INVALID_ARGS, "Bad tag length 17\n"},
    {"GcmIv16", [] { return gcm_row(true, [](Commands::Gcm& g) { g.iv_len = 16, g.iv = Bytes(16, 2); }); },
     ERR_INVALID_ARGS, "Bad IV length 16\n"},
    {"GcmAad129", [] { return gcm_row(true, [](Commands::Gcm& g) { g.aad_slot = 1, g.aad_len = 129; }); },
     ERR_INVALID_ARGS, "Unsupported AAD size 129\n"},
    {"GcmShortDestination", [] { return gcm_row(true, [](Commands::Gcm& g) { g.dst_size = 63; }); },
     ERR_INVALID_ARGS, "Short destination buffer 63\n"},
    {"GcmTagLongerThanItsLength", [] { return gcm_row(false, [](Commands::Gcm& g) { g.tag_len = 12; }); },
     ERR_INVALID_ARGS, "Bad request length 116\n"},
    {"GcmSourceOutsideItsSlot", [] { return gcm_row(true, [](Commands::Gcm& g) { g.src_off = 8160; }); },
     ERR_INVALID_ARGS, "Fail to get source address\n"},
    {"GcmDestinationReadOnly", [] { return gcm_row(true, [](Commands::Gcm& g) { g.dst_slot = 2; }); },
     ERR_INVALID_ARGS, "Fail to get destination address\n"},
    {"GcmAadInAFreeSlot",
     [] { return gcm_row(true, [](Commands::Gcm& g) { g.aad_slot = 3, g.aad_len = 16; }); }, ERR_INVALID_ARGS,
     "Fail to get aad address\n"},
    {"GcmOpaqueKey", [] { return gcm_row(false, [](Commands::Gcm& g) { g.key_type = 4; }); },
     ERR_INVALID_ARGS, "Failed to get opaque key\n"},
    {"GcmOpaqueKeyOf16",
     [] { return gcm_row(false, [](Commands::Gcm& g) { g.key_type = 4, g.key = Bytes(16, 1); }); },
     ERR_INVALID_ARGS, "Bad key material length 16\n", 1, nullptr, "keyforge-sss"},
    {"GcmOpaqueKeyWithTheSourceInAFreeSlot",
     [] { return gcm_row(false, [](Commands::Gcm& g) { g.key_type = 4, g.src_slot = 3; }); },
     ERR_INVALID_ARGS, "Fail to get source address\n"},
    {"OaepHeaderShort",
     [] {
       return Bytes(Req(40).words({4096, 1, 0, 16, 1, 1024}));
     },
     ERR_INVALID_ARGS, "Bad request header length 24\n"},
    {"Oaep2048",
     [] {
       return with_size(Req(40).words({2048, 1, 0, 16, 1, 1024}), 544);
     },
     ERR_INVALID_ARGS, nullptr},
    {"Oaep2048OfLength100",
     [] {
       // The size and the length are both wrong. No line is logged, unlike in the next row, so the
       // key size is checked before the length.
       return with_size(Req(40).words({2048, 1, 0, 16, 1, 1024}), 100);
     },
     ERR_INVALID_ARGS, nullptr},
    {"OaepLength100",
     [] {
       return with_size(Req(40).words({4096, 1, 0, 16, 1, 1024}), 100);
     },
     ERR_INVALID_ARGS, "Bad request length 96\n"},
    {"OaepSourceInAFreeSlot",
     [] {
       return with_size(Req(40).words({4096, 3, 0, 16, 1, 1024}), 544);
     },
     ERR_INVALID_ARGS, "Fail to get source address\n"},
    {"OaepDestinationInAFreeSlot",
     [] {
       return with_size(Req(40).words({4096, 1, 0, 16, 4, 0}), 544);
     },
     ERR_INVALID_ARGS, "Fail to get destination address\n"},
    {"OaepRefused",
     [] {
       // Everything checked beforehand is in order, so the request reaches the encryption itself,
       // which answers that it is not implemented.
       return with_size(Req(40).words({4096, 1, 0, 16, 1, 1024}), 544);
     },
     ERR_NOT_IMPLEMENTED, "RSAES-OAEP encryption failed. rc = -27\n"},
    {"PublicKeyShort",
     [] {
       return Bytes(Req(80).words({1, 2}));
     },
     ERR_INVALID_ARGS, nullptr},
    {"PublicKeyCurve3",
     [] {
       return Bytes(Req(80).words({3, 2, 0}));
     },
     ERR_INVALID_ARGS, nullptr},
    {"PublicKeyType3",
     [] {
       return Bytes(Req(80).words({1, 3, 0}));
     },
     ERR_INVALID_ARGS, nullptr},
    {"PublicKeyDeviceP384",
     [] {
       return Bytes(Req(80).words({2, 2, 0}));
     },
     ERR_NOT_IMPLEMENTED, nullptr},
    {"PublicKeyDeviceP384Of20Bytes",
     [] {
       // One word longer than the row above: the length is refused before the missing support for
       // this curve is reported.
       return Bytes(Req(80).words({2, 2, 0, 0}));
     },
     ERR_INVALID_ARGS, nullptr},
    {"PublicKeyDeviceOf20Bytes",
     [] {
       return Bytes(Req(80).words({1, 2, 0, 0}));
     },
     ERR_INVALID_ARGS, nullptr},
    {"PublicKeyP256Of64Bytes",
     [] {
       return with_size(Req(80).words({1, 1, 32}), 64);
     },
     ERR_INVALID_ARGS, nullptr},
    {"PublicKeyZero",
     [] {
       // The length is right, but the private key is 32 zero bytes. A zero scalar has no valid
       // public key, so the failure comes from the computation.
       return with_size(Req(80).words({1, 1, 32}), 48);
     },
     ERR_GENERIC, "crypto_ec_p256_compute_pubkey() failed (-1)\n"},
    {"EcdhP384",
     [] {
       return with_size(Req(81).words({2, 2, 64, 0}), 84);
     },
     ERR_INVALID_ARGS, nullptr},
    {"EcdhShort",
     [] {
       return with_size(Req(81).words({1, 2, 64, 0}), 80);
     },
     ERR_INVALID_ARGS, nullptr},
    {"EcdhKeyType3",
     [] {
       return with_size(Req(81).words({1, 3, 64, 0}), 84);
     },
     ERR_INVALID_ARGS, nullptr},
    {"EcdhGivenKeyOf84Bytes",
     [] {
       // A given key needs 20 + 64 + 32 = 116 bytes. The 84 here would be right for the device
       // key, and the next row is the reverse case.
       return with_size(Req(81).words({1, 1, 64, 32}), 84);
     },
     ERR_INVALID_ARGS, nullptr},
    {"EcdhDeviceKeyOf116Bytes",
     [] {
       return with_size(Req(81).words({1, 2, 64, 0}), 116);
     },
     ERR_INVALID_ARGS, nullptr},
    {"EcdhPeerAtTheOrigin",
     [] {
       // The point (0, 0) is not on P-256, so the computation refuses the peer key with -8
       // although the request is well formed.
       return with_size(Req(81).words({1, 2, 64, 0}), 84);
     },
     ERR_INVALID_ARGS, "crypto_ecdh_p256_compute_secret() failed (-8)\n"},
    {"SignShort",
     [] {
       return Bytes(Req(83).words({1, 1, 2}));
     },
     ERR_INVALID_ARGS, "Bad length\n"},
    {"SignP384WithSha256",
     [] {
       // The digest is absent too, but the mismatch of curve and hash is reported first.
       return Bytes(Req(83).words({2, 1, 2, 0}));
     },
     ERR_INVALID_ARGS, "P384 hash must be SHA384\n"},
    {"SignP256WithSha384",
     [] {
       return Bytes(Req(83).words({1, 2, 2, 0}));
     },
     ERR_INVALID_ARGS, "P256 hash must be SHA256\n"},
    {"SignCurve3",
     [] {
       return Bytes(Req(83).words({3, 3, 2, 0}));
     },
     ERR_INVALID_ARGS, "Unsupported curve\n"},
    {"SignKeyType3",
     [] {
       return Bytes(Req(83).words({1, 1, 3, 0}));
     },
     ERR_INVALID_ARGS, "Invalid key type\n"},
    {"SignInconsistent",
     [] {
       return with_size(Req(83).words({1, 1, 1, 32}), 52);
     },
     ERR_INVALID_ARGS, "Inconsistent request: req_len = 48: 32 32\n"},
    {"SignP384",
     [] {
       return with_size(Req(83).words({2, 2, 2, 0}), 68);
     },
     ERR_NOT_IMPLEMENTED, "ECDSA_sign_digest failed (-27)\n"},
    {"SignP384Inconsistent",
     [] {
       return Bytes(Req(83).words({2, 2, 2, 0}));
     },
     ERR_INVALID_ARGS, "Inconsistent request: req_len = 16: 48 0\n"},
    {"VerifyShort",
     [] {
       // A refused verification logs two lines, the reason and then the overall result, which is
       // why these rows fill both log fields.
       return Bytes(Req(85).words({1, 1, 1}));
     },
     ERR_INVALID_ARGS, "Bad length\n", 1, "ECDSA_verify_digest failed (-8)\n"},
    {"VerifyCurve3",
     [] {
       return Bytes(Req(85).words({3, 3, 1, 0}));
     },
     ERR_INVALID_ARGS, "Unsupported curve\n", 1, "ECDSA_verify_digest failed (-8)\n"},
    {"VerifyHashId",
     [] {
       return Bytes(Req(85).words({1, 2, 1, 0}));
     },
     ERR_INVALID_ARGS, "Invalid hash id\n", 1, "ECDSA_verify_digest failed (-8)\n"},
    {"VerifyDeviceKey",
     [] {
       return Bytes(Req(85).words({1, 1, 2, 0}));
     },
     ERR_NOT_SUPPORTED, "Unsupported key type\n", 1, "ECDSA_verify_digest failed (-24)\n"},
    {"VerifyDeviceKeyWithAnotherHash",
     [] {
       // The hash is checked before the key type: with the matching hash, the row above gets
       // ERR_NOT_SUPPORTED instead.
       return Bytes(Req(85).words({1, 2, 2, 0}));
     },
     ERR_INVALID_ARGS, "Invalid hash id\n", 1, "ECDSA_verify_digest failed (-8)\n"},
    {"VerifyKeyType3",
     [] {
       return Bytes(Req(85).words({1, 1, 3, 0}));
     },
     ERR_INVALID_ARGS, "Invalid key type\n", 1, "ECDSA_verify_digest failed (-8)\n"},
    {"VerifyInconsistent",
     [] {
       return with_size(Req(85).words({1, 1, 1, 0}), 176);
     },
     ERR_INVALID_ARGS, "Inconsistent request: req_len = 172: 32 + 64 + 64\n", 1,
     "ECDSA_verify_digest failed (-8)\n"},
    {"VerifyZeroKey",
     [] {
       // 180 bytes are 20 of header, 32 of digest and 64 each for signature and key. An all-zero
       // key gets the same status as a wrong signature.
       return with_size(Req(85).words({1, 1, 1, 0}), 180);
     },
     ERR_NOT_VALID, "ECDSA_verify_digest failed (-7)\n"},
    {"DerivePrivateKeyInconsistent",
     [] {
       return Bytes(Req(86).words({2, 5, 0}));
     },
     ERR_INVALID_ARGS, "Inconsistent request: req_len = 12: 5\n"},
    {"DerivePrivateKeyP384",
     [] {
       return with_size(Req(86).words({2, 4}), 16);
     },
     ERR_NOT_IMPLEMENTED, "crypto_ec_p384_derive_private_key() failed (-27)\n"},
    {"DerivePrivateKeyP256",
     [] {
       return with_size(Req(86).words({1, 4}), 16);
     },
     ERR_INVALID_ARGS, "Key derivation from seed only supports EC P384\n"},
    {"RandomOf12Bytes",
     [] {
       return Bytes(Req(90).words({16, 0}));
     },
     ERR_INVALID_ARGS, nullptr},
    {"Random257", [] { return Bytes(Req(90).u32(257)); }, ERR_INVALID_ARGS, nullptr},
    {"Random5", [] { return Bytes(Req(90).u32(5)); }, ERR_BAD_LEN, "rng() failed (-27)\n"},
    {"KdfShort",
     [] {
       return Bytes(Req(100).words({1, 32, 0, 0}));
     },
     ERR_INVALID_ARGS, "Invalid req len\n", 1, "KDF failed (-8)\n"},
    {"KdfIkmLengthWraps",
     [] {
       // The same wrap as in the HMAC row: rounding this length up to a multiple of 4 gives 0 in
       // 32 bits.
       return Bytes(Req(100).words({1, 32, 0xFFFFFFFD, 0, 0}));
     },
     ERR_INVALID_ARGS, "Invalid IKM len 4294967293\n", 1, "KDF failed (-8)\n"},
    {"KdfSaltPastTheMessage",
     [] {
       return with_size(Req(100).words({1, 32, 4, 5, 0}), 32);
     },
     ERR_INVALID_ARGS, "Invalid Salt len 5\n", 1, "KDF failed (-8)\n"},
    {"KdfInfoPastTheMessage",
     [] {
       // After the 24-byte header and the 4-byte key, 4 bytes remain for an info of 5. Unlike key
       // and salt, the info has no line of its own.
       return with_size(Req(100).words({1, 32, 4, 0, 5}), 32);
     },
     ERR_INVALID_ARGS, "KDF failed (-8)\n"},
    {"KdfType3",
     [] {
       return Bytes(Req(100).words({3, 100, 0, 0, 0}));
     },
     ERR_NOT_IMPLEMENTED, "KDF failed (-27)\n", 2},
    {"KdfType3Of300",
     [] {
       // Together with the row above this shows that the output length is checked before type 3 is
       // reported as not implemented.
       return Bytes(Req(100).words({3, 300, 0, 0, 0}));
     },
     ERR_INVALID_ARGS, "KDF failed (-8)\n", 2},
    {"KdfType4",
     [] {
       return Bytes(Req(100).words({4, 32, 0, 0, 0}));
     },
     ERR_NOT_SUPPORTED, "KDF failed (-24)\n", 2},
    {"KdfOutputOf257",
     [] {
       return Bytes(Req(100).words({1, 257, 0, 0, 0}));
     },
     ERR_INVALID_ARGS, "KDF failed (-8)\n", 2},
    {"KdfInfoOf257",
     [] {
       // The 257 info bytes are all present within the 260, so the limit on the info's size is
       // what refuses them, not the end of the message.
       return with_size(Req(100).words({1, 32, 0, 0, 257}), 24 + 260);
     },
     ERR_INVALID_ARGS, "KDF failed (-8)\n", 2},
    {"KdfDescriptorOf4",
     [] {
       return with_size(Req(100).words({2, 32, 4, 0, 0}), 28);
     },
     ERR_INVALID_ARGS, "KDF failed (-8)\n", 2},
    {"LoadKeyShort", [] { return Bytes(Req(110).u32(3)); }, ERR_BAD_LEN, "Request is wrong size: 4 != 8\n"},
    {"LoadKeyShortWithSlot300", [] { return Bytes(Req(110).u32(300)); }, ERR_BAD_LEN,
     "Request is wrong size: 4 != 8\n"},
    {"LoadKeySlot300",
     [] {
       // Slot 300 with a complete request; in the row above, the short length is reported although
       // the slot is too large as well.
       return Bytes(Req(110).words({300, 0}));
     },
     ERR_INVALID_ARGS, "Target key slot too large: 300\n"},
    {"LoadKeySlot3",
     [] {
       return Bytes(Req(110).words({3, 0}));
     },
     ERR_NOT_IMPLEMENTED, "crypto_derive_and_load_tz_l1_ss_key failed: -27\n"},
};

TEST_P(MalformedRequests, AnsweredWithTheirStatus) {
  // The order of the two maps is fixed: rows name slot 1 as the writable one and slot 2 as the
  // read-only one. Slots 3, 4 and 5 stay free for the rows that need an unmapped slot.
  map_slot({}, 8192);
  map_slot({}, 8192, MMAP_FLAG_PROT_READ);
  // Cleared after the maps, so the totals below count lines of the row's request alone.
  world_.clear_logs();
  const Malformed& m = GetParam();
  Reply r = call(m.request());
  ASSERT_EQ(r.transport, 0) << world_.logs();
  EXPECT_EQ(r.status, m.status) << world_.logs();
  EXPECT_TRUE(r.payload.empty());
  if (m.log) {
    EXPECT_EQ(log_count(m.tag, m.log), m.times) << world_.logs();
  }
  if (m.also) {
    EXPECT_TRUE(logged("keyforge-srv", m.also)) << world_.logs();
  }
  // The total the row allows: HmacKeyType3 has one line and a second one, 2 in all; KdfType4 has
  // one line logged twice, also 2; a row without a line allows 0.
  const size_t lines = (m.log ? m.times : 0) + (m.also ? 1 : 0);
  // Both tags are summed, so an unexpected line is noticed whichever of the two it is logged
  // under.
  EXPECT_EQ(log_count("keyforge-srv", "") + log_count("keyforge-sss", ""), lines) << world_.logs();
  // The service goes on.
  EXPECT_EQ(call(Req(KEYFORGE_CMD_HASH).words({1, 0})).payload.size(), 32u);
}

INSTANTIATE_TEST_SUITE_P(Rows, MalformedRequests, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<Malformed>& row) {
                           // Uses the row's name instead of its index, so a failing test points to
                           // its row even after rows are added or moved.
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace qkf_test
