// The wkv relay against a small scripted "com.orvik.qor.otp" in the security core: what reaches the
// port through the mailbox relay, the memory shared with it, and what keyforge's side gets back.

#include "services/wkv_relay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "services/service_loop.h"

using halden::testing::Domain;
using halden::testing::Received;
using halden::testing::uuid_of;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t le32(const Bytes& b, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && off + i < b.size(); ++i) v |= uint32_t(b[off + i]) << (8 * i);
  return v;
}

void put32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

// The OTP port's side: records each request and the whole buffer it came with (mapped read-write),
// lets the test's `answer` write into the buffer and choose the reply, which is {84 | bit 31,
// status, one value: the length} unless it says otherwise.
class OtpPort {
 public:
  struct Seen {
    Bytes request;  // the 64-byte mailbox message
    Bytes buffer;   // the 4096 bytes as they arrived
  };
  struct Answer {
    uint32_t status = 0;
    std::optional<uint32_t> length;  // the one value; none: no value
    bool hang_up = false;
  };
  using Script = std::function<Answer(uint8_t* buffer)>;

  halden::testing::AppId start(halden::testing::World& world) {
    halden::testing::AppId app = world.start_app(Domain::security_core, "otp", uuid_of(0xbb), [this] {
      return services::serve_channels(mailbox_relay::kOtpPort, 64,
                                      {.on_message = [this](handle_t c) { return serve(c); }});
    });
    world.wait_port(Domain::security_core, mailbox_relay::kOtpPort);
    return app;
  }
  void script(Script s) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(s));
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  bool serve(handle_t chan) {
    Seen s;
    handle_t ref = INVALID_IPC_HANDLE;
    if (services::read_message(chan, &s.request, &ref) != NO_ERROR) return true;
    Script step;
    {
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      }
    }
    Answer a{.status = 0, .length = 0};
    void* p = ref > 0 ? halden_mmap(nullptr, 4096, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, ref) : nullptr;
    if (p != nullptr && !IS_ERR(p)) {
      uint8_t* buffer = static_cast<uint8_t*>(p);
      s.buffer.assign(buffer, buffer + 4096);
      if (step) a = step(buffer);
      halden_munmap(p, 4096);
    }
    if (ref > 0) halden_close(ref);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    if (a.hang_up) return false;
    Bytes rsp(64, 0);
    put32(rsp, 0, le32(s.request, 4) | 0x80000000u);
    put32(rsp, 4, a.status);
    put32(rsp, 8, a.length ? 1 : 0);
    put32(rsp, 12, a.length.value_or(0));
    return services::send_message(chan, rsp.data(), rsp.size()) >= 0;
  }

  mutable std::mutex mu_;
  std::deque<Script> script_;
  std::vector<Seen> seen_;
};

// Writes `reply` over the buffer and reports `length` of it.
OtpPort::Script writes(Bytes reply, uint32_t length) {
  return [reply, length](uint8_t* buffer) {
    std::memcpy(buffer, reply.data(), reply.size());
    return OtpPort::Answer{.status = 0, .length = length};
  };
}

class WkvRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    otp_app_ = otp_.start(world_);
    world_.start_app("wkv-relay", wkv_relay_uuid(), [this] { return wkv_relay_main(mailbox_, &record_); });
    ASSERT_TRUE(world_.wait_port(kWkvRelayPort));
    chan_ = keyforge_.connect(kWkvRelayPort);
    ASSERT_GT(chan_, 0);
  }
  void TearDown() override { world_.shutdown(); }
  Received ask(const Bytes& request) { return keyforge_.call(chan_, request, {}, INFINITE_TIME); }

  OtpPort otp_;
  WkvRelayRecord record_;
  halden::testing::World world_;
  mailbox_relay::MailboxRelay mailbox_{world_, uuid_of(0x3b)};
  halden::testing::Client& keyforge_ = world_.client(uuid_of(0x4b));
  halden::testing::AppId otp_app_ = 0;
  handle_t chan_ = INVALID_IPC_HANDLE;
};

