#!/usr/bin/env python3
"""Measures the window in which the server is down during a completed upgrade: from the update
log's "停止后台运行服务... ..." line to its "启动后台运行服务... ..." line, for an installation of
1,000 top-level entries and an upgrade package of 3,000 files in 200 folders. Runs the native
program (it waits its fixed 3 seconds first) with stand-ins for taskkill and sc that do nothing,
each run twice in turn: as it is, its backup line, marker and clean-up line flushed to the disk
before the step each records, and with its flushes made no-ops (libwithout_fsync.so preloaded), as the
run was before it flushed; or, with --baseline, against another build of the program.
"""

import argparse
import datetime
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
PACKAGE_FOLDER = r"C:\Users\Default\AppData\Local\Ovlen_NAX_NEW_VERSION"
STOP = "停止后台运行服务... ..."
START = "启动后台运行服务... ..."


def make_installation(root, rng):
    for i in range(900):
        (root / f"file{i:04}.dll").write_bytes(rng.randbytes(1024))
    for i in range(100):
        folder = root / f"folder{i:03}"
        folder.mkdir()
        for j in range(5):
            (folder / f"part{j}.bin").write_bytes(rng.randbytes(1024))
    (root / "update.exe").write_bytes(b"updater")


def make_package(path, rng):
    folders = [f"top{i}/sub{j}" for i in range(10) for j in range(19)] + [f"top{i}" for i in range(10)]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for n in range(3000):
            archive.writestr(f"{folders[n % len(folders)]}/file{n}.txt", rng.randbytes(2048))


def timestamp(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f")


def upgrade(program, scratch, preload=None, wrapper=()):
    """Runs `program` (through the command `wrapper`, when given) on the installation
    `scratch`/srv with the package folder that `scratch` holds, its working folder, with stand-ins
    for taskkill and sc that do nothing: the update log's lines."""
    tools = scratch / "tools"
    tools.mkdir()
    for tool in ("taskkill", "sc"):
        (tools / tool).write_text("#!/bin/sh\n")
        (tools / tool).chmod(0o755)
    env = dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}")
    if preload:
        env["LD_PRELOAD"] = preload
    subprocess.run([*wrapper, program, str(scratch / "srv")], cwd=scratch, env=env, check=True,
                   stdout=subprocess.DEVNULL)
    return (scratch / "srv_old" / "update.log").read_text(encoding="utf-8").splitlines()


def window_ms(program, scratch, rng, preload=None):
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)
    installation = scratch / "srv"
    installation.mkdir()
    make_installation(installation, rng)
    package = scratch / PACKAGE_FOLDER
    package.mkdir()
    make_package(package / "pkg.zip", rng)
    lines = upgrade(program, scratch, preload)
    stop = next(timestamp(line) for line in lines if line.endswith(STOP))
    start = next(timestamp(line) for line in lines if line.endswith(START))
    return (start - stop).total_seconds() * 1000


def file_system(folder):
    found = subprocess.run(["stat", "-f", "-c", "%T", str(folder)], capture_output=True, text=True)
    return found.stdout.strip() or "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", default=str(REPO / "build/native/update"))
    parser.add_argument("--baseline", help="another build of the program to compare with, "
                        "instead of this one with its flushes made no-ops")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--scratch", help="the folder to make the scratch folder in (default: the "
                        "temporary folder); the flushes cost what its disk takes")
    options = parser.parse_args()
    rng = random.Random(20240601)
    scratch = Path(tempfile.mkdtemp(prefix="update-swap-window-", dir=options.scratch))
    if options.baseline:
        peer = ("baseline " + options.baseline, options.baseline, None)
    else:
        peer = ("without flushes", options.program,
                str(Path(options.program).parent / "bench/libwithout_fsync.so"))
    measured = {"with flushes": [], peer[0]: []}
    try:
        for _ in range(options.runs):
            measured["with flushes"].append(window_ms(options.program, scratch / "run", rng))
            measured[peer[0]].append(window_ms(peer[1], scratch / "run", rng, peer[2]))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"stop-to-start window, ms ({file_system(scratch.parent)}; 1,000 top-level entries, "
          f"3,000 files in 200 folders; target under 100 ms)")
    for label, windows in measured.items():
        print(f"{label:>20}: " + ", ".join(f"{w:.0f}" for w in windows) +
              f"; median {statistics.median(windows):.0f}")
    ratio = statistics.median(measured["with flushes"]) / statistics.median(measured[peer[0]])
    print(f"with flushes / {peer[0]}: {ratio:.2f}x")


if __name__ == "__main__":
    main()
