#!/usr/bin/env python3
"""Boot the kernel image with hostile boot lines and judge how each boot ends.

Every boot runs with "panic=-1" (a panic reboots at once) under a virtual-time limit, and must
end in one of three ways:
  - a clean run: the start-up reaches /init's shell, whose exit (the console input every boot
    gets) powers the board off (exit status 0), or reaches the search for init and panics there;
  - a clean panic: the kernel refuses to run on purpose, with one of the panics listed in
    CLEAN_PANICS (any other panic is reported);
  - in either case never with an oops, a BUG, a WARNING (except the ones an option's own
    description asks for, see ALLOWED_WARNINGS), a hang, or a model error.
When the log carries the memory summary, its figures must add up and match the memory map the
zone set-up printed: free + reserved = present = the sum of the node's memory ranges, none of
which may cover the SoC's register window.

The options come from the kernel's own registrations (early_param, __setup and VX_PARAM in the
kernel sources), so a new option joins the run by itself. Usage:
  boot_lines.py BOARD IMAGE --count N --seed S [--jobs J]     N random lines from seed S
  boot_lines.py BOARD IMAGE --line 'OPTIONS' [--line ...]      the given lines
  boot_lines.py --show --count N --seed S                      print the random lines only
  boot_lines.py --self-test                                    the judge on logs it must reject
Further options: --max-time SECONDS (virtual, per boot; default 5), --env NAME=VALUE (a firmware
variable, e.g. DRAM0_SIZE=1024). A failing boot prints its line, its verdict and its console.
"""
import argparse
import concurrent.futures
import os
import random
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, '..', '..', '..'))

# Appended to every line, last so that it wins over a random choice of the same options: a panic
# reboots at once, the early console on UART 0 stays (a random "console=" may move the real one
# to a UART the board does not show), and every level reaches it.
TAIL = 'keep_bootcon ignore_loglevel panic=-1'
# Options the run never draws: those of TAIL, and the one that would undo "ignore_loglevel".
NOT_DRAWN = {'panic', 'keep_bootcon', 'ignore_loglevel', 'printk.ignore_loglevel'}

# Warnings an option asks for by its own description: option name -> text of the warning.
ALLOWED_WARNINGS = {
    # An out-of-range leaf fan-out is reported with a warning and the default is kept.
    'rcutree.rcu_fanout_leaf': ' at kernel/rcu/tree.cpp:',
}

# Options that slow the whole boot down by their own description: "lpj=" presets the delay loop,
# so with a huge value every delay, the restart's after the panic included, outlasts the limit.
# A boot with one of them that reached a clean panic has ended.
SLOW_OPTIONS = ['lpj']

# Lines that must never appear: the oops header of every trap ("...[#1]:"), BUG and WARNING
# reports, and the panics that follow a fault.
FAULTS = [
    (re.compile(r'\[#\d+\]:'), 'oops'),
    (re.compile(r'^BUG: ', re.M), 'BUG'),
    (re.compile(r'^WARNING: ', re.M), 'WARNING'),
    (re.compile(r'Unable to handle kernel'), 'bad access'),
    # init's death other than the shell's clean exit, or the idle task's.
    (re.compile(r'Attempted to kill (?!init! exitcode=0x00000000\n)'), 'killed a vital task'),
    (re.compile(r'Fatal exception'), 'fatal exception'),
    (re.compile(r'Aiee, killing interrupt handler'), 'fault in an interrupt'),
]
PANIC = re.compile(r'Kernel panic - not syncing: (.*)')
# The clean end of a boot that reached the console's shell: its exit, then /init's power-off.
POWER_OFF = 'vorex: shell exited with status 0\nreboot: Power down\n'
# The panics a boot line may provoke on purpose: the end of the start-up (no init exists yet),
# and the refusals to run at all. Any other panic is reported for a look.
CLEAN_PANICS = [
    'No working init found.',
    # The shell /init leaves, exited by the console input every boot gets.
    'Attempted to kill init! exitcode=0x00000000',
    re.compile(r'Requested init \S* failed \(error -\d+\)\.'),
    re.compile(r'Not enough memory: \d+K usable, Vorex needs at least \d+K'),
    'Too many boot init vars at ',
    'Too many boot env vars at ',
    # A warning an option asks for, with "panic_on_warn" (other warnings are faults themselves).
    'panic_on_warn set ...',
    # An "rdinit=" the built-in tree does not hold sends the start-up to the real root, which
    # a board without its storage cannot mount.
    'VFS: Unable to mount root fs on ',
]
# The SoC's register window: never memory.
REGISTERS = (0x10000000, 0x20000000)
TIME_PREFIX = re.compile(r'^\[ *\d+\.\d{6}\] ', re.M)

