#!/usr/bin/env python3
"""kernel-compile.py DB [--all-required FLAG...]: the kernel's C++ compile command from the
compilation database DB (the one that compiles kernel/notifier.cpp), without its source, output
and dependency-file arguments, printed as one shell-quoted line.

With --all-required, every kernel C++ source in DB (compiled with VOREX_KERNEL=1) must carry each
FLAG; the sources that miss one are listed and the exit status is 1."""
import json, shlex, sys

db = json.load(open(sys.argv[1]))
kernel = [e for e in db if e['file'].endswith('.cpp') and '-DVOREX_KERNEL=1' in e['command']]
if not kernel:
    sys.exit(f'no kernel C++ source in {sys.argv[1]}')

if len(sys.argv) > 2 and sys.argv[2] == '--all-required':
    missing = [(e['file'], f) for e in kernel for f in sys.argv[3:]
               if f not in shlex.split(e['command'])]
    for path, flag in missing:
        print(f'{path}: compiled without {flag}')
    sys.exit(1 if missing else 0)

for e in kernel:
    if e['file'].endswith('/kernel/notifier.cpp'):
        args, out, i = shlex.split(e['command']), [], 1
        while i < len(args):
            if args[i] in ('-o', '-MF', '-MT', '-MQ'):
                i += 2
                continue
            if args[i] not in ('-c', '-MD', '-MMD', e['file']):
                out.append(args[i])
            i += 1
        print(shlex.join([args[0]] + out))
        break
else:
    sys.exit(f'kernel/notifier.cpp is not in {sys.argv[1]}')
