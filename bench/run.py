#!/usr/bin/env python3
"""Times the updater's package extraction against unzip, bsdtar, 7z, Python's zipfile and limits.

Makes seven archives with a fixed seed in a scratch folder: a typical upgrade package (many files
in nested folders, part text, part incompressible), many small files, many tiny files, one large
single member, and the typical package's tree again stored, in bzip2 and in LZMA. Each tool
extracts each archive into a fresh empty folder on the same file system, page cache warm. Beside
the peers, limits are timed: copying the extracted tree with `cp -r` (writing alone, on one
thread), creating the same files over one process per core (on the many tiny files), and decoding
every member to nothing on one core and on all cores (decoding alone). Each table gives the median
wall time, its ratio to bsdtar's and to the larger limit, and the peak resident memory. Then whole
runs of the program, built without and with a package key: the intake of each, the keyed run's
signature check beside BLAKE2b-512 alone, and the peak memory of legacy signatures at and far
above their bound. Then the peak memory of unpacking archives of deep names with 1 and 8 workers;
the targets follow.
"""

import argparse
import hashlib
import os
import random
import re
import resource
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

from swap_window import PACKAGE_FOLDER, STOP, timestamp, upgrade

SEED = 20240601
MIB = 1024 * 1024
KIB = 1024
FILE_ATTRIBUTES = 0o100644 << 16
FOLDER_ATTRIBUTES = (0o040755 << 16) | 0x10  # 0x10: the MS-DOS folder attribute
TIMESTAMP = (2024, 6, 1, 12, 0, 0)
TEXT_SHARE = 0.6  # of the bytes; the rest are random
CORES = len(os.sched_getaffinity(0))
REPO = Path(__file__).resolve().parent.parent
APT_PACKAGES = {"/usr/bin/time": "time", "unzip": "unzip", "bsdtar": "libarchive-tools",
                "7z": "p7zip-full", "cp": "coreutils", "minisign": "minisign"}
METHOD_NAMES = {zipfile.ZIP_STORED: "stored", zipfile.ZIP_DEFLATED: "deflate",
                zipfile.ZIP_BZIP2: "bzip2", zipfile.ZIP_LZMA: "LZMA"}


@dataclass
class Sizes:
    files: int
    folders: int
    package_bytes: int
    small_files: int
    small_folders: int
    member_bytes: int
    tiny_files: int
    tiny_folders: int
    deep_members: int  # of the archive of names 2,000 folders deep


FULL = Sizes(files=3000, folders=200, package_bytes=250 * MIB, small_files=30_000,
             small_folders=1000, member_bytes=1024 * MIB, tiny_files=200_000, tiny_folders=2000,
             deep_members=300)
QUICK = Sizes(files=300, folders=20, package_bytes=25 * MIB, small_files=3000, small_folders=100,
              member_bytes=102 * MIB, tiny_files=20_000, tiny_folders=200, deep_members=30)
# Enough to show that the benchmark still runs; its figures mean nothing.
SMOKE = Sizes(files=30, folders=4, package_bytes=2 * MIB, small_files=100, small_folders=5,
              member_bytes=2 * MIB, tiny_files=200, tiny_folders=5, deep_members=3)
TINY_FILE_BYTES = (1, 249)  # 125 bytes on average: 25 MB in 200,000 files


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


# Trees to pack: lists of (member name, external attributes, contents), folders ending in "/".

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


def mixed_tree(content, folder_count, lengths):
    """Files of the given lengths in nested folders, whole files random until 40 % of the bytes
    are, the others text."""
    folders = folder_tree(content, folder_count)
    total = sum(lengths)
    random_files = set()
    random_bytes = 0
    for index in content.rng.sample(range(len(lengths)), len(lengths)):
        if random_bytes >= (1 - TEXT_SHARE) * total:
            break
        random_files.add(index)
        random_bytes += lengths[index]
    members = [(folder, FOLDER_ATTRIBUTES, b"") for folder in folders[1:]]
    for index, length in enumerate(lengths):
        folder = content.rng.choice(folders)
        is_random = index in random_files
        name = f"{folder}{content.name()}{index}.{'bin' if is_random else 'txt'}"
        data = content.random(length) if is_random else content.text(length)
        members.append((name, FILE_ATTRIBUTES, data))
    return members


def typical_tree(content, sizes):
    return mixed_tree(content, sizes.folders,
                      file_sizes(content.rng, sizes.files, sizes.package_bytes))


def small_files_tree(content, sizes):
    return mixed_tree(content, sizes.small_folders,
                      [content.rng.randint(1 * KIB, 8 * KIB) for _ in range(sizes.small_files)])


def tiny_files_tree(content, sizes):
    return mixed_tree(content, sizes.tiny_folders,
                      [content.rng.randint(*TINY_FILE_BYTES) for _ in range(sizes.tiny_files)])