TEST_F(WkvRelayTest, TheRequestGoesAsCommand84AndTheReplyComesBackUnchanged) {
  Bytes request(112);
  for (size_t i = 0; i < request.size(); ++i) request[i] = uint8_t(i * 7 + 1);
  Bytes wkv_rsp(300);
  for (size_t i = 0; i < wkv_rsp.size(); ++i) wkv_rsp[i] = uint8_t(0xF0 ^ i);
  otp_.script(writes(wkv_rsp, 40));  // more written than the value reports

  Received r = ask(request);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.bytes, Bytes(wkv_rsp.begin(), wkv_rsp.begin() + 40));
  ASSERT_EQ(otp_.seen().size(), 1u);
  const OtpPort::Seen seen = otp_.seen()[0];
  ASSERT_EQ(seen.request.size(), 64u);
  EXPECT_EQ(le32(seen.request, 0), 0u) << "the secure world's mailbox";
  EXPECT_EQ(le32(seen.request, 4), 84u);
  EXPECT_EQ(le32(seen.request, 8), 4u) << "argc";
  EXPECT_EQ(le32(seen.request, 20), 4096u) << "buffer size";
  EXPECT_EQ(le32(seen.request, 24), 112u) << "request length";
  ASSERT_EQ(seen.buffer.size(), 4096u);
  EXPECT_EQ(Bytes(seen.buffer.begin(), seen.buffer.begin() + 112), request);
  EXPECT_EQ(Bytes(seen.buffer.begin() + 112, seen.buffer.end()), Bytes(4096 - 112, 0));
}

// Every request has a buffer of its own: nothing of an earlier reply is seen or returned.
TEST_F(WkvRelayTest, NoRequestSeesAnEarlierReply) {
  otp_.script(writes(Bytes(4096, 0x5A), 4096));
  otp_.script([](uint8_t*) { return OtpPort::Answer{.status = 0, .length = 24}; });
  ASSERT_EQ(ask(Bytes(4, 0x07)).bytes, Bytes(4096, 0x5A));
  Received second = ask(Bytes{5, 0, 0, 0});
  ASSERT_EQ(second.status, 0);
  Bytes expect(24, 0);
  expect[0] = 5;
  EXPECT_EQ(second.bytes, expect);
  const Bytes buffer = otp_.seen()[1].buffer;
  EXPECT_EQ(Bytes(buffer.begin() + 4, buffer.end()), Bytes(4092, 0));
}

