// The chip stand-in's own answers, seen on the wire by a test client.

#include "services/brenn_chip.h"

#include <gtest/gtest.h>

#include <vector>

#include "halden/testing.h"
#include "testsupport/hex.h"

using brenn_chip::Bytes;
using testsupport::from_hex;
using testsupport::to_hex;

namespace {

// Builds the raw message: a 16-byte header of four little-endian words (0, app, method, reply
// capacity), then the body unchanged. App 2 goes out as 02 00 00 00 in bytes 4 to 7.
Bytes request(uint32_t app, uint32_t method, uint32_t capacity, const Bytes& body = {}) {
  Bytes out;
  for (uint32_t w : {0u, app, method, capacity})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

class BrennChipTest : public ::testing::Test {
 protected:
  // The chip has to be serving before the client connects. A fatal assertion in SetUp keeps the
  // test body from running, so tests can use chan without checking it.
  void SetUp() override {
    chip.start(world);
    chan = client.connect(brenn_chip::kPort);
    ASSERT_GT(chan, 0);
  }
  // The reply's result and status words and its body, as hex.
  std::string call(const Bytes& req) {
    halden::testing::Received r = client.call(chan, req);
    // This status is that of the exchange itself. The chip's own result and status are words
    // inside the returned bytes, so a refusal by the chip still passes here.
    EXPECT_EQ(r.status, 0);
    return to_hex(r.bytes);
  }
  // Declared before the world because members are destroyed in reverse order: the world and the
  // apps in it go first, while the chip they use still exists.
  brenn_chip::BrennChip chip;
  halden::testing::World world;
  halden::testing::Client& client = world.client(halden::testing::uuid_of(0x4b));
  handle_t chan = INVALID_IPC_HANDLE;
};

TEST_F(BrennChipTest, DefaultAnswers) {
  Bytes psk(32, 0x11), other(32, 0x22);
  chip.set_production(brenn_chip::Production::yes);
  chip.set_keystore_error(-1);
  // The rows share one chip and one channel, and their order matters: the key adopted in the
  // fourth row is what the fifth gets back. In a reply the second word holds transport-like errors
  // (feffffff is -2) and the third the chip's status; where either is nonzero, no body follows.
  struct Case {
    const char* what;
    Bytes req;
    std::string reply;
  } cases[] = {
      {"state", request(1, 0, 640),
       "00000000"
       "00000000"
       "00000000"
       "1801"},
      {"keystore error -1", request(2, 25, 2048, from_hex("0a0201020a0103")),
       "00000000"
       "00000000"
       "00000000"
       "08ffffffffffffffffff01"},
      {"a pre-shared secret that does not parse", request(2, 25, 2048, from_hex("0a05")),
       "00000000"
       "00000000"
       "11000000"},
      {"the first key is adopted", request(0, 23, 32, psk), "000000000000000000000000" + to_hex(psk)},
      {"later keys get the one held", request(0, 23, 32, other), "000000000000000000000000" + to_hex(psk)},
      {"a key of another length", request(0, 23, 32, Bytes(31)),
       "00000000"
       "00000000"
       "11000000"},
      {"jtag not allowed", request(0, 19, 1),
       "00000000"
       "00000000"
       "00000000"
       "00"},
      {"a method the app lacks", request(1, 3, 640),
       "00000000"
       "00000000"
       "10000000"},
      {"an app the chip lacks", request(3, 0, 640),
       "00000000"
       "feffffff"
       "00000000"},
      {"a request shorter than its header", from_hex("000000000100"),
       "00000000"
       "e0ffffff"
       "00000000"},
      {"an answer above the capacity", request(0, 23, 31, psk),
       "00000000"
       "f7ffffff"
       "00000000"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(call(t.req), t.reply);
  }
  // The second row's body holds field 1 twice, 0a 02 01 02 and then 0a 01 03, and the later value
  // wins. It is kept although that row was answered with keystore error -1, and the unparsable
  // body after it does not replace it.
  EXPECT_EQ(chip.kak(), from_hex("03")) << "the last field 1 is the key";
  EXPECT_EQ(chip.psk(), psk);
  // Refused requests are recorded too, even the one of six bytes that is shorter than a header.
  EXPECT_EQ(chip.requests().size(), std::size(cases));
  EXPECT_EQ(chip.requests()[1].body, from_hex("0a0201020a0103"));
}

TEST_F(BrennChipTest, ScriptedStepsCheckTheRequestAndAnswerAsTold) {
  // The 7 comes back as the third word, and first_word replaces the leading word, which is 0
  // otherwise; 0x01020304 appears on the wire as 04030201.
  chip.expect({.app_id = 1, .method_id = 0, .reply_capacity = 640, .body = Bytes{}},
              brenn_chip::Reply::answer(from_hex("aa"), 7).first_word(0x01020304));
  // Only the app id is set here, so only that is compared. A raw reply is sent as it stands, with
  // no header words before it.
  chip.expect({.app_id = 2}, brenn_chip::Reply::raw(from_hex("0102")));
  EXPECT_EQ(call(request(1, 0, 640)),
            "04030201"
            "00000000"
            "07000000"
            "aa");
  // The request is for app 1 where the step wants 2. The step is used up and its reply sent all
  // the same; the difference shows only in mismatches(), where requests count from 0.
  EXPECT_EQ(call(request(1, 0, 640)), "0102");
  std::vector<std::string> mismatches = chip.mismatches();
  ASSERT_EQ(mismatches.size(), 1u);
  EXPECT_EQ(mismatches[0], "request 1: app id 1, expected 2");

  chip.expect({}, brenn_chip::Reply::hang_up());
  // Sent without waiting for a reply, since this step produces none; the hang-up is awaited
  // separately.
  ASSERT_GT(client.send(chan, request(1, 0, 640)), 0);
  EXPECT_TRUE(client.wait_hangup(chan));
}

TEST_F(BrennChipTest, ARefusedConnectionIsHungUpAtOnce) {
  call(request(1, 0, 640));  // the fixture's channel is served before connections are refused
  chip.refuse_connections(true);
  handle_t refused = client.connect(brenn_chip::kPort);
  // The connect itself succeeds even when refused; the refusal reaches the client only as a
  // hang-up afterwards.
  ASSERT_GT(refused, 0);
  EXPECT_TRUE(client.wait_hangup(refused));
  EXPECT_EQ(chip.connections(), 1u) << "only the fixture's channel was taken";
}

// keyforge in the secure world and boardkeeper in the security core reach the one proxy port, each
// over its own channel; boardkeeper's calls to app 0 are answered and scripted like any other.
TEST(BrennChipDomains, EachAppOfEitherDomainCallsOverItsOwnChannel) {
  brenn_chip::BrennChip chip;
  halden::testing::World world;
  chip.start(world);
  halden::testing::Client& keyforge = world.client(halden::testing::uuid_of(0x4b));
  halden::testing::Client& boardkeeper =
      world.client(halden::testing::Domain::security_core, halden::testing::uuid_of(0xb0));
  handle_t kf = keyforge.connect(brenn_chip::kPort);
  handle_t bk = boardkeeper.connect(brenn_chip::kPort);
  ASSERT_GT(kf, 0);
  ASSERT_GT(bk, 0);
  ASSERT_TRUE(world.wait_idle());  // the proxy counts a channel after accepting it
  EXPECT_EQ(chip.connections(), 2u);

  const Bytes device_key(32, 0x5a), held(32, 0x77);
  chip.set_sjtag_allowed(true);
  EXPECT_EQ(to_hex(boardkeeper.call(bk, request(0, 23, 32, device_key)).bytes),
            "000000000000000000000000" + to_hex(device_key));
  // No set_production call was made in this test, so the body ends in 00 where DefaultAnswers sees
  // 01.
  EXPECT_EQ(to_hex(keyforge.call(kf, request(1, 0, 640)).bytes), "0000000000000000000000001800");
  EXPECT_EQ(to_hex(boardkeeper.call(bk, request(0, 19, 1)).bytes), "00000000000000000000000001");
  // Each request is recorded with the channel it came on.
  std::vector<brenn_chip::Request> seen = chip.requests();
  ASSERT_EQ(seen.size(), 3u);
  // Connections are numbered from 1 in the order they were made: keyforge connected first and is
  // 1, boardkeeper is 2.
  EXPECT_EQ(seen[0].connection, 2u);
  EXPECT_EQ(seen[1].connection, 1u);
  EXPECT_EQ(seen[2].connection, 2u);

  // A chip that holds another key echoes that one.
  chip.set_psk(held);
  EXPECT_EQ(to_hex(boardkeeper.call(bk, request(0, 23, 32, device_key)).bytes),
            "000000000000000000000000" + to_hex(held));

  // No answer: the caller's 30 s wait ends on virtual time, and the late answer is not lost.
  chip.expect({.app_id = 0, .method_id = 19}, brenn_chip::Reply::answer({1}).after_ms(40000));
  int64_t asked = world.now_ns();
  // The answer is due after 40 s, so a 30 s wait must run out first.
  EXPECT_EQ(boardkeeper.call(bk, request(0, 19, 1), {}, 30000).status, ERR_TIMED_OUT);
  // The clock counts nanoseconds: 30000 ms is 30,000,000,000 ns, which overflows a 32-bit int,
  // hence the LL.
  EXPECT_EQ(world.now_ns() - asked, 30000LL * 1000000);
  // The answer is due 10 s after the timeout, well within this second wait, and arrives on the
  // same channel.
  EXPECT_EQ(boardkeeper.receive(bk, 30000).status, 0);
  EXPECT_TRUE(chip.mismatches().empty());
  keyforge.close(kf);
  boardkeeper.close(bk);
}

}  // namespace
