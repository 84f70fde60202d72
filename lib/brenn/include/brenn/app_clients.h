#pragma once

// RPC clients of the Brenn chip's verified-boot app (BootsealClient, app id 1) and keystore app
// (LockholdClient, app id 2), and KorrinClients, the library's one object holding the proxy and both.
//
// Every method serializes its request, calls the chip through KorrinProxy::CallApp and, when the
// caller passes a response message, clears it and parses the reply into it. It returns the app's
// status word (0 = success) or a client-layer status of korrin_proxy.h: kBrennStatusTooLarge for a
// request above the client's limit (nothing is sent), kBrennStatusTransport, or
// kBrennStatusSerialization when the request cannot be serialized or the reply not parsed. On a
// non-zero status the response is left untouched, except after a failed parse. A method id without
// a method keeps its place among the virtual methods and answers kBrennStatusNotSupported.

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>

#include "brenn/korrin_proxy.h"
#include "korrin/app/bootseal/bootseal.pb.h"
#include "korrin/app/lockhold/lockhold.pb.h"

// The stub shared by both clients. Its two fields are the only state of a client; each client's
// request limit and reply capacity are constants of its class.
class KorrinAppClient {
 public:
  virtual ~KorrinAppClient() = default;
  uint32_t app_id() const { return app_id_; }

 protected:
  KorrinAppClient(KorrinProxy* proxy, uint32_t app_id) : proxy_(proxy), app_id_(app_id) {}
  uint32_t Call(uint16_t method_id, size_t request_limit, size_t reply_capacity,
                const google::protobuf::MessageLite& request, google::protobuf::MessageLite* response);

 private:
  KorrinProxy* proxy_;  // not owned
  uint32_t app_id_;
};

// A method id the app client keeps a place for without a method behind it: it sends nothing and
// answers kBrennStatusNotSupported.
#define KORRIN_RESERVED_METHOD(id)                                                \
  virtual uint32_t Reserved##id(const google::protobuf::MessageLite& /*request*/, \
                                google::protobuf::MessageLite* /*response*/) {    \
    return kBrennStatusNotSupported;                                              \
  }

// The virtual methods of both clients follow their method ids, one per id from 0, reserved ids
// included.
class BootsealClient : public KorrinAppClient {
 public:
  static constexpr uint32_t kAppId = 1;
  static constexpr size_t kRequestLimit = 2200;
  static constexpr size_t kReplyCapacity = 640;
  enum Method : uint16_t { kGetState = 0, kCarrierUnlock = 5, kCarrierLockTest = 10, kReset = 11 };

  explicit BootsealClient(KorrinProxy* proxy) : KorrinAppClient(proxy, kAppId) {}

  using Response = google::protobuf::MessageLite;
  virtual uint32_t GetState(const korrin::app::bootseal::GetStateRequest& request,
                            korrin::app::bootseal::GetStateResponse* response);
  KORRIN_RESERVED_METHOD(1)
  KORRIN_RESERVED_METHOD(2)
  KORRIN_RESERVED_METHOD(3)
  KORRIN_RESERVED_METHOD(4)
  virtual uint32_t CarrierUnlock(const korrin::app::bootseal::CarrierUnlockRequest& request,
                                 Response* response);
  KORRIN_RESERVED_METHOD(6)
  KORRIN_RESERVED_METHOD(7)
  KORRIN_RESERVED_METHOD(8)
  KORRIN_RESERVED_METHOD(9)
  virtual uint32_t CarrierLockTest(const korrin::app::bootseal::CarrierLockTestRequest& request,
                                   Response* response);
  virtual uint32_t Reset(const korrin::app::bootseal::ResetRequest& request, Response* response);
  KORRIN_RESERVED_METHOD(12)
  KORRIN_RESERVED_METHOD(13)
  KORRIN_RESERVED_METHOD(14)
  KORRIN_RESERVED_METHOD(15)
};

