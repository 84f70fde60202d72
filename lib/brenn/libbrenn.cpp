// Entry calls of the Brenn chip client library.

#define LOG_TAG "libbrenn"

#include <openssl/crypto.h>

#include <string>

#include "brenn/app_clients.h"
#include "brenn/brenn.h"
#include "halden/log.h"

// Sends one request per call to a chip app through the shared clients and folds the outcome into 0
// or -1. A status other than ok means the call itself failed; *out_production is written on
// success alone, so the caller's value survives an error.
extern "C" int brenn_is_production(bool* out_production) {
  korrin::app::bootseal::GetStateRequest request;
  korrin::app::bootseal::GetStateResponse response;
  uint32_t status = KorrinClients::Get().bootseal.GetState(request, &response);
  if (status != kBrennStatusOk) {
    HALDEN_LOG("Failed to access state: %u\n", status);
    return -1;
  }
  *out_production = response.production();
  return 0;
}

extern "C" int brenn_set_kak(const uint8_t* key, size_t key_len) {
  korrin::app::lockhold::ProvisionPresharedSecretRequest request;
  korrin::app::lockhold::ProvisionPresharedSecretResponse response;
  std::string* secret = request.mutable_preshared_secret();
  // With key_len 0 the pointer is not read and the secret stays empty.
  if (key_len) secret->assign(reinterpret_cast<const char*>(key), key_len);
  uint32_t status = KorrinClients::Get().lockhold.ProvisionPresharedSecret(request, &response);
  // Wipes the request's copy before the checks below, so the error returns are covered too.
  OPENSSL_cleanse(secret->data(), secret->size());
  if (status != kBrennStatusOk) {
    HALDEN_LOG("Failed to set KAK (app status): %u\n", status);
    return -1;
  }
  if (response.keystore_error() != 0) {
    HALDEN_LOG("Failed to set KAK (LH error): %d\n", response.keystore_error());
    return -1;
  }
  return 0;
}
