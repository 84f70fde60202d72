// keyforge on the Halden stand-in with the SSS engine model and the SMC service: the module boots
// and registers its five ports with their allow-lists, the SSS driver runs AES passes down to the
// engine model with the standard results, a client runs AES-GCM under an opaque key from token to
// reply. (IECS cryptograms and keyboxes, whose key exchanges run on the security core, are the
// secure-side scenario's.)

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "crypto/sss/sss.h"
#include "halden/testing.h"
#include "hw/fault.h"
#include "hwaes/hwaes.h"
#include "keyforge_board.h"
#include "scenario.h"
#include "services/hwrng.h"
#include "services/smc.h"
#include "testsupport/hex.h"

using namespace halden::testing;
using namespace keyforge_board;
using testsupport::Bytes;
using testsupport::from_hex;

namespace {

const char* const kPorts[] = {"com.orvik.halden.hwaes", "com.orvik.halden.hwkey", "com.orvik.halden.hwiecs",
                              "com.orvik.halden.hwkeybox", "com.orvik.halden.hwrsa"};

// A client of the app loader's identity (on the AES list) and one of client R's (RSA list only).
const uuid_t kAppLoader = {
    {0x39, 0xed, 0x47, 0x60, 0xcf, 0x9f, 0xf9, 0x6f, 0x0f, 0x09, 0x63, 0xec, 0xe1, 0x66, 0x58, 0xd0}};
const uuid_t kClientR = {
    {0xe2, 0x01, 0xc2, 0x7e, 0x50, 0x92, 0x76, 0xa2, 0x8b, 0x65, 0x62, 0x84, 0x7b, 0x4a, 0x89, 0xaf}};

// NIST GCM test vector (gcmEncryptExtIV256, PTlen 128, AADlen 128).
struct GcmVector {
  Bytes key = from_hex("92e11dcdaa866f5ce790fd24501f92509aacf4cb8b1339d50c9c1240935dd08b");
  Bytes iv = from_hex("ac93a1a6145299bde902f21a");
  Bytes pt = from_hex("2d71bcfa914e4ac045b2aa60955fad24");
  Bytes aad = from_hex("1e0889016f67601c8ebea4943bc23ad6");
  Bytes ct = from_hex("8995ae2e6df3dbf96fac7b7137bae67f");
  Bytes tag = from_hex("eca5aa77d51d4a0a14d9c51e1da474ab");
};

// Sets the key manager's context words of the board and returns the black key that its key
// manager unwraps to the 32-byte `red` key.
std::array<uint8_t, 48> black_key_on(Board& board, const Bytes& red) {
  const uint32_t context[2] = {0x13572468, 0x0badcafe};
  board.km_context.store32(4, context[0]);
  board.km_context.store32(8, context[1]);
  std::array<uint8_t, 32> key{};
  std::memcpy(key.data(), red.data(), key.size());
  return hw::sss::make_black_key(board.hw.km.huk(), context[0], context[1], key);
}

}  // namespace

SIM_SCENARIO(keyforge_boot, "keyforge-boot",
             "keyforge boots on the engine model and registers its five ports") {
  Board board;
  World world;
  world.start_app("smc", smc_service_uuid(), smc_service_main);
  AppId app = world.load_module(module_path("keyforge.so"), "keyforge", uuid_of(0x4b), board.manifest());
  if (!report.check(app != 0, "keyforge module loaded")) {
    return;
  }
  for (const char* port : kPorts) report.check(world.wait_port(port), "port %s registered", port);
  report.check(!world.wait_exit(app, 50).has_value(), "keyforge serves its event loop");

  Client& loader = world.client(kAppLoader);
  handle_t allowed = loader.connect(kPorts[0]);
  report.check(allowed > 0 && !loader.wait_hangup(allowed, 50),
               "the app loader gets a channel to the AES port");
  Client& rsa_client = world.client(kClientR);
  handle_t refused = rsa_client.connect(kPorts[0]);
  report.check((refused < 0 || rsa_client.wait_hangup(refused, 50)) &&
                   world.logs().find("access denied on port com.orvik.halden.hwaes") != std::string::npos,
               "client R (RSA list only) is refused by the AES port");
  if (refused > 0) rsa_client.close(refused);
  loader.close(allowed);
  check_no_leaks(world, report);
}

