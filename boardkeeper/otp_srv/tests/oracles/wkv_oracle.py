"""Independent computations for the key-provisioning sub-protocol, one per call:
  pub PRIV                      -> X || Y of the P-256 public key of PRIV
  ecdh PRIV PEER                -> the P-256 shared secret of PRIV and PEER (X || Y)
  derive IKM SALT INFO LEN      -> HKDF-SHA-256 (RFC 5869) of LEN bytes
  input_key APM1 PHYS           -> SHA-256(APM1 || SHA-256(PHYS))
  app_info SECOND VERSION TYPE PAYLOAD -> [SECOND if not 0] VERSION TYPE PAYLOAD
  sha256 DATA                   -> SHA-256 of DATA
  tbs T                         -> the COSE Sig_structure (RFC 8152) of a Sign1 with protected header
                                   {1: -7}, no external data and the payload bstr(CBOR(T))
  sign PRIV DIGEST              -> ECDSA P-256 signature r || s of a SHA-256 DIGEST
All values hex, T decimal; the result is printed as hex.
"""
import hashlib
import sys

import cbor2

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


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
elif op == "input_key":
    out = hashlib.sha256(bytes.fromhex(args[0]) + hashlib.sha256(bytes.fromhex(args[1])).digest()).digest()
elif op == "app_info":
    second, version, vtype = int(args[0]), int(args[1]), int(args[2])
    out = (bytes([second]) if second else b"") + bytes([version, vtype]) + bytes.fromhex(args[3])
elif op == "sha256":
    out = hashlib.sha256(bytes.fromhex(args[0])).digest()
elif op == "tbs":
    out = cbor2.dumps(["Signature1", cbor2.dumps({1: -7}), b"", cbor2.dumps(int(args[0]))])
elif op == "sign":
    der = private(args[0]).sign(bytes.fromhex(args[1]), ec.ECDSA(utils.Prehashed(hashes.SHA256())))
    r, s = utils.decode_dss_signature(der)
    out = r.to_bytes(32, "big") + s.to_bytes(32, "big")
else:
    sys.exit("unknown operation " + op)
print(out.hex())
