"""Independent computation of what crosses the secure side, written from its description alone.

Reads one case a line on stdin and prints one answer a line (hex unless said otherwise); the
derivation formulas are keyforge's model of them (hwkey/tests/oracles/hwkey_keys.py), IECS
cryptograms and keyboxes keyforge's independent implementation's (hwiecs/tests/oracles):
  key_hash PEM                       the hash under which a key is trusted: SHA-256 of the 512-byte
                                     big-endian RSA-4096 modulus followed by u32 4096 little-endian
  shared IKM SALT VERSION TYPE UUID CONTEXT LEN
                                     keyforge's shared versioned key: the security core's HKDF-SHA-256
                                     (RFC 5869) of LEN bytes with salt SALT and info
                                     VERSION || TYPE || "DERIVE VER SHARED" 0 || UUID || 28 zeros || CONTEXT
  unique HUK PRF IKM SALT VERSION TYPE UUID CONTEXT LEN
                                     keyforge's device-unique versioned key: the security core's 32
                                     bytes for the label "DERIVE VER UNIQUE", then the secure world's
                                     root-key derivation of LEN bytes from them
  rollback COMMITTED TYPE=VERSION... the running version (the least version of the six boot-image
                                     types EPBL, BL31, LDFW, TZSW, BL2, OBL) and the committed one
                                     (the lesser of the running version and COMMITTED), as two
                                     decimal numbers; "- -" when one of the six has no row or
                                     COMMITTED is an error (negative), which fails the query
Values in hex ("-" for an empty string), VERSION TYPE LEN COMMITTED decimal. In the chain, IKM is the
APM hash 0 that boardkeeper fuses and SALT its derivation label.
"""
import hashlib
import os
import sys

from cryptography.hazmat.primitives import serialization

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "keyforge", "hwkey", "tests", "oracles"))
import hwkey_keys  # noqa: E402  (the derivations, run per case)

ROLLBACK_TYPES = ["EPBL", "BL31", "LDFW", "TZSW", "BL2", "OBL"]


def key_hash(pem_path):
    with open(pem_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    modulus = key.public_key().public_numbers().n.to_bytes(512, "big")
    return hashlib.sha256(modulus + (4096).to_bytes(4, "little")).digest()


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
    if kind in ("shared", "unique"):
        return hwkey_keys.run(words).hex()
    if kind == "rollback":
        return rollback(int(args[0]), args[1:])
    raise ValueError(kind)


for line in sys.stdin:
    if line.strip():
        print(run(line.split()))
