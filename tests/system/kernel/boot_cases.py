#!/usr/bin/env python3
"""Boot the kernel image on the board model and check what its console shows.

Each case boots with its own firmware variables and board options and lists texts that must
appear on the console in that order (and texts that must not appear). Usage:
  boot_cases.py --list
  boot_cases.py BOARD IMAGE CASE
"""
import subprocess
import sys

BUILTIN = ('libata.force=1:3.0G,2:3.0G,3:3.0G ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs '
           'tlmem=192M@64M')

# name: (board options, expected texts in order, texts that must be absent, expected exit code)
CASES = {
    'banner_and_memory_map': (
        ['--env', 'DRAM0_SIZE=512'],
        ['Vorex version 4.8.3 (',
         'Fetching vars from bootloader... found ', ' vars.\n',
         'Using 512 MB + 0 MB RAM (from QBL)',
         'Determined physical RAM map:',
         ' memory: 10000000 @ 00000000 (usable)',
         ' memory: 10000000 @ 20000000 (usable)',
         'Kernel panic - not syncing: No working init found.  Try passing init= option to kernel.'],
        [], 1),
    'dram_1024': (
        ['--env', 'DRAM0_SIZE=1024'],
        ['Using 1024 MB + 0 MB RAM (from QBL)',
         ' memory: 10000000 @ 00000000 (usable)',
         ' memory: 30000000 @ 20000000 (usable)'],
        ['MEMC0 split'], 1),
    # The boot memory map options and the initrd checks of the architecture set-up.
    'mem_option_replaces_map': (
        ['--append-env', 'BOOT_FLAGS=mem=128M'],
        ['User-defined physical RAM map:', ' memory: 08000000 @ 00000000 (usable)', 'Kernel command line:'],
        [' memory: 08000000 @ 00000000 (usable)\n memory: 10000000 @ 20000000'], 1),
    'initrd_unaligned': (
        ['--append-env', 'BOOT_FLAGS=rd_start=0x80800100 rd_size=0x1000'],
        ['initrd start must be page aligned'], ['Initial ramdisk at'], 1),
    'initrd_beyond_memory': (
        ['--append-env', 'BOOT_FLAGS=rd_size=0x2000000 rd_start=0xAF000000'],
        ['Initrd extends beyond end of memory - disabling initrd'], ['Initial ramdisk at'], 1),
    'initrd_placed': (
        ['--append-env', 'BOOT_FLAGS=rd_start=0x80800000 rd_size=0x1000'],
        ['Initial ramdisk at: 0x80800000 (4096 bytes)'], [], 1),
    # The per-CPU TLB set-up runs at boot: it honours "ntlb=" and installs the refill handler.
    # Time starts on the tick counter: the jiffies clock source and the jiffies scheduler clock.
    'time_starts_on_jiffies': (
        [],
        ['sched_clock: 32 bits at 1kHz, resolution 1000000ns, wraps every 2147483647500000ns\n',
         'clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: 1911260446275000 ns\n',
         'No working init found.'],
        ['clocksource: Switched'], 1),
    'tlb_setup_at_boot_ntlb': (
        ['--append-env', 'BOOT_FLAGS=ntlb=16'],
        ['Restricting TLB to 16 entries', 'No working init found.'],
        [], 1),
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
    # Without firmware values the RAM is probed: a 64 MB board shows up as an alias at 64 MB.
    'no_seal_probe_finds_aliasing_ram': (
        ['--no-seal', '--env', 'DRAM0_SIZE=64'],
        ['Probing system memory size... found 64 MB', ' memory: 04000000 @ 00000000 (usable)',
         'No working init found.'],
        ['wraparound'], 1),
    # A 2 MB board aliases at 4 MB, so it is taken for 4 MB, and the check of the middle of
    # that finds the wrap.
    'wraparound_panic': (
        ['--no-seal', '--env', 'DRAM0_SIZE=2'],
        ['Probing system memory size... found 4 MB',
         'Kernel panic - not syncing: DRAM0 wraparound detected at 0x200000\n'],
        ['No working init found.'], 1),
    'options_line': (
        [],
        ['Options: moca=0 sata=0 pcie=0 usb=0'],
        [], 1),

    # The command line: the built-in words, then the firmware's BOOT_FLAGS.
    'cmdline_builtin_only': (
        ['--env', 'BOOT_FLAGS='],
        ['Kernel command line: ' + BUILTIN + '\n',
         'Run /sbin/init as init process\n  with arguments:\n    /sbin/init\n'
         '  with environment:\n    HOME=/\n    TERM=vorex\nRun /etc/init'],
        [], 1),
    'cmdline_root_after_builtin': (
        ['--env', 'BOOT_FLAGS=root=/dev/sda1'],
        ['Kernel command line: ' + BUILTIN + ' root=/dev/sda1\n'],
        [], 1),
    'cmdline_ubiroot': (
        ['--env', 'BOOT_FLAGS=ubiroot'],
        ['Kernel command line: ' + BUILTIN +
         ' ubiroot ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs\n',
         '  with arguments:\n    /sbin/init\n    ubiroot\n  with environment:\n'],
        [], 1),
    'cmdline_init_args_and_env': (
        ['--env', 'BOOT_FLAGS=foo=bar foo foo.bar=1 foo=baz'],
        ['  with arguments:\n    /sbin/init\n    foo\n'
         '  with environment:\n    HOME=/\n    TERM=vorex\n    foo=baz\nRun /etc/init'],
        [], 1),
    # "debug" raises the console level, so the initcall timing lines of "initcall_debug" show.
    'initcall_debug_lines': (
        ['--append-env', 'BOOT_FLAGS=debug initcall_debug'],
        ['calling  0x', ' @ ', 'initcall 0x', ' returned ', ' usecs\n', 'No working init found.'],
        [], 1),
    # Lines printed after the early option pass are filtered by the console level it set.
    'quiet_hides_info': (
        ['--append-env', 'BOOT_FLAGS=quiet'],
        ['Vorex version 4.8.3', 'Kernel panic - not syncing: No working init found.'],
        ['Run /sbin/init as init process'], 1),
    'cmdline_malformed_loglevel': (
        ['--env', 'BOOT_FLAGS=loglevel'],
        ["Malformed early option 'loglevel'\n", 'Kernel command line: '],
        [], 1),
    'cmdline_too_many_init_args': (
        ['--env', 'BOOT_FLAGS=' + ' '.join('w%d' % i for i in range(1, 35))],
        ["Kernel panic - not syncing: Too many boot init vars at `w33'"],
        ['Run /sbin/init'], 1),
    'cmdline_words_after_dashes': (
        ['--env', 'BOOT_FLAGS=a -- b=1 c root=/x'],
        ['  with arguments:\n    /sbin/init\n    a\n    b=1\n    c\n    root=/x\n'
         '  with environment:\n    HOME=/\n    TERM=vorex\nRun /etc/init'],
        [], 1),
    'cmdline_requested_init_fails': (
        ['--env', 'BOOT_FLAGS=x init=/bin/sh y z'],
        ['Run /bin/sh as init process\n  with arguments:\n    /bin/sh\n    y\n    z\n',
         'Kernel panic - not syncing: Requested init /bin/sh failed (error -2).'],
        ['Run /sbin/init'], 1),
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