SIM_SCENARIO(keyforge_aes_pass, "keyforge-aes-pass",
             "the SSS driver runs AES-GCM, with a plain and a black key, through one engine pass each") {
  Board board;
  World world;
  world.start_app("smc", smc_service_uuid(), smc_service_main);
  // The driver runs as an app of its own whose thread only waits; the scenario acts as it.
  AppId app = world.start_app(
      "keyforge-driver", uuid_of(0x4c), [] { return halden_connect("sim.never", IPC_CONNECT_WAIT_FOR_PORT); },
      board.manifest());
  const GcmVector v;
  const Bytes &key = v.key, &iv = v.iv, &pt = v.pt, &aad = v.aad, &ct = v.ct, &tag = v.tag;
  std::array<uint8_t, 48> black = black_key_on(board, key);

  run_as(world, app, [&] {
    report.check(sss_init() == 0, "sss_init maps the engine windows");
    for (uint32_t type : {uint32_t(SSS_KEY_TYPE_USER), uint32_t(SSS_KEY_TYPE_BLACK)}) {
      const uint8_t* k = type == SSS_KEY_TYPE_USER ? key.data() : black.data();
      size_t k_len = type == SSS_KEY_TYPE_USER ? 32 : 48;
      Bytes out(16), tag_out(16);
      uint64_t passes = board.hw.aes.passes();
      int32_t rc = crypto_aes_gcm_enc(tag_out.data(), 16, out.data(), 16, k, k_len, type, iv.data(), 12,
                                      aad.data(), 16, pt.data(), 16);
      const char* kind = type == SSS_KEY_TYPE_USER ? "plain" : "black";
      report.check(rc == 16 && out == ct && tag_out == tag,
                   "%s key: ciphertext and tag match the NIST vector", kind);
      report.check(board.hw.aes.passes() == passes + 1, "%s key: one engine pass", kind);
      report.check(
          board.hw.aes.key_registers() == std::array<uint8_t, 32>{} && !board.hw.aes.holds_internal_key(),
          "%s key: no key left in the AES block", kind);
    }
  });
  report.check(world.resources(app).dma_preparations == 0, "no DMA preparation left");
  report.check(hw::fault_count() == 0, "the hardware saw no misuse");
  world.shutdown();
}

namespace {

// One AES request: the header, the region descriptors and the inputs inside the message.
struct AesCall {
  hwaes_request header{};
  std::vector<hwaes_shm_desc> regions;
  Bytes inputs;

  AesCall(uint32_t mode, bool encrypt, size_t region_count)
      : regions(region_count, hwaes_shm_desc{4096, 0, 0}) {
    header.cmd = HWAES_CMD_AES;
    header.aes.key_type = HWAES_OPAQUE_HANDLE;
    header.aes.mode = mode;
    header.aes.encrypt = encrypt;
    header.aes.num_handles = uint32_t(region_count);
    for (hwaes_data_desc* d : {&header.aes.key, &header.aes.iv, &header.aes.aad, &header.aes.text_in,
                               &header.aes.tag_in, &header.aes.text_out, &header.aes.tag_out})
      *d = {0, 0, HWAES_INVALID_INDEX, 0};
  }
  void in(hwaes_data_desc& d, const Bytes& data) {
    d = {sizeof header + sizeof(hwaes_shm_desc) * regions.size() + inputs.size(), data.size(),
         HWAES_INVALID_INDEX, 0};
    inputs.insert(inputs.end(), data.begin(), data.end());
  }
  Bytes bytes() const {
    Bytes b(reinterpret_cast<const uint8_t*>(&header),
            reinterpret_cast<const uint8_t*>(&header) + sizeof header);
    for (const hwaes_shm_desc& r : regions)
      b.insert(b.end(), reinterpret_cast<const uint8_t*>(&r),
               reinterpret_cast<const uint8_t*>(&r) + sizeof r);
    b.insert(b.end(), inputs.begin(), inputs.end());
    return b;
  }
};

}  // namespace

