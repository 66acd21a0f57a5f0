#!/usr/bin/env python3
"""Times the updater's package extraction against unzip, bsdtar, 7z and Python's zipfile.

Makes two archives with a fixed seed in a scratch folder: a typical upgrade package (many files in
nested folders, part text, part incompressible) and one large single member. Each tool extracts
each archive into a fresh empty folder on the same file system, page cache warm; the table gives
the median wall time, its ratio to bsdtar's, and the peak resident memory.
"""

import argparse
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from dataclasses import dataclass
from pathlib import Path

SEED = 20240601
MIB = 1024 * 1024
FILE_ATTRIBUTES = 0o100644 << 16
FOLDER_ATTRIBUTES = (0o040755 << 16) | 0x10  # 0x10: the MS-DOS folder attribute
TIMESTAMP = (2024, 6, 1, 12, 0, 0)
TEXT_SHARE = 0.6  # of the bytes; the rest are random
REPO = Path(__file__).resolve().parent.parent
APT_PACKAGES = {"/usr/bin/time": "time", "unzip": "unzip", "bsdtar": "libarchive-tools",
                "7z": "p7zip-full"}


@dataclass
class Sizes:
    files: int
    folders: int
    package_bytes: int
    member_bytes: int


FULL = Sizes(files=3000, folders=200, package_bytes=250 * MIB, member_bytes=1024 * MIB)
QUICK = Sizes(files=300, folders=20, package_bytes=25 * MIB, member_bytes=102 * MIB)


class Content:
    """Text-like data (words of a skewed vocabulary, in lines) and random bytes, from one seed."""

    def __init__(self, rng):
        self.rng = rng
        letters = "abcdefghijklmnopqrstuvwxyz"
        vocabulary = ["".join(rng.choices(letters, k=rng.randint(2, 11))) for _ in range(6000)]
        weights = [1 / (rank + 1) for rank in range(len(vocabulary))]
        words = rng.choices(vocabulary, weights=weights, k=800_000)
        lines = [" ".join(words[i:i + 12]) for i in range(0, len(words), 12)]
        # Slices of this pool are as compressible as fresh text: deflate sees only 32 KiB back.
        self.pool = "\n".join(lines).encode()
        self.names = vocabulary

    def text(self, size):
        pieces = []
        while size > 0:
            length = min(size, 256 * 1024)
            start = self.rng.randrange(len(self.pool) - length)
            pieces.append(self.pool[start:start + length])
            size -= length
        return b"".join(pieces)

    def random(self, size):
        return self.rng.randbytes(size)

    def name(self):
        return self.rng.choice(self.names)


def member_info(name, attributes):
    info = zipfile.ZipInfo(name, date_time=TIMESTAMP)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = attributes
    return info


def folder_tree(content, count):
    """`count` nested folder paths below the root (""), each at most five levels deep."""
    folders = [""]
    while len(folders) <= count:
        parent = content.rng.choice(folders)
        if parent.count("/") < 5:
            path = f"{parent}{content.name()}/"
            if path not in folders:
                folders.append(path)
    return folders


def file_sizes(rng, count, total):
    """Log-normal sizes (most files small, a few large) scaled to add up to `total`."""
    drawn = [rng.lognormvariate(0, 1.6) for _ in range(count)]
    scale = total / sum(drawn)
    sizes = [max(1, int(d * scale)) for d in drawn]
    sizes[0] += total - sum(sizes)
    return sizes


