// The mailbox relay against a small scripted port of the security core that stands in for each of
// boardkeeper's three ports: what reaches the port, the memory shared with it, and the replies the
// relay decodes or refuses.

#include "services/mailbox_relay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "services/service_loop.h"

using halden::testing::Domain;
using halden::testing::SharedBuffer;
using halden::testing::uuid_of;
using mailbox_relay::MailboxRelay;
using mailbox_relay::Reply;
using mailbox_relay::Request;

namespace {

uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
  // Reads past the end give 0, so a truncated message can be decoded without leaving the vector.
  return off + 4 > b.size() ? 0
                            : uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
                                  uint32_t(b[off + 3]) << 24;
}

// Does not grow the vector: the caller must have sized it to at least off + 4 bytes.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

// A port that records each request, maps a memory reference that comes with it (read-only, then
// read-write, as a service would try) and answers {command | bit 31, status 0, 2 values: the
// request's length and 0xC0DE}, or as scripted: a reply of another length, or a hang-up.
class ScriptedPort {
 public:
  // What one request looked like from the port's side. read_only stays empty when no handle came
  // or the read-only mapping failed, and writable_map is also 0 without a handle, so check
  // `handle` first.
  struct Seen {
    std::vector<uint8_t> bytes;
    bool handle = false;
    std::vector<uint8_t> read_only;  // the first 64 bytes through a read-only mapping
    int writable_map = 0;            // what a read-write mapping gave (0: it worked, and 0xAB was written)
  };
  enum class Next { answer, short_reply, hang_up };

  explicit ScriptedPort(const char* port) : port_(port) {}
  // Waits for the port after starting the app, so that a test's first call does not race the
  // port's creation. The app's lambda holds `this`, so this object must outlive the app.
  halden::testing::AppId start(halden::testing::World& world) {
    halden::testing::AppId app = world.start_app(Domain::security_core, port_, uuid_of(0xbb), [this] {
      return services::serve_channels(port_, 64, {.on_message = [this](handle_t c) { return serve(c); }});
    });
    world.wait_port(Domain::security_core, port_);
    return app;
  }
  // Each entry is used up by one message, in the order queued; with none left the port answers
  // normally.
  void script(Next next) {
    std::lock_guard lock(mu_);
    script_.push_back(next);
  }
  // Returns a copy made under the lock, because the port's app may be appending while the test
  // looks.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  bool serve(handle_t chan) {
    Seen s;
    handle_t ref = INVALID_IPC_HANDLE;
    // Nothing is recorded for a message that could not be read, and the channel stays open.
    if (services::read_message(chan, &s.bytes, &ref) != NO_ERROR) return true;
    if (ref > 0) {
      s.handle = true;
      if (void* p = halden_mmap(nullptr, 4096, MMAP_FLAG_PROT_READ, ref); !IS_ERR(p)) {
        s.read_only.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + 64);
        halden_munmap(p, 4096);
      }
      // Tried even after the read-only mapping worked, as the error given here is how the tests
      // see that a page was shared read-only.
      void* w = halden_mmap(nullptr, 4096, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, ref);
      s.writable_map = IS_ERR(w) ? static_cast<int>(PTR_ERR(w)) : 0;
      if (!IS_ERR(w)) {
        // Fills 256 bytes, the size the buffer test asks for, so its last byte at index 255 shows
        // the write came through.
        std::memset(w, 0xAB, 256);
        halden_munmap(w, 4096);
      }
      // The handle that came with the message belongs to the port, which closes it once both
      // mappings are done.
      halden_close(ref);
    }
    Next next = Next::answer;
    {
      // Recorded before the reply goes out, so a test that has its reply finds the request in
      // seen(). A request answered by a hang-up is recorded too. The lock ends before sending.
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      if (!script_.empty()) {
        next = script_.front();
        script_.pop_front();
      }
    }
    if (next == Next::hang_up) return false;
    // One byte short is enough for the relay to refuse the reply; the values written below end at
    // offset 20 and fit either way.
    std::vector<uint8_t> rsp(next == Next::short_reply ? 63 : 64, 0);
    put32(rsp, 0, le32(s.bytes, 4) | mailbox_relay::kReplyFlag);
    put32(rsp, 8, 2);
    put32(rsp, 12, uint32_t(s.bytes.size()));
    put32(rsp, 16, 0xC0DE);
    // A failed send returns false, which makes the serving loop close the channel.
    return services::send_message(chan, rsp.data(), rsp.size()) >= 0;
  }

  // Kept as a pointer, not copied, so the name must outlive the port; the constants passed by the
  // fixture do.
  const char* port_;
  // Guards script_ and seen_, which the test and the port's app both use.
  mutable std::mutex mu_;
  std::deque<Next> script_;
  std::vector<Seen> seen_;
};

