"""Independent reimplementation of the root-key PRF as the engine model documents it.

Input (stdin): one line per case, "huk_hex prf_value_hex out_len input_hex fixed_hex" (an empty byte
string is "-"). Output: one line per case, the derived bytes in hex.

PRF key  = NIST SP 800-108 counter-mode KDF with HMAC-SHA-256 (one block), label "sss prf key",
           context = the 32-byte fixed value, L = 256.
Block i  = AES-256-CMAC(PRF key, [i]_8 | input | 0x00 | fixed_input | le32(out_len * 8)), i from 1.
Output   = the blocks concatenated, cut to out_len bytes.
"""
import sys

from cryptography.hazmat.primitives import cmac, hashes
from cryptography.hazmat.primitives.ciphers import algorithms
from cryptography.hazmat.primitives.kdf.kbkdf import KBKDFHMAC, CounterLocation, Mode


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def prf_key(huk, value):
    kdf = KBKDFHMAC(algorithm=hashes.SHA256(), mode=Mode.CounterMode, length=32, rlen=4, llen=4,
                    location=CounterLocation.BeforeFixed, label=b"sss prf key", context=value, fixed=None)
    return kdf.derive(huk)


def derive(huk, value, out_len, data, fixed):
    key = prf_key(huk, value)
    out = b""
    counter = 1
    while len(out) < out_len:
        c = cmac.CMAC(algorithms.AES(key))
        c.update(bytes([counter]) + data + b"\x00" + fixed + (out_len * 8).to_bytes(4, "little"))
        out += c.finalize()
        counter += 1
    return out[:out_len]


for line in sys.stdin:
    if not line.strip():
        continue
    huk, value, out_len, data, fixed = line.split()
    print(derive(unhex(huk), unhex(value), int(out_len), unhex(data), unhex(fixed)).hex())
