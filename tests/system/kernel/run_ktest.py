#!/usr/bin/env python3
"""Boot the test image with "ktest=SEL" and report its cases.

  run_ktest.py [--max-time S] BOARD IMAGE SELECTION [BOARD OPTIONS...]
      The run passes when the kernel printed its summary, at least one case ran, every item of
      SELECTION (other than "all") selected a case, no case failed, the PASS/FAIL lines add up to
      the summary, and the model's exit status is 0.
  run_ktest.py --expect-suites A,B,... BOARD IMAGE [BOARD OPTIONS...]
      Boots with "ktest=list" and passes when the image's suites are exactly A,B,...: a suite the
      harness does not know would never run, and one it knows but the image lacks was renamed.
  --expect TEXT / --reject TEXT (repeatable): TEXT must (must not) appear in the console output,
      for the messages the cases provoke, which the cases cannot read themselves.
  --expect-once TEXT (repeatable): TEXT must appear exactly once (a message printed only once).
  --expect-exceptions CODE=N (repeatable): the boot took exactly N exceptions of Cause code CODE
      (the board model's --stats count), for costs the cases cannot see themselves.
  --expect-aliases N: boot with the model's --alias-check; it reported exactly N data-cache aliases.
  A console line with "BUG:" fails the run unless it contains an --expect text or an
  --allow-bug TEXT (repeatable): the kernel's bug reports come only from cases that provoke them.
"""
import os
import re
import subprocess
import sys


# The console's time stamps, taken off before lines are read.
TIME_PREFIX = re.compile(r'^\[ *\d+\.\d{6}\] ', re.M)


# The run is bounded by virtual time (--max-time). Host time only stops a wedged model: the
# limit is far beyond what any selection takes on an idle machine (well under a minute for
# every suite at once), and VOREX_HOST_TIME_SCALE stretches it for slow builds.
HOST_BACKSTOP = 1000 * float(os.environ.get('VOREX_HOST_TIME_SCALE', '1'))


def boot(board, image, sel, extra, max_time):
    cmd = [board, '--max-time', str(max_time), '--max-host-time', str(HOST_BACKSTOP),
           '--console', 'stdio', '--append-env', f'BOOT_FLAGS=ktest={sel} panic=-1'] + extra + [image]
    run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=HOST_BACKSTOP + 60)
    out = TIME_PREFIX.sub('', run.stdout.decode('latin-1').replace('\r\n', '\n'))
    lines = [l for l in out.split('\n') if l.startswith('ktest: ')]
    return run, out, lines


def show_failure(why, run, out):
    print(f'run_ktest: {why}')
    print(f'--- exit code {run.returncode}; console tail:')
    print(out[-6000:])
    print('--- stderr tail:\n' + run.stderr.decode('latin-1')[-3000:])
    return 1


def check_list(board, image, expected, extra, max_time):
    run, out, lines = boot(board, image, 'list', extra, max_time)
    cases = [l[len('ktest: case '):] for l in lines if l.startswith('ktest: case ')]
    if run.returncode != 0 or not any(l.startswith('ktest: listed ') for l in lines):
        return show_failure('no case list', run, out)
    if not cases:
        return show_failure('the image lists no case', run, out)
    have = {c.split('.', 1)[0] for c in cases}
    want = set(expected)
    ok = True
    for s in sorted(have - want):
        print(f'run_ktest: suite {s!r} is in the image but no test runs it '
              '(its source is not scanned; re-run cmake)')
        ok = False
    for s in sorted(want - have):
        print(f'run_ktest: suite {s!r} is expected but the image has no such suite')
        ok = False
    print(f'run_ktest: {len(cases)} cases in {len(have)} suites')
    return 0 if ok else 1


def bug_lines(out, allowed):
    """The console lines with a kernel bug report that no allowed text accounts for."""
    return [l for l in out.split('\n') if 'BUG:' in l and not any(a in l for a in allowed)]