class MailboxRelayTest : public ::testing::Test {
 protected:
  // Only the image port's app id is kept, for the test that stops and restarts that app.
  void SetUp() override {
    image_app = image.start(world);
    otp.start(world);
    sjtag.start(world);
  }
  halden::testing::AppId image_app = 0;
  ScriptedPort image{mailbox_relay::kImagePort}, otp{mailbox_relay::kOtpPort},
      sjtag{mailbox_relay::kSjtagPort};
  // Declared after the ports and before the relay. Members are destroyed in reverse, so the relay,
  // which refers to the World's client, goes first, and the ports outlive the World whose apps
  // point at them.
  halden::testing::World world;
  MailboxRelay relay{world, uuid_of(0x3b)};
};

// The last case sends mailbox 7 and a count of 5 with no arguments, which shows that the relay
// passes odd values on instead of correcting them.
TEST_F(MailboxRelayTest, EachPortGetsTheRequestAsTheMailboxGaveItAndTheReplyIsDecoded) {
  struct Case {
    const char* port;
    ScriptedPort* at;
    Request request;
  } cases[] = {
      {mailbox_relay::kImagePort, &image, {.mailbox = 0, .command = 1, .args = {0, 0, 0x1000, 0x8}}},
      {mailbox_relay::kImagePort, &image, {.mailbox = 2, .command = 51, .args = {1}}},
      {mailbox_relay::kOtpPort, &otp, {.mailbox = 1, .command = 84, .args = {0, 0, 4096, 100}}},
      {mailbox_relay::kSjtagPort, &sjtag, {.mailbox = 7, .command = 100, .args = {}, .argc = 5}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.port) + " command " + std::to_string(t.request.command));
    Reply r = relay.call(t.port, t.request);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.answers(t.request.command));
    EXPECT_EQ(r.rsp.status, 0u);
    // The port's two values: the length it received, 64, and its fixed marker.
    EXPECT_EQ(r.values(), (std::vector<uint32_t>{64, 0xC0DE}));
    const std::vector<uint8_t> got = t.at->seen().back().bytes;
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(le32(got, 0), t.request.mailbox);
    EXPECT_EQ(le32(got, 4), t.request.command);
    EXPECT_EQ(le32(got, 8), t.request.argc.value_or(uint32_t(t.request.args.size())));
    // Argument slots the request did not fill must arrive as zero.
    for (uint32_t i = 0; i < mailbox_relay::kArgCount; ++i)
      EXPECT_EQ(le32(got, 12 + 4 * i), i < t.request.args.size() ? t.request.args[i] : 0u)
          << "argument " << i;
  }
  // Two of the four cases go to the image port, so a count of 2 also rules out a message sent
  // twice.
  EXPECT_EQ(image.seen().size(), 2u);
}

// Thirteen arguments of all ones fill the message up to byte 64 (12 + 4 * 13), so a cut or padded
// byte shows. Size 65 exceeds the port's maximum and takes the relay's send_unchecked path.
TEST_F(MailboxRelayTest, MessagesOf59To65BytesReachThePortWhole) {
  for (size_t size : {59u, 60u, 63u, 64u, 65u}) {
    SCOPED_TRACE(size);
    Request request{
        .mailbox = 1, .command = 170, .args = std::vector<uint32_t>(13, 0xFFFFFFFF), .size = size};
    Reply r = relay.call(mailbox_relay::kImagePort, request);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.values()[0], size) << "the port saw every byte";
    const std::vector<uint8_t> got = image.seen().back().bytes;
    ASSERT_EQ(got.size(), size);
    // Argument 11 occupies bytes 56 to 59, so it is whole only from 60 bytes up; at 59 le32 would
    // return 0.
    if (size >= 60) {
      EXPECT_EQ(le32(got, 56), 0xFFFFFFFFu) << "argument 11";
    }
    if (size > 64) {
      EXPECT_EQ(got[64], 0) << "the byte past the request is zero";
    }
  }
}

TEST_F(MailboxRelayTest, HeaderAndDiaryPagesAreReadOnlyForThePortAndBuffersWritable) {
  std::vector<uint8_t> header(4096);
  // Lies beyond the 64 bytes the port records, so it is checked at the end through the relay's own
  // mapping.
  std::memcpy(header.data() + 1024, "NMXF", 4);
  header[0] = 0x5A;
  SharedBuffer page = relay.header_page(header);
  mailbox_relay::DiaryEntry entries[2] = {{{'B', 'L', '2', 0}, 1, 2, {}}, {{'T', 'Z', 'S', 'W'}, 3, 4, {}}};
  entries[1].key_hash.fill(0x11);
  SharedBuffer diary = relay.diary_page(entries);
  SharedBuffer buf = relay.buffer(256);
  ASSERT_NE(page.data, nullptr);
  ASSERT_NE(diary.data, nullptr);
  ASSERT_NE(buf.data, nullptr);

  ASSERT_EQ(
      relay.call(mailbox_relay::kImagePort, {.command = 50, .args = {0, 0, 0, 0}, .memref = page.handle})
          .status,
      0);
  ASSERT_EQ(relay.call(mailbox_relay::kImagePort, {.command = 170, .args = {0, 0, 2}, .memref = diary.handle})
                .status,
            0);
  ASSERT_EQ(relay.call(mailbox_relay::kImagePort, {.command = 53, .args = {0, 0, 256}, .memref = buf.handle})
                .status,
            0);
  std::vector<ScriptedPort::Seen> seen = image.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].handle);
  EXPECT_EQ(seen[0].read_only[0], 0x5A);
  // The page was shared with read protection only, so the port's read-write attempt is refused.
  EXPECT_EQ(seen[0].writable_map, ERR_NOT_ALLOWED);
  EXPECT_EQ(seen[1].writable_map, ERR_NOT_ALLOWED);
  ASSERT_EQ(seen[1].read_only.size(), 64u);
  // The type, then min_version 1 and version 2 as little-endian words.
  const std::vector<uint8_t> entry0 = {'B', 'L', '2', 0, 1, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(seen[1].read_only.begin(), seen[1].read_only.begin() + 12), entry0);
  EXPECT_EQ(std::memcmp(&seen[1].read_only[44], "TZSW", 4), 0) << "entries are 44 bytes apart";
  // Offset 56 is the second entry's start, 44, plus the 12 bytes before its key hash.
  EXPECT_EQ(seen[1].read_only[56], 0x11);
  EXPECT_EQ(seen[2].writable_map, 0);
  EXPECT_EQ(buf.data[255], 0xAB) << "the relay sees what the port wrote";
  EXPECT_EQ(std::memcmp(page.data + 1024, "NMXF", 4), 0);

  relay.release(page);
  // release() already closed the handle, so closing it again finds nothing.
  EXPECT_EQ(relay.client().close(page.handle), ERR_NOT_FOUND) << "released";
}

