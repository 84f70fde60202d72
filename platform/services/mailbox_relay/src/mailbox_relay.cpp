/*
 * Turns a Request into a little-endian message, sends it on a channel kept per port and decodes
 * the reply. call() holds mu_ from encoding to decoding, so two senders cannot interleave on a
 * channel. channel() and drop_channel() take no lock themselves and rely on call() holding it.
 * Memory for requests comes from share(), which records it in shared_ so that release() can find
 * it again.
 */
#include "services/mailbox_relay.h"

#include <algorithm>
#include <cstring>

namespace mailbox_relay {

using halden::testing::SharedBuffer;

namespace {

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::vector<uint32_t> Reply::values() const {
  // The count comes from the port, while vals has 13 slots: a reply claiming 20 values yields 13.
  uint32_t n = std::min(rsp.nvals, kArgCount);
  return std::vector<uint32_t>(rsp.vals, rsp.vals + n);
}

std::vector<uint8_t> encode(const Request& request) {
  // At least 64 bytes even for a shorter request, so the fixed offsets below stay in bounds; the
  // final resize then cuts to 59, say, or leaves byte 65 zero.
  std::vector<uint8_t> bytes(std::max(request.size, kMessageSize), 0);
  put_le32(&bytes[0], request.mailbox);
  put_le32(&bytes[4], request.command);
  put_le32(&bytes[8], request.argc.value_or(static_cast<uint32_t>(request.args.size())));
  for (size_t i = 0; i < request.args.size() && i < kArgCount; ++i)
    put_le32(&bytes[12 + 4 * i], request.args[i]);
  bytes.resize(request.size);
  return bytes;
}

MailboxRelay::MailboxRelay(halden::testing::World& world, const uuid_t& uuid)
    : client_(world.client(halden::testing::Domain::security_core, uuid)) {}

void MailboxRelay::drop_channel(const std::string& port) {
  auto it = channels_.find(port);
  if (it == channels_.end()) return;
  client_.close(it->second);
  channels_.erase(it);
}

handle_t MailboxRelay::channel(const std::string& port, uint32_t timeout_ms) {
  auto it = channels_.find(port);
  if (it != channels_.end()) return it->second;
  handle_t chan = client_.connect(port, timeout_ms);
  // Failed connects are not stored, so the next call tries again.
  if (chan > 0) channels_[port] = chan;
  return chan;
}

Reply MailboxRelay::call(const std::string& port, const Request& request, uint32_t timeout_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Reply reply;
  std::vector<uint8_t> bytes = encode(request);
  std::span<const handle_t> handles;
  if (request.memref != INVALID_IPC_HANDLE) handles = std::span(&request.memref, 1);
  // Above the ports' maximum only a test asks for; the kernel delivers it then.
  auto send = [&](handle_t chan) {
    return bytes.size() > kMessageSize ? client_.send_unchecked(chan, bytes, handles)
                                       : client_.send(chan, bytes, handles);
  };
  // Must be read before channel(), which adds the entry for a new connection and would make every
  // channel look kept.
  bool kept = channels_.count(port) != 0;
  handle_t chan = channel(port, timeout_ms);
  ssize_t sent = chan < 0 ? chan : send(chan);
  // One retry, and only for a channel from an earlier call; a hang-up on a fresh one is reported
  // to the caller.
  if (sent == ERR_CHANNEL_CLOSED && kept) {
    drop_channel(port);
    chan = channel(port, timeout_ms);
    sent = chan < 0 ? chan : send(chan);
  }
  halden::testing::Received r;
  if (sent < 0)
    r.status = static_cast<int>(sent);
  else
    r = client_.receive(chan, timeout_ms);
  for (handle_t h : r.handles) client_.close(h);
  // A hang-up while waiting for the reply is not retried, since the port may already have acted on
  // the request. Dropping the channel makes the next call connect anew.
  if (r.status == ERR_CHANNEL_CLOSED) drop_channel(port);
  reply.status = r.status;
  reply.bytes = std::move(r.bytes);
  if (reply.status == 0 && reply.bytes.size() != kMessageSize) reply.status = ERR_BAD_LEN;
  if (reply.status == 0) {
    ++counts_[{port, request.command}];
    const uint8_t* p = reply.bytes.data();
    reply.rsp.cmd = get_le32(p);
    reply.rsp.status = get_le32(p + 4);
    reply.rsp.nvals = get_le32(p + 8);
    for (uint32_t i = 0; i < kArgCount; ++i) reply.rsp.vals[i] = get_le32(p + 12 + 4 * i);
  }
  return reply;
}

std::map<std::pair<std::string, uint32_t>, uint32_t> MailboxRelay::counts() {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

SharedBuffer MailboxRelay::share(size_t size, uint32_t prot) {
  std::lock_guard<std::mutex> lock(mu_);
  SharedBuffer b = client_.make_memref(size, prot);  // fresh memory reads 0
  if (b.data) shared_.push_back(b);
  return b;
}

SharedBuffer MailboxRelay::header_page(std::span<const uint8_t> header) {
  SharedBuffer page = share(kPageSize, MMAP_FLAG_PROT_READ);
  if (page.data) std::memcpy(page.data, header.data(), std::min(header.size(), kPageSize));
  return page;
}

SharedBuffer MailboxRelay::diary_page(std::span<const DiaryEntry> entries) {
  SharedBuffer page = share(kPageSize, MMAP_FLAG_PROT_READ);
  // Stops at the last entry that fits whole: 93 * 44 = 4092 bytes, so a 94th entry and later ones
  // are left out.
  for (size_t i = 0; page.data && i < entries.size() && (i + 1) * kDiaryEntrySize <= kPageSize; ++i) {
    uint8_t* p = page.data + i * kDiaryEntrySize;
    std::memcpy(p, entries[i].type.data(), 4);
    put_le32(p + 4, entries[i].min_version);
    put_le32(p + 8, entries[i].version);
    std::memcpy(p + 12, entries[i].key_hash.data(), entries[i].key_hash.size());
  }
  return page;
}

SharedBuffer MailboxRelay::buffer(size_t size) {
  // Rounds up to whole pages: 256 gives 4096, 4097 gives 8192, and 0 stays 0.
  return share((size + kPageSize - 1) / kPageSize * kPageSize, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE);
}

void MailboxRelay::release(const SharedBuffer& memory) {
  std::lock_guard<std::mutex> lock(mu_);
  // Matched by mapping address, so a copy of the SharedBuffer works, and releasing it a second
  // time finds nothing and returns.
  auto it = std::find_if(shared_.begin(), shared_.end(),
                         [&](const SharedBuffer& b) { return b.data == memory.data; });
  if (it == shared_.end()) return;
  client_.close(it->handle);
  client_.run([&] { return halden_munmap(it->data, it->size); });
  shared_.erase(it);
}

}  // namespace mailbox_relay
