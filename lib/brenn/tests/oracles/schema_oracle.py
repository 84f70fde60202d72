"""Independent check of the chip's messages with Python's pure-Python protobuf.

Usage: schema_oracle.py <dir of the generated *_pb2 modules>
stdin: one line per message, "<full name> <hex of the C++ serialization of the filled message>".
stdout: one line per message, "<full name> OK <hex of Python's filled message>" or
"<full name> FAIL <reason>", then "DONE".

The field tables below are the chips' schemas as documented, not read from our .proto files: the
compiled descriptors must match them. "Filled" means every field set by one rule (see fill()).
"""
import os
import sys

os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"
sys.path.insert(0, sys.argv[1])

from google.protobuf.descriptor import FieldDescriptor as F  # noqa: E402
from google.protobuf.internal import api_implementation  # noqa: E402

from korrin.app.bootseal import bootseal_pb2  # noqa: E402
from korrin.app.lockhold import lockhold_pb2, lockhold_types_pb2  # noqa: E402

assert api_implementation.Type() == "python", api_implementation.Type()

B, I32, U32, U64, BY = "bool", "int32", "uint32", "uint64", "bytes"

# message: {number: type or ("msg", name) or ("rep", name)}; names given where the firmware reads them.
BOOTSEAL = {
    "GetStateRequest": {1: B},
    "GetStateResponse": {1: U64, 2: B, 3: (B, "production"), 4: U32, 5: BY, 6: B},
    "CarrierUnlock": {1: U64, 2: U64, 3: BY},
    "CarrierUnlockRequest": {1: ("msg", "CarrierUnlock")},
    "CarrierLockTestRequest": {1: U64, 2: U64, 3: BY, 4: ("msg", "CarrierUnlock")},
    "ResetToken": {1: U32, 2: BY},
    "ResetRequest": {1: I32, 2: ("msg", "ResetToken")},
}
M = lambda n: ("msg", n)  # noqa: E731
LOCKHOLD = {
    "KeyParameter": {1: I32, 2: U32, 3: U64, 4: BY},
    "KeyParameters": {1: ("rep", "KeyParameter")},
    "KeyBlob": {1: BY},
    "OperationHandle": {1: U64},
    "HardwareAuthToken": {1: U64, 2: U64, 3: U64, 5: U64, 6: BY, 7: U32},
    "VerificationToken": {1: U64, 2: U64, 3: M("KeyParameters"), 4: I32, 5: BY},
    "RSAKey": {1: U32, 2: BY, 3: BY},
    "ECKey": {1: U32, 2: BY, 3: BY, 4: BY},
    "SymmetricKey": {1: BY},
    "SaffiKey": {1: BY},
    "SaffiSignature": {1: BY, 2: BY},
    "SaffiSecret": {1: BY, 2: BY, 3: BY},
    "MacedKey": {1: BY},
    "KeysToSign": {1: ("rep", "MacedKey")},
    "GenerateKeyRequest": {1: M("KeyParameters"), 2: U64},
    "GetKeyCharacteristicsRequest": {1: M("KeyBlob"), 2: BY, 3: BY},
    "ImportKeyRequest": {1: M("KeyParameters"), 2: M("RSAKey"), 3: M("ECKey"), 4: M("SymmetricKey"), 5: U64},
    "ExportKeyRequest": {1: I32, 2: M("KeyBlob"), 3: BY, 4: BY},
    "StartAttestKeyRequest": {1: M("KeyBlob"), 2: M("KeyParameters"), 3: U32, 4: I32, 5: BY, 6: BY, 7: BY,
                              8: M("KeyParameters")},
    "UpgradeKeyRequest": {1: M("KeyBlob"), 2: M("KeyParameters")},
    "DeleteKeyRequest": {1: M("KeyBlob")},
    "BeginOperationRequest": {1: I32, 2: M("KeyBlob"), 3: M("KeyParameters"), 4: M("HardwareAuthToken")},
    "UpdateOperationRequest": {1: M("OperationHandle"), 2: M("KeyParameters"), 3: BY, 4: M("HardwareAuthToken"),
                               5: M("VerificationToken")},
    "FinishOperationRequest": {1: M("OperationHandle"), 2: M("KeyParameters"), 3: BY, 4: BY,
                               5: M("HardwareAuthToken"), 6: M("VerificationToken")},
    "AbortOperationRequest": {1: M("OperationHandle")},
    "ImportWrappedKeyRequest": {1: U32, 2: M("KeyParameters"), 3: BY, 4: BY, 5: BY, 6: BY, 7: BY, 8: M("KeyBlob"),
                                9: BY, 10: U64},
    "ProvisionPresharedSecretRequest": {1: (BY, "preshared_secret"), 2: B},
    "ProvisionPresharedSecretResponse": {1: (I32, "keystore_error"), 2: I32, 3: I32, 4: BY},
    "ContinueAttestKeyRequest": {1: M("OperationHandle"), 3: M("KeyParameters")},
    "FinishAttestKeyRequest": {1: M("OperationHandle"), 2: M("KeyBlob"), 3: M("KeyParameters")},
    "DeviceLockedRequest": {1: B, 2: M("VerificationToken")},
    "IdentityStartAttestKeyRequest": {1: BY, 2: M("KeyParameters"), 3: U32, 4: I32, 5: BY, 6: BY, 7: U64, 8: B,
                                      9: BY},
    "IdentityFinishAttestKeyRequest": {1: M("OperationHandle"), 2: B, 3: M("KeyBlob")},
    "SaffiStartChannelRequest": {1: M("SaffiKey")},
    "SaffiStoreSecretRequest": {1: M("SaffiKey"), 2: M("SaffiSecret")},
    "SaffiReleaseSecretRequest": {1: M("SaffiSignature")},
    "GenerateWkvKeyRequest": {1: B, 2: M("KeyParameters"), 3: M("KeyBlob")},
    "GenerateWkvCsrRequest": {1: B, 2: M("KeysToSign"), 3: BY, 4: BY},
}

