/*
 * Serves the crypto port from one app thread, which waits on a handle set, accepts channels and
 * takes one message at a time. Each message is recorded and shown to the hook, then hung up on,
 * failed as scripted, or computed and answered. Test threads script and inspect this through the
 * public methods, sharing state with the serving thread under one mutex. Mapped slots belong to
 * their channel and go away when it closes or the loop ends.
 */
#pragma once

// A stand-in for qor_keyforge's crypto port "com.orvik.qor.keyforge.qor" with the commands image
// authentication uses, computed with OpenSSL: 1 map a memory reference into a slot, 2 unmap, 10
// SHA-256 of physical memory (hw::phys_read), 11 SHA-256 of a slot region and inline bytes, 12 SHA-256
// of inline bytes, 20 RSA PKCS#1 v1.5 SHA-256 signature check with the modulus and signature in
// slots. It keeps the port's own rules (four slots per channel, region checks, 16-byte alignment
// of physical ranges) and lets a test fail the next request of a command with a status, or hang up
// on it. Every request is recorded with the channel it came on.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "halden/testing.h"
#include "hw/phys.h"
#include "keyforge_client/keyforge_client.h"

namespace bktest {

class CryptoPortDouble {
 public:
  // `words` keeps at most the first eight words, so longer inline data is not recorded in full.
  struct Request {
    handle_t chan;
    uint32_t cmd;
    std::vector<uint32_t> words;  // the request's u32 words
    uint32_t sec_domain = 0;      // command 10
  };

