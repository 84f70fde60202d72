// Provisioning of the pre-shared key (PSK) that the security core shares with the Brenn chip.

#define LOG_TAG "boardkeeper-otp-provision-srv"

#include <openssl/crypto.h>

#include "brenn/client.h"
#include "halden/log.h"
#include "image/image_auth_srv.h"
#include "keyforge_client/keyforge_client.h"
#include "otp/otp.h"
#include "otp_srv/otp_srv.h"

namespace {

constexpr size_t kPskSize = QOR_BRENN_PSK_SIZE;
constexpr uint32_t kPskGateBit = 1u << 27;
constexpr uint32_t kRoPskLockBit = 1u << 3;

constexpr uint8_t kBrennPskApp = 0;
constexpr uint32_t kBrennPskMethod = 23;
constexpr uint32_t kBrennStatusUnset = 0xDEADBEEF;

bool provisioning_allowed() {
  // Refuses only when the gate bit is set together with the lock bit of either status word; with
  // the gate bit clear, the lock bits do not matter.
  return !((otp_shadow_read(OTP_SHADOW_PSK_GATE) & kPskGateBit) &&
           ((otp_ro_read(OTP_RO_STATUS1) & kRoPskLockBit) || (otp_ro_read(OTP_RO_STATUS2) & kRoPskLockBit)));
}

// The fused PSK: the word-wise OR of its two copies. False when nothing is fused yet.
bool fused_psk(uint32_t psk[kPskSize / 4]) {
  uint32_t any = 0;
  for (uint32_t i = 0; i < kPskSize / 4; ++i) {
    // A bit missing from one copy is supplied by the other: 0x0F and 0xFF give 0xFF.
    psk[i] = otp_shadow_read(OTP_SHADOW_PSK_COPY1 + i) | otp_shadow_read(OTP_SHADOW_PSK_COPY2 + i);
    any |= psk[i];
  }
  return any != 0;
}

// Hands the PSK to the chip, which answers with the one it holds, into `echo`.
int send_psk(const uint8_t* psk, uint8_t* echo) {
  handle_t chan = halden_connect(BRENN_PROXY_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  if (chan < 0) {
    HALDEN_LOG("Failed (%d) to connect to brennproxy\n", chan);
    HALDEN_LOG("Failed to send PSK key to BRENN (%d)\n", chan);
    return chan;
  }
  uint32_t reply_len = kPskSize;
  // A nonzero start value makes a call that returns without filling in the status count as failed.
  uint32_t status = kBrennStatusUnset;
  int rc = brenn_call(chan, kBrennPskApp, kBrennPskMethod, psk, kPskSize, echo, &reply_len, &status);
  if (rc < 0 || status != 0) {
    HALDEN_LOG("Failed (%d) to make brenn call: kro_res=0x%x\n", rc, status);
    rc = ERR_GENERIC;
  } else if (reply_len != kPskSize) {
    HALDEN_LOG("BRENN reply unexpected len: %d\n", static_cast<int>(reply_len));
    rc = ERR_BAD_LEN;
  }
  halden_close(chan);
  if (rc < 0) HALDEN_LOG("Failed to send PSK key to BRENN (%d)\n", rc);
  return rc;
}

int provision(uint32_t psk_words[kPskSize / 4], uint8_t* echo) {
  if (!provisioning_allowed()) {
    HALDEN_LOG("QOR-BRENN PSK key provision not allowed\n");
    return ERR_NOT_ALLOWED;
  }
  auto* psk = reinterpret_cast<uint8_t*>(psk_words);
  const bool generated = !fused_psk(psk_words);
  if (generated) {
    int rc = keyforge_get_rng_data(keyforge_chan, psk, kPskSize);
    if (rc < 0) {
      HALDEN_LOG("keyforge_get_rng_data() fail! (%d)\n", rc);
      open_keyforge_session();
      return rc;
    }
  }
  int rc = send_psk(psk, echo);
  if (rc < 0) return rc;
  if (CRYPTO_memcmp(echo, psk, kPskSize) != 0) {
    HALDEN_LOG("QOR-BRENN PSK mismatch !\n");
    return ERR_AUTH_FAILED;
  }
  // Success only once both copies hold the key: a key found fused may have been fused into the first
  // copy alone by an earlier provisioning that failed on the second, which is fused now (a blank
  // copy can be; a copy programmed in part stays refused).
  rc = generated ? otp_provision_qor_brenn_pre_shared_key(psk, kPskSize)
                 : otp_complete_qor_brenn_pre_shared_key(psk, kPskSize);
  if (rc < 0) {
    HALDEN_LOG("otp_provision_pre_shared_key() fail! (%d)\n", rc);
    return ERR_GENERIC;
  }
  return NO_ERROR;
}

}  // namespace

// Owns both key buffers, so that the many exits of provision need no clean-up of their own and
// both are cleansed whatever the outcome.
int provision_psk(void) {
  uint32_t psk[kPskSize / 4] = {};
  uint8_t echo[kPskSize] = {};
  int rc = provision(psk, echo);
  OPENSSL_cleanse(psk, sizeof psk);
  OPENSSL_cleanse(echo, sizeof echo);
  return rc;
}
