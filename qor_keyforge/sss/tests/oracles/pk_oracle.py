"""python3-cryptography as the oracle of the RSA and EC operations. Hex in, hex out; subcommands:
  rsa4096                  a fresh 4096-bit key and its RSASSA-PKCS1-v1_5 SHA-256 signature of a
                           message: lines n, e, SHA-256(message), signature
  pubkey CURVE d           X || Y of d * G (CURVE P-256 or P-384)
  ecdsa-verify Q r s e     1 when r || s is a valid P-256 ECDSA signature of the SHA-256 digest e
                           for the public key Q = X || Y, else 0
"""
import hashlib
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils

CURVES = {"P-256": (ec.SECP256R1(), 32), "P-384": (ec.SECP384R1(), 48)}


def main():
    cmd = sys.argv[1]
    if cmd == "rsa4096":
        key = rsa.generate_private_key(public_exponent=65537, key_size=4096)
        msg = b"qor_keyforge RSA-4096 check"
        sig = key.sign(msg, padding.PKCS1v15(), hashes.SHA256())
        pub = key.public_key().public_numbers()
        print(pub.n.to_bytes(512, "big").hex())
        print(pub.e)
        print(hashlib.sha256(msg).hexdigest())
        print(sig.hex())
    elif cmd == "pubkey":
        curve, size = CURVES[sys.argv[2]]
        pub = ec.derive_private_key(int(sys.argv[3], 16), curve).public_key().public_numbers()
        print((pub.x.to_bytes(size, "big") + pub.y.to_bytes(size, "big")).hex())
    elif cmd == "ecdsa-verify":
        q, r, s, e = (bytes.fromhex(a) for a in sys.argv[2:6])
        pub = ec.EllipticCurvePublicNumbers(int.from_bytes(q[:32], "big"), int.from_bytes(q[32:], "big"),
                                            ec.SECP256R1()).public_key()
        sig = utils.encode_dss_signature(int.from_bytes(r, "big"), int.from_bytes(s, "big"))
        try:
            pub.verify(sig, e, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
            print(1)
        except InvalidSignature:
            print(0)
    else:
        sys.exit("unknown subcommand " + cmd)


main()
