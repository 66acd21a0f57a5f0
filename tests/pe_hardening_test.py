#!/usr/bin/env python3
"""Shows that the hardening check of tests/pe_image.py refuses a program without the flags: each
case takes away one of them in a copy of EXE, which must pass as it is, and the check must name
exactly what was taken away.

    tests/pe_hardening_test.py EXE
"""
import os
import struct
import subprocess
import sys
import tempfile

from pe_image import DLL_FLAGS, RELOCS_STRIPPED, SECTION_WRITE, Image


def cases(image):
    """Each case's name, the fault that the check must name, and the field that it changes: its
    place, its layout and the change."""
    for name, flag in DLL_FLAGS.items():
        yield (f"{name} cleared", f"{name} is not set", image.dll_flags_place, "<H",
               lambda value, flag=flag: value & ~flag)
    yield ("relocations stripped", "the relocations are stripped", image.file_flags_place, "<H",
           lambda value: value | RELOCS_STRIPPED)
    text = next(index for index, section in enumerate(image.sections) if section[0] == ".text")
    yield (".text made writable", "section .text is both writable and executable",
           image.section_table + 40 * text + 36, "<I", lambda value: value | SECTION_WRITE)


def check(path):
    return subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "pe_image.py"),
                           "hardening", path], capture_output=True, text=True)


def main():
    original = sys.argv[1]
    with open(original, "rb") as program:
        data = program.read()
    passed = check(original)
    failures = [] if passed.returncode == 0 else [f"{original} itself: {passed.stderr.strip()}"]
    with tempfile.TemporaryDirectory() as scratch:
        for case, expected, place, layout, change in cases(Image(data)):
            copy = bytearray(data)
            (value,) = struct.unpack_from(layout, copy, place)
            struct.pack_into(layout, copy, place, change(value))
            path = os.path.join(scratch, "update.exe")
            with open(path, "wb") as out:
                out.write(copy)
            result = check(path)
            faults = result.stderr.strip().splitlines()
            if result.returncode == 0 or len(faults) != 1 or expected not in faults[0]:
                failures.append(f"{case}: the check said {result.stderr.strip() or 'nothing'!r}, "
                                f"exit status {result.returncode}")
            else:
                print(f"{case}: refused ({faults[0].split(': ', 1)[1]})")
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