def check_run(board, image, sel, extra, max_time, expect=(), reject=(), once=(), exceptions=(),
              allow_bug=(), aliases=None):
    if exceptions:
        extra = ['--stats'] + extra
    if aliases is not None:
        extra = ['--alias-check'] + extra
    run, out, lines = boot(board, image, sel, extra, max_time)
    for l in lines:
        print(l)
    ran = [re.match(r'ktest: (PASS|FAIL) ([^ :]+)', l) for l in lines]
    ran = [(m.group(1), m.group(2)) for m in ran if m]
    summary = [re.match(r'ktest: done, (\d+) passed, (\d+) failed', l) for l in lines]
    summary = [m for m in summary if m]
    if not summary:
        return show_failure('no summary line', run, out)
    passed, failed = int(summary[0].group(1)), int(summary[0].group(2))
    if passed + failed == 0:
        return show_failure(f'the selection {sel!r} matched no case', run, out)
    if sel != 'all':
        names = [n for _, n in ran]
        for item in sel.split(','):
            if not any(n == item or n.startswith(item + '.') for n in names):
                return show_failure(f'the selection item {item!r} matched no case', run, out)
    if (sum(1 for r, _ in ran if r == 'PASS'), sum(1 for r, _ in ran if r == 'FAIL')) != \
            (passed, failed):
        return show_failure('the case lines do not add up to the summary', run, out)
    if failed or run.returncode != 0:
        return show_failure(f'{failed} failed', run, out)
    for text in expect:
        if text not in out:
            return show_failure(f'expected text not printed: {text!r}', run, out)
    for text in reject:
        if text in out:
            return show_failure(f'text printed that must not be: {text!r}', run, out)
    for text in once:
        if out.count(text) != 1:
            return show_failure(f'text printed {out.count(text)} times, not once: {text!r}', run, out)
    if exceptions:
        stats = [l for l in run.stderr.decode('latin-1').splitlines()
                 if l.startswith('vorex-board: exceptions')]
        if not stats:
            return show_failure('no exception counts from --stats', run, out)
        taken = dict(item.split('=') for item in stats[-1].split()[2:])
        for want in exceptions:
            code, n = want.split('=')
            got = taken.get(code, '0')
            print(f'run_ktest: exceptions of code {code}: {got}')
            if got != n:
                return show_failure(f'{got} exceptions of code {code}, expected {n}', run, out)
    if aliases is not None:
        err = run.stderr.decode('latin-1')
        got = re.findall(r'^vorex-board: alias-check: (\d+) reports$', err, re.M)
        for l in err.splitlines():
            if l.startswith('alias-check:'):
                print(l)
        if not got:
            return show_failure('no alias-check count from the model', run, out)
        print(f'run_ktest: data-cache aliases reported: {got[-1]}')
        if int(got[-1]) != aliases:
            return show_failure(f'{got[-1]} data-cache aliases reported, expected {aliases}', run, out)
    bugs = bug_lines(out, list(expect) + list(allow_bug))
    if bugs:
        return show_failure(f'kernel bug report printed: {bugs[0]!r}', run, out)
    return 0


def main():
    args = sys.argv[1:]
    max_time, suites = 60, None
    expect, reject, once, exceptions, allow_bug = [], [], [], [], []
    aliases = None
    while args and args[0].startswith('--'):
        opt, val, args = args[0], args[1], args[2:]
        if opt == '--max-time':
            max_time = val
        elif opt == '--expect':
            expect.append(val)
        elif opt == '--reject':
            reject.append(val)
        elif opt == '--expect-once':
            once.append(val)
        elif opt == '--expect-exceptions':
            exceptions.append(val)
        elif opt == '--allow-bug':
            allow_bug.append(val)
        elif opt == '--expect-aliases':
            aliases = int(val)
        elif opt == '--expect-suites':
            suites = [s for s in val.split(',') if s]
        else:
            print(f'run_ktest: unknown option {opt}')
            return 2
    if suites is not None:
        board, image, extra = args[0], args[1], args[2:]
        return check_list(board, image, suites, extra, max_time)
    board, image, sel = args[:3]
    return check_run(board, image, sel, args[3:], max_time, expect, reject, once, exceptions, allow_bug, aliases)


if __name__ == '__main__':
    sys.exit(main())
