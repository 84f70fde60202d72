// "image-manager-port" through a mailbox relay: NMX and Hux images from the independent builder
// authenticated, loaded, run and unloaded; the authentication rows (LCS, first and second key
// hashes, rollback minimum, NOPUBKEY, device binding, QOR1 root hashes, malformed headers, bodies,
// signatures); the crypto channel reopened after each failure kind; message sizes; the boot diary;
// the configuration read-back; and nothing left allocated after a refusal.

#include <gtest/gtest.h>

#include "fwmgr/fwmgr.h"
#include "image_rig.h"

namespace bktest {
namespace {

// These lines go straight to the image builder. The region starts 1 MiB below the load address
// (0x80000000 - 0x7FF00000 = 0x100000), and the firmware size is 64 KiB.
const std::vector<std::string> kNmxCfg = {"nmx.load_addr=0x80000000", "nmx.region_start=0x7FF00000",
                                          "nmx.fw_size=0x10000"};
// The 112 hex digits make 56 bytes of 0xBB at configuration offset 200, which is where bl_offset
// and bl_len point. 200 + 56 = 256, so the boot loader ends exactly at the end of the
// configuration area.
const std::vector<std::string> kHuxCfg = {"hux.load_addr=0x80000000", "hux.fw_size=0x10000",
                                          "hux.bl_offset=200", "hux.bl_len=56",
                                          "cfg_bytes.200=" + std::string(112, 'b')};

// A braced list cannot be an operand, so callers must spell out std::vector<std::string> on the
// left side. The left operand is taken by value and extended; the right one goes after it, so the
// order of the builder's lines is kept.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds an image that passes authentication unless extra spoils it; extra goes last, after the
// magic, key and configuration lines.
Image nmx_image(const std::vector<std::string>& extra = {}) {
  return build_image(std::vector<std::string>{"magic=NMXF", "key=" + trusted_key("nmxf")} + kNmxCfg + extra);
}

// ---- The full road ----

TEST_F(ImageRig, NmxImageLoadsRunsAndUnloads) {
  boot();
  Image img = nmx_image(
      {"nmx.version=1", "nmx.prot_level=2", "nmx.region2_base=0x90000000", "nmx.region2_size=0x2000"});
  MbReply r = authenticate(QOR_MB_CMD_LOAD_NMX, img);
  ASSERT_EQ(r.transport, 0);
  // Replies echo the command with bit 31 set.
  EXPECT_EQ(r.cmd, 0x80000000u | QOR_MB_CMD_LOAD_NMX);
  EXPECT_EQ(r.status, 0u) << world_.logs();
  EXPECT_EQ(r.nvals, 0u);
  EXPECT_EQ(slc_.live().size(), 2u);
  // Counts the shared-memory slots still registered with the crypto port, so a load that forgot
  // one fails here even though its status is 0.
  EXPECT_EQ(slots_left(), 0u) << "every slot unregistered before the reply";

  // One control operation and the state its reply must carry.
  struct Step {
    uint32_t op, value;
  };
  // The order matters, as each value depends on the steps before it. Starting NMX gives 4, the
  // same state as a halt, and only a resume brings it to 2. After the stop, the state is 1, not 0:
  // the firmware is no longer running but stays loaded until the unload command.
  for (Step s : {Step{FW_CTRL_START, 4}, Step{FW_CTRL_RESUME, 2}, Step{FW_CTRL_HALT, 4},
                 Step{FW_CTRL_RESUME, 2}, Step{FW_CTRL_STOP, 1}, Step{FW_CTRL_STATE, 1}}) {
    MbReply c = send(QOR_MB_CMD_NMX_CTRL, {s.op});
    EXPECT_EQ(c.status, 0u) << s.op;
    EXPECT_EQ(c.nvals, 1u);
    EXPECT_EQ(c.vals[0], s.value) << s.op;
  }
  halden::testing::SharedBuffer buf = relay_->buffer(4096);
  // The third argument is the size of the caller's buffer. Asking for 1 byte still reports the
  // full configuration size of 256.
  MbReply cfg = send(QOR_MB_CMD_NMX_GET_CFG, {0, 0, 1}, buf.handle);
  EXPECT_EQ(cfg.status, 0u);
  EXPECT_EQ(cfg.vals[0], 256u);
  // The configuration sits at header offset 1376 and is 256 bytes long, so it ends at 1632. The
  // whole of it arrives although the request named one byte.
  EXPECT_EQ(Bytes(buf.data, buf.data + 256), Bytes(img.header.begin() + 1376, img.header.begin() + 1632));
  relay_->release(buf);

  EXPECT_EQ(send(QOR_MB_CMD_UNLOAD_NMX).status, 0u);
  // State 0 means no firmware is loaded, in contrast to the 1 seen after the stop.
  EXPECT_EQ(send(QOR_MB_CMD_NMX_CTRL, {FW_CTRL_STATE}).vals[0], 0u);
  EXPECT_TRUE(slc_.live().empty());
  EXPECT_EQ(hashed_domains(), std::vector<uint32_t>{1}) << "the body is hashed for security domain 1";
}

TEST_F(ImageRig, HuxImageLoadsWithItsBootLoaderInSram) {
  boot();
  Image img = build_image(std::vector<std::string>{"magic=HUX", "key=" + trusted_key("hux")} + kHuxCfg);
  EXPECT_EQ(authenticate(QOR_MB_CMD_LOAD_HUX, img).status, 0u) << world_.logs();
  MbReply start = send(QOR_MB_CMD_HUX_CTRL, {FW_CTRL_START});
  EXPECT_EQ(start.status, 0u);
  // Unlike NMX, HUX reaches state 2 directly from the start operation, with no resume needed.
  EXPECT_EQ(start.vals[0], 2u);
  EXPECT_EQ(board_.hux_pcu.word(0) & 1u, 1u) << "the core released from reset";
  std::vector<uint8_t> sram = board_.hux_sram.contents();
  // These are the 56 bytes that kHuxCfg put at configuration offset 200; they must land at the
  // beginning of SRAM.
  EXPECT_EQ(Bytes(sram.begin(), sram.begin() + 56), Bytes(56, 0xBB));
  halden::testing::SharedBuffer buf = relay_->buffer(4096);
  MbReply cfg = send(QOR_MB_CMD_HUX_GET_CFG, {0, 0, 4096}, buf.handle);
  // A buffer of 4096 bytes is larger than the configuration, and the reply still gives the real
  // size, 256.
  EXPECT_EQ(cfg.vals[0], 256u);
  relay_->release(buf);
  EXPECT_EQ(send(QOR_MB_CMD_UNLOAD_HUX).status, 0u);
  // The unload follows a running core with no stop in between, so unloading must itself put the
  // core back into reset.
  EXPECT_EQ(board_.hux_pcu.word(0) & 1u, 0u);
  EXPECT_TRUE(slc_.live().empty());
}

// ---- Authentication rows (command 1 unless said) ----

struct AuthRow {
  // Becomes part of the gtest test name, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  std::optional<uint32_t> lcs;  // nothing: the LCS query fails
  std::vector<std::string> image;
  // The status expected in the mailbox reply, not a transport error; the test requires the
  // transport to succeed in each row.
  uint32_t status;
  const char* log;  // null: not checked
  // Entries registered before the image is sent. When empty, no diary command is sent at all, and
  // the image is judged without any registered rows.
  std::vector<std::string> diary = {};
  uint32_t cmd = QOR_MB_CMD_AUTH_IMG;
};

// Gives the hex key hash for a diary entry. "NOPUBKEY" has no key file, so its hash is taken from
// the builder's own output; "untrusted" and the names of the key directory are hashed from their
// keys.
std::string hash_of(const std::string& key) {
  if (key == "NOPUBKEY") return testsupport::to_hex(run_builder("key=NOPUBKEY\n")["key_hash"]);
  return key_hash_hex(key == "untrusted" ? untrusted_key() : trusted_key(key));
}

class Authentication : public ImageRig, public ::testing::WithParamInterface<AuthRow> {};

TEST_P(Authentication, AnswersItsStatus) {
  const AuthRow& row = GetParam();
  // BindingMatches carries exactly this pair, while BindingOtherDevice differs only in the second
  // word, which shows that both words are compared.
  board_.otp_ro.set_device_id(0x11223344, 0x55667788);
  boot(row.lcs);
  // Diary entries name their key hash as "@key" (a key of the key directory) or "@NOPUBKEY".
  std::vector<std::string> diary;
  // Each entry is copied because the row is const. Only the part from '@' on is replaced:
  // "BL31,5,6,@dspf" becomes "BL31,5,6," followed by the hash in hex.
  for (std::string e : row.diary) {
    size_t at = e.find('@');
    if (at != std::string::npos) e = e.substr(0, at) + hash_of(e.substr(at + 1));
    diary.push_back(e);
  }
  if (!diary.empty()) {
    // A refused diary would make the image's status meaningless, so the test stops here instead of
    // going on.
    ASSERT_EQ(register_diary(build_diary(diary), uint32_t(diary.size())).status, 0u);
  }
  std::vector<std::string> lines = row.image;
  // The table holds only key names; they are resolved here, when the test runs. The prefix "key=@"
  // is 5 characters and "signer=@" is 8, hence the two substr offsets: "key=@mosa" gives "mosa".
  for (std::string& l : lines) {
    if (l.rfind("key=@", 0) == 0) l = "key=" + trusted_key(l.substr(5));
    if (l.rfind("signer=@", 0) == 0) l = "signer=" + trusted_key(l.substr(8));
    if (l == "key=untrusted") l = "key=" + untrusted_key();
    if (l == "signer=untrusted") l = "signer=" + untrusted_key();
  }
  MbReply r = authenticate(row.cmd, build_image(lines));
  ASSERT_EQ(r.transport, 0);
  EXPECT_EQ(r.status, row.status) << world_.logs();
  if (row.log) {
    EXPECT_TRUE(logged(row.log)) << world_.logs();
  }
  // Holds for each row: those with the authentication command allocate no regions, and those with
  // a load command are refused.
  EXPECT_TRUE(slc_.live().empty());
  EXPECT_EQ(slots_left(), 0u);
}

const AuthRow kAuthRows[] = {
    {"FirstHashInEveryLcs", 0, {"magic=MOSA", "key=@mosa"}, 0, nullptr},
    {"FirstHashLcs3", 3, {"magic=MOSA", "key=@mosa"}, 0, nullptr},
    {"SecondHashLcs1", 1, {"magic=MOSA", "key=@shared_alt"}, 0, nullptr},
    {"SecondHashLcs2", 2, {"magic=MOSA", "key=@shared_alt"}, 0, nullptr},
    {"SecondHashLcs0", 0, {"magic=MOSA", "key=@shared_alt"}, 2, "Public key hash mismatch\n"},
    {"SecondHashLcs3", 3, {"magic=MOSA", "key=@shared_alt"}, 2, "Public key hash mismatch\n"},
    {"SecondHashLcsUnknown",
     std::nullopt,
     {"magic=MOSA", "key=@shared_alt"},
     2,
     "Public key hash mismatch\n"},
    {"OwnSecondHashOfNmxf", 2, {"magic=NMXF", "key=@nmxf_alt"}, 0, nullptr},
    {"OtherTypesSecondHash", 2, {"magic=NMXF", "key=@shared_alt"}, 2, "Public key hash mismatch\n"},
    {"UntrustedKey", 0, {"magic=DSPF", "key=untrusted"}, 2, "Public key hash mismatch\n"},
    {"NoRowForTheMagic", 0, {"magic=ABCD", "key=@mosa"}, 1, nullptr},
    {"RollbackBelowMinimumLcs3",
     3,
     {"magic=BL31", "key=@dspf", "rollback=4"},
     2,
     "Unsupported rollback version (4)\n",
     {"BL31,5,6,@dspf"}},
    {"RollbackAtMinimumLcs3", 3, {"magic=BL31", "key=@dspf", "rollback=5"}, 0, nullptr, {"BL31,5,6,@dspf"}},
    {"RollbackBelowMinimumLcs2",
     2,
     {"magic=BL31", "key=@dspf", "rollback=4"},
     0,
     nullptr,
     {"BL31,5,6,@dspf"}},
    {"RollbackBelowMinimumLcsUnknown",
     std::nullopt,
     {"magic=BL31", "key=@dspf", "rollback=4"},
     2,
     "Unsupported rollback version (4)\n",
     {"BL31,5,6,@dspf"}},
    // An LCS the device does not define counts as LCS 3.
    {"RollbackBelowMinimumLcs4",
     4,
     {"magic=BL31", "key=@dspf", "rollback=4"},
     2,
     "Unsupported rollback version (4)\n",
     {"BL31,5,6,@dspf"}},
    {"RollbackBelowMinimumLcs7",
     7,
     {"magic=BL31", "key=@dspf", "rollback=4"},
     2,
     "Unsupported rollback version (4)\n",
     {"BL31,5,6,@dspf"}},
    {"RollbackBelowMinimumLcsAllOnes",
     0xFFFFFFFF,
     {"magic=BL31", "key=@dspf", "rollback=4"},
     2,
     "Unsupported rollback version (4)\n",
     {"BL31,5,6,@dspf"}},
    {"RegisteredRowSecondHashLcs1", 1, {"magic=TZSW", "key=@shared_alt"}, 0, nullptr, {"TZSW,0,1,@dspf"}},
    {"NopubkeyTrusted",
     3,
     {"magic=EPBL", "key=NOPUBKEY"},
     0,
     "Allow NOPUBKEY signed image\n",
     {"EPBL,0,1,@NOPUBKEY"}},
    {"NopubkeyTrustedBodyStillHashed",
     3,
     {"magic=EPBL", "key=NOPUBKEY", "body_hash=" + std::string(64, '0')},
     2,
     "Image body: hash mismatch\n",
     {"EPBL,0,1,@NOPUBKEY"}},
    {"NopubkeyUntrusted", 3, {"magic=NMXF", "key=NOPUBKEY"}, 2, "Public key hash mismatch\n"},
    {"BindingMatches",
     3,
     {"magic=MOSA", "key=@mosa", "flags=0x404", "device_id1=0x11223344", "device_id2=0x55667788"},
     0,
     nullptr},
    {"BindingOtherDevice",
     3,
     {"magic=MOSA", "key=@mosa", "flags=0x404", "device_id1=0x11223344", "device_id2=1"},
     2,
     nullptr},
    {"BindingTrailingBitSet",
     3,
     {"magic=MOSA", "key=@mosa", "flags=0x404", "device_id1=0x11223344", "device_id2=0x55667788",
      "binding_tail=" + std::string(46, '0') + "80"},
     2,
     nullptr},
    {"BindingNotAskedFor", 3, {"magic=MOSA", "key=@mosa", "device_id1=1"}, 0, nullptr},
    {"Generation2", 3, {"magic=MOSA", "key=@mosa", "generation=2"}, 1, "Unsupported (-8) image generation\n"},
    {"OtherSigningAlgorithm",
     3,
     {"magic=MOSA", "key=@mosa", "flags=0x410"},
     1,
     "Unsupported (-8) signing alg\n"},
    {"AlgorithmBitMissing", 3, {"magic=MOSA", "key=@mosa", "flags=0x0"}, 1, "Unsupported (-8) signing alg\n"},
    // Every bit of the algorithm mask 0x1E30 but bit 10 must be clear (bit 4: the row above); the bits
    // outside it are not examined (bit 2, the device binding, left clear).
    {"AlgorithmBit5", 3, {"magic=MOSA", "key=@mosa", "flags=0x420"}, 1, "Unsupported (-8) signing alg\n"},
    {"AlgorithmBit9", 3, {"magic=MOSA", "key=@mosa", "flags=0x600"}, 1, "Unsupported (-8) signing alg\n"},
    {"AlgorithmBit11", 3, {"magic=MOSA", "key=@mosa", "flags=0xC00"}, 1, "Unsupported (-8) signing alg\n"},
    {"AlgorithmBit12", 3, {"magic=MOSA", "key=@mosa", "flags=0x1400"}, 1, "Unsupported (-8) signing alg\n"},
    {"BitsOutsideTheMaskIgnored", 3, {"magic=MOSA", "key=@mosa", "flags=0xFFFFE5CB"}, 0, nullptr},
    {"BodyDigestMismatch",
     3,
     {"magic=MOSA", "key=@mosa", "body_hash=" + std::string(64, 'a')},
     2,
     "Image body: hash mismatch\n"},
    {"BodyLengthNotWholeBlocks",
     3,
     {"magic=MOSA", "key=@mosa", "body_len=100"},
     1,
     "Failed (-8) to calculate body hash\n"},
    {"SignatureBitFlipped",
     3,
     {"magic=MOSA", "key=@mosa", "flip=7"},
     129,
     "Signature verification failed (-7)\n"},
    {"SignedAfterwardsChanged",
     3,
     {"magic=MOSA", "key=@mosa", "flip=1032"},
     129,
     "Signature verification failed (-7)\n"},
    {"SignedByAnotherKey",
     3,
     {"magic=MOSA", "key=@mosa", "signer=untrusted"},
     129,
     "Signature verification failed (-7)\n"},
    {"LoadNmxWithHuxImage",
     3,
     {"magic=HUX", "key=@hux"},
     1,
     "Unsupported image type\n",
     {},
     QOR_MB_CMD_LOAD_NMX},
    {"LoadHuxWithNmxImage",
     3,
     {"magic=NMXF", "key=@nmxf"},
     1,
     "Unsupported image type\n",
     {},
     QOR_MB_CMD_LOAD_HUX},
    {"Qor1RootHash1", 3, {"magic=QOR1", "key=@otp_root1", "flags=0x440"}, 0, nullptr},
    {"Qor1OtherRootHash",
     3,
     {"magic=QOR1", "key=@otp_root1", "flags=0x480"},
     2,
     "Public key hash mismatch\n"},
    {"Qor1RootHash2", 3, {"magic=QOR1", "key=@otp_root2", "flags=0x480"}, 0, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Rows, Authentication, ::testing::ValuesIn(kAuthRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ImageRig, Qor1RollbackBelowCounterOneIsRefused) {
  {
    // The guard lives only in this block, so the OTP lock is released before the service boots and
    // reads the fuses.
    auto lock = board_.otp.guard();
    // The version follows the position of the bit, index 2 plus one, and not the number of bits
    // blown: this single fuse gives 3.
    board_.otp.blow(5240 + 2);  // counter 1 at version 3
  }
  boot();
  Image img = build_image({"magic=QOR1", "key=" + trusted_key("otp_root0"), "rollback=2"});
  EXPECT_EQ(authenticate(QOR_MB_CMD_AUTH_IMG, img).status, 2u);
  EXPECT_TRUE(logged("Image rollback verison (2) is smaller than OTP rollback version (3)\n"))
      << world_.logs();
  // Equal to the counter is enough; only a version below 3 is refused.
  img = build_image({"magic=QOR1", "key=" + trusted_key("otp_root0"), "rollback=3"});
  EXPECT_EQ(authenticate(QOR_MB_CMD_AUTH_IMG, img).status, 0u);
}

TEST_F(ImageRig, Qor1RevokedRootHashTrustsNobody) {
  {
    auto lock = board_.otp.guard();
    // The revoke word starts at bit 5248, so 5250 is its bit 2 and revokes root hash 2 alone.
    board_.otp.blow(5250);  // revoke word bit 2
  }
  boot();
  // Without the revocation this image would pass, as the Qor1RootHash2 row shows with the same key
  // and flags.
  Image img = build_image({"magic=QOR1", "key=" + trusted_key("otp_root2"), "flags=0x480"});
  EXPECT_EQ(authenticate(QOR_MB_CMD_AUTH_IMG, img).status, 2u);
  EXPECT_TRUE(logged("Public key hash mismatch\n"));
  // Flags 0x4C0 have both bits 6 and 7 set, which selects root hash 3.
  img = build_image({"magic=QOR1", "key=" + trusted_key("otp_root3"), "flags=0x4C0"});
  EXPECT_EQ(authenticate(QOR_MB_CMD_AUTH_IMG, img).status, 0u) << "the other root hashes stay trusted";
}

TEST_F(ImageRig, SecurityDomainFollowsTheMailbox) {
  boot();
  Image img = build_image({"magic=MOSA", "key=" + trusted_key("mosa")});
  for (uint32_t idx : {0u, 1u, 2u}) {
    EXPECT_EQ(authenticate(QOR_MB_CMD_AUTH_IMG, img, idx).status, 0u);
  }
  // The list grows over the whole test: mailbox 0 hashes for domain 3, and mailboxes 1 and 2 both
  // for domain 4.
  EXPECT_EQ(hashed_domains(), (std::vector<uint32_t>{3, 4, 4}));
  // Mailbox 3 has no security domain, so the same good image is refused. The list keeps its three
  // entries, which shows that the refusal comes before the body hash.
  MbReply r = authenticate(QOR_MB_CMD_AUTH_IMG, img, 3);
  EXPECT_EQ(r.status, 1u);
  EXPECT_TRUE(logged("Unhandled mailbox\n"));
  EXPECT_EQ(hashed_domains().size(), 3u) << "the body is not hashed";
}

// A body range that wraps the address space is refused before the crypto port's engine is pointed
// at it and before a manager allocates anything.
TEST_F(ImageRig, BodyRangeThatWrapsIsRefusedBeforeTheEngine) {
  boot(3, Crypto::double_);
  Image img = build_image({"magic=MOSA", "key=" + trusted_key("mosa")});
  halden::testing::SharedBuffer hdr = relay_->header_page(img.header);
  MbReply r = send(QOR_MB_CMD_AUTH_IMG, {0, 0, 0xFFFFFFF0, 0xFFFFFFFF}, hdr.handle);
  relay_->release(hdr);
  EXPECT_EQ(r.status, 1u);
  EXPECT_TRUE(logged("Invalid body range: 0xfffffffffffffff0 + 4096\n")) << world_.logs();
  EXPECT_TRUE(hashed_domains().empty()) << "no body hash was asked for";
  EXPECT_EQ(slots_left(), 0u);
}

// ---- The crypto channel after each failure kind ----

struct CryptoFailureRow {
  const char* name;
  // The crypto command to fail, and how many requests of that kind pass first. The key hash and
  // the header hash use the same command, so skip tells them apart: 0 hits the key hash and 1 the
  // header hash.
  uint32_t cmd, skip;
  // The error the crypto port answers with; the log shows it as a number, and mailbox below is the
  // status the relay sees for it.
  int32_t status;
  uint32_t mailbox;
  const char* log;
};

class CryptoFailure : public ImageRig, public ::testing::WithParamInterface<CryptoFailureRow> {};

TEST_P(CryptoFailure, IsAnsweredAndTheChannelReopened) {
  const CryptoFailureRow& row = GetParam();
  // The double replaces the real crypto port because only it can be told to fail and can count its
  // connections.
  boot(3, Crypto::double_);
  Image img = nmx_image();
  // Armed after the boot and used up by a single failure; otherwise the second load at the end
  // could not succeed.
  crypto_.fail_next(row.cmd, row.status, row.skip);
  MbReply r = authenticate(QOR_MB_CMD_LOAD_NMX, img);
  EXPECT_EQ(r.status, row.mailbox);
  EXPECT_TRUE(logged(row.log)) << world_.logs();
  // One connection from before the failure and one opened after it. The channel is replaced even
  // where the port answered properly with an error.
  EXPECT_EQ(crypto_.connections(), 2u) << "the channel was reopened";
  EXPECT_TRUE(slc_.live().empty()) << "nothing of the failed load is left";
  EXPECT_EQ(send(QOR_MB_CMD_NMX_CTRL, {FW_CTRL_STATE}).vals[0], 0u);
  // The next load runs on the new channel.
  EXPECT_EQ(authenticate(QOR_MB_CMD_LOAD_NMX, img).status, 0u) << world_.logs();
  // The request list covers both loads, so its first and last entries must come from different
  // channels.
  EXPECT_NE(crypto_.requests().back().chan, crypto_.requests().front().chan);
}

// Each row breaks a different step of the same load. A failed unregistration is enough to refuse
// the image, even with its signature in order. The errors map to distinct statuses: busy gives 3,
// out of memory 5, and an I/O error 129.
const CryptoFailureRow kCryptoFailureRows[] = {
    {"Register", KEYFORGE_CMD_SHM_MAP, 0, ERR_BUSY, 3, "Failed (-33) to register shared memory\n"},
    {"KeyHash", KEYFORGE_CMD_HASH_SHM, 0, ERR_IO, 129, "Failed (-20) to calc pub key hash\n"},
    {"HeaderHash", KEYFORGE_CMD_HASH_SHM, 1, ERR_NO_MEMORY, 5, "Failed (-5) to calc image hdr hash\n"},
    {"SignatureCheck", KEYFORGE_CMD_RSA_VERIFY, 0, ERR_NOT_VALID, 129,
     "Signature verification failed (-7)\n"},
    {"Unregister", KEYFORGE_CMD_SHM_UNMAP, 0, ERR_INVALID_ARGS, 1,
     "Failed (-8) to unregister shared memory\n"},
    {"BodyHash", KEYFORGE_CMD_HASH_PHYS, 0, ERR_NOT_ALLOWED, 2, "Failed (-17) to calculate body hash\n"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, CryptoFailure, ::testing::ValuesIn(kCryptoFailureRows),
                         [](const auto& p) { return std::string(p.param.name); });

// Sharing the app's own header copy is a local step: its failure is answered without touching the
// crypto channel.
TEST_F(ImageRig, HeaderCopyThatCannotBeSharedKeepsTheChannel) {
  boot(3, Crypto::double_);
  Image img = nmx_image();
  world_.inject(halden::testing::Fault(halden::testing::Call::memref_create).app(app_).status(ERR_NO_MEMORY));
  EXPECT_EQ(authenticate(QOR_MB_CMD_LOAD_NMX, img).status, 5u);
  EXPECT_TRUE(logged("Failed (-5) to share the header copy\n")) << world_.logs();
  EXPECT_FALSE(logged("Failed (-5) to register shared memory"));
  EXPECT_EQ(crypto_.connections(), 1u) << "the channel was not reopened";
  EXPECT_TRUE(crypto_.requests().empty());
  EXPECT_EQ(authenticate(QOR_MB_CMD_LOAD_NMX, img).status, 0u);
}

TEST_F(ImageRig, CryptoPortHangingUpIsAFailureToo) {
  boot(3, Crypto::double_);
  // Here the port closes the channel instead of answering. The first hash request is the one for
  // the public key, so that step reports the failure.
  crypto_.hang_up_on(KEYFORGE_CMD_HASH_SHM);
  Image img = nmx_image();
  EXPECT_EQ(authenticate(QOR_MB_CMD_LOAD_NMX, img).status, 129u);
  EXPECT_TRUE(logged("Failed (-4) to calc pub key hash\n")) << world_.logs();
  // The service must connect again by itself; the hang-up happens only once.
  EXPECT_EQ(authenticate(QOR_MB_CMD_LOAD_NMX, img).status, 0u);
}

// ---- Loads and the managers' regions ----

TEST_F(ImageRig, RefusedSecondLoadKeepsTheFirst) {
  boot();
  Image img = nmx_image();
  ASSERT_EQ(authenticate(QOR_MB_CMD_LOAD_NMX, img).status, 0u);
  std::map<uint32_t, services::SlcService::Region> live = slc_.live();
  ASSERT_EQ(live.size(), 2u);
  // The operations build on each other, so the second load is tried with the firmware in different
  // states. Status 3 must come back each time, with the two regions of the first load untouched.
  for (uint32_t op : {FW_CTRL_STATE, FW_CTRL_START, FW_CTRL_HALT}) {
    send(QOR_MB_CMD_NMX_CTRL, {op});
    EXPECT_EQ(authenticate(QOR_MB_CMD_LOAD_NMX, img).status, 3u) << op;
    EXPECT_EQ(slc_.live().size(), 2u);
  }
  EXPECT_TRUE(logged("nmx-mgr", "NMX fw is already loaded\n"));
}

TEST_F(ImageRig, LoadFailingAfterPrepareHandsItsRegionsBack) {
  boot();
  // The signature is good but the body digest is wrong, so the load gets as far as allocating
  // regions before it is refused.
  Image bad = nmx_image({"body_hash=" + std::string(64, 'c')});
  EXPECT_EQ(authenticate(QOR_MB_CMD_LOAD_NMX, bad).status, 2u);
  EXPECT_TRUE(slc_.live().empty());
  EXPECT_EQ(slc_.log().size(), 4u) << "two allocations and their two releases";
  Image hux_bad = build_image(std::vector<std::string>{"magic=HUX", "key=" + trusted_key("hux"),
                                                       "body_hash=" + std::string(64, 'c')} +
                              kHuxCfg);
  EXPECT_EQ(authenticate(QOR_MB_CMD_LOAD_HUX, hux_bad).status, 2u);
  EXPECT_TRUE(slc_.live().empty());
  // A manager that still believed it held firmware would answer 3 here, so this success shows that
  // the failed load left no state behind.
  EXPECT_EQ(authenticate(QOR_MB_CMD_LOAD_NMX, nmx_image()).status, 0u);
}

// A 4 KiB body in a 64 KiB firmware region: the 60 KiB the sender left after the body are zeroed
// before the region is protected for the core and the core started.
TEST_F(ImageRig, WhatFollowsTheBodyIsZeroedBeforeTheCoreRuns) {
  boot();
  struct {
    uint32_t load, ctrl, unload;
    Image img;
  } const loads[] = {
      {QOR_MB_CMD_LOAD_NMX, QOR_MB_CMD_NMX_CTRL, QOR_MB_CMD_UNLOAD_NMX, nmx_image()},
      {QOR_MB_CMD_LOAD_HUX, QOR_MB_CMD_HUX_CTRL, QOR_MB_CMD_UNLOAD_HUX,
       build_image(std::vector<std::string>{"magic=HUX", "key=" + trusted_key("hux")} + kHuxCfg)},
  };
  for (const auto& l : loads) {
    ASSERT_EQ(l.img.body.size(), 0x1000u);
    ASSERT_EQ(authenticate(l.load, l.img).status, 0u) << world_.logs();
    ASSERT_EQ(memory_.size(), 0x10000u);
    EXPECT_EQ(Bytes(memory_.begin(), memory_.begin() + 0x1000), l.img.body);
    EXPECT_EQ(Bytes(memory_.begin() + 0x1000, memory_.end()), Bytes(0xF000, 0)) << l.load;
    EXPECT_EQ(send(l.ctrl, {FW_CTRL_START}).status, 0u);
    EXPECT_EQ(send(l.unload).status, 0u);
  }
}

// Once the firmware region is allocated the requester can no longer write it: a body rewritten
// while it is hashed, or after the load, stays what was hashed, and that is what the core runs.
// The region takes writes again once it is released.
TEST_F(ImageRig, BodyRewrittenAfterAuthenticationStaysWhatWasHashed) {
  boot(3, Crypto::double_);
  Image img = nmx_image();
  const Bytes other(img.body.size(), 0x5A);
  std::optional<bool> while_hashed;
  crypto_.on_request([&](const CryptoPortDouble::Request& req) {
    if (req.cmd == KEYFORGE_CMD_HASH_PHYS)
      while_hashed = slc_.requester_write(kLoad, other.data(), other.size());
  });
  ASSERT_EQ(authenticate(QOR_MB_CMD_LOAD_NMX, img).status, 0u) << world_.logs();
  crypto_.on_request(nullptr);
  EXPECT_EQ(while_hashed, std::optional<bool>(false));
  EXPECT_FALSE(slc_.requester_write(kLoad, other.data(), other.size())) << "after the load";
  EXPECT_FALSE(slc_.requester_write(kLoad + 0xFFFF, other.data(), 1)) << "the region's last byte";
  EXPECT_EQ(send(QOR_MB_CMD_NMX_CTRL, {FW_CTRL_START}).vals[0], 2u);
  EXPECT_EQ(Bytes(memory_.begin(), memory_.begin() + long(img.body.size())), img.body);
  EXPECT_EQ(slc_.refused_writes().size(), 3u);

  EXPECT_EQ(send(QOR_MB_CMD_UNLOAD_NMX).status, 0u);
  EXPECT_TRUE(slc_.requester_write(kLoad, other.data(), other.size()));
  EXPECT_EQ(Bytes(memory_.begin(), memory_.begin() + long(other.size())), other);
}

TEST_F(ImageRig, AuthenticationOnlyTouchesNoManager) {
  boot();
  // This image would also be loadable; with the authentication command it must leave the region
  // log empty and the manager at state 0.
  EXPECT_EQ(authenticate(QOR_MB_CMD_AUTH_IMG, nmx_image()).status, 0u);
  EXPECT_TRUE(slc_.log().empty());
  EXPECT_EQ(send(QOR_MB_CMD_NMX_CTRL, {FW_CTRL_STATE}).vals[0], 0u);
}

TEST_F(ImageRig, HeaderChangedMidRequestChangesNothing) {
  boot(3, Crypto::double_);  // its requests can be watched as they come
  // Signed by an untrusted key; once boardkeeper holds its copy, the relay's page turns into a
  // header with a trusted key area and a generation that would trip the configuration accessor.
  Image img = build_image(std::vector<std::string>{"magic=NMXF", "key=" + untrusted_key()} + kNmxCfg);
  Image trusted = nmx_image();
  // The request is sent by hand below, so the body has to be placed separately from the header.
  place_body(img);
  halden::testing::SharedBuffer hdr = relay_->header_page(img.header);
  crypto_.on_request([&](const CryptoPortDouble::Request& req) {
    // Registering shared memory is the moment to strike: by then the service has copied the header
    // but has not yet had any of it checked.
    if (req.cmd != KEYFORGE_CMD_SHM_MAP) return;
    // Bytes 512 to 1023 are the key area. A service that read the page again would hash the
    // trusted key here and get past the key check.
    std::memcpy(hdr.data + 512, trusted.header.data() + 512, 512);
    hdr.data[1028] = 2;
  });
  MbReply r = send(QOR_MB_CMD_LOAD_NMX, {0, 0, kLoad, 0}, hdr.handle);
  EXPECT_EQ(r.status, 2u) << "judged on the copy: the untrusted key";
  EXPECT_TRUE(logged("Public key hash mismatch\n"));
  // Removed before the page is rewritten, so that the first callback cannot disturb the second
  // half.
  crypto_.on_request(nullptr);

  // The other way round: a good header whose page turns bad after the copy still loads.
  std::memcpy(hdr.data, trusted.header.data(), 4096);
  // Generation 2 alone would be refused with status 1, as the Generation2 row shows; status 0
  // below therefore proves that the page is not read again.
  crypto_.on_request([&](const CryptoPortDouble::Request& req) {
    if (req.cmd == KEYFORGE_CMD_SHM_MAP) hdr.data[1028] = 2;
  });
  place_body(trusted);
  EXPECT_EQ(send(QOR_MB_CMD_LOAD_NMX, {0, 0, kLoad, 0}, hdr.handle).status, 0u);
  relay_->release(hdr);
  // The callback holds hdr by reference, so it must be gone before this function returns.
  crypto_.on_request(nullptr);
}

// ---- Framing ----

TEST_F(ImageRig, MessagesOutside60To64BytesGetNoReply) {
  boot();
  // One byte below and one byte above the accepted range. Both close the channel, so the second
  // message already needs a new one.
  for (size_t size : {59u, 65u}) {
    MbReply r = send({.command = QOR_MB_CMD_NMX_CTRL, .args = {FW_CTRL_STATE}, .size = size});
    EXPECT_EQ(r.transport, ERR_CHANNEL_CLOSED) << size;
  }
  EXPECT_TRUE(logged("Failed (-32) to read auth request\n")) << world_.logs();
}

TEST_F(ImageRig, FailedReplySendClosesTheChannel) {
  boot();
  // The fault is bound to the service's own app and port, so the relay's sends are not affected.
  // It fires once, which is why the next request is answered.
  world_.inject(
      halden::testing::Fault(halden::testing::Call::send_msg).port(IMAGE_AUTH_PORT).app(app_).status(ERR_IO));
  EXPECT_EQ(send(QOR_MB_CMD_NMX_CTRL, {FW_CTRL_STATE}).transport, ERR_CHANNEL_CLOSED);
  EXPECT_TRUE(logged("Failed (-20) to send response\n")) << world_.logs();
  EXPECT_EQ(send(QOR_MB_CMD_NMX_CTRL, {FW_CTRL_STATE}).status, 0u) << "served on a new channel";
}

TEST_F(ImageRig, OnlyTheRelayIsAdmitted) {
  boot();
  halden::testing::Client& stranger = world_.client(kCore, halden::testing::uuid_of(0x99));
  handle_t chan = stranger.connect(IMAGE_AUTH_PORT);
  // Either outcome counts as refused: the connect fails at once, or it yields a channel that the
  // other side then closes.
  EXPECT_TRUE(chan < 0 || stranger.wait_hangup(chan));
  EXPECT_TRUE(logged("hipc", "access denied on port image-manager-port\n")) << world_.logs();
  if (chan > 0) stranger.close(chan);
  // Turning the stranger away must not disturb the relay.
  EXPECT_EQ(send(QOR_MB_CMD_NMX_CTRL, {FW_CTRL_STATE}).status, 0u);
}

TEST_F(ImageRig, SixtyByteMessageIsServed) {
  boot();
  // 60 is the lower bound and belongs to the accepted range.
  MbReply r = send({.command = QOR_MB_CMD_NMX_CTRL, .args = {FW_CTRL_STATE}, .size = 60});
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.nvals, 1u);
}

struct FramingRow {
  const char* name;
  uint32_t cmd;
  std::vector<uint32_t> args;
  // Sets the argument count in the message independently of args; no row in the table below uses
  // it.
  std::optional<uint32_t> argc;
  uint32_t status;
  const char* log;
  // Refusals by the service itself carry the default tag; those that come from a firmware manager
  // carry the manager's tag.
  const char* tag = "boardkeeper-auth-srv";
};

class Framing : public ImageRig, public ::testing::WithParamInterface<FramingRow> {};

TEST_P(Framing, IsRefusedWithItsStatus) {
  const FramingRow& row = GetParam();
  boot();
  halden::testing::SharedBuffer buf = relay_->buffer(4096);
  // A valid 4096-byte buffer goes with each row, so no refusal here can be blamed on a missing
  // page.
  MbReply r = send({.command = row.cmd, .args = row.args, .argc = row.argc, .memref = buf.handle});
  relay_->release(buf);
  EXPECT_EQ(r.cmd, row.cmd | 0x80000000u);
  EXPECT_EQ(r.status, row.status);
  EXPECT_EQ(r.nvals, 0u);
  if (row.log) {
    EXPECT_TRUE(logged(row.tag, row.log)) << world_.logs();
  }
}

// Status 131 means there is no firmware to act on, and 1 that the request itself is wrong. 4097 is
// one byte more than the attached buffer holds. 0xFFFFFFFF tests the rounding to whole pages: in
// 32 bits, adding 0xFFF wraps to 0xFFE, which rounds down to 0, so a careless size would look
// harmless instead of failing to map.
const FramingRow kFramingRows[] = {
    {"UnknownCommand", 7, {}, {}, 1, "unsupported cmd 7\n"},
    {"LoadWithThreeArguments", QOR_MB_CMD_LOAD_NMX, {0, 0, kLoad}, {}, 1, "Invalid argument count\n"},
    {"ControlWithTwoArguments", QOR_MB_CMD_HUX_CTRL, {0, 0}, {}, 1, "Invalid argument count\n"},
    {"DiaryWithFourArguments", QOR_MB_CMD_AP_BOOT_DIARY, {0, 0, 1, 0}, {}, 1, "Invalid argument count\n"},
    {"ControlOperation2", QOR_MB_CMD_NMX_CTRL, {2}, {}, 1, nullptr},
    {"ControlOperation7", QOR_MB_CMD_HUX_CTRL, {7}, {}, 1, nullptr},
    {"StartWithoutFirmware", QOR_MB_CMD_NMX_CTRL, {FW_CTRL_START}, {}, 131, "FW is not loaded\n", "nmx-mgr"},
    {"ConfigOfZeroBytes", QOR_MB_CMD_NMX_GET_CFG, {0, 0, 0}, {}, 1, "zero len buffer specified\n"},
    {"ConfigWithoutFirmware", QOR_MB_CMD_HUX_GET_CFG, {0, 0, 16}, {}, 131, "FW is not loaded\n", "hux-mgr"},
    {"ConfigPastTheBuffer", QOR_MB_CMD_NMX_GET_CFG, {0, 0, 4097}, {}, 1, "Failed to mmap request\n"},
    {"ConfigOfFourGigabytes", QOR_MB_CMD_HUX_GET_CFG, {0, 0, 0xFFFFFFFF}, {}, 1, "Failed to mmap request\n"},
    {"DiaryOf94", QOR_MB_CMD_AP_BOOT_DIARY, {0, 0, 94}, {}, 1, "Bad image count 94\n"},
};

INSTANTIATE_TEST_SUITE_P(Rows, Framing, ::testing::ValuesIn(kFramingRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ImageRig, LoadWithoutAHeaderPageIsRefused) {
  boot();
  // The arguments are complete, but no memory handle is attached, so mapping the header fails. The
  // diary command below fails the same way.
  EXPECT_EQ(send(QOR_MB_CMD_LOAD_NMX, {0, 0, kLoad, 0}).status, 1u);
  EXPECT_TRUE(logged("Failed to mmap request\n"));
  EXPECT_EQ(send(QOR_MB_CMD_AP_BOOT_DIARY, {0, 0, 1}).status, 1u);
  EXPECT_TRUE(logged("Failed to mmap ap boot diary\n"));
}

// A length whose rounding to pages passes 4 GiB maps the whole 4 GiB buffer: rounded in 32 bits it
// would map nothing.
TEST_F(ImageRig, ConfigLengthRoundedPast4GiBMapsTheWholeBuffer) {
  boot();
  ASSERT_EQ(authenticate(QOR_MB_CMD_LOAD_NMX, nmx_image()).status, 0u);
  ASSERT_EQ(
      authenticate(QOR_MB_CMD_LOAD_HUX,
                   build_image(std::vector<std::string>{"magic=HUX", "key=" + trusted_key("hux")} + kHuxCfg))
          .status,
      0u);
  halden::testing::SharedBuffer buf = relay_->buffer(size_t{1} << 32);
  ASSERT_GT(buf.handle, 0);
  for (uint32_t cmd : {QOR_MB_CMD_NMX_GET_CFG, QOR_MB_CMD_HUX_GET_CFG}) {
    MbReply r = send(cmd, {0, 0, 0xFFFFF001}, buf.handle);
    EXPECT_EQ(r.status, 0u) << cmd << world_.logs();
    EXPECT_EQ(r.vals[0], 256u);
  }
  relay_->release(buf);
}

TEST_F(ImageRig, ConfigOfOneByteMapsOnePage) {
  boot();
  ASSERT_EQ(authenticate(QOR_MB_CMD_LOAD_NMX, nmx_image()).status, 0u);
  halden::testing::SharedBuffer buf = relay_->buffer(4096);
  // One byte must be rounded up to a full page before mapping, since a mapping covers whole pages.
  MbReply r = send(QOR_MB_CMD_NMX_GET_CFG, {0, 0, 1}, buf.handle);
  relay_->release(buf);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.nvals, 1u);
  EXPECT_EQ(r.vals[0], 256u);
}

// ---- The boot diary ----

// Each start of the service begins with no registered row: a boot image registered before a
// restart is unknown after it.
TEST_F(ImageRig, RegisteredRowsGoWithARestart) {
  boot();
  Image img = build_image({"magic=BL31", "key=" + trusted_key("dspf")});
  ASSERT_EQ(register_diary(build_diary({"BL31,0,1," + hash_of("dspf")}), 1).status, 0u);
  ASSERT_EQ(authenticate(QOR_MB_CMD_AUTH_IMG, img).status, 0u);
  ASSERT_TRUE(world_.stop_app(app_).has_value());
  app_ = world_.restart_app(app_);
  ASSERT_TRUE(world_.wait_port(kCore, IMAGE_AUTH_PORT));
  EXPECT_EQ(authenticate(QOR_MB_CMD_AUTH_IMG, img).status, 1u) << "no row for BL31";
}

TEST_F(ImageRig, DiaryOfTwelveEntriesRegistersTen) {
  boot();
  const std::string h = hash_of("dspf");
  // Ten rows take the entries up to "BL2,0,5". Both EPBL entries come after them, at positions
  // eleven and twelve, so neither can get a row.
  std::vector<std::string> entries = {"BL2,0,1," + h,  "OBL,0,1," + h,  "BL31,0,1," + h, "LDFW,0,1," + h,
                                      "TZSW,0,1," + h, "APBL,0,1," + h, "BL2,0,2," + h,  "BL2,0,3," + h,
                                      "BL2,0,4," + h,  "BL2,0,5," + h,  "EPBL,0,1," + h, "EPBL,0,1," + h};
  // The surplus entries are dropped without an error: the status is 0 although two were not
  // registered.
  EXPECT_EQ(register_diary(build_diary(entries), 12).status, 0u);
  EXPECT_EQ(
      authenticate(QOR_MB_CMD_AUTH_IMG, build_image({"magic=APBL", "key=" + trusted_key("dspf")})).status,
      0u);
  // Status 1 is the answer for a magic without a row, as in NoRowForTheMagic; the key itself is
  // trusted, as APBL has just shown.
  EXPECT_EQ(
      authenticate(QOR_MB_CMD_AUTH_IMG, build_image({"magic=EPBL", "key=" + trusted_key("dspf")})).status, 1u)
      << "the eleventh entry got no row";
  // Accepted at any time, and a later diary replaces rows from row 0.
  EXPECT_EQ(register_diary(build_diary({"EPBL,0,1," + h}), 1).status, 0u);
  // The same image that was refused above now passes, because its entry took row 0.
  EXPECT_EQ(
      authenticate(QOR_MB_CMD_AUTH_IMG, build_image({"magic=EPBL", "key=" + trusted_key("dspf")})).status,
      0u);
}

}  // namespace
}  // namespace bktest
