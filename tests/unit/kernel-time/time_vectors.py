#!/usr/bin/env python3
"""Recomputes the clock arithmetic's vectors with Python's unbounded integers, independently of
the C++ code, and compares them with the figures the native tests hold. With --planted a figure
is changed, so the check must fail."""
import sys

U64 = (1 << 64) - 1


def mult_shift(frm, to, maxsec):
    tmp = (maxsec * frm) >> 32
    acc = 32 - tmp.bit_length()
    m = 0
    for sft in range(32, 0, -1):
        m = ((to << sft) + frm // 2) // frm
        if (m >> acc) == 0:
            return m & 0xffffffff, sft
    return m & 0xffffffff, 0


def max_nsecs(mult, shift, adj, mask):
    cyc = min(U64 // (mult + adj), mask)
    return cyc, (((cyc * (mult - adj)) & U64) >> shift) >> 1


def source(mask, freq, mult=0, shift=0):
    if freq:
        sec = max(mask // freq, 1)
        if sec > 600 and mask > 0xffffffff:
            sec = 600
        mult, shift = mult_shift(freq, 10**9, sec)
    adj = mult * 11 // 100
    cyc, idle = max_nsecs(mult, shift, adj, mask)
    iv = max(((1000000 << shift) + mult // 2) // mult, 1)
    return dict(mult=mult, shift=shift, max_adjust=adj, max_cycles=cyc, max_idle_ns=idle,
                cycle_interval=iv, xtime_interval=iv * mult,
                xtime_remainder=(1000000 << shift) - iv * mult, raw_interval=(iv * mult) >> shift,
                resolution=mult >> shift)


WANT = {
    'jiffies': (source(0xffffffff, 0, 256000000, 8),
                dict(max_adjust=28160000, max_cycles=0xffffffff, max_idle_ns=1911260446275000,
                     cycle_interval=1, xtime_interval=256000000, xtime_remainder=0,
                     raw_interval=1000000)),
    'wktmr': (source(U64, 27000000),
              dict(shift=24, mult=621378370, max_adjust=68351620, max_cycles=0x63a1e71a3,
                   max_idle_ns=440795203123, cycle_interval=27000, xtime_interval=16777215990000,
                   xtime_remainder=10000, raw_interval=999999, resolution=37)),
}


def main():
    sc_mult, sc_shift = mult_shift(1000, 10**9, 3600)
    sched = dict(mult=sc_mult, shift=sc_shift, wrap=max_nsecs(sc_mult, sc_shift, 0, 0xffffffff)[1])
    want_sched = dict(mult=4096000000, shift=12, wrap=2147483647500000)
    if '--planted' in sys.argv:
        want_sched['mult'] += 1
    bad = 0
    for name, (got, want) in list(WANT.items()) + [('sched_clock', (sched, want_sched))]:
        for k, v in want.items():
            if got[k] != v:
                print(f'{name}.{k}: computed {got[k]}, expected {v}')
                bad += 1
    print('time vectors:', 'FAIL' if bad else 'ok')
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
