"""An independent implementation of IECS cryptograms and keyboxes, for the tests.

Reads one command a line on stdin, writes one answer a line (hex, or "FAIL <reason>"):
  pub <priv>                                        -> X||Y of the private scalar
  seal <receiver_pub> <sender_priv> <counter> <cleartext>  -> cryptogram
  open <receiver_priv> <sender_pub> <cryptogram>    -> cleartext
  keybox <receiver_pub> <sender_priv> <content_key> <nonce> <content> -> keybox
All values hex; "-" for an empty cleartext or content.
"""
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

CURVE = ec.SECP256R1()


def private_key(scalar: bytes):
    return ec.derive_private_key(int.from_bytes(scalar, "big"), CURVE)


def public_xy(key) -> bytes:
    n = key.public_key().public_numbers() if hasattr(key, "private_numbers") else key.public_numbers()
    return n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big")


def public_key(xy: bytes):
    return ec.EllipticCurvePublicKey.from_encoded_point(CURVE, b"\x04" + xy)


def ecdh(priv, peer_xy: bytes) -> bytes:
    return priv.exchange(ec.ECDH(), public_key(peer_xy))


def hmac_sha256(key: bytes, data: bytes) -> bytes:
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def keys_for(z: bytes, fields: bytes, sender_xy: bytes, receiver_xy: bytes):
    """The AEAD key and the nonce key of one cryptogram."""
    prk = hmac_sha256(fields + bytes(50), z)
    block = b"\x04" + sender_xy + b"\x04" + receiver_xy

    def expand(label: bytes) -> bytes:
        info = label + b"\x00" + block + b"\xff"
        assert len(info) == 138
        return HKDFExpand(hashes.SHA256(), 32, info).derive(prk)

    return expand(b"\x01crypt"), expand(b"\x02IVgen")


def seal(receiver_xy: bytes, sender_scalar: bytes, counter: int, cleartext: bytes) -> bytes:
    sender = private_key(sender_scalar)
    ephemeral = ec.generate_private_key(CURVE)
    sender_xy = public_xy(sender)
    fields = struct.pack("<QIH", counter, len(cleartext), 0)
    z = ecdh(ephemeral, receiver_xy) + ecdh(sender, receiver_xy)
    aead_key, nonce_key = keys_for(z, fields, sender_xy, receiver_xy)
    nonce = hmac_sha256(nonce_key, cleartext)[:12]
    aad = b"\x04" + sender_xy + b"\x04" + public_xy(ephemeral) + fields
    return aad + nonce + AESGCM(aead_key).encrypt(nonce, cleartext, aad)


def open_cryptogram(receiver_scalar: bytes, sender_xy: bytes, c: bytes) -> bytes:
    if len(c) < 172:
        raise ValueError("short")
    (n,) = struct.unpack_from("<I", c, 138)
    if len(c) != n + 172 or c[0] != 4 or c[65] != 4:
        raise ValueError("framing")
    if c[1:65] != sender_xy:
        raise ValueError("sender")
    receiver = private_key(receiver_scalar)
    z = ecdh(receiver, c[66:130]) + ecdh(receiver, c[1:65])
    aead_key, _ = keys_for(z, c[130:144], c[1:65], public_xy(receiver))
    return AESGCM(aead_key).decrypt(c[144:156], c[156:], c[:144])


def keybox(receiver_xy, sender_scalar, content_key, nonce, content) -> bytes:
    header = seal(receiver_xy, sender_scalar, 0, content_key)
    assert len(header) == 204 and len(nonce) == 12
    return header + nonce + AESGCM(content_key).encrypt(nonce, content, None)


def unhex(s: str) -> bytes:
    return b"" if s == "-" else bytes.fromhex(s)


def answer(words):
    cmd, args = words[0], words[1:]
    if cmd == "pub":
        return public_xy(private_key(unhex(args[0])))
    if cmd == "seal":
        return seal(unhex(args[0]), unhex(args[1]), int(args[2]), unhex(args[3]))
    if cmd == "open":
        return open_cryptogram(*map(unhex, args))
    if cmd == "keybox":
        return keybox(*map(unhex, args))
    raise ValueError("unknown command " + cmd)


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    try:
        print(answer(words).hex() or "-")
    except (InvalidTag, ValueError) as e:
        print("FAIL", type(e).__name__, e)
    sys.stdout.flush()
