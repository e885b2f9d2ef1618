#!/usr/bin/env python3
"""Derives the flavor's icons from the application icon.

    make_flavor_icons.py [--check] [SOURCE_PNG] [OUTPUT_DIR]

SOURCE_PNG defaults to src/assets/app-icon.png and OUTPUT_DIR to desktop/flavors/vuvedud/icons/
of this repository. Writes 32x32.png, 128x128.png, 128x128@2x.png (256 px), icon.icns (the 128 and
256 px images as PNG) and icon.ico (16, 24, 32, 48, 64, 128 and 256 px, each a 32-bit PNG, in that
order). With --check nothing is written: the exit status tells whether the files in OUTPUT_DIR
are exactly what the script makes. ImageMagick's `convert` scales; everything else is written here. The output depends on
the source bytes and the ImageMagick version only: no time stamps or text chunks are written.
"""

import os
import struct
import subprocess
import sys
import tempfile

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ICO_SIZES = [16, 24, 32, 48, 64, 128, 256]
# icns element types holding PNG data: ic07 is 128 x 128, ic08 is 256 x 256.
ICNS_TYPES = [(b"ic07", 128), (b"ic08", 256)]


def scaled_png(source, size, workdir):
    out = os.path.join(workdir, f"{size}.png")
    subprocess.run(
        ["convert", source, "-strip", "-filter", "Lanczos", "-resize", f"{size}x{size}!",
         "-define", "png:exclude-chunks=date,time", f"PNG32:{out}"],
        check=True)
    with open(out, "rb") as f:
        data = f.read()
    width, height = struct.unpack(">II", data[16:24])
    if data[:8] != b"\x89PNG\r\n\x1a\n" or (width, height) != (size, size) or data[24:26] != b"\x08\x06":
        sys.exit(f"make_flavor_icons: convert did not give a {size} px 8-bit RGBA PNG")
    return data


def ico(images):
    """An ICO file whose entries are PNG images (32 bits per pixel), in the given order."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def icns(images):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    args = sys.argv[1:]
    check = "--check" in args
    args = [a for a in args if a != "--check"]
    source = args[0] if len(args) > 0 else os.path.join(REPO, "src", "assets", "app-icon.png")
    out_dir = args[1] if len(args) > 1 else os.path.join(REPO, "desktop", "flavors", "vuvedud", "icons")
    with tempfile.TemporaryDirectory() as workdir:
        png = {size: scaled_png(source, size, workdir) for size in sorted(set(ICO_SIZES))}
    files = {
        "32x32.png": png[32],
        "128x128.png": png[128],
        "128x128@2x.png": png[256],
        "icon.icns": icns([(kind, png[size]) for kind, size in ICNS_TYPES]),
        "icon.ico": ico([(size, png[size]) for size in ICO_SIZES]),
    }
    if check:
        stale = []
        for name, data in files.items():
            try:
                with open(os.path.join(out_dir, name), "rb") as f:
                    if f.read() != data:
                        stale.append(name)
            except OSError:
                stale.append(name)
        if stale:
            sys.exit("make_flavor_icons: not what the script makes from " + source + ": " + ", ".join(stale))
        print("make_flavor_icons: every icon matches " + source)
        return
    os.makedirs(out_dir, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
