#!/usr/bin/env python3
"""Writes the seed corpora of the disc and settings fuzz targets (tests/fuzz/corpus/<target>/).

drive_image: packed game files, good ones and hostile ones ("hostile-*", which the runtime must
refuse with "drive: <path> isn't a readable disc image"); drive_folder: file tables for an
extracted disc folder; files_sysconf: system settings files; console_settings: scrambled region
settings; engines: AES and SHA-1 request records whose vectors point into the input. Run it again
after changing a format."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def header(gamecube, program_at=0x10000, table_at=0x20000, table_bytes=12):
    h = bytearray(0x440)
    h[0:6] = b"SKFE01"
    shift = 0 if gamecube else 2
    if gamecube:
        h[0x1C:0x20] = struct.pack(">I", 0xC2339F3D)
    else:
        h[0x18:0x1C] = struct.pack(">I", 0x5D1C9EA3)
    h[0x420:0x42C] = struct.pack(">III", program_at >> shift, table_at >> shift, table_bytes >> shift)
    return bytes(h)


def pack(entries, count=None, table_at=64, version=1):
    """entries: (type, partition offset, data, name)"""
    out = bytearray(b"SKERDISC" + struct.pack("<IIQ", version, len(entries) if count is None else count, table_at))
    out += bytes(64 - len(out))
    table = bytearray()
    data_at = 64 + 64 * len(entries)
    blobs = bytearray()
    for kind, offset, data, name in entries:
        table += struct.pack("<IIQQQ", kind, 0, offset, data_at + len(blobs), len(data)) + name.ljust(32, b"\0")[:32]
        blobs += data
    return bytes(out + table + blobs)


def fst(entries):
    """entries: (is folder, name, word 4, word 8) after the root."""
    table = bytearray(struct.pack(">III", 0x01000000, 0, len(entries) + 1))
    names = bytearray(b"\0")
    for folder, name, word4, word8 in entries:
        table += struct.pack(">III", (1 << 24 if folder else 0) | len(names), word4, word8)
        names += name + b"\0"
    return bytes(table + names)


def drive_image():
    wii = [(1, 0, header(False), b""), (1, 0x10000, b"D" * 0x100, b""), (1, 0x20000, fst([]), b""),
           (2, 0, b"RAWHEADER", b""), (3, 0, b"T" * 676, b""), (4, 0, b"M" * 0x1E4, b""),
           (6, 0, b"\x7fELF library", b"linux-x86_64"), (6, 0, b"other", b"windows-x86_64"), (7, 0, b"S" * 64, b"")]
    write("drive_image", "good-wii.skd", pack(wii))
    write("drive_image", "good-gamecube.skd", pack([(1, 0, header(True), b""), (1, 0x40000, b"deep", b"")]))
    good = bytearray(pack(wii[:3]))
    def patched(at, fmt, value):
        copy = bytearray(good)
        struct.pack_into(fmt, copy, at, value)
        return bytes(copy)
    write("drive_image", "hostile-magic.skd", b"SKERDISK" + bytes(good[8:]))
    write("drive_image", "hostile-version-2.skd", patched(8, "<I", 2))
    write("drive_image", "hostile-table-past-end.skd", patched(16, "<Q", len(good) - 16))
    write("drive_image", "hostile-table-wraps.skd", patched(16, "<Q", 2**64 - 8))
    write("drive_image", "hostile-data-past-end.skd", patched(64 + 24, "<Q", len(good)))
    write("drive_image", "hostile-data-wraps.skd", patched(64 + 16, "<Q", 2**64 - 16))
    write("drive_image", "hostile-partition-wraps.skd", patched(64 + 8, "<Q", 2**64 - 16))
    write("drive_image", "hostile-too-many-entries.skd", patched(12, "<I", 0x4001))
    write("drive_image", "hostile-overlap.skd", pack([(1, 0, header(False), b""), (1, 0x400, b"overlap", b"")]))
    write("drive_image", "hostile-native-no-nul.skd", pack([(1, 0, header(False), b""), (6, 0, b"lib", b"x" * 32)]))
    write("drive_image", "hostile-cut-short.skd", bytes(good[:100]))


def drive_folder():
    # The harness's folder holds files/a.txt, files/dir/b.txt and files/c.txt (see drive_folder_fuzz.cpp).
    write("drive_folder", "good-flat.bin", fst([(False, b"a.txt", 0x30000 >> 2, 5), (False, b"c.txt", 0x30100 >> 2, 5)]))
    write("drive_folder", "good-nested.bin", fst([(False, b"a.txt", 0x30000 >> 2, 5), (True, b"dir", 0, 4),
                                                  (False, b"b.txt", 0x30100 >> 2, 6)]))
    write("drive_folder", "hostile-climb.bin", fst([(False, b"..", 0x30000 >> 2, 5)]))
    write("drive_folder", "hostile-slash.bin", fst([(False, b"../../etc/passwd", 0x30000 >> 2, 5)]))
    write("drive_folder", "hostile-folder-end.bin", fst([(True, b"dir", 0, 0xFFFFFFFF)]))
    write("drive_folder", "hostile-count.bin", struct.pack(">III", 0x01000000, 0, 0x7FFFFFFF))
    write("drive_folder", "hostile-name-offset.bin", struct.pack(">IIIIII", 0x01000000, 0, 2, 0x00FFFFFF, 0, 5))


def files_sysconf():
    items = [(3, b"IPL.AR", b"\x01"), (5, b"IPL.CB", b"\0\0\0\x2a"), (7, b"IPL.CD", b"\0"), (2, b"IPL.NIK", b"\x01\0W"),
             (3, b"BT.BAR", b"\x01")]
    out = bytearray(b"SCv0" + struct.pack(">H", len(items)))
    at = 6 + 2 * len(items)
    body = bytearray()
    for kind, name, value in items:
        out += struct.pack(">H", at + len(body))
        body += bytes([kind << 5 | (len(name) - 1)]) + name + value
    data = bytes(out + body)
    write("files_sysconf", "good.bin", data + bytes(0x4000 - len(data) - 4) + b"SCed")
    write("files_sysconf", "offsets-past-end.bin", b"SCv0\x00\x02\xff\xff\xff\xf0")


def scrambled(data, key=0x73B5DBFA):
    out = bytearray(data)
    for i in range(len(out)):
        out[i] ^= key & 0xFF
        key = ((key << 1) | (key >> 31)) & 0xFFFFFFFF
    return bytes(out)


def console_settings():
    text = b"AREA=USA\r\nMODEL=RVL-001(USA)\r\nDVD=0\r\nMPCH=0x7FFE\r\nCODE=LU\r\nSERNO=000000000\r\nVIDEO=NTSC\r\nGAME=US\r\n"
    write("console_settings", "usa.bin", scrambled(text + bytes(256 - len(text))))
    write("console_settings", "long-line.bin", scrambled(b"AREA=" + b"X" * 300))


def engines():
    area = 0x00020000  # where the target places the input (physical)
    aes = bytearray(0x40)
    aes[0] = 1  # ioctlv to /dev/aes
    struct.pack_into(">IIII", aes, 12, 2, 2, 2, area + 0x100)
    sha = bytearray(0x40)
    sha[0] = 1 | 1 << 1  # ioctlv to /dev/sha
    struct.pack_into(">IIII", sha, 12, 2, 1, 2, area + 0x180)
    data = bytearray(0x800)
    data[0:0x40], data[0x40:0x80] = aes, sha
    data[0x100:0x120] = struct.pack(">8I", area + 0x200, 32, area + 0x300, 16, area + 0x400, 32, area + 0x500, 16)
    data[0x180:0x198] = struct.pack(">6I", area + 0x200, 64, area + 0x600, 28, area + 0x700, 20)
    write("engines", "aes-and-sha.bin", bytes(data))


drive_image()
drive_folder()
files_sysconf()
console_settings()
engines()
