#!/usr/bin/env python3
"""Checks of the board model's command line, host input and interleaving, one group per CTest
entry. Usage: model_cases.py BOARD BAREMETAL_DIR GROUP  (groups: malformed, forms, seed, input,
replay, trace, tty, planted). A group that selects nothing fails, and "planted" checks that a wrong
expectation does fail."""
import concurrent.futures
import os
import struct
import re
import subprocess
import sys
import tempfile
import time

BOARD = BM = TMP = None


# Every run is bounded by the model itself (virtual time, a count of reboots, or, where host time
# is what a case tests, --max-host-time). The subprocess time-out only stops a wedged model: it is
# far beyond what any run takes on an idle machine (a few seconds), and a slow build
# (sanitizers) scales it further. No verdict depends on how fast the host is.
TIME_SCALE = 3 * float(os.environ.get('VOREX_HOST_TIME_SCALE', '1'))


def run(args, stdin=None, timeout=120):
    """Runs the model; returns (exit code, stdout, stderr, host seconds)."""
    timeout *= TIME_SCALE
    t = time.monotonic()
    p = subprocess.run([BOARD] + args, input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode('latin-1'), p.stderr.decode('latin-1'), time.monotonic() - t


def elf(name):
    return os.path.join(BM, name + '.elf')


def write(name, text):
    path = os.path.join(TMP, name)
    with open(path, 'w') as f:
        f.write(text)
    return path


# ---------------------------------------------------------------- malformed input

def big_segment_elf():
    """An ELF whose one PT_LOAD asks for 512 MB of memory at physical 0x1000."""
    eh = bytearray(52)
    eh[0:4] = b'\x7fELF'
    eh[4], eh[5], eh[6] = 1, 1, 1
    struct.pack_into('<HHIIIIIHHHHHH', eh, 16, 2, 8, 1, 0x80001000, 52, 0, 0, 52, 32, 1, 40, 0, 0)
    ph = struct.pack('<IIIIIIII', 1, 0, 0x80001000, 0x1000, 0, 512 << 20, 7, 0x1000)
    path = os.path.join(TMP, 'big.elf')
    with open(path, 'wb') as f:
        f.write(bytes(eh) + ph)
    return path


def malformed_rows():
    smoke = elf('smoke')
    hostile = elf('hostile')
    raw = os.path.join(TMP, 'raw.bin')
    with open(raw, 'wb') as f:  # 20 MB of zeros: more than a 16 MB DRAM0 can hold
        f.truncate(20 << 20)
    # (name, args, exit code, text in stderr or stdout, most output lines, host seconds the run
    #  takes at most on an idle machine: ten times that, scaled, stops a wedged run)
    return [
        ('ring-garbage', ['--ring', 'abc', smoke], 125, '--ring', 40, 5),
        ('ring-negative', ['--ring', '-1', smoke], 125, '--ring', 40, 5),
        ('cpus-3', ['--cpus', '3', smoke], 125, '--cpus', 40, 5),
        ('max-time-negative', ['--max-time', '-1', smoke], 125, '--max-time', 40, 5),
        ('max-time-nan', ['--max-time', 'nan', smoke], 125, '--max-time', 40, 5),
        ('max-time-inf', ['--max-time', 'inf', smoke], 125, '--max-time', 40, 5),
        ('max-time-huge', ['--max-time', '1e30', smoke], 125, '--max-time', 40, 5),
        ('max-time-tiny', ['--max-time', '1e-9', smoke], 124, 'virtual time limit', 5, 5),
        ('max-host-time-nan', ['--max-host-time', 'nan', smoke], 125, '--max-host-time', 40, 5),
        ('gdb-garbage', ['--gdb', '80x', smoke], 125, '--gdb', 40, 5),
        ('cpu-mhz-garbage', ['--cpu-mhz', '5x', smoke], 125, '--cpu-mhz', 40, 5),
        ('quantum-zero', ['--quantum', '0', smoke], 125, '--quantum', 40, 5),
        ('seed-garbage', ['--seed', 'x1', smoke], 125, '--seed', 40, 5),
        ('unknown-option', ['--bogus', smoke], 125, '--bogus', 40, 5),
        ('image-directory', [TMP], 125, 'cannot read', 5, 5),
        ('image-missing', [os.path.join(TMP, 'none.elf')], 125, 'cannot read', 5, 5),
        ('segment-too-big', [big_segment_elf()], 125, 'does not fit', 5, 2),
        ('image-beyond-small-dram', ['--env', 'DRAM0_SIZE=16', raw], 125, 'does not fit', 5, 10),
        ('input-and-replay', ['--input', raw, '--replay', raw, smoke], 125, '--replay', 5, 5),
        ('bad-script', ['--input', write('bad.script', 'type hello\n'), smoke], 125, 'bad.script:1', 5, 5),
        ('bad-log', ['--replay', write('bad.log', '12 console xyz\n'), smoke], 125, 'bad.log:1', 5, 5),
        # Guests that try to outlast the limits or flood the log.
        ('dma-loop-virtual', ['--max-time', '0.5', '--env', 'BM_TEST=dmaloop', hostile], 124,
         'virtual time limit', 5, 30),
        ('dma-loop-host', ['--max-host-time', '1', '--env', 'BM_TEST=dmaloop', hostile], 124,
         'host time limit', 5, 100),
        # A guest that reboots at once on every boot ends at the count of reboots, well before
        # its virtual time runs out; one line per reboot.
        ('reboot-loop', ['--max-time', '10', '--on-reboot', 'boot', '--max-reboots', '1000',
                         '--env', 'BM_TEST=reboot', hostile], 123, 'reboot limit reached after 1000 reboots',
         1005, 100),
        ('max-reboots-garbage', ['--max-reboots', '-1', smoke], 125, '--max-reboots', 40, 5),
        ('trace-window-without-trace', ['--trace-from', '5', smoke], 125, 'need --trace', 5, 5),
        ('unmapped-scan', ['--max-time', '5', '--env', 'BM_TEST=scan', hostile], 0,
         'more unmapped accesses', 30, 30),
        ('ticks-after-7000-s', ['--max-time', '8000', '--env', 'BM_TEST=ticks', hostile], 0,
         'ticks: 189000000', 5, 30),
    ]


def check_rows(rows):
    if not rows:
        print('FAIL no cases selected')
        return 1
    bad = 0
    for name, args, want, text, max_lines, idle_secs in rows:
        try:
            rc, out, err, secs = run(args, timeout=10 * idle_secs)
        except subprocess.TimeoutExpired:
            print(f'FAIL {name}: still running after {10 * idle_secs * TIME_SCALE:.0f} s of host time')
            bad += 1
            continue
        both = out + err
        lines = both.count('\n')
        problems = []
        if rc != want:
            problems.append(f'exit {rc}, wanted {want}')
        if text not in both:
            problems.append(f'no "{text}" in the output')
        if lines > max_lines:
            problems.append(f'{lines} lines of output, at most {max_lines} wanted')
        print(f'{"ok  " if not problems else "FAIL"} {name}' + ('' if not problems else ': ' + '; '.join(problems)))
        if problems:
            print('  ' + both[-800:].replace('\n', '\n  '))
            bad += 1
    return bad


def group_malformed():
    return check_rows(malformed_rows())


def group_planted():
    # The checker itself must fail on a wrong expectation.
    smoke = elf('smoke')
    planted = [('planted-wrong-code', ['--max-time', '10', smoke], 3, 'Hello', 10, 10),
               ('planted-wrong-text', ['--max-time', '10', smoke], 0, 'no such text', 10, 10)]
    bad = check_rows(planted)
    print(f'planted faults caught: {bad} of {len(planted)}')
    caught_empty = check_rows([]) == 1
    return 0 if bad == len(planted) and caught_empty else 1


# ---------------------------------------------------------------- both forms of every option

def group_forms():
    smoke = elf('smoke')
    script = write('forms.script', 'wait never\n')
    log = write('forms.log', '# empty\n')
    values = {
        'env': 'SMOKE_EXIT=7', 'append-env': 'SMOKE_EXIT=7', 'max-time': '10',
        'max-host-time': '60', 'console': os.path.join(TMP, 'forms.console'),
        'input': script, 'record': os.path.join(TMP, 'forms.rec'), 'replay': log,
        'trace': os.path.join(TMP, 'forms.trace'), 'cpus': '1', 'cpu-mhz': '50',
        'quantum': '700', 'seed': '5', 'on-reboot': 'boot', 'ring': '8',
    }
    bad = 0
    for name, value in values.items():
        split = run(['--stats', f'--{name}', value, smoke])
        joined = run(['--stats', f'--{name}={value}', smoke])
        same = split[:3] == joined[:3]
        print(f'{"ok  " if same else "FAIL"} --{name}: exit {split[0]} and {joined[0]}')
        bad += not same
    if not values:
        bad += 1
    return bad


# ---------------------------------------------------------------- seeded interleaving

def counter(args):
    rc, out, err, _ = run(['--stats', '--max-time', '10'] + args + [elf('counter')])
    m = re.search(r'counter: total (\d+) retries (\d+) (\d+)', out)
    if rc != 0 or not m:
        print(f'FAIL counter {args}: exit {rc}\n{out}{err}')
        return None
    return int(m.group(1)), (int(m.group(2)), int(m.group(3))), out + err


def group_seed():
    bad = 0
    default, given = counter([]), counter(['--quantum', '1000'])
    if not default or not given or default[2] != given[2]:
        print('FAIL the default quantum is not 1000')
        bad += 1
    a, b = counter(['--seed', '11']), counter(['--seed', '11'])
    if not a or not b or a[2] != b[2]:
        print('FAIL two runs with one seed differ')
        bad += 1
    runs = [counter(['--seed', str(s)]) for s in range(1, 9)]
    if any(r is None or r[0] != 40000 for r in runs):
        print('FAIL a seeded run lost an increment')
        bad += 1
    kinds = {r[1] for r in runs if r}
    print(f'retries by seed: {[r[1] for r in runs if r]}')
    if len(kinds) < 3:
        print('FAIL seeds do not change the interleaving')
        bad += 1
    return bad


# ---------------------------------------------------------------- scripted and replayed input

ECHO_SCRIPT = 'wait > \nsend one\\n\nat 0.05\nwait > \nsend two\\r\\n\nwait > \nsend quit\\n\n'
ECHO_WANT = ("echo: ready\n> got 'one' at tick 0\n> got 'two' at tick 49\n> "
             "echo: bye after 3 lines\n")


def group_input():
    script = write('echo.script', ECHO_SCRIPT)
    args = ['--stats', '--max-time', '10', '--input', script, elf('echo')]
    # Two at once, on a loaded machine: the same answer every time.
    with concurrent.futures.ThreadPoolExecutor(2) as ex:
        results = list(ex.map(lambda _: run(args), range(2)))
    bad = 0
    for rc, out, err, _ in results:
        if rc != 0 or out != ECHO_WANT:
            print(f'FAIL scripted echo: exit {rc}\n{out}{err}')
            bad += 1
    if results[0][2] != results[1][2]:
        print('FAIL scripted runs differ in their statistics')
        bad += 1
    # A script that waits for text that never comes holds its input back.
    rc, out, _, _ = run(['--max-time', '1', '--input', write('never.script', 'wait nope\nsend quit\\n\n'),
                         elf('echo')])
    if rc != 124 or 'bye' in out:
        print(f'FAIL a wait for absent text did not hold the script: exit {rc}')
        bad += 1
    # The same conversation on UART 1: its script and its capture, the console left silent.
    capture = os.path.join(TMP, 'uart1.out')
    rc, out, err, _ = run(['--max-time', '10', '--uart1-input', script, '--uart1', capture,
                           '--env', 'BM_PORT=1', elf('echo')])
    with open(capture, encoding='latin-1') as f:
        line1 = f.read()
    if rc != 0 or line1 != ECHO_WANT or out:
        print(f'FAIL scripted echo on UART 1: exit {rc}\nUART 1: {line1!r}\nconsole: {out!r}\n{err}')
        bad += 1
    print('ok   scripted input' if not bad else '')
    return bad


def record(name, chunks):
    """Runs the echo program with --record while a writer types each chunk after its delay
    (host seconds), then closes the input."""
    log = os.path.join(TMP, name + '.log')
    with open(os.path.join(TMP, name + '.out'), 'w+b') as out, \
            open(os.path.join(TMP, name + '.err'), 'w+b') as err:
        proc = subprocess.Popen([BOARD, '--stats', '--max-time', '100000', '--max-host-time', '60',
                                 '--record', log, elf('echo')], stdin=subprocess.PIPE,
                                stdout=out, stderr=err)
        for delay, text in chunks:
            time.sleep(delay)
            try:
                proc.stdin.write(text.encode())
                proc.stdin.flush()
            except BrokenPipeError:
                break
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
        proc.wait(timeout=120)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read().decode('latin-1'), err.read().decode('latin-1'), log


def group_replay():
    bad = 0
    speeds = {'slow': [(0.2, 'first\n'), (0.3, 'sec'), (0.2, 'ond\n'), (0.3, 'quit\n')],
              'fast': [(0.2, 'first\nsecond\nquit\n')]}
    for name, chunks in speeds.items():
        rc, out, err, log = record(name, chunks)
        rrc, rout, rerr, _ = run(['--stats', '--max-time', '100000', '--replay', log, elf('echo')])
        ok = rc == 0 and 'bye after 3 lines' in out and (rc, out, err) == (rrc, rout, rerr)
        print(f'{"ok  " if ok else "FAIL"} {name} typing replays exactly')
        if not ok:
            print(f'recorded: exit {rc}\n{out}{err}\nreplayed: exit {rrc}\n{rout}{rerr}')
            bad += 1
    return bad


# ---------------------------------------------------------------- the terminal

def group_tty():
    """The terminal goes raw only when stdin and stdout are both terminals, and gets its modes
    back at exit; Ctrl-A x leaves a raw console."""
    import pty
    import termios
    bad = 0
    script = write('tty.script', 'wait text that never comes\n')
    for both, scripted in ((False, False), (True, False), (True, True)):
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)
        args = ['--input', script, '--max-time', '1000'] if scripted else []
        proc = subprocess.Popen([BOARD, '--max-host-time', '60'] + args + [elf('echo')], stdin=slave,
                                stdout=slave if both else subprocess.PIPE, stderr=subprocess.PIPE)
        seen = b''
        deadline = time.monotonic() + 100
        while b'> ' not in seen and time.monotonic() < deadline:  # the echo program is up
            # Wait for the prompt either way: input sent before the guest has set up its UART
            # would be lost with the FIFO reset, and a loaded host can take seconds to get there.
            seen += os.read(master if both else proc.stdout.fileno(), 1024)
        time.sleep(0.2)
        during = termios.tcgetattr(slave)
        raw = not (during[3] & termios.ICANON)
        want_raw = both and not scripted
        if not scripted:
            os.write(master, b'\x01x' if both else b'quit\n')
        try:
            rc = proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            rc = None
        after = termios.tcgetattr(slave)
        want_rc = 124 if scripted else 130 if want_raw else 0
        ok = raw == want_raw and rc == want_rc and after == before
        print(f'{"ok  " if ok else "FAIL"} stdin a terminal, stdout {"too" if both else "a pipe"}'
              f'{", input from a script" if scripted else ""}: raw {raw}, exit {rc}, '
              f'modes restored {after == before}')
        bad += not ok
        os.close(master)
        os.close(slave)
    return bad


