// The chip's messages on the wire: literal encodings worked out from the protobuf encoding rules,
// unknown fields kept and sent last, repeated and merged fields, parse failures and the nesting limit.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "korrin/app/bootseal/bootseal.pb.h"
#include "korrin/app/lockhold/lockhold.pb.h"
#include "testsupport/hex.h"

namespace bootseal = korrin::app::bootseal;
namespace lockhold = korrin::app::lockhold;
using google::protobuf::MessageLite;
using testsupport::from_hex;
using testsupport::to_hex;

namespace {

// Checks how the generated messages serialize, parse and merge, with wire bytes written as hex so
// that expectations can be compared to the protobuf encoding by eye. hex_of turns a message into
// hex and also checks that ByteSizeLong agrees with the bytes written; bytes_of goes the other way
// to feed the parser, and repeat builds long or nested inputs. No chip or proxy takes part. In the
// literals a tag byte is the field number times 8 plus the wire type, so 0a is field 1 with a
// length and 18 is field 3 as a varint.
std::string hex_of(const MessageLite& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  EXPECT_EQ(out.size(), m.ByteSizeLong());
  return to_hex(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

std::string bytes_of(const std::string& hex) {
  testsupport::Bytes b = from_hex(hex);
  // Built from a range, so zero bytes inside the input are kept.
  return std::string(b.begin(), b.end());
}

std::string repeat(const std::string& hex, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += hex;
  return out;
}

TEST(Messages, SerializeToTheirLiteralEncodings) {
  std::string key32 = repeat("5a", 32);
  struct Case {
    const char* what;
    // Returns the base type, which lets one table hold messages of many classes.
    std::function<std::unique_ptr<MessageLite>()> build;
    std::string hex;
  } cases[] = {
      {"defaults", [] { return std::make_unique<bootseal::GetStateResponse>(); }, ""},
      {"state with fields 1 and 3",
       [] {
         auto m = std::make_unique<bootseal::GetStateResponse>();
         // Gives 08 01 for field 1 and 18 01 for field 3.
         m->set_boot_count(1);
         m->set_production(true);
         return m;
       },
       "08011801"},
      {"negative int32 takes ten bytes",
       [] {
         auto m = std::make_unique<bootseal::ResetRequest>();
         // A negative int32 is sign-extended to 64 bits before encoding. At seven bits per byte
         // that takes ten bytes, the last holding the one remaining bit.
         m->set_kind(-1);
         return m;
       },
       "08ffffffffffffffffff01"},
      {"an empty message field is still sent",
       [] {
         auto m = std::make_unique<bootseal::CarrierUnlockRequest>();
         // Calling the mutable accessor is enough to mark the field as present, so it goes out
         // with length 0.
         m->mutable_token();
         return m;
       },
       "0a00"},
      {"an unset message field is absent", [] { return std::make_unique<bootseal::CarrierUnlockRequest>(); },
       ""},
      {"repeated elements in order",
       [] {
         auto m = std::make_unique<lockhold::KeyParameters>();
         m->add_params()->set_tag(1);
         // The second element has no fields set but still counts, and is sent as 0a00.
         m->add_params();
         return m;
       },
       "0a0208010a00"},
      {"int32 -2 and uint32 max",
       [] {
         auto m = std::make_unique<lockhold::KeyParameter>();
         m->set_tag(-2);
         // An unsigned 32-bit maximum needs five bytes: four carry 28 bits and the last, 0f, the
         // remaining four.
         m->set_integer(0xFFFFFFFF);
         return m;
       },
       "08feffffffffffffffff0110ffffffff0f"},
      {"field 7 alone",
       [] {
         auto m = std::make_unique<lockhold::HardwareAuthToken>();
         m->set_authenticator_type(1);
         return m;
       },
       "3801"},
      {"pre-shared secret",
       [&] {
         auto m = std::make_unique<lockhold::ProvisionPresharedSecretRequest>();
         m->set_preshared_secret(bytes_of(key32));
         return m;
       },
       "0a20" + key32},
      {"pre-shared secret with field 2",
       [&] {
         auto m = std::make_unique<lockhold::ProvisionPresharedSecretRequest>();
         m->set_preshared_secret(bytes_of(key32));
         m->set_get_status(true);
         return m;
       },
       "0a20" + key32 + "1001"},
      {"an empty key blob",
       [] {
         auto m = std::make_unique<lockhold::DeleteKeyRequest>();
         m->mutable_blob();
         return m;
       },
       "0a00"},
      {"field 10 alone",
       [] {
         auto m = std::make_unique<lockhold::ImportWrappedKeyRequest>();
         m->set_creation_time_ms(1);
         return m;
       },
       "5001"},
      {"bytes fields around a message field in number order",
       [] {
         auto m = std::make_unique<lockhold::ImportWrappedKeyRequest>();
         // The setters run from the highest field number to the lowest, while the output is in
         // ascending order: 3, 7, 8, 9. Each value equals its field number, which makes a mix-up
         // easy to see.
         m->set_masking_key("\x09");
         m->mutable_wrapping_key_blob()->set_blob("\x08");
         m->set_gcm_tag("\x07");
         m->set_rsa_envelope("\x03");
         return m;
       },
       "1a01033a010742030a01084a0109"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(hex_of(*t.build()), t.hex);
  }
}

TEST(Messages, UnknownFieldsAreKeptAndSentLast) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<MessageLite>()> make;
    std::string in, out;
  } cases[] = {
      {"a known number with another wire type", [] { return std::make_unique<bootseal::GetStateRequest>(); },
       "0a0100", "0a0100"},
      {"field 7 after field 6", [] { return std::make_unique<bootseal::GetStateResponse>(); }, "38053001",
       "30013805"},
      {"an undeclared field 4", [] { return std::make_unique<lockhold::HardwareAuthToken>(); }, "20093801",
       "38012009"},
      {"an undeclared field 2 after fields 1 and 3",
       [] { return std::make_unique<lockhold::ContinueAttestKeyRequest>(); }, "12001a000a00", "0a001a001200"},
      {"an unknown group", [] { return std::make_unique<lockhold::KeyBlob>(); }, "7b08017c0a0101",
       "0a01017b08017c"},
  };
  // The inputs put the unknown field first or between known ones, and the output has the known
  // fields in number order with the unknown bytes after them. In the last case 7b and 7c open and
  // close a group with number 15, which is kept whole with its content 0801.
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    std::unique_ptr<MessageLite> m = t.make();
    ASSERT_TRUE(m->ParseFromString(bytes_of(t.in)));
    EXPECT_EQ(hex_of(*m), t.out);
  }
  bootseal::GetStateRequest request;
  ASSERT_TRUE(request.ParseFromString(bytes_of("0a0100")));
  // Field 1 came with a length instead of a varint, so it was stored as unknown and the declared
  // field kept its default.
  EXPECT_FALSE(request.verbose());
  request.Clear();
  EXPECT_EQ(hex_of(request), "") << "Clear drops the unknown fields";
}

TEST(Messages, ParsingReplacesScalarsAndAppendsRepeatedRecords) {
  lockhold::KeysToSign keys;
  // Each record is 0a, length 3 and a nested 0a01 with one data byte. Two records give two
  // elements in input order.
  ASSERT_TRUE(
      keys.ParseFromString(bytes_of("0a030a01aa"
                                    "0a030a01bb")));
  ASSERT_EQ(keys.keys_size(), 2);
  EXPECT_EQ(keys.keys(0).maced_key(), "\xaa");
  EXPECT_EQ(keys.keys(1).maced_key(), "\xbb");

  // Records of one repeated field interleaved with another field; the last scalar wins.
  lockhold::VerificationToken token;
  ASSERT_TRUE(
      token.ParseFromString(bytes_of("0801"
                                     "1a020a00"
                                     "0802"
                                     "1a020a00")));
  EXPECT_EQ(token.challenge(), 2u);
  // Field 3 occurs twice, each time with one empty element. The two occurrences are merged into
  // the same submessage, so both elements remain, whereas the challenge is replaced by 2.
  EXPECT_EQ(token.parameters_verified().params_size(), 2);

  // A bool sent as 2 reads as true and goes out as 1; a parse starts from a cleared message.
  bootseal::GetStateResponse state;
  // Set beforehand to show that ParseFromString clears first: the 9 is missing from the output
  // below.
  state.set_boot_count(9);
  ASSERT_TRUE(state.ParseFromString(bytes_of("1802")));
  EXPECT_TRUE(state.production());
  EXPECT_EQ(hex_of(state), "1801");

  lockhold::ProvisionPresharedSecretResponse response;
  ASSERT_TRUE(response.ParseFromString(bytes_of("08ffffffffffffffffff01")));
  EXPECT_EQ(response.keystore_error(), -1);
}

TEST(Messages, MergingAppendsElementsAndOverwritesSetFields) {
  lockhold::KeyParameters two, one;
  two.add_params()->set_tag(1);
  two.add_params()->set_tag(2);
  one.add_params()->set_tag(3);
  two.MergeFrom(one);
  ASSERT_EQ(two.params_size(), 3);
  EXPECT_EQ(two.params(2).tag(), 3);

  lockhold::BeginOperationRequest target, source;
  target.set_purpose(1);
  target.mutable_auth_token()->set_challenge(5);
  source.mutable_auth_token()->set_user_id(6);
  // MergeFromString adds to what is there, so the auth token set above stays. 7801 is an unknown
  // field 15 with value 1.
  ASSERT_TRUE(source.MergeFromString(bytes_of("7801")));
  // Takes the source as a MessageLite; both must be of the same message type. The submessage is
  // merged field by field, so challenge 5 from the target and user id 6 from the source end up
  // together.
  target.CheckTypeAndMergeFrom(source);
  EXPECT_EQ(target.purpose(), 1) << "a zero scalar of the source does not overwrite";
  EXPECT_EQ(target.auth_token().challenge(), 5u);
  EXPECT_EQ(target.auth_token().user_id(), 6u);
  // Field 4 holds the merged token in four bytes, 0805 and 1006; the source's unknown field was
  // carried over and comes last.
  EXPECT_EQ(hex_of(target),
            "0801"
            "2204"
            "0805"
            "1006"
            "7801");
}

TEST(Messages, MalformedInputFailsToParse) {
  const char* cases[] = {
      "0880",    // ends inside a varint
      "0a0500",  // a length past the end
      "0a",      // a tag without its value
      "0801"
      "00",  // tag 0 before the end
      "0801"
      "0c",      // an end-group tag before the end
      "7b0801",  // a group that never ends
  };
  // Field 1 of this message is a varint, so the inputs with 0a take the unknown-field path. Their
  // length is checked there as well.
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    bootseal::GetStateResponse m;
    EXPECT_FALSE(m.ParseFromString(bytes_of(hex)));
  }
}

