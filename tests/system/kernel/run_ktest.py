#!/usr/bin/env python3
"""Boot the test image with "ktest=SEL" and report its cases: the run passes when the kernel
printed a summary, no case failed, and the model's exit status is 0.
Usage: run_ktest.py [--expect TEXT]... [--reject TEXT]... BOARD IMAGE SELECTION [BOARD OPTIONS...]
--expect: TEXT must appear in the console output; --reject: TEXT must not (for the messages the
cases provoke, which the cases cannot read themselves)."""
import re
import subprocess
import sys


def main():
    args = sys.argv[1:]
    expect, reject = [], []
    while args and args[0] in ('--expect', '--reject'):
        (expect if args[0] == '--expect' else reject).append(args[1])
        args = args[2:]
    board, image, sel = args[0:3]
    extra = args[3:]
    cmd = [board, '--max-time', '60', '--max-host-time', '300', '--console', 'stdio',
           '--append-env', f'BOOT_FLAGS=ktest={sel}'] + extra + [image]
    run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    out = run.stdout.decode('latin-1').replace('\r\n', '\n')
    lines = [l for l in out.split('\n') if l.startswith('ktest: ')]
    for l in lines:
        print(l)
    summary = [l for l in lines if l.startswith('ktest: done,')]
    fails = [l for l in lines if l.startswith('ktest: FAIL')]
    missing = [t for t in expect if t not in out]
    present = [t for t in reject if t in out]
    for t in missing:
        print(f'--- expected console text missing: {t!r}')
    for t in present:
        print(f'--- rejected console text present: {t!r}')
    if not summary or fails or run.returncode != 0 or missing or present:
        print(f'--- exit code {run.returncode}; console tail:')
        print(out[-6000:])
        print('--- stderr tail:\n' + run.stderr.decode('latin-1')[-3000:])
        return 1
    m = re.match(r'ktest: done, (\d+) passed, (\d+) failed', summary[0])
    return 0 if m and m.group(2) == '0' and not missing and not present else 1


if __name__ == '__main__':
    sys.exit(main())
