"""Independent computation of what crosses the secure side, written from its description alone.

Reads one case a line on stdin and prints one answer a line (hex unless said otherwise); IECS
cryptograms and keyboxes are keyforge's own independent implementation's (hwiecs/tests/oracles):
  key_hash PEM                       the hash under which a key is trusted: SHA-256 of the 512-byte
                                     big-endian RSA-4096 modulus followed by u32 4096 little-endian
  shared IKM SALT VERSION TYPE UUID CONTEXT LEN
                                     keyforge's shared versioned key: the security core's HKDF-SHA-256
                                     (RFC 5869) of LEN bytes with salt SALT and info
                                     VERSION || TYPE || "DERIVE VER SHARED" 0 || UUID || 28 zeros || CONTEXT
  unique HUK PRF IKM SALT VERSION TYPE UUID CONTEXT LEN
                                     keyforge's device-unique versioned key: the security core's 32
                                     bytes for the label "DERIVE VER UNIQUE", then the secure world's
                                     root-key derivation of LEN bytes from them (keyforge's engine
                                     model, tests/oracles/rek_prf.py) with keyforge's fixed input
  rollback COMMITTED TYPE=VERSION... the running version (the least version of the six boot-image
                                     types EPBL, BL31, LDFW, TZSW, BL2, OBL) and the committed one
                                     (the lesser of the running version and COMMITTED), as two
                                     decimal numbers; "- -" when one of the six has no row or
                                     COMMITTED is an error (negative), which fails the query
Values in hex ("-" for an empty string), VERSION TYPE LEN COMMITTED decimal.
"""
import hashlib
import importlib.util
import io
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HERE = os.path.dirname(__file__)
REK_PRF = os.path.join(HERE, "..", "..", "..", "keyforge", "tests", "oracles", "rek_prf.py")
KEYFORGE_FIXED_INPUT = bytes.fromhex("c3a1e07d5b92e7306ad0e25c97b3f841")
ROLLBACK_TYPES = ["EPBL", "BL31", "LDFW", "TZSW", "BL2", "OBL"]


def load_rek_prf():
    module_spec = importlib.util.spec_from_file_location("rek_prf", REK_PRF)
    module = importlib.util.module_from_spec(module_spec)
    stdin, sys.stdin = sys.stdin, io.StringIO("")  # the script reads its own cases on import
    try:
        module_spec.loader.exec_module(module)
    finally:
        sys.stdin = stdin
    return module


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def key_hash(pem_path):
    with open(pem_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    modulus = key.public_key().public_numbers().n.to_bytes(512, "big")
    return hashlib.sha256(modulus + (4096).to_bytes(4, "little")).digest()


def versioned(label, ikm, salt, version, vtype, uuid, context, length):
    payload = label + b"\0" + uuid + bytes(28) + context
    info = bytes([version, vtype]) + payload
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def rollback(committed, rows):
    versions = dict(row.split("=") for row in rows)
    if any(t not in versions for t in ROLLBACK_TYPES):
        return "- -"
    running = min(int(versions[t]) for t in ROLLBACK_TYPES)
    committed = min(running, committed)
    if committed < 0:  # the query fails when either version is an error
        return "- -"
    return f"{running} {committed}"


def run(words):
    kind, args = words[0], words[1:]
    if kind == "key_hash":
        return key_hash(args[0]).hex()
    if kind == "shared":
        ikm, salt, version, vtype, uuid, context, length = args
        return versioned(b"DERIVE VER SHARED", unhex(ikm), unhex(salt), int(version), int(vtype), unhex(uuid),
                         unhex(context), int(length)).hex()
    if kind == "unique":
        huk, prf, ikm, salt, version, vtype, uuid, context, length = args
        device = versioned(b"DERIVE VER UNIQUE", unhex(ikm), unhex(salt), int(version), int(vtype), unhex(uuid),
                           unhex(context), 32)
        return REK.derive(unhex(huk), unhex(prf), int(length), device, KEYFORGE_FIXED_INPUT).hex()
    if kind == "rollback":
        return rollback(int(args[0]), args[1:])
    raise ValueError(kind)


REK = load_rek_prf()
for line in sys.stdin:
    if line.strip():
        print(run(line.split()))