class LockholdClient : public KorrinAppClient {
 public:
  static constexpr uint32_t kAppId = 2;
  static constexpr size_t kRequestLimit = 3072;
  static constexpr size_t kReplyCapacity = 2048;
  enum Method : uint16_t {
    kGenerateKey = 1,
    kGetKeyCharacteristics = 2,
    kImportKey = 3,
    kExportKey = 4,
    kStartAttestKey = 5,
    kUpgradeKey = 6,
    kDeleteKey = 7,
    kBeginOperation = 10,
    kUpdateOperation = 11,
    kFinishOperation = 12,
    kAbortOperation = 13,
    kImportWrappedKey = 14,
    kProvisionPresharedSecret = 25,
    kContinueAttestKey = 26,
    kFinishAttestKey = 27,
    kDeviceLocked = 29,
    kIdentityStartAttestKey = 32,
    kIdentityFinishAttestKey = 33,
    kSaffiStartChannel = 35,
    kSaffiStoreSecret = 36,
    kSaffiReleaseSecret = 37,
    kGenerateWkvKey = 39,
    kGenerateWkvCsr = 40,
  };

  explicit LockholdClient(KorrinProxy* proxy) : KorrinAppClient(proxy, kAppId) {}

  using Response = google::protobuf::MessageLite;
#define LOCKHOLD_METHOD(name) \
  virtual uint32_t name(const korrin::app::lockhold::name##Request& request, Response* response);
  KORRIN_RESERVED_METHOD(0)
  LOCKHOLD_METHOD(GenerateKey)
  LOCKHOLD_METHOD(GetKeyCharacteristics)
  LOCKHOLD_METHOD(ImportKey)
  LOCKHOLD_METHOD(ExportKey)
  LOCKHOLD_METHOD(StartAttestKey)
  LOCKHOLD_METHOD(UpgradeKey)
  LOCKHOLD_METHOD(DeleteKey)
  KORRIN_RESERVED_METHOD(8)
  KORRIN_RESERVED_METHOD(9)
  LOCKHOLD_METHOD(BeginOperation)
  LOCKHOLD_METHOD(UpdateOperation)
  LOCKHOLD_METHOD(FinishOperation)
  LOCKHOLD_METHOD(AbortOperation)
  LOCKHOLD_METHOD(ImportWrappedKey)
  KORRIN_RESERVED_METHOD(15)
  KORRIN_RESERVED_METHOD(16)
  KORRIN_RESERVED_METHOD(17)
  KORRIN_RESERVED_METHOD(18)
  KORRIN_RESERVED_METHOD(19)
  KORRIN_RESERVED_METHOD(20)
  KORRIN_RESERVED_METHOD(21)
  KORRIN_RESERVED_METHOD(22)
  KORRIN_RESERVED_METHOD(23)
  KORRIN_RESERVED_METHOD(24)
  virtual uint32_t ProvisionPresharedSecret(
      const korrin::app::lockhold::ProvisionPresharedSecretRequest& request,
      korrin::app::lockhold::ProvisionPresharedSecretResponse* response);
  LOCKHOLD_METHOD(ContinueAttestKey)
  LOCKHOLD_METHOD(FinishAttestKey)
  KORRIN_RESERVED_METHOD(28)
  LOCKHOLD_METHOD(DeviceLocked)
  KORRIN_RESERVED_METHOD(30)
  KORRIN_RESERVED_METHOD(31)
  LOCKHOLD_METHOD(IdentityStartAttestKey)
  LOCKHOLD_METHOD(IdentityFinishAttestKey)
  KORRIN_RESERVED_METHOD(34)
  LOCKHOLD_METHOD(SaffiStartChannel)
  LOCKHOLD_METHOD(SaffiStoreSecret)
  LOCKHOLD_METHOD(SaffiReleaseSecret)
  KORRIN_RESERVED_METHOD(38)
  LOCKHOLD_METHOD(GenerateWkvKey)
  LOCKHOLD_METHOD(GenerateWkvCsr)
  KORRIN_RESERVED_METHOD(41)
#undef LOCKHOLD_METHOD
};

#undef KORRIN_RESERVED_METHOD

// The library's single object, made by the first entry call and never freed.
struct KorrinClients {
  KorrinProxy proxy;
  BootsealClient bootseal{&proxy};
  LockholdClient lockhold{&proxy};

  // The object, made on the first call with its proxy opened once; a failed open is kept.
  static KorrinClients& Get();
  // Forgets the object without closing its channel, so that a test's next entry call starts afresh
  // in a new world.
  static void ForgetForTesting();
};
