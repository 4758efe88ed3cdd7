#!/usr/bin/env python3
"""Boot the kernel image on the board model and check what its console shows.

Each case boots with its own firmware variables and board options and lists texts that must
appear on the console in that order (and texts that must not appear). Usage:
  boot_cases.py --list
  boot_cases.py BOARD IMAGE CASE
"""
import subprocess
import sys

# name: (board options, expected texts in order, texts that must be absent, expected exit code)
CASES = {
    'banner_and_memory_map': (
        ['--env', 'DRAM0_SIZE=512'],
        ['Fetching vars from bootloader... found ', ' vars.\n',
         'Vorex version 4.8.3 (',
         'Using 512 MB + 0 MB RAM (from QBL)',
         'Determined physical RAM map:',
         ' memory: 10000000 @ 00000000 (usable)',
         ' memory: 10000000 @ 20000000 (usable)',
         'Kernel panic - not syncing: start-up sequence ends after setup_arch'],
        [], 1),
    'dram_1024': (
        ['--env', 'DRAM0_SIZE=1024'],
        ['Using 1024 MB + 0 MB RAM (from QBL)',
         ' memory: 10000000 @ 00000000 (usable)',
         ' memory: 30000000 @ 20000000 (usable)'],
        ['MEMC0 split'], 1),
    'dram_2048_split': (
        ['--env', 'DRAM0_SIZE=2048'],
        ['MEMC0 split: 1024 MB -> Vorex; 1024 MB -> extra tlmem',
         ' memory: 10000000 @ 00000000 (usable)',
         ' memory: 30000000 @ 20000000 (usable)'],
        [], 1),
    'no_seal_uses_defaults': (
        ['--no-seal'],
        ['Fetching vars from bootloader... none present, using defaults.',
         'Probing system memory size... found 256 MB',
         ' memory: 10000000 @ 00000000 (usable)'],
        ['found 0 vars'], 1),
    'options_line': (
        [],
        ['Options: moca=0 sata=0 pcie=0 usb=0'],
        [], 1),
}


def main():
    if sys.argv[1:] == ['--list']:
        print(';'.join(CASES))
        return 0
    board, image, name = sys.argv[1:4]
    opts, expect, absent, code = CASES[name]
    cmd = [board, '--max-time', '5', '--max-host-time', '60', '--console', 'stdio'] + opts + [image]
    run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    out = run.stdout.decode('latin-1').replace('\r\n', '\n')
    ok = True
    pos = 0
    for text in expect:
        at = out.find(text, pos)
        if at < 0:
            print(f'missing (in order): {text!r}')
            ok = False
        else:
            pos = at + len(text)
    for text in absent:
        if text in out:
            print(f'unexpected: {text!r}')
            ok = False
    if run.returncode != code:
        print(f'exit code {run.returncode}, expected {code}')
        ok = False
    if not ok:
        print('--- command:', ' '.join(cmd))
        print('--- console:\n' + out)
        print('--- stderr:\n' + run.stderr.decode('latin-1')[-4000:])
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
