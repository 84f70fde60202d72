"""NIST P-256 and P-384 for the tests, from FIPS 186-4 (D.1.2.3, D.1.2.4) and python3-cryptography.

The field primes, orders and b coefficients are typed from the standard; the base point comes from
python3-cryptography (1 * G), and the order is checked against it ((n - 1) * G = -G). Numbers go in
and out as hex. Subcommands (argv):
  records CURVE              the derived values of a curve record, one "name hex" line each
  edge CURVE                 for the range boundary of ECDH inputs: x and p - y of the curve point
                             with the smallest y (so Y = p - y lies just below p), then whether a
                             point with X = p - 1 exists (1 or 0)
  dual CURVE u1 u2 d         p, then X(G)R, Y(G)R, X(Q)R, Y(Q)R for Q = d * G, then X(u1 G + u2 Q) R
                             mod p (0 for infinity); R = 2^288 for P-256, 2^448 for P-384
  verdicts CURVE             ECDSA vectors that published sets lack, one "name verdict Q r s e" line
                             each (verdict 1 valid, 0 not; Q = X || Y; e the digest as a number of the
                             curve's size), built with plain integer arithmetic on the curve and
                             checked with python3-cryptography where it can take them:
                               x_above_n      valid, X(u1 G + u2 Q) = n + 3 (in [n, p)), r = 3, Q
                                              solved for
                               infinity       u1 G + u2 Q is the point at infinity: not valid
                               digest_above_n valid for a digest e >= n
                               r_last_byte    r differs from the true X in its last byte, s computed
                                              for that r (u1 G + u2 Q still has the true X): not valid
                               small_s        valid with a small s
                               s_plus_n       the same with s + n in place of s: not valid
"""
import hashlib
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils

CURVES = {
    "P-256": dict(
        curve=ec.SECP256R1(), size=32, r_bits=288,
        p=2**256 - 2**224 + 2**192 + 2**96 - 1,
        n=0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551,
        b=0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B),
    "P-384": dict(
        curve=ec.SECP384R1(), size=48, r_bits=448,
        p=2**384 - 2**128 - 2**96 + 2**32 - 1,
        n=int("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF"
              "581A0DB248B0A77AECEC196ACCC52973", 16),
        b=int("B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875A"
              "C656398D8A2ED19D2A85C8EDD3EC2AEF", 16)),
}


def mul_g(c, k):
    """k * G by python3-cryptography; None for the point at infinity."""
    k %= c["n"]
    if k == 0:
        return None
    pub = ec.derive_private_key(k, c["curve"]).public_key().public_numbers()
    return pub.x, pub.y


def curve(name):
    c = CURVES[name]
    gx, gy = mul_g(c, 1)
    p = c["p"]
    assert (gy * gy - (gx ** 3 - 3 * gx + c["b"])) % p == 0, "G is not on the curve"
    assert mul_g(c, c["n"] - 1) == (gx, p - gy), "n is not the order of G"
    c["gx"], c["gy"] = gx, gy
    return c


def h(v, size):
    return v.to_bytes(size, "big").hex()


def records(c):
    p, n, size, r = c["p"], c["n"], c["size"], 2 ** c["r_bits"]
    rows = [("p", p), ("n", n), ("n-2", n - 2), ("R2p", r * r % p), ("R2n", r * r % n),
            ("Gx", c["gx"]), ("Gy", c["gy"]), ("-Gy", p - c["gy"]),
            ("GxR", c["gx"] * r % p), ("GyR", c["gy"] * r % p), ("b", c["b"])]
    for name, v in rows:
        print(name, h(v, size))


def dual(c, u1, u2, d):
    p, size, r = c["p"], c["size"], 2 ** c["r_bits"]
    qx, qy = mul_g(c, d)
    total = mul_g(c, u1 + u2 * d)
    x = 0 if total is None else total[0]
    for v in (p, c["gx"] * r % p, c["gy"] * r % p, qx * r % p, qy * r % p, x * r % p):
        print(h(v, size))


def ec_add(c, a, b):
    """a + b in affine coordinates; None is the point at infinity."""
    p = c["p"]
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % p == 0:
        return None
    if a == b:
        lam = (3 * a[0] * a[0] - 3) * pow(2 * a[1], -1, p) % p
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], -1, p) % p
    x = (lam * lam - a[0] - b[0]) % p
    return x, (lam * (a[0] - x) - a[1]) % p


def ec_mul(c, k, pt):
    out = None
    for bit in bin(k % c["n"])[2:]:
        out = ec_add(c, out, out)
        if bit == "1":
            out = ec_add(c, out, pt)
    return out


def number(label, c):
    return int.from_bytes(hashlib.sha512(label.encode()).digest(), "big") % (c["n"] - 1) + 1


def crypto_verdict(c, q, r, s, e):
    """python3-cryptography's verdict on the signature of the digest e; None when it cannot take it."""
    if not (0 < r < c["n"] and 0 < s < c["n"]):
        return None
    pub = ec.EllipticCurvePublicNumbers(q[0], q[1], c["curve"]).public_key()
    digest = hashes.SHA256() if c["size"] == 32 else hashes.SHA384()
    try:
        pub.verify(utils.encode_dss_signature(r, s), e.to_bytes(c["size"], "big"),
                   ec.ECDSA(utils.Prehashed(digest)))
        return 1
    except InvalidSignature:
        return 0


