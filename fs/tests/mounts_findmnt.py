#!/usr/bin/env python3
"""The mountinfo text read by an independent parser: the host's findmnt.

  mounts_findmnt.py [--planted] BOARD IMAGE ARCHIVE

Runs the user case mounts.mountinfo_for_findmnt through run_utest.py; the case mounts a known
set (a shared ramfs, a peer bound from it, a slave, an unbindable tmpfs, a private ramfs whose
source holds a blank) and prints /proc/self/mountinfo line by line. The lines go to a file that
`findmnt --tab-file FILE -o TARGET,SOURCE,FSTYPE,PROPAGATION -P` lists: it must list one row per
line, and the known mounts with their sources, types and propagation. --planted takes the
" shared:N" fields out of the text first, which the check must notice (a guard that can fail).
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, '..', '..', 'tests', 'system', 'user', 'run_utest.py')
LINE = re.compile(r'^utest: mountinfo: (.*)$', re.M)
PAIR = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')

# Target: source, type, and the propagation words findmnt must show (all of them).
WANT = {
    '/tmp/fm-shared': ('none', 'ramfs', {'shared'}),
    '/tmp/fm-peer': ('none', 'ramfs', {'shared'}),
    '/tmp/fm-slave': ('none', 'ramfs', {'slave'}),
    '/tmp/fm-unbindable': ('tmp', 'tmpfs', {'unbindable'}),
    '/tmp/fm-private': ('dev name', 'ramfs', {'private'}),
}


def unescape(s):
    return re.sub(r'\\x([0-9a-fA-F]{2})', lambda m: chr(int(m.group(1), 16)), s)


def main():
    args = sys.argv[1:]
    planted = args[:1] == ['--planted']
    if planted:
        args = args[1:]
    board, image, archive = args[:3]
    run = subprocess.run([sys.executable, HARNESS, '--max-time', '30', board, image, archive,
                          'mounts.mountinfo_for_findmnt'],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, errors='replace')
    if run.returncode != 0:
        print(run.stdout[-4000:] + run.stderr[-2000:])
        print('mounts_findmnt: the case did not pass')
        return 1
    lines = LINE.findall(run.stdout)
    if planted:
        lines = [re.sub(r' shared:\d+', '', l) for l in lines]
    with tempfile.NamedTemporaryFile('w', suffix='.mountinfo', delete=False) as f:
        f.write('\n'.join(lines) + '\n')
        tab = f.name
    try:
        out = subprocess.run(['findmnt', '--tab-file', tab, '-o', 'TARGET,SOURCE,FSTYPE,PROPAGATION', '-P'],
                             capture_output=True, text=True, check=False)
    finally:
        os.unlink(tab)
    rows = [dict((k, unescape(v)) for k, v in PAIR.findall(l)) for l in out.stdout.splitlines() if l]
    errors = []
    if len(rows) != len(lines):
        errors.append(f'findmnt listed {len(rows)} mounts for {len(lines)} mountinfo lines')
    by_target = {r.get('TARGET'): r for r in rows}
    for target, (source, fstype, props) in WANT.items():
        r = by_target.get(target)
        if not r:
            errors.append(f'{target}: not listed')
            continue
        got_props = set(r.get('PROPAGATION', '').split(','))
        if r.get('SOURCE') != source or r.get('FSTYPE') != fstype or not props <= got_props:
            errors.append(f'{target}: {r}, expected source {source!r}, type {fstype!r}, propagation {props}')
    if errors:
        print('mountinfo:\n' + '\n'.join(lines))
        print('findmnt:\n' + out.stdout + out.stderr)
        for e in errors:
            print('mounts_findmnt: ' + e)
        return 1
    print(f'mounts_findmnt: findmnt lists the {len(rows)} mounts as expected')
    return 0


if __name__ == '__main__':
    sys.exit(main())