SIM_SCENARIO(keyforge_aes_road, "keyforge-aes-road",
             "the app loader takes a token from hwkey and runs AES-GCM under its black key through hwaes") {
  // The vector's key is the red key inside the black key that the fuses hold.
  const GcmVector v;
  const Bytes &iv = v.iv, &pt = v.pt, &aad = v.aad, &ct = v.ct, &tag = v.tag;
  Board board;
  std::array<uint8_t, 48> black = black_key_on(board, v.key);
  board.fuse_config.load(0, black.data(), 32);       // words 0-7 of FUSE_SW_CUSTOM_CONFIG_1
  board.fuse_spare.load(16, black.data() + 32, 16);  // ORed with the (zero) words at 80-95

  World world;
  world.start_app("smc", smc_service_uuid(), smc_service_main);
  world.start_app("hwrng", hwrng_service_uuid(), hwrng_service_main);
  AppId app = world.load_module(module_path("keyforge.so"), "keyforge", uuid_of(0x4b), board.manifest());
  if (!report.check(app != 0 && world.wait_port("com.orvik.halden.hwaes"),
                    "keyforge module serves its ports")) {
    return;
  }

  // 1. The token, from the key service.
  Client& loader = world.client(kAppLoader);
  handle_t hwkey = loader.connect("com.orvik.halden.hwkey");
  Bytes slot_request(20, 0);
  const std::string slot = "com.orvik.halden.apploader.encrypt.key.0";
  slot_request.insert(slot_request.end(), slot.begin(), slot.end());
  Received slot_reply = loader.call(hwkey, slot_request);
  Bytes token =
      slot_reply.bytes.size() == 52 ? Bytes(slot_reply.bytes.begin() + 20, slot_reply.bytes.end()) : Bytes();
  report.check(get32(slot_reply.bytes, 8) == 0 && token.size() == 32 && token[31] == 0 &&
                   std::count(token.begin(), token.end(), 0) == 1,
               "the key service issues a 32-byte token (31 non-zero bytes and a NUL)");
  if (token.empty()) return;

  // 2. Encryption with every argument inside the message: the NIST ciphertext and tag.
  handle_t hwaes = loader.connect("com.orvik.halden.hwaes");
  AesCall enc(HWAES_GCM_MODE, true, 0);
  enc.in(enc.header.aes.key, token);
  enc.in(enc.header.aes.iv, iv);
  enc.in(enc.header.aes.aad, aad);
  enc.in(enc.header.aes.text_in, pt);
  enc.header.aes.text_out = {8, 16, HWAES_INVALID_INDEX, 0};
  enc.header.aes.tag_out = {24, 16, HWAES_INVALID_INDEX, 0};
  Received r = loader.call(hwaes, enc.bytes());
  report.check(r.bytes.size() == 40 && get32(r.bytes, 4) == HWAES_NO_ERROR &&
                   Bytes(r.bytes.begin() + 8, r.bytes.begin() + 24) == ct &&
                   Bytes(r.bytes.begin() + 24, r.bytes.end()) == tag,
               "GCM encryption under the token gives the NIST ciphertext and tag in a 40-byte reply");

  // 3. Decryption in shared memory: the token, the ciphertext and the tag in a read-only region,
  // the plaintext into a writable one; then once more with a tampered tag.
  SharedBuffer in = loader.make_memref(4096, MMAP_FLAG_PROT_READ);
  SharedBuffer out = loader.make_memref(4096, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE);
  std::memcpy(in.data, token.data(), 32);
  std::memcpy(in.data + 64, ct.data(), 16);
  std::memcpy(in.data + 128, tag.data(), 16);
  AesCall dec(HWAES_GCM_MODE, false, 2);
  dec.regions[1].write = 1;
  dec.header.aes.key = {0, 32, 0, 0};
  dec.in(dec.header.aes.iv, iv);
  dec.in(dec.header.aes.aad, aad);
  dec.header.aes.text_in = {64, 16, 0, 0};
  dec.header.aes.tag_in = {128, 16, 0, 0};
  dec.header.aes.text_out = {0, 16, 1, 0};
  const handle_t regions[] = {in.handle, out.handle};
  r = loader.call(hwaes, dec.bytes(), regions);
  report.check(
      r.bytes.size() == 8 && get32(r.bytes, 4) == HWAES_NO_ERROR && Bytes(out.data, out.data + 16) == pt,
      "GCM decryption in shared memory writes the plaintext into the client's region");
  in.data[128] ^= 1;
  r = loader.call(hwaes, dec.bytes(), regions);
  report.check(get32(r.bytes, 4) == HWAES_ERR_GENERIC && Bytes(out.data, out.data + 16) == Bytes(16, 0),
               "a tampered tag is refused (HWAES_ERR_GENERIC) and the output region is wiped");
  report.check(
      board.hw.aes.key_registers() == std::array<uint8_t, 32>{} && !board.hw.aes.holds_internal_key(),
      "no key left in the AES block");

  // 4. The token ends with the channel that obtained it.
  loader.close(hwkey);
  world.wait_idle();
  r = loader.call(hwaes, enc.bytes());
  report.check(r.bytes.size() == 8 && get32(r.bytes, 4) == HWAES_ERR_IO,
               "after the key-service channel closes, the token is refused (HWAES_ERR_IO)");

  loader.close(in.handle);
  loader.close(out.handle);
  loader.close(hwaes);
  check_no_leaks(world, report);
}
