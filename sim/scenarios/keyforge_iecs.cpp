// keyforge's IECS road on the stand-ins: a secure app seals a message for the device through
// "com.orvik.halden.hwiecs" and opens it again, a changed cryptogram is refused, and a keybox whose
// header the device sealed opens through "com.orvik.halden.hwkeybox". The device key lives behind
// the wkv relay stand-in.

#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "halden/testing.h"
#include "hw/sss/sss_hardware.h"
#include "scenario.h"
#include "services/smc.h"
#include "services/wkv_relay.h"
#include "testsupport/hex.h"

using namespace halden::testing;
using testsupport::Bytes;

namespace {

// Client I (IECS list) and client K1 (keybox list).
const uuid_t kClientI = {{0xa7, 0x24, 0x9e, 0x8c, 0x2c, 0x48, 0x53, 0x4b, 0x83, 0xa7, 0x0e, 0x78, 0x6b, 0x6c, 0x22, 0xd6}};
const uuid_t kClientK1 = {{0xac, 0x38, 0x90, 0x8a, 0xb5, 0x75, 0x32, 0xca, 0x6f, 0x0d, 0xdf, 0x36, 0x6e, 0x3f, 0xa5, 0xe7}};

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
uint32_t get32(const Bytes& b, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && off + i < b.size(); ++i) v |= uint32_t(b[off + i]) << (8 * i);
  return v;
}

// A request of the 160-byte header with both keys absent (the device key), then the payload;
// `length_words` is 1 for the IECS port's u32 length, 2 for the keybox port's u64.
Bytes device_request(uint32_t cmd, const Bytes& payload, int length_words) {
  Bytes b;
  put32(b, cmd);
  b.resize(152, 0);
  put32(b, uint32_t(payload.size()));
  put32(b, length_words == 2 ? uint32_t(uint64_t(payload.size()) >> 32) : 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// AES-256-GCM of the keybox content, no additional data: ciphertext then tag.
Bytes seal_content(const Bytes& key, const Bytes& nonce, const Bytes& content) {
  Bytes out(content.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &n, content.data(), int(content.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + content.size(), &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + content.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? out : Bytes{};
}

struct Board {
  hw::sss::SssHardware hw;
  hw::MemoryDevice km_context{"sss km context", 0x1000};
  hw::MemoryDevice fuse_spare{"fuse ferro spare", 0x1000};
  Manifest manifest() {
    Manifest m;
    m.regions.push_back(IoRegion{24, 0x10000, &hw.engine, nullptr});
    m.regions.push_back(IoRegion{25, 0x1000, &km_context, nullptr});
    m.regions.push_back(IoRegion{23, 0x1000, &fuse_spare, nullptr});
    return m;
  }
};

}  // namespace

SIM_SCENARIO(keyforge_iecs, "keyforge-iecs",
             "a secure app exchanges IECS cryptograms with keyforge and unwraps a keybox, with the device key "
             "behind the wkv relay") {
  Board board;
  World world;
  wkv_relay_script().reset();
  world.start_app("smc", smc_service_uuid(), smc_service_main);
  world.start_app("wkv-relay", wkv_relay_uuid(), wkv_relay_main);
  AppId app = world.load_module(module_path("keyforge.so"), "keyforge", uuid_of(0x4b), board.manifest());
  if (!report.check(app != 0 && world.wait_port("com.orvik.halden.hwkeybox"), "keyforge serves its IECS ports")) {
    report.note("%s", world.logs().c_str());
    return;
  }

  Client& sealer = world.client(kClientI);
  handle_t iecs = sealer.connect("com.orvik.halden.hwiecs");
  const std::string message = "meet at the usual place";
  Received sealed = sealer.call(iecs, device_request(2, Bytes(message.begin(), message.end()), 1));
  Bytes cryptogram = sealed.bytes.size() > 16 ? Bytes(sealed.bytes.begin() + 16, sealed.bytes.end()) : Bytes{};
  report.check(sealed.status == 0 && get32(sealed.bytes, 0) == 3 && get32(sealed.bytes, 4) == 0 &&
                   cryptogram.size() == message.size() + 172,
               "the device seals %zu bytes into a %zu-byte cryptogram", message.size(), cryptogram.size());

  Received opened = sealer.call(iecs, device_request(0, cryptogram, 1));
  report.check(opened.status == 0 && get32(opened.bytes, 4) == 0 && opened.bytes.size() == 16 + message.size() &&
                   std::string(opened.bytes.begin() + 16, opened.bytes.end()) == message,
               "the device opens and verifies its own cryptogram");

  Bytes changed = cryptogram;
  if (!changed.empty()) changed[131] ^= 1;  // the counter is authenticated
  Received refused = sealer.call(iecs, device_request(0, changed, 1));
  report.check(refused.bytes == Bytes{1, 0, 0, 0, 5, 0, 0, 0}, "a changed counter does not authenticate (status 5)");

  // A keybox: its content key sealed by the device for itself, then the content under that key.
  Bytes content_key(32), nonce(12);
  for (size_t i = 0; i < 32; ++i) content_key[i] = uint8_t(0x90 + i);
  for (size_t i = 0; i < 12; ++i) nonce[i] = uint8_t(i * 7);
  const std::string content = "provisioned attestation material";
  Received header = sealer.call(iecs, device_request(2, content_key, 1));
  Bytes keybox = header.bytes.size() == 16 + 204 ? Bytes(header.bytes.begin() + 16, header.bytes.end()) : Bytes{};
  keybox.insert(keybox.end(), nonce.begin(), nonce.end());
  Bytes sealed_content = seal_content(content_key, nonce, Bytes(content.begin(), content.end()));
  keybox.insert(keybox.end(), sealed_content.begin(), sealed_content.end());
  sealer.close(iecs);

  Client& keystore = world.client(kClientK1);
  handle_t kb = keystore.connect("com.orvik.halden.hwkeybox");
  Received unwrapped = keystore.call(kb, device_request(2000, keybox, 2));
  report.check(unwrapped.status == 0 && get32(unwrapped.bytes, 0) == 2001 && get32(unwrapped.bytes, 4) == 0 &&
                   std::string(unwrapped.bytes.begin() + std::min<size_t>(16, unwrapped.bytes.size()),
                               unwrapped.bytes.end()) == content,
               "the keybox opens to its %zu bytes of content", content.size());
  keystore.close(kb);

  size_t exchanges = 0;
  for (const auto& r : wkv_relay_script().requests()) exchanges += get32(r, 0) == 2;
  report.note("%zu key exchanges ran on the security core", exchanges);

  world.wait_idle();
  size_t leaks = 0;
  for (const Leak& leak : world.shutdown()) {
    if (leak.what.find("the peer hung up") != std::string::npos) continue;
    report.note("leak: %s: %s", leak.app.c_str(), leak.what.c_str());
    ++leaks;
  }
  report.check(leaks == 0, "nothing left behind at shutdown");
}
