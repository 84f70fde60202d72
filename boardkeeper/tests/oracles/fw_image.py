#!/usr/bin/python3
"""Builds firmware images and AP boot diaries for boardkeeper's tests, from the image format alone.

An image is a 4096-byte header page followed by its body. Header, little-endian:
  0     512  RSA-4096 signature, PKCS#1 v1.5 with SHA-256, of bytes 512..4095
  512   512  the signer's modulus, big-endian, or 64 copies of b"NOPUBKEY"
  1024  4    magic (ASCII, zero-padded: "HUX" is b"HUX\\0")
  1028  4    generation        1032  4  rollback version   1036  4  body length
  1040  4    flags (0x400 is the signing algorithm; bit 2 device binding; bits 6-7 root-hash index)
  1056  32   SHA-256 of the body
  1088  32   device binding: u32 identity word 1, u32 identity word 2, 24 zero bytes
  1376  256  image configuration
The key hash of a key area is SHA-256(key area || u32 4096 little-endian).

Input on stdin, one "name=value" per line (numbers in decimal or 0x hex):
  mode=image (default) | diary | key_hash
  image: magic, generation (1), rollback (0), flags (0x400), body_len (4096), body_seed (0),
    key=<PEM path> | NOPUBKEY, signer=<PEM path> (default: the key; a NOPUBKEY image is signed only
    when a signer is named), device_id1, device_id2, binding_tail=<hex of 24 bytes>,
    body_hash=<hex> (instead of the body's), flip=<byte offset> (flips bit 0 after signing, repeatable),
    configuration fields (offsets in the 256-byte configuration):
      nmx.region_start (0), nmx.load_addr (4), nmx.fw_size (8), nmx.version (28), nmx.prot_level (32),
      nmx.region2_base (36), nmx.region2_size (40);
      hux.version (0), hux.load_addr (4), hux.fw_size (8), hux.prot_level (12), hux.bl_offset (16, u16),
      hux.bl_len (18, u16);
      cfg_bytes.<offset>=<hex>
  diary: entry=<type>,<min version>,<version>,<hex of the 32-byte key hash> (repeatable)
  key_hash: key=<PEM path>
Output, one "name hex" per line: image -> header, body, key_hash, body_hash; diary -> diary;
key_hash -> key_hash.
"""
import hashlib
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

NMX_FIELDS = {"region_start": (0, 4), "load_addr": (4, 4), "fw_size": (8, 4), "version": (28, 4),
              "prot_level": (32, 4), "region2_base": (36, 4), "region2_size": (40, 4)}
HUX_FIELDS = {"version": (0, 4), "load_addr": (4, 4), "fw_size": (8, 4), "prot_level": (12, 4),
              "bl_offset": (16, 2), "bl_len": (18, 2)}


def number(text):
    return int(text, 0)


def load_private(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def key_area(private_key):
    return private_key.public_key().public_numbers().n.to_bytes(512, "big")


def key_hash(area):
    return hashlib.sha256(area + struct.pack("<I", 4096)).digest()


def magic_bytes(text):
    raw = text.encode("ascii")
    return (raw + b"\0" * 4)[:4]


def body_of(length, seed):
    out = bytearray()
    counter = 0
    while len(out) < length:
        out += hashlib.sha256(struct.pack("<II", seed, counter)).digest()
        counter += 1
    return bytes(out[:length])


def build_image(opts, multi):
    hdr = bytearray(4096)
    key = opts.get("key", "NOPUBKEY")
    signer = opts.get("signer")
    if key == "NOPUBKEY":
        hdr[512:1024] = b"NOPUBKEY" * 64
    else:
        hdr[512:1024] = key_area(load_private(key))
        signer = signer or key
    body = body_of(number(opts.get("body_len", "4096")), number(opts.get("body_seed", "0")))
    struct.pack_into("<4sIIII", hdr, 1024, magic_bytes(opts.get("magic", "NMXF")), number(opts.get("generation", "1")),
                     number(opts.get("rollback", "0")), len(body), number(opts.get("flags", "0x400")))
    digest = bytes.fromhex(opts["body_hash"]) if "body_hash" in opts else hashlib.sha256(body).digest()
    hdr[1056:1088] = digest
    struct.pack_into("<II", hdr, 1088, number(opts.get("device_id1", "0")), number(opts.get("device_id2", "0")))
    if "binding_tail" in opts:
        hdr[1096:1120] = bytes.fromhex(opts["binding_tail"])
    for name, value in opts.items():
        kind, _, field = name.partition(".")
        if kind in ("nmx", "hux"):
            offset, size = (NMX_FIELDS if kind == "nmx" else HUX_FIELDS)[field]
            hdr[1376 + offset:1376 + offset + size] = number(value).to_bytes(size, "little")
        elif kind == "cfg_bytes":
            raw = bytes.fromhex(value)
            hdr[1376 + int(field):1376 + int(field) + len(raw)] = raw
    if signer:
        hdr[0:512] = load_private(signer).sign(bytes(hdr[512:4096]), padding.PKCS1v15(), hashes.SHA256())
    for offset in multi.get("flip", []):
        hdr[number(offset)] ^= 1
    print("header", bytes(hdr).hex())
    print("body", body.hex())
    print("key_hash", key_hash(bytes(hdr[512:1024])).hex())
    print("body_hash", hashlib.sha256(body).hexdigest())


def build_diary(multi):
    page = bytearray(4096)
    for i, entry in enumerate(multi.get("entry", [])):
        kind, min_version, version, pk_hash = entry.split(",")
        struct.pack_into("<4sII32s", page, 44 * i, magic_bytes(kind), number(min_version), number(version),
                         bytes.fromhex(pk_hash))
    print("diary", bytes(page).hex())


def main():
    opts, multi = {}, {}
    for line in sys.stdin.read().splitlines():
        if not line.strip():
            continue
        name, _, value = line.partition("=")
        opts[name] = value
        multi.setdefault(name, []).append(value)
    mode = opts.get("mode", "image")
    if mode == "image":
        build_image(opts, multi)
    elif mode == "diary":
        build_diary(multi)
    elif mode == "key_hash":
        print("key_hash", key_hash(key_area(load_private(opts["key"]))).hex())
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
