#!/usr/bin/env python3
"""Checks the resources of a Windows program file built with desktop/config/windows/kivo-vuvedud.rc.

    check_resources.py PROGRAM.exe ICON.ico

Reads the PE file's resource tree and checks: every resource is in English (United States); icon
group 32512 lists seven 32-bit images of 16, 24, 32, 48, 64, 128 and 256 px numbered 1 to 7, each
a PNG equal to the same image of the icon file; the version information (0.2.4.0, no flags,
Windows NT 32-bit, application, the five strings, translation 0x0000/1200); the manifest 1 holding
only the Common-Controls 6.0.0.0 dependency. Exits non-zero with the first difference.
"""

import re
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
EN_US = 0x0409
SIZES = [16, 24, 32, 48, 64, 128, 256]


def fail(message):
    sys.exit("check_resources: " + message)


def resources(pe):
    """{(type, id, language): bytes} of the PE file's resource section."""
    pe_offset = struct.unpack_from("<I", pe, 0x3C)[0]
    if pe[pe_offset:pe_offset + 4] != b"PE\0\0":
        fail("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", pe, pe_offset + 6)
    optional = pe_offset + 24
    magic = struct.unpack_from("<H", pe, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    rsrc_rva, _ = struct.unpack_from("<II", pe, directories + 2 * 8)
    table = optional + optional_size
    for i in range(sections):
        _, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", pe, table + 40 * i)
        if vaddr <= rsrc_rva < vaddr + max(vsize, rawsize):
            base = rawptr + (rsrc_rva - vaddr)
            delta = vaddr - rawptr
            break
    else:
        fail("no resource section")

    def directory(offset):
        named, numbered = struct.unpack_from("<12xHH", pe, base + offset)
        for k in range(named + numbered):
            name, target = struct.unpack_from("<II", pe, base + offset + 16 + 8 * k)
            if name & 0x80000000:
                fail("named resources are not expected")
            yield name, target

    found = {}
    for kind, t1 in directory(0):
        for ident, t2 in directory(t1 & 0x7FFFFFFF):
            for language, t3 in directory(t2 & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", pe, base + t3)
                found[(kind, ident, language)] = pe[rva - delta:rva - delta + size]
    return found


def ico_images(ico):
    _, kind, count = struct.unpack_from("<HHH", ico, 0)
    images = []
    for i in range(count):
        w, h, _, _, planes, bits, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        images.append((w or 256, bits, ico[offset:offset + size]))
    return images


def utf16_strings(block):
    """The String entries of a StringFileInfo block, as {key: value}."""
    text = block.decode("utf-16-le", errors="replace")
    return dict(re.findall(r"(CompanyName|FileDescription|FileVersion|ProductName|ProductVersion|[A-Za-z]+)\0+([^\0]*)\0", text))


def main():
    with open(sys.argv[1], "rb") as f:
        found = resources(f.read())
    with open(sys.argv[2], "rb") as f:
        icons = ico_images(f.read())

    for kind, ident, language in found:
        if language != EN_US:
            fail(f"resource {kind}/{ident} has language {language:#06x}")
    kinds = sorted({k for k, _, _ in found})
    if kinds != [RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST]:
        fail(f"unexpected resource types {kinds}")

    group = found.get((RT_GROUP_ICON, 32512, EN_US))
    if group is None or len([1 for k, _, _ in found if k == RT_GROUP_ICON]) != 1:
        fail("icon group 32512 missing or not alone")
    _, kind, count = struct.unpack_from("<HHH", group, 0)
    if (kind, count) != (1, 7):
        fail(f"icon group holds {count} images")
    for i in range(count):
        w, h, _, _, planes, bits, size, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        if ((w or 256), (h or 256), bits, ident) != (SIZES[i], SIZES[i], 32, i + 1):
            fail(f"icon group entry {i + 1} is {w}x{h} {bits} bits, image {ident}")
        image = found.get((RT_ICON, ident, EN_US))
        if image is None or image[:8] != b"\x89PNG\r\n\x1a\n" or struct.unpack(">II", image[16:24]) != (SIZES[i],) * 2:
            fail(f"image {ident} is not a {SIZES[i]} px PNG")
        if image != icons[i][2] or len(image) != size:
            fail(f"image {ident} differs from the icon file")

    version = found.get((RT_VERSION, 1, EN_US))
    if version is None:
        fail("version information missing")
    fixed = version.find(struct.pack("<I", 0xFEEF04BD))
    (_, _, file_ms, file_ls, product_ms, product_ls, mask, flags, file_os, file_type, subtype) = struct.unpack_from(
        "<11I", version, fixed)
    if (file_ms, file_ls, product_ms, product_ls) != (0x00000002, 0x00040000, 0x00000002, 0x00040000):
        fail("version numbers are not 0.2.4.0")
    if (flags, file_os, file_type) != (0, 0x00040004, 1):
        fail(f"flags {flags:#x}, os {file_os:#x}, type {file_type}")
    text = version.decode("utf-16-le", errors="replace")
    if "000004b0" not in text:
        fail("string table is not 000004b0")
    strings = utf16_strings(version[version.find("StringFileInfo".encode("utf-16-le")):])
    wanted = {"CompanyName": "KIVO", "FileDescription": "KIVO Vuvedud", "FileVersion": "0.2.4",
              "ProductName": "KIVO Vuvedud", "ProductVersion": "0.2.4"}
    for key, value in wanted.items():
        if strings.get(key) != value:
            fail(f"{key} is {strings.get(key)!r}")
    if version[-4:] != struct.pack("<HH", 0x0000, 1200):
        fail("translation is not 0x0000, 1200")

    manifests = [key for key in found if key[0] == RT_MANIFEST]
    if manifests != [(RT_MANIFEST, 1, EN_US)]:
        fail(f"manifests {manifests}")
    manifest = found[manifests[0]].decode("utf-8")
    if (manifest.count("<dependency>") != 1 or 'name="Microsoft.Windows.Common-Controls"' not in manifest
            or 'version="6.0.0.0"' not in manifest or 'publicKeyToken="6595b64144ccf1df"' not in manifest
            or any(word in manifest for word in ("requestedExecutionLevel", "dpiAware", "supportedOS"))):
        fail("manifest is not the Common-Controls dependency alone")
    print("check_resources: icon group, version information and manifest as required")


if __name__ == "__main__":
    main()
