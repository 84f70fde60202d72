// Stubs of the Brenn chip's verified-boot and keystore apps.

#include "brenn/app_clients.h"

#include <openssl/crypto.h>

#include <vector>

namespace {

// Requests and replies may carry keys: their buffers are wiped before release.
struct WipedBytes {
  std::vector<uint8_t> bytes;
  explicit WipedBytes(size_t n) : bytes(n) {}
  // Wipes the capacity, not the size: CallApp cuts the reply vector to the length received, which
  // can leave reply bytes beyond its end.
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.capacity()); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
};

// Null until the first Get, and again after ForgetForTesting.
KorrinClients* g_clients = nullptr;

}  // namespace

uint32_t KorrinAppClient::Call(uint16_t method_id, size_t request_limit, size_t reply_capacity,
                               const google::protobuf::MessageLite& request,
                               google::protobuf::MessageLite* response) {
  const size_t size = request.ByteSizeLong();
  // Checked before anything is allocated or serialized. The limits passed in, 2200 and 3072, also
  // keep the cast to int below in range.
  if (size > request_limit) return kBrennStatusTooLarge;
  WipedBytes request_bytes(size);
  if (!request.SerializeToArray(request_bytes.bytes.data(), static_cast<int>(size)))
    return kBrennStatusSerialization;

  // Sized to the full capacity up front, because CallApp offers the vector's capacity to the chip.
  // It then need not reallocate, which would release a block that the destructor never wipes.
  // Without a response the buffer stays empty and CallApp gets null.
  WipedBytes reply(response ? reply_capacity : 0);
  uint32_t status =
      proxy_->CallApp(app_id_, method_id, request_bytes.bytes, response ? &reply.bytes : nullptr);
  // Returns before Clear, so a failed call leaves the caller's message as it was.
  if (status != kBrennStatusOk || !response) return status;
  response->Clear();
  // Parses only the bytes received, since CallApp has shrunk the vector to that length.
  if (!response->ParseFromArray(reply.bytes.data(), static_cast<int>(reply.bytes.size())))
    return kBrennStatusSerialization;
  return kBrennStatusOk;
}

uint32_t BootsealClient::GetState(const korrin::app::bootseal::GetStateRequest& request,
                                  korrin::app::bootseal::GetStateResponse* response) {
  return Call(kGetState, kRequestLimit, kReplyCapacity, request, response);
}
uint32_t BootsealClient::CarrierUnlock(const korrin::app::bootseal::CarrierUnlockRequest& request,
                                       Response* response) {
  return Call(kCarrierUnlock, kRequestLimit, kReplyCapacity, request, response);
}
uint32_t BootsealClient::CarrierLockTest(const korrin::app::bootseal::CarrierLockTestRequest& request,
                                         Response* response) {
  return Call(kCarrierLockTest, kRequestLimit, kReplyCapacity, request, response);
}
uint32_t BootsealClient::Reset(const korrin::app::bootseal::ResetRequest& request, Response* response) {
  return Call(kReset, kRequestLimit, kReplyCapacity, request, response);
}

// Pastes one name into three places: GenerateKey defines LockholdClient::GenerateKey, taking
// GenerateKeyRequest and sending kGenerateKey, which is 1. A new entry therefore needs its enum
// value and declaration in the class first. Response is the MessageLite base, so the compiler does
// not check that the caller passes the message type matching the method.
#define LOCKHOLD_METHOD(name)                                                                              \
  uint32_t LockholdClient::name(const korrin::app::lockhold::name##Request& request, Response* response) { \
    return Call(k##name, kRequestLimit, kReplyCapacity, request, response);                                \
  }
LOCKHOLD_METHOD(GenerateKey)
LOCKHOLD_METHOD(GetKeyCharacteristics)
LOCKHOLD_METHOD(ImportKey)
LOCKHOLD_METHOD(ExportKey)
LOCKHOLD_METHOD(StartAttestKey)
LOCKHOLD_METHOD(UpgradeKey)
LOCKHOLD_METHOD(DeleteKey)
LOCKHOLD_METHOD(BeginOperation)
LOCKHOLD_METHOD(UpdateOperation)
LOCKHOLD_METHOD(FinishOperation)
LOCKHOLD_METHOD(AbortOperation)
LOCKHOLD_METHOD(ImportWrappedKey)
LOCKHOLD_METHOD(ContinueAttestKey)
LOCKHOLD_METHOD(FinishAttestKey)
LOCKHOLD_METHOD(DeviceLocked)
LOCKHOLD_METHOD(IdentityStartAttestKey)
LOCKHOLD_METHOD(IdentityFinishAttestKey)
LOCKHOLD_METHOD(SaffiStartChannel)
LOCKHOLD_METHOD(SaffiStoreSecret)
LOCKHOLD_METHOD(SaffiReleaseSecret)
LOCKHOLD_METHOD(GenerateWkvKey)
LOCKHOLD_METHOD(GenerateWkvCsr)
#undef LOCKHOLD_METHOD

uint32_t LockholdClient::ProvisionPresharedSecret(
    const korrin::app::lockhold::ProvisionPresharedSecretRequest& request,
    korrin::app::lockhold::ProvisionPresharedSecretResponse* response) {
  // Written out because its response parameter has a concrete message type, which the macro cannot
  // produce.
  return Call(kProvisionPresharedSecret, kRequestLimit, kReplyCapacity, request, response);
}

KorrinClients& KorrinClients::Get() {
  if (!g_clients) {
    g_clients = new KorrinClients;
    // Runs only when the object is made. The pointer is already set and the outcome is not
    // examined here, so later calls skip this branch even if the open failed.
    g_clients->proxy.Open();
  }
  return *g_clients;
}

void KorrinClients::ForgetForTesting() {
  // Invalidates every reference Get has returned, so callers must fetch the object again. Deleting
  // null is harmless when nothing was made yet.
  delete g_clients;
  g_clients = nullptr;
}