// The script is used up in order: the first call gets 63 bytes, the second a hang-up, the third a
// normal answer.
TEST_F(MailboxRelayTest, AShortReplyIsRefusedAndAHangUpReopensTheChannel) {
  otp.script(ScriptedPort::Next::short_reply);
  otp.script(ScriptedPort::Next::hang_up);
  Reply short_reply = relay.call(mailbox_relay::kOtpPort, {.command = 80, .args = {}});
  EXPECT_EQ(short_reply.status, ERR_BAD_LEN);
  EXPECT_EQ(short_reply.bytes.size(), 63u);
  // The port read this request before hanging up, so the relay reports the closed channel and does
  // not resend.
  EXPECT_EQ(relay.call(mailbox_relay::kOtpPort, {.command = 80, .args = {}}).status, ERR_CHANNEL_CLOSED);
  Reply again = relay.call(mailbox_relay::kOtpPort, {.command = 81, .args = {}});
  EXPECT_TRUE(again.answers(81));
  // One request per call: a resend after the hang-up would make this 4.
  EXPECT_EQ(otp.seen().size(), 3u);
}

// The port's app ended and came back: the kept channel is dead, and the request goes to the new
// instance instead of failing.
TEST_F(MailboxRelayTest, ARequestAfterThePortRestartedReachesTheNewInstance) {
  // Leaves a kept channel behind; without it the later call would simply connect and never reach
  // the retry.
  ASSERT_TRUE(relay.call(mailbox_relay::kImagePort, {.command = 51, .args = {0}}).answers(51));
  ASSERT_TRUE(world.stop_app(image_app).has_value());
  ASSERT_NE(world.restart_app(image_app), 0u);
  ASSERT_TRUE(world.wait_port(Domain::security_core, mailbox_relay::kImagePort));
  EXPECT_TRUE(relay.call(mailbox_relay::kImagePort, {.command = 52, .args = {}}).answers(52));
  // Both instances of the app record into the same ScriptedPort, so the requests before and after
  // the restart add up to 2.
  EXPECT_EQ(image.seen().size(), 2u);
}

// The secure world's wkv relay sends from its own thread while a test sends from its: each request
// gets its own reply.
TEST_F(MailboxRelayTest, TwoSendersEachGetTheirOwnReplies) {
  constexpr int kRounds = 40;
  // A plain int is enough: the sender alone writes it, and the test reads it only after wait_exit.
  int other_answered = 0;
  halden::testing::AppId sender = world.start_app("sender", uuid_of(0x5e), [&] {
    for (int i = 0; i < kRounds; ++i)
      other_answered +=
          relay.call(mailbox_relay::kOtpPort, {.command = 84, .args = {}}, INFINITE_TIME).answers(84);
    return 0;
  });
  int answered = 0;
  // Uses command 88 against the sender's 84, so a reply handed to the wrong caller fails
  // answers().
  for (int i = 0; i < kRounds; ++i)
    answered += relay.call(mailbox_relay::kOtpPort, {.command = 88, .args = {}}, INFINITE_TIME).answers(88);
  ASSERT_EQ(world.wait_exit(sender, INFINITE_TIME), 0);
  EXPECT_EQ(answered, kRounds);
  EXPECT_EQ(other_answered, kRounds);
  // 40 rounds from each of two senders make 80 requests, none lost or repeated.
  EXPECT_EQ(otp.seen().size(), size_t(2 * kRounds));
  EXPECT_EQ(relay.counts(),
            (std::map<std::pair<std::string, uint32_t>, uint32_t>{{{mailbox_relay::kOtpPort, 84}, kRounds},
                                                                  {{mailbox_relay::kOtpPort, 88}, kRounds}}));
}

}  // namespace
