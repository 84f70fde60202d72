// One real use of every library the project links, so a broken install fails here first.
#include <gtest/gtest.h>
#include <kissfft/kiss_fftr.h>
#include <libusb-1.0/libusb.h>
#include <openssl/evp.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "lite_check.pb.h"
#include "nanopb_check.pb.h"
#include "testsupport/vectors.h"

namespace {

using testsupport::Bytes;

// Encrypts with AES-256-GCM and returns the ciphertext. The key must be 32 bytes; the size of tag
// on entry sets how many tag bytes are fetched into it.
Bytes gcm_seal(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& pt, Bytes& tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes ct(pt.size());
  int len = 0;
  // The order is fixed: cipher, then IV length, then key and IV, then AAD before plaintext, and
  // the tag only after the final call. The chain stops at the first failure, and the context is
  // freed before that is reported.
  bool ok =
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
      (pt.empty() || EVP_EncryptUpdate(ctx, ct.data(), &len, pt.data(), static_cast<int>(pt.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx, ct.data() + (pt.empty() ? 0 : len), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return ct;
}

TEST(Dependencies, OpenSslAesGcmMatchesNistVector) {
  auto blocks = testsupport::read_vector_file("ciphers/AES/GCM/gcmEncryptExtIV256.rsp");
  // The first vector of the 96-bit-IV, 128-bit-plaintext, 128-bit-AAD, 128-bit-tag section.
  bool found = false;
  for (auto& v : blocks) {
    const auto& s = v.section();
    // at() throws when a header is absent, so a file with other section names fails the test
    // instead of being skipped through.
    if (s.at("IVlen") != "96" || s.at("PTlen") != "128" || s.at("AADlen") != "128" || s.at("Taglen") != "128")
      continue;
    // The value is not needed, but an untaken Count would fail the unconsumed() check below.
    v.take("Count");
    Bytes key = v.take_hex("Key"), iv = v.take_hex("IV"), pt = v.take_hex("PT");
    Bytes aad = v.take_hex("AAD"), want_ct = v.take_hex("CT"), want_tag = v.take_hex("Tag");
    EXPECT_TRUE(v.unconsumed().empty());
    Bytes tag(16);
    EXPECT_EQ(testsupport::to_hex(gcm_seal(key, iv, aad, pt, tag)), testsupport::to_hex(want_ct));
    EXPECT_EQ(testsupport::to_hex(tag), testsupport::to_hex(want_tag));
    found = true;
    break;
  }
  // Without this check, a file with no matching section would pass with nothing compared.
  EXPECT_TRUE(found);
}

TEST(Dependencies, ProtobufLiteRoundTrip) {
  depcheck::Envelope in;
  in.set_id(300);
  // The explicit length is needed because a plain C string would end at the leading zero byte.
  in.set_payload(std::string("\x00\x01\xff", 3));
  in.add_tags("a");
  std::string wire = in.SerializeAsString();
  // id 300 is varint ac 02 behind tag 08.
  ASSERT_GE(wire.size(), 3u);
  // 300 is 2 * 128 + 44, so the low seven bits, 0x2c, go first with the continuation bit set
  // (0xac), and the 2 follows.
  EXPECT_EQ(wire.substr(0, 3), std::string("\x08\xac\x02", 3));
  depcheck::Envelope out;
  ASSERT_TRUE(out.ParseFromArray(wire.data(), static_cast<int>(wire.size())));
  EXPECT_EQ(out.id(), 300u);
  EXPECT_EQ(out.payload(), in.payload());
  ASSERT_EQ(out.tags_size(), 1);
}

TEST(Dependencies, NanopbRoundTrip) {
  Reading in = Reading_init_zero;
  in.sensor = 7;
  // nanopb encodes an optional field only when its has_ flag is set; assigning level alone would
  // leave it out.
  in.has_level = true;
  in.level = 1.5f;
  in.samples_count = 2;
  in.samples[0] = 1;
  in.samples[1] = 0xdeadbeef;
  size_t size = 0;
  // This pass only measures, so the buffer is exactly as long as the message and the encoder must
  // fill it.
  ASSERT_TRUE(pb_get_encoded_size(&size, Reading_fields, &in));
  std::vector<uint8_t> buf(size);
  pb_ostream_t os = pb_ostream_from_buffer(buf.data(), buf.size());
  ASSERT_TRUE(pb_encode(&os, Reading_fields, &in));
  EXPECT_EQ(os.bytes_written, size);
  // Packed fixed32: tag 0x1a, length 8.
  EXPECT_EQ(buf[0], 0x08);
  EXPECT_EQ(buf[1], 7);

  Reading out = Reading_init_zero;
  pb_istream_t is = pb_istream_from_buffer(buf.data(), buf.size());
  ASSERT_TRUE(pb_decode(&is, Reading_fields, &out));
  EXPECT_EQ(out.sensor, 7u);
  EXPECT_FLOAT_EQ(out.level, 1.5f);
  ASSERT_EQ(out.samples_count, 2u);
  EXPECT_EQ(out.samples[1], 0xdeadbeefu);
}

TEST(Dependencies, KissFftRealTransformFindsSinePeak) {
  // 372 samples hold exactly 31 periods of 12 samples each, so the sine falls into a single bin
  // instead of leaking into its neighbours. The real transform also needs an even number of
  // points.
  constexpr int kPoints = 372;
  constexpr int kBin = 31;
  kiss_fftr_cfg cfg = kiss_fftr_alloc(kPoints, 0, nullptr, nullptr);
  ASSERT_NE(cfg, nullptr);
  std::vector<kiss_fft_scalar> in(kPoints);
  for (int i = 0; i < kPoints; ++i)
    in[i] = static_cast<float>(std::sin(2 * std::numbers::pi * kBin * i / kPoints));
  // The spectrum of real input is symmetric, so bins 0 to 186 carry all of it.
  std::vector<kiss_fft_cpx> out(kPoints / 2 + 1);
  kiss_fftr(cfg, in.data(), out.data());
  int peak = 0;
  double best = 0;
  for (int k = 0; k < static_cast<int>(out.size()); ++k) {
    double mag = std::hypot(out[k].r, out[k].i);
    if (mag > best) {
      best = mag;
      peak = k;
    }
  }
  kiss_fftr_free(cfg);
  EXPECT_EQ(peak, kBin);
  // A sine of amplitude 1 on a whole bin has magnitude N / 2, here 186, and the tolerance is 3.72
  // either way.
  EXPECT_NEAR(best, kPoints / 2.0, 0.01 * kPoints);
}

TEST(Dependencies, LibusbInitsWithoutDeviceDiscovery) {
  // Set on the null context before libusb_init, the option becomes the default for contexts
  // created afterwards.
  ASSERT_EQ(libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY), LIBUSB_SUCCESS);
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), LIBUSB_SUCCESS);
  libusb_device** list = nullptr;
  // With discovery off the context knows no device.
  EXPECT_EQ(libusb_get_device_list(ctx, &list), 0);
  // The list, with its device references, is released before the context it came from.
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
}

}  // namespace
