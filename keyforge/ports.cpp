/*
 * Builds the constant records that start-up passes to hipc_add_service, one port at a time. Each
 * client array goes through acl_of into an access list, and a port record joins the address of
 * that list to a name, a message size limit, a queue length and the handlers. The records hold
 * pointers to the lists and the lists point to the arrays, so all of them need static storage.
 * Registration order is set by the calls in keyforge_main, not by the order here.
 */
#include "ports.h"

#include "client_uuids.h"
#include "hwaes/hwaes.h"
#include "hwiecs/hwiecs.h"
#include "hwkeybox/hwkeybox.h"
#include "hwrsa/hwrsa.h"

namespace {

// Becomes msg_queue_len of all five ports. It does not limit channels: the start-up tests hold 20
// open on the key port.
constexpr uint32_t kQueueLen = 1;

const uuid_t* const kHwaesClients[] = {&kAppLoaderUuid, &kFaceAuthUuid, &kClientCUuid, &kClientDUuid};
const uuid_t* const kHwkeyClients[] = {&kAppLoaderUuid, &kFaceAuthUuid, &kKeystoreUuid, &kRescueUuid,
                                       &kTimestampUuid, &kClientCUuid,  &kClientK1Uuid, &kClientK2Uuid,
                                       &kClientK3Uuid,  &kClientK4Uuid, &kClientK5Uuid, &kClientK6Uuid,
                                       &kClientK7Uuid,  &kClientK8Uuid, &kClientK9Uuid};
const uuid_t* const kHwiecsClients[] = {&kClientK2Uuid, &kClientIUuid};
const uuid_t* const kHwkeyboxClients[] = {&kKeystoreUuid, &kClientK1Uuid, &kClientBUuid};
const uuid_t* const kHwrsaClients[] = {&kClientDUuid, &kClientRUuid};

// N is deduced from the array, so the count follows any edit of a list: four pointers in
// kHwaesClients give uuid_num 4. The const_cast only fits the field's type; the arrays are const
// and must not be written through it.
template <size_t N>
constexpr hipc_port_acl acl_of(const uuid_t* const (&uuids)[N]) {
  return {IPC_PORT_ALLOW_TA_CONNECT, N, const_cast<const uuid_t**>(uuids), nullptr};
}

const hipc_port_acl kHwaesAcl = acl_of(kHwaesClients);
const hipc_port_acl kHwkeyAcl = acl_of(kHwkeyClients);
const hipc_port_acl kHwiecsAcl = acl_of(kHwiecsClients);
const hipc_port_acl kHwkeyboxAcl = acl_of(kHwkeyboxClients);
const hipc_port_acl kHwrsaAcl = acl_of(kHwrsaClients);

}  // namespace

// Each port is served by its service's handler record.
const keyforge_port kHwaesPort = {{"com.orvik.halden.hwaes", 4096, kQueueLen, &kHwaesAcl, nullptr},
                                  &kHwaesOps};
const keyforge_port kHwkeyPort = {{"com.orvik.halden.hwkey", 2048, kQueueLen, &kHwkeyAcl, nullptr},
                                  &kHwkeyOps};
const keyforge_port kHwiecsPort = {{"com.orvik.halden.hwiecs", 2208, kQueueLen, &kHwiecsAcl, nullptr},
                                   &kHwiecsOps};
const keyforge_port kHwkeyboxPort = {{"com.orvik.halden.hwkeybox", 2208, kQueueLen, &kHwkeyboxAcl, nullptr},
                                     &kHwkeyboxOps};
const keyforge_port kHwrsaPort = {{"com.orvik.halden.hwrsa", 4096, kQueueLen, &kHwrsaAcl, nullptr},
                                  &kHwrsaOps};
