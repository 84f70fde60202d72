// Cross-check with an independent implementation: Python's pure-Python protobuf, which also holds
// the documented field tables. Every message, each field set, must serialize here to the bytes
// Python makes, parse Python's bytes, and keep an unknown field that Python appends.

#include "testsupport/oracle.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "korrin/app/bootseal/bootseal.pb.h"
#include "korrin/app/lockhold/lockhold.pb.h"
#include "testsupport/hex.h"

namespace bootseal = korrin::app::bootseal;
namespace lockhold = korrin::app::lockhold;
using google::protobuf::MessageLite;

namespace {

// The oracle's filling rule: bool true, int32 -n, uint32 2^32-256+n, uint64 2^64-256+n, bytes
// FF 00 n (not UTF-8), message fields filled, repeated fields [filled, empty]; n is the field number.
constexpr uint32_t kU32Base = 0xFFFFFF00u;
// The largest number added to either base is 10, so neither sum wraps: kU64Base + 10 is
// 0xFFFFFFFFFFFFFF0A. The high bits matter, because a value cut to 32 bits or sign-extended on the
// way would change the serialized bytes.
constexpr uint64_t kU64Base = 0xFFFFFFFFFFFFFF00ull;
// The braces build the string from three separate chars, so the zero byte in the middle is kept;
// building it from a C string would stop there. NotUtf8(5) gives FF 00 05.
std::string NotUtf8(int n) {
  return std::string{'\xff', '\0', static_cast<char>(n)};
}

// There is one Fill overload per message type. An overload that fills a nested message calls that
// message's own overload, so the inner type's Fill has to be declared above the outer one.
void Fill(bootseal::GetStateRequest* m) {
  m->set_verbose(true);
}
void Fill(bootseal::GetStateResponse* m) {
  m->set_boot_count(kU64Base + 1);
  m->set_locked(true);
  m->set_production(true);
  m->set_state_flags(kU32Base + 4);
  m->set_state_digest(NotUtf8(5));
  m->set_carrier_locked(true);
}
void Fill(bootseal::CarrierUnlock* m) {
  m->set_version(kU64Base + 1);
  m->set_nonce(kU64Base + 2);
  m->set_signature(NotUtf8(3));
}
void Fill(bootseal::CarrierUnlockRequest* m) {
  // The mutable accessor creates the nested message and marks the field present, and the token's
  // overload then fills it in place. Numbering restarts inside, so the token's bytes follow its
  // own field numbers.
  Fill(m->mutable_token());
}
void Fill(bootseal::CarrierLockTestRequest* m) {
  m->set_version(kU64Base + 1);
  m->set_nonce(kU64Base + 2);
  m->set_device_data(NotUtf8(3));
  Fill(m->mutable_token());
}
void Fill(bootseal::ResetToken* m) {
  m->set_selector(kU32Base + 1);
  m->set_signature(NotUtf8(2));
}
void Fill(bootseal::ResetRequest* m) {
  // A negative int32 goes out as a ten-byte varint, sign-extended to 64 bits, so this value also
  // checks that both sides widen it the same way.
  m->set_kind(-1);
  Fill(m->mutable_token());
}
void Fill(lockhold::KeyParameter* m) {
  m->set_tag(-1);
  m->set_integer(kU32Base + 2);
  m->set_long_integer(kU64Base + 3);
  m->set_blob(NotUtf8(4));
}
void Fill(lockhold::KeyParameters* m) {
  Fill(m->add_params());
  // The second element stays empty on purpose. It must still go out as a tag with length 0, and an
  // implementation that dropped it would change the element count.
  m->add_params();
}
void Fill(lockhold::KeyBlob* m) {
  m->set_blob(NotUtf8(1));
}
void Fill(lockhold::OperationHandle* m) {
  m->set_handle(kU64Base + 1);
}
void Fill(lockhold::HardwareAuthToken* m) {
  m->set_challenge(kU64Base + 1);
  m->set_user_id(kU64Base + 2);
  m->set_authenticator_id(kU64Base + 3);
  // The added number goes from 3 to 5 because it follows the field number, not the position of the
  // setter. Renumbering these in sequence would break the match with Python.
  m->set_timestamp(kU64Base + 5);
  m->set_mac(NotUtf8(6));
  m->set_authenticator_type(kU32Base + 7);
}
void Fill(lockhold::VerificationToken* m) {
  m->set_challenge(kU64Base + 1);
  m->set_timestamp(kU64Base + 2);
  // This nests three levels deep: the token holds a KeyParameters, which holds one filled and one
  // empty KeyParameter. The inner lengths therefore have to be right before the outer ones can be.
  Fill(m->mutable_parameters_verified());
  m->set_security_level(-4);
  m->set_mac(NotUtf8(5));
}
void Fill(lockhold::RSAKey* m) {
  m->set_public_exponent(kU32Base + 1);
  m->set_modulus(NotUtf8(2));
  m->set_private_exponent(NotUtf8(3));
}
void Fill(lockhold::ECKey* m) {
  m->set_curve(kU32Base + 1);
  m->set_d(NotUtf8(2));
  m->set_x(NotUtf8(3));
  m->set_y(NotUtf8(4));
}
void Fill(lockhold::SymmetricKey* m) {
  m->set_material(NotUtf8(1));
}
void Fill(lockhold::SaffiKey* m) {
  m->set_public_key(NotUtf8(1));
}
void Fill(lockhold::SaffiSignature* m) {
  m->set_nonce(NotUtf8(1));
  m->set_signature(NotUtf8(2));
}
void Fill(lockhold::SaffiSecret* m) {
  m->set_name(NotUtf8(1));
  m->set_iv(NotUtf8(2));
  m->set_ciphertext(NotUtf8(3));
}
void Fill(lockhold::MacedKey* m) {
  m->set_maced_key(NotUtf8(1));
}
void Fill(lockhold::KeysToSign* m) {
  Fill(m->add_keys());
  m->add_keys();
}
void Fill(lockhold::GenerateKeyRequest* m) {
  Fill(m->mutable_params());
  m->set_creation_time_ms(kU64Base + 2);
}
void Fill(lockhold::GetKeyCharacteristicsRequest* m) {
  Fill(m->mutable_blob());
  m->set_client_id(NotUtf8(2));
  m->set_app_data(NotUtf8(3));
}
void Fill(lockhold::ImportKeyRequest* m) {
  Fill(m->mutable_params());
  // The three kinds of key are set together, which works only while they are independent fields.
  // In a oneof, each mutable call would clear the one before it.
  Fill(m->mutable_rsa());
  Fill(m->mutable_ec());
  Fill(m->mutable_symmetric_key());
  m->set_creation_time_ms(kU64Base + 5);
}
void Fill(lockhold::ExportKeyRequest* m) {
  m->set_format(-1);
  Fill(m->mutable_blob());
  m->set_client_id(NotUtf8(3));
  m->set_app_data(NotUtf8(4));
}
void Fill(lockhold::StartAttestKeyRequest* m) {
  Fill(m->mutable_blob());
  Fill(m->mutable_params());
  m->set_attestation_app_id_len(kU32Base + 3);
  m->set_selector(-4);
  m->set_not_before(NotUtf8(5));
  m->set_not_after(NotUtf8(6));
  m->set_subject_name(NotUtf8(7));
  Fill(m->mutable_issuer_params());
}
void Fill(lockhold::UpgradeKeyRequest* m) {
  Fill(m->mutable_blob());
  Fill(m->mutable_params());
}
void Fill(lockhold::DeleteKeyRequest* m) {
  Fill(m->mutable_blob());
}
void Fill(lockhold::BeginOperationRequest* m) {
  m->set_purpose(-1);
  Fill(m->mutable_blob());
  Fill(m->mutable_params());
  Fill(m->mutable_auth_token());
}
void Fill(lockhold::UpdateOperationRequest* m) {
  Fill(m->mutable_handle());
  Fill(m->mutable_params());
  m->set_input(NotUtf8(3));
  Fill(m->mutable_auth_token());
  // The verification token brings its own KeyParameters, so the same nested type appears here at
  // two depths, once directly in the request and once inside the token.
  Fill(m->mutable_verification_token());
}
void Fill(lockhold::FinishOperationRequest* m) {
  Fill(m->mutable_handle());
  Fill(m->mutable_params());
  m->set_input(NotUtf8(3));
  m->set_signature(NotUtf8(4));
  Fill(m->mutable_auth_token());
  Fill(m->mutable_verification_token());
}
void Fill(lockhold::AbortOperationRequest* m) {
  Fill(m->mutable_handle());
}
void Fill(lockhold::ImportWrappedKeyRequest* m) {
  m->set_key_format(kU32Base + 1);
  Fill(m->mutable_params());
  m->set_rsa_envelope(NotUtf8(3));
  m->set_initialization_vector(NotUtf8(4));
  m->set_encrypted_import_key(NotUtf8(5));
  m->set_aad(NotUtf8(6));
  m->set_gcm_tag(NotUtf8(7));
  // A nested message carries no number of its own here, so the numbers in the neighbouring setters
  // jump from 7 to 9.
  Fill(m->mutable_wrapping_key_blob());
  m->set_masking_key(NotUtf8(9));
  m->set_creation_time_ms(kU64Base + 10);
}
void Fill(lockhold::ProvisionPresharedSecretRequest* m) {
  m->set_preshared_secret(NotUtf8(1));
  m->set_get_status(true);
}
void Fill(lockhold::ProvisionPresharedSecretResponse* m) {
  m->set_keystore_error(-1);
  m->set_info_set(-2);
  m->set_digest_set(-3);
  m->set_digest(NotUtf8(4));
}
void Fill(lockhold::ContinueAttestKeyRequest* m) {
  Fill(m->mutable_handle());
  Fill(m->mutable_params());
}
void Fill(lockhold::FinishAttestKeyRequest* m) {
  Fill(m->mutable_handle());
  Fill(m->mutable_caller_key_blob());
  Fill(m->mutable_caller_key_params());
}
void Fill(lockhold::DeviceLockedRequest* m) {
  m->set_password_only(true);
  Fill(m->mutable_verification_token());
}
void Fill(lockhold::IdentityStartAttestKeyRequest* m) {
  m->set_public_key(NotUtf8(1));
  Fill(m->mutable_params());
  m->set_attestation_app_id_len(kU32Base + 3);
  m->set_selector(-4);
  m->set_not_before(NotUtf8(5));
  m->set_not_after(NotUtf8(6));
  m->set_creation_time_ms(kU64Base + 7);
  m->set_test_mode(true);
  m->set_subject_name(NotUtf8(9));
}
void Fill(lockhold::IdentityFinishAttestKeyRequest* m) {
  Fill(m->mutable_handle());
  m->set_test_mode(true);
  Fill(m->mutable_caller_key_blob());
}
void Fill(lockhold::SaffiStartChannelRequest* m) {
  Fill(m->mutable_client_key());
}
void Fill(lockhold::SaffiStoreSecretRequest* m) {
  Fill(m->mutable_client_key());
  Fill(m->mutable_secret());
}
void Fill(lockhold::SaffiReleaseSecretRequest* m) {
  Fill(m->mutable_signature());
}
void Fill(lockhold::GenerateWkvKeyRequest* m) {
  m->set_test_mode(true);
  Fill(m->mutable_params());
  Fill(m->mutable_attest_key_blob());
}
void Fill(lockhold::GenerateWkvCsrRequest* m) {
  m->set_test_mode(true);
  Fill(m->mutable_keys_to_sign());
  m->set_challenge(NotUtf8(3));
  m->set_device_info(NotUtf8(4));
}

// Turns a message type into a factory that hides the type behind MessageLite, so one loop can
// handle them all. Fill is found by ordinary lookup from this point, since the overloads are not
// in the messages' namespaces; a new overload must therefore stand above this template.
template <class T>
std::function<std::unique_ptr<MessageLite>()> filled() {
  return [] {
    auto m = std::make_unique<T>();
    Fill(m.get());
    // The unique_ptr to T converts to a unique_ptr to MessageLite as it leaves the std::function,
    // and the message is later deleted through the base class's virtual destructor.
    return m;
  };
}

// A new message needs a Fill overload, an entry here and a higher count in both checks of the test
// below. The list holds factories, not messages, because the test builds each type twice: once to
// serialize and once to parse into.
std::vector<std::function<std::unique_ptr<MessageLite>()>> every_message() {
  return {
      filled<bootseal::GetStateRequest>(),
      filled<bootseal::GetStateResponse>(),
      filled<bootseal::CarrierUnlock>(),
      filled<bootseal::CarrierUnlockRequest>(),
      filled<bootseal::CarrierLockTestRequest>(),
      filled<bootseal::ResetToken>(),
      filled<bootseal::ResetRequest>(),
      filled<lockhold::KeyParameter>(),
      filled<lockhold::KeyParameters>(),
      filled<lockhold::KeyBlob>(),
      filled<lockhold::OperationHandle>(),
      filled<lockhold::HardwareAuthToken>(),
      filled<lockhold::VerificationToken>(),
      filled<lockhold::RSAKey>(),
      filled<lockhold::ECKey>(),
      filled<lockhold::SymmetricKey>(),
      filled<lockhold::SaffiKey>(),
      filled<lockhold::SaffiSignature>(),
      filled<lockhold::SaffiSecret>(),
      filled<lockhold::MacedKey>(),
      filled<lockhold::KeysToSign>(),
      filled<lockhold::GenerateKeyRequest>(),
      filled<lockhold::GetKeyCharacteristicsRequest>(),
      filled<lockhold::ImportKeyRequest>(),
      filled<lockhold::ExportKeyRequest>(),
      filled<lockhold::StartAttestKeyRequest>(),
      filled<lockhold::UpgradeKeyRequest>(),
      filled<lockhold::DeleteKeyRequest>(),
      filled<lockhold::BeginOperationRequest>(),
      filled<lockhold::UpdateOperationRequest>(),
      filled<lockhold::FinishOperationRequest>(),
      filled<lockhold::AbortOperationRequest>(),
      filled<lockhold::ImportWrappedKeyRequest>(),
      filled<lockhold::ProvisionPresharedSecretRequest>(),
      filled<lockhold::ProvisionPresharedSecretResponse>(),
      filled<lockhold::ContinueAttestKeyRequest>(),
      filled<lockhold::FinishAttestKeyRequest>(),
      filled<lockhold::DeviceLockedRequest>(),
      filled<lockhold::IdentityStartAttestKeyRequest>(),
      filled<lockhold::IdentityFinishAttestKeyRequest>(),
      filled<lockhold::SaffiStartChannelRequest>(),
      filled<lockhold::SaffiStoreSecretRequest>(),
      filled<lockhold::SaffiReleaseSecretRequest>(),
      filled<lockhold::GenerateWkvKeyRequest>(),
      filled<lockhold::GenerateWkvCsrRequest>(),
  };
}

// The length is passed explicitly, so the zero bytes from NotUtf8 are converted too instead of
// ending the string.
std::string hex_of(const std::string& bytes) {
  return testsupport::to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The inverse of hex_of. The iterator range keeps zero bytes in the result.
std::string bytes_of(const std::string& hex) {
  testsupport::Bytes b = testsupport::from_hex(hex);
  return std::string(b.begin(), b.end());
}

// All messages are serialized first and sent to the oracle in a single run, one line each with
// type name and hex. The answer is read word by word: a type name, a verdict and a hex string for
// each message, then DONE.
TEST(PythonOracle, EveryMessageInteroperatesWithPurePythonProtobuf) {
  std::map<std::string, std::function<std::unique_ptr<MessageLite>()>> by_name;
  std::map<std::string, std::string> ours;
  std::string input;
  for (const auto& make : every_message()) {
    std::unique_ptr<MessageLite> m = make();
    std::string bytes;
    ASSERT_TRUE(m->SerializeToString(&bytes));
    // The type name links an answer to its factory and to our bytes, so the answers may come in
    // any order. A type listed twice would overwrite its own entry and make the size check below
    // fall short.
    by_name[m->GetTypeName()] = make;
    ours[m->GetTypeName()] = hex_of(bytes);
    input += m->GetTypeName() + " " + hex_of(bytes) + "\n";
  }
  ASSERT_EQ(by_name.size(), 45u);

  testsupport::OracleResult r = testsupport::run_oracle(BRENN_ORACLE_SCRIPT, {BRENN_PYTHON_GENERATED}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string name, verdict, python_hex;
  size_t checked = 0;
  // Tells a complete answer from one that ends early; without it, output that simply stopped would
  // look like a normal end of input.
  bool done = false;
  while (lines >> name) {
    if (name == "DONE") {
      done = true;
      break;
    }
    lines >> verdict >> python_hex;
    SCOPED_TRACE(name);
    if (verdict != "OK") {
      // When the verdict is not OK, the third word takes the place of the hex and is reported as
      // the failure text. The loop goes on with the next message, so one run shows every failing
      // type.
      ADD_FAILURE() << python_hex;
      continue;
    }
    EXPECT_EQ(ours[name], python_hex) << "C++ and Python serialize the filled message differently";
    // Python's bytes and an unknown field 127 parse here and go out again unchanged.
    std::unique_ptr<MessageLite> back = by_name[name]();
    // Field 127 with wire type 0 has the tag 127 * 8 = 1016, which is F8 07 as a varint; the value
    // 1 follows as 01. The number lies above the field numbers used in this test, the highest
    // being 10.
    std::string with_unknown = bytes_of(python_hex) + bytes_of("f80701");
    // The factory returns a filled message, but ParseFromString clears it first. What is
    // serialized next therefore comes from Python's bytes alone, and repeated fields are not
    // doubled.
    ASSERT_TRUE(back->ParseFromString(with_unknown));
    std::string again;
    ASSERT_TRUE(back->SerializeToString(&again));
    // Unknown fields are written after the known ones, so the appended three bytes must come out
    // at the end again.
    EXPECT_EQ(hex_of(again), python_hex + "f80701");
    ++checked;
  }
  EXPECT_TRUE(done) << r.out << r.err;
  // A message the oracle left out produces no failure inside the loop; only this count reveals it.
  EXPECT_EQ(checked, 45u);
}

}  // namespace