  // The app's entry function holds `this`, so the object must outlive the app. The final wait lets
  // the serving loop settle before the caller goes on.
  void start(halden::testing::World& world) {
    world.start_app(halden::testing::Domain::security_core, "qor_keyforge", halden::testing::uuid_of(0x51),
                    [this] { return serve(); });
    world.wait_port(halden::testing::Domain::security_core, KEYFORGE_QOR_PORT);
    world.wait_idle();
  }
  // A request of `cmd`, the one after `skip` others, is answered {cmd, status} without doing
  // anything.
  void fail_next(uint32_t cmd, int32_t status, uint32_t skip = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    // A command has one pending failure; a second call replaces the first. With skip = 2, two
    // requests are served normally, counting down to 0, and the third fails.
    failures_[cmd] = {status, skip};
  }
  // Called with every request as it arrives, before it is served (on the stand-in's thread).
  void on_request(std::function<void(const Request&)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    // The hook runs with `mu_` held, so it must not call this object's public methods, which lock
    // the same non-recursive mutex.
    hook_ = std::move(hook);
  }
  // The next request of `cmd` gets no answer: the channel is closed.
  void hang_up_on(uint32_t cmd) {
    std::lock_guard<std::mutex> lock(mu_);
    // A hang-up goes before a pending failure of the same command, which stays with its skip count
    // unchanged.
    hang_ups_[cmd] = true;
  }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Forgets the requests seen so far (a fuzzer's input ends with what it allocated freed).
  void clear_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
  }
  uint32_t connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
  }
  // Counts over the open channels only, since closing a channel drops its entry.
  size_t mapped_slots() const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& [chan, slots] : slots_)
      for (const Slot& s : slots) n += s.base != nullptr;
    return n;
  }

 private:
  struct Slot {
    uint8_t* base = nullptr;
    uint32_t size = 0;
  };
  using Bytes = std::vector<uint8_t>;

  // A word that is not wholly inside the message reads as 0, so callers may fetch fields before
  // checking the length. Word 2, for instance, needs 12 bytes.
  static uint32_t word(const Bytes& m, size_t i) {
    uint32_t w = 0;
    if (4 * i + 4 <= m.size()) std::memcpy(&w, m.data() + 4 * i, 4);
    return w;
  }
  // Hashes both pieces as one stream; an empty piece is skipped, so its pointer may be null.
  static Bytes sha256(const uint8_t* a, size_t a_len, const uint8_t* b = nullptr, size_t b_len = 0) {
    Bytes d(32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    if (a_len) EVP_DigestUpdate(ctx, a, a_len);
    if (b_len) EVP_DigestUpdate(ctx, b, b_len);
    EVP_DigestFinal_ex(ctx, d.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    return d;
  }

  // Slots count from 1. Null means a bad slot, offset or range.
  const uint8_t* region(handle_t chan, uint32_t slot, uint32_t offset, uint32_t count) {
    if (slot < 1 || slot > 4 || offset % 4) return nullptr;
    const Slot& s = slots_[chan][slot - 1];
    // Testing the offset first keeps the subtraction from wrapping. With size 0x1000, offset 0xFF0
    // and count 0x20, only 0x10 bytes remain and the range is refused.
    if (!s.base || offset > s.size || s.size - offset < count) return nullptr;
    return s.base + offset;
  }

  static int rsa_verify(const uint8_t* modulus, size_t n, uint32_t exponent, const uint8_t* sig,
                        const uint8_t* digest) {
    BIGNUM* bn_n = BN_bin2bn(modulus, int(n), nullptr);
    BIGNUM* bn_e = BN_new();
    BN_set_word(bn_e, exponent);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = from && EVP_PKEY_fromdata_init(from) == 1 &&
              EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX* vctx = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    // OpenSSL returns 1 for a match and 0 or a negative value otherwise, so each step is compared
    // with 1. A key that cannot be built therefore ends as ERR_NOT_VALID, like a wrong signature.
    ok = vctx && EVP_PKEY_verify_init(vctx) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(vctx, EVP_sha256()) == 1 &&
         EVP_PKEY_verify(vctx, sig, n, digest, 32) == 1;
    // These free functions accept null, so one clean-up path serves every failure above.
    EVP_PKEY_CTX_free(vctx);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn_e);
    BN_free(bn_n);
    return ok ? 0 : ERR_NOT_VALID;
  }

  // The status and payload of one request; false: no reply, close the channel.
  bool answer(handle_t chan, const Bytes& m, handle_t memref, int32_t* status, Bytes* payload) {
    const uint32_t cmd = word(m, 0);
    switch (cmd) {
      case KEYFORGE_CMD_SHM_MAP: {
        if (m.size() < 12) return (*status = ERR_INVALID_ARGS), true;
        auto& slots = slots_[chan];
        int free_slot = -1;
        for (int i = 0; i < 4 && free_slot < 0; ++i)
          if (!slots[i].base) free_slot = i;
        if (free_slot < 0) return (*status = ERR_BUSY), true;
        // The mapping must last beyond the memory reference, which serve_one closes after each
        // request. A failed mapping closes the channel instead of sending a status.
        void* p = halden_mmap(nullptr, word(m, 1), word(m, 2), memref);
        if (IS_ERR(p)) return false;
        // The reply's status carries the slot number, so the first mapping on a fresh channel
        // answers 1, not 0.
        slots[free_slot] = {static_cast<uint8_t*>(p), word(m, 1)};
        *status = free_slot + 1;
        return true;
      }
      case KEYFORGE_CMD_SHM_UNMAP: {
        if (m.size() != 8) return (*status = ERR_INVALID_ARGS), true;
        uint32_t slot = word(m, 1);
        // Slot 0 stands for all of the channel's slots and succeeds even when none is mapped.
        if (slot == 0) {
          unmap_all(chan);
          *status = 0;
        } else if (slot > 4) {
          *status = ERR_NOT_VALID;
        } else if (!slots_[chan][slot - 1].base) {
          *status = ERR_INVALID_ARGS;
        } else {
          Slot& s = slots_[chan][slot - 1];
          halden_munmap(s.base, s.size);
          s = {};
          *status = 0;
        }
        return true;
      }
      case KEYFORGE_CMD_HASH_PHYS: {
        // The low half comes first: words 0x80000000 and 0x8 give 0x880000000.
        const uint64_t addr = uint64_t(word(m, 2)) << 32 | word(m, 1);
        const uint32_t count = word(m, 4);
        if (m.size() < 24) return (*status = ERR_BAD_LEN), true;
        // Checking the low half is enough for alignment, as the high half only adds multiples of
        // 2^32.
        if (count < 16 || count % 16 || word(m, 1) % 16 || word(m, 3) != 1)
          return (*status = ERR_INVALID_ARGS), true;
        Bytes body(count);
        if (!hw::phys_read(addr, body.data(), count)) return (*status = ERR_IO), true;
        *payload = sha256(body.data(), body.size());
        return (*status = 0), true;
      }
      case KEYFORGE_CMD_HASH_SHM: {
        if (m.size() < 32 || word(m, 1) != 1) return (*status = ERR_INVALID_ARGS), true;
        const uint32_t count = word(m, 5);
        // With a count of 0 no slot is needed and only the inline bytes from offset 32 are hashed.
        const uint8_t* r = count ? region(chan, word(m, 3), word(m, 4), count) : nullptr;
        if ((count && !r) || word(m, 4) % 16) return (*status = ERR_INVALID_ARGS), true;
        *payload = sha256(r, count, m.data() + 32, m.size() - 32);
        return (*status = 0), true;
      }
      case KEYFORGE_CMD_HASH: {
        // The length test comes first so that subtracting 12 cannot wrap.
        if (m.size() < 12 || m.size() - 12 < word(m, 2) || word(m, 1) != 1)
          return (*status = ERR_INVALID_ARGS), true;
        *payload = sha256(m.data() + 12, word(m, 2));
        return (*status = 0), true;
      }
      case KEYFORGE_CMD_RSA_VERIFY: {
        const uint32_t bits = word(m, 2), n = bits / 8;
        // Modulus and signature are both as long as the key, 256 bytes for 2048 bits. These
        // lookups precede the length check, which is harmless because missing words read as slot 0
        // and give null.
        const uint8_t* mod = region(chan, word(m, 4), word(m, 5), n);
        const uint8_t* sig = region(chan, word(m, 6), word(m, 7), n);
        if (m.size() != 64 || word(m, 1) != 1 || (bits != 2048 && bits != 3072 && bits != 4096) ||
            (word(m, 3) != 65537 && word(m, 3) != 3) || !mod || !sig)
          return (*status = ERR_INVALID_ARGS), true;
        *status = rsa_verify(mod, n, word(m, 3), sig, m.data() + 32);
        return true;
      }
      default:
        return (*status = ERR_INVALID_ARGS), true;
    }
  }

  // The caller holds `mu_`. The channel's entry stays, with empty slots, so the loop over `slots_`
  // in serve() is not disturbed.
  void unmap_all(handle_t chan) {
    for (Slot& s : slots_[chan]) {
      if (s.base) halden_munmap(s.base, s.size);
      s = {};
    }
  }

  // Serves one message; false: close the channel.
  bool serve_one(handle_t chan) {
    ipc_msg_info info{};
    if (get_msg(chan, &info) != NO_ERROR) return true;
    Bytes m(info.len);
    handle_t memref = INVALID_IPC_HANDLE;
    iovec iov{m.data(), m.size()};
    ipc_msg msg{1, &iov, 1, &memref};
    ssize_t n = read_msg(chan, info.id, 0, &msg);
    put_msg(chan, info.id);
    if (n < 4 || m.size() > 544) return false;
    const uint32_t cmd = word(m, 0);
    int32_t status = 0;
    Bytes payload;
    bool reply = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Request r{chan, cmd, {}, cmd == KEYFORGE_CMD_HASH_PHYS ? word(m, 5) : 0};
      for (size_t i = 0; 4 * i + 4 <= m.size() && i < 8; ++i) r.words.push_back(word(m, i));
      requests_.push_back(r);
      if (hook_) hook_(r);
      // erase() returns how many entries it removed, so this both tests the order to hang up and
      // uses it up.
      if (hang_ups_.erase(cmd)) {
        reply = false;
      } else if (auto f = failures_.find(cmd); f != failures_.end() && f->second.skip == 0) {
        status = f->second.status;
        failures_.erase(f);
      } else {
        if (f != failures_.end()) --f->second.skip;
        reply = answer(chan, m, memref, &status, &payload);
      }
    }
    if (memref != INVALID_IPC_HANDLE) halden_close(memref);
    if (!reply) return false;
    Bytes out(8);
    const uint32_t hdr[2] = {cmd | KEYFORGE_RSP_FLAG, uint32_t(status)};
    std::memcpy(out.data(), hdr, 8);
    // Only status 0 carries a payload: a digest reply is 8 + 32 = 40 bytes, an error just the
    // 8-byte header.
    if (status == 0) out.insert(out.end(), payload.begin(), payload.end());
    iovec rsp_iov{out.data(), out.size()};
    ipc_msg rsp{1, &rsp_iov, 0, nullptr};
    return send_msg(chan, &rsp) >= 0;
  }

  void close_channel(handle_t hset, handle_t chan) {
    uevent del{chan, 0, nullptr};
    // The channel leaves the handle set before it is closed, so the set does not keep a dead
    // handle.
    handle_set_ctrl(hset, HSET_DEL, &del);
    {
      std::lock_guard<std::mutex> lock(mu_);
      unmap_all(chan);
      slots_.erase(chan);
    }
    halden_close(chan);
  }

  int serve() {
    handle_t port = port_create(KEYFORGE_QOR_PORT, 1, 544, IPC_PORT_ALLOW_TA_CONNECT);
    handle_t hset = handle_set_create();
    if (port < 0 || hset < 0) return ERR_GENERIC;
    uevent add{port, IPC_HANDLE_POLL_READY, nullptr};
    handle_set_ctrl(hset, HSET_ADD, &add);
    for (;;) {
      uevent ev{};
      int rc = halden_wait(hset, &ev, INFINITE_TIME);
      // A failed wait ends the service, so whatever the open channels still have mapped is
      // released here.
      if (rc != NO_ERROR) {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& [chan, slots] : slots_) unmap_all(chan);
        return rc;
      }
      if (ev.handle == port) {
        uuid_t peer{};
        handle_t chan = halden_accept(port, &peer);
        if (chan < 0) continue;
        uevent chan_ev{chan, 0, nullptr};
        handle_set_ctrl(hset, HSET_ADD, &chan_ev);
        std::lock_guard<std::mutex> lock(mu_);
        slots_[chan] = {};
        ++connections_;
        continue;
      }
      // A message is served before a hang-up reported in the same event, so a client's last
      // request still counts.
      bool keep = !(ev.event & IPC_HANDLE_POLL_MSG) || serve_one(ev.handle);
      if (!keep || (ev.event & (IPC_HANDLE_POLL_HUP | IPC_HANDLE_POLL_ERROR))) close_channel(hset, ev.handle);
    }
  }

  // Guards all the state below; mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::map<handle_t, std::array<Slot, 4>> slots_;
  struct Failure {
    int32_t status;
    uint32_t skip;
  };
  std::map<uint32_t, Failure> failures_;
  std::function<void(const Request&)> hook_;
  std::map<uint32_t, bool> hang_ups_;
  std::vector<Request> requests_;
  uint32_t connections_ = 0;
};

}  // namespace bktest
