"""Independent RSA oracle for the RSA driver and port tests (python3-cryptography, hashlib).

Commands (hex everywhere; one answer line per input line):
  keygen BITS E           -> "n_hex der_hex": a fresh key, its modulus (k bytes) and PKCS#8 DER
  decrypt (stdin: der_hex, then ciphertexts) -> OAEP-SHA-256/MGF1-SHA-256 plaintext or "ERROR"
  sign (stdin: der_hex, then messages)       -> "sha256_hex signature_hex" (PKCS#1 v1.5, SHA-256)
  pow (stdin: "base_hex e n_hex" lines)      -> base^e mod n, padded to the modulus length
  mgf1 (stdin: "seed_hex length" lines)      -> MGF1-SHA-256(seed) of that length (RFC 8017 B.2.1)
  pkcs1v15 PATH           -> "n_hex e sig_hex em_hex" for each signature of the vector file, em the
                             EMSA-PKCS1-v1_5 SHA-1 encoding of its message
"""
import hashlib
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa


def lines():
    return [l.strip() for l in sys.stdin if l.strip()]


def load(der_hex):
    return serialization.load_der_private_key(bytes.fromhex(der_hex), password=None)


def keygen(bits, e):
    key = rsa.generate_private_key(public_exponent=e, key_size=bits)
    n = key.public_key().public_numbers().n
    der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    print(n.to_bytes(bits // 8, "big").hex(), der.hex())


def decrypt(inp):
    key = load(inp[0])
    oaep = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
    for ct in inp[1:]:
        try:
            print(key.decrypt(bytes.fromhex(ct), oaep).hex() or "-")
        except ValueError:
            print("ERROR")


def sign(inp):
    key = load(inp[0])
    for m in inp[1:]:
        msg = bytes.fromhex(m) if m != "-" else b""
        print(hashlib.sha256(msg).hexdigest(), key.sign(msg, padding.PKCS1v15(), hashes.SHA256()).hex())


def mgf1(seed, length):
    out = b""
    c = 0
    while len(out) < length:
        out += hashlib.sha256(seed + c.to_bytes(4, "big")).digest()
        c += 1
    return out[:length]


SHA1_PREFIX = bytes.fromhex("3021300906052b0e03021a05000414")


def pkcs1v15(path):
    label, buf, key, msg = None, [], None, None
    def flush():
        nonlocal key, msg
        data = bytes.fromhex("".join(buf))
        if label == "Modulus" and key is not None and "n" not in key:
            key["n"] = data
        elif label == "Public exponent" and key is not None:
            key["e"] = int.from_bytes(data, "big")
        elif label == "Message to be signed":
            msg = data
        elif label == "Signature":
            n = key["n"].lstrip(b"\0")
            k = len(n)
            t = SHA1_PREFIX + hashlib.sha1(msg).digest()
            em = b"\x00\x01" + b"\xff" * (k - len(t) - 3) + b"\x00" + t
            print(n.hex(), key["e"], data.hex(), em.hex())
    for raw in open(path):
        line = raw.strip()
        if line.startswith("#"):
            flush()
            buf = []
            text = line.lstrip("# ").strip()
            if text == "Public key":
                key = {}
            label = text[:-1].strip() if text.endswith(":") else None
        elif label:
            buf.append(line.replace(" ", ""))
    flush()


def main():
    cmd = sys.argv[1]
    if cmd == "keygen":
        keygen(int(sys.argv[2]), int(sys.argv[3]))
    elif cmd == "decrypt":
        decrypt(lines())
    elif cmd == "sign":
        sign(lines())
    elif cmd == "pow":
        for l in lines():
            b, e, n = l.split()
            n_bytes = bytes.fromhex(n)
            print(pow(int(b, 16), int(e), int.from_bytes(n_bytes, "big")).to_bytes(len(n_bytes), "big").hex())
    elif cmd == "mgf1":
        for l in lines():
            seed, length = l.split()
            print(mgf1(bytes.fromhex(seed) if seed != "-" else b"", int(length)).hex() or "-")
    elif cmd == "pkcs1v15":
        pkcs1v15(sys.argv[2])
    else:
        sys.exit("unknown command " + cmd)


main()