NUMBERS = ['0', '1', '-1', '2', '7', '255', '256', '65535', '65536', '2147483647', '2147483648',
           '4294967295', '4294967296', '-2147483648', '99999999999999999999', '0x7fffffff',
           '0xffffffff', '1e3', '']
SIZES = ['0', '1', '1K', '4K', '1M', '3M', '4M', '16M', '64M', '255M', '256M', '512M', '600M',
         '1G', '2G', '3G', '4G', '5G', '0x80800001', '16M@0x20000000', '64M@64M', '1M@4095M',
         '4G@4G', '100M@0x10000000', '-1M', '1T']
WORDS = ['', 'x', 'on', 'off', 'y', 'n', 'mirror', 'embed', 'page', 'ttyS', 'ttyS0', 'ttyS3',
         'ttyS4', 'ttyS40000', 'ttyS-1', 'uart', 'uart,mmio32,0x10406800', 'uart,mmio32,0',
         'uart8250,mmio32,0xffffffff,115200', 'ttyS0,9600n8', 'ttyS0,4294967295', ',', ',,,',
         '0-1', '1,0', '0-4294967295', '3-1', 'nohz,domain,0', '/bin/sh', '/', 'a' * 200]
BOOLS = ['0', '1', 'y', 'n', 'Y', 'N', 'true', 'false', '2', '', 'maybe']


def registered_options():
    """(name, kind) for every option registered in the kernel sources (tests excluded). kind is
    'flag' (an early or __setup option without '='), 'value' (one that takes '=VALUE'), or the
    parameter type of a VX_PARAM ('int', 'uint', 'long', 'ulong', 'bool', ...)."""
    pat = re.compile(r'\b(early_param|__setup|VX_PARAM)\("([^"]+)"(?:,\s*&param_ops_(\w+))?')
    found = {}
    for root, dirs, files in os.walk(TOP):
        rel = os.path.relpath(root, TOP)
        if rel.split(os.sep)[0] in ('build', 'board', 'tests', 'user', 'scripts', 'third_party', '.git'):
            dirs[:] = []
            continue
        dirs[:] = [d for d in dirs if d != 'tests']
        for f in files:
            if not f.endswith('.cpp'):
                continue
            with open(os.path.join(root, f), encoding='utf-8', errors='replace') as src:
                for kind, name, ops in pat.findall(src.read()):
                    if kind == 'VX_PARAM':
                        found[name] = ops or 'value'
                    elif name.endswith('='):
                        found[name[:-1]] = 'value'
                    else:
                        found.setdefault(name, 'flag')
    return sorted((n, k) for n, k in found.items() if n not in NOT_DRAWN)


def hostile_word(rng, name, kind):
    """One option word with a hostile value for its kind."""
    if kind == 'bool':
        values = BOOLS
    elif kind in ('int', 'uint', 'long', 'ulong', 'short', 'ushort', 'byte'):
        values = NUMBERS
    else:
        # A flag is given bare half of the time; an untyped value gets any kind of value.
        if kind == 'flag' and rng.random() < 0.5:
            return name
        values = rng.choice([NUMBERS, SIZES, WORDS])
    return f'{name}={rng.choice(values)}'


def random_lines(count, seed):
    rng = random.Random(seed)
    options = registered_options()
    lines = []
    for _ in range(count):
        picked = rng.sample(options, rng.randint(1, 4))
        lines.append(' '.join(hostile_word(rng, n, k) for n, k in picked))
    return lines


