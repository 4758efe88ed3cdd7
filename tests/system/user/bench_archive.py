#!/usr/bin/env python3
"""What the test archive costs every boot (make bench): populate_rootfs, which unpacks the
built-in archive and then the --initrd one, timed by "initcall_debug" in a boot without and a
boot with the test archive, in cycles of virtual time (the board's CPU runs at 100 MHz, one
instruction a cycle; the report's "usecs" are nanoseconds >> 10).

  bench_archive.py BOARD IMAGE ARCHIVE
"""
import os
import re
import subprocess
import sys

HOST_BACKSTOP = 1000 * float(os.environ.get('VOREX_HOST_TIME_SCALE', '1'))


def populate_rootfs_cycles(board, image, addr, extra):
    cmd = [board, '--max-time', '8', '--max-host-time', str(HOST_BACKSTOP), '--console', 'stdio',
           '--append-env', 'BOOT_FLAGS=initcall_debug loglevel=8 panic=-1'] + extra + [image]
    run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=HOST_BACKSTOP + 60)
    m = re.search(rf'initcall 0x{addr} returned (-?\d+) after (\d+) usecs',
                  run.stdout.decode('latin-1'))
    if not m or m.group(1) != '0':
        raise SystemExit(f'bench_archive: no successful populate_rootfs report (exit {run.returncode})')
    return int(m.group(2)) * 1024 // 10


def main():
    board, image, archive = sys.argv[1:4]
    syms = subprocess.run(['mipsel-linux-gnu-nm', image], capture_output=True, text=True, check=True).stdout
    m = re.search(r'^[0-9a-f]*([0-9a-f]{8}) t _ZL15populate_rootfsv$', syms, re.M)
    if not m:
        print('bench_archive: the image has no populate_rootfs symbol')
        return 1
    alone = populate_rootfs_cycles(board, image, m.group(1), [])
    both = populate_rootfs_cycles(board, image, m.group(1), ['--initrd', archive])
    print(f'bench: populate_rootfs, built-in archive alone: {alone} cycles')
    print(f'bench: populate_rootfs with the test archive ({os.path.getsize(archive)} bytes of XZ): '
          f'{both} cycles, {both - alone} for the test archive')
    return 0


if __name__ == '__main__':
    sys.exit(main())
