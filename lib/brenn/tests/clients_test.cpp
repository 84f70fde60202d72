// KorrinProxy and the app clients against the chip stand-in: statuses 3, 4 and 5, the request
// limits, the reply capacities, every method in the slot of its id, reserved ids, and a reply
// that comes too late.

#include <cstddef>
#include <cstdint>
#include <cstring>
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
  // The base fixture goes first because the proxy connects to the chip it sets up. The ASSERT
  // stops a test here if there is no channel, so later status 4 results cannot come from a failed
  // first open.
  void SetUp() override {
    ChipTest::SetUp();
    app.run([&] { proxy.Open(); });
    ASSERT_TRUE(proxy.IsOpen());
  }
  KorrinProxy proxy;
  // The stubs keep a pointer to proxy, so proxy has to be declared before them: members are built
  // in declaration order and destroyed in reverse.
  BootsealClient bootseal{&proxy};
  LockholdClient lockhold{&proxy};
};

// Covers two ways of being closed: never opened, and opened then closed by hand. In neither case
// does CallApp open a channel itself, unlike after a dropped channel, where the next call
// reconnects.
TEST_F(Clients, AClosedProxyAnswersFourWithoutTouchingTheChannel) {
  KorrinProxy closed;
  std::vector<uint8_t> reply(640);
  EXPECT_EQ(app.run([&] { return closed.CallApp(1, 0, {}, &reply); }), kBrennStatusTransport);
  EXPECT_TRUE(logged("KorrinProxy", "Proxy not open\n")) << world.logs();
  // The refused call leaves the caller's vector at the size it offered, so a caller must look at
  // the status before reading the reply.
  EXPECT_EQ(reply.size(), 640u);
  app.run([&] { proxy.Close(); });
  EXPECT_FALSE(proxy.IsOpen());
  EXPECT_EQ(app.run([&] { return proxy.CallApp(1, 0, {}, nullptr); }), kBrennStatusTransport);
  EXPECT_TRUE(chip.requests().empty());
}

// The vector's size on entry is the capacity sent to the chip, and on success it is cut to the
// reply's length: 640 offered, 17 answered, 17 left. The app's status 0x22 comes back unchanged
// next to the data.
TEST_F(Clients, TheReplyVectorOffersItsCapacityAndEndsAtTheReplyLength) {
  Bytes answer(17, 0x5a);
  chip.expect({.app_id = 1, .method_id = 0, .reply_capacity = 640}, Reply::answer(answer, 0x22));
  std::vector<uint8_t> reply(640);
  EXPECT_EQ(app.run([&] { return proxy.CallApp(1, 0, {}, &reply); }), 0x22u);
  EXPECT_EQ(reply, answer);

  // A null reply pointer is announced as capacity 0, so an answer without data still succeeds.
  chip.expect({.reply_capacity = 0}, Reply::answer({}));
  EXPECT_EQ(app.run([&] { return proxy.CallApp(1, 0, {}, nullptr); }), 0u);

  // A failed call keeps the grown vector.
  chip.expect({}, Reply::answer(Bytes(9)));
  // One byte too many: 8 bytes are offered and 9 answered. The transport reports -32, which shows
  // up only in the log; the caller sees status 4.
  std::vector<uint8_t> small(8);
  EXPECT_EQ(app.run([&] { return proxy.CallApp(1, 0, {}, &small); }), kBrennStatusTransport);
  EXPECT_TRUE(logged("KorrinProxy", "brenn_call failed: -32\n")) << world.logs();
  EXPECT_EQ(small.size(), 8u);
}

// 257 is 0x101, and its low byte is 1. Narrowing the id to eight bits before checking it would
// deliver the call to app 1.
TEST_F(Clients, AnAppIdAboveTwoHundredFiftyFiveIsRefusedNotCut) {
  EXPECT_EQ(app.run([&] { return proxy.CallApp(257, 0, {}, nullptr); }), kBrennStatusTransport);
  EXPECT_TRUE(chip.requests().empty()) << "app 257 must not reach app 1";
}

