#define LOG_TAG "wkv_relay"

#include "services/wkv_relay.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "halden/log.h"
#include "services/service_loop.h"

namespace {

constexpr uint32_t kApMailbox = 0;  // the mailbox of the application processor's secure world
constexpr uint32_t kWkvCommand = 84;
constexpr uint32_t kBufferSize = 4096;
constexpr size_t kReplyHeader = 8;
constexpr uint32_t kRollbackVersions = 5, kSubProtocolVersion = 7;  // sub-commands whose reply holds no key

// Which way a request went, from the mailbox answer and the reply keyforge gets.
WkvExchange describe(uint32_t sub_command, const mailbox_relay::Reply& r, const std::vector<uint8_t>& reply) {
  WkvExchange e;
  e.sub_command = sub_command;
  e.answered = r.answers(kWkvCommand);
  e.reply_len = reply.size();
  if (e.answered) e.mailbox_status = r.rsp.status;
  if (reply.size() < kReplyHeader) return e;
  e.status = static_cast<int32_t>(services::load_le32(reply, 4));
  if (sub_command == kRollbackVersions || sub_command == kSubProtocolVersion)
    for (size_t at = kReplyHeader; at + 4 <= reply.size(); at += 4)
      e.values.push_back(services::load_le32(reply, at));
  return e;
}

// Forwards one request of `chan` and answers it. False when the channel is to be hung up.
bool forward(handle_t chan, mailbox_relay::MailboxRelay& mailbox, WkvRelayRecord* record) {
  std::vector<uint8_t> request;
  int rc = services::read_message(chan, &request);
  if (rc == ERR_NO_MSG) return true;
  if (rc != NO_ERROR) return false;
  const uint32_t sub_command = request.size() >= 4 ? services::load_le32(request, 0) : 0;

  halden::testing::SharedBuffer buffer = mailbox.buffer(kBufferSize);
  if (buffer.data == nullptr) {
    HALDEN_LOG("no memory to share with %s\n", mailbox_relay::kOtpPort);
    OPENSSL_cleanse(request.data(), request.size());
    return false;
  }
  std::memcpy(buffer.data, request.data(), request.size());
  OPENSSL_cleanse(request.data(), request.size());
  mailbox_relay::Reply r = mailbox.call(mailbox_relay::kOtpPort,
                                        {.mailbox = kApMailbox,
                                         .command = kWkvCommand,
                                         .args = {0, 0, kBufferSize, static_cast<uint32_t>(request.size())},
                                         .memref = buffer.handle},
                                        INFINITE_TIME);
  const bool delivered = r.answers(kWkvCommand);
  std::vector<uint8_t> reply;
  if (delivered && r.rsp.status == 0 && r.rsp.nvals >= 1) {
    reply.assign(buffer.data, buffer.data + std::min(r.rsp.vals[0], kBufferSize));
  }
  OPENSSL_cleanse(buffer.data, buffer.size);
  mailbox.release(buffer);
  if (record != nullptr) record->add(describe(sub_command, r, reply));
  if (!delivered) {
    HALDEN_LOG("failed (%d) to reach %s\n", r.status, mailbox_relay::kOtpPort);
    return false;
  }
  long sent = services::send_message(chan, reply.data(), reply.size());
  OPENSSL_cleanse(reply.data(), reply.size());
  return sent >= 0;
}

}  // namespace

void WkvRelayRecord::add(WkvExchange exchange) {
  std::lock_guard<std::mutex> lock(mu_);
  exchanges_.push_back(std::move(exchange));
}

std::vector<WkvExchange> WkvRelayRecord::exchanges() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exchanges_;
}

int wkv_relay_main(mailbox_relay::MailboxRelay& mailbox, WkvRelayRecord* record) {
  return services::serve_channels(
      kWkvRelayPort, kWkvRelayMaxMsg,
      {.on_message = [&mailbox, record](handle_t chan) { return forward(chan, mailbox, record); }});
}

const uuid_t& wkv_relay_uuid() {
  static const uuid_t uuid = {
      {0x5c, 0x3e, 0x00, 0x01, 0x4b, 0x1d, 0x4e, 0x0a, 0x9c, 0x53, 0x6d, 0x43, 0x00, 0x00, 0x00, 0x05}};
  return uuid;
}