def memory_faults(out):
    """The node's memory ranges stay off the register window; the memory summary adds up to
    them: free + reserved = present = the sum of the ranges."""
    faults = []
    ranges = [(int(a, 16), int(b, 16)) for a, b in
              re.findall(r'  node +0: \[mem (0x[0-9a-f]+)-(0x[0-9a-f]+)\]', out)]
    for a, b in ranges:
        if a < REGISTERS[1] and b >= REGISTERS[0]:
            faults.append(f'memory range {a:#x}-{b:#x} covers the register window')
    m = re.search(r'Memory: (\d+)K/(\d+)K available \(.*?, (\d+)K reserved, (\d+)K cma-reserved', out)
    if not m:
        return faults
    free, present, reserved, cma = (int(g) for g in m.groups())
    mapped = sum(b + 1 - a for a, b in ranges) >> 10
    if not ranges or present != mapped:
        faults.append(f'memory summary counts {present}K present, the node ranges hold {mapped}K')
    if free + reserved + cma != present:
        faults.append(f'memory summary: {free}K free + {reserved}K reserved + {cma}K cma != {present}K')
    return faults


def judge(line, code, out):
    """The faults of one boot (empty when it ended cleanly) and a one-word ending."""
    faults = []
    allowed = [text for opt, text in ALLOWED_WARNINGS.items() if re.search(r'(^| )' + re.escape(opt) + '=', line)]
    for pat, what in FAULTS:
        for m in pat.finditer(out):
            if what == 'WARNING' and any(t in out[m.end():m.end() + 200] for t in allowed):
                continue
            faults.append(f'{what}: {out[m.start():m.start() + 120].splitlines()[0]!r}')
            break
    panic = PANIC.search(out)
    clean = panic and any(c.match(panic.group(1)) if isinstance(c, re.Pattern) else panic.group(1).startswith(c)
                          for c in CLEAN_PANICS)
    powered_off = code == 0 and not panic and POWER_OFF in out
    if code == 124 and clean and any(re.search(r'(^| )' + o + '=', line) for o in SLOW_OPTIONS):
        pass
    elif powered_off:
        pass
    elif code == 124:
        faults.append('no ending within the time limit' + (' (the log stopped after a panic)' if panic else ''))
    elif code != 123:
        faults.append(f'exit status {code}')
    elif not panic:
        faults.append('a reboot without a panic line')
    elif not clean:
        faults.append(f'unexpected panic: {panic.group(1).strip()!r}')
    faults += memory_faults(out)
    if 'console=' in line:
        for m in re.finditer(r'console=(\S+): index out of range, ignored', out):
            if out.count(m.group(0)) > line.split().count('console=' + m.group(1)):
                faults.append(f'{m.group(0)!r} reported more than once')
                break
    ending = 'clean run' if powered_off else 'clean run' if panic and ('No working init found' in panic.group(1) or
                                       'Attempted to kill init! exitcode=0x00000000' in panic.group(1)) else \
        f'clean panic: {panic.group(1).strip()}' if panic else 'none'
    return faults, ending