// Our schemas nest four deep at most, so only unknown groups reach the runtime's limit of 100.
TEST(Messages, NestingDeeperThanOneHundredFails) {
  // Depth 2 gives 7b7b7c7c: empty groups, each inside the one before, at two bytes per level.
  auto nested = [](int depth) { return bytes_of(repeat("7b", depth) + repeat("7c", depth)); };
  lockhold::KeyBlob m;
  // 100 levels are still accepted and 101 are refused, so the limit itself is allowed.
  EXPECT_TRUE(m.ParseFromString(nested(100)));
  EXPECT_EQ(m.ByteSizeLong(), 200u) << "the groups are kept";
  EXPECT_FALSE(m.ParseFromString(nested(101)));
}

TEST(Messages, TypeNamesCarryThePackage) {
  // The name joins the proto package and the message name with dots, not with the C++ scope marks.
  EXPECT_EQ(bootseal::GetStateRequest().GetTypeName(), "korrin.app.bootseal.GetStateRequest");
  EXPECT_EQ(lockhold::KeyParameters().GetTypeName(), "korrin.app.lockhold.KeyParameters");
  EXPECT_EQ(lockhold::GenerateKeyRequest().GetTypeName(), "korrin.app.lockhold.GenerateKeyRequest");
}

}  // namespace
