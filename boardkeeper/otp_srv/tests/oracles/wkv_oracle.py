"""Independent computations for the key-provisioning sub-protocol, one per call:
  pub PRIV                      -> X || Y of the P-256 public key of PRIV
  ecdh PRIV PEER                -> the P-256 shared secret of PRIV and PEER (X || Y)
  derive IKM SALT INFO LEN      -> HKDF-SHA-256 (RFC 5869) of LEN bytes
  device_derive SECRET DESCRIPTOR INFO LEN
                                -> HKDF-Expand (RFC 5869) of LEN bytes keyed by the engine's device
                                   key of DESCRIPTOR: HMAC-SHA-256(SECRET, be32(1) || "qor sss device
                                   key" || 00 || DESCRIPTOR || be32(256)), the engine model's own
                                   derivation from its 32-byte device SECRET
  input_key APM1 PHYS           -> SHA-256(APM1 || SHA-256(PHYS))
  app_info SECOND VERSION TYPE PAYLOAD -> [SECOND if not 0] VERSION TYPE PAYLOAD
All values hex, SECOND VERSION TYPE LEN decimal; the result is printed as hex.
"""
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand


def private(hex_scalar):
    return ec.derive_private_key(int(hex_scalar, 16), ec.SECP256R1())


def xy(public):
    n = public.public_numbers()
    return n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big")


op, args = sys.argv[1], sys.argv[2:]
if op == "pub":
    out = xy(private(args[0]).public_key())
elif op == "ecdh":
    peer = bytes.fromhex(args[1])
    public = ec.EllipticCurvePublicNumbers(int.from_bytes(peer[:32], "big"), int.from_bytes(peer[32:], "big"),
                                           ec.SECP256R1()).public_key()
    out = private(args[0]).exchange(ec.ECDH(), public)
elif op == "derive":
    ikm, salt, info = (bytes.fromhex(a) for a in args[:3])
    out = HKDF(algorithm=hashes.SHA256(), length=int(args[3]), salt=salt, info=info).derive(ikm)
elif op == "device_derive":
    secret, descriptor, info = (bytes.fromhex(a) for a in args[:3])
    fixed = b"\x00\x00\x00\x01" + b"qor sss device key" + b"\x00" + descriptor + b"\x00\x00\x01\x00"
    device_key = hmac.new(secret, fixed, hashlib.sha256).digest()
    out = HKDFExpand(algorithm=hashes.SHA256(), length=int(args[3]), info=info).derive(device_key)
elif op == "input_key":
    out = hashlib.sha256(bytes.fromhex(args[0]) + hashlib.sha256(bytes.fromhex(args[1])).digest()).digest()
elif op == "app_info":
    second, version, vtype = int(args[0]), int(args[1]), int(args[2])
    out = (bytes([second]) if second else b"") + bytes([version, vtype]) + bytes.fromhex(args[3])
else:
    sys.exit("unknown operation " + op)
print(out.hex())
