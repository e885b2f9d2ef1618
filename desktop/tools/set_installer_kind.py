#!/usr/bin/env python3
"""Records the kind of installer in a linked program file (packaging step).

Usage: set_installer_kind.py PROGRAM KIND
KIND is one of deb, rpm, appimage, msi, nsis. The program's installer-kind field, found by the
marker it holds after linking, gets the kind's name followed by zero bytes. A program whose field
was already written, or that holds the marker more than once, is refused.
"""

import os
import sys
import tempfile

MARKER = b"__KIVO_INSTALLER_KIND_NONE\0"
KINDS = ("deb", "rpm", "appimage", "msi", "nsis")


def main(argv):
    if len(argv) != 3 or argv[2] not in KINDS:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    program, kind = argv[1], argv[2]
    with open(program, "rb") as handle:
        data = handle.read()
    at = data.find(MARKER)
    if at < 0 or data.find(MARKER, at + 1) >= 0:
        print(f"{program}: no single installer-kind field", file=sys.stderr)
        return 1
    field = kind.encode("ascii").ljust(len(MARKER), b"\0")
    patched = data[:at] + field + data[at + len(MARKER):]
    # Written beside the program and renamed over it, keeping its permissions.
    folder = os.path.dirname(os.path.abspath(program))
    with tempfile.NamedTemporaryFile(dir=folder, delete=False) as out:
        out.write(patched)
    os.chmod(out.name, os.stat(program).st_mode)
    os.replace(out.name, program)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
