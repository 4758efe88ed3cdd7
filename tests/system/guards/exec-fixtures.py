#!/usr/bin/env python3
"""exec-fixtures.py SCRIPTS MIPS_USER_DIR: the planted ELF fixtures carry exactly their fault
(readelf), the planting script refuses a program that lacks what it changes, and the auxiliary
vector comparison accepts a report that matches the file and rejects one that does not."""
import os
import re
import subprocess
import sys
import tempfile

scripts, user = sys.argv[1], sys.argv[2]
failures = []


def readelf(path):
    return subprocess.run(["readelf", "-W", "-l", path], capture_output=True, text=True).stdout


def interp(path):
    m = re.search(r"^\s+INTERP\s+\S+\s+\S+\s+\S+\s+(0x[0-9a-f]+)", readelf(path), re.M)
    return int(m.group(1), 16) if m else None


def interp_name(path):
    m = re.search(r"Requesting program interpreter: ([^\]]*)\]", readelf(path))
    return m.group(1) if m else None


def last_load(path):
    loads = re.findall(r"^\s+LOAD\s+\S+\s+\S+\s+\S+\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)", readelf(path), re.M)
    return tuple(int(x, 16) for x in loads[-1])


def expect(what, cond):
    if not cond:
        failures.append(what)


fx = os.path.join(user, "exec-errors", "exec-fixture-")
dyn = os.path.join(user, "exec-auxv", "exec-auxv-dyn")
static = os.path.join(user, "exec-auxv", "exec-auxv")
expect("the dynamic program names Debian's loader", interp_name(dyn) == "/lib/ld.so.1")
expect("interp-4097 claims 4097 bytes", interp(fx + "interp-4097") == 4097)
expect("interp-missing names /nonexistent", interp_name(fx + "interp-missing") == "/nonexistent")
expect("interp-script names /tmp/ld.sh", interp_name(fx + "interp-script") == "/tmp/ld.sh")
filesz, memsz = last_load(fx + "filesz-over-memsz")
expect("filesz-over-memsz has a file size above its memory size", filesz == memsz + 4)
expect("the static program's last segment is sound", last_load(static)[0] <= last_load(static)[1])

with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "out")
    r = subprocess.run([os.path.join(scripts, "patch-elf-fixture"), "interp-4097", static, out],
                       capture_output=True, text=True)
    expect("the planting script refuses a program without PT_INTERP", r.returncode != 0 and not os.path.exists(out))

    # The comparison: a report made from the file's own headers passes, a wrong one fails.
    text = subprocess.run(["readelf", "-W", "-h", "-l", static], capture_output=True, text=True).stdout
    entry = int(re.search(r"Entry point address:\s+(0x[0-9a-f]+)", text).group(1), 16)
    phnum = int(re.search(r"Number of program headers:\s+(\d+)", text).group(1))
    phoff = int(re.search(r"Start of program headers:\s+(\d+)", text).group(1))
    base = int(re.search(r"^\s+LOAD\s+0x0+\s+(0x[0-9a-f]+)", text, re.M).group(1), 16)
    for name, phdr, verdict, want_rc in [("matching report", base + phoff, "exec-auxv: ok", 0),
                                         ("AT_PHDR off by a header", base + phoff + 32, "exec-auxv: ok", 1),
                                         ("no verdict", base + phoff, "", 1)]:
        log = os.path.join(tmp, "log")
        with open(log, "w") as f:
            f.write("exec-auxv: phdr %#x phnum %d entry %#x\n%s\n" % (phdr, phnum, entry, verdict))
        rc = subprocess.run([os.path.join(scripts, "check-exec-auxv"), static, log], capture_output=True).returncode
        expect("check-exec-auxv on a %s exits %d (got %d)" % (name, want_rc, rc), rc == want_rc)

for f in failures:
    print("FAIL", f)
print("exec-fixtures: %d failed" % len(failures))
sys.exit(1 if failures else 0)
