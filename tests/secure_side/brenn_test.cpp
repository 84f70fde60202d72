// The one Brenn chip stand-in, reached by both processors: boardkeeper asks it at start-up whether
// secure-JTAG sessions are allowed (LCS 3, secure JTAG configured) and provisions the pre-shared
// key with it; keyforge hands it the keystore's KAK. Each app comes over a channel of its own.

#include "chain_fixture.h"

namespace secure_side {
namespace {

constexpr uint32_t kBoardApp = 0, kKeystoreApp = 2;
constexpr uint32_t kSjtagMethod = 19, kPskMethod = 23, kPresharedSecretMethod = 25;
constexpr uint32_t kProvisionPsk = 83;

const brenn_chip::Request* find(const std::vector<brenn_chip::Request>& requests, uint32_t app,
                                uint32_t method, size_t nth = 0) {
  for (const brenn_chip::Request& r : requests)
    if (r.app_id == app && r.method_id == method && nth-- == 0) return &r;
  return nullptr;
}

TEST_F(Chain, KakAndPskReachTheOneChipEachOverItsOwnChannel) {
  Received kak = side_.call(kKeystoreUuid, kHwkeyPort, keyslot_request("com.orvik.halden.vaultry.kak"));
  ASSERT_EQ(get32(kak.bytes, 8), 0u);
  ASSERT_EQ(side_.mailbox(mailbox_relay::kOtpPort, {.command = kProvisionPsk}).rsp.status, 0u)
      << side_.world.logs();
  // Once fused, the key is read back from the fuses and checked with the chip again.
  ASSERT_EQ(side_.mailbox(mailbox_relay::kOtpPort, {.command = kProvisionPsk}).rsp.status, 0u);

  ASSERT_TRUE(side_.chip.kak().has_value());
  EXPECT_EQ(*side_.chip.kak(), tail(kak.bytes, kHwkeyHeader)) << "the chip holds the keystore's KAK";
  ASSERT_TRUE(side_.chip.psk().has_value());
  EXPECT_NE(*side_.chip.psk(), Bytes(32, 0));

  const std::vector<brenn_chip::Request> requests = side_.chip.requests();
  const brenn_chip::Request* sjtag = find(requests, kBoardApp, kSjtagMethod);
  const brenn_chip::Request* kak_call = find(requests, kKeystoreApp, kPresharedSecretMethod);
  const brenn_chip::Request* psk = find(requests, kBoardApp, kPskMethod);
  const brenn_chip::Request* fused = find(requests, kBoardApp, kPskMethod, 1);
  ASSERT_TRUE(sjtag && kak_call && psk && fused);
  EXPECT_EQ(&requests.front(), sjtag) << "boardkeeper's start-up asked first";
  EXPECT_EQ(psk->body, *side_.chip.psk()) << "the first provisioning's fresh key";
  EXPECT_EQ(fused->body, *side_.chip.psk()) << "the second sends what the fuses hold";
  // keyforge keeps one channel for its life; boardkeeper opens one for each call.
  EXPECT_NE(kak_call->connection, sjtag->connection);
  EXPECT_NE(kak_call->connection, psk->connection);
  EXPECT_NE(psk->connection, sjtag->connection);
  EXPECT_NE(fused->connection, psk->connection);
  const brenn_chip::Request* state = find(requests, 1, 0);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->connection, kak_call->connection);
}

}  // namespace
}  // namespace secure_side
