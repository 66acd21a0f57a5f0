#!/usr/bin/env python3
"""Checks the layers of src/: each file includes headers of its own layer and the layers below it
only (platform <- archive <- common <- update <- main), OS headers and #ifdef _WIN32 appear in the
platform layer alone, and the archive libraries in the archive layer alone. Prints every breach
with the file and the include, and fails when there is one."""

import pathlib
import re
import sys

LAYERS = ["platform", "archive", "common", "update", "main"]
# Headers that only the OS seam may include.
OS_HEADERS = re.compile(
    r"^(windows|winioctl|winbase|winnt|winternl|tlhelp32|aclapi|sddl|shellapi|processthreadsapi|"
    r"unistd|fcntl|dirent|pthread|poll|signal|spawn|sys/.*|linux/.*)\.h$")
# Headers of the libraries that read and check the package's format.
ARCHIVE_HEADERS = re.compile(r"^(zip|zipconf|bzlib|lzma|sodium|isa-l/.*|sodium/.*)\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
WINDOWS_TEST = re.compile(r"^\s*#\s*(ifn?def\s+_WIN32|(el)?if\b.*\b_WIN32\b)")


def layer_of(source, root):
    relative = source.relative_to(root)
    return "main" if len(relative.parts) == 1 else relative.parts[0]


def breaches(root):
    for source in sorted(root.rglob("*")):
        if source.suffix not in (".cpp", ".hpp", ".h"):
            continue
        layer = layer_of(source, root)
        rank = LAYERS.index(layer)
        for number, line in enumerate(source.read_text(encoding="utf-8").splitlines(), 1):
            where = f"{source}:{number}"
            if WINDOWS_TEST.match(line) and layer != "platform":
                yield f"{where}: {line.strip()}: only src/platform/ may test for _WIN32"
            match = INCLUDE.match(line)
            if not match:
                continue
            quote, header = match.groups()
            if quote == '"':
                used = header.split("/")[0] if "/" in header else layer
                if used in LAYERS and LAYERS.index(used) > rank:
                    allowed = ", ".join(LAYERS[:rank + 1])
                    yield (f'{where}: includes "{header}": the {layer} layer may use only '
                           f"{allowed}")
            elif OS_HEADERS.match(header) and layer != "platform":
                yield f"{where}: includes <{header}>: only src/platform/ may include OS headers"
            elif ARCHIVE_HEADERS.match(header) and layer != "archive":
                yield f"{where}: includes <{header}>: only src/archive/ may use the archive libraries"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    found = list(breaches(root))
    for breach in found:
        print(breach, file=sys.stderr)
    if found:
        sys.exit(1)
    print(f"layers of {root}: no breach")


if __name__ == "__main__":
    main()