def make_package(path, content, sizes):
    folders = folder_tree(content, sizes.folders)
    lengths = file_sizes(content.rng, sizes.files, sizes.package_bytes)
    # Whole files are random until 40 % of the bytes are; the others are text.
    random_files = set()
    random_bytes = 0
    for index in content.rng.sample(range(sizes.files), sizes.files):
        if random_bytes >= (1 - TEXT_SHARE) * sizes.package_bytes:
            break
        random_files.add(index)
        random_bytes += lengths[index]
    with zipfile.ZipFile(path, "w", compresslevel=6) as archive:
        for folder in folders[1:]:
            archive.writestr(member_info(folder, FOLDER_ATTRIBUTES), b"")
        for index, length in enumerate(lengths):
            folder = content.rng.choice(folders)
            name = f"{folder}{content.name()}{index}.{'bin' if index in random_files else 'txt'}"
            data = content.random(length) if index in random_files else content.text(length)
            archive.writestr(member_info(name, FILE_ATTRIBUTES), data)
    return f"{sizes.files} files in {sizes.folders} folders, {sizes.package_bytes / MIB:.0f} MiB"


def make_single_member(path, content, sizes):
    kinds = [content.text] * 3 + [content.random] * 2
    with zipfile.ZipFile(path, "w", compresslevel=6) as archive:
        with archive.open(member_info("server/data.bin", FILE_ATTRIBUTES), "w") as member:
            for start in range(0, sizes.member_bytes, MIB):
                # Three text mebibytes and two random ones in every five, in a shuffled order.
                if start % (5 * MIB) == 0:
                    content.rng.shuffle(kinds)
                make = kinds[start // MIB % 5]
                member.write(make(min(MIB, sizes.member_bytes - start)))
    return f"1 member, {sizes.member_bytes / MIB:.0f} MiB"


@dataclass
class Tool:
    name: str
    command: list  # with "{archive}" and "{destination}" in place

    def argv(self, archive, destination):
        return [part.format(archive=archive, destination=destination) for part in self.command]


def tools(bench_binary):
    extract_all = "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])"
    return [
        Tool("extract_bench", [str(bench_binary), "{archive}", "{destination}"]),
        Tool("unzip", ["unzip", "-q", "-o", "{archive}", "-d", "{destination}"]),
        Tool("bsdtar", ["bsdtar", "-xf", "{archive}", "-C", "{destination}"]),
        Tool("7z", ["7z", "x", "-y", "-o{destination}", "{archive}"]),
        Tool("python zipfile", [sys.executable, "-c", extract_all, "{archive}", "{destination}"]),
    ]


def run_once(tool, archive, destination, report):
    """Extracts into an empty `destination`: the wall seconds and the peak RSS in KiB."""
    destination.mkdir()
    command = ["/usr/bin/time", "-f", "%e %M", "-o", str(report)] + tool.argv(archive,
                                                                              destination)
    # Timed here rather than by %e, which has only 10 ms steps.
    started = time.perf_counter()
    finished = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - started
    if finished.returncode != 0:
        sys.exit(f"{tool.name} failed on {archive}: {finished.stderr.decode(errors='replace')}")
    peak_kib = int(report.read_text().split()[-1])
    return seconds, peak_kib


def tree(folder):
    """Every entry below `folder`: its relative path and its size (None for a folder)."""
    entries = {}
    for root, folders, files in os.walk(folder):
        for name in folders:
            entries[os.path.relpath(os.path.join(root, name), folder)] = None
        for name in files:
            entries[os.path.relpath(os.path.join(root, name), folder)] = os.path.getsize(
                os.path.join(root, name))
    return entries


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        while block := file.read(MIB):
            digest.update(block)
    return digest.hexdigest()


def check_same_tree(ours, reference):
    """Fails unless both folders list the same entries and sizes and a sample hashes the same."""
    listing, expected = tree(ours), tree(reference)
    if listing != expected:
        missing = sorted(set(expected) - set(listing))[:5]
        extra = sorted(set(listing) - set(expected))[:5]
        differing = sorted(p for p in set(listing) & set(expected) if listing[p] != expected[p])
        sys.exit(f"extract_bench's tree differs from bsdtar's: missing {missing}, "
                 f"extra {extra}, sizes differ {differing[:5]}")
    files = sorted(p for p, size in expected.items() if size is not None)
    sample = set(random.Random(SEED).sample(files, min(10, len(files))))
    sample.add(max(files, key=expected.get))
    for path in sample:
        if sha256(ours / path) != sha256(reference / path):
            sys.exit(f"extract_bench's {path} differs from bsdtar's")
    return len(files), len(sample)


def check_extraction(archive, toolset, scratch):
    """Extracts with extract_bench and with bsdtar and compares the two trees."""
    report = scratch / "time.txt"
    trees = {}
    for tool in toolset:
        if tool.name in ("extract_bench", "bsdtar"):
            trees[tool.name] = scratch / f"check-{tool.name}"
            run_once(tool, archive, trees[tool.name], report)
    files, hashed = check_same_tree(trees["extract_bench"], trees["bsdtar"])
    print(f"  extract_bench's tree matches bsdtar's: {files} files, {hashed} hashed")
    for folder in trees.values():
        shutil.rmtree(folder)


def measure(archive, tool, runs, scratch):
    """The tool's median wall time and peak RSS over `runs` runs after an untimed warm-up.

    A tool's runs follow each other: on a virtual machine, the kernel hands a writer that uses
    another write size pages the host has not backed yet, and that cost would fall on whichever
    tool follows another."""
    report = scratch / "time.txt"
    destination = scratch / "out"
    seconds, peaks = [], []
    for run in range(runs + 1):
        wall, peak = run_once(tool, archive, destination, report)
        shutil.rmtree(destination)
        os.sync()
        if run > 0:
            seconds.append(wall)
            peaks.append(peak)
    return statistics.median(seconds), max(peaks)


def print_table(title, results):
    reference = results["bsdtar"][0]
    print(f"\n{title}")
    print(f"{'tool':<16}{'median s':>10}{'vs bsdtar':>11}{'peak RSS MB':>13}")
    for name, (median, peak_kib) in results.items():
        print(f"{name:<16}{median:>10.3f}{median / reference:>10.2f}x{peak_kib / 1024:>13.1f}")


def file_system_of(folder):
    listed = subprocess.run(["df", "--output=fstype", str(folder)], capture_output=True,
                            text=True, check=True)
    return listed.stdout.split()[-1]


def check_tools(bench_binary):
    missing = sorted({package for program, package in APT_PACKAGES.items()
                      if shutil.which(program) is None})
    if missing:
        sys.exit(f"missing programs: apt-get install {' '.join(missing)}")
    if not os.access(bench_binary, os.X_OK):
        sys.exit(f"{bench_binary} not found: cmake --preset native && "
                 "cmake --build --preset native")


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="archives 10x smaller")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per tool (default 5)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--scratch", default=tempfile.gettempdir(),
                        help="where the scratch folder is made (default: the temp folder)")
    parser.add_argument("--bench-binary", type=Path,
                        default=REPO / "build/native/bench/extract_bench",
                        help="the extract_bench program (default: build/native/bench/)")
    return parser.parse_args()


def main():
    args = arguments()
    check_tools(args.bench_binary)
    sizes = QUICK if args.quick else FULL
    toolset = tools(args.bench_binary.resolve())
    scratch = Path(tempfile.mkdtemp(prefix="extract-bench-", dir=args.scratch))
    try:
        print(f"cores: {len(os.sched_getaffinity(0))}, scratch: {scratch} "
              f"({file_system_of(scratch)}), runs: {args.runs}")
        content = Content(random.Random(SEED))
        for label, make in (("typical package", make_package),
                            ("single member", make_single_member)):
            archive = scratch / f"{label.replace(' ', '-')}.zip"
            print(f"making the {label} ...")
            description = make(archive, content, sizes)
            title = f"{label}: {description}, archive {archive.stat().st_size / MIB:.0f} MiB"
            print(f"measuring the {label} ...")
            check_extraction(archive, toolset, scratch)
            results = {tool.name: measure(archive, tool, args.runs, scratch) for tool in toolset}
            print_table(title, results)
            print()
    finally:
        if args.keep:
            print(f"kept {scratch}")
        else:
            shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
