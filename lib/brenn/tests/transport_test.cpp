// brenn_call against the chip stand-in: framing, limits, every failure and the reply time-out.

#include <cstring>
#include <vector>

#include "brenn/client.h"
#include "chip_fixture.h"
#include "testsupport/hex.h"

using brenn_chip::Reply;
using testsupport::Bytes;
using testsupport::from_hex;

namespace {

// A recognizable start value for the status, so a test can tell that a failed call left it alone.
constexpr uint32_t kPreset = 0xDEADBEEF;

// Everything one call hands back. The tests compare these with the values call() put in beforehand
// to see what was written.
struct Outcome {
  int32_t rc = 0;
  uint32_t reply_len = 0;
  uint32_t status = kPreset;
  bool out_of_sync = false;
  Bytes reply;
};

class Transport : public ChipTest {
 protected:
  // Runs one call as the test app and gathers its results. The capacity sets both the size of the
  // buffer and the limit passed in, so the two cannot disagree.
  Outcome call(handle_t chan, uint8_t app_id, uint32_t method, const Bytes& req, uint32_t capacity) {
    Outcome o;
    // The fill byte makes buffer space that the call did not write stand out when the reply is
    // compared.
    o.reply.assign(capacity, 0xA5);
    // The length works both ways: it carries the capacity in and, after success, the number of
    // reply bytes out.
    o.reply_len = capacity;
    o.rc = app.run([&] {
      // Empty requests and zero capacities are passed as null pointers, so these tests also cover
      // calls without any buffer.
      return brenn_call_checked(chan, app_id, method, req.empty() ? nullptr : req.data(),
                                static_cast<uint32_t>(req.size()), capacity ? o.reply.data() : nullptr,
                                &o.reply_len, &o.status, &o.out_of_sync);
    });
    return o;
  }
};

// A reply is a 12-byte header, made of a first word, the proxy result and the app status, followed
// by the body. Fewer than 8 bytes or more than capacity + 12 is a length error. A negative proxy
// result comes next, so 8 bytes ending in fb ff ff ff give -5, while 8 to 11 bytes without one are
// malformed.
TEST_F(Transport, RepliesAreCheckedAgainstTheCapacityAndTheHeader) {
  struct Case {
    const char* what;
    uint32_t capacity;
    Reply reply;
    int32_t rc;
    uint32_t reply_len;  // on success
    uint32_t status;     // on success
    const char* log;
  } cases[] = {
      {"capacity 0, header only", 0, Reply::answer({}, 7), 0, 0, 7, nullptr},
      {"capacity 0, one byte too many", 0, Reply::answer({0x01}), ERR_BAD_LEN, 0, 0,
       "Failed (-32) read reply"},
      {"exactly the capacity", 8, Reply::answer(from_hex("0102030405060708")), 0, 8, 0, nullptr},
      {"capacity + 1", 8, Reply::answer(Bytes(9, 1)), ERR_BAD_LEN, 0, 0, "Failed (-32) read reply"},
      {"less than the capacity", 8, Reply::answer(from_hex("0a0b")), 0, 2, 0, nullptr},
      {"7 bytes, not read", 8, Reply::raw(from_hex("00000000000000")), ERR_BAD_LEN, 0, 0,
       "Failed (-32) read reply"},
      {"8 bytes", 8, Reply::raw(from_hex("0000000000000000")), ERR_GENERIC, 0, 0,
       "malformed reply from server"},
      {"11 bytes", 8, Reply::raw(from_hex("0000000000000000000000")), ERR_GENERIC, 0, 0,
       "malformed reply from server"},
      {"8 bytes with a failed proxy result", 8, Reply::raw(from_hex("00000000fbffffff")), -5, 0, 0,
       "server returned: (-5)"},
      {"proxy failure with an app status set", 8, Reply::proxy_failure(-5, 9), -5, 0, 0,
       "server returned: (-5)"},
      {"first word ignored", 8, Reply::answer(from_hex("aa"), 3).first_word(0xFFFFFFFF), 0, 1, 3, nullptr},
      {"a positive proxy result is success", 8, Reply::proxy_failure(2, 6), 0, 0, 6, nullptr},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    // Cleared for each case, so a matching log line cannot come from an earlier one.
    world.clear_logs();
    handle_t chan = connect();
    ASSERT_GT(chan, 0);
    chip.expect({}, t.reply);
    Outcome o = call(chan, 1, 0, {}, t.capacity);
    EXPECT_EQ(o.rc, t.rc);
    // Even a refused reply did arrive, so nothing is left over that a later call could mistake for
    // its own answer.
    EXPECT_FALSE(o.out_of_sync);
    if (t.rc == 0) {
      EXPECT_EQ(o.reply_len, t.reply_len);
      EXPECT_EQ(o.status, t.status);
      Bytes want = t.reply.body;
      // Cuts off the unused fill before comparing: a 2-byte reply in an 8-byte buffer leaves six
      // 0xA5 bytes behind it.
      o.reply.resize(o.reply_len);
      EXPECT_EQ(o.reply, want);
    } else {
      EXPECT_EQ(o.reply_len, t.capacity) << "out-values are written only on success";
      EXPECT_EQ(o.status, kPreset);
    }
    if (t.log) {
      EXPECT_TRUE(logged("brenn-client", t.log)) << world.logs();
    }
    // The channel stays connected and paired: the next call gets its own answer.
    chip.expect({}, Reply::answer(from_hex("77"), 1));
    Outcome next = call(chan, 1, 0, {}, 8);
    EXPECT_EQ(next.rc, 0);
    EXPECT_EQ(next.reply_len, 1u);
    EXPECT_EQ(next.status, 1u);
    app.close(chan);
  }
}

TEST_F(Transport, TheRequestIsTheHeaderThenTheBytes) {
  handle_t chan = connect();
  Bytes body = from_hex("0a03616263");
  // The four bytes of the method number all differ, so a swapped byte order or a truncated number
  // would not match.
  chip.expect({.app_id = 2, .method_id = 0x01020304, .reply_capacity = 2048, .body = body},
              Reply::answer({}));
  EXPECT_EQ(call(chan, 2, 0x01020304, body, 2048).rc, 0);
  chip.expect({.app_id = 255, .method_id = 0, .reply_capacity = 0, .body = Bytes{}}, Reply::answer({}));
  EXPECT_EQ(call(chan, 255, 0, {}, 0).rc, 0);
  std::vector<brenn_chip::Request> seen = chip.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The 16-byte header plus the 5-byte body makes 21 bytes.
  EXPECT_EQ(seen[0].size, 16u + body.size());
  EXPECT_EQ(seen[1].size, 16u) << "an empty request is the header alone";
  EXPECT_EQ(seen[0].word0, 0u);
}

// In these cases the call gives up without having read a reply. One that came later could be taken
// for the answer to the next request, which is why the flag is set here but not for a reply that
// was read and rejected.
TEST_F(Transport, AReplyLostOnTheWayMarksTheChannelOutOfSync) {
  struct Case {
    const char* what;
    Reply reply;
    int32_t rc;
    const char* log;
  } cases[] = {
      {"hang-up", Reply::hang_up(), ERR_GENERIC, "Port wait failed(0) event:4"},
      {"no reply", Reply::never(), ERR_TIMED_OUT, "Port wait failed(-13) event:0"},
      {"reply after the wait", Reply::answer({}).after_ms(BRENN_REPLY_TIMEOUT_MS + 1), ERR_TIMED_OUT,
       "Port wait failed(-13) event:0"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    world.clear_logs();
    handle_t chan = connect();
    chip.expect({}, t.reply);
    Outcome o = call(chan, 1, 0, {}, 8);
    EXPECT_EQ(o.rc, t.rc);
    EXPECT_TRUE(o.out_of_sync);
    EXPECT_EQ(o.status, kPreset);
    EXPECT_TRUE(logged("brenn-client", t.log)) << world.logs();
    app.close(chan);
  }
}

TEST_F(Transport, TheWaitLastsThirtySecondsOfVirtualTime) {
  handle_t chan = connect();
  // One millisecond under the limit must still succeed; the previous test covers one millisecond
  // over it.
  chip.expect({}, Reply::answer(from_hex("01")).after_ms(BRENN_REPLY_TIMEOUT_MS - 1));
  Outcome in_time = call(chan, 1, 0, {}, 8);
  EXPECT_EQ(in_time.rc, 0);
  EXPECT_EQ(in_time.reply_len, 1u);
}

TEST_F(Transport, AFailedSendOrReadIsReported) {
  using halden::testing::Call;
  using halden::testing::Fault;
  struct Case {
    Call call;
    const char* log;
  } cases[] = {{Call::send_msg, "Failed (-20) send request"},
               {Call::get_msg, "Failed (-20) read reply"},
               {Call::read_msg, "Failed (-20) read reply"}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.log);
    world.clear_logs();
    // Removes the previous case's fault before connecting, so it cannot strike the new channel.
    world.clear_faults();
    handle_t chan = connect();
    // When sending fails, no request reaches the chip, so a reply is set up only for the two
    // reading cases.
    if (t.call != Call::send_msg) chip.expect({}, Reply::answer({}));
    // The fault is tied to the app's id, which leaves the chip's own use of the same calls
    // working.
    world.inject(Fault(t.call).status(ERR_IO).app(app.id()));
    Outcome o = call(chan, 1, 0, {}, 8);
    EXPECT_EQ(o.rc, ERR_IO);
    EXPECT_EQ(o.status, kPreset);
    EXPECT_TRUE(logged("brenn-client", t.log)) << world.logs();
    app.close(chan);
  }
}

// capacity + 12 must not wrap around: a capacity near 2^32 takes a 13-byte reply.
TEST_F(Transport, TheCapacityBoundDoesNotWrap) {
  handle_t chan = connect();
  chip.expect({}, Reply::answer(from_hex("42")));
  uint8_t reply[16] = {};
  // 0xFFFFFFF8 + 12 is 2^32 + 4, which in 32 bits would become 4 and refuse the 13-byte message.
  uint32_t reply_len = 0xFFFFFFF8u, status = kPreset;
  // The stand-in's read stops at the message's end, so the small buffer is never overrun.
  int32_t rc = app.run([&] { return brenn_call(chan, 1, 0, nullptr, 0, reply, &reply_len, &status); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(reply_len, 1u);
  EXPECT_EQ(reply[0], 0x42);
}

// The shape of the calls the board manager makes to app 0.
TEST_F(Transport, AppZeroEchoesItsKeyAndAnswersTheJtagQuery) {
  handle_t chan = connect();
  Bytes psk(32);
  // The bytes run from C0 to DF without repeats, so a shifted or shortened echo would show.
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0xC0 + i);
  Outcome echoed = call(chan, 0, 23, psk, 32);
  EXPECT_EQ(echoed.rc, 0);
  EXPECT_EQ(echoed.status, 0u);
  // The buffer is compared untrimmed, which works because the capacity equals the 32 bytes
  // expected back.
  EXPECT_EQ(echoed.reply, psk);

  chip.set_sjtag_allowed(true);
  Outcome allowed = call(chan, 0, 19, {}, 1);
  EXPECT_EQ(allowed.rc, 0);
  EXPECT_EQ(allowed.reply_len, 1u);
  EXPECT_EQ(allowed.reply, Bytes{1});
}

// The channel number 1 is only a filler, since the assertion must end the process before a reply
// is awaited. The pattern accepts any line number, so edits to the client do not break it.
TEST(TransportDeathTest, NullOutPointersAreProgrammingErrors) {
  uint32_t len = 0, status = 0;
  EXPECT_DEATH(brenn_call(1, 1, 0, nullptr, 0, nullptr, nullptr, &status),
               "Assert fail: reply_len \\(.*client.cpp: brenn_call: [0-9]+\\)");
  // The length pointer is valid this time, so the check on the status pointer is the one that
  // fires.
  EXPECT_DEATH(brenn_call(1, 1, 0, nullptr, 0, nullptr, &len, nullptr),
               "Assert fail: call_status \\(.*client.cpp: brenn_call: [0-9]+\\)");
}

}  // namespace
