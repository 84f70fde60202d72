#pragma once

// Identities of the secure apps that keyforge serves, one constant per app, shared by every
// allow-list and key slot that names the app. The values are set per product; the services rely
// on the first 8 bytes of each client being distinct.

#include <cstddef>

#include "halden/kernel.h"

extern const uuid_t kAppLoaderUuid;  // the app loader
extern const uuid_t kFaceAuthUuid;   // the face-authentication app
extern const uuid_t kClientCUuid;    // client C
extern const uuid_t kClientDUuid;    // client D
extern const uuid_t kKeystoreUuid;   // the keystore app
extern const uuid_t kRescueUuid;     // the rescue app
extern const uuid_t kTimestampUuid;  // the timestamp app
extern const uuid_t kClientK1Uuid;   // client K1
extern const uuid_t kClientK2Uuid;   // client K2
extern const uuid_t kClientK3Uuid;   // client K3
extern const uuid_t kClientK4Uuid;   // client K4
extern const uuid_t kClientK5Uuid;   // client K5
extern const uuid_t kClientK6Uuid;   // client K6
extern const uuid_t kClientK7Uuid;   // client K7
extern const uuid_t kClientK8Uuid;   // client K8
extern const uuid_t kClientK9Uuid;   // client K9
extern const uuid_t kClientIUuid;    // client I
extern const uuid_t kClientBUuid;    // client B
extern const uuid_t kClientRUuid;    // client R

// The identity with which the AES service redeems opaque key tokens; on no allow-list.
extern const uuid_t kHwaesRedeemerUuid;

struct keyforge_client {
  const char* name;
  const uuid_t* uuid;
};

// Every client app above, in the order declared.
extern const keyforge_client kKeyforgeClients[];
extern const size_t kKeyforgeClientCount;