TABLES = {"korrin.app.bootseal": BOOTSEAL, "korrin.app.lockhold": LOCKHOLD}
MODULES = {"korrin.app.bootseal": [bootseal_pb2], "korrin.app.lockhold": [lockhold_types_pb2, lockhold_pb2]}
SCALARS = {B: F.TYPE_BOOL, I32: F.TYPE_INT32, U32: F.TYPE_UINT32, U64: F.TYPE_UINT64, BY: F.TYPE_BYTES}


def message_class(package, name):
    for module in MODULES[package]:
        if hasattr(module, name):
            return getattr(module, name)
    raise KeyError(name)


def check_schema(package, name, cls):
    table = TABLES[package][name]
    fields = cls.DESCRIPTOR.fields_by_number
    if set(fields) != set(table):
        return "field numbers %s, expected %s" % (sorted(fields), sorted(table))
    for number, kind in table.items():
        fd = fields[number]
        want_name = None
        if isinstance(kind, tuple) and kind[0] in ("msg", "rep"):
            if fd.type != F.TYPE_MESSAGE or fd.message_type.full_name != package + "." + kind[1]:
                return "field %d is not message %s" % (number, kind[1])
            if (fd.label == F.LABEL_REPEATED) != (kind[0] == "rep"):
                return "field %d repetition" % number
            continue
        if isinstance(kind, tuple):
            kind, want_name = kind
        if fd.type != SCALARS[kind] or fd.label == F.LABEL_REPEATED:
            return "field %d is not a plain %s" % (number, kind)
        if fd.has_presence:
            return "field %d has explicit presence" % number
        if want_name and fd.name != want_name:
            return "field %d is named %s, expected %s" % (number, fd.name, want_name)
    return None


def fill(msg):
    """Every field set: bool true, int32 -n, uint32 2^32-256+n, uint64 2^64-256+n, bytes FF 00 n
    (not UTF-8), a message field filled, a repeated field [filled, empty]; n is the field number."""
    for fd in msg.DESCRIPTOR.fields:
        n = fd.number
        if fd.type == F.TYPE_MESSAGE:
            if fd.label == F.LABEL_REPEATED:
                fill(getattr(msg, fd.name).add())
                getattr(msg, fd.name).add()
            else:
                fill(getattr(msg, fd.name))
        elif fd.type == F.TYPE_BOOL:
            setattr(msg, fd.name, True)
        elif fd.type == F.TYPE_INT32:
            setattr(msg, fd.name, -n)
        elif fd.type == F.TYPE_UINT32:
            setattr(msg, fd.name, 2**32 - 256 + n)
        elif fd.type == F.TYPE_UINT64:
            setattr(msg, fd.name, 2**64 - 256 + n)
        elif fd.type == F.TYPE_BYTES:
            setattr(msg, fd.name, bytes([0xFF, 0x00, n]))
        else:
            raise TypeError(fd.full_name)
    return msg


def main():
    expected = {p + "." + n for p, t in TABLES.items() for n in t}
    seen = set()
    for line in sys.stdin:
        if not line.strip():
            continue
        full_name, cpp_hex = (line.split() + [""])[:2]
        package, _, name = full_name.rpartition(".")
        seen.add(full_name)
        if full_name not in expected:
            print(full_name, "FAIL", "not a documented message")
            continue
        cls = message_class(package, name)
        problem = check_schema(package, name, cls)
        if problem:
            print(full_name, "FAIL", problem.replace(" ", "_"))
            continue
        theirs = cls()
        try:
            mine = fill(cls())
            theirs.ParseFromString(bytes.fromhex(cpp_hex))
        except Exception as e:  # noqa: BLE001 - a field the rule cannot fill, or bytes that do not parse
            print(full_name, "FAIL", (type(e).__name__ + ":" + str(e)).replace(" ", "_"))
            continue
        if theirs != mine:
            print(full_name, "FAIL", "C++_bytes_parse_to_another_message")
            continue
        print(full_name, "OK", mine.SerializeToString().hex())
    for missing in sorted(expected - seen):
        print(missing, "FAIL", "not_sent")
    print("DONE")


main()
