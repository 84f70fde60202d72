#!/usr/bin/python3
"""Writes the seed corpus of image_request_fuzzer into image_request_corpus/ (run by hand from this
directory after changing the input layout; the fuzzer reads the seeds, it never writes them).

A seed: byte 0 = message length - 56, byte 1 = page flags (bit 0 attach, bit 1 read-write buffer),
65 bytes from which the message is cut, then the page. Header pages come from oracles/fw_image.py
with the body the fuzzer places (4096 bytes, seed 0) at 0x80000000.
"""
import pathlib
import struct
import subprocess

HERE = pathlib.Path(__file__).resolve().parent
BUILDER = HERE.parent.parent / "tests" / "oracles" / "fw_image.py"
KEYS = HERE.parent.parent / "keys" / "test"
OUT = HERE / "image_request_corpus"


def builder(lines):
    out = subprocess.run(["/usr/bin/python3", "-B", str(BUILDER)], input="\n".join(lines) + "\n", text=True,
                         capture_output=True, check=True).stdout
    return {name: bytes.fromhex(value) for name, value in (line.split() for line in out.splitlines())}


def message(cmd, args, mbox_idx=0, argc=None):
    words = [mbox_idx, cmd, len(args) if argc is None else argc] + args + [0] * (13 - len(args))
    return struct.pack("<16I", *words) + b"\0"


def seed(name, msg, length=64, flags=0, page=b""):
    (OUT / name).write_bytes(bytes([length - 56, flags]) + msg + page)


def main():
    OUT.mkdir(exist_ok=True)
    load = ["nmx.load_addr=0x80000000", "nmx.region_start=0x7FF00000", "nmx.fw_size=0x10000"]
    nmx = builder(["magic=NMXF", f"key={KEYS}/nmxf.pem"] + load)["header"]
    hux = builder(["magic=HUX", f"key={KEYS}/hux.pem", "hux.load_addr=0x80000000", "hux.fw_size=0x10000",
                   "hux.bl_offset=16", "hux.bl_len=64"])["header"]
    mosa = builder(["magic=MOSA", f"key={KEYS}/mosa.pem"])["header"]
    qor1 = builder(["magic=QOR1", f"key={KEYS}/otp_root0.pem"])["header"]
    diary = builder(["mode=diary", "entry=BL2,0,1," + "11" * 32, "entry=TZSW,2,3," + "22" * 32,
                     "entry=XXXX,0,0," + "33" * 32])["diary"]
    body_at = [0, 0, 0x80000000, 0]
    seed("load_nmx", message(50, body_at), flags=1, page=nmx)
    seed("load_hux", message(90, body_at), flags=1, page=hux)
    seed("auth_mosa_mailbox1", message(1, body_at, mbox_idx=1), flags=1, page=mosa)
    seed("auth_qor1", message(1, body_at), flags=1, page=qor1)
    for op in (0, 1, 4, 5, 6):
        seed(f"nmx_ctrl_{op}", message(51, [op]))
        seed(f"hux_ctrl_{op}", message(91, [op]))
    seed("nmx_cfg", message(53, [0, 0, 1]), flags=3)
    seed("hux_cfg", message(93, [0, 0, 4096]), flags=3)
    seed("unload_nmx", message(52, []))
    seed("unload_hux", message(92, []))
    seed("diary", message(170, [0, 0, 3]), flags=1, page=diary)
    seed("short_message", message(51, [0]), length=59)
    seed("long_message", message(51, [0]), length=65)
    seed("unknown_command", message(7, [1, 2]))


if __name__ == "__main__":
    main()
