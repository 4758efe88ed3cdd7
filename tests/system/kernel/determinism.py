#!/usr/bin/env python3
"""Boot the same kernel image twice and require the same console output, the same --stats line
(instruction count and virtual time) and the same --trace (compared by hash).
Usage: determinism.py [--second-run-extra ARG]... BOARD IMAGE [BOARD OPTIONS...]
--second-run-extra adds a board option to the second boot only (the harness's own failure case)."""
import hashlib
import os
import subprocess
import sys
import tempfile


def boot(board, image, opts, trace):
    cmd = [board, '--max-time', '5', '--max-host-time', '600', '--console', 'stdio', '--stats',
           '--trace', trace] + opts + [image]
    run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=700)
    h = hashlib.sha256()
    with open(trace, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            h.update(block)
    size = os.path.getsize(trace)
    os.unlink(trace)
    stats = [l for l in run.stderr.decode('latin-1').splitlines()
             if ' insns, ' in l or l.startswith('vorex-board: exceptions')]
    return {'exit status': run.returncode, 'console': run.stdout, 'stats': stats,
            'trace': (size, h.hexdigest())}


def main():
    args, extra = sys.argv[1:], []
    while args and args[0] == '--second-run-extra':
        extra.append(args[1])
        args = args[2:]
    board, image, opts = args[0], args[1], args[2:]
    with tempfile.TemporaryDirectory() as tmp:
        a = boot(board, image, opts, os.path.join(tmp, 'a.trace'))
        b = boot(board, image, opts + extra, os.path.join(tmp, 'b.trace'))
    if not a['stats'] or not a['console'] or a['trace'][0] == 0:
        print(f'determinism: a boot gave no stats, console or trace: {a}')
        return 1
    print(f"determinism: {a['stats'][0]}; trace {a['trace'][0]} bytes")
    differ = [k for k in a if a[k] != b[k]]
    for k in differ:
        print(f'determinism: the boots differ in {k}')
        if k != 'console':
            print(f'  {a[k]}\n  {b[k]}')
    return 1 if differ else 0


if __name__ == '__main__':
    sys.exit(main())