def deep_names_trees(sizes):
    """Four members whose names are the longest a ZIP name can be, 32,767 folders deep, and many
    members 2,000 folders deep: each member below a folder chain of its own."""
    longest = [(f"{i}" + "/a" * 32766 + "/f", FILE_ATTRIBUTES, b"deep\n") for i in range(4)]
    deep = [(f"{i:03d}" + "/a" * 1999 + "/f", FILE_ATTRIBUTES, b"deep\n")
            for i in range(sizes.deep_members)]
    return [("4 members, names 64 KiB deep", longest),
            (f"{len(deep)} members, 2,000 folders deep", deep)]


def single_member_tree(content, sizes):
    kinds = [content.text] * 3 + [content.random] * 2
    pieces = []
    for start in range(0, sizes.member_bytes, MIB):
        # Three text mebibytes and two random ones in every five, in a shuffled order.
        if start % (5 * MIB) == 0:
            content.rng.shuffle(kinds)
        make = kinds[start // MIB % 5]
        pieces.append(make(min(MIB, sizes.member_bytes - start)))
    return [("server/data.bin", FILE_ATTRIBUTES, b"".join(pieces))]


def describe(members):
    files = [data for name, _, data in members if not name.endswith("/")]
    folders = len(members) - len(files)
    size = sum(len(data) for data in files)
    shown = f"{size / MIB:.0f} MiB" if size >= 10 * MIB else f"{size / MIB:.1f} MiB"
    return (f"{len(files)} files in {folders} folders, {shown}" if folders
            else f"{len(files)} member, {shown}")


# Packing. Python's zipfile compresses on one core; LZMA alone would take minutes, so each
# archive's members are packed in parts on all cores and the parts joined.

def write_part(path, members, method):
    with zipfile.ZipFile(path, "w", compression=method, compresslevel=6) as archive:
        for name, attributes, data in members:
            info = zipfile.ZipInfo(name, date_time=TIMESTAMP)
            info.compress_type = method
            info.external_attr = attributes
            archive.writestr(info, data)


def split(members, count):
    """`members` in at most `count` runs, in order, of about the same size each."""
    total = sum(len(data) for _, _, data in members) or 1
    runs = [[] for _ in range(count)]
    done = 0
    for member in members:
        runs[min(count - 1, done * count // total)].append(member)
        done += len(member[2])
    return [run for run in runs if run]


def join_parts(path, parts):
    """One archive of the parts' member records, copied as they are, in order.

    zipfile has no call that adds an already compressed member, so the records go straight to
    its file and into its list of members, from which close() writes the central directory."""
    with zipfile.ZipFile(path, "w") as whole:
        for part in parts:
            with zipfile.ZipFile(part) as source, open(part, "rb") as raw:
                members = source.infolist()
                ends = [info.header_offset for info in members[1:]] + [source.start_dir]
                for info, end in zip(members, ends):
                    raw.seek(info.header_offset)
                    record = raw.read(end - info.header_offset)
                    info.header_offset = whole.fp.tell()
                    whole.fp.write(record)
                    whole.filelist.append(info)
                    whole.NameToInfo[info.filename] = info
            part.unlink()
        whole.start_dir = whole.fp.tell()


TINY = "many tiny files"
DEEP_NAMES = "deep names"
PACKAGE_LABELS = ["typical package", "many small files", TINY, "single member",
                  "typical tree, stored", "typical tree, bzip2", "typical tree, LZMA"]


@dataclass
class Package:
    label: str
    members: list
    method: int
    toolset: tuple = None  # the names of the tools run on it; None: every tool but CREATE_ALL
    archive: Path = None
    manifest: Path = None  # the members for create_limit, when it runs on the package


def runs_on(tool, package):
    return tool.name in package.toolset if package.toolset else tool.name != CREATE_ALL


def make_archives(packages, scratch):
    """Writes each package's archive into `scratch`, its parts packed on every core."""
    with ProcessPoolExecutor(max_workers=CORES) as pool:
        jobs = []
        for package in packages:
            package.archive = scratch / f"{package.label.replace(' ', '-')}.zip"
            runs = split(package.members, CORES)
            parts = [scratch / f"{package.archive.stem}.part{i}" for i in range(len(runs))]
            packed = [pool.submit(write_part, part, run, package.method)
                      for part, run in zip(parts, runs)]
            jobs.append((package, parts, packed))
        for package, parts, packed in jobs:
            for part in packed:
                part.result()
            join_parts(package.archive, parts)


# Tools.

@dataclass
class Tool:
    name: str
    # with "{archive}", "{destination}", "{tree}" (the checked tree) and "{manifest}" in place
    command: list
    peer: bool = True  # an extractor other than ours, which may not know every method
    # The intake makes its extraction folder, and refuses one that stands already.
    makes_destination: bool = False

    def argv(self, package, destination, tree):
        return [part.format(archive=package.archive, destination=destination, tree=tree,
                            manifest=package.manifest) for part in self.command]


OURS = "extract_bench"
OURS_SEQUENTIAL = "extract_bench -w1"
# The same with a package key: the archive's signature checked first, as a build with keys does.
OURS_SIGNED = "extract_bench +key"
OURS_SEQUENTIAL_SIGNED = "extract_bench -w1 +key"
BSDTAR = "bsdtar -xf"
SEVEN_ZIP = "7z x"
PYTHON = "python zipfile"
COPY_LIMIT = "limit: cp -r"
CREATE_ALL = f"limit: create {CORES}"
INFLATE_ONE = "limit: decode 1"
INFLATE_ALL = f"limit: decode {CORES}"
LIMITS = (COPY_LIMIT, CREATE_ALL, INFLATE_ONE, INFLATE_ALL)
# unzip, 7z and Python's zipfile take as long as bsdtar or longer on 200,000 files (13 to 18 s
# in one try), and no target reads them there.
TINY_FILES_TOOLS = (OURS, OURS_SEQUENTIAL, BSDTAR, COPY_LIMIT, CREATE_ALL, INFLATE_ONE,
                    INFLATE_ALL)
SLOW_RUN = 2  # seconds
SLOW_RUNS = 3
DEEP_NAMES_WORKERS = (1, 8)
# What the keyed build accepts, and the fields that the signatures' trusted comments carry for it.
PRODUCT = "bench"
CHANNEL = "bench"
# The updater's legacyPackageLimit (src/archive/package_signature.hpp).
LEGACY_LIMIT = 32 * MIB
HUGE_SPARSE_PACKAGE = 8 * 1024 * MIB
MEMORY_TARGET_MB = 64
INSTALLATION_LINE = "系统安装路径为"  # the line before discovery, the check and the unpacking
PASSED_LINE = "升级包签名校验通过："
# The deep names took 4.2 GB with 8 workers; a run that needs more than this fails instead of
# taking a shared machine's memory.
DEEP_NAMES_ADDRESS_SPACE = 6 * 1024 * MIB


def tools(bench_dir, key):
    """`key`: the base64 line of the public key whose secret key signs the archives."""
    extract_all = "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])"
    ours = str(bench_dir / "extract_bench")
    inflate = str(bench_dir / "inflate_limit")
    create = str(bench_dir / "create_limit")
    return [
        Tool(OURS, [ours, "{archive}", "{destination}"], peer=False, makes_destination=True),
        Tool(OURS_SEQUENTIAL, [ours, "--workers", "1", "{archive}", "{destination}"], peer=False,
             makes_destination=True),
        Tool(OURS_SIGNED, [ours, "--key", key, "{archive}", "{destination}"], peer=False,
             makes_destination=True),
        Tool(OURS_SEQUENTIAL_SIGNED, [ours, "--workers", "1", "--key", key, "{archive}",
                                      "{destination}"], peer=False, makes_destination=True),
        Tool("unzip -q", ["unzip", "-q", "-o", "{archive}", "-d", "{destination}"]),
        Tool(BSDTAR, ["bsdtar", "-xf", "{archive}", "-C", "{destination}"]),
        Tool(SEVEN_ZIP, ["7z", "x", "-y", "-o{destination}", "{archive}"]),
        Tool(PYTHON, [sys.executable, "-c", extract_all, "{archive}", "{destination}"]),
        Tool(COPY_LIMIT, ["cp", "-r", "{tree}/.", "{destination}"], peer=False),
        Tool(CREATE_ALL, [create, "{manifest}", "{destination}", str(CORES)], peer=False),
        Tool(INFLATE_ONE, [inflate, "{archive}", "1"], peer=False),
        Tool(INFLATE_ALL, [inflate, "{archive}", str(CORES)], peer=False),
    ]


@dataclass
class Outcome:
    seconds: float
    peak_kib: int
    failure: str = None  # the first line of the tool's error output, when it failed


def run_once(tool, package, destination, tree, report, address_space=None):
    """Runs the tool into an empty `destination`, made here unless the tool makes it;
    `address_space` bounds its virtual memory, in bytes."""
    if not tool.makes_destination:
        destination.mkdir()
    command = ["/usr/bin/time", "-f", "%M", "-o", str(report)] + tool.argv(package, destination,
                                                                          tree)

    def bounded():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    # Timed here rather than by %e, which has only 10 ms steps.
    started = time.perf_counter()
    finished = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              preexec_fn=bounded if address_space else None)
    seconds = time.perf_counter() - started
    # The peak RSS in KiB ends the report, after a note such as "Command exited with non-zero
    # status 1" when the tool failed.
    outcome = Outcome(seconds, int(report.read_text().split()[-1]))
    if finished.returncode != 0:
        lines = finished.stderr.decode(errors="replace").strip().splitlines()
        outcome.failure = lines[0] if lines else f"exit status {finished.returncode}"
    return outcome


def remove_tree(folder):
    """Removes `folder`, its top-level entries on every core: on ext4 mounted with `discard`,
    200,000 files that the journal has committed take 25 s to remove on one. A tool that makes
    its destination may have failed before it did."""
    if not folder.exists():
        return
    with ThreadPoolExecutor(max_workers=CORES) as pool:
        list(pool.map(lambda entry: subprocess.run(["rm", "-rf", str(entry)], check=True),
                      folder.iterdir()))
    folder.rmdir()


@dataclass
class Figures:
    median: float
    peak_mib: float


def measure(tool, package, tree, runs, scratch):
    """The tool's median wall time and highest peak RSS over `runs` runs; None when a peer fails
    on the archive.

    A first run under a second is a warm-up, left out: it pays for what later runs find ready
    (on a virtual machine, the kernel hands a writer that uses another write size pages the host
    has not backed yet). A longer first run counts; the median leaves out one slow run anyway.
    For the same reason a tool's runs follow each other rather than taking turns with others.
    A tool whose runs take longer than SLOW_RUN stops after SLOW_RUNS of them, which keeps the
    whole benchmark to minutes."""
    report = scratch / "time.txt"
    destination = scratch / "out"
    seconds, peaks = [], []
    while len(seconds) < runs and not (
            len(seconds) >= SLOW_RUNS and statistics.median(seconds) > SLOW_RUN):
        outcome = run_once(tool, package, destination, tree, report)
        # Removed at once, before the sync: files that the journal hasn't committed go fast.
        remove_tree(destination)
        os.sync()
        if outcome.failure:
            if tool.peer:
                print(f"  {tool.name} fails on {package.archive.name}: {outcome.failure}")
                return None
            sys.exit(f"{tool.name} failed on {package.archive}: {outcome.failure}")
        is_warm_up = not peaks and outcome.seconds < 1
        peaks.append(outcome.peak_kib)
        if not is_warm_up:
            seconds.append(outcome.seconds)
    return Figures(statistics.median(seconds), max(peaks) / 1024)


# The tree check.

def listing(folder):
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


def check_same_tree(ours, reference, reference_name):
    """Fails unless both folders list the same entries and sizes and a sample hashes the same."""
    found, expected = listing(ours), listing(reference)
    if found != expected:
        missing = sorted(set(expected) - set(found))[:5]
        extra = sorted(set(found) - set(expected))[:5]
        differing = sorted(p for p in set(found) & set(expected) if found[p] != expected[p])
        sys.exit(f"extract_bench's tree differs from {reference_name}'s: missing {missing}, "
                 f"extra {extra}, sizes differ {differing[:5]}")
    files = sorted(p for p, size in expected.items() if size is not None)
    sample = set(random.Random(SEED).sample(files, min(10, len(files))))
    sample.add(max(files, key=expected.get))
    for path in sample:
        if sha256(ours / path) != sha256(reference / path):
            sys.exit(f"extract_bench's {path} differs from {reference_name}'s")
    return len(files), len(sample)


def reference_tree(package, toolset, scratch):
    """bsdtar's tree of the archive, or Python zipfile's where bsdtar fails on it, checked
    against extract_bench's, which is removed."""
    report = scratch / "time.txt"
    by_name = {tool.name: tool for tool in toolset}
    ours = scratch / "check-ours"
    outcome = run_once(by_name[OURS], package, ours, None, report)
    if outcome.failure:
        sys.exit(f"{OURS} failed on {package.archive}: {outcome.failure}")
    for name in (BSDTAR, PYTHON):
        reference = scratch / "check-reference"
        outcome = run_once(by_name[name], package, reference, None, report)
        if not outcome.failure:
            break
        print(f"  {name} fails on {package.archive.name}: {outcome.failure}")
        remove_tree(reference)
    else:
        sys.exit(f"no extractor to check {OURS}'s tree of {package.archive} against")
    files, hashed = check_same_tree(ours, reference, name.split()[0])
    print(f"  extract_bench's tree matches {name.split()[0]}'s: {files} files, {hashed} hashed")
    remove_tree(ours)
    return reference


def write_manifest(package, path):
    """The package's members as create_limit reads them: the folders parents first, then the files
    sorted by path."""
    with open(path, "wb") as manifest:
        for name, _, _ in package.members:
            if name.endswith("/"):
                encoded = name.rstrip("/").encode()
                manifest.write(b"D" + struct.pack("<IQ", len(encoded), 0) + encoded)
        for name, _, data in sorted(m for m in package.members if not m[0].endswith("/")):
            encoded = name.encode()
            manifest.write(b"F" + struct.pack("<IQ", len(encoded), len(data)) + encoded + data)
    package.manifest = path


def measure_deep_names(package, bench_dir, scratch):
    """One run of extract_bench for each worker count of DEEP_NAMES_WORKERS: {workers: Outcome}.
    Memory is what is measured; the longest names can't be made on the file system, so those
    runs fail once they come to make their folders."""
    report = scratch / "time.txt"
    destination = scratch / "out"
    outcomes = {}
    for workers in DEEP_NAMES_WORKERS:
        tool = Tool(f"extract_bench -w{workers}", [str(bench_dir / "extract_bench"), "--workers",
                                                   str(workers), "{archive}", "{destination}"],
                    makes_destination=True)
        outcomes[workers] = run_once(tool, package, destination, None, report,
                                     address_space=DEEP_NAMES_ADDRESS_SPACE)
        remove_tree(destination)
        os.sync()
    return outcomes


# Whole runs of the program, natively, each in a fresh folder (so that each is an installation's
# first run), with stand-ins for taskkill and sc.

def keyed_build(folder):
    """The native program built in `folder` with a package key, made there once and kept, so that
    later runs rebuild only what changed: the program, the secret key file and the public key's
    base64 line."""
    folder.mkdir(parents=True, exist_ok=True)
    public, secret = folder / "bench.pub", folder / "bench.key"
    if not secret.exists():
        subprocess.run(["minisign", "-G", "-W", "-p", str(public), "-s", str(secret)], check=True,
                       stdout=subprocess.DEVNULL)
    key = public.read_text().splitlines()[1]
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(folder), "-G", "Ninja",
                    "-DBUILD_TESTING=OFF", f"-DUPDATE_PACKAGE_KEYS={key}",
                    f"-DUPDATE_PACKAGE_PRODUCT={PRODUCT}", f"-DUPDATE_PACKAGE_CHANNEL={CHANNEL}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(folder), "--target", "update"], check=True,
                   stdout=subprocess.DEVNULL)
    return folder / "update", secret, key


def sign(archive, secret_key, *options):
    """`archive`.minisig, with a trusted comment that the keyed build accepts."""
    comment = f"product={PRODUCT} channel={CHANNEL} version=1.0 {archive.name}"
    subprocess.run(["minisign", "-S", *options, "-s", str(secret_key), "-m", str(archive), "-t",
                    comment], check=True, stdout=subprocess.DEVNULL)


@dataclass
class WholeRun:
    lines: list  # the update log's messages
    seconds: dict  # from the installation path's line to the first line starting with each key
    peak_kib: int  # the run's peak RSS, as /usr/bin/time's %M gives it


def message(line):
    return line.split(" - [INFO] ", 1)[1]


def whole_run(program, archive, scratch, ends):
    """One run of `program` on an installation of one file, with `archive` and its signature in
    the package folder (linked: the run removes the package folder once it completes); `ends`:
    the messages whose times from the installation path's line it gives."""
    folder = scratch / "run"
    (folder / "srv").mkdir(parents=True)
    (folder / "srv" / "server.dll").write_bytes(b"old version")
    (folder / PACKAGE_FOLDER).mkdir()
    for source in (archive, archive.with_name(archive.name + ".minisig")):
        os.link(source, folder / PACKAGE_FOLDER / source.name)
    report = scratch / "time.txt"
    lines = upgrade(str(program), folder, wrapper=["/usr/bin/time", "-f", "%M", "-o", str(report)])
    remove_tree(folder)
    os.sync()
    start = next(timestamp(line) for line in lines if message(line).startswith(INSTALLATION_LINE))
    seconds = {}
    for end in ends:
        reached = [timestamp(line) for line in lines if message(line).startswith(end)]
        if not reached:
            sys.exit(f"{program}'s run on {archive.name} has no line {end!r}; it ended with "
                     f"{message(lines[-1])!r}")
        seconds[end] = (reached[0] - start).total_seconds()
    return WholeRun([message(line) for line in lines], seconds, int(report.read_text()))


def blake2b_seconds(bench_dir, archive):
    hashed = subprocess.run([str(bench_dir / "blake2b_rate"), str(archive)], check=True,
                            capture_output=True, text=True)
    return float(hashed.stdout)


@dataclass
class KeyedFigures:
    hash: float  # BLAKE2b-512 of the archive in memory, one thread
    check: float  # the keyed run's signature check
    unkeyed: float  # the unkeyed run's intake
    keyed: float  # the keyed run's intake


def measure_keyed(programs, package, bench_dir, runs, scratch):
    """Medians over `runs` of the hash alone and of whole runs of the unkeyed and the keyed
    program, in turn."""
    unkeyed, keyed = programs
    hashes, checks, plain, signed = [], [], [], []
    for _ in range(runs):
        hashes.append(blake2b_seconds(bench_dir, package.archive))
        plain.append(whole_run(unkeyed, package.archive, scratch, [STOP]).seconds[STOP])
        run = whole_run(keyed, package.archive, scratch, [PASSED_LINE, STOP])
        checks.append(run.seconds[PASSED_LINE])
        signed.append(run.seconds[STOP])
    return KeyedFigures(*(statistics.median(figures) for figures in (hashes, checks, plain, signed)))


def zip_of_size(path, size, rng):
    """A ZIP archive of exactly `size` bytes, one stored member of random bytes."""
    member = [("data.bin", FILE_ATTRIBUTES, rng.randbytes(size))]
    write_part(path, member, zipfile.ZIP_STORED)
    overhead = path.stat().st_size - size
    write_part(path, [(member[0][0], FILE_ATTRIBUTES, member[0][2][:size - overhead])],
               zipfile.ZIP_STORED)


def measure_legacy(program, secret_key, scratch):
    """Whole runs of the keyed program with a legacy signature: beside a package of exactly its
    bound, and, forged (made over the archive before it was made sparse), beside a sparse package
    of HUGE_SPARSE_PACKAGE bytes: {label: WholeRun}."""
    at_bound = scratch / "legacy-bound" / "pkg.zip"
    huge = scratch / "legacy-huge" / "pkg.zip"
    for archive in (at_bound, huge):
        archive.parent.mkdir()
    zip_of_size(at_bound, LEGACY_LIMIT, random.Random(SEED))
    write_part(huge, [("data.bin", FILE_ATTRIBUTES, b"small")], zipfile.ZIP_STORED)
    for archive in (at_bound, huge):
        sign(archive, secret_key, "-l")
    os.truncate(huge, HUGE_SPARSE_PACKAGE)
    return {f"{LEGACY_LIMIT // MIB} MiB, at the bound": whole_run(program, at_bound, scratch, []),
            f"{HUGE_SPARSE_PACKAGE // (1024 * MIB)} GiB sparse, forged":
                whole_run(program, huge, scratch, [])}


# The report.

def limit_of(results):
    """The larger of writing (in parallel where the parallel-creation limit was measured, else
    on one thread) and decoding on every core."""
    writing = results.get(CREATE_ALL) or results[COPY_LIMIT]
    return max(writing.median, results[INFLATE_ALL].median)


def print_table(title, results):
    reference = results[BSDTAR]
    limit = limit_of(results)
    print(f"\n{title}")
    print(f"{'tool':<23}{'median s':>10}{'vs bsdtar':>11}{'vs limit':>10}{'peak MB':>9}")
    for name, figures in results.items():
        if figures is None:
            print(f"{name:<23}{'fails':>10}")
            continue
        versus_bsdtar = f"{figures.median / reference.median:.2f}x" if reference else ""
        versus_limit = "" if name in LIMITS else f"{figures.median / limit:.2f}x"
        print(f"{name:<23}{figures.median:>10.3f}{versus_bsdtar:>11}{versus_limit:>10}"
              f"{figures.peak_mib:>9.1f}")


def print_signature_costs(measured, packages):
    """What the signature check adds to the intake of each package measured."""
    print("\nthe signature check (a build with package keys)")
    print(f"{'package':<24}{'archive MiB':>12}{'workers':>8}{'without s':>10}{'with s':>8}"
          f"{'check s':>8}{'ratio':>7}{'MB/s':>7}")
    for package in packages:
        results = measured[package.label]
        label = package.label
        for workers, plain, signed in (("all", OURS, OURS_SIGNED),
                                       ("1", OURS_SEQUENTIAL, OURS_SEQUENTIAL_SIGNED)):
            if results.get(plain) is None or results.get(signed) is None:
                continue
            size = package.archive.stat().st_size
            cost = results[signed].median - results[plain].median
            print(f"{label:<24}{size / MIB:>12.0f}{workers:>8}{results[plain].median:>10.3f}"
                  f"{results[signed].median:>8.3f}{cost:>8.3f}"
                  f"{results[signed].median / results[plain].median:>6.2f}x"
                  f"{size / 1e6 / cost if cost > 0 else float('inf'):>7.0f}")


def print_keyed_runs(keyed_figures, packages):
    """The keyed run's check beside BLAKE2b-512 alone, and the keyed intake beside the unkeyed."""
    print("\nthe signature check beside BLAKE2b-512 alone (libsodium's crypto_generichash, one "
          "thread, the archive in memory)")
    print(f"{'package':<24}{'archive MiB':>12}{'hash s':>8}{'MB/s':>7}{'check s':>9}{'MB/s':>7}"
          f"{'check / hash':>14}")
    for package in packages:
        if package.label not in keyed_figures:
            continue
        figures = keyed_figures[package.label]
        megabytes = package.archive.stat().st_size / 1e6
        print(f"{package.label:<24}{megabytes * 1e6 / MIB:>12.0f}{figures.hash:>8.3f}"
              f"{megabytes / figures.hash:>7.0f}{figures.check:>9.3f}"
              f"{megabytes / figures.check:>7.0f}{figures.check / figures.hash:>13.2f}x")
    print(f"\nthe intake of whole runs, without and with a package key (from \"{INSTALLATION_LINE}\" "
          f"to \"{STOP}\")")
    print(f"{'package':<24}{'archive MiB':>12}{'unkeyed s':>10}{'keyed s':>9}{'keyed / unkeyed':>17}")
    for package in packages:
        if package.label not in keyed_figures:
            continue
        figures = keyed_figures[package.label]
        print(f"{package.label:<24}{package.archive.stat().st_size / MIB:>12.0f}"
              f"{figures.unkeyed:>10.3f}{figures.keyed:>9.3f}"
              f"{figures.keyed / figures.unkeyed:>16.2f}x")


def print_legacy(legacy):
    # Measured by /usr/bin/time, whose own few pages are all that the child holds before its exec:
    # a child of this script would start its ru_maxrss at this script's RSS, which Linux carries
    # over the exec.
    print("\nlegacy signatures, one whole run of the keyed program each; peak MB: the run's peak "
          "RSS (/usr/bin/time's %M),\nanonymous and file-backed pages together, so its peak "
          "anonymous memory is at most that")
    print(f"{'package':<28}{'peak MB':>8}  {'under ' + str(MEMORY_TARGET_MB) + ' MB':<13}ending")
    for label, run in legacy.items():
        peak = run.peak_kib / 1024
        print(f"{label:<28}{peak:>8.1f}  {'yes' if peak < MEMORY_TARGET_MB else 'no':<13}"
              f"{run.lines[-1]}")
        if not any(line.startswith(PASSED_LINE) for line in run.lines):
            print(f"{'':<28}refused: {shortened(run.lines[-2])}")


def shortened(failure):
    """The failure's text with each long quoted path cut to its first characters."""
    return re.sub(r'"([^"]{24})[^"]{16,}"', r'"\1..."', failure)


def print_deep_names(measured):
    print(f"\ndeep names (deflate), one run each, at most "
          f"{DEEP_NAMES_ADDRESS_SPACE / 1024 / MIB:.0f} GiB of address space")
    print(f"{'archive':<34}{'workers':>8}{'seconds':>9}{'peak MB':>9}  outcome")
    for label, outcomes in measured.items():
        for workers, outcome in outcomes.items():
            print(f"{label:<34}{workers:>8}{outcome.seconds:>9.3f}"
                  f"{outcome.peak_kib / 1024:>9.1f}  "
                  f"{'fails: ' + shortened(outcome.failure) if outcome.failure else 'ok'}")


def target_readings(measured, deep_names, legacy):
    """(package, what is compared, its value or None, the target, met) for every target of the
    packages measured, from this run's figures; the value is None when a tool it needs fails on
    the package."""
    readings = []

    def ratio(package, numerator, denominator):
        results = measured[package]
        if results[numerator] is None or results[denominator] is None:
            return None
        return results[numerator].median / results[denominator].median

    def reading(package, compared, value, at_least=None, at_most=None):
        if at_least is not None:
            target, met = f">= {at_least}", value is not None and value >= at_least
        else:
            target, met = f"<= {at_most}", value is not None and value <= at_most
        readings.append((package, compared, value, target, met))

    if "typical package" in measured:
        typical = measured["typical package"]
        reading("typical package", "bsdtar / ours", ratio("typical package", BSDTAR, OURS),
                at_least=3)
        reading("typical package", "ours with a key / ours",
                ratio("typical package", OURS_SIGNED, OURS), at_most=1.1)
        reading("typical package", "ours / larger limit",
                typical[OURS].median / limit_of(typical), at_most=1.5)
    if "many small files" in measured:
        reading("many small files", "bsdtar / ours", ratio("many small files", BSDTAR, OURS),
                at_least=2)
    if TINY in measured:
        reading(TINY, "ours / parallel-creation limit", ratio(TINY, OURS, CREATE_ALL),
                at_most=1.3)
        reading(TINY, "bsdtar / ours", ratio(TINY, BSDTAR, OURS), at_least=5)
        reading(TINY, "our peak MB", measured[TINY][OURS].peak_mib, at_most=64)
        reading(TINY, "ours, 1 worker / cp -r", ratio(TINY, OURS_SEQUENTIAL, COPY_LIMIT),
                at_most=1.2)
    for package in ("typical tree, bzip2", "typical tree, LZMA"):
        if package in measured:
            reading(package, "7z / ours", ratio(package, SEVEN_ZIP, OURS), at_least=3)
    if "single member" in measured:
        reading("single member", "ours / bsdtar", ratio("single member", OURS, BSDTAR),
                at_most=1)
        reading("single member", "our peak MB", measured["single member"][OURS].peak_mib,
                at_most=64)
    for package in measured:
        reading(package, "ours, 1 worker / bsdtar", ratio(package, OURS_SEQUENTIAL, BSDTAR),
                at_most=1.2)
    for label, outcomes in deep_names.items():
        for workers, outcome in outcomes.items():
            reading(label, f"our peak MB, {workers} worker{'s' if workers > 1 else ''}",
                    outcome.peak_kib / 1024, at_most=64)
    for label, run in legacy.items():
        reading(f"legacy signature, {label}", "peak MB of the run", run.peak_kib / 1024,
                at_most=MEMORY_TARGET_MB)
    return readings


def print_targets(readings, smoke):
    print("\ntargets" + (" (archives of a few files: these readings mean nothing)" if smoke else ""))
    for package, compared, value, target, met in readings:
        if value is None:
            print(f"n/a   {package}: {compared}: a tool it needs fails on this package")
        else:
            print(f"{'pass' if met else 'FAIL'}  {package}: {compared} {value:.2f}, "
                  f"target {target}")


def file_system_of(folder):
    listed = subprocess.run(["df", "--output=fstype", str(folder)], capture_output=True,
                            text=True, check=True)
    return listed.stdout.split()[-1]


def check_tools(bench_dir):
    missing = sorted({package for program, package in APT_PACKAGES.items()
                      if shutil.which(program) is None})
    if missing:
        sys.exit(f"missing programs: apt-get install {' '.join(missing)}")
    for program in ("extract_bench", "inflate_limit", "create_limit", "blake2b_rate",
                    "../update"):
        if not os.access(bench_dir / program, os.X_OK):
            sys.exit(f"{bench_dir / program} not found: cmake --preset native && "
                     "cmake --build --preset native")


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="archives 10x smaller")
    parser.add_argument("--smoke", action="store_true",
                        help="archives of a few files, to show that the benchmark runs")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per tool (default 5)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--scratch", default=tempfile.gettempdir(),
                        help="where the scratch folder is made (default: the temp folder)")
    parser.add_argument("--bench-dir", type=Path, default=REPO / "build/native/bench",
                        help="the folder of extract_bench, inflate_limit, create_limit and "
                             "blake2b_rate, in the build folder of the program without keys "
                             "(default: build/native/bench)")
    parser.add_argument("--keyed-build", type=Path, default=REPO / "build/bench-keyed",
                        help="where the program is built with a package key of the benchmark's "
                             "own (default: build/bench-keyed)")
    parser.add_argument("--package", action="append", choices=PACKAGE_LABELS + [DEEP_NAMES],
                        help="measure only this package (repeatable; default: all)")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs takes a count of at least 1")
    return args


