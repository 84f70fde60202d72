"""The KDN service's blob format and derivations, written from their description, with
python3-cryptography. Hex in, hex out. Subcommands:
  open ESK BLOB              the 32-byte key of a boot blob (flags bit 0 set), or FAIL
  open-hw SECRET BLOB        the key of a hardware blob under the engine model's device secret, or FAIL
  raw-secret KEY             the 32-byte raw secret of a plain key
  inline-key KEY             the 64-byte inline encryption key of a plain key

Blob: version 1, flags, u16 LE key size, 16-byte nonce, 12-byte IV, 16-byte tag, 32-byte AES-GCM
ciphertext, bytes 0-31 the additional data. Wrapping-key input: be32 counter, 6-byte label, 0x00,
nonce, be32 256. Boot blobs: AES-CMAC under the ESK with counters 1 and 2, label "skwrap". Hardware
blobs: the input with counter 0 and label "kdnkey" is a device-key descriptor, whose key the engine
model derives as HMAC-SHA-256(secret, be32 1 || "qor sss device key" || 0x00 || descriptor || be32 256).
"""
import hashlib
import hmac
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

RAW_SECRET = b"raw secret" + bytes(9) + bytes([0x02, 0x17, 0x00, 0x80, 0x50]) + bytes(4)
INLINE_KEY = b"inline encryption key" + bytes(6) + bytes([0x02, 0x43, 0x00, 0x82, 0x50]) + bytes(4)
FIXED = bytes([0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00])


def aes_cmac(key, msg):
    c = cmac.CMAC(algorithms.AES(key))
    c.update(msg)
    return c.finalize()


def wrap_input(counter, label, nonce):
    return counter.to_bytes(4, "big") + label + b"\x00" + nonce + (256).to_bytes(4, "big")


def open_blob(key, blob):
    assert len(blob) == 80 and blob[0] == 1
    size = int.from_bytes(blob[2:4], "little")
    try:
        return AESGCM(key).decrypt(blob[20:32], blob[48:48 + size] + blob[32:48], blob[0:32])
    except InvalidTag:
        return None


def kdf(key, record, out_len):
    out = b""
    for i in range(1, out_len // 16 + 1):
        out += aes_cmac(key, i.to_bytes(4, "big") + FIXED + record + (8 * out_len).to_bytes(4, "big"))
    return out


def main():
    cmd, args = sys.argv[1], [bytes.fromhex(a) for a in sys.argv[2:]]
    if cmd == "open":
        esk, blob = args
        assert blob[1] & 1
        nonce = blob[4:20]
        key = aes_cmac(esk, wrap_input(1, b"skwrap", nonce)) + aes_cmac(esk, wrap_input(2, b"skwrap", nonce))
        plain = open_blob(key, blob)
    elif cmd == "open-hw":
        secret, blob = args
        assert not blob[1] & 1
        descriptor = wrap_input(0, b"kdnkey", blob[4:20])
        key = hmac.new(secret, (1).to_bytes(4, "big") + b"qor sss device key" + b"\x00" + descriptor +
                       (256).to_bytes(4, "big"), hashlib.sha256).digest()
        plain = open_blob(key, blob)
    elif cmd == "raw-secret":
        plain = kdf(args[0], RAW_SECRET, 32)
    elif cmd == "inline-key":
        plain = kdf(args[0], INLINE_KEY, 64)
    else:
        sys.exit("unknown subcommand " + cmd)
    print("FAIL" if plain is None else plain.hex())


main()
