// KorrinProxy and the app clients against the chip stand-in: statuses 3, 4 and 5, the request
// limits, the reply capacities, every method's ids, and a reply that comes too late.

#include <functional>
#include <string>
#include <vector>

#include "brenn/client.h"
#include "chip_fixture.h"
#include "testsupport/hex.h"

using brenn_chip::Reply;
using testsupport::Bytes;
using testsupport::from_hex;
namespace bootseal = korrin::app::bootseal;
namespace lockhold = korrin::app::lockhold;

namespace {

class Clients : public ChipTest {
 protected:
  void SetUp() override {
    ChipTest::SetUp();
    app.run([&] { proxy.Open(); });
    ASSERT_TRUE(proxy.IsOpen());
  }
  KorrinProxy proxy;
  BootsealClient bootseal{&proxy};
  LockholdClient lockhold{&proxy};
};

TEST_F(Clients, AClosedProxyAnswersFourWithoutTouchingTheChannel) {
  KorrinProxy closed;
  std::vector<uint8_t> reply(640);
  EXPECT_EQ(app.run([&] { return closed.CallApp(1, 0, {}, &reply); }), kBrennStatusTransport);
  EXPECT_TRUE(logged("KorrinProxy: ") && logged("Proxy not open")) << world.logs();
  EXPECT_EQ(reply.size(), 640u);
  app.run([&] { proxy.Close(); });
  EXPECT_FALSE(proxy.IsOpen());
  EXPECT_EQ(app.run([&] { return proxy.CallApp(1, 0, {}, nullptr); }), kBrennStatusTransport);
  EXPECT_TRUE(chip.requests().empty());
}

TEST_F(Clients, TheReplyVectorOffersItsCapacityAndEndsAtTheReplyLength) {
  Bytes answer(17, 0x5a);
  chip.expect({.app_id = 1, .method_id = 0, .reply_capacity = 640}, Reply::answer(answer, 0x22));
  std::vector<uint8_t> reply(640);
  EXPECT_EQ(app.run([&] { return proxy.CallApp(1, 0, {}, &reply); }), 0x22u);
  EXPECT_EQ(reply, answer);

  chip.expect({.reply_capacity = 0}, Reply::answer({}));
  EXPECT_EQ(app.run([&] { return proxy.CallApp(1, 0, {}, nullptr); }), 0u);

  // A failed call keeps the grown vector.
  chip.expect({}, Reply::answer(Bytes(9)));
  std::vector<uint8_t> small(8);
  EXPECT_EQ(app.run([&] { return proxy.CallApp(1, 0, {}, &small); }), kBrennStatusTransport);
  EXPECT_TRUE(logged("brenn_call failed: -32")) << world.logs();
  EXPECT_EQ(small.size(), 8u);
}

TEST_F(Clients, AnAppIdAboveTwoHundredFiftyFiveIsRefusedNotCut) {
  EXPECT_EQ(app.run([&] { return proxy.CallApp(257, 0, {}, nullptr); }), kBrennStatusTransport);
  EXPECT_TRUE(chip.requests().empty()) << "app 257 must not reach app 1";
}

// A request over the client's limit is refused with 3 before anything is sent; unknown fields count.
TEST_F(Clients, RequestLimitsCountTheWholeSerialization) {
  auto reset_of_size = [](size_t total) {
    bootseal::ResetRequest r;
    // 0a <2-byte length> <token>; the token is 12 <2-byte length> <signature>.
    r.mutable_token()->set_signature(std::string(total - 6, 's'));
    EXPECT_EQ(r.ByteSizeLong(), total);
    return r;
  };
  chip.expect({.app_id = 1, .method_id = 11}, Reply::answer({}));
  EXPECT_EQ(app.run([&] { return bootseal.Reset(reset_of_size(2200), nullptr); }), 0u);
  EXPECT_EQ(app.run([&] { return bootseal.Reset(reset_of_size(2201), nullptr); }), kBrennStatusTooLarge);

  auto delete_of_size = [](size_t total) {
    lockhold::DeleteKeyRequest r;
    r.mutable_blob()->set_blob(std::string(total - 6, 'b'));
    EXPECT_EQ(r.ByteSizeLong(), total);
    return r;
  };
  chip.expect({.app_id = 2, .method_id = 7}, Reply::answer({}));
  EXPECT_EQ(app.run([&] { return lockhold.DeleteKey(delete_of_size(3072), nullptr); }), 0u);
  EXPECT_EQ(app.run([&] { return lockhold.DeleteKey(delete_of_size(3073), nullptr); }), kBrennStatusTooLarge);

  lockhold::ProvisionPresharedSecretRequest with_unknown;
  with_unknown.set_preshared_secret(std::string(3000, 'k'));  // 3003 bytes
  chip.expect({.app_id = 2, .method_id = 25}, Reply::answer({}));
  EXPECT_EQ(app.run([&] { return lockhold.ProvisionPresharedSecret(with_unknown, nullptr); }), 0u);
  ASSERT_TRUE(with_unknown.MergeFromString(std::string("\x7a\x44", 2) + std::string(0x44, 'u')));
  EXPECT_EQ(with_unknown.ByteSizeLong(), 3073u);
  EXPECT_EQ(app.run([&] { return lockhold.ProvisionPresharedSecret(with_unknown, nullptr); }),
            kBrennStatusTooLarge);
  EXPECT_EQ(chip.requests().size(), 3u);
  EXPECT_FALSE(logged("Message too large")) << "the stub refuses without a log line";
}

TEST_F(Clients, RepliesUpToTheClientsCapacityAreParsed) {
  struct Case {
    const char* what;
    size_t reply_size;
    uint32_t status;
  } cases[] = {{"640 bytes", 640, 0}, {"641 bytes", 641, kBrennStatusTransport}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    // Field 5 (bytes) filling the reply: 2a <2-byte length> <data>.
    Bytes reply = {0x2a, static_cast<uint8_t>(((t.reply_size - 3) & 0x7f) | 0x80),
                   static_cast<uint8_t>((t.reply_size - 3) >> 7)};
    reply.resize(t.reply_size, 0xee);
    chip.expect({.reply_capacity = 640}, Reply::answer(reply));
    bootseal::GetStateResponse response;
    response.set_production(true);
    EXPECT_EQ(app.run([&] { return bootseal.GetState({}, &response); }), t.status);
    if (t.status == 0) {
      EXPECT_EQ(response.state_digest().size(), t.reply_size - 3);
      EXPECT_FALSE(response.production()) << "the response is cleared before parsing";
    } else {
      EXPECT_TRUE(response.production()) << "a failed call leaves the response untouched";
    }
  }
}

TEST_F(Clients, AppStatusesAndUnparsableRepliesReachTheCaller) {
  struct Case {
    const char* what;
    Reply reply;
    uint32_t status;
  } cases[] = {
      {"app status", Reply::answer(from_hex("0801"), 0x99), 0x99},
      {"truncated varint", Reply::answer(from_hex("0880")), kBrennStatusSerialization},
      {"length past the end", Reply::answer(from_hex("0a0500")), kBrennStatusSerialization},
      {"tag 0", Reply::answer(from_hex("0000")), kBrennStatusSerialization},
      {"wrong wire type is kept aside", Reply::answer(from_hex("1a0101")), 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    chip.expect({}, t.reply);
    lockhold::ProvisionPresharedSecretResponse response;
    response.set_keystore_error(-7);
    EXPECT_EQ(app.run([&] { return lockhold.ProvisionPresharedSecret({}, &response); }), t.status);
    if (t.status == 0x99) {
      EXPECT_EQ(response.keystore_error(), -7);
    }
  }
}

// Every listed method reaches its app under its own method id, with the client's reply capacity.
TEST_F(Clients, EveryMethodCarriesItsAppAndMethodIds) {
  lockhold::ProvisionPresharedSecretResponse any_response;
  using Stub = std::function<uint32_t()>;
  struct Case {
    uint32_t app_id, method_id;
    Stub call;
  };
  auto b = [&](auto method, auto request) -> Stub {
    return [this, method, request, &any_response] { return (bootseal.*method)(request, &any_response); };
  };
  auto l = [&](auto method, auto request) -> Stub {
    return [this, method, request, &any_response] { return (lockhold.*method)(request, &any_response); };
  };
  bootseal::GetStateResponse state;
  std::vector<Case> cases = {
      {1, 0, [&] { return bootseal.GetState({}, &state); }},
      {1, 5, b(&BootsealClient::CarrierUnlock, bootseal::CarrierUnlockRequest{})},
      {1, 10, b(&BootsealClient::CarrierLockTest, bootseal::CarrierLockTestRequest{})},
      {1, 11, b(&BootsealClient::Reset, bootseal::ResetRequest{})},
      {2, 1, l(&LockholdClient::GenerateKey, lockhold::GenerateKeyRequest{})},
      {2, 2, l(&LockholdClient::GetKeyCharacteristics, lockhold::GetKeyCharacteristicsRequest{})},
      {2, 3, l(&LockholdClient::ImportKey, lockhold::ImportKeyRequest{})},
      {2, 4, l(&LockholdClient::ExportKey, lockhold::ExportKeyRequest{})},
      {2, 5, l(&LockholdClient::StartAttestKey, lockhold::StartAttestKeyRequest{})},
      {2, 6, l(&LockholdClient::UpgradeKey, lockhold::UpgradeKeyRequest{})},
      {2, 7, l(&LockholdClient::DeleteKey, lockhold::DeleteKeyRequest{})},
      {2, 10, l(&LockholdClient::BeginOperation, lockhold::BeginOperationRequest{})},
      {2, 11, l(&LockholdClient::UpdateOperation, lockhold::UpdateOperationRequest{})},
      {2, 12, l(&LockholdClient::FinishOperation, lockhold::FinishOperationRequest{})},
      {2, 13, l(&LockholdClient::AbortOperation, lockhold::AbortOperationRequest{})},
      {2, 14, l(&LockholdClient::ImportWrappedKey, lockhold::ImportWrappedKeyRequest{})},
      {2, 25, [&] { return lockhold.ProvisionPresharedSecret({}, &any_response); }},
      {2, 26, l(&LockholdClient::ContinueAttestKey, lockhold::ContinueAttestKeyRequest{})},
      {2, 27, l(&LockholdClient::FinishAttestKey, lockhold::FinishAttestKeyRequest{})},
      {2, 29, l(&LockholdClient::DeviceLocked, lockhold::DeviceLockedRequest{})},
      {2, 32, l(&LockholdClient::IdentityStartAttestKey, lockhold::IdentityStartAttestKeyRequest{})},
      {2, 33, l(&LockholdClient::IdentityFinishAttestKey, lockhold::IdentityFinishAttestKeyRequest{})},
      {2, 35, l(&LockholdClient::SaffiStartChannel, lockhold::SaffiStartChannelRequest{})},
      {2, 36, l(&LockholdClient::SaffiStoreSecret, lockhold::SaffiStoreSecretRequest{})},
      {2, 37, l(&LockholdClient::SaffiReleaseSecret, lockhold::SaffiReleaseSecretRequest{})},
      {2, 39, l(&LockholdClient::GenerateWkvKey, lockhold::GenerateWkvKeyRequest{})},
      {2, 40, l(&LockholdClient::GenerateWkvCsr, lockhold::GenerateWkvCsrRequest{})},
  };
  for (const Case& t : cases) {
    chip.expect({.app_id = t.app_id,
                 .method_id = t.method_id,
                 .reply_capacity = t.app_id == 1 ? 640u : 2048u,
                 .body = Bytes{}},
                Reply::answer({}, 0x40 + t.method_id));
    EXPECT_EQ(app.run(t.call), 0x40 + t.method_id) << "method " << t.method_id;
  }
}

// A reply that comes after its wait ran out is never read as the answer to the next call: the
// proxy drops that channel and the next call goes out on a new one.
TEST_F(Clients, ALateReplyIsNotTakenForTheNextCallsAnswer) {
  chip.expect({.app_id = 1}, Reply::answer({}).after_ms(BRENN_REPLY_TIMEOUT_MS + 5));
  bootseal::GetStateResponse state;
  EXPECT_EQ(app.run([&] { return bootseal.GetState({}, &state); }), kBrennStatusTransport);
  EXPECT_FALSE(proxy.IsOpen());

  chip.expect({.app_id = 2, .method_id = 25}, Reply::answer(from_hex("08ffffffffffffffffff01")));
  lockhold::ProvisionPresharedSecretResponse response;
  EXPECT_EQ(app.run([&] { return lockhold.ProvisionPresharedSecret({}, &response); }), 0u);
  EXPECT_EQ(response.keystore_error(), -1) << "the answer is the keystore's, not the late empty state record";
  EXPECT_TRUE(proxy.IsOpen());
  EXPECT_EQ(chip.connections(), 2u);
}

TEST_F(Clients, AHangUpReconnectsOnceAtTheNextCall) {
  chip.expect({}, Reply::hang_up());
  EXPECT_EQ(app.run([&] { return proxy.CallApp(1, 0, {}, nullptr); }), kBrennStatusTransport);
  world.inject(halden::testing::Fault(halden::testing::Call::connect).port(brenn_chip::kPort).status(ERR_IO));
  EXPECT_EQ(app.run([&] { return proxy.CallApp(1, 0, {}, nullptr); }), kBrennStatusTransport);
  EXPECT_TRUE(logged("Failed to open BRENN Proxy: -20")) << world.logs();
  // The reconnect failed: like a failed first open, it is not tried again.
  EXPECT_EQ(app.run([&] { return proxy.CallApp(1, 0, {}, nullptr); }), kBrennStatusTransport);
  EXPECT_EQ(chip.connections(), 1u);
  EXPECT_EQ(chip.requests().size(), 1u);
}

}  // namespace