def packages(sizes):
    # The trees are drawn in this order so that each keeps its contents when another is added.
    content = Content(random.Random(SEED))
    typical = typical_tree(content, sizes)
    single = single_member_tree(content, sizes)
    small = small_files_tree(content, sizes)
    tiny = tiny_files_tree(content, sizes)
    made = [
        Package("typical package", typical, zipfile.ZIP_DEFLATED),
        Package("many small files", small, zipfile.ZIP_DEFLATED),
        Package(TINY, tiny, zipfile.ZIP_DEFLATED, toolset=TINY_FILES_TOOLS),
        Package("single member", single, zipfile.ZIP_DEFLATED),
        Package("typical tree, stored", typical, zipfile.ZIP_STORED),
        Package("typical tree, bzip2", typical, zipfile.ZIP_BZIP2),
        Package("typical tree, LZMA", typical, zipfile.ZIP_LZMA),
    ]
    assert [package.label for package in made] == PACKAGE_LABELS
    return made


def main():
    started = time.monotonic()
    args = arguments()
    bench_dir = args.bench_dir.resolve()
    check_tools(bench_dir)
    chosen = args.package or PACKAGE_LABELS + [DEEP_NAMES]
    scratch = Path(tempfile.mkdtemp(prefix="extract-bench-", dir=args.scratch))
    try:
        print(f"building the program with a package key in {args.keyed_build} ...")
        keyed, secret_key, key = keyed_build(args.keyed_build.resolve())
        toolset = tools(bench_dir, key)
        print(f"cores: {CORES}, scratch: {scratch} ({file_system_of(scratch)}), "
              f"runs: {args.runs}")
        print("making the archives ...")
        sizes = SMOKE if args.smoke else QUICK if args.quick else FULL
        made = [package for package in packages(sizes) if package.label in chosen]
        deep = [Package(label, members, zipfile.ZIP_DEFLATED)
                for label, members in deep_names_trees(sizes)] if DEEP_NAMES in chosen else []
        make_archives(made + deep, scratch)
        for package in made:
            sign(package.archive, secret_key)
        for package in made:
            if package.toolset and CREATE_ALL in package.toolset:
                write_manifest(package, scratch / f"{package.archive.stem}.manifest")
        print(f"  made in {time.monotonic() - started:.0f} s")
        measured = {}
        for package in made:
            print(f"measuring the {package.label} ...")
            tree = reference_tree(package, toolset, scratch)
            results = {tool.name: measure(tool, package, tree, args.runs, scratch)
                       for tool in toolset if runs_on(tool, package)}
            remove_tree(tree)
            measured[package.label] = results
            print_table(f"{package.label} ({METHOD_NAMES[package.method]}): "
                        f"{describe(package.members)}, archive "
                        f"{package.archive.stat().st_size / MIB:.0f} MiB", results)
            print()
        keyed_figures = {}
        for package in made:
            if package.label != TINY:
                print(f"whole runs on the {package.label}, without and with a package key ...")
                keyed_figures[package.label] = measure_keyed(
                    (bench_dir.parent / "update", keyed), package, bench_dir, args.runs, scratch)
        print("whole runs with legacy signatures ...")
        legacy = measure_legacy(keyed, secret_key, scratch)
        deep_names = {}
        for package in deep:
            print(f"measuring the deep names: {package.label} ...")
            deep_names[package.label] = measure_deep_names(package, bench_dir, scratch)
        print_signature_costs(measured, made)
        print_keyed_runs(keyed_figures, made)
        print_legacy(legacy)
        if deep_names:
            print_deep_names(deep_names)
        print_targets(target_readings(measured, deep_names, legacy), args.smoke)
        print(f"\n{CORES} cores, {file_system_of(scratch)}; the whole run took "
              f"{(time.monotonic() - started) / 60:.1f} minutes")
    finally:
        if args.keep:
            print(f"kept {scratch}")
        else:
            shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
