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
  hkdf IKM SALT INFO LEN         HKDF-SHA-256 (RFC 5869)
  device_hkdf_expand SECRET DESCRIPTOR INFO LEN
                                 HKDF-Expand keyed by the engine's key of a descriptor
  ec_pub CURVE D                 X || Y of d * G (CURVE 1 P-256, 2 P-384)
  ec_pair CURVE                  a fresh key pair: d || X || Y
  ecdh D PEER                    the P-256 shared secret of d and the peer X || Y
  ecdsa_sign CURVE D DIGEST      r || s of the digest (SHA-256 with P-256, SHA-384 with P-384)
  ecdsa_verify CURVE Q SIG DIGEST  01 when valid, 00 when not
  rsa_sign BITS E MSG            a fresh key's modulus || its PKCS#1 v1.5 SHA-256 signature of MSG
"""

import hashlib
import hmac
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import cmac, hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
from cryptography.hazmat.primitives.ciphers import algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand
from cryptography.hazmat.primitives.keywrap import aes_key_wrap

CURVES = {"1": (ec.SECP256R1(), 32, hashes.SHA256()), "2": (ec.SECP384R1(), 48, hashes.SHA384())}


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
    if op == "hkdf":
        return HKDF(hashes.SHA256(), int(args[3]), unhex(args[1]) or None, unhex(args[2])).derive(unhex(args[0]))
    if op == "device_hkdf_expand":
        key = device_key(unhex(args[0]), unhex(args[1]))
        return HKDFExpand(hashes.SHA256(), int(args[3]), unhex(args[2])).derive(key)
    if op in ("ec_pub", "ec_pair", "ecdsa_sign"):
        curve, size, _ = CURVES[args[0]]
        key = ec.generate_private_key(curve) if op == "ec_pair" else ec.derive_private_key(
            int(args[1], 16), curve)
        numbers = key.public_key().public_numbers()
        point = numbers.x.to_bytes(size, "big") + numbers.y.to_bytes(size, "big")
        if op == "ec_pub":
            return point
        if op == "ec_pair":
            return key.private_numbers().private_value.to_bytes(size, "big") + point
        digest = unhex(args[2])
        r, s = utils.decode_dss_signature(
            key.sign(digest, ec.ECDSA(utils.Prehashed(CURVES[args[0]][2]))))
        return r.to_bytes(size, "big") + s.to_bytes(size, "big")
    if op == "ecdh":
        key = ec.derive_private_key(int(args[0], 16), ec.SECP256R1())
        peer = unhex(args[1])
        pub = ec.EllipticCurvePublicNumbers(int.from_bytes(peer[:32], "big"), int.from_bytes(peer[32:], "big"),
                                            ec.SECP256R1()).public_key()
        return key.exchange(ec.ECDH(), pub)
    if op == "ecdsa_verify":
        curve, size, digest_kind = CURVES[args[0]]
        q, sig = unhex(args[1]), unhex(args[2])
        pub = ec.EllipticCurvePublicNumbers(int.from_bytes(q[:size], "big"), int.from_bytes(q[size:], "big"),
                                            curve).public_key()
        der = utils.encode_dss_signature(int.from_bytes(sig[:size], "big"), int.from_bytes(sig[size:], "big"))
        try:
            pub.verify(der, unhex(args[3]), ec.ECDSA(utils.Prehashed(digest_kind)))
            return b"\x01"
        except InvalidSignature:
            return b"\x00"
    if op == "rsa_sign":
        bits = int(args[0])
        key = rsa.generate_private_key(public_exponent=int(args[1]), key_size=bits)
        sig = key.sign(unhex(args[2]), padding.PKCS1v15(), hashes.SHA256())
        return key.public_key().public_numbers().n.to_bytes(bits // 8, "big") + sig
    raise ValueError("unknown request " + op)


def main():
    for line in sys.stdin:
        words = line.split()
        if words:
            print(answer(words).hex() or "-")


if __name__ == "__main__":
    main()