// A request over the client's limit is refused with 3 before anything is sent; unknown fields count.
TEST_F(Clients, RequestLimitsCountTheWholeSerialization) {
  // Builds a request of exactly `total` bytes. Each of the two nested headers takes 3 bytes, hence
  // total - 6: for 2200 the signature is 2194, the token 2197 and the request 2200. This holds
  // while both lengths need a two-byte varint, 128 to 16383, and the size check inside catches a
  // total outside that range.
  auto reset_of_size = [](size_t total) {
    bootseal::ResetRequest r;
    // 0a <2-byte length> <token>; the token is 12 <2-byte length> <signature>.
    r.mutable_token()->set_signature(std::string(total - 6, 's'));
    EXPECT_EQ(r.ByteSizeLong(), total);
    return r;
  };
  chip.expect({.app_id = 1, .method_id = 11}, Reply::answer({}));
  EXPECT_EQ(app.run([&] { return bootseal.Reset(reset_of_size(2200), nullptr); }), 0u);
  // One byte over the limit. No expectation is queued, since the request must not leave the stub.
  EXPECT_EQ(app.run([&] { return bootseal.Reset(reset_of_size(2201), nullptr); }), kBrennStatusTooLarge);

  // Same nesting as above with lockhold's larger limit: a 3066-byte blob gives a 3069-byte inner
  // message and a 3072-byte request.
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
  // Appends a field the message type does not know: tag 0x7a (field 15, length-delimited), length
  // 0x44 = 68, then 68 bytes, 70 in all. Merging keeps the secret already set, so 3003 + 70 =
  // 3073, one over the limit. A limit that counted just the known fields would let this through.
  ASSERT_TRUE(with_unknown.MergeFromString(std::string("\x7a\x44", 2) + std::string(0x44, 'u')));
  EXPECT_EQ(with_unknown.ByteSizeLong(), 3073u);
  EXPECT_EQ(app.run([&] { return lockhold.ProvisionPresharedSecret(with_unknown, nullptr); }),
            kBrennStatusTooLarge);
  // Six calls were made and the three within their limits arrived.
  EXPECT_EQ(chip.requests().size(), 3u);
  EXPECT_FALSE(logged("KorrinProxy", "Message too large")) << "the stub refuses without a log line";
}

// Checks both sides of the 640-byte reply capacity of the bootseal client. The outcome is read
// from the status and from whether the response object was changed.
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
    // Pads the field so that it ends exactly with the reply. For 640 the data length is 637 = 4 *
    // 128 + 125, encoded as fd 04; for 641 it is 638, encoded as fe 04. The 641-byte reply is well
    // formed too, so its size is the one reason it fails.
    reply.resize(t.reply_size, 0xee);
    chip.expect({.reply_capacity = 640}, Reply::answer(reply));
    bootseal::GetStateResponse response;
    // A marker set before the call: the reply does not carry this field, so it turns false if the
    // response is cleared and stays true if it is not touched.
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
  // The malformed replies each break at a different point: 08 80 ends inside a varint whose
  // continuation bit is set, 0a 05 00 promises five bytes and holds one, and 00 00 has field
  // number 0, which protobuf forbids. 1a 01 01 is a complete length-delimited field 3, so parsing
  // succeeds and the call returns 0.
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
    // The reply 08 01 is a valid message that would set keystore_error to 1. The -7 surviving
    // shows that a nonzero app status returns before the reply is parsed.
    if (t.status == 0x99) {
      EXPECT_EQ(response.keystore_error(), -7);
    }
  }
}

// The method in virtual-table slot `slot` of an object, as a pointer to member of type `Method`.
// Itanium C++ ABI on x86-64: a pointer to a virtual member function holds 1 + the slot's byte
// offset in the table and a zero adjustment.
template <class Method>
Method SlotMethod(size_t slot) {
  static_assert(sizeof(void*) == 8, "the layout below is x86-64's");
  const struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } repr = {1 + slot * sizeof(void*), 0};
  static_assert(sizeof(Method) == sizeof repr);
  Method method;
  // The bytes are copied because the language has no cast from an integer pair to a pointer to
  // member. For slot 13, `ptr` is 1 + 13 * 8 = 105. Nothing checks that Method fits the function
  // in that slot, so the caller must name a matching signature.
  std::memcpy(&method, &repr, sizeof method);
  return method;
}

