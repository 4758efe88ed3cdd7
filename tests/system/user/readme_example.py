#!/usr/bin/env python3
"""README's worked example of an outside test program, run as it is written.

  readme_example.py [--planted] SOURCE_DIR HOST_BUILD_DIR MIPS_BUILD_DIR

Takes the first ```sh block after the line that names user-readme-example in SOURCE_DIR/README.md
and runs it with bash in an empty directory in which build/host, build/mips, tests and scripts
lead to the trees, as they are in a checkout. Passes when the block succeeds and the summary
"utest: done, 1 passed, 0 failed" is on its output. --planted changes the text the example
expects, so the run must fail (the check's own failure case).
"""
import os
import re
import subprocess
import sys
import tempfile


def main():
    args = sys.argv[1:]
    planted = args[:1] == ['--planted']
    if planted:
        args = args[1:]
    src, host, mips = (os.path.abspath(a) for a in args[:3])
    with open(os.path.join(src, 'README.md'), encoding='utf-8') as f:
        text = f.read()
    m = re.search(r'user-readme-example.*?\n```sh\n(.*?)\n```', text, re.S)
    if not m:
        print('readme_example: README.md has no ```sh block after "user-readme-example"')
        return 1
    block = m.group(1)
    if planted:
        block = block.replace('--expect "hello from outside', '--expect "hello from inside')
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, 'build'))
        for link, to in (('build/host', host), ('build/mips', mips),
                         ('tests', os.path.join(src, 'tests')), ('scripts', os.path.join(src, 'scripts'))):
            os.symlink(to, os.path.join(tmp, link))
        run = subprocess.run(['bash', '-e', '-c', block], cwd=tmp, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, errors='replace')
    print(run.stdout[-6000:] + run.stderr[-3000:])
    if run.returncode != 0:
        print(f'readme_example: the example failed with status {run.returncode}')
        return 1
    if 'utest: done, 1 passed, 0 failed' not in run.stdout.split('\n'):
        print('readme_example: no summary "utest: done, 1 passed, 0 failed"')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
