#!/usr/bin/env python3
"""Compares the kernel's calendar conversions with Python's: time64_to_tm against time.gmtime
for 10,000 random times within +-2^40 s and zone offsets of +-86,400 s in steps of 3,600, and
mktime64 of each date against calendar.timegm (for the years it counts, 1 to 9999). With
--planted one expected field is changed, so the check must fail."""
import calendar
import random
import subprocess
import sys
import time

probe, planted = sys.argv[1], "--planted" in sys.argv
rng = random.Random(86)
cases = [(0, 0), (-1, 0), (951782400, 0), (-(1 << 40), 0), ((1 << 40) - 1, 0), (0, -86400), (0, 86400)]
while len(cases) < 10000:
    cases.append((rng.randint(-(1 << 40), 1 << 40), rng.randrange(-86400, 86401, 3600)))

out = subprocess.run([probe], input="".join(f"{t} {o}\n" for t, o in cases), capture_output=True,
                     text=True, check=True).stdout.split("\n")
bad = 0
for i, (t, off) in enumerate(cases):
    g = time.gmtime(t + off)
    want = [g.tm_year, g.tm_mon - 1, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec, (g.tm_wday + 1) % 7,
            g.tm_yday - 1]
    if planted and i == 5000:
        want[2] += 1
    got = [int(x) for x in out[i].split()]
    # calendar.timegm counts years 1 to 9999; beyond, mktime64 must still invert the date.
    if g.tm_year < 1:
        back = 0
    else:
        back = calendar.timegm(g) if g.tm_year <= 9999 else t + off
    if got[:8] != want or got[8] != back:
        bad += 1
        if bad <= 5:
            print(f"t={t} offset={off}: got {got}, want {want} + [{back}]")
print(f"{len(cases)} times, {bad} mismatches")
sys.exit(1 if bad else 0)
