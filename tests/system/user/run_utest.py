#!/usr/bin/env python3
"""Boot the kernel with the test archive and report what its runner ran.

  run_utest.py [OPTIONS] BOARD IMAGE ARCHIVE SUITE [BOARD OPTIONS...]
      Runs "/tests/utest SUITE" ("utest=SUITE" on the command line; SUITE as utest takes it).
  run_utest.py [OPTIONS] --run PATH [--arg A]... BOARD IMAGE ARCHIVE [BOARD OPTIONS...]
      Runs the program PATH of the archive with the arguments A... ("utest_run=PATH
      utest_args=A,..."); an argument may not hold a comma or a blank.
  run_utest.py --expect-suites A,B,... BOARD IMAGE ARCHIVE [BOARD OPTIONS...]
      Runs "/tests/utest --list" and passes when its suites are exactly A,B,...: a suite the
      harness does not know would never run, one it knows but the program lacks was renamed.

ARCHIVE is the test archive (archive.cpio.xz, with the list it was made from, archive.list,
beside it). The board boots IMAGE with "--initrd ARCHIVE", "rdinit=/tests/run" and standard
input closed; console input comes only from an --input script.

A run passes when the kernel printed no "Kernel panic", "Oops", "Unable to handle" or "BUG:"
line, the runner's summary "utest: done, N passed, M failed" appeared, the case lines add up to
it, M is 0, and the model exited 0 or was stopped by this harness at the summary (the runner waits
for good when the system cannot power off). The first summary is the runner's: it copies a
program's line that imitates one behind "> ". On failure the console's
tail is printed and, when the run had --input, the run is repeated with --record so that it can
be replayed (--replay).

Options:
  --max-time S           the run's bound in virtual time (default 30; exit 124 means no summary)
  --expect T, --reject T, --expect-once T   (repeatable) T must appear / must not / exactly once
  --add HOST=GUEST       (repeatable) add the host file HOST at GUEST (mode 0755, parents made)
  --add-list FILE        (repeatable) add the HOST=GUEST lines of FILE
  --keep-archive FILE    also write the run's archive (XZ) to FILE
  --input FILE           feed the console from this script (board's --input)
  --seed S               the board's --seed: another interleaving of the two hardware threads
  --twice                boot twice; the two consoles must be the same, byte for byte, up to
                         the summary (--second-run-extra ARG adds a board option to the second)
  --seeds S1,S2          boot with each seed; the summaries must agree
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
GEN_INITRAMFS = os.path.join(HERE, '..', '..', '..', 'scripts', 'gen-initramfs')

# The console's time stamps, taken off before lines are read.
TIME_PREFIX = re.compile(r'^\[ *\d+\.\d{6}\] ', re.M)
SUMMARY = re.compile(r'^utest: done, (\d+) passed, (\d+) failed$', re.M)
CASE = re.compile(r'^utest: (PASS|FAIL) ', re.M)
KERNEL_TROUBLE = ('Kernel panic', 'Oops', 'Unable to handle', 'BUG:')

# The run is bounded by virtual time (--max-time). Host time only stops a wedged model: far
# beyond what a suite takes on an idle machine, stretched by VOREX_HOST_TIME_SCALE.
HOST_BACKSTOP = 1000 * float(os.environ.get('VOREX_HOST_TIME_SCALE', '1'))


class Failure(Exception):
    pass


def make_archive(archive, adds, add_lists, tmp):
    """The run's archive: the test archive itself, or, with files to add, the same list plus
    those files, made again."""
    if not adds and not add_lists:
        return archive
    cpio = os.path.join(tmp, 'run.cpio')
    cmd = [sys.executable, GEN_INITRAMFS, '-o', cpio,
           os.path.join(os.path.dirname(os.path.abspath(archive)), 'archive.list')] + adds
    for f in add_lists:
        cmd += ['--list', f]
    made = subprocess.run(cmd, capture_output=True, text=True)
    if made.returncode:
        raise Failure('cannot make the archive: ' + made.stderr.strip())
    subprocess.run(['xz', '--check=crc32', '--lzma2=dict=1MiB', '-z', '-f', cpio], check=True)
    return cpio + '.xz'


class Boot:
    """One run of the model. The console is read as it comes, and once the summary is complete
    the model is stopped (until the runner can power the system off, it waits for good)."""

    def __init__(self, cmd, stop_at_summary=True):
        self.cmd = cmd
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        err = []
        reader = threading.Thread(target=lambda: err.append(proc.stderr.read()))
        reader.start()
        backstop = threading.Timer(HOST_BACKSTOP, proc.kill)
        backstop.start()
        raw, self.stopped = b'', False
        while True:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            raw += chunk
            if stop_at_summary and not self.stopped and SUMMARY.search(self.text(raw)) \
                    and proc.poll() is None:
                proc.kill()
                self.stopped = True
        proc.wait()
        backstop.cancel()
        reader.join()
        self.raw, self.returncode = raw, proc.returncode
        self.stderr = err[0].decode('latin-1') if err else ''
        self.out = self.text(raw)

    @staticmethod
    def text(raw):
        return TIME_PREFIX.sub('', raw.decode('latin-1').replace('\r\n', '\n'))

    def until_summary(self):
        """The console bytes up to the end of the summary line (what follows depends on when
        the model was stopped)."""
        m = re.search(rb'utest: done, \d+ passed, \d+ failed\r?\n', self.raw)
        return self.raw[:m.end()] if m else self.raw


def board_cmd(board, image, archive, words, max_time, extra):
    flags = 'BOOT_FLAGS=rdinit=/tests/run ' + words + ' panic=-1'
    return [board, '--max-time', str(max_time), '--max-host-time', str(HOST_BACKSTOP),
            '--console', 'stdio', '--initrd', archive, '--append-env', flags] + extra + [image]


def verdict(b, expect=(), reject=(), once=()):
    """Raises Failure with the reason when the run did not pass; returns the summary."""
    trouble = [l for l in b.out.split('\n') if any(t in l for t in KERNEL_TROUBLE)]
    if trouble:
        raise Failure(f'kernel trouble on the console: {trouble[0].strip()!r}')
    summaries = SUMMARY.findall(b.out)
    if not summaries:
        raise Failure(f'no summary (model exit status {b.returncode})')
    passed, failed = (int(x) for x in summaries[0])
    lines = CASE.findall(b.out)
    p, f = lines.count('PASS'), lines.count('FAIL')
    # A program that prints no case line and exits 0 is one case passed.
    if (p, f) != (passed, failed) and (p, f, passed, failed) != (0, 0, 1, 0):
        raise Failure(f'the case lines ({p} PASS, {f} FAIL) do not add up to the summary')
    if failed:
        raise Failure(f'{failed} failed')
    if passed == 0:
        raise Failure('no case ran')
    if not b.stopped and b.returncode != 0:
        raise Failure(f'model exit status {b.returncode} after the summary')
    for t in expect:
        if t not in b.out:
            raise Failure(f'expected text not printed: {t!r}')
    for t in reject:
        if t in b.out:
            raise Failure(f'text printed that must not be: {t!r}')
    for t in once:
        if b.out.count(t) != 1:
            raise Failure(f'text printed {b.out.count(t)} times, not once: {t!r}')
    return summaries[0]


def show(why, b):
    print(f'run_utest: {why}')
    if b is not None:
        print(f'--- exit code {b.returncode}{" (stopped after the summary)" if b.stopped else ""};'
              ' console tail:')
        print(b.out[-6000:])
        print('--- stderr tail:\n' + b.stderr[-3000:])
    return 1


def record_for_replay(cmd):
    """Runs the failed boot again with its console input recorded, for --replay. The model writes
    the log as it exits, so this run goes on to its bound in virtual time."""
    log = os.path.abspath('utest-console.record')
    at = cmd.index('--console')
    Boot(cmd[:at] + ['--record', log] + cmd[at:], stop_at_summary=False)
    print(f'run_utest: console input recorded in {log}; replay the run with the board option '
          f'--replay {log} (after the harness\'s arguments) in place of --input')


def check_list(b, suites):
    cases = re.findall(r'^utest: case (\S+)$', b.out, re.M)
    if not re.search(r'^utest: listed \d+ cases$', b.out, re.M):
        return show('no case list', b)
    if not cases:
        return show('the program lists no case', b)
    have = {c.split('.', 1)[0] for c in cases}
    ok = True
    for s in sorted(have - set(suites)):
        print(f'run_utest: suite {s!r} is in the program but no test runs it '
              '(its source is not scanned; re-run cmake)')
        ok = False
    for s in sorted(set(suites) - have):
        print(f'run_utest: suite {s!r} is expected but the program has no such suite')
        ok = False
    print(f'run_utest: {len(cases)} cases in {len(have)} suites')
    return 0 if ok else 1


def main():
    args = sys.argv[1:]
    max_time, run, run_args, suites = 30, None, [], None
    expect, reject, once, adds, add_lists, extra = [], [], [], [], [], []
    keep, twice, seeds, second_extra, input_file = None, False, None, [], None
    while args and args[0].startswith('--'):
        opt = args.pop(0)
        if opt == '--twice':
            twice = True
            continue
        if not args:
            print(f'run_utest: {opt} wants a value')
            return 2
        val = args.pop(0)
        if opt == '--max-time':
            max_time = val
        elif opt == '--expect':
            expect.append(val)
        elif opt == '--reject':
            reject.append(val)
        elif opt == '--expect-once':
            once.append(val)
        elif opt == '--add':
            adds.append(val)
        elif opt == '--add-list':
            add_lists.append(val)
        elif opt == '--keep-archive':
            keep = val
        elif opt == '--run':
            run = val
        elif opt == '--arg':
            run_args.append(val)
        elif opt == '--input':
            input_file = val
            extra += ['--input', val]
        elif opt == '--seed':
            extra += ['--seed', val]
        elif opt == '--seeds':
            seeds = val.split(',')
        elif opt == '--second-run-extra':
            second_extra.append(val)
        elif opt == '--expect-suites':
            suites = [s for s in val.split(',') if s]
        else:
            print(f'run_utest: unknown option {opt}')
            return 2
    for a in run_args + ([run] if run else []):
        if not a or re.search(r'[,\s]', a):
            print(f'run_utest: {a!r} cannot pass through the command line (empty, comma or blank)')
            return 2
    if suites is not None:
        run, run_args = '/tests/utest', ['--list']
    if len(args) < (3 if run else 4):
        print(__doc__)
        return 2
    if run:
        words = f'utest_run={run}' + (f' utest_args={",".join(run_args)}' if run_args else '')
        board, image, archive, extra = args[0], args[1], args[2], extra + args[3:]
    else:
        board, image, archive, suite, extra = args[0], args[1], args[2], args[3], extra + args[4:]
        words = f'utest={suite}'
    with tempfile.TemporaryDirectory() as tmp:
        try:
            arch = make_archive(archive, adds, add_lists, tmp)
        except Failure as e:
            return show(str(e), None)
        if keep:
            shutil.copyfile(arch, keep)
        cmd = board_cmd(board, image, arch, words, max_time, extra)
        if seeds:
            runs = [Boot(cmd[:1] + ['--seed', s] + cmd[1:]) for s in seeds]
        elif twice:
            runs = [Boot(cmd), Boot(cmd[:1] + second_extra + cmd[1:])]
        else:
            runs = [Boot(cmd)]
        for b in runs:
            print('\n'.join(l for l in b.out.split('\n') if l.startswith(('utest: ', '> utest: '))))
        if suites is not None:
            return check_list(runs[0], suites)
        summaries = []
        for b in runs:
            try:
                summaries.append(verdict(b, expect, reject, once))
            except Failure as e:
                show(str(e), b)
                if input_file:
                    record_for_replay(b.cmd)
                return 1
        if twice and runs[0].until_summary() != runs[1].until_summary():
            return show('the two boots printed different console output', runs[1])
        if seeds and len(set(summaries)) != 1:
            return show(f'the seeds {",".join(seeds)} gave different summaries: {summaries}', runs[-1])
    return 0


if __name__ == '__main__':
    sys.exit(main())