# ---------------------------------------------------------------- readable traces

def group_trace():
    bad = 0
    trace = os.path.join(TMP, 'smoke.trace')
    rc, out, err, _ = run(['--max-time', '10', '--trace', trace, elf('smoke')])
    with open(trace) as f:
        lines = f.read().split('\n')
    # "THREAD PC WORD  MNEMONIC OPERANDS  SYMBOL": the entry's first instruction disassembled.
    first = next((l for l in lines if l.startswith('0 ')), '')
    if rc != 0 or not re.match(r'0 [0-9a-f]{8} [0-9a-f]{8}  (lui|la|addiu|jal|j|move|b\w*) ', first):
        print(f'FAIL trace lines are not disassembled: {first!r}')
        bad += 1
    if not any(re.search(r'  (addiu|lw|sw|jr|jal)\b.*out_\w+\+0x', l) for l in lines):
        print('FAIL trace lines carry no symbols')
        bad += 1
    rc, out, err, _ = run(['--max-time', '1', os.path.join(os.path.dirname(__file__), 'trap.bin')])
    if rc != 126 or not re.search(r'pc  [0-9a-f]{8}.*: 7[0-9a-f]{7}  sdbbp', err):
        print(f'FAIL the fatal report does not disassemble the PC:\n{err[:600]}')
        bad += 1
    print('ok   traces and reports are disassembled' if not bad else '')
    return bad


GROUPS = {'trace': group_trace, 'tty': group_tty, 'malformed': group_malformed, 'forms': group_forms, 'seed': group_seed,
          'input': group_input, 'replay': group_replay, 'planted': group_planted}


def main():
    global BOARD, BM, TMP
    if len(sys.argv) != 4 or sys.argv[3] not in GROUPS:
        print(__doc__)
        return 1
    BOARD, BM = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as TMP:
        bad = GROUPS[sys.argv[3]]()
    print(f'{sys.argv[3]}: {"FAILED" if bad else "passed"}')
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
