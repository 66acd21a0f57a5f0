#!/usr/bin/env python3
"""Reads what a Windows program says of itself in its PE image.

    tests/pe_image.py hardening EXE   names each hardening flag that EXE lacks, and each section
                                      both writable and executable; fails when there is one
    tests/pe_image.py version EXE     prints the strings of EXE's version resource, NAME=VALUE
"""
import struct
import sys

# IMAGE_OPTIONAL_HEADER's DllCharacteristics, IMAGE_FILE_HEADER's Characteristics and
# IMAGE_SECTION_HEADER's Characteristics.
DLL_FLAGS = {"HIGH_ENTROPY_VA": 0x0020, "DYNAMIC_BASE": 0x0040, "NX_COMPAT": 0x0100}
RELOCS_STRIPPED = 0x0001
SECTION_EXECUTE, SECTION_WRITE = 0x20000000, 0x80000000
RESOURCE_VERSION = 16


class Image:
    def __init__(self, data):
        self.data = data
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        sections, optional_size, self.file_flags = struct.unpack_from("<2xH12xHH", data, pe + 4)
        self.file_flags_place = pe + 22
        self.optional_header = pe + 24
        self.dll_flags_place = self.optional_header + 70
        (self.dll_flags,) = struct.unpack_from("<H", data, self.dll_flags_place)
        # A PE32+ header's data directories start 16 bytes further than a PE32 header's.
        (magic,) = struct.unpack_from("<H", data, self.optional_header)
        self.directories = self.optional_header + (112 if magic == 0x20B else 96)
        self.section_table = self.optional_header + optional_size
        self.sections = []
        for index in range(sections):
            entry = self.section_table + 40 * index
            name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
            size, address, _, raw = struct.unpack_from("<IIII", data, entry + 8)
            (flags,) = struct.unpack_from("<I", data, entry + 36)
            self.sections.append((name, address, size, raw, flags))

    def offset(self, address):
        for _, start, size, raw, _ in self.sections:
            if start <= address < start + size:
                return raw + address - start
        raise ValueError(f"address {address:#x} lies in no section")

    def hardening_faults(self):
        faults = [f"{name} is not set" for name, flag in DLL_FLAGS.items()
                  if not self.dll_flags & flag]
        if self.file_flags & RELOCS_STRIPPED:
            faults.append("the relocations are stripped: the program can't be moved")
        faults += [f"section {name} is both writable and executable"
                   for name, _, _, _, flags in self.sections
                   if flags & SECTION_WRITE and flags & SECTION_EXECUTE]
        return faults

    def version_strings(self):
        """The StringFileInfo values of the first version resource, in their order."""
        resource_address, _ = struct.unpack_from("<II", self.data, self.directories + 2 * 8)
        root = self.offset(resource_address)
        # The type's folder holds the resource's names, a name's folder its languages.
        names = self.resource_entry(root, root, RESOURCE_VERSION)
        languages = self.resource_entry(root, names)
        address, size = struct.unpack_from("<II", self.data, self.resource_entry(root, languages))
        start = self.offset(address)
        strings = {}
        for key, _, children in version_blocks(self.data, start, start + size):
            for file_info, _, tables in version_blocks(self.data, *children):
                if file_info == "StringFileInfo":
                    for _, _, values in version_blocks(self.data, *tables):
                        for name, value, _ in version_blocks(self.data, *values):
                            strings[name] = value
        return strings

    def resource_entry(self, root, folder, wanted=None):
        """Where the entry of a resource folder with the ID wanted, or its first entry, points."""
        named, numbered = struct.unpack_from("<HH", self.data, folder + 12)
        for index in range(named + numbered):
            identifier, target = struct.unpack_from("<II", self.data, folder + 16 + 8 * index)
            if wanted is None or identifier == wanted:
                # The top bit marks a folder; a folder of languages points at data entries.
                return root + (target & 0x7FFFFFFF)
        raise ValueError(f"no resource of type {wanted}")


def version_blocks(data, start, end):
    """The blocks of a version resource's level: each one's key, its text value, and where its
    children lie."""
    place = start
    while place + 6 <= end:
        length, value_length, is_text = struct.unpack_from("<HHH", data, place)
        if length == 0:
            break
        key_end = place + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        value = aligned(key_end + 2)
        # A text value's length counts UTF-16 units, its terminating zero among them.
        value_end = value + (2 * value_length if is_text else value_length)
        text = data[value:value_end].decode("utf-16-le").rstrip("\0") if is_text else ""
        block_end = place + length
        children = min(aligned(value_end), block_end)
        yield data[place + 6:key_end].decode("utf-16-le"), text, (children, block_end)
        place = aligned(block_end)


def aligned(place):
    return (place + 3) & ~3


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("hardening", "version"):
        sys.exit(__doc__)
    command, path = sys.argv[1:]
    with open(path, "rb") as program:
        image = Image(program.read())
    if command == "version":
        for name, value in image.version_strings().items():
            print(f"{name}={value}")
        return
    faults = image.hardening_faults()
    for fault in faults:
        print(f"{path}: {fault}", file=sys.stderr)
    if faults:
        sys.exit(1)
    print(f"{path}: dynamic base, high-entropy VA, NX compatible; no section writable and executable")


if __name__ == "__main__":
    main()