// Slots 0 and 1 hold the two destructors; the method of id n sits in slot 2 + n.
template <class Client, class Request, class Response>
uint32_t CallMethodSlot(Client& client, uint16_t method_id, Response* response) {
  using Method = uint32_t (Client::*)(const Request&, Response*);
  // Id 11 is called through slot 13. The request is default-constructed and serializes to no
  // bytes, which is why the live-method test can expect an empty body.
  return (client.*SlotMethod<Method>(2 + method_id))(Request{}, response);
}

// Every listed method, called through the slot of its id, reaches its app under that id with the
// client's reply capacity.
TEST_F(Clients, EveryLiveMethodAnswersFromTheSlotOfItsId) {
  lockhold::ProvisionPresharedSecretResponse any_response;
  using Message = google::protobuf::MessageLite;
  using Stub = std::function<uint32_t(uint16_t)>;
  struct Case {
    uint32_t app_id;
    uint16_t method_id;
    Stub call;
  };
  // The request argument serves only to name a type through decltype; the stub creates its own
  // empty request for the call. any_response is captured by reference and has to outlive the table
  // of cases.
  auto b = [&](auto request) -> Stub {
    return [this, &any_response](uint16_t id) {
      return CallMethodSlot<BootsealClient, decltype(request), Message>(bootseal, id, &any_response);
    };
  };
  auto l = [&](auto request) -> Stub {
    return [this, &any_response](uint16_t id) {
      return CallMethodSlot<LockholdClient, decltype(request), Message>(lockhold, id, &any_response);
    };
  };
  // These two methods are called with their concrete response types in the pointer to member,
  // while the other stubs pass the response as MessageLite.
  bootseal::GetStateResponse state;
  lockhold::ProvisionPresharedSecretResponse provisioned;
  std::vector<Case> cases = {
      {1, 0,
       [&](uint16_t id) {
         return CallMethodSlot<BootsealClient, bootseal::GetStateRequest>(bootseal, id, &state);
       }},
      {1, 5, b(bootseal::CarrierUnlockRequest{})},
      {1, 10, b(bootseal::CarrierLockTestRequest{})},
      {1, 11, b(bootseal::ResetRequest{})},
      {2, 1, l(lockhold::GenerateKeyRequest{})},
      {2, 2, l(lockhold::GetKeyCharacteristicsRequest{})},
      {2, 3, l(lockhold::ImportKeyRequest{})},
      {2, 4, l(lockhold::ExportKeyRequest{})},
      {2, 5, l(lockhold::StartAttestKeyRequest{})},
      {2, 6, l(lockhold::UpgradeKeyRequest{})},
      {2, 7, l(lockhold::DeleteKeyRequest{})},
      {2, 10, l(lockhold::BeginOperationRequest{})},
      {2, 11, l(lockhold::UpdateOperationRequest{})},
      {2, 12, l(lockhold::FinishOperationRequest{})},
      {2, 13, l(lockhold::AbortOperationRequest{})},
      {2, 14, l(lockhold::ImportWrappedKeyRequest{})},
      {2, 25,
       [&](uint16_t id) {
         return CallMethodSlot<LockholdClient, lockhold::ProvisionPresharedSecretRequest>(lockhold, id,
                                                                                          &provisioned);
       }},
      {2, 26, l(lockhold::ContinueAttestKeyRequest{})},
      {2, 27, l(lockhold::FinishAttestKeyRequest{})},
      {2, 29, l(lockhold::DeviceLockedRequest{})},
      {2, 32, l(lockhold::IdentityStartAttestKeyRequest{})},
      {2, 33, l(lockhold::IdentityFinishAttestKeyRequest{})},
      {2, 35, l(lockhold::SaffiStartChannelRequest{})},
      {2, 36, l(lockhold::SaffiStoreSecretRequest{})},
      {2, 37, l(lockhold::SaffiReleaseSecretRequest{})},
      {2, 39, l(lockhold::GenerateWkvKeyRequest{})},
      {2, 40, l(lockhold::GenerateWkvCsrRequest{})},
  };
  // The status is derived from the id, 0x45 for method 5 and 0x68 for method 40, so a neighbouring
  // slot answering would show up in the status as well as in the expected method id. Being
  // nonzero, it also keeps the empty reply from being parsed.
  for (const Case& t : cases) {
    chip.expect({.app_id = t.app_id,
                 .method_id = t.method_id,
                 .reply_capacity = t.app_id == 1 ? 640u : 2048u,
                 .body = Bytes{}},
                Reply::answer({}, 0x40 + t.method_id));
    EXPECT_EQ(app.run([&] { return t.call(t.method_id); }), 0x40 + t.method_id) << "method " << t.method_id;
  }
}

