#!/usr/bin/env python3
"""The archive script's HOST=GUEST and --list FILE arguments, without a boot: what it places and
what it refuses.

  archive_script.py GEN_INITRAMFS

Each row runs the script in an empty directory that holds a host file "prog" and list files, and
wants its exit status and, for a refusal, the message (nothing written then); for an archive,
GNU cpio's listing of names and modes.
"""
import os
import subprocess
import sys
import tempfile

ROWS = [
    # (arguments, exit status, message or the listing as (mode, name) pairs)
    (['prog=/ext/bin/p', '--list', 'two.list'], 0,
     [('drwxr-xr-x', 'ext'), ('drwxr-xr-x', 'ext/bin'), ('-rwxr-xr-x', 'ext/bin/p'),
      ('-rwxr-xr-x', 'ext/bin/q'), ('drwxr-xr-x', 'other'), ('-rwxr-xr-x', 'other/r')]),
    # A parent the list names already is not made again.
    (['dirs.list', 'prog=/ext/p'], 0, [('drwx------', 'ext'), ('-rwxr-xr-x', 'ext/p')]),
    (['prog=ext/p'], 1, "gen-initramfs: guest path must be absolute, without . or .. parts: 'ext/p'"),
    (['prog=/ext/../p'], 1, "gen-initramfs: guest path must be absolute, without . or .. parts: '/ext/../p'"),
    (['prog=/ext/'], 1, "gen-initramfs: guest path must be absolute, without . or .. parts: '/ext/'"),
    (['=/ext/p'], 1, "gen-initramfs: no host file in '=/ext/p'"),
    (['missing=/ext/p'], 1, 'gen-initramfs: cannot read missing: No such file or directory'),
    (['--list', 'bad.list'], 1, 'gen-initramfs: bad.list:2: want one HOST=GUEST per line'),
    (['--list'], 2, 'usage: gen-initramfs [-o OUT] [LIST | HOST=GUEST | --list FILE]...'),
]


def main():
    script = os.path.abspath(sys.argv[1])
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        files = {'prog': '\x7fELF', 'two.list': '# extras\nprog=/ext/bin/q\n\nprog=/other/r\n',
                 'dirs.list': 'dir /ext 700 0 0\n', 'bad.list': 'prog=/a\nprog /b\n'}
        for name, text in files.items():
            with open(os.path.join(tmp, name), 'w') as f:
                f.write(text)
        for args, status, want in ROWS:
            out = os.path.join(tmp, 'out.cpio')
            if os.path.exists(out):
                os.unlink(out)
            run = subprocess.run([sys.executable, script, '-o', out] + args, cwd=tmp,
                                 capture_output=True, text=True)
            got = None
            if run.returncode != status:
                got = f'exit status {run.returncode}, wanted {status}: {run.stderr.strip()}'
            elif status:
                if want not in run.stderr.split('\n') or os.path.exists(out):
                    got = f'message {run.stderr.strip()!r} (archive written: {os.path.exists(out)})'
            else:
                listing = subprocess.run(['cpio', '-itv', '--quiet', '-F', out], capture_output=True,
                                         text=True).stdout.splitlines()
                pairs = [(l.split()[0], l.split()[-1]) for l in listing if l.strip()]
                if pairs != want:
                    got = f'listing {pairs}'
            print(f"{'ok ' if got is None else 'BAD'} {' '.join(args)}" + (f': {got}' if got else ''))
            failures += got is not None
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
