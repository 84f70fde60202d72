"""Independent oracle for the security core's SSS engine tests.

Written from the standards and from the engine model's documented constructions (device-key
derivation, 48-byte keys), never from the C++ code. One request per stdin line, one answer per
stdout line; byte strings are hex, "-" for an empty one.

  sha ALG MSG                    SHA-256/384/512 (ALG 1, 2, 3)
  hmac KEY MSG                   HMAC-SHA-256
  device_key SECRET DESCRIPTOR   the engine's key for a device-key descriptor
  device_hmac SECRET DESCRIPTOR MSG
  gcm KEY IV AAD PT TAGLEN       AES-256-GCM: ciphertext and the first TAGLEN tag bytes
  device_gcm SECRET DESCRIPTOR IV AAD PT TAGLEN
  key48 SECRET KEY               the 48-byte key the engine unwraps to KEY
  cmac KEY MSG                   AES-256-CMAC
"""

import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.keywrap import aes_key_wrap


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def engine_kdf(secret, label, context):
    # SP 800-108 counter mode with HMAC-SHA-256, one block: [1]_32 || label || 0x00 || context || [256]_32
    data = (1).to_bytes(4, "big") + label + b"\x00" + context + (256).to_bytes(4, "big")
    return hmac.new(secret, data, hashlib.sha256).digest()


def device_key(secret, descriptor):
    return engine_kdf(secret, b"qor sss device key", descriptor)


def gcm(key, iv, aad, pt, taglen):
    sealed = AESGCM(key).encrypt(iv, pt, aad or None)
    return sealed[:-16] + sealed[-16:][:taglen]


def answer(words):
    op, args = words[0], [w for w in words[1:]]
    if op == "sha":
        return hashlib.new({"1": "sha256", "2": "sha384", "3": "sha512"}[args[0]], unhex(args[1])).digest()
    if op == "hmac":
        return hmac.new(unhex(args[0]), unhex(args[1]), hashlib.sha256).digest()
    if op == "device_key":
        return device_key(unhex(args[0]), unhex(args[1]))
    if op == "device_hmac":
        return hmac.new(device_key(unhex(args[0]), unhex(args[1])), unhex(args[2]), hashlib.sha256).digest()
    if op == "gcm":
        return gcm(unhex(args[0]), unhex(args[1]), unhex(args[2]), unhex(args[3]), int(args[4]))
    if op == "device_gcm":
        key = device_key(unhex(args[0]), unhex(args[1]))
        return gcm(key, unhex(args[2]), unhex(args[3]), unhex(args[4]), int(args[5]))
    if op == "key48":
        kek = engine_kdf(unhex(args[0]), b"qor sss key wrapping key", b"")
        return b"QK48\x01\x00\x20\x00" + aes_key_wrap(kek, unhex(args[1]))
    if op == "cmac":
        c = cmac.CMAC(algorithms.AES(unhex(args[0])))
        c.update(unhex(args[1]))
        return c.finalize()
    raise ValueError("unknown request " + op)


def main():
    for line in sys.stdin:
        words = line.split()
        if words:
            print(answer(words).hex() or "-")


if __name__ == "__main__":
    main()
