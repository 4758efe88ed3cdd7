#!/usr/bin/env python3
"""Boot the test image with "ktest=SEL" and report its cases: the run passes when the kernel
printed a summary, no case failed, and the model's exit status is 0.
Usage: run_ktest.py BOARD IMAGE SELECTION [BOARD OPTIONS...]"""
import re
import subprocess
import sys


def main():
    board, image, sel = sys.argv[1:4]
    extra = sys.argv[4:]
    cmd = [board, '--max-time', '60', '--max-host-time', '300', '--console', 'stdio',
           '--append-env', f'BOOT_FLAGS=ktest={sel}'] + extra + [image]
    run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    out = run.stdout.decode('latin-1').replace('\r\n', '\n')
    lines = [l for l in out.split('\n') if l.startswith('ktest: ')]
    for l in lines:
        print(l)
    summary = [l for l in lines if l.startswith('ktest: done,')]
    fails = [l for l in lines if l.startswith('ktest: FAIL')]
    if not summary or fails or run.returncode != 0:
        print(f'--- exit code {run.returncode}; console tail:')
        print(out[-6000:])
        print('--- stderr tail:\n' + run.stderr.decode('latin-1')[-3000:])
        return 1
    m = re.match(r'ktest: done, (\d+) passed, (\d+) failed', summary[0])
    return 0 if m and m.group(2) == '0' else 1


if __name__ == '__main__':
    sys.exit(main())
