#!/usr/bin/env python3
"""The user layer tests itself: one table of program -> the runner's lines -> the harness's verdict.

  guard_table.py --list                   the rows' names
  guard_table.py ROW BOARD IMAGE ARCHIVE GUARD_PROGRAM

Each row adds the guard program (user/tests/guard.c, whose behaviour follows the name it runs
under) at /ext/NAME, runs it through run_utest.py, and passes when every line the row names is
on the harness's output and the harness's verdict is the row's: a pass, or a failure with the
row's message.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# row: (program path run, added?, lines the runner prints, None for a pass or the harness's
# failure message, virtual-time bound[, board options])
ROWS = {
    'silent': ('/ext/silent', True, ['utest: done, 1 passed, 0 failed'], None, 30),
    'exit3': ('/ext/exit3', True, ['utest: FAIL /ext/exit3: exit status 3',
                                   'utest: done, 0 passed, 1 failed'], 'run_utest: 1 failed', 30),
    'segv': ('/ext/segv', True, ['utest: FAIL /ext/segv: killed by signal 11',
                                 'utest: done, 0 passed, 1 failed'], 'run_utest: 1 failed', 30),
    'mixed': ('/ext/mixed', True, ['utest: FAIL guard.two: planted',
                                   'utest: done, 2 passed, 1 failed'], 'run_utest: 1 failed', 30),
    'no-such-program': ('/no/such', False, ['utest: FAIL /no/such: exec failed: -2',
                                            'utest: done, 0 passed, 1 failed'],
                        'run_utest: 1 failed', 30),
    'closed-output': ('/ext/closed', True, ['utest: FAIL /ext/closed: exit status 4',
                                            'utest: done, 0 passed, 1 failed'],
                      'run_utest: 1 failed', 30),
    # Never ends: only the bound in virtual time stops it.
    'loop': ('/ext/loop', True, [], 'run_utest: no summary (model exit status 124)', 8),
    # A summary the program printed itself is copied behind "> ", and the runner's still counts.
    'program-summary': ('/ext/summary', True, ['> utest: done, 3 passed, 0 failed',
                                               'utest: done, 1 passed, 0 failed'], None, 30),
    # A case line that reached the console past the runner, which did not count it.
    'uncounted-line': ('/ext/escape', True, ['utest: PASS guard.escaped'],
                       'run_utest: the case lines (2 PASS, 0 FAIL) do not add up to the summary', 30),
    # The kernel in trouble: a program started in the runner's place (a later rdinit= wins)
    # exits, and the kernel panics because its first process died.
    'kernel-panic': ('/ext/silent', True, [],
                     "run_utest: kernel trouble on the console: 'Kernel panic - not syncing: "
                     "Attempted to kill init! exitcode=0x00000000'", 30,
                     ['--append-env', 'BOOT_FLAGS=rdinit=/ext/silent']),
}
# The table's own check must be able to fail: a row whose verdict is wrong (CTest wants it to fail).
PLANTED = {
    'planted-wrong-verdict': ('/ext/silent', True, ['utest: done, 1 passed, 0 failed'],
                              'run_utest: 1 failed', 30),
}


def main():
    if sys.argv[1:] == ['--list']:
        print(';'.join(ROWS))
        return 0
    if sys.argv[1:] == ['--list-planted']:
        print(';'.join(PLANTED))
        return 0
    row, board, image, archive, guard = sys.argv[1:6]
    path, added, lines, message, max_time, *board_opts = {**ROWS, **PLANTED}[row]
    cmd = [sys.executable, os.path.join(HERE, 'run_utest.py'), '--max-time', str(max_time),
           '--run', path]
    if added:
        cmd += ['--add', f'{guard}={path}']
    run = subprocess.run(cmd + [board, image, archive] + sum(board_opts, []), stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, errors='replace')
    out = run.stdout + run.stderr
    print(out[-8000:])
    ok = True
    for l in lines:
        if l not in out.split('\n'):
            print(f'guard_table: the runner did not print {l!r}')
            ok = False
    if message is None and run.returncode != 0:
        print(f'guard_table: the harness failed (status {run.returncode}), the row passes')
        ok = False
    if message is not None:
        if run.returncode != 1:
            print(f'guard_table: the harness exited {run.returncode}, the row fails it')
            ok = False
        elif message not in out.split('\n'):
            print(f'guard_table: the harness did not fail with {message!r}')
            ok = False
    print('guard_table: ' + ('as the row says' if ok else 'NOT as the row says'))
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
