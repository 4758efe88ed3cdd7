#!/usr/bin/env python3
"""Boot the product image to its shell on the console and run a scripted session.

  shell_session.py [--max-time S] [--planted] BOARD IMAGE

The built-in tree's /init starts a shell on ttyS0. The session is an --input script that waits
for each prompt before it types the next line (the UART's start-up empties its receive FIFO, so
nothing may be typed early). Each command's output must appear after its own line and before the
next prompt. The last command, exit, must print "vorex: shell exited with status 0"; the model
then powers off (exit 0), or, on a system that cannot power off yet, init ends and the run's bound
in virtual time stops the model. No "Kernel panic", "Oops", "Unable to handle" or "BUG:" may
appear before that line. On failure the console's tail
is printed and the run is repeated with --record, so that it can be replayed.

--planted expects a wrong answer from one command, so that the check itself is shown to fail.
"""
import os
import re
import subprocess
import sys
import tempfile
import threading

PROMPT = 'vorex:/# '
TIME_PREFIX = re.compile(r'^\[ *\d+\.\d{6}\] ', re.M)
# Terminal control sequences the shell's line editing writes around what it echoes.
ESCAPES = re.compile(r'\x1b\[[0-9;?]*[A-Za-z]|\r')
KERNEL_TROUBLE = ('Kernel panic', 'Oops', 'Unable to handle', 'BUG:')
END = 'vorex: shell exited with status 0'
HOST_BACKSTOP = 1000 * float(os.environ.get('VOREX_HOST_TIME_SCALE', '1'))

# (command, lines its output must hold, each a regular expression matched against a whole line).
SESSION = [
    ('echo hello $((6*7))', [r'hello 42']),
    ('ls /', [r'.*\bbin\b.*', r'.*\bdev\b.*', r'.*\binit\b.*', r'.*\bproc\b.*', r'.*\bsbin\b.*',
              r'.*\bsys\b.*', r'.*\btmp\b.*']),
    ('cat /proc/self/status', [r'Name:\tcat', r'State:\tR \(running\)']),
    ('echo one two three | wc -w', [r'\s*3']),
    ('false; echo rc=$?', [r'rc=1']),
    ("sh -c 'exit 7'; echo rc=$?", [r'rc=7']),
]


def script_text():
    lines = []
    for cmd, _ in SESSION:
        lines += [f'wait {PROMPT}', f'send {cmd}\\n']
    lines += [f'wait {PROMPT}', 'send exit\\n']
    return '\n'.join(lines) + '\n'


def boot(cmd):
    """Runs the model to its end: a power-off, or the virtual-time bound."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = []
    reader = threading.Thread(target=lambda: err.append(proc.stderr.read()))
    reader.start()
    backstop = threading.Timer(HOST_BACKSTOP, proc.kill)
    backstop.start()
    raw = b''
    while True:
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        raw += chunk
    proc.wait()
    backstop.cancel()
    reader.join()
    out = ESCAPES.sub('', TIME_PREFIX.sub('', raw.decode('latin-1').replace('\r\n', '\n')))
    # A system that cannot power off yet ends init after the shell (the kernel then panics and
    # the virtual-time bound stops the model): that is the harness stopping it, not a failure.
    stopped = END in out and proc.returncode != 0
    return out, proc.returncode, stopped


def check(out, returncode, stopped, session):
    # What follows the shell's end on a system without power-off is init's end, not the session.
    session_out = out.split(END)[0]
    trouble = [l for l in session_out.split('\n') if any(t in l for t in KERNEL_TROUBLE)]
    if trouble:
        return f'kernel trouble on the console: {trouble[0].strip()!r}'
    if PROMPT not in out:
        return f'no prompt {PROMPT!r} (model exit status {returncode})'
    # The transcript after the first prompt, cut at each later prompt: the piece after the n-th
    # prompt starts with the command typed there and holds its output.
    pieces = out.split(PROMPT)[1:]
    for n, (cmd, wants) in enumerate(session):
        if n >= len(pieces):
            return f'the session stopped before {cmd!r}'
        lines = pieces[n].split('\n')
        if cmd not in lines[0]:
            return f'expected the echo of {cmd!r}, got {lines[0]!r}'
        for want in wants:
            if not any(re.fullmatch(want, l) for l in lines[1:]):
                return f'{cmd!r}: no line matching {want!r} in {lines[1:]!r}'
    if END not in out:
        return f'no {END!r} (model exit status {returncode})'
    if not stopped and returncode != 0:
        return f'model exit status {returncode} (0 is a power-off)'
    return None


def main(argv):
    max_time, planted = 60, False
    while argv and argv[0].startswith('--'):
        opt = argv.pop(0)
        if opt == '--max-time':
            max_time = int(argv.pop(0))
        elif opt == '--planted':
            planted = True
        else:
            sys.exit(f'unknown option {opt}')
    if len(argv) != 2:
        sys.exit(__doc__)
    board, image = argv
    session = list(SESSION)
    if planted:
        session[0] = ('echo hello $((6*7))', [r'hello 43'])
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, 'session.input')
        with open(script, 'w') as f:
            f.write(script_text())
        cmd = [board, '--max-time', str(max_time), '--max-host-time', str(HOST_BACKSTOP), '--console', 'stdio',
               '--input', script, image]
        out, rc, stopped = boot(cmd)
        why = check(out, rc, stopped, session)
        if why is None:
            print(f'shell session passed ({"stopped by the harness" if stopped else "powered off"})')
            return 0
        print(f'FAIL: {why}')
        print('--- console (tail) ---')
        print('\n'.join(out.split('\n')[-60:]))
        if planted:
            return 1  # the planted failure needs no record
        log = os.path.join(os.getcwd(), 'shell_session.record')
        at = cmd.index('--input')
        boot(cmd[:at] + ['--record', log] + cmd[at:])
        print(f'recorded the run in {log}: --replay {log} in place of --input replays it')
        return 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
