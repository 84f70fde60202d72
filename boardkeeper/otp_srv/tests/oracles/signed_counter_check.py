"""Independent check of a signed anti-rollback counter reply (200 bytes, hex on stdin).

Layout: u32 0x80000005, i32 0, 8 zero bytes, u32 19, u32 157, the 19-byte ToBeSigned at byte 24,
the 157-byte COSE_Sign1 at byte 43. The COSE_Sign1 (RFC 8152, untagged) is an array of four:
protected header bstr {1: -7}, unprotected map {4: bstr COSE_Key}, payload bstr of one byte (the
counter), and a 64-byte ES256 signature r || s over SHA-256 of the Sig_structure
["Signature1", protected, b"", payload]. The COSE_Key is {1: 2, 3: -7, 4: [2], -1: 1, -2: x, -3: y}.

Prints "counter=<t> x=<hex> y=<hex>" when every check holds; otherwise a reason and exit 1.
"""
import struct
import sys

import cbor2
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature


def fail(why):
    print(why)
    sys.exit(1)


reply = bytes.fromhex(sys.stdin.read().strip())
if len(reply) != 200:
    fail("reply of %d bytes" % len(reply))
word, status, pad, tbs_len, cose_len = struct.unpack_from("<Ii8sII", reply, 0)
if (word, status, pad, tbs_len, cose_len) != (0x80000005, 0, bytes(8), 19, 157):
    fail("header %x %d %s %d %d" % (word, status, pad.hex(), tbs_len, cose_len))
tbs = reply[24:43]
cose = reply[43:200]

sign1 = cbor2.loads(cose)
if cbor2.dumps(sign1) != cose:
    fail("COSE_Sign1 is not in canonical form")
if not isinstance(sign1, list) or len(sign1) != 4:
    fail("COSE_Sign1 is not an array of four")
protected, unprotected, payload, signature = sign1
if cbor2.loads(protected) != {1: -7}:
    fail("protected header %r" % cbor2.loads(protected))
if set(unprotected) != {4}:
    fail("unprotected header keys %r" % list(unprotected))
key = cbor2.loads(unprotected[4])
if set(key) != {1, 3, 4, -1, -2, -3} or (key[1], key[3], key[4], key[-1]) != (2, -7, [2], 1):
    fail("COSE_Key %r" % key)
x, y = key[-2], key[-3]
if len(x) != 32 or len(y) != 32:
    fail("coordinates of %d and %d bytes" % (len(x), len(y)))
if not isinstance(payload, bytes) or len(payload) != 1:
    fail("payload %r" % payload)
if len(signature) != 64:
    fail("signature of %d bytes" % len(signature))

sig_structure = cbor2.dumps(["Signature1", protected, b"", payload])
if sig_structure != tbs:
    fail("ToBeSigned %s differs from the Sig_structure %s" % (tbs.hex(), sig_structure.hex()))

public = ec.EllipticCurvePublicNumbers(int.from_bytes(x, "big"), int.from_bytes(y, "big"), ec.SECP256R1()).public_key()
r, s = int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big")
try:
    public.verify(encode_dss_signature(r, s), sig_structure, ec.ECDSA(hashes.SHA256()))
except InvalidSignature:
    fail("signature does not verify")
print("counter=%d x=%s y=%s" % (payload[0], x.hex(), y.hex()))