TEST_F(WkvRelayTest, NoWkvReplyIsAnEmptyReply) {
  struct Row {
    const char* name;
    OtpPort::Answer answer;
  } rows[] = {
      {"LengthZero", {.status = 0, .length = 0}},
      {"RefusedRequest", {.status = 1, .length = std::nullopt}},
      {"NoValue", {.status = 0, .length = std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    otp_.script([row](uint8_t* buffer) {
      std::memset(buffer, 0x66, 16);
      return row.answer;
    });
    Received r = ask(Bytes{1, 2, 3});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.bytes.empty());
  }
}

// Without a mailbox answer there is nothing to return: keyforge's channel is hung up, and its next
// channel reaches the port again.
TEST_F(WkvRelayTest, ALostMailboxExchangeHangsUp) {
  otp_.script([](uint8_t*) { return OtpPort::Answer{.status = 0, .length = std::nullopt, .hang_up = true}; });
  EXPECT_EQ(ask(Bytes{7, 0, 0, 0}).status, ERR_CHANNEL_CLOSED);
  keyforge_.close(chan_);
  chan_ = keyforge_.connect(kWkvRelayPort);
  otp_.script(writes(Bytes{7, 0, 0, 0x80, 0, 0, 0, 0}, 8));
  EXPECT_EQ(ask(Bytes{7, 0, 0, 0}).bytes, (Bytes{7, 0, 0, 0x80, 0, 0, 0, 0}));
}

// The OTP port's app restarted between two requests: the second reaches the new instance.
TEST_F(WkvRelayTest, ARestartedPortIsFoundAgain) {
  otp_.script(writes(Bytes(8, 1), 8));
  ASSERT_EQ(ask(Bytes(4, 0)).bytes, Bytes(8, 1));
  ASSERT_TRUE(world_.stop_app(otp_app_).has_value());
  ASSERT_NE(world_.restart_app(otp_app_), 0u);
  otp_.script(writes(Bytes(8, 2), 8));
  EXPECT_EQ(ask(Bytes(4, 0)).bytes, Bytes(8, 2));
  EXPECT_EQ(otp_.seen().size(), 2u);
}

// The record names each request's sub-command and how it ended, and keeps the reply's numbers only
// where they are no key.
TEST_F(WkvRelayTest, TheRecordSaysHowEachRequestEndedAndKeepsNoKey) {
  const Bytes versions = {5, 0, 0, 0x80, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes derived = {4, 0, 0, 0x80, 0, 0, 0, 0};
  derived.resize(8 + 32, 0xD5);
  const Bytes too_new = {4, 0, 0, 0x80, 0xF8, 0xFF, 0xFF, 0xFF};  // status -8
  struct Row {
    const char* name;
    Bytes request;
    OtpPort::Script answer;
    WkvExchange expected;
  } rows[] = {
      {"RollbackVersions",
       {5, 0, 0, 0},
       writes(versions, 24),
       {.sub_command = 5,
        .answered = true,
        .mailbox_status = 0,
        .reply_len = 24,
        .status = 0,
        .values = {3, 2, 0, 0}}},
      {"DerivedKey",
       {4, 0, 0, 0, 32, 0, 0, 0},
       writes(derived, 40),
       {.sub_command = 4, .answered = true, .mailbox_status = 0, .reply_len = 40, .status = 0, .values = {}}},
      {"RefusedDerivation",
       {4, 0, 0, 0},
       writes(too_new, 8),
       {.sub_command = 4, .answered = true, .mailbox_status = 0, .reply_len = 8, .status = -8, .values = {}}},
      {"RefusedByTheMailbox",
       {5, 0, 0, 0},
       [](uint8_t*) { return OtpPort::Answer{.status = 1, .length = std::nullopt}; },
       {.sub_command = 5,
        .answered = true,
        .mailbox_status = 1,
        .reply_len = 0,
        .status = std::nullopt,
        .values = {}}},
      {"TooShortForASubCommand",
       {5, 0},
       [](uint8_t*) { return OtpPort::Answer{.status = 0, .length = 0}; },
       {.sub_command = 0,
        .answered = true,
        .mailbox_status = 0,
        .reply_len = 0,
        .status = std::nullopt,
        .values = {}}},
  };
  for (const Row& row : rows) {
    otp_.script(row.answer);
    ask(row.request);
  }
  // Lost on the way: no answer to record but that.
  otp_.script([](uint8_t*) { return OtpPort::Answer{.status = 0, .length = std::nullopt, .hang_up = true}; });
  ask({7, 0, 0, 0});

  const std::vector<WkvExchange> seen = record_.exchanges();
  ASSERT_EQ(seen.size(), std::size(rows) + 1);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const WkvExchange& want = rows[i].expected;
    EXPECT_EQ(seen[i].sub_command, want.sub_command);
    EXPECT_EQ(seen[i].answered, want.answered);
    EXPECT_EQ(seen[i].mailbox_status, want.mailbox_status);
    EXPECT_EQ(seen[i].reply_len, want.reply_len);
    EXPECT_EQ(seen[i].status, want.status);
    EXPECT_EQ(seen[i].values, want.values);
  }
  EXPECT_EQ(seen.back().sub_command, 7u);
  EXPECT_FALSE(seen.back().answered);
}

}  // namespace
