#!/usr/bin/env python3
"""A program built outside the tree runs as a test.

  outside_program.py BOARD IMAGE ARCHIVE

Builds outside_args.c with the host's `mipsel-linux-gnu-gcc -static`, adds it at /ext/bin/prog
(its parents made) and runs it twice through run_utest.py: with the arguments "a", "b" it must
see them and HOME and TERM, and pass; with "5" it must be reported as "exit status 5" and fail.
The first run's archive, listed by GNU cpio, must hold the test archive's names and the added
ones at their guest paths, mode 0755.
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, 'run_utest.py')


def harness(args):
    run = subprocess.run([sys.executable, HARNESS] + args, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, errors='replace')
    print(run.stdout[-4000:] + run.stderr[-2000:])
    return run.returncode, run.stdout


def main():
    board, image, archive = sys.argv[1:4]
    errors = []
    with tempfile.TemporaryDirectory() as tmp:
        prog, kept = os.path.join(tmp, 'prog'), os.path.join(tmp, 'run.cpio.xz')
        subprocess.run(['mipsel-linux-gnu-gcc', '-static', '-O2', '-o', prog,
                        os.path.join(HERE, 'outside_args.c')], check=True)
        rc, _ = harness(['--add', f'{prog}=/ext/bin/prog', '--keep-archive', kept,
                         '--run', '/ext/bin/prog', '--arg', 'a', '--arg', 'b',
                         '--expect', 'outside: argv[1]=a\n', '--expect', 'outside: argv[2]=b\n',
                         '--reject', 'outside: argv[3]', '--expect', 'outside: HOME=/ TERM=vorex\n',
                         board, image, archive])
        if rc != 0:
            errors.append(f'the run with "a", "b" did not pass (status {rc})')
        rc, out = harness(['--add', f'{prog}=/ext/bin/prog', '--run', '/ext/bin/prog', '--arg', '5',
                           board, image, archive])
        if rc != 1 or 'utest: FAIL /ext/bin/prog: exit status 5' not in out.split('\n'):
            errors.append(f'the run with "5" was not reported as exit status 5 (status {rc})')
        listing = subprocess.run(f'xz -dc {kept} | cpio -itv --quiet', shell=True, capture_output=True,
                                 text=True).stdout
        modes = {l.split()[-1]: l.split()[0] for l in listing.splitlines() if l.strip()}
        print(listing)
        with open(os.path.join(os.path.dirname(os.path.abspath(archive)), 'archive.list')) as f:
            base = [l.split()[1].lstrip('/') for l in f if re.match(r'\s*(dir|file|slink|nod)\s', l)]
        for name in base:
            if name not in modes:
                errors.append(f'the run archive lacks the test archive entry {name}')
        for name, mode in (('ext', 'drwxr-xr-x'), ('ext/bin', 'drwxr-xr-x'), ('ext/bin/prog', '-rwxr-xr-x')):
            if modes.get(name) != mode:
                errors.append(f'{name}: {modes.get(name)}, wanted {mode}')
    for e in errors:
        print('outside_program: ' + e)
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
