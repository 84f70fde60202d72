#!/usr/bin/python3
"""Model of the two 128-bit OTP anti-rollback counters.

Version v (1..128) is recorded as one fuse bit: base + ((v - 1) mod 8) - 8 * floor((v - 1) / 8),
base 5240 for counter 1 and 5464 for counter 2. A counter's field is 128 fuse bits (counter 1 from
5120, counter 2 from 5344), shown in four 32-bit shadow words, the lowest fuse bit of a word in its
bit 0. The value read: the field's 16 bytes (words ascending, each little-endian) as a number with
byte 0 most significant, and its bit length.

Prints one line per counter and version v = 0..128, for a counter raised one version at a time
from blank: "counter v fuse_bit word0 word1 word2 word3 value" (fuse_bit -1 for v = 0), then the
same for a counter raised straight from blank to v, prefixed "jump".
"""

BASE = {1: 5240, 2: 5464}
FIELD = {1: 5120, 2: 5344}


def fuse_bit(counter, v):
    return BASE[counter] + (v - 1) % 8 - 8 * ((v - 1) // 8)


def shadow_words(counter, bits):
    words = [0, 0, 0, 0]
    for b in bits:
        off = b - FIELD[counter]
        assert 0 <= off < 128
        words[off // 32] |= 1 << (off % 32)
    return words


def value(words):
    field = b"".join(w.to_bytes(4, "little") for w in words)
    return int.from_bytes(field, "big").bit_length()


def line(prefix, counter, v, bit, bits):
    words = shadow_words(counter, bits)
    return " ".join(str(x) for x in [prefix, counter, v, bit] + words + [value(words)])


for counter in (1, 2):
    bits = []
    for v in range(0, 129):
        bit = fuse_bit(counter, v) if v else -1
        if v:
            bits.append(bit)
        print(line("step", counter, v, bit, bits))
    for v in range(0, 129):
        bit = fuse_bit(counter, v) if v else -1
        print(line("jump", counter, v, bit, [bit] if v else []))
