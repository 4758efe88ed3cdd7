#!/usr/bin/env python3
"""Boot the same kernel image twice and require the same console output, the same --stats line
(instruction count and virtual time) and the same trace of a window of the boot (compared by
hash): TRACE_COUNT instructions from the first thread switch after TRACE_FROM, in the middle of
the start-up, with the translated code running before and after it.
Usage: determinism.py [--second-run-extra ARG]... [--second-run-env NAME=VALUE]...
                      [--window FROM,COUNT] [--max-time S] BOARD IMAGE [BOARD OPTIONS...]
--second-run-extra adds a board option to the second boot only (the harness's own failure case);
--second-run-env sets an environment variable for it (VOREX_BOARD_RESET=new: the model builds a
new board for every reboot instead of resetting it in place, which must change nothing).
--window sets TRACE_FROM and TRACE_COUNT; --max-time the virtual-time bound (default 5 s)."""
import hashlib
import os
import subprocess
import sys
import tempfile


TRACE_FROM = 20000000
TRACE_COUNT = 1000000
# The boot is bounded by virtual time; host time only stops a wedged model (far beyond the
# seconds a boot takes on an idle machine, stretched by VOREX_HOST_TIME_SCALE).
HOST_BACKSTOP = 600 * float(os.environ.get('VOREX_HOST_TIME_SCALE', '1'))


def boot(board, image, opts, trace, env=None, window=(TRACE_FROM, TRACE_COUNT), max_time='5'):
    cmd = [board, '--max-time', max_time, '--max-host-time', str(HOST_BACKSTOP), '--console', 'stdio',
           '--stats', '--trace', trace, '--trace-from', str(window[0]),
           '--trace-count', str(window[1])] + opts + [image]
    run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, env=env,
                         timeout=HOST_BACKSTOP + 60)
    h = hashlib.sha256()
    insns = 0
    with open(trace, 'rb') as f:
        for line in f:
            h.update(line)
            insns += not line.startswith((b'#', b'0 exception', b'1 exception'))
    size = os.path.getsize(trace)
    os.unlink(trace)
    stats = [l for l in run.stderr.decode('latin-1').splitlines()
             if ' insns, ' in l or l.startswith('vorex-board: exceptions')]
    return {'exit status': run.returncode, 'console': run.stdout, 'stats': stats,
            'trace': (size, h.hexdigest(), insns)}


def main():
    args, extra, env = sys.argv[1:], [], dict(os.environ)
    window, max_time = (TRACE_FROM, TRACE_COUNT), '5'
    while args and args[0].startswith('--'):
        opt, val, args = args[0], args[1], args[2:]
        if opt == '--second-run-extra':
            extra.append(val)
        elif opt == '--second-run-env':
            name, value = val.split('=', 1)
            env[name] = value
        elif opt == '--window':
            window = tuple(int(x) for x in val.split(','))
        elif opt == '--max-time':
            max_time = val
        else:
            print(f'determinism: unknown option {opt}')
            return 2
    board, image, opts = args[0], args[1], args[2:]
    with tempfile.TemporaryDirectory() as tmp:
        a = boot(board, image, opts, os.path.join(tmp, 'a.trace'), None, window, max_time)
        b = boot(board, image, opts + extra, os.path.join(tmp, 'b.trace'), env, window, max_time)
    lines = a['trace'][2]
    if not a['stats'] or not a['console'] or lines < window[1]:
        print(f'determinism: a boot gave no stats, console or trace: {a}')
        return 1
    print(f"determinism: {a['stats'][0]}; trace window of {lines} instructions, {a['trace'][0]} bytes")
    differ = [k for k in a if a[k] != b[k]]
    for k in differ:
        print(f'determinism: the boots differ in {k}')
        if k != 'console':
            print(f'  {a[k]}\n  {b[k]}')
    return 1 if differ else 0


if __name__ == '__main__':
    sys.exit(main())
