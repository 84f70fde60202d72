"""Independent AES oracle for the AES service's tests (python3-cryptography).

One request per input line, one hex answer per output line:
  unwrap <key> <blob>             AES-CBC decryption of blob[16:] under key with IV blob[:16]
  gcm_enc <key> <iv> <aad> <pt>   AES-GCM ciphertext followed by the 16-byte tag ("-" for no AAD)
"""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def answer(words):
    if words[0] == "unwrap":
        key, blob = unhex(words[1]), unhex(words[2])
        dec = Cipher(algorithms.AES(key), modes.CBC(blob[:16])).decryptor()
        return dec.update(blob[16:]) + dec.finalize()
    if words[0] == "gcm_enc":
        key, iv, aad, pt = (unhex(w) for w in words[1:5])
        return AESGCM(key).encrypt(iv, pt, aad or None)
    raise ValueError("unknown request " + words[0])


for line in sys.stdin:
    if line.strip():
        print(answer(line.split()).hex())
