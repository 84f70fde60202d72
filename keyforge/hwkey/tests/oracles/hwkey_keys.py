"""Independent model of the key service's derivations, written from their description.

Input (stdin): one case per line, a keyword and its hex arguments ("-" for an empty byte string):
  derive   huk prf uuid uuid_size context out_len       plain derivation for a client
  kak      huk prf                                      the keystore KAK
  rescue   huk prf outbound|inbound                     a rescue KAK
  seed     swk                                          the timestamp seed
  unwrap   swk blob                                     a built-in wrapped key (IV, AES-CBC ciphertext)
  shared   ikm salt version type uuid context out_len   versioned shared key from the security core
  unique   huk prf ikm salt version type uuid context out_len   versioned device-unique key
Output: one line per case, the key in hex.

The root-key PRF is the engine model's, taken from keyforge/tests/oracles/rek_prf.py.
"""
import importlib.util
import io
import os
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.kbkdf import CounterLocation, KBKDFCMAC, Mode

REK_PRF = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "oracles", "rek_prf.py")


def load_rek_prf():
    module_spec = importlib.util.spec_from_file_location("rek_prf", REK_PRF)
    module = importlib.util.module_from_spec(module_spec)
    stdin, sys.stdin = sys.stdin, io.StringIO("")  # the script reads its own cases on import
    try:
        module_spec.loader.exec_module(module)
    finally:
        sys.stdin = stdin
    return module


rek = load_rek_prf()
FIXED_INPUT = bytes.fromhex("c3a1e07d5b92e7306ad0e25c97b3f841")
KAK_CONTEXT = bytes.fromhex("5e0b7c92d4a1f3e86c2b09a7d5e4f1c3b8a6920e7d4c1f5a3b9e8d72c6a4f01b")
KEYSTORE_UUID = bytes.fromhex("a6dcff659224138d09e0ba5e0a8d2c05")
RESCUE_LABELS = {
    "outbound": b"WrenfoldRescueReprovisionFromTzToFenmoor\0",
    "inbound": b"WrenfoldRescueReprovisionFromFenmoorToTz\0",
}


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def derive(huk, prf, uuid, uuid_size, context, out_len):
    return rek.derive(huk, prf, out_len, uuid[:uuid_size] + context, FIXED_INPUT)


def ckdf(secret, fixed, out_len):
    kdf = KBKDFCMAC(algorithm=algorithms.AES, mode=Mode.CounterMode, length=out_len, rlen=4, llen=None,
                    location=CounterLocation.BeforeFixed, label=None, context=None, fixed=fixed)
    return kdf.derive(secret)


def versioned_input(label, uuid, context):
    return label + b"\0" + uuid + bytes(28) + context


def security_core_key(ikm, salt, version, vtype, payload, out_len):
    info = bytes([version, vtype]) + payload
    return HKDF(algorithm=hashes.SHA256(), length=out_len, salt=salt, info=info).derive(ikm)


def run(words):
    kind, args = words[0], words[1:]
    if kind == "derive":
        huk, prf, uuid, size, context, n = args
        return derive(unhex(huk), unhex(prf), unhex(uuid), int(size), unhex(context), int(n))
    if kind == "kak":
        return derive(unhex(args[0]), unhex(args[1]), KEYSTORE_UUID, 16, KAK_CONTEXT, 32)
    if kind == "rescue":
        kak = derive(unhex(args[0]), unhex(args[1]), KEYSTORE_UUID, 16, KAK_CONTEXT, 32)
        return ckdf(kak, RESCUE_LABELS[args[2]], 32)
    if kind == "seed":
        return ckdf(unhex(args[0]), b"TimestampSeed\0", 32)
    if kind == "unwrap":
        swk, blob = unhex(args[0]), unhex(args[1])
        dec = Cipher(algorithms.AES(swk), modes.CBC(blob[:16])).decryptor()
        return dec.update(blob[16:]) + dec.finalize()
    if kind == "shared":
        ikm, salt, version, vtype, uuid, context, n = args
        payload = versioned_input(b"DERIVE VER SHARED", unhex(uuid), unhex(context))
        return security_core_key(unhex(ikm), unhex(salt), int(version), int(vtype), payload, int(n))
    if kind == "unique":
        huk, prf, ikm, salt, version, vtype, uuid, context, n = args
        payload = versioned_input(b"DERIVE VER UNIQUE", unhex(uuid), unhex(context))
        device = security_core_key(unhex(ikm), unhex(salt), int(version), int(vtype), payload, 32)
        return rek.derive(unhex(huk), unhex(prf), int(n), device, FIXED_INPUT)
    raise ValueError(kind)


if __name__ == "__main__":
    for line in sys.stdin:
        if line.strip():
            print(run(line.split()).hex())
