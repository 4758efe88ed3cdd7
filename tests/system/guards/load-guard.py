#!/usr/bin/env python3
"""Entries of the suite pass on a starved machine: no verdict may rest on how fast the host is.

  load-guard.py BUILD_DIR [--planted ENTRY BASE] ENTRY...

Runs each ENTRY (a CTest entry of BUILD_DIR, with its command, directory and environment) on
one CPU shared with three busy loops, and stopped (SIGSTOP) two thirds of the time besides, so
it runs at most a third of the time whatever else the machine does. Every entry must pass as
CTest would judge it (WILL_FAIL entries must fail). The busy loops end by themselves after the
guard's own bound, and are stopped when it is done.

--planted ENTRY BASE puts one entry's bound back to host time, which the guard must catch: the
entry is timed without the load (the shortest of three runs), then run under the load with
VOREX_HOST_TIME_SCALE set so that its harness's host-time limit (BASE seconds at scale 1) is
that time, as a test bounded by host time would be. The guard then fails.
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time

HOGS = 3
HOG_SECONDS = 3000  # the busy loops' own bound: longer than any guarded run, never endless


def entries(build):
    shown = subprocess.run(['ctest', '--show-only=json-v1'], cwd=build, capture_output=True,
                           text=True, check=True)
    found = {}
    for t in json.loads(shown.stdout)['tests']:
        if not t.get('command'):
            continue  # not built
        props = {p['name']: p['value'] for p in t.get('properties', [])}
        env = dict(os.environ)
        for kv in props.get('ENVIRONMENT', []):
            k, v = kv.split('=', 1)
            env[k] = v
        for kv in props.get('ENVIRONMENT_MODIFICATION', []):
            k, op_v = kv.split('=', 1)
            op, v = op_v.split(':', 1)
            if op == 'set':
                env[k] = v
            elif op == 'unset':
                env.pop(k, None)
            elif op in ('path_list_prepend', 'path_list_append'):
                old = [p for p in env.get(k, '').split(os.pathsep) if p]
                env[k] = os.pathsep.join([v] + old if op == 'path_list_prepend' else old + [v])
            else:
                sys.exit(f'load-guard: {t["name"]}: environment change {op} is not understood')
        found[t['name']] = {
            'command': t['command'], 'env': env,
            'cwd': props.get('WORKING_DIRECTORY', build),
            'will_fail': bool(props.get('WILL_FAIL', False)),
            'timeout': float(props.get('TIMEOUT', 1800)),
        }
    return found


def throttle(proc, stop):
    """Keeps the entry's process group stopped two thirds of the time until `stop` is set."""
    while not stop.is_set():
        try:
            os.killpg(proc.pid, signal.SIGSTOP)
            time.sleep(0.02)
            os.killpg(proc.pid, signal.SIGCONT)
        except ProcessLookupError:
            return
        stop.wait(0.01)


def run(entry, cpu=None, env=None):
    """Runs an entry (starved on `cpu` when given); returns (passed, host seconds, output tail)."""
    pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
    t = time.monotonic()
    proc = subprocess.Popen(entry['command'], cwd=entry['cwd'], env=env or entry['env'],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, preexec_fn=pin, start_new_session=True)
    stop = threading.Event()
    starver = threading.Thread(target=throttle, args=(proc, stop)) if cpu is not None else None
    if starver:
        starver.start()
    try:
        out, _ = proc.communicate(timeout=entry['timeout'])
        rc, out = proc.returncode, out.decode('latin-1')
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        rc, out = None, 'the entry outlived its CTest time-out'
    finally:
        stop.set()
        if starver:
            starver.join()
        try:
            os.killpg(proc.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
    secs = time.monotonic() - t
    passed = rc is not None and ((rc != 0) if entry['will_fail'] else (rc == 0))
    return passed, secs, out[-1500:]


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    build, args = args[0], args[1:]
    planted = None
    if args[:1] == ['--planted']:
        planted, base, args = args[1], float(args[2]), args[3:]
    found = entries(build)
    names = args + ([planted] if planted else [])
    missing = [n for n in names if n not in found]
    if not names or missing:
        print(f'load-guard: no such entry: {missing}' if missing else 'load-guard: no entry given')
        return 1
    plant_env = None
    if planted:
        # The shortest of three runs: on a machine busy with other work one run can come out long
        # enough for the starved run to stay under it.
        idle = None
        for _ in range(3):
            ok, secs, out = run(found[planted])
            if not ok:
                print(f'load-guard: {planted} fails even without the load:\n{out}')
                return 1
            idle = secs if idle is None else min(idle, secs)
        plant_env = dict(found[planted]['env'])
        plant_env['VOREX_HOST_TIME_SCALE'] = f'{max(idle / base, 1e-4):.6f}'
        print(f'load-guard: {planted} takes {idle:.1f} s without the load; planted host-time '
              f'bound {idle:.1f} s')
    cpu = min(os.sched_getaffinity(0))
    hog = f'import time\nend = time.monotonic() + {HOG_SECONDS}\nwhile time.monotonic() < end: pass\n'
    hogs = [subprocess.Popen([sys.executable, '-c', hog],
                             preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
            for _ in range(HOGS)]
    bad = 0
    try:
        for name in names:
            env = plant_env if name == planted else None
            ok, secs, out = run(found[name], cpu, env)
            print(f'{"ok  " if ok else "FAIL"} {name}: {secs:.1f} s on CPU {cpu} beside {HOGS} busy loops, '
                  'stopped two thirds of the time'
                  + (' (planted host-time bound)' if env else ''))
            if not ok:
                print('  ' + out.replace('\n', '\n  '))
                bad += 1
    finally:
        for h in hogs:
            h.kill()
            h.wait()
    print(f'load-guard: {len(names) - bad} of {len(names)} entries passed under the load')
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