# Logs the judge must reject, each for its own reason, and two it must accept: the checks of this
# run can fail.
SELF_TEST = [
    ('x', 'Oops[#1]:\nKernel panic - not syncing: Attempted to kill the idle task!\n', 123, 'oops'),
    ('x', 'WARNING: CPU: 0 PID: 0 at mm/slab.cpp:1\nKernel panic - not syncing: No working init found.\n',
     123, 'WARNING'),
    ('rcutree.rcu_fanout_leaf=0', 'WARNING: CPU: 0 PID: 0 at kernel/rcu/tree.cpp:1232 0x800436dc\n'
     'Kernel panic - not syncing: No working init found.\n', 123, None),
    ('rcutree.rcu_fanout_leaf=0', 'WARNING: CPU: 0 PID: 0 at mm/slab.cpp:1\n'
     'Kernel panic - not syncing: No working init found.\n', 123, 'WARNING'),
    ('x', 'Kernel panic - not syncing: Oh boy, that early out of memory?\n', 123, 'unexpected panic'),
    ('x', 'Vorex version\n', 124, 'no ending'),
    ('x', 'Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000\n', 123, None),
    ('x', 'vorex: shell exited with status 0\nreboot: Power down\n', 0, None),
    ('x', 'vorex: shell exited with status 1\nreboot: Power down\n', 0, 'exit status 0'),
    ('x', 'Vorex version\n', 0, 'exit status 0'),
    ('x', 'Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b\n', 123, 'killed a vital task'),
    ('x', 'Kernel panic - not syncing: No working init found.\n', 126, 'exit status 126'),
    ('x', '  node   0: [mem 0x0000000000000000-0x000000000fffffff]\n'
     '  node   0: [mem 0x0000000020000000-0x000000002fffffff]\n'
     'Memory: 322164K/262144K available (491K kernel code, 39K rwdata, 64K rodata, 56K init, 128K bss, '
     '4294907276K reserved, 0K cma-reserved)\nKernel panic - not syncing: No working init found.\n',
     123, 'memory summary counts 262144K present, the node ranges hold 524288K'),
    ('x', '  node   0: [mem 0x0000000000000000-0x000000001fffffff]\n'
     'Kernel panic - not syncing: No working init found.\n', 123, 'covers the register window'),
    ('console=ttyS40000', 'console=ttyS40000: index out of range, ignored\n' * 2 +
     'Kernel panic - not syncing: No working init found.\n', 123, 'reported more than once'),
    ('lpj=2147483647', 'Kernel panic - not syncing: No working init found.\n', 124, None),
    ('x', 'Kernel panic - not syncing: No working init found.\n', 124, 'no ending'),
    ('mem=1M', 'Kernel panic - not syncing: Not enough memory: 1024K usable, Vorex needs at least 4096K\n',
     123, None),
]


def self_test():
    bad = 0
    for line, out, code, want in SELF_TEST:
        faults, _ = judge(line, code, out)
        got = '; '.join(faults)
        if (want is None) != (not faults) or (want and want not in got):
            print(f'self-test: {line!r} / {out.splitlines()[0]!r}: expected {want!r}, got {got!r}')
            bad += 1
    print(f'self-test: {len(SELF_TEST)} logs, {bad} judged wrongly')
    return 1 if bad else 0


def boot(board, image, line, max_time, env):
    cmd = [board, '--max-time', str(max_time), '--max-host-time', '120', '--console', 'stdio']
    for e in env:
        cmd += ['--env', e]
    cmd += ['--input', os.path.join(os.path.dirname(os.path.abspath(__file__)), 'shell_exit.input')]
    cmd += ['--append-env', f'BOOT_FLAGS={line} {TAIL}', image]
    run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    out = TIME_PREFIX.sub('', run.stdout.decode('latin-1').replace('\r\n', '\n'))
    faults, ending = judge(line, run.returncode, out)
    return line, faults, ending, out, run.stderr.decode('latin-1')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('board', nargs='?')
    ap.add_argument('image', nargs='?')
    ap.add_argument('--count', type=int, default=0)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--jobs', type=int, default=1)
    ap.add_argument('--line', action='append', default=[])
    ap.add_argument('--max-time', type=float, default=5)
    ap.add_argument('--env', action='append', default=[])
    ap.add_argument('--show', action='store_true')
    ap.add_argument('--self-test', action='store_true')
    a = ap.parse_args()
    if a.self_test:
        return self_test()
    lines = a.line + (random_lines(a.count, a.seed) if a.count else [])
    if a.show:
        print('\n'.join(lines))
        return 0
    if not lines or not a.board or not a.image:
        ap.error('a board, an image and at least one line (--line or --count) are needed')
    bad = 0
    endings = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        for line, faults, ending, out, err in pool.map(
                lambda l: boot(a.board, a.image, l, a.max_time, a.env), lines):
            kind = ending.split(':')[0]
            endings[kind] = endings.get(kind, 0) + 1
            if faults:
                bad += 1
                print(f'FAIL {line!r}: ' + '; '.join(faults))
                print('--- console:\n' + out[-6000:] + '--- stderr:\n' + err[-2000:])
            else:
                print(f'ok   {line!r}: {ending}')
    print(f'boot lines: {len(lines)} boots, {bad} failed; endings: '
          + ', '.join(f'{n} {k}' for k, n in sorted(endings.items())))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