def verdicts(c):
    n, p, size = c["n"], c["p"], c["size"]
    g = (c["gx"], c["gy"])
    d = number("qor ecdsa d", c)
    q = ec_mul(c, d, g)

    def sign(k, e, r=None):
        if r is None:
            r = ec_mul(c, k, g)[0] % n
        return r, pow(k, -1, n) * (e + r * d) % n

    def point_x(q, r, s, e):
        w = pow(s, -1, n)
        total = ec_add(c, ec_mul(c, e * w, g), ec_mul(c, r * w, q))
        return None if total is None else total[0]

    rows = []
    # X = n + 3 lies below p; Q is solved from R = u1 G + u2 Q.
    x = n + 3
    assert x < p
    y = pow((x ** 3 - 3 * x + c["b"]) % p, (p + 1) // 4, p)
    assert (y * y - (x ** 3 - 3 * x + c["b"])) % p == 0, "no point with X = n + 3"
    e, s = number("qor ecdsa e1", c), number("qor ecdsa s1", c)
    r = 3
    w = pow(s, -1, n)
    neg_u1g = ec_mul(c, n - e * w % n, g)
    q_solved = ec_mul(c, pow(r * w % n, -1, n), ec_add(c, (x, y), neg_u1g))
    assert point_x(q_solved, r, s, e) == n + 3
    rows.append(("x_above_n", 1, q_solved, r, s, e))
    # u1 + u2 d = 0 mod n: e = -r d.
    r, s = number("qor ecdsa r2", c), number("qor ecdsa s2", c)
    e = -r * d % n
    assert point_x(q, r, s, e) is None
    rows.append(("infinity", 0, q, r, s, e))
    # e = n + t, still a number of the curve's size.
    e = n + number("qor ecdsa t3", c) % (2 ** (8 * size) - n)
    assert n <= e < 2 ** (8 * size)
    r, s = sign(number("qor ecdsa k3", c), e)
    rows.append(("digest_above_n", 1, q, r, s, e))
    # r' = the true X with its last byte changed; s' made for r'.
    k, e = number("qor ecdsa k4", c), number("qor ecdsa e4", c)
    true_x = ec_mul(c, k, g)[0] % n
    r = true_x ^ 0x01
    assert 0 < r < n
    _, s = sign(k, e, r)
    assert point_x(q, r, s, e) % n == true_x
    rows.append(("r_last_byte", 0, q, r, s, e))
    # A small s: e = s k - r d.
    k, s = number("qor ecdsa k5", c), 0x1234
    r = ec_mul(c, k, g)[0] % n
    e = (s * k - r * d) % n
    assert sign(k, e) == (r, s)
    assert s + n < 2 ** (8 * size)
    rows.append(("small_s", 1, q, r, s, e))
    rows.append(("s_plus_n", 0, q, r, s + n, e))
    for name, verdict, pt, r, s, e in rows:
        checked = crypto_verdict(c, pt, r, s, e)
        assert checked in (None, verdict), name + ": python3-cryptography disagrees"
        print(name, verdict, h(pt[0], size) + h(pt[1], size), h(r, size), h(s, size), h(e, size))


def poly_mod(a, f, p):
    """a mod f over GF(p); polynomials as coefficient lists, lowest first, f monic."""
    a = a[:]
    while len(a) >= len(f):
        c = a[-1]
        if c:
            shift = len(a) - len(f)
            for i, fc in enumerate(f):
                a[shift + i] = (a[shift + i] - c * fc) % p
        a.pop()
    while a and a[-1] == 0:
        a.pop()
    return a


def poly_mul(a, b, f, p):
    out = [0] * (len(a) + len(b))
    for i, x in enumerate(a):
        for j, y in enumerate(b):
            out[i + j] = (out[i + j] + x * y) % p
    return poly_mod(out, f, p)


def poly_pow(base, e, f, p):
    result, base = [1], poly_mod(base, f, p)
    while e:
        if e & 1:
            result = poly_mul(result, base, f, p)
        base = poly_mul(base, base, f, p)
        e >>= 1
    return result


def poly_gcd(a, b, p):
    while b:
        inv = pow(b[-1], -1, p)
        b = [c * inv % p for c in b]
        a, b = b, poly_mod(a, b, p)
    return a


def cubic_root(c0, p):
    """A root of x^3 - 3x + c0 over GF(p), or None (Cantor-Zassenhaus on gcd(x^p - x, f))."""
    f = [c0 % p, p - 3, 0, 1]
    xp = poly_pow([0, 1], p, f, p)
    xp += [0] * (2 - len(xp))
    xp[1] = (xp[1] - 1) % p
    g = poly_gcd(f, poly_mod(xp, f, p), p)
    if len(g) < 2:
        return None
    a = 1
    while len(g) > 2:
        h = poly_pow([a, 1], (p - 1) // 2, g, p)
        h = h or [0]
        h[0] = (h[0] - 1) % p
        d = poly_gcd(g, poly_mod(h, g, p), p)
        if 2 <= len(d) < len(g):
            g = d
        a += 1
    inv = pow(g[1], -1, p)
    return (-g[0] * inv) % p


def edge(c):
    p, b = c["p"], c["b"]
    y = 1
    while True:
        x = cubic_root(b - y * y, p)
        if x is not None:
            break
        y += 1
    assert (pow(p - y, 2, p) - (x ** 3 - 3 * x + b)) % p == 0
    minus_one_exists = pow((p - 1) ** 3 + 3 + b, (p - 1) // 2, p) in (0, 1)
    print(h(x, c["size"]))
    print(h(p - y, c["size"]))
    print(1 if minus_one_exists else 0)


def main():
    cmd, c = sys.argv[1], curve(sys.argv[2])
    if cmd == "records":
        records(c)
    elif cmd == "edge":
        edge(c)
    elif cmd == "dual":
        dual(c, *(int(a, 16) for a in sys.argv[3:6]))
    elif cmd == "verdicts":
        verdicts(c)
    else:
        sys.exit("unknown subcommand " + cmd)


main()