// Every reserved id keeps its slot: called there it answers "not supported" and sends nothing.
TEST_F(Clients, ReservedSlotsAnswerNotSupportedWithoutSending) {
  using Message = google::protobuf::MessageLite;
  // Together with the ids in the live-method test, these lists cover 0 to 15 for bootseal and 0 to
  // 41 for lockhold without gap or overlap. An id that becomes live has to move from here to that
  // table.
  const std::vector<uint16_t> bootseal_reserved = {1, 2, 3, 4, 6, 7, 8, 9, 12, 13, 14, 15};
  const std::vector<uint16_t> lockhold_reserved = {0,  8,  9,  15, 16, 17, 18, 19, 20, 21,
                                                   22, 23, 24, 28, 30, 31, 34, 38, 41};
  // The last slots are the reserved methods of ids 15 and 41: the tables are no longer.
  using BootsealReserved = uint32_t (BootsealClient::*)(const Message&, Message*);
  using LockholdReserved = uint32_t (LockholdClient::*)(const Message&, Message*);
  // Compares the built pointer with the one the compiler makes for the named method: slot 17 gives
  // 137 and slot 43 gives 345. These are ASSERTs because the loops below call through the same
  // layout, and a shifted table would run the wrong function.
  ASSERT_EQ(SlotMethod<BootsealReserved>(2 + 15), &BootsealClient::Reserved15);
  ASSERT_EQ(SlotMethod<LockholdReserved>(2 + 41), &LockholdClient::Reserved41);

  bootseal::GetStateResponse response;
  response.set_production(true);
  for (uint16_t id : bootseal_reserved) {
    EXPECT_EQ(app.run([&] {
      return CallMethodSlot<BootsealClient, bootseal::GetStateRequest, Message>(bootseal, id, &response);
    }),
              kBrennStatusNotSupported)
        << "bootseal method " << id;
  }
  for (uint16_t id : lockhold_reserved) {
    EXPECT_EQ(app.run([&] {
      return CallMethodSlot<LockholdClient, lockhold::DeleteKeyRequest, Message>(lockhold, id, &response);
    }),
              kBrennStatusNotSupported)
        << "lockhold method " << id;
  }
  EXPECT_TRUE(chip.requests().empty());
  EXPECT_TRUE(response.production()) << "a reserved method leaves the response alone";
}

