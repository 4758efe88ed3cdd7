#!/usr/bin/env python3
"""check-vdso.py CHECKER IMAGE: the vDSO check accepts the built image and rejects planted copies
(a trampoline word changed, more than a page, a relocation asked for, not an ELF file)."""
import os
import struct
import subprocess
import sys
import tempfile

checker, image = sys.argv[1], sys.argv[2]
good = open(image, "rb").read()


def dynamic_rel(data):
    # Turns the first dynamic entry into DT_REL: a loader would now relocate the image.
    b = bytearray(data)
    e_shoff, = struct.unpack_from("<I", b, 32)
    e_shentsize, e_shnum = struct.unpack_from("<HH", b, 46)
    for i in range(e_shnum):
        sh_type, = struct.unpack_from("<I", b, e_shoff + i * e_shentsize + 4)
        if sh_type == 6:
            off, = struct.unpack_from("<I", b, e_shoff + i * e_shentsize + 16)
            struct.pack_into("<i", b, off, 17)
            return bytes(b)
    raise SystemExit("fixture: no dynamic section in the image")


def word(data, off, value):
    b = bytearray(data)
    struct.pack_into("<I", b, off, value)
    return bytes(b)


cases = [
    ("built image", good, 0),
    ("rt_sigreturn number changed", word(good, 0x540, 0x24021062), 1),
    ("plain trampoline without its syscall", word(good, 0x54C, 0), 1),
    ("two pages", good + bytes(4096), 1),
    ("relocation asked for", dynamic_rel(good), 1),
    ("not ELF", b"\0" * 64, 1),
]
status = 0
with tempfile.TemporaryDirectory() as d:
    for name, data, want in cases:
        path = os.path.join(d, "vdso.so")
        open(path, "wb").write(data)
        rc = subprocess.run([checker, path], capture_output=True).returncode
        print(("ok   " if rc == want else "FAIL ") + f"{name}: exit {rc}, wanted {want}")
        status |= rc != want
    rc = subprocess.run([checker, os.path.join(d, "missing.so")], capture_output=True).returncode
    print(("ok   " if rc else "FAIL ") + "missing file")
    status |= rc == 0
sys.exit(status)