// The proxy's operations in their slot order; the two last report true whatever they are given.
TEST_F(Clients, TheProxysOperationsSitInTheirSlots) {
  // A second proxy beside the fixture's open one, so that the closed state before Open can be seen
  // as well.
  KorrinProxy fresh;
  // Counting starts at 2, after the two destructor slots. Inserting or reordering a virtual
  // operation in KorrinProxy shifts these numbers and breaks callers that rely on the table
  // layout.
  const auto open = SlotMethod<void (KorrinProxy::*)()>(2);
  const auto close = SlotMethod<void (KorrinProxy::*)()>(3);
  const auto is_open = SlotMethod<bool (KorrinProxy::*)() const>(4);
  const auto call_app = SlotMethod<uint32_t (KorrinProxy::*)(uint32_t, uint16_t, const std::vector<uint8_t>&,
                                                             std::vector<uint8_t>*)>(5);
  const auto reserved1 = SlotMethod<bool (KorrinProxy::*)(uint32_t)>(6);
  const auto reserved2 = SlotMethod<bool (KorrinProxy::*)(uint32_t)>(7);

  EXPECT_FALSE((fresh.*is_open)());
  app.run([&] { (fresh.*open)(); });
  EXPECT_TRUE((fresh.*is_open)());
  // Id 9 is reserved in LockholdClient, yet the proxy forwards it with its body: reserved ids are
  // refused by the stubs, not by CallApp.
  chip.expect({.app_id = 2, .method_id = 9, .body = from_hex("0102")}, Reply::answer({}, 0x31));
  EXPECT_EQ(app.run([&] { return (fresh.*call_app)(2, 9, from_hex("0102"), nullptr); }), 0x31u);
  app.run([&] { (fresh.*close)(); });
  EXPECT_FALSE((fresh.*is_open)());
  for (uint32_t value : {0u, 1u, 0xFFFFFFFFu}) {
    EXPECT_TRUE((fresh.*reserved1)(value));
    EXPECT_TRUE((fresh.*reserved2)(value));
  }
  EXPECT_EQ(chip.requests().size(), 1u);
}

// A reply that comes after its wait ran out is never read as the answer to the next call: the
// proxy drops that channel and the next call goes out on a new one.
TEST_F(Clients, ALateReplyIsNotTakenForTheNextCallsAnswer) {
  // The answer is due 5 ms after the wait ends, so the first call times out while its reply is
  // still to come.
  chip.expect({.app_id = 1}, Reply::answer({}).after_ms(BRENN_REPLY_TIMEOUT_MS + 5));
  bootseal::GetStateResponse state;
  EXPECT_EQ(app.run([&] { return bootseal.GetState({}, &state); }), kBrennStatusTransport);
  EXPECT_FALSE(proxy.IsOpen());

  // Ten varint bytes encode -1, as protobuf sign-extends a negative int32 to 64 bits. The late
  // reply is empty and would parse to error 0, so -1 can come only from this answer.
  chip.expect({.app_id = 2, .method_id = 25}, Reply::answer(from_hex("08ffffffffffffffffff01")));
  lockhold::ProvisionPresharedSecretResponse response;
  EXPECT_EQ(app.run([&] { return lockhold.ProvisionPresharedSecret({}, &response); }), 0u);
  EXPECT_EQ(response.keystore_error(), -1) << "the answer is the keystore's, not the late empty state record";
  EXPECT_TRUE(proxy.IsOpen());
  // One connection from SetUp and one made by the second call.
  EXPECT_EQ(chip.connections(), 2u);
}

// Follows the proxy through three calls: the first loses its channel, the second tries to
// reconnect and meets the injected connect error, and the third is refused without a new attempt.
// The totals at the end confirm it: one connection, from SetUp, and one request, from the first
// call.
TEST_F(Clients, AHangUpReconnectsOnceAtTheNextCall) {
  chip.expect({}, Reply::hang_up());
  EXPECT_EQ(app.run([&] { return proxy.CallApp(1, 0, {}, nullptr); }), kBrennStatusTransport);
  world.inject(halden::testing::Fault(halden::testing::Call::connect).port(brenn_chip::kPort).status(ERR_IO));
  EXPECT_EQ(app.run([&] { return proxy.CallApp(1, 0, {}, nullptr); }), kBrennStatusTransport);
  EXPECT_TRUE(logged("KorrinProxy", "Failed to open BRENN Proxy: -20\n")) << world.logs();
  // The reconnect failed: like a failed first open, it is not tried again.
  EXPECT_EQ(app.run([&] { return proxy.CallApp(1, 0, {}, nullptr); }), kBrennStatusTransport);
  EXPECT_EQ(chip.connections(), 1u);
  EXPECT_EQ(chip.requests().size(), 1u);
}

}  // namespace
