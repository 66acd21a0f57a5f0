#!/usr/bin/env python3
"""Black-box tests of the built updater: natively (build/native/update), under Wine
(build/windows/update.exe), or on a Windows host itself (--target windows, run there as an
administrator: the cases use the machine's own package folder, taskkill, sc and the service
Ovlen-kf-Nax, which must be registered with the helpers' service program, and run one at a time).
Every case costs the program's fixed 3-second wait, so cases run in parallel: natively each in its
own working folder (and, as root, in a process namespace of its own), under Wine each in one of
several prefixes (the package folder is a fixed path inside the prefix). With --keys, the cases of
a build with package keys alone, signing with the key pairs in that folder."""

import argparse
import concurrent.futures
import contextlib
import glob
import os
import queue
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zipfile

PACKAGE_FOLDER = r"C:\Users\Default\AppData\Local\Ovlen_NAX_NEW_VERSION"
LOG_PREFIX_LENGTH = len("2021-03-05 14:07:09,042 - [INFO] ")
LINE_LAYOUT = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - \[INFO\] ")
COMPLETED = "系统升级完成，请重启体验新版本！"
STARTED = "启动后台运行服务... ..."
SERVICE = "Ovlen-kf-Nax"
SERVICE_NOT_RUNNING = f'service "{SERVICE}" not seen running: '

OLD_VERSION = {
    "update.exe": b"old updater",
    "bin/server.dll": b"old dll",
    "config.ini": b"old config",
    ".hidden": b"old hidden",
}
NEW_VERSION = {
    "bin/server.dll": b"new dll",
    "config.ini": b"new config",
    "readme.txt": b"new readme",
}


SC_QUERY_STAND_IN = r"""if [ "$1" = queryex ]; then
  set -- 4 0 0 0 0
  if [ -s "STATES" ]; then
    set -- $(head -n 1 "STATES")
    if [ "$(wc -l < "STATES")" -gt 1 ]; then sed -i 1d "STATES"; fi
  fi
  printf 'SERVICE_NAME: Ovlen-kf-Nax\n        STATE              : %s\n' "$1"
  printf '        WIN32_EXIT_CODE    : %s  (0x0)\n        SERVICE_EXIT_CODE  : %s  (0x0)\n' "$2" "$3"
  printf '        CHECKPOINT         : 0x%x\n        WAIT_HINT          : 0x%x\n' "$4" "$5"
  exit 0
fi
"""


class CaseFailure(Exception):
    pass


class CaseSkipped(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailure(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise CaseFailure(f"{what}:\n  expected {expected!r}\n  actual   {actual!r}")


def write_tree(root, tree):
    for name, contents in tree.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(contents)


# What Windows keeps at a volume's root: an installation on a volume of its own holds them.
VOLUME_FOLDERS = {"System Volume Information", "$RECYCLE.BIN"}


def read_tree(root):
    """Every file below root: relative path ('/'-separated) to contents; folders end in '/'; a
    volume's own folders left out."""
    tree = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [name for name in dirs if name not in VOLUME_FOLDERS]
        for name in dirs:
            rel = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
            if os.path.islink(os.path.join(folder, name)):
                tree[rel] = "-> " + os.readlink(os.path.join(folder, name))
            else:
                tree[rel + "/"] = b""
        for name in files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, "rb") as f:
                tree[rel] = f.read()
    return tree


def file_sizes_and_times(folder):
    """Each file in `folder`: its name to its size and modification time, for files too large to
    read."""
    return {entry.name: (entry.stat().st_size, entry.stat().st_mtime_ns)
            for entry in os.scandir(folder)}


def with_folders(tree):
    """The tree with its enclosing folders listed, as read_tree gives them."""
    full = dict(tree)
    for name in tree:
        parts = name.rstrip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            full["/".join(parts[:i]) + "/"] = b""
    return full


def make_zip(path, members, compression=zipfile.ZIP_DEFLATED):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w", compression) as archive:
        for name, contents in members.items():
            archive.writestr(name, contents)


class Transcript:
    """The commands a case ran, with their exit status and standard error, shown when it fails."""

    def __init__(self):
        self.entries = []

    def add(self, command, status, errors):
        self.entries.append((command, status, errors.decode("utf-8", "replace").rstrip()))

    def text(self):
        lines = []
        for command, status, errors in self.entries:
            lines.append(f"  $ {' '.join(command)}  -> {status}")
            lines.extend("    " + line for line in errors.splitlines())
        return "\n".join(lines)


def run_captured(command, env, transcript, cwd=None, timeout=120):
    """Runs `command` with its output in files, not pipes: Wine's background processes, started by
    the first program in a prefix, inherit the output handles and would hold a pipe open."""
    with tempfile.TemporaryFile() as output, tempfile.TemporaryFile() as errors:
        status = "timed out"
        try:
            status = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                    stdout=output, stderr=errors, timeout=timeout).returncode
        finally:
            errors.seek(0)
            transcript.add(command, status, errors.read())
        output.seek(0)
        return status, output.read()


class Started:
    """A program run in the background, its standard error in a file until it is recorded."""

    def __init__(self, command, env, transcript, stdin=subprocess.DEVNULL,
                 stdout=subprocess.DEVNULL):
        self.command = command
        self.transcript = transcript
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command, env=env, stdin=stdin, stdout=stdout,
                                        stderr=self.errors)

    def end(self, seconds):
        """Waits up to `seconds` for the program to end by itself, kills it then, and records it."""
        try:
            self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.errors.seek(0)
        self.transcript.add(self.command, self.process.returncode, self.errors.read())
        self.errors.close()


def wine_environment(prefix):
    return dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", LANG="C.UTF-8")


class Environment:
    """One case's folders and a way to run the program on them. `windows`: the program is
    update.exe, under Wine or on a Windows host."""

    def __init__(self, target, program, root, prefix=None, keys=None):
        self.target = target
        self.program = program
        self.root = root
        self.prefix = prefix
        self.keys = keys
        self.transcript = Transcript()
        self.program_variables = {}  # added to update.exe's environment (Wine or Windows)
        self.native_wrapper = []  # a command that runs the native program, such as /usr/bin/time
        self.windows = target in ("wine", "windows")

    # Where things live, as host paths, and how the program names them.
    def host(self, name):
        return os.path.join(self.root, name)

    def argument(self, name):
        if self.target == "native":
            return os.path.join(self.root, name)
        return windows_path(self.root, name)

    @property
    def package(self):
        if self.target == "native":
            return os.path.join(self.root, PACKAGE_FOLDER)
        if self.target == "windows":
            return PACKAGE_FOLDER
        return os.path.join(self.prefix, "drive_c/users/Default/AppData/Local/Ovlen_NAX_NEW_VERSION")

    def windows_command(self, *command):
        """A Windows program's command line: under Wine, or as it stands on a Windows host."""
        return ["wine", *command] if self.target == "wine" else list(command)

    def windows_environment(self):
        return wine_environment(self.prefix) if self.target == "wine" else dict(os.environ)

    def put_first_on_path(self, folder):
        """The Windows folder `folder` first on the program's PATH."""
        if self.target == "wine":
            self.program_variables["WINEPATH"] = folder
        else:
            self.program_variables["PATH"] = folder + os.pathsep + os.environ["PATH"]

    def program_command(self, *arguments):
        """The program's command line with `arguments`, and its environment."""
        if self.target == "native":
            self.make_recording_commands()
            return ([*self.native_wrapper, self.program, *arguments],
                    dict(os.environ, PATH=self.host("bin") + os.pathsep + os.environ["PATH"]))
        return (self.windows_command(self.program, *arguments),
                dict(self.windows_environment(), **self.program_variables))

    def run_output(self, *arguments):
        """The program's output, as bytes, after a run that ended with status 0."""
        command, env = self.program_command(*arguments)
        status, output = run_captured(command, env, self.transcript, cwd=self.root)
        check_equal(status, 0, "exit status")
        return output

    def run(self, *arguments):
        return self.run_output(*arguments).decode("utf-8").replace("\r\n", "\n")

    def make_recording_commands(self):
        """taskkill and sc that record their command lines; taskkill also runs "kill.sh" when a
        case has put one beside them (to end a server, or to fill a volume). `sc queryex` is not
        recorded: it prints the service's status as Windows' sc does, RUNNING, or the first line
        of "service-states" that a case has put beside them (state, exit code, service-specific
        exit code, checkpoint, wait hint), which it then removes unless it is the last."""
        os.makedirs(self.host("bin"), exist_ok=True)
        for tool in ("taskkill", "sc"):
            path = self.host("bin/" + tool)
            with open(path, "w") as script:
                script.write("#!/bin/sh\n")
                if tool == "sc":
                    script.write(SC_QUERY_STAND_IN.replace("STATES", self.host("bin/service-states")))
                script.write(f'echo "{tool} $*" >> "{self.host("commands.txt")}"\n')
                if tool == "taskkill":
                    kill = self.host("bin/kill.sh")
                    script.write(f'if [ -f "{kill}" ]; then sh "{kill}"; fi\n')
            os.chmod(path, 0o755)

    def set_service_states(self, states):
        """What the stand-in `sc queryex` reports, one status per query, the last one repeated."""
        self.make_recording_commands()
        with open(self.host("bin/service-states"), "w") as out:
            out.writelines(" ".join(str(field) for field in state) + "\n" for state in states)

    def commands(self):
        try:
            with open(self.host("commands.txt")) as recorded:
                return recorded.read().splitlines()
        except FileNotFoundError:
            return []

    def log_lines(self, installation="srv", backup=None):
        """The update log's messages, in the backup folder of `installation` or in `backup`."""
        return self.log_lines_at(self.host((backup or installation + "_old") + "/update.log"))

    def log_lines_at(self, path):
        with open(path, "rb") as log:
            data = log.read()
        check(not data.startswith(b"\xef\xbb\xbf"), "the update log starts with a byte-order mark")
        text = data.decode("utf-8")
        check(text.endswith("\r\n"), "the update log's last line ends without CR LF")
        lines = text[:-2].split("\r\n")
        for line in lines:
            check(LINE_LAYOUT.match(line), f"layout: {line!r}")
        return [line[LOG_PREFIX_LENGTH:] for line in lines]

    def join(self, *parts):
        """Paths as the program writes them: the argument's text joined with its separator."""
        return ("\\" if self.windows else "/").join(parts)


def helpers_folder(program):
    """Where the Windows helper programs are built beside the program under test."""
    return os.path.join(os.path.dirname(program), "tests/e2e/windows")


def helper(env, name):
    """The helper program `name` of these cases."""
    return os.path.join(helpers_folder(env.program), name)


def start_plain_server(env):
    """A KfNaxServ.exe that runs until it is killed, started as another program would."""
    return Started(env.windows_command(helper(env, "KfNaxServ.exe")), env.windows_environment(),
                   env.transcript)


def service_program(program):
    """The service's program, as a real machine has it: the server itself, so that the kill
    command stops the service and the start command starts it again."""
    return windows_path(helpers_folder(program), "service/KfNaxServ.exe")


def windows_path(root, name):
    """How update.exe names the host's path `root`/`name`: on a Windows host as it is; under Wine
    on drive Z:, where Wine maps the Linux root."""
    if os.name == "nt":
        return os.path.join(root, name).replace("/", "\\")
    return "Z:" + os.path.join(root, name).replace("/", "\\")


# ---------------------------------------------------------------------------------------------
# The cases. Each takes an Environment; cases marked native or wine run on one target, those
# marked signed on both, with a build that has package keys (--keys) and only there ("signed
# native": natively only).

def case_no_argument(env):
    # The one-run guard's lock file is taken as the run starts, before the argument is looked at.
    check_equal(env.run(), "请传递系统安装路径!\n", "console")
    check_equal(os.listdir(env.root) if env.windows else
                [n for n in os.listdir(env.root) if n not in ("bin", PACKAGE_FOLDER + ".lock")],
                [], "folders made")


def case_two_arguments(env):
    write_tree(env.host("srv"), OLD_VERSION)
    check_equal(env.run(env.argument("srv"), env.argument("srv")), "请传递系统安装路径!\n", "console")
    check(not os.path.exists(env.host("srv_old")), "a backup folder was made")


def case_missing_path(env):
    check_equal(env.run(env.argument("nothing here")), "系统安装路径不存在，无法进行系统升级！\n",
                "console")
    check(not os.path.exists(env.host("nothing here_old")), "a backup folder was made")


def case_file_path_passes(env):
    with open(env.host("srv"), "wb") as f:
        f.write(b"a file")
    check_equal(env.run(env.argument("srv")), "", "console")
    check_equal(env.log_lines()[-1], "不存在升级包文件夹，不能够进行系统升级！", "last line")


def case_missing_package_folder(env):
    write_tree(env.host("srv"), OLD_VERSION)
    srv = env.argument("srv")
    check_equal(env.run(srv), "", "console")
    check_equal(env.log_lines(), ["开始新版本升级 ... ...", "系统安装路径为" + srv,
                                  "不存在升级包文件夹，不能够进行系统升级！"], "update log")
    check_equal(read_tree(env.host("srv")), with_folders(OLD_VERSION), "installation")


def case_percent_and_braces_logged_as_passed(env):
    name = "srv %s {0} %d%%"
    write_tree(env.host(name), OLD_VERSION)
    env.run(env.argument(name))
    check_equal(env.log_lines(name)[1], "系统安装路径为" + env.argument(name), "second line")


def completed_run_log(env):
    """The update log of a completed run of an earlier build, which left no record."""
    return "".join("2026-01-01 10:00:00,000 - [INFO] " + line + "\r\n" for line in (
        "开始新版本升级 ... ...", "系统安装路径为" + env.argument("srv"), STOP_LINE,
        COMPLETED)).encode("utf-8")


def case_second_run_wipes_first_backup(env):
    write_tree(env.host("srv"), OLD_VERSION)
    write_tree(env.host("srv_old"), {"old.dll": b"first run's backup", "update.log.2": b"old log",
                                     "update.log": completed_run_log(env)})
    env.run(env.argument("srv"))
    check_equal(sorted(os.listdir(env.host("srv_old"))), ["update.log"], "backup folder")


def case_backup_folder_cannot_be_made(env):
    write_tree(env.host("srv"), OLD_VERSION)
    with open(env.host("srv_old"), "wb") as f:
        f.write(b"a file in the way")
    console = env.run(env.argument("srv")).split("\n")
    check_equal(console[0], "创建备份文件夹失败，不能够进行系统升级！", "console")
    check("srv_old" in console[1], f"failure text: {console[1]!r}")


def case_trailing_backslash(env):
    write_tree(env.host("srv"), OLD_VERSION)
    env.run(env.argument("srv") + "\\")
    check(os.path.isfile(env.host("srv/_old/update.log")), "no update log in srv\\_old")


def case_read_only_file_stops_backup_recreation(env):
    write_tree(env.host("srv"), OLD_VERSION)
    write_tree(env.host("srv_old"), {"locked.dll": b"read-only",
                                     "update.log": completed_run_log(env)})
    attrib(env, "+r", env.argument("srv_old") + "\\locked.dll")
    console = env.run(env.argument("srv")).split("\n")
    check_equal(console[0], "创建备份文件夹失败，不能够进行系统升级！", "console")
    check(os.path.exists(env.host("srv_old/locked.dll")), "the read-only file was removed")


def attrib(env, flag, path):
    status, _ = run_captured(env.windows_command("cmd", "/c", "attrib", flag, path),
                             env.windows_environment(), env.transcript)
    check_equal(status, 0, "attrib's exit status")


def case_empty_package_folder_removed(env):
    write_tree(env.host("srv"), OLD_VERSION)
    os.makedirs(env.package)
    env.run(env.argument("srv"))
    check_equal(env.log_lines()[-1], "升级包文件夹下未找到升级包文件，升级失败！", "last line")
    check(not os.path.exists(env.package), "the empty package folder stays")
    check(not os.path.exists(env.host("srv_extract")), "an extraction folder was made")


def case_two_archives(env):
    write_tree(env.host("srv"), OLD_VERSION)
    make_zip(os.path.join(env.package, "a.zip"), NEW_VERSION)
    make_zip(os.path.join(env.package, "b.zip"), NEW_VERSION)
    env.run(env.argument("srv"))
    lines = env.log_lines()
    check_equal(lines[-1], "升级包文件夹下未找到升级包文件，升级失败！", "last line")
    check_equal(len(lines), 4, "lines (the removal's failure text comes before the last)")
    check_equal(sorted(os.listdir(env.package)), ["a.zip", "b.zip"], "package folder")


def case_rar_data_fails_to_unpack(env):
    write_tree(env.host("srv"), OLD_VERSION)
    write_tree(env.package, {"pkg.rar": b"Rar!\x1a\x07\x00 not really"})
    env.run(env.argument("srv"))
    lines = env.log_lines()
    srv = env.argument("srv")
    check_equal(lines[2], "解压新版本升级包" + env.join(PACKAGE_FOLDER, "pkg.rar") + "到 " + srv +
                "_extract ... ...", "unpacking line")
    check_equal(lines[-1], "解压新版升级包失败请，稍后重试", "last line")
    check_equal(len(lines), 5, "lines")
    check_equal(read_tree(env.host("srv")), with_folders(OLD_VERSION), "installation")


def case_completed_upgrade(env):
    write_tree(env.host("srv"), OLD_VERSION)
    make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
    write_tree(env.package, {"notes.txt": b"more than the package"})
    write_tree(env.host("srv_extract"), {"stale.txt": b"earlier run"})
    env.run(env.argument("srv"))
    lines = env.log_lines()
    check_equal(lines[-1], COMPLETED, "last line")
    expected = dict(NEW_VERSION, **{"update.exe": b"old updater"})
    check_equal(read_tree(env.host("srv")), with_folders(expected), "installation")
    backup = read_tree(env.host("srv_old"))
    backup.pop("update.log")
    old = dict(OLD_VERSION)
    old.pop("update.exe")
    check_equal(backup, with_folders(old), "backup folder")
    check(not os.path.exists(env.host("srv_extract")), "the extraction folder stays")
    check(not os.path.exists(env.package), "the package folder stays")
    srv, backups = env.argument("srv"), env.argument("srv_old")
    moves = sorted(line for line in lines if line.startswith("移动"))
    check_equal(moves, sorted("移动" + env.join(srv, name) + " 到目录 " + backups
                              for name in (".hidden", "bin", "config.ini")), "move lines")
    if env.target == "native":
        check_equal(env.commands(), ["taskkill /f /im KfNaxServ.exe", "sc start Ovlen-kf-Nax"],
                    "commands")


def case_update_log_in_installation_rolls_back(env):
    installed = dict(OLD_VERSION, **{"update.log": b"an old log"})
    write_tree(env.host("srv"), installed)
    make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
    env.run(env.argument("srv"))
    lines = env.log_lines()
    check_equal(lines[-2:], ["备份文件失败，稍后重试！即将回滚升级！", "启动后台运行服务... ..."],
                "last lines")
    check_equal(read_tree(env.host("srv")), with_folders(installed), "installation")
    check_equal(read_tree(env.host("srv_extract")), with_folders(NEW_VERSION), "extraction")


def case_updater_in_package_rolls_back_both_whole(env):
    write_tree(env.host("srv"), OLD_VERSION)
    package = dict(NEW_VERSION, **{"update.exe": b"new updater"})
    make_zip(os.path.join(env.package, "pkg.zip"), package)
    env.run(env.argument("srv"))
    lines = env.log_lines()
    check_equal(lines[-2:], ["升级系统过程中遇到错误，即将进行回滚！", "启动后台运行服务... ..."],
                "last lines")
    check_equal(read_tree(env.host("srv")), with_folders(OLD_VERSION), "installation")
    check_equal(read_tree(env.host("srv_extract")), with_folders(package), "extraction")
    check(os.path.exists(os.path.join(env.package, "pkg.zip")), "the package is gone")


def case_other_letter_case_collides_on_windows(env):
    # Windows compares names without letter case: the package's "Update.EXE" meets "update.exe".
    write_tree(env.host("srv"), OLD_VERSION)
    package = dict(NEW_VERSION, **{"Update.EXE": b"new updater"})
    make_zip(os.path.join(env.package, "pkg.zip"), package)
    env.run(env.argument("srv"))
    check_equal(env.log_lines()[-2], "升级系统过程中遇到错误，即将进行回滚！", "line")
    check_equal(read_tree(env.host("srv")), with_folders(OLD_VERSION), "installation")


def windows_tool(env, *command, encoding="utf-8"):
    """Runs a Windows command in the case's prefix; gives its output as text."""
    _, output = run_captured(env.windows_command(*command), env.windows_environment(),
                             env.transcript,
                             timeout=60)
    return output.decode(encoding, "replace")


def running_images(env):
    """The image names of the prefix's processes (Wine's tasklist prints nothing)."""
    return windows_tool(env, "wmic", "process", "get", "name", encoding="utf-16").split()


def case_real_server_is_killed_and_service_started(env):
    server = start_plain_server(env)
    try:
        for _ in range(50):  # the server must be running before the update stops it
            if "KfNaxServ.exe" in running_images(env):
                break
        else:
            raise CaseFailure("KfNaxServ.exe did not start")
        write_tree(env.host("srv"), OLD_VERSION)
        make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
        env.run(env.argument("srv"))
        lines = env.log_lines()
        check_equal(lines[-2:], [STARTED, COMPLETED], "last lines")
        try:
            server.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise CaseFailure("taskkill did not end KfNaxServ.exe")
        query = windows_tool(env, "sc", "query", SERVICE)
        check("RUNNING" in query, f"the service is not running:\n{query}")
    finally:
        server.end(0)


@contextlib.contextmanager
def service_registered(env, *options, way="", program=None):
    """The prefix's service registered again with `options` for the case's duration, its program
    at the Windows path `program` (by default the helpers') started with the argument `way` where
    one is given (no options, no way and no program: not registered at all)."""
    windows_tool(env, "sc", "stop", SERVICE)
    windows_tool(env, "sc", "delete", SERVICE)
    try:
        if options or way or program:
            program = (program or service_program(env.program)) + (" " + way if way else "")
            windows_tool(env, "sc", "create", SERVICE, "binPath=", program, *options)
        yield
    finally:
        windows_tool(env, "sc", "delete", SERVICE)
        windows_tool(env, "sc", "create", SERVICE, "binPath=", service_program(env.program))


def case_a_service_that_does_not_start_is_said(env):
    """A disabled or missing service stays stopped: the start command's exit status comes just
    before the ending (Wine's sc ends with 1 where Windows' gives the error code), then the state
    that the service is left in, or the failure to read it."""
    for options, status, ending in (
            (("start=", "disabled"), 1058,
             [STARTED, "<failure>", SERVICE_NOT_RUNNING + "STOPPED, ", COMPLETED]),
            ((), 1060, ["备份文件失败，稍后重试！即将回滚升级！", "<failure>",
                        SERVICE_NOT_RUNNING + f'query the service "{SERVICE}": ', STARTED])):
        installed = dict(OLD_VERSION)
        if ending[-1] == STARTED:
            installed["update.log"] = b"an old log"  # the backup fails and the run rolls back
        for folder in ("srv", "srv_old", "srv_extract"):
            shutil.rmtree(env.host(folder), ignore_errors=True)
        write_tree(env.host("srv"), installed)
        make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
        with service_registered(env, *options):
            env.run(env.argument("srv"))
        failure = f'run "sc start {SERVICE}": exit status {1 if env.target == "wine" else status}'
        lines = env.log_lines()[-4:]
        check(lines[2].startswith(ending[2]), f"the service's line: {lines[2]!r}")
        check_equal(lines[:2] + lines[3:], [failure if line == "<failure>" else line
                                            for line in ending[:2] + ending[3:]], "last lines")


def service_start_case(way, states, said):
    """A case of a service that starts in the way `way` (the service program's argument under
    Wine; natively the stand-in sc's `states`): after the start command the run waits while it is
    starting, and says `said` just before the ending where it didn't reach RUNNING."""

    def case(env):
        write_tree(env.host("srv"), OLD_VERSION)
        make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
        if env.target == "native":
            env.set_service_states(states)
            env.run(env.argument("srv"))
        else:
            with service_registered(env, way=way):
                try:
                    env.run(env.argument("srv"))
                finally:
                    windows_tool(env, "taskkill", "/f", "/im", "KfNaxServ.exe")
        ending = [STARTED, SERVICE_NOT_RUNNING + said, COMPLETED] if said else [STARTED, COMPLETED]
        check_equal(env.log_lines()[-len(ending):], ending, "last lines")
        check_equal(read_tree(env.host("srv")), with_folders(dict(NEW_VERSION, **{
            "update.exe": OLD_VERSION["update.exe"]})), "installation")

    case.__name__ = "case_a_service_that_" + way.replace("-", "_")
    return case


SERVICE_STARTS = [
    service_start_case("stops-while-starting", [(2, 0, 0, 1, 2000), (1, 1066, 3, 0, 0)],
                       "STOPPED, exit code 1066, service-specific exit code 3"),
    service_start_case("starts-in-5-s", [(2, 0, 0, point, 2000) for point in range(1, 6)]
                       + [(4, 0, 0, 0, 0)], None),
    service_start_case("never-runs", [(2, 0, 0, point, 2000) for point in range(1, 100)],
                       "still START_PENDING after 60 s, exit code 0, service-specific exit code 0"),
]


# A folder path of about 400 characters, as dependency trees of real applications have.
DEEP = "/".join(["node_modules_" + "d" * 30 + str(i) for i in range(9)])


def case_long_paths_are_backed_up_swapped_and_removed(env):
    old = dict(OLD_VERSION, **{"lib/" + DEEP + "/old.js": b"old deep file"})
    new = dict(NEW_VERSION, **{"lib/" + DEEP + "/new.js": b"new deep file"})
    write_tree(env.host("srv"), old)
    make_zip(os.path.join(env.package, "pkg.zip"), new)
    check(len(env.argument("srv") + "/lib/" + DEEP) > 400, "the tree is not deep enough")
    env.run(env.argument("srv"))
    check_equal(env.log_lines()[-1], COMPLETED, "last line")
    check_equal(read_tree(env.host("srv")), with_folders(dict(new, **{"update.exe": b"old updater"})),
                "installation")
    check_equal(read_tree(env.host("srv_old"))["lib/" + DEEP + "/old.js"], b"old deep file",
                "backup")
    # The next run's start-up removes the deep backup.
    env.run(env.argument("srv"))
    check_equal(sorted(os.listdir(env.host("srv_old"))), ["update.log"], "backup folder")


def case_long_paths_roll_back(env):
    old = dict(OLD_VERSION, **{"lib/" + DEEP + "/old.js": b"old deep file",
                               "update.log": b"blocks the backup"})
    write_tree(env.host("srv"), old)
    make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
    env.run(env.argument("srv"))
    check_equal(env.log_lines()[-1], "启动后台运行服务... ...", "last line")
    check_equal(read_tree(env.host("srv")), with_folders(old), "installation")


def case_unicode_installation_path_and_names(env):
    name = "服务器 Ünïcødé ☃"
    old = dict(OLD_VERSION, **{"配置/设置.ini": b"old settings"})
    new = dict(NEW_VERSION, **{"配置/设置.ini": b"new settings", "说明.txt": b"readme"})
    write_tree(env.host(name), old)
    make_zip(os.path.join(env.package, "pkg.zip"), new)
    env.run(env.argument(name))
    lines = env.log_lines(name)
    check_equal(lines[1], "系统安装路径为" + env.argument(name), "second line")
    check("移动" + env.join(env.argument(name), "配置") + " 到目录 " + env.argument(name + "_old")
          in lines, "move line of 配置")
    check_equal(lines[-1], COMPLETED, "last line")
    check_equal(read_tree(env.host(name)), with_folders(dict(new, **{"update.exe": b"old updater"})),
                "installation")


def case_read_only_file_moves_and_keeps_its_flag(env):
    write_tree(env.host("srv"), OLD_VERSION)
    attrib(env, "+r", env.argument("srv") + "\\config.ini")
    make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
    env.run(env.argument("srv"))
    check_equal(env.log_lines()[-1], COMPLETED, "last line")
    attributes = windows_tool(env, "cmd", "/c", "attrib", env.argument("srv_old") + "\\config.ini")
    check(" R " in attributes.split("Z:")[0] + " ", f"read-only flag lost: {attributes!r}")


class Holder:
    """A helper that holds something as another program may, and says "held" in its output file
    once it does: by default the one that holds a file open without delete sharing, once it has
    appeared."""

    def __init__(self, env, path, program="hold_file.exe", *options):
        self.output = tempfile.TemporaryFile()
        self.started = Started(env.windows_command(helper(env, program), path, *options),
                               env.windows_environment(), env.transcript, stdin=subprocess.PIPE,
                               stdout=self.output)

    def wait_until_held(self, seconds=60):
        for _ in range(seconds * 10):
            self.output.seek(0)
            if self.output.read().strip() == b"held":
                return
            if self.started.process.poll() is not None:
                break
            time.sleep(0.1)
        raise CaseFailure("the helper never held what it holds")

    def release(self):
        self.started.process.stdin.close()
        self.started.end(30)
        self.output.close()


def case_locked_installation_file_fails_backup_and_rolls_back(env):
    old = dict(OLD_VERSION, **{"a-first.dll": b"moves before", "m-locked.dll": b"held open",
                               "z-last.dll": b"after"})
    write_tree(env.host("srv"), old)
    make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
    holder = Holder(env, env.argument("srv") + "\\m-locked.dll")
    try:
        holder.wait_until_held()
        env.run(env.argument("srv"))
    finally:
        holder.release()
    lines = env.log_lines()
    check_equal(lines[-2:], ["备份文件失败，稍后重试！即将回滚升级！", "启动后台运行服务... ..."],
                "last lines")
    check_equal(read_tree(env.host("srv")), with_folders(old), "installation")
    check_equal(read_tree(env.host("srv_extract")), with_folders(NEW_VERSION), "extraction")


def case_locked_extracted_file_fails_swap_and_rolls_back(env):
    # The holder waits for the member to be unpacked and holds it before the swap moves it.
    write_tree(env.host("srv"), OLD_VERSION)
    package = dict(NEW_VERSION, **{"zz-locked.dll": b"new, held open"})
    make_zip(os.path.join(env.package, "pkg.zip"), package)
    holder = Holder(env, env.argument("srv_extract") + "\\zz-locked.dll")
    try:
        env.run(env.argument("srv"))
        holder.wait_until_held(seconds=1)
    finally:
        holder.release()
    lines = env.log_lines()
    check_equal(lines[-2:], ["升级系统过程中遇到错误，即将进行回滚！", "启动后台运行服务... ..."],
                "last lines")
    check_equal(read_tree(env.host("srv")), with_folders(OLD_VERSION), "installation")
    check_equal(read_tree(env.host("srv_extract")), with_folders(package), "extraction")


def case_locked_stale_extraction_fails_intake(env):
    write_tree(env.host("srv"), OLD_VERSION)
    make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
    write_tree(env.host("srv_extract"), {"stale.dll": b"stale"})
    holder = Holder(env, env.argument("srv_extract") + "\\stale.dll")
    try:
        holder.wait_until_held()
        env.run(env.argument("srv"))
    finally:
        holder.release()
    lines = env.log_lines()
    check_equal(lines[-1], "解压新版升级包失败请，稍后重试", "last line")
    check(not any(line.startswith("解压新版本升级包") for line in lines), "an unpacking line")
    check_equal(read_tree(env.host("srv")), with_folders(OLD_VERSION), "installation")


def case_links_are_never_followed(env):
    # Links to a folder outside, in the old backup folder, a stale extraction folder and the
    # installation. Wine can't make junctions or Windows symbolic links; a link made from the
    # Linux side shows to Windows programs as a reparse point.
    outside = {"keep/a.txt": b"a", "keep/sub/b.txt": b"b"}
    write_tree(env.host("outside"), outside)
    write_tree(env.host("srv"), OLD_VERSION)
    make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
    for folder in ("srv_old", "srv_extract", "srv"):
        os.makedirs(env.host(folder), exist_ok=True)
        os.symlink(env.host("outside/keep"), env.host(folder + "/link"))
    with open(env.host("srv_old/update.log"), "wb") as log:
        log.write(completed_run_log(env))
    env.run(env.argument("srv"))
    check_equal(read_tree(env.host("outside")), with_folders(outside), "the linked folder")
    # Only natively do the links meet the removal and the moves as Windows' links do. Wine's
    # MoveFileExW, DeleteFileW and RemoveDirectoryW act on a symbolic link's target, and Wine opens
    # a link's target whatever the flags: the removal of the old backup folder refuses the link
    # there, the start-up stops, and the other links are never reached. That is Wine's own; what
    # Wine does as Windows does is that nothing outside changes.
    if env.target == "native":
        check_equal(env.log_lines()[-1], COMPLETED, "last line")
        check(os.path.islink(env.host("srv_old/link")), "the installation's link is no link now")
        check(not os.path.lexists(env.host("srv/link")), "the link stayed in the installation")


def case_folder_replaced_by_a_link_during_the_stop_command(env):
    """Another process renames the extraction folder aside while the server stops and puts a link
    to a folder outside in its place; in a second run the backup folder; in a third the
    installation is a link that an operator made to "srv-real", pointed at the folder outside
    then. Natively the stand-in of taskkill does it, before the run's next step; under Wine a
    thread of this case does it as soon as the log shows the stop line, while Wine's taskkill
    runs. The run holds its folders by the handles it made or opened them with and moves from
    handle to handle: it completes with the real new version, the old one lands in the real
    backup folder, and nothing outside changes. Wine shows it only in part: its rename by handle
    goes by the path that the folder had when it was opened, which may lead through the link by
    then (the case prints what Wine did with the backup folder)."""
    outside = with_folders({"victim.txt": b"not the package's"})
    installed = with_folders(dict(NEW_VERSION, **{"update.exe": b"old updater"}))
    backed_up = with_folders({name: data for name, data in OLD_VERSION.items()
                              if name != "update.exe"})
    if env.target == "windows":
        raise CaseSkipped("the replacement is made by a POSIX shell")
    for folder, aside in (("srv_extract", "srv_extract-moved"), ("srv_old", "srv_old-moved"),
                          ("srv", "srv-real")):
        for stale in ("srv", "srv_old", "srv_extract", aside, "outside"):
            if os.path.islink(env.host(stale)):
                os.remove(env.host(stale))
            shutil.rmtree(env.host(stale), ignore_errors=True)
        write_tree(env.host("outside"), outside)
        write_tree(env.host("srv"), OLD_VERSION)
        make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
        if folder == "srv":
            os.rename(env.host("srv"), env.host(aside))
            os.symlink(env.host(aside), env.host("srv"))
        # Moved aside, unless it is the link.
        replace = (f'{{ [ -L "{env.host(folder)}" ] && rm "{env.host(folder)}" || '
                   f'mv "{env.host(folder)}" "{env.host(aside)}"; }} && '
                   f'ln -s "{env.host("outside")}" "{env.host(folder)}"')
        racer = None
        kill = env.host("bin/kill.sh")
        if env.target == "native":
            os.makedirs(env.host("bin"), exist_ok=True)
            with open(kill, "w") as script:
                script.write(replace + "\n")
        else:
            racer = threading.Thread(target=replace_after_stop_line, args=(env, replace))
            racer.start()
        try:
            env.run(env.argument("srv"))
        finally:
            if racer:
                racer.join()
            if os.path.exists(kill):
                os.remove(kill)
        check(os.path.islink(env.host(folder)), f"{folder} was not replaced by a link")
        real_backup = aside if folder == "srv_old" else "srv_old"
        lines = env.log_lines(backup=real_backup)
        if env.target == "wine" and folder == "srv_old":
            print(f"        wine, srv_old replaced (not shown under Wine): the folder outside "
                  f"holds {sorted(read_tree(env.host('outside')))}, the run ended with "
                  f"{lines[-1]!r}")
            continue
        check_equal(read_tree(env.host("outside")), outside, f"{folder}: the folder outside")
        real_installation = aside if folder == "srv" else "srv"
        if env.target == "wine" and lines[-1] == STARTED:
            # Wine's rename from the held extraction folder goes through the link, finds
            # nothing there, and the run rolls back.
            check_equal(read_tree(env.host(real_installation)), with_folders(OLD_VERSION),
                        f"{folder}: installation")
            print(f"        wine, {folder} replaced: rolled back whole, nothing outside changed")
            continue
        check_equal(lines[-1], COMPLETED, f"{folder}: last line")
        check_equal(read_tree(env.host(real_installation)), installed, f"{folder}: installation")
        backup = read_tree(env.host(real_backup))
        backup.pop("update.log")
        check_equal(backup, backed_up, f"{folder}: the real backup folder")
        if folder == "srv_extract":
            check_equal(read_tree(env.host(aside)), {}, "the real extraction folder")


def case_scanner_holding_a_fresh_copy_is_waited_for(env):
    """With the installation on a volume of its own, so that every move copies, a scanner opens
    the fresh copy of the new version's big file as the swap makes it in the installation, without
    delete sharing, and holds it for 8 seconds, past the 5 seconds that a move waits for a holder.
    The rename that gives the copy its name waits for it (up to 60 seconds in all for the run): the
    upgrade completes with the new version whole and the old one in the backup folder."""
    if env.target == "native":
        raise CaseSkipped("a Windows program holds the copy")
    package = dict(NEW_VERSION, **{"big.dat": random.Random(13).randbytes(48 << 20)})
    with installation_on_own_volume(env) as (host, argument):
        lay_out_on_own_volume(env, host, OLD_VERSION, package)
        holder = Holder(env, argument + "\\big.dat.update-copying-*", "hold_file.exe", "8s")
        try:
            env.run(argument)
            holder.wait_until_held(seconds=1)
        finally:
            holder.release()
        lines = env.log_lines_at(host + "_old/update.log")
        check_equal(lines[-1], COMPLETED, "last line")
        installed = read_tree(host)
        for entry in VOLUME_FOLDERS:
            installed.pop(entry + "/", None)
        check_equal(installed, with_folders(dict(package, **{"update.exe": b"old updater"})),
                    "installation")
        backup = read_tree(host + "_old")
        backup.pop("update.log")
        check_equal(backup, with_folders({name: data for name, data in OLD_VERSION.items()
                                          if name != "update.exe"}), "backup folder")


def case_folders_taken_away_during_the_stop_command(env):
    """Natively, the stand-in of taskkill takes one of the run's folders away while the server
    stops, once each: with the installation on a volume of its own, so that every move copies, the
    extraction folder and then the backup folder renamed aside and a link to a folder outside put
    in its place; with the installation beside its folders, the extraction folder and then the
    package folder renamed aside and a folder holding someone's file put in its place. The run
    copies and removes through the folders it holds: it completes with the real new version and
    the old one in the real backup folder, nothing outside changes, and the clean-up leaves the
    other folder with its file and says so."""
    outside = with_folders({"victim.txt": b"not the package's"})
    someones = with_folders({"someone.txt": b"someone else's"})
    installed = with_folders(dict(NEW_VERSION, **{"update.exe": b"old updater"}))
    backed_up = with_folders({name: data for name, data in OLD_VERSION.items()
                              if name != "update.exe"})
    package_folder = os.path.relpath(env.package, env.root)

    def replace_with(folder, aside, link):
        """The shell command that takes `folder` away as another process would."""
        then = (f'ln -s "{env.host("outside")}" "{env.host(folder)}"' if link else
                f'mkdir "{env.host(folder)}" && printf "%s" "someone else\'s" > '
                f'"{env.host(folder)}/someone.txt"')
        return f'mv "{env.host(folder)}" "{env.host(aside)}" && {then}'

    def take_away(folder, aside, link, own_volume):
        for stale in ("srv_old", "srv_extract", aside, "outside"):
            if os.path.islink(env.host(stale)):
                os.remove(env.host(stale))
            shutil.rmtree(env.host(stale), ignore_errors=True)
        write_tree(env.host("outside"), outside)
        if own_volume:
            lay_out_on_own_volume(env, env.host("srv"), OLD_VERSION, NEW_VERSION)
        else:
            shutil.rmtree(env.host("srv"), ignore_errors=True)
            write_tree(env.host("srv"), OLD_VERSION)
            shutil.rmtree(env.package, ignore_errors=True)
            make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
        kill = env.host("bin/kill.sh")
        os.makedirs(env.host("bin"), exist_ok=True)
        with open(kill, "w") as script:
            script.write(replace_with(folder, aside, link) + "\n")
        try:
            env.run(env.argument("srv"))
        finally:
            os.remove(kill)
        real_backup = aside if folder == "srv_old" else "srv_old"
        lines = env.log_lines(backup=real_backup)
        check_equal(lines[-1], COMPLETED, f"{folder}: last line")
        check_equal(read_tree(env.host("outside")), outside, f"{folder}: the folder outside")
        srv = read_tree(env.host("srv"))
        for entry in VOLUME_FOLDERS:
            srv.pop(entry + "/", None)
        check_equal(srv, installed, f"{folder}: installation")
        backup = read_tree(env.host(real_backup))
        backup.pop("update.log")
        check_equal(backup, backed_up, f"{folder}: the real backup folder")
        if not link:
            check_equal(read_tree(env.host(folder)), someones, f"{folder}: the other folder")
            check(any(line.endswith(": another folder stands there now") for line in lines),
                  f"{folder}: no line says that another folder stands there")
        if os.path.islink(env.host(folder)):
            os.remove(env.host(folder))
        shutil.rmtree(env.host(folder), ignore_errors=True)

    if env.target != "native":
        raise CaseSkipped("the folders are taken away by the native stand-in of taskkill")
    with installation_on_own_volume(env):
        take_away("srv_extract", "srv_extract-moved", True, True)
        take_away("srv_old", "srv_old-moved", True, True)
    take_away("srv_extract", "srv_extract-moved", False, False)
    take_away(package_folder, package_folder + "-moved", False, False)


def replace_after_stop_line(env, replace, seconds=60):
    """Runs the shell commands `replace` as soon as the update log shows the stop line."""
    log = env.host("srv_old/update.log")
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(log, "rb") as text:
                if "停止后台运行服务... ...".encode() in text.read():
                    subprocess.run(["sh", "-c", replace], check=True)
                    return
        except FileNotFoundError:
            pass
        time.sleep(0.001)


RACER = """
import os, sys, time
a, away, victim, total = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    try:
        if len(os.listdir(a)) < total:  # the removal of a's folders has begun
            break
    except OSError:
        pass
os.rename(a, away)
os.symlink(victim, a)
"""


def case_folder_swapped_for_a_link_while_a_stale_extraction_goes(env):
    # A stale extraction folder whose "a" holds 3,000 folders; once their removal has begun,
    # another process renames "a" away and puts in its place a link to a folder outside with the
    # very same names. The removal never enters the link: the folder outside keeps every file.
    total = 3000
    victim = {f"a/s{i}/f.txt": b"not the run's" for i in range(total)}
    write_tree(env.host("victim"), victim)
    write_tree(env.host("srv_extract"), {f"a/s{i}/f.txt": b"stale" for i in range(total)})
    write_tree(env.host("srv"), OLD_VERSION)
    make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
    racer = subprocess.Popen([sys.executable, "-c", RACER, env.host("srv_extract/a"),
                              env.host("moved-a"), env.host("victim/a"), str(total)])
    try:
        env.run(env.argument("srv"))
    finally:
        racer.kill() if racer.poll() is None else None
        racer.wait()
    swapped = os.path.islink(env.host("srv_extract/a")) or os.path.lexists(env.host("moved-a"))
    check(swapped, "the racing process put no link in place")
    check_equal(read_tree(env.host("victim")), with_folders(victim), "the folder outside")
    first = env.log_lines()[-1]
    installed = read_tree(env.host("srv"))
    check(installed in (with_folders(OLD_VERSION), with_folders(NEW_VERSION)),
          f"installation mixed: {installed}")
    if first != COMPLETED:
        # The link stands where the folder was: the next run removes it as a link and upgrades.
        env.run(env.argument("srv"))
        check_equal(env.log_lines()[-1], COMPLETED, "last line of the run after")
        check_equal(read_tree(env.host("victim")), with_folders(victim), "the folder outside")
    print(f"        {env.target} removal race: the racing run ended with {first!r}")


@contextlib.contextmanager
def mounted_small_volume(folder, size):
    """mount_small_volume() for the duration."""
    mount_small_volume(folder, size)
    try:
        yield
    finally:
        subprocess.run(["umount", folder])


def mount_small_volume(folder, size):
    """Makes the folder and mounts a tmpfs of `size` ("4m") there; skips the case where that is
    not allowed. The case unmounts it."""
    if os.name == "nt":
        raise CaseSkipped("a small volume is mounted only on Linux")
    os.makedirs(folder)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if mounted.returncode != 0:
        raise CaseSkipped("a tmpfs can't be mounted here (needs root)")


def case_link_planted_while_unpacking_is_not_followed(env):
    # A second process puts links in the extraction folder the moment it appears: in place of the
    # folder "bin" that 400 members need, and of the file member "readme.txt". (Wine shows such a
    # link to Windows programs as a reparse point.) Whichever it wins, nothing is written outside.
    outside = {"victim.txt": b"not the package's"}
    write_tree(env.host("outside"), outside)
    write_tree(env.host("srv"), OLD_VERSION)
    package = dict(NEW_VERSION, **{f"bin/f{i}.dll": b"new" for i in range(400)})
    make_zip(os.path.join(env.package, "pkg.zip"), package)
    extraction = env.host("srv_extract")
    links = {os.path.join(extraction, "bin"): env.host("outside"),
             os.path.join(extraction, "readme.txt"): env.host("outside/victim.txt")}
    planted, ended = [], threading.Event()

    def race():
        while not ended.is_set() and not os.path.isdir(extraction):
            pass
        for link, target in links.items():
            try:
                os.symlink(target, link)
                planted.append(os.path.basename(link))
            except OSError:
                pass  # the run was there first, or has removed the folder

    racer = threading.Thread(target=race)
    racer.start()
    try:
        env.run(env.argument("srv"))
    finally:
        ended.set()
        racer.join()
    check_equal(read_tree(env.host("outside")), outside, "the folder outside")
    lines = env.log_lines()
    if lines[-1] == COMPLETED:
        installed = read_tree(env.host("srv"))
        check(not any(isinstance(c, str) for c in installed.values()), f"a link: {installed}")
        check_equal(installed, with_folders(dict(package, **{"update.exe": b"old updater"})),
                    "installation")
    else:
        # Wine shows a link to a file as a file: the member fails as for a file someone put there.
        check_equal(lines[-1], "解压新版升级包失败请，稍后重试", "last line")
        named = [name for name in planted
                 if env.join(env.argument("srv_extract"), name) + '"' in lines[-2]]
        found = lines[-2].endswith(": a link stands there, and links are not followed")
        check(named and (found or env.target == "wine"), f"failure text: {lines[-2]!r}")
        check_equal(read_tree(env.host("srv")), with_folders(OLD_VERSION), "installation")
    print(f"        {env.target} link race: planted {planted or 'none'}, "
          f"the run ended with {lines[-2:]!r}")


def case_disk_full_while_unpacking(env):
    # The installation, and so the extraction folder beside it, on a small volume that fills up
    # while the package is unpacked: of file entries (a tmpfs of 40 inodes), which the room check,
    # counting bytes, lets pass.
    volume = env.host("volume")
    mount_small_volume(volume, "4m,nr_inodes=40")
    try:
        write_tree(env.host("volume/srv"), OLD_VERSION)
        package = dict(NEW_VERSION, **{f"lib/f{i}.dll": b"new" for i in range(40)})
        make_zip(os.path.join(env.package, "pkg.zip"), package)
        env.run(env.argument("volume/srv"))
        lines = env.log_lines("volume/srv")
        check("No space left on device" in lines[-2], f"failure text: {lines[-2]!r}")
        check_equal(lines[-1], "解压新版升级包失败请，稍后重试", "last line")
        check_equal(read_tree(env.host("volume/srv")), with_folders(OLD_VERSION), "installation")
        check(env.commands() == [], "a command ran")

        subprocess.run(["mount", "-o", "remount,nr_inodes=1000", volume], check=True)
        env.run(env.argument("volume/srv"))
        check_equal(env.log_lines("volume/srv")[-1], COMPLETED, "last line with room")
        check_equal(read_tree(env.host("volume/srv")),
                    with_folders(dict(package, **{"update.exe": b"old updater"})), "installation")
    finally:
        subprocess.run(["umount", volume])


UNIT = 4096  # a tmpfs's allocation unit: a page


def room_taken(sizes):
    """What entries of `sizes` bytes take on a tmpfs as the room check counts them: each its size
    in whole units, one at least."""
    return sum(max(1, -(-size // UNIT)) * UNIT for size in sizes)


def sizes_below(root, skipped=()):
    """The size of every entry below `root` but the top-level ones named `skipped`: a file's
    length, 0 for a folder."""
    tree = {name: contents for name, contents in read_tree(root).items()
            if name.rstrip("/").split("/")[0] not in skipped}
    return [len(contents) for contents in tree.values()]


def check_refused_for_room(env, srv, host, installed, package, needed, root=None):
    """Runs the program on the installation `srv` (its host path `host`), holding `installed`,
    with the package `package` beside it: the run ends at the room check with a line naming the
    extraction folder's volume (by `root` too, where the program names the volume's root),
    `needed` (the bytes needed, and what for) and the bytes free, then the unpacking's failure
    line. The installation and the package folder are as they were, no
    extraction folder stands, and the server still runs."""
    make_zip(os.path.join(env.package, "pkg.zip"), package)
    packaged = read_tree(env.package)
    server = start_plain_server(env) if env.windows else None
    try:
        if server:
            for _ in range(50):  # running before the update, which must not stop it
                if "KfNaxServ.exe" in running_images(env):
                    break
            else:
                raise CaseFailure("KfNaxServ.exe did not start")
        env.run(srv)
        lines = env.log_lines_at(host + "_old/update.log")
        check_equal(lines[-1], "解压新版升级包失败请，稍后重试", "last line")
        refusal = re.fullmatch(r'too little room on the volume (?:"(.+)" )?of "(.+)": (.+), '
                               r'(\d+) bytes free', lines[-2])
        check(refusal, f"the line before: {lines[-2]!r}")
        found_root, folder, said, free = refusal.groups()
        check_equal((found_root, folder), (root, srv + "_extract"), "the volume")
        check_equal(said, needed, "needed")
        check(int(free) < int(said.split(" ")[0]) and int(free) <= 4 * 1024 * 1024,
              f"free: {free}")
        check_equal(read_tree(host), with_folders(installed), "installation")
        check_equal(read_tree(env.package), packaged, "package folder")
        check(not os.path.exists(host + "_extract"), "an extraction folder stands")
        if server:
            check(server.process.poll() is None, "the server was stopped")
        else:
            check_equal(env.commands(), [], "commands")
        print(f"        {env.target} room refused: {lines[-2]!r}")
    finally:
        if server:
            server.end(0)
        shutil.rmtree(env.package, ignore_errors=True)


def case_too_little_room_is_said_before_anything_changes(env):
    # The installation and its extraction folder on a small volume (a tmpfs of 4 MiB) where the
    # package's big member doesn't fit. Then, natively, another installation on an 8-MiB volume of
    # its own inside that one, so that the backup step would copy it there: the package fits
    # alone, but not with the installation's copies beside it. (Wine gives every folder of a drive
    # one volume serial number, so that a program under Wine can't tell the inner volume from the
    # outer one; its moves across still copy, as their renames fail.)
    with mounted_small_volume(env.host("volume"), "4m"):
        write_tree(env.host("volume/srv"), OLD_VERSION)
        package = dict(NEW_VERSION, **{"big.bin": random.Random(7).randbytes(6 * 1024 * 1024)})
        check_refused_for_room(env, env.argument("volume/srv"), env.host("volume/srv"),
                               OLD_VERSION, package,
                               f"{room_taken(map(len, package.values()))} bytes needed to unpack "
                               "the package", env.argument("volume") + "\\" if env.windows else None)
        if env.target == "native":
            refuse_the_copies_beside_the_package(env, env.host("volume/own"))


def refuse_the_copies_beside_the_package(env, inner):
    """An installation on a volume of its own at `inner`, inside a small volume where the package
    fits alone but not with the installation's copies: the run refuses both."""
    with mounted_small_volume(inner, "8m"):
        installed = dict(OLD_VERSION, **{"data.bin": random.Random(8).randbytes(3 << 20)})
        write_tree(inner, installed)
        package = dict(NEW_VERSION, **{"big.bin": random.Random(9).randbytes(2 << 20)})
        unpacking = room_taken(map(len, package.values()))
        copies = room_taken(sizes_below(inner, ["update.exe"]))
        srv = env.argument(os.path.relpath(inner, env.root))
        check_refused_for_room(
            env, srv, inner, installed, package,
            f"{unpacking + copies} bytes needed, {unpacking} to unpack the package and {copies} "
            f'to copy the installation into "{srv}_old"')


def case_full_volume_during_the_swap_rolls_back_whole(env):
    # The installation is a small volume of its own, so that every move in or out of it copies;
    # the new version's big file doesn't fit, and its copy fails part-way.
    installation = env.host("srv")
    mount_small_volume(installation, "512k")
    try:
        write_tree(installation, OLD_VERSION)
        package = dict(NEW_VERSION, **{"big.dat": random.Random(11).randbytes(800_000)})
        make_zip(os.path.join(env.package, "pkg.zip"), package)
        env.run(env.argument("srv"))
        check_equal(env.log_lines()[-2:], ["升级系统过程中遇到错误，即将进行回滚！",
                                           "启动后台运行服务... ..."], "last lines")
        check_equal(read_tree(installation), with_folders(OLD_VERSION), "installation")
        check_equal(read_tree(env.host("srv_extract")), with_folders(package), "extraction")
        if env.target == "native":
            check_equal(env.commands(), ["taskkill /f /im KfNaxServ.exe", "sc start Ovlen-kf-Nax"],
                        "commands")
    finally:
        subprocess.run(["umount", installation])


@contextlib.contextmanager
def installation_on_own_volume(env):
    """The installation on a small volume of its own (a tmpfs), its backup and extraction folders
    beside it on another, so that every move in or out of it copies: natively the case's "srv",
    under Wine C:\\vol in the prefix's drive C:. Gives the installation's host path and the
    program's argument; removes all three folders afterwards."""
    if env.target == "wine":
        host, argument = os.path.join(env.prefix, "drive_c/vol"), "C:\\vol"
    else:
        host, argument = env.host("srv"), env.argument("srv")
    # On a Windows host, an NTFS volume in a VHDX file mounted at the folder.
    volume = (windows_host.volume_at(env, host, 64) if env.target == "windows"
              else mounted_small_volume(host, "64m"))
    try:
        with volume:
            yield host, argument
    finally:
        for folder in (host, host + "_old", host + "_extract"):
            shutil.rmtree(folder, ignore_errors=True)


def lay_out_on_own_volume(env, host, installed, package):
    """The installation `installed` on its volume, with no backup or extraction folder, and the
    package."""
    for entry in set(os.listdir(host)) - VOLUME_FOLDERS:
        path = os.path.join(host, entry)
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    for folder in (host + "_old", host + "_extract"):
        shutil.rmtree(folder, ignore_errors=True)
    write_tree(host, installed)
    shutil.rmtree(env.package, ignore_errors=True)
    make_zip(os.path.join(env.package, "pkg.zip"), package)


def check_service_started(env):
    if env.target == "native":
        check_equal(env.commands()[-1:], ["sc start Ovlen-kf-Nax"], "the last command")
    else:
        query = windows_tool(env, "sc", "query", SERVICE)
        check("RUNNING" in query, f"the service is not running:\n{query}")


# Many files, so that a move's part can be caught half made or half removed, at the 751st.
OLD_LIBRARY = {f"lib/f{i:04}.dll": b"old library %d" % i for i in range(1500)}
NEW_LIBRARY = {f"lib2/f{i:04}.dll": b"new library %d" % i for i in range(1500)}
# The names of both libraries' files, in order, and where in it the moments are caught: the 751st.
LIBRARY_FILES = sorted(name.split("/")[1] for name in OLD_LIBRARY)
HALFWAY = len(LIBRARY_FILES) // 2


class Moment:
    """A moment of the move by copy of the library folder `entry` out of the folder `source`: its
    copy half made in the folder `folder` ("copy"), or, the copy whole, the source stepped aside in
    `folder` and half removed ("removal"). Folders are named by what follows the installation's
    path ("", "_old", "_extract"). The case doesn't watch for the moment, which a fast run passes:
    the run is made to stop there. Natively strace kills it as it is about to set the times of (or
    to remove) the 751st of the library's files in a folder below `folder`, that call's number
    taken from a traced run beforehand. Under Wine another program holds the library's 751st file
    (Wine lists a folder's entries in the order of their names) without sharing, so that the copy
    waits there, or without delete sharing, so that the removal does, each for up to 5 s; the case
    kills the run once the part stands so: a copy of the 750 files before it, or a source left with
    it and those after it."""

    def __init__(self, kind, folder, entry, source):
        self.kind, self.folder, self.entry, self.source = kind, folder, entry, source

    def __str__(self):
        folder = {"": "the installation", "_old": "the backup folder",
                  "_extract": "the extraction folder"}[self.folder]
        return f"the {self.kind} of {self.entry} in {folder}"

    def held(self, parts):
        """Whether one of `parts` (parts_in()) stands as the hold under Wine keeps it."""
        waiting = LIBRARY_FILES[:HALFWAY] if self.kind == "copy" else LIBRARY_FILES[HALFWAY:]
        return set(waiting) in parts


def parts_in(folder, laid_out):
    """The library's files in each part of a move in `folder`: each folder there whose name is none
    of `laid_out`."""
    parts = []
    with contextlib.suppress(FileNotFoundError):
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if name not in laid_out and os.path.isdir(path) and not os.path.islink(path):
                with contextlib.suppress(FileNotFoundError):  # the part may go meanwhile
                    parts.append(set(LIBRARY_FILES).intersection(os.listdir(path)))
    return parts


def call_number(trace, syscall, folder, n):
    """The number among the traced `syscall`s of the call on the `n`th of the library's files in a
    folder right below `folder`."""
    call = re.compile(rf'{syscall}\((?:AT_FDCWD(?:<[^>]*>)?|\d+<([^>]*)>)(?:, "([^"]*)")?')
    folder = os.path.realpath(folder)
    met = 0
    for number, line in enumerate((line for line in trace if line.startswith(syscall + "(")),
                                  start=1):
        found = call.match(line)
        # A call on a descriptor alone (futimens shows as utimensat(fd, NULL, ...)) names the
        # descriptor's own path.
        path = (os.path.join(found[1] or "", found[2]) if found[2] else found[1] or "") \
            if found else ""
        if os.path.dirname(os.path.dirname(path)) == folder and \
                os.path.basename(path) in set(LIBRARY_FILES):
            met += 1
            if met == n:
                return number
    raise CaseFailure(f"the traced run made {met} calls {syscall} on the library's files below "
                      f"{folder}")


def stop_natively_at(env, argument, host, moment, lay_out):
    """Traces one run, lays the folders out again with `lay_out`, and runs the program again,
    killed at `moment`."""
    syscall = "utimensat" if moment.kind == "copy" else "unlinkat"
    trace = env.host("trace.txt")
    strace_run(env, syscall, argument, trace_to=trace)
    with open(trace) as traced:
        number = call_number(traced.read().splitlines(), syscall, host + moment.folder,
                             HALFWAY + 1)
    lay_out()
    status = strace_run(env, f"{syscall}:signal=KILL:when={number}", argument)
    check(status != 0, f"the run ended before {moment}")


def stop_with_a_hold(env, argument, host, moment, laid_out):
    """Runs the program with the library's 751st file held in `moment`'s source, killed once the
    part of `moment` stands; a source that the run makes later is held as soon as it appears."""
    name = LIBRARY_FILES[HALFWAY]
    holder = Holder(env, env.join(argument + moment.source, moment.entry, name), "hold_file.exe",
                    *(("alone",) if moment.kind == "copy" else ()))
    try:
        if os.path.exists(os.path.join(host + moment.source, moment.entry, name)):
            holder.wait_until_held()
        command, environment = env.program_command(argument)
        process = subprocess.Popen(command, env=environment, cwd=env.root,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            while not moment.held(parts_in(host + moment.folder, laid_out)):
                if process.poll() is not None:
                    raise CaseFailure(f"the run ended before {moment}")
                time.sleep(0.01)
            process.kill()
        finally:
            process.wait()
        env.transcript.add(command, f"killed at {moment}", b"")
    finally:
        holder.release()


def kill_during_each_copy_then_run_again(env, package, moments, ending):
    """For each of `moments`, with the installation on a volume of its own: the run is stopped
    there; the next run recovers (the old version whole, the service started, the new version
    whole in the extraction folder), and the run after it ends with `ending`."""
    installed = dict(OLD_VERSION, **OLD_LIBRARY)
    laid_out = {name.split("/")[0] for name in list(installed) + list(package)} | {"update.log"}
    with installation_on_own_volume(env) as (host, srv):
        def lay_out():
            lay_out_on_own_volume(env, host, installed, package)
            if env.windows:
                windows_tool(env, "sc", "stop", SERVICE)
        for moment in moments:
            lay_out()
            if env.target == "native":
                stop_natively_at(env, srv, host, moment, lay_out)
            else:
                stop_with_a_hold(env, srv, host, moment, laid_out)
            parts = parts_in(host + moment.folder, laid_out)
            check(any(0 < len(files) < len(LIBRARY_FILES) for files in parts),
                  f"killed elsewhere than at {moment}: its parts hold {list(map(len, parts))} of "
                  "the library's files")
            console = env.run(srv).splitlines()
            where = f"killed at {moment}"
            check_equal(console[-1:], ["上次升级未完成，已自动恢复，详见升级日志：" +
                                       env.join(srv + "_old", "update.log")], f"console, {where}")
            check_equal(read_tree(host), with_folders(installed), f"installation, {where}")
            check_equal(read_tree(host + "_extract"), with_folders(package), f"extraction, {where}")
            check_service_started(env)
            env.run(srv)
            check_equal(env.log_lines_at(host + "_old/update.log")[-1], ending,
                        f"last line of the run after, {where}")
            expected = dict(package, **{"update.exe": b"old updater"})
            check_equal(read_tree(host), with_folders(expected if ending == COMPLETED
                                                      else installed), f"the run after, {where}")


def case_kill_during_a_backup_copy_then_run_again(env):
    kill_during_each_copy_then_run_again(
        env, NEW_VERSION, [Moment("copy", "_old", "lib", source=""),
                           Moment("removal", "", "lib", source="")], COMPLETED)


def case_kill_during_a_swap_copy_then_run_again(env):
    kill_during_each_copy_then_run_again(
        env, dict(NEW_VERSION, **NEW_LIBRARY),
        [Moment("copy", "", "lib2", source="_extract"),
         Moment("removal", "_extract", "lib2", source="_extract")], COMPLETED)


def case_kill_during_a_rollback_copy_then_run_again(env):
    # The package's updater meets the installation's: the swap fails and the run rolls back, and
    # only the rollback copies "lib" into the installation. Its source appears in the backup
    # folder once the backup step has moved it there.
    package = dict(NEW_VERSION, **{"update.exe": b"new updater"})
    kill_during_each_copy_then_run_again(
        env, package, [Moment("copy", "", "lib", source="_old"),
                       Moment("removal", "_old", "lib", source="_old")], STARTED)


def case_read_only_file_moves_across_volumes(env):
    with installation_on_own_volume(env) as (host, srv):
        lay_out_on_own_volume(env, host, OLD_VERSION, NEW_VERSION)
        attrib(env, "+r", srv + "\\config.ini")
        env.run(srv)
        check_equal(env.log_lines_at(host + "_old/update.log")[-1], COMPLETED, "last line")
        check_equal(read_tree(host), with_folders(dict(NEW_VERSION, **{"update.exe": b"old updater"})),
                    "installation")
        attributes = windows_tool(env, "cmd", "/c", "attrib", srv + "_old\\config.ini")
        check(" R " in attributes.split("C:")[0] + " ", f"read-only flag lost: {attributes!r}")


def case_updater_in_another_letter_case_stays(env):
    # Windows names "Update.exe" and "UPDATE.EXE" as it names "update.exe": the running updater.
    for updater in ("Update.exe", "UPDATE.EXE"):
        installed = dict(OLD_VERSION)
        installed[updater] = installed.pop("update.exe")
        with installation_on_own_volume(env) as (host, srv):
            lay_out_on_own_volume(env, host, installed, NEW_VERSION)
            env.run(srv)
            check_equal(env.log_lines_at(host + "_old/update.log")[-1], COMPLETED, "last line")
            check_equal(read_tree(host), with_folders(dict(NEW_VERSION, **{updater: b"old updater"})),
                        f"installation with {updater}")
            check(updater not in os.listdir(host + "_old"), f"{updater} was backed up")


def case_file_held_with_delete_sharing_is_never_lost(env):
    # Another program holds "keep.dat" with read, write and delete sharing, as Explorer or an
    # indexer does: removing the source of its copy leaves it pending deletion until it lets go.
    installed = dict(OLD_VERSION, **{"data/a.dat": b"a", "data/keep.dat": b"kept"})
    with installation_on_own_volume(env) as (host, srv):
        lay_out_on_own_volume(env, host, installed, NEW_VERSION)
        holder = Holder(env, srv + "\\data\\keep.dat", "hold_file.exe", "delete")
        try:
            holder.wait_until_held()
            env.run(srv)
        finally:
            holder.release()
        lines = env.log_lines_at(host + "_old/update.log")
        check_equal(lines[-1], COMPLETED, "last line")
        backup = read_tree(host + "_old")
        check_equal(backup.get("data/keep.dat"), b"kept", "the held file in the backup")
        check_equal(backup.get("data/a.dat"), b"a", "its neighbour in the backup")
        installed_now = read_tree(host)
        # What the holder kept, emptied on release: the leftover of the run's move of "data".
        for name in [name for name in installed_now if name.startswith("data.update-moved-")]:
            installed_now.pop(name)
        check_equal(installed_now, with_folders(dict(NEW_VERSION, **{"update.exe": b"old updater"})),
                    "installation")
        print(f"        {env.target} held file: the run ended with {lines[-3:]!r}")
        # The next run finishes what is left of the source.
        shutil.rmtree(env.package, ignore_errors=True)
        make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
        env.run(srv)
        check(not any(name.startswith("data.update-moved") for name in os.listdir(host)),
              "the leftover stays")


ROTATED_LOG_NAMES = ("安装路径中有文件与升级日志的轮转文件同名，无法放入备份文件夹，不能够进行系统升级：")


def case_entries_named_as_the_logs_rotated_files_end_before_the_stop(env):
    # Windows compares names without letter case: "Update.Log.20" is the log's 20th file too.
    other_case = "Update.Log.20" if env.windows else "update.log.20"
    installed = dict(OLD_VERSION, **{"update.log.1": b"an old log", other_case: b"oldest",
                                     "update.log.21": b"no log's name"})
    with installation_on_own_volume(env) as (host, srv):
        lay_out_on_own_volume(env, host, installed, NEW_VERSION)
        env.run(srv)
        lines = env.log_lines_at(host + "_old/update.log")
        check_equal(len(lines), 3, f"lines: {lines!r}")
        named = lines[-1][len(ROTATED_LOG_NAMES):].split("、")
        check(lines[-1].startswith(ROTATED_LOG_NAMES), f"last line: {lines[-1]!r}")
        check_equal(sorted(named), sorted(env.join(srv, name) for name in ("update.log.1", other_case)),
                    "the entries named")
        check_equal(read_tree(host), with_folders(installed), "installation")
        check(not os.path.exists(host + "_extract"), "the package was unpacked")
        check_equal(os.listdir(host + "_old"), ["update.log"], "backup folder")
        if env.target == "native":
            check_equal(env.commands(), [], "commands")


def case_device_path_form_is_taken_as_a_local_path(env):
    write_tree(env.host("srv"), OLD_VERSION)
    make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
    srv = "\\\\.\\" + env.argument("srv")
    env.run(srv)
    lines = env.log_lines()
    check_equal(lines[1], "系统安装路径为" + srv, "second line")
    check_equal(lines[-1], COMPLETED, "last line")
    check_equal(read_tree(env.host("srv")),
                with_folders(dict(NEW_VERSION, **{"update.exe": b"old updater"})), "installation")


def log_time(line):
    """The time of an update-log line as it stands in the log, in seconds."""
    stamp = time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")
    return time.mktime(stamp) + int(line[20:23]) / 1000


def timed_log_lines(env):
    with open(env.host("srv_old/update.log"), encoding="utf-8") as log:
        return [(log_time(line), line[LOG_PREFIX_LENGTH:]) for line in log.read().splitlines()]


def upgrade_releasing_later(env, holder, after):
    """Runs the upgrade of "srv" while a thread lets the holder go 1.5 s after `after()` returns;
    gives the update log's lines with their times once the upgrade has completed."""
    def release():
        after()
        time.sleep(1.5)
        holder.release()
    thread = threading.Thread(target=release)
    thread.start()
    try:
        env.run(env.argument("srv"))
    finally:
        thread.join()
    lines = timed_log_lines(env)
    check_equal(lines[-1][1], COMPLETED, "last line")
    return lines


def case_new_file_held_for_a_moment_after_unpacking_settles_before_the_stop(env):
    write_tree(env.host("srv"), OLD_VERSION)
    # The held file comes first in the package and 1,500 others after it, so that the holder,
    # which looks for it every millisecond, has it open before the new version settles, even
    # on a busy machine.
    package = {"aa-held.dll": b"new, held for a moment", **NEW_VERSION,
               **{f"filler/{n:04}.txt": b"filler" for n in range(1500)}}
    make_zip(os.path.join(env.package, "pkg.zip"), package)
    holder = Holder(env, env.argument("srv_extract") + "\\aa-held.dll")
    lines = upgrade_releasing_later(env, holder, holder.wait_until_held)
    check_equal(read_tree(env.host("srv")),
                with_folders(dict(package, **{"update.exe": b"old updater"})), "installation")
    # The hold began as the file was unpacked; the run waited for it with the server still
    # running, before the stop step, and the swap met nothing.
    unpacking = next(at for at, text in lines if text.startswith("解压新版本升级包"))
    stopping = next(at for at, text in lines if text == STOP_LINE)
    check(stopping - unpacking >= 1.0, f"the stop came {stopping - unpacking:.3f} s after the "
          "unpacking: no hold met before it")
    last_move = max(at for at, text in lines if text.startswith("移动"))
    swapped = next(at for at, text in lines if text.startswith("删除升级过程中生成的临时文件"))
    check(swapped - last_move < 0.5, f"the swap took {swapped - last_move:.3f} s: it met a hold")


def case_installation_file_held_for_a_moment_after_the_kill_is_backed_up(env):
    old = dict(OLD_VERSION, **{"m-held.dll": b"held for a moment"})
    write_tree(env.host("srv"), old)
    make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
    holder = Holder(env, env.argument("srv") + "\\m-held.dll")
    holder.wait_until_held()

    lines = upgrade_releasing_later(env, holder, lambda: wait_for_log_line(env, BACKUP_LINE))
    backup = read_tree(env.host("srv_old"))
    check_equal(backup.get("m-held.dll"), b"held for a moment", "the held file in the backup")
    begun = next(at for at, text in lines if text == BACKUP_LINE)
    moved = next(at for at, text in lines if text.startswith("移动") and "m-held.dll" in text)
    check(moved - begun >= 1.0, f"the held file moved {moved - begun:.3f} s into the backup")


STOP_LINE = "停止后台运行服务... ..."
BACKUP_LINE = "备份老版本系统... ..."
SERVER_NOT_GONE = "服务进程 KfNaxServ.exe 在 30 秒内未退出"


class SlowServer:
    """A KfNaxServ.exe still running after the kill command, until released. Natively the
    recording taskkill leaves alone a stand-in started here. Under Wine the prefix's system folder
    gets a taskkill.exe of the case's own for the run (and Wine is told to run it instead of its
    own): it ends the server as taskkill does and then starts the helper server, which ends when a
    file appears."""

    def __init__(self, env):
        self.released = env.host("released")
        self.process = None
        self.replaced = None
        if env.target == "native":
            script = env.host("KfNaxServ.exe")
            with open(script, "w") as out:
                out.write(f'#!/bin/sh\nwhile [ ! -e "{self.released}" ]; do sleep 0.05; done\n')
            os.chmod(script, 0o755)
            self.process = subprocess.Popen([script], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elif env.target == "windows":
            raise CaseSkipped("a slow server replaces taskkill.exe in a Wine prefix's system folder")
        else:
            self.replaced = os.path.join(env.prefix, "drive_c/windows/system32/taskkill.exe")
            shutil.copyfile(self.replaced, self.replaced + ".wine")
            shutil.copyfile(helper(env, "slow_taskkill.exe"), self.replaced)
            env.program_variables.update(
                WINEDLLOVERRIDES="taskkill.exe=n;mscoree,mshtml=",
                SLOW_SERVER=windows_path(helpers_folder(env.program), "KfNaxServ.exe"),
                SLOW_SERVER_RELEASED=env.argument("released"))

    def release(self):
        open(self.released, "w").close()
        if self.process:
            self.process.wait(timeout=30)
        if self.replaced:
            os.replace(self.replaced + ".wine", self.replaced)


def run_in_background(env, *arguments):
    """Starts env.run on a thread; gives a function that waits for it and returns its console."""
    outcome = {}

    def run():
        try:
            outcome["console"] = env.run(*arguments)
        except Exception as failure:  # re-raised by finish()
            outcome["failure"] = failure

    thread = threading.Thread(target=run)
    thread.start()

    def finish():
        thread.join(120)
        check(not thread.is_alive(), "the run in the background did not end")
        if "failure" in outcome:
            raise outcome["failure"]
        return outcome["console"]
    return finish


def wait_for_log_line(env, message, seconds=60):
    """Waits until the update log of a run still going holds the line `message`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(env.host("srv_old/update.log"), "rb") as log:
                if message.encode("utf-8") in log.read():
                    return
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    raise CaseFailure(f"the run never logged {message!r}")


def logged_at(env, message):
    """The time of the update log's line `message`, in seconds."""
    for at, text in timed_log_lines(env):
        if text == message:
            return at
    raise CaseFailure(f"no line {message!r} in the update log")


def upgrade_with_slow_server(env, while_server_runs):
    """Runs an upgrade whose server is still running after the kill command: calls
    `while_server_runs` once the run has logged its stop line, then lets the server end. The run
    must wait for it and complete."""
    write_tree(env.host("srv"), OLD_VERSION)
    make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
    server = SlowServer(env)
    try:
        finish = run_in_background(env, env.argument("srv"))
        wait_for_log_line(env, STOP_LINE)
        while_server_runs()
    finally:
        server.release()
    finish()
    lines = env.log_lines()
    check_equal(lines[-1], COMPLETED, "last line")
    check(SERVER_NOT_GONE not in lines, "the run stopped waiting for the server")
    check_equal(read_tree(env.host("srv")),
                with_folders(dict(NEW_VERSION, **{"update.exe": b"old updater"})), "installation")


def case_second_run_during_stop_step_changes_nothing(env):
    def second_run():
        folders = [env.host(name) for name in ("srv", "srv_old", "srv_extract")] + [env.package]
        before = [read_tree(folder) for folder in folders]
        check_equal(env.run(env.argument("srv")), "另一个升级程序正在运行，请等待其结束后再升级！\n",
                    "console of the second run")
        check_equal([read_tree(folder) for folder in folders], before, "folders after it")
    upgrade_with_slow_server(env, second_run)


def case_server_slow_to_end_delays_the_backup(env):
    upgrade_with_slow_server(env, lambda: time.sleep(2))
    waited = logged_at(env, BACKUP_LINE) - logged_at(env, STOP_LINE)
    check(waited >= 1.5, f"the backup began {waited:.3f} s after the stop line")


def named_object_guard_name():
    """The name under which an earlier one-run guard of named mutexes met: "update.exe-" and the
    64-bit FNV-1a hash of the package folder's path as Windows compares it, in hex."""
    hashed = 14695981039346656037
    for byte in ("\\\\?\\" + PACKAGE_FOLDER).upper().encode("utf-8"):
        hashed = ((hashed ^ byte) * 1099511628211) % 2**64
    return f"update.exe-{hashed:016x}"


def case_named_objects_neither_stop_nor_split_runs(env):
    # Any local user may make named objects in Global\ and Local\. An event holding the Global\
    # name made a guard of named mutexes fall back to Local\, a guard per session, so that runs in
    # two sessions could swap at once; a mutex held under the Local\ name refused every run.
    holder = Holder(env, named_object_guard_name(), program="hold_names.exe")
    try:
        holder.wait_until_held()
        case_second_run_during_stop_step_changes_nothing(env)
    finally:
        holder.release()


GUARD_REFUSED = "无法确认是否有其他升级程序正在运行，不能够进行系统升级！"


def plant_file_of_another_account(lock):
    if os.name == "nt" or os.geteuid() != 0:
        raise CaseSkipped("only root can give a file to another account")
    open(lock, "w").close()
    os.chown(lock, 65534, 65534)


def case_lock_file_that_no_run_made_refuses_the_run(env):
    """Where only a run could have made the guard's lock file, something that no run makes: the
    run refuses, says why, changes nothing and leaves it there."""
    lock = env.package + ".lock"
    os.makedirs(env.host("elsewhere"))
    plants = [("a file of another account", plant_file_of_another_account),
              ("a link to a folder", lambda at: os.symlink(env.host("elsewhere"), at))]
    if env.target == "native":  # Wine shows only a link to a folder as a link
        plants.append(("a link to nowhere", lambda at: os.symlink(env.host("nowhere"), at)))
    write_tree(env.host("srv"), OLD_VERSION)
    make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
    folders = [env.host("srv"), env.package, env.host("elsewhere")]
    try:
        for what, plant in plants:
            if os.path.lexists(lock):
                os.remove(lock)
            plant(lock)
            before = [read_tree(folder) for folder in folders]
            console = env.run(env.argument("srv")).splitlines()
            check_equal(console[:1], [GUARD_REFUSED], f"console with {what}")
            check(len(console) == 2 and f'"{PACKAGE_FOLDER}.lock"' in console[1],
                  f"no failure naming the lock file with {what}: {console}")
            check(os.path.lexists(lock), f"{what} is gone")
            check_equal([read_tree(folder) for folder in folders], before, f"folders with {what}")
            check(not os.path.exists(env.host("srv_old")), f"a backup folder with {what}")
            check(not os.path.exists(env.host("nowhere")), f"{what} was followed")
    finally:
        if os.path.lexists(lock):
            os.remove(lock)


# Previous runs interrupted at each stage: their update logs and folders laid out as such a run
# leaves them, and the run after it.
RECOVERY_STARTED = "上次升级未完成，开始自动恢复... ..."
MARKER = "安装新版本系统... ..."
CLEAN_UP = "删除升级过程中生成的临时文件... ..."
INCOMPLETE = "回滚未完成，请在下次升级前从备份文件夹手动恢复旧版本："
OLD_BIN = {"bin/server.dll": b"old dll"}
NEW_BIN = {"bin/server.dll": b"new dll"}


def previous_run_lines(env, moved):
    """The lines that a run writes up to its backup step, with the move lines of `moved`."""
    srv, backups = env.argument("srv"), env.argument("srv_old")
    return (["开始新版本升级 ... ...", "系统安装路径为" + srv,
             "解压新版本升级包" + env.join(PACKAGE_FOLDER, "pkg.zip") + "到 " + srv +
             "_extract ... ...", "停止后台运行服务... ...", "备份老版本系统... ..."] +
            ["移动" + env.join(srv, name) + " 到目录 " + backups for name in moved])


def lay_out_interrupted_run(env, log, installed, backed_up, unpacked):
    write_tree(env.host("srv"), installed)
    write_tree(env.host("srv_old"), backed_up)
    os.makedirs(env.host("srv_old"), exist_ok=True)
    with open(env.host("srv_old/update.log"), "wb") as out:
        out.write("".join("2026-01-01 10:00:00,000 - [INFO] " + line + "\r\n"
                          for line in log).encode("utf-8"))
    if unpacked is not None:
        write_tree(env.host("srv_extract"), unpacked)
    make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
    if env.windows:
        windows_tool(env, "sc", "stop", SERVICE)  # as the interrupted run's kill command left it


def check_recovered(env, log, ending=(STARTED,)):
    with contextlib.suppress(FileNotFoundError):
        os.remove(env.host("commands.txt"))
    console = env.run(env.argument("srv"))
    if env.windows:  # Windows' sc shows the service's state on the console first
        console = console.splitlines(keepends=True)[-1]
    check_equal(console, "上次升级未完成，已自动恢复，详见升级日志：" +
                env.join(env.argument("srv_old"), "update.log") + "\n", "console")
    check_equal(env.log_lines(), log + [RECOVERY_STARTED, STOP_LINE, *ending], "update log")
    if env.target == "native":
        check_equal(env.commands(), ["taskkill /f /im KfNaxServ.exe", "sc start Ovlen-kf-Nax"],
                    "commands")


def check_old_version_back_and_next_run_upgrades(env):
    check_equal(read_tree(env.host("srv")), with_folders(OLD_VERSION), "installation")
    check_equal(read_tree(env.host("srv_extract")), with_folders(NEW_VERSION), "extraction")
    check(os.path.exists(os.path.join(env.package, "pkg.zip")), "the package is gone")
    env.run(env.argument("srv"))
    check_equal(env.log_lines()[-1], COMPLETED, "last line of the next run")
    check_equal(read_tree(env.host("srv")),
                with_folders(dict(NEW_VERSION, **{"update.exe": b"old updater"})),
                "installation after the next run")


def case_recovery_before_the_first_backup_move(env):
    log = previous_run_lines(env, [])
    lay_out_interrupted_run(env, log, OLD_VERSION, {}, NEW_VERSION)
    check_recovered(env, log)
    check_old_version_back_and_next_run_upgrades(env)


def case_recovery_mid_backup_with_a_move_line_missing(env):
    # "config.ini" had moved when the run ended, before its move line was written.
    log = previous_run_lines(env, ["bin"])
    lay_out_interrupted_run(env, log, {"update.exe": b"old updater", ".hidden": b"old hidden"},
                            dict(OLD_BIN, **{"config.ini": b"old config"}), NEW_VERSION)
    check_recovered(env, log)
    check_old_version_back_and_next_run_upgrades(env)


def lay_out_mid_swap(env, added=None):
    """A run that ended during the swap, which had moved "bin" of the new version in, and the
    entries `added` to the installation since; gives its log."""
    log = previous_run_lines(env, ["bin", "config.ini", ".hidden"]) + [MARKER]
    old = dict(OLD_VERSION)
    old.pop("update.exe")
    lay_out_interrupted_run(env, log, dict(NEW_BIN, **(added or {}),
                                           **{"update.exe": b"old updater"}),
                            old, {"config.ini": b"new config", "readme.txt": b"new readme"})
    return log


def case_recovery_mid_swap(env):
    log = lay_out_mid_swap(env)
    check_recovered(env, log)
    check_old_version_back_and_next_run_upgrades(env)


def case_recovery_during_a_rollback(env):
    # The swap failed; its rollback had brought "bin" of the new version back to the extraction
    # folder and "bin" of the old version back to the installation.
    log = previous_run_lines(env, ["bin", "config.ini", ".hidden"]) + [
        MARKER, "升级系统过程中遇到错误，即将进行回滚！"]
    lay_out_interrupted_run(env, log, dict(OLD_BIN, **{"update.exe": b"old updater",
                                                       "readme.txt": b"new readme"}),
                            {"config.ini": b"old config", ".hidden": b"old hidden"},
                            dict(NEW_BIN, **{"config.ini": b"new config"}))
    check_recovered(env, log)
    check_old_version_back_and_next_run_upgrades(env)


def case_recovery_during_the_clean_up(env):
    # The extraction folder was removed; the package folder not yet.
    log = previous_run_lines(env, ["bin", "config.ini", ".hidden"]) + [MARKER, CLEAN_UP]
    old = dict(OLD_VERSION)
    old.pop("update.exe")
    new = dict(NEW_VERSION, **{"update.exe": b"old updater"})
    lay_out_interrupted_run(env, log, new, old, None)
    check_recovered(env, log, ending=(STARTED, COMPLETED))
    check_equal(read_tree(env.host("srv")), with_folders(new), "installation")
    backup = read_tree(env.host("srv_old"))
    backup.pop("update.log")
    check_equal(backup, with_folders(old), "backup folder")
    check(not os.path.exists(env.package), "the package folder stays")


def case_recovery_leaves_entries_moved_back_by_hand(env):
    # A rollback could not finish; a person then moved "bin" and "config.ini" back by hand.
    log = previous_run_lines(env, ["bin", "config.ini", ".hidden"]) + [
        MARKER, "升级系统过程中遇到错误，即将进行回滚！", INCOMPLETE + env.argument("srv_old")]
    lay_out_interrupted_run(env, log, dict(OLD_BIN, **{"update.exe": b"old updater",
                                                       "config.ini": b"old config"}),
                            {".hidden": b"old hidden"}, NEW_VERSION)
    check_recovered(env, log)
    check_old_version_back_and_next_run_upgrades(env)


def case_recovery_refuses_while_an_entry_cannot_come_back(env):
    # "config.ini" stands in both folders (a person copied it back): recovery never replaces.
    log = previous_run_lines(env, ["bin", "config.ini"])
    lay_out_interrupted_run(env, log, {"update.exe": b"old updater", ".hidden": b"old hidden",
                                       "config.ini": b"a copy"},
                            dict(OLD_BIN, **{"config.ini": b"old config"}), NEW_VERSION)
    console = env.run(env.argument("srv"))
    if env.windows:  # the recovery's stop command shows what Windows' taskkill says first
        console = console.splitlines(keepends=True)[-1]
    check_equal(console, "上次升级未完成，备份文件夹中可能保存着旧版本文件，请先手动恢复：" +
                env.argument("srv_old") + "\n", "console")
    lines = env.log_lines()
    check("config.ini" in lines[-2], f"failure text: {lines[-2]!r}")
    check_equal(lines[-1], INCOMPLETE + env.argument("srv_old"), "last line")
    check_equal(read_tree(env.host("srv")), with_folders(dict(OLD_VERSION, **{
        "config.ini": b"a copy"})), "installation")
    check_equal(read_tree(env.host("srv_old"))["config.ini"], b"old config", "backup")
    os.remove(env.host("srv/config.ini"))
    check_recovered(env, lines, ending=(STARTED,))
    check_old_version_back_and_next_run_upgrades(env)


def case_recovery_keeps_an_entry_added_by_hand(env):
    # The run ended during the swap; then a person added "admin_notes.txt" to the installation.
    # Only the new version's entries go back to the extraction folder; the note stays, said in
    # the log, and the next upgrade backs it up with the old version.
    notes = {"admin_notes.txt": b"by hand"}
    log = lay_out_mid_swap(env, notes)
    kept = 'keep "' + env.join(env.argument("srv"), "admin_notes.txt") + \
        '": no entry of the new version'
    check_recovered(env, log, ending=(kept, STARTED))
    check_equal(read_tree(env.host("srv")), with_folders(dict(OLD_VERSION, **notes)),
                "installation")
    check_equal(read_tree(env.host("srv_extract")), with_folders(NEW_VERSION), "extraction")
    env.run(env.argument("srv"))
    check_equal(env.log_lines()[-1], COMPLETED, "last line of the next run")
    check_equal(read_tree(env.host("srv_old"))["admin_notes.txt"], b"by hand", "backed-up note")


def case_recovery_stops_a_server_started_again(env):
    # The service manager started the server again from the half-moved installation: the
    # recovery ends it before it moves anything.
    if env.windows:
        server = start_plain_server(env)
        started = lambda: "KfNaxServ.exe" in running_images(env)
    else:
        image = env.host("KfNaxServ.exe")
        shutil.copy("/bin/sleep", image)
        server = Started([image, "600"], dict(os.environ), env.transcript)
        started = lambda: os.path.exists(f"/proc/{server.process.pid}")
    try:
        for _ in range(50):
            if started():
                break
            time.sleep(0.1)
        else:
            raise CaseFailure("KfNaxServ.exe did not start")
        log = lay_out_mid_swap(env)
        if not env.windows:
            os.makedirs(env.host("bin"), exist_ok=True)
            with open(env.host("bin/kill.sh"), "w") as kill:
                kill.write(f"kill {server.process.pid}\n")
        check_recovered(env, log)
        try:
            server.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise CaseFailure("the recovery did not end KfNaxServ.exe")
        check_old_version_back_and_next_run_upgrades(env)
    finally:
        server.end(0)


def strace_run(env, inject, *arguments, trace_to="/dev/null"):
    """Runs the program natively under strace, which traces the system call that `inject` names in
    the program's main thread (into the file `trace_to`, descriptors shown with their paths) and
    injects `inject` into it (a failure, or SIGKILL; nothing where it is the call's name alone);
    gives its exit status."""
    syscall = inject.split(":")[0]
    command = ["strace", "-qq", "-y", "-s", "4096", "-o", trace_to, "-e", "trace=" + syscall]
    if inject != syscall:
        command += ["-e", "inject=" + inject]
    command += [env.program, *arguments]
    env.make_recording_commands()
    path = dict(os.environ, PATH=env.host("bin") + os.pathsep + os.environ["PATH"])
    status, _ = run_captured(command, path, env.transcript, cwd=env.root)
    return status


# The flushes of the run's record before the steps that change the installation, in a run of
# OLD_VERSION, after the first (the stop's, which takes every frame before it): the backup step's
# entries, the swap and the clean-up.
COMMITS = ["the backup step", "the swap", "the clean-up"]


def check_whole_and_next_runs_upgrade(env, console, old_version=OLD_VERSION):
    """After an interrupted or failed run of `old_version`: `console` of the run after it; it
    recovered or upgraded, and another run, where it recovered, upgrades."""
    recovered = "上次升级未完成，已自动恢复，详见升级日志：" + \
        env.join(env.argument("srv_old"), "update.log") + "\n"
    check(console in ("", recovered), f"console: {console!r}")
    upgraded = with_folders(dict(NEW_VERSION, **{"update.exe": b"old updater"}))
    installed = read_tree(env.host("srv"))
    check(installed in (with_folders(old_version), upgraded), f"installation: {installed}")
    if console == recovered:
        if installed == with_folders(old_version):
            check_equal(read_tree(env.host("srv_extract")), with_folders(NEW_VERSION),
                        "extraction")
        check_equal(env.run(env.argument("srv")), "", "console of the run after the recovery")
    last = env.log_lines()[-1]
    check(last in (COMPLETED, "不存在升级包文件夹，不能够进行系统升级！"), f"last line: {last!r}")
    check_equal(read_tree(env.host("srv")), upgraded, "installation at the end")


def each_commit(env, body):
    """Calls body(sub, k, what) for each flush k of COMMITS, each in a folder of its own (its own
    Environment), in parallel; raises the first failure."""
    def one(k):
        sub = Environment(env.target, env.program, env.host(f"commit-{k}"))
        os.makedirs(sub.root)
        write_tree(sub.host("srv"), OLD_VERSION)
        make_zip(os.path.join(sub.package, "pkg.zip"), NEW_VERSION)
        try:
            body(sub, k, COMMITS[k - 1])
        finally:
            env.transcript.entries += sub.transcript.entries
    with concurrent.futures.ThreadPoolExecutor(len(COMMITS)) as pool:
        for done in [pool.submit(one, k) for k in range(1, len(COMMITS) + 1)]:
            done.result()


def case_a_commit_line_that_cannot_be_flushed_rolls_back(env):
    # The flush of each step's record fails: the step never begins, the run rolls back whole;
    # the next run (which may find the record on the disk) recovers or upgrades.
    def body(sub, k, what):
        check_equal(strace_run(sub, f"fsync:error=EIO:when={k + 1}", sub.argument("srv")), 0,
                    f"exit status, {what} failing")
        lines = sub.log_lines()
        check_equal(lines[-3], f'flush "{PACKAGE_FOLDER}.lock": Input/output error',
                    f"failure, {what}")
        ending = ("备份文件失败，稍后重试！即将回滚升级！" if k == 1
                  else "升级系统过程中遇到错误，即将进行回滚！")
        check_equal(lines[-2:], [ending, STARTED], f"last lines, {what}")
        check_equal(read_tree(sub.host("srv")), with_folders(OLD_VERSION), f"installation, {what}")
        check_whole_and_next_runs_upgrade(sub, sub.run(sub.argument("srv")))
    each_commit(env, body)


def case_killed_at_each_commit_point_is_recovered(env):
    # The run is killed as it flushes each step's record (written, not yet flushed): the next run
    # recovers, the installation whole, and the one after it upgrades.
    def body(sub, k, what):
        strace_run(sub, f"fsync:signal=KILL:when={k + 1}", sub.argument("srv"))
        recovered = "上次升级未完成，已自动恢复，详见升级日志：" + \
            sub.join(sub.argument("srv_old"), "update.log") + "\n"
        console = sub.run(sub.argument("srv"))
        check_equal(console, recovered, f"console after a kill at {what}")
        check_whole_and_next_runs_upgrade(sub, console)
    each_commit(env, body)


# An installation whose backup step a run is killed in the middle of, with a file that the backup
# moves after the others' first ones held open under Wine.
MID_BACKUP_VERSION = dict(OLD_VERSION, **{"a-first.dll": b"moves before", "m-held.dll": b"held",
                                          "z-last.dll": b"after"})


def run_killed_mid_backup(env):
    """Lays out MID_BACKUP_VERSION and a package, and runs the program until it is killed in its
    backup step, some old entries in the backup folder and some in the installation: natively at
    its third move (strace's count of renameat2 calls, after the settle step's two for each new
    entry); under Wine while it waits for the held file."""
    write_tree(env.host("srv"), MID_BACKUP_VERSION)
    make_zip(os.path.join(env.package, "pkg.zip"), NEW_VERSION)
    if env.target == "native":
        settle = 2 * len({name.split("/")[0] for name in NEW_VERSION})
        command = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                   f"inject=renameat2:signal=KILL:when={settle + 3}", env.program,
                   env.argument("srv")]
        env.make_recording_commands()
        path = dict(os.environ, PATH=env.host("bin") + os.pathsep + os.environ["PATH"])
        run_captured(command, path, env.transcript, cwd=env.root)
    else:
        holder = Holder(env, env.argument("srv") + "\\m-held.dll")
        try:
            holder.wait_until_held()
            command, environment = env.program_command(env.argument("srv"))
            process = subprocess.Popen(command, env=environment, cwd=env.root,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            try:
                # The held file's move is tried again for 5 s: the run waits in its backup step.
                log = env.host("srv_old/update.log")
                for _ in range(600):
                    if os.path.exists(env.host("srv_old/a-first.dll")):
                        break
                    check(process.poll() is None, "the run ended before its backup step")
                    time.sleep(0.05)
                time.sleep(0.5)
                check(process.poll() is None, "the run ended before it was killed")
                process.kill()
            finally:
                process.wait()
            env.transcript.add(command, f"killed in its backup step ({log})", b"")
        finally:
            holder.release()
    in_backup = read_tree(env.host("srv_old"))
    check(any(name != "update.log" for name in in_backup), "no old entry reached the backup folder")
    check(len(read_tree(env.host("srv"))) > 1, "the whole old version reached the backup folder")


def check_recovered_console(env, console):
    if env.windows:  # Windows' sc shows the service's state on the console first
        lines = console.splitlines(keepends=True)
        console = lines[-1] if lines else console
    check_equal(console, "上次升级未完成，已自动恢复，详见升级日志：" +
                env.join(env.argument("srv_old"), "update.log") + "\n", "console")


def case_emptied_log_beside_a_backup_of_the_old_version_is_recovered(env):
    # The update log emptied after the crash: the run's record says what it did, and the old
    # version comes back whole.
    run_killed_mid_backup(env)
    with open(env.host("srv_old/update.log"), "wb"):
        pass
    check_recovered_console(env, env.run(env.argument("srv")))
    check_equal(read_tree(env.host("srv")), with_folders(MID_BACKUP_VERSION), "installation")
    check_equal(read_tree(env.host("srv_extract")), with_folders(NEW_VERSION), "extraction")
    env.run(env.argument("srv"))
    check_equal(env.log_lines()[-1], COMPLETED, "last line of the next run")


def case_package_replaced_before_the_recovery_changes_nothing_of_it(env):
    # The next release arrives before the recovery: the recovery goes by the names that the
    # interrupted run unpacked, and the new package stays.
    run_killed_mid_backup(env)
    os.remove(os.path.join(env.package, "pkg.zip"))
    make_zip(os.path.join(env.package, "next.zip"), {"a-first.dll": b"next", "z-last.dll": b"next"})
    check_recovered_console(env, env.run(env.argument("srv")))
    check_equal(read_tree(env.host("srv")), with_folders(MID_BACKUP_VERSION), "installation")
    check_equal(read_tree(env.host("srv_extract")), with_folders(NEW_VERSION), "extraction")
    check(os.path.exists(os.path.join(env.package, "next.zip")), "the next package is gone")


def case_full_volume_during_the_stop_command(env):
    # The installation, of 300 top-level entries, on a small volume that a filler fills during
    # the stop command: once the log needs a new block, the line that a later run acts on can't be
    # written, and the backup stops there and rolls back; once there is room again, the next run
    # recovers or upgrades, nothing lost.
    volume = env.host("volume")
    mount_small_volume(volume, "64m")
    old = dict(OLD_VERSION, **{f"lib{i:03}.dll": b"old lib" for i in range(300)})
    try:
        sub = Environment(env.target, env.program, volume)
        write_tree(sub.host("srv"), old)
        make_zip(os.path.join(sub.package, "pkg.zip"), NEW_VERSION)
        os.makedirs(sub.host("bin"))
        with open(sub.host("bin/kill.sh"), "w") as kill:
            kill.write(f'dd if=/dev/zero of="{sub.host("filler")}" bs=1M 2>/dev/null\n')
        sub.run(sub.argument("srv"))
        env.transcript.entries += sub.transcript.entries
        check_equal(read_tree(sub.host("srv")), with_folders(old), "installation when full")
        check_equal(read_tree(sub.host("srv_extract")), with_folders(NEW_VERSION), "extraction")
        os.remove(sub.host("bin/kill.sh"))
        os.remove(sub.host("filler"))
        check_whole_and_next_runs_upgrade(sub, sub.run(sub.argument("srv")), old)
        env.transcript.entries += sub.transcript.entries
    finally:
        subprocess.run(["umount", volume])


def case_huge_log_is_recovered_under_a_memory_limit(env):
    # A previous run's log of 1 GiB (failures logged over and over after the marker) is read a
    # piece at a time: the recovery runs under a 512 MiB bound on the address space.
    log = lay_out_mid_swap(env)
    line = ("2026-01-01 10:00:00,000 - [INFO] " + 'move "config.ini": Permission denied\r\n'
            ).encode("utf-8")
    block = line * (65536 // len(line))
    with open(env.host("srv_old/update.log"), "ab") as out:
        for _ in range((1 << 30) // len(block)):
            out.write(block)
    env.make_recording_commands()
    command = ["prlimit", f"--as={512 << 20}", env.program, env.argument("srv")]
    path = dict(os.environ, PATH=env.host("bin") + os.pathsep + os.environ["PATH"])
    status, output = run_captured(command, path, env.transcript, cwd=env.root)
    check_equal(status, 0, "exit status")
    check_equal(output.decode("utf-8"), "上次升级未完成，已自动恢复，详见升级日志：" +
                env.join(env.argument("srv_old"), "update.log") + "\n", "console")
    check_equal(env.log_lines()[-2:], [STOP_LINE, STARTED], "the recovery's lines")
    check_old_version_back_and_next_run_upgrades(env)


# Cases of a build with package keys (--keys): the folder holds the key pairs vendor.* and next.*
# made by `minisign -G`, whose public keys the program was built with, with the product and the
# channel below (UPDATE_PACKAGE_PRODUCT, UPDATE_PACKAGE_CHANNEL).
SIGNED_PRODUCT = "nax-server"
SIGNED_CHANNEL = "stable"
SIGNATURE_PASSED = "升级包签名校验通过："
SIGNATURE_FAILED = "升级包签名校验失败，不能够进行系统升级！"


def release_comment(version, product=SIGNED_PRODUCT, channel=SIGNED_CHANNEL):
    return f"product={product} channel={channel} version={version}"


def minisign(env, *arguments):
    status, _ = run_captured(["minisign", *arguments], os.environ, env.transcript)
    check_equal(status, 0, "minisign's exit status")


def sign_new_package(env, key="vendor", *options, comment=release_comment("2.0")):
    """pkg.zip of the new version, signed with the key pair `key` of the build's (or the secret
    key at that path); the package's path."""
    package = os.path.join(env.package, "pkg.zip")
    make_zip(package, NEW_VERSION)
    minisign(env, "-S", *options, "-s", os.path.join(env.keys, key + ".key"), "-m", package,
             "-t", comment)
    return package


def signed_package(env, key="vendor", *options, comment=release_comment("2.0")):
    """The installation, a stale extraction folder and pkg.zip signed as sign_new_package signs
    it; the package's path."""
    write_tree(env.host("srv"), OLD_VERSION)
    write_tree(env.host("srv_extract"), {"stale.txt": b"earlier run"})
    return sign_new_package(env, key, *options, comment=comment)


def check_signed_upgrade(env, comment=release_comment("2.0")):
    env.run(env.argument("srv"))
    lines = env.log_lines()
    check_equal(lines[2], SIGNATURE_PASSED + comment, "the check's line")
    check(lines[3].startswith("解压新版本升级包"), f"unpacking line: {lines[3]!r}")
    check_equal(lines[-1], COMPLETED, "last line")
    expected = dict(NEW_VERSION, **{"update.exe": b"old updater"})
    check_equal(read_tree(env.host("srv")), with_folders(expected), "installation")


def check_refused(env, package, cause, package_folder_state=read_tree):
    """The run ends at the check: `cause` (a text, or a test of the line) and the fixed line; the
    installation, the extraction folder, the package and its signature as they were (the package
    folder as `package_folder_state` tells it)."""
    states = {env.host("srv"): read_tree, env.host("srv_extract"): read_tree,
              env.package: package_folder_state}
    before = {folder: state(folder) for folder, state in states.items()}
    commands = env.commands()
    env.run(env.argument("srv"))
    lines = env.log_lines()
    check_equal(lines[-1], SIGNATURE_FAILED, "last line")
    check_equal(len(lines), 4, f"lines: {lines!r}")
    if callable(cause):
        check(cause(lines[2]), f"cause: {lines[2]!r}")
    else:
        check_equal(lines[2], cause, "cause")
    for folder, state in states.items():
        check_equal(state(folder), before[folder], folder)
    check_equal(env.commands(), commands, "commands")


def signature_text(env):
    return "signature \"" + env.join(PACKAGE_FOLDER, "pkg.zip.minisig") + "\": "


def case_signed_package_is_taken(env):
    signed_package(env)
    check_signed_upgrade(env)


def case_legacy_signature_is_taken(env):
    comment = "legacy " + release_comment("2.0")
    signed_package(env, "vendor", "-l", comment=comment)
    check_signed_upgrade(env, comment)


def case_package_for_another_product_or_channel_is_refused(env):
    signed_package(env)
    for comment, reason in [
            (release_comment("3.0", product="nax-client"),
             f"the package is for the product \"nax-client\", not \"{SIGNED_PRODUCT}\""),
            (release_comment("3.0", channel="beta"),
             f"the package is for the channel \"beta\", not \"{SIGNED_CHANNEL}\""),
            ("pkg-3.0 for production", "the trusted comment names no product (product=...)")]:
        check_refused(env, sign_new_package(env, comment=comment), signature_text(env) + reason)


def case_no_older_or_same_version_after_the_first_run(env):
    """The first run on an installation takes any version; once it has completed 2.0, an older
    version and the same one are refused, and a newer one is taken."""
    signed_package(env, comment=release_comment("2.0"))
    check_signed_upgrade(env, release_comment("2.0"))
    for version in ("1.10", "2.0.0", "v2.0"):
        check_refused(env, sign_new_package(env, comment=release_comment(version)),
                      signature_text(env) + f"the version {version} is not above 2.0, the "
                      "release last completed on this installation")
    sign_new_package(env, comment=release_comment("2.0.1"))
    env.run(env.argument("srv"))
    check_equal(env.log_lines()[-1], COMPLETED, "last line of the newer version's run")


def case_legacy_signature_beside_a_huge_package_is_refused(env):
    # A forged legacy signature beside a sparse package of 4 GiB, as anyone who may write the
    # package folder can put there: refused before the package is read, natively with a peak
    # resident memory far under the 4 GiB that reading it whole would take.
    package = signed_package(env, "vendor", "-l", comment="legacy " + release_comment("2.0"))
    os.truncate(package, 4 << 30)
    if not env.windows:
        env.native_wrapper = ["/usr/bin/time", "-f", "%M", "-o", env.host("peak-kib")]
    check_refused(env, package, signature_text(env) + "legacy, taken only for a package of at "
                  "most 33554432 bytes; the package \"" + env.join(PACKAGE_FOLDER, "pkg.zip") +
                  "\" has 4294967296 bytes", package_folder_state=file_sizes_and_times)
    if not env.windows:
        with open(env.host("peak-kib")) as report:
            peak_kib = int(report.read().split()[-1])
        check(peak_kib < 64 * 1024, f"peak resident memory {peak_kib} KiB")


def case_signature_by_the_next_key_is_taken(env):
    signed_package(env, "next")
    check_signed_upgrade(env)


def case_tampered_package_is_refused(env):
    package = signed_package(env)
    with open(package, "r+b") as f:
        f.seek(40)
        byte = f.read(1)
        f.seek(40)
        f.write(bytes([byte[0] ^ 1]))
    check_refused(env, package, signature_text(env) + "does not match the package \"" +
                  env.join(PACKAGE_FOLDER, "pkg.zip") + "\"")


def case_tampered_trusted_comment_is_refused(env):
    package = signed_package(env)
    with open(package + ".minisig", "rb") as f:
        text = f.read()
    with open(package + ".minisig", "wb") as f:
        f.write(text.replace(b"version=2.0", b"version=9.0"))
    check_refused(env, package, signature_text(env) + "does not match its trusted comment")


def case_package_without_signature_is_refused(env):
    package = signed_package(env)
    os.remove(package + ".minisig")
    opening = "open \"" + env.join(PACKAGE_FOLDER, "pkg.zip.minisig") + "\": "
    check_refused(env, package, lambda line: line.startswith(opening))


def case_signature_by_an_untrusted_key_is_refused(env):
    stranger = env.host("stranger")
    minisign(env, "-G", "-W", "-p", stranger + ".pub", "-s", stranger + ".key")
    with open(stranger + ".pub") as f:
        key_id = f.readline().split()[-1]
    package = signed_package(env, stranger)
    check_refused(env, package, signature_text(env) + "made by the key " + key_id +
                  ", which is not trusted")


def case_link_as_the_package_is_refused(env):
    """pkg.zip a link to a package signed as it should be that stands elsewhere: the check opens
    the package without following a link, and refuses it with the link's cause."""
    package = signed_package(env)
    target = env.host("elsewhere.zip")
    os.rename(package, target)
    os.symlink(target, package)
    check_refused(env, package, "open \"" + env.join(PACKAGE_FOLDER, "pkg.zip") +
                  "\": a link stands there, and links are not followed")
    check(os.path.islink(package), "the link is gone")


# A hole of this many bytes in a package keeps its check busy for a second or more: it costs no
# room, but the check hashes it.
CHECK_HOLE = 2 << 30


def make_slow_zip(path, members, hole=CHECK_HOLE):
    """A ZIP archive of `members` with a hole of `hole` bytes that nothing names between the
    members and the central directory."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, contents in members.items():
            archive.writestr(name, contents)
        archive.start_dir += hole


def read_position(path):
    """The furthest that a process has read the file at `path` through a descriptor that it holds
    open on it, as /proc shows the descriptors of every process it shows (under Wine the
    wineserver's and the program's, which share the file's position); None where none holds it."""
    position = None
    for descriptor in glob.glob("/proc/[0-9]*/fd/*"):
        try:
            if os.readlink(descriptor) != path:
                continue
            with open(descriptor.replace("/fd/", "/fdinfo/")) as info:
                found = int(re.search(r"^pos:\s+(\d+)", info.read(), re.M).group(1))
        except (OSError, AttributeError):
            continue  # gone meanwhile
        position = found if position is None else max(position, found)
    return position


def case_package_swapped_during_the_check_is_not_unpacked(env):
    """An unsigned package renamed over the signed one while the check reads it, once the check's
    descriptor has read past its first MiB (discovery reads a few bytes of it): natively the
    rename succeeds, and what is unpacked is what was checked, read through the check's open;
    under Wine another program's rename fails, the package being held without delete sharing.
    The swap is made while the check's hashing of the package's hole still goes on, and the case
    checks that it was: the log must not show the check's end yet."""
    write_tree(env.host("srv"), OLD_VERSION)
    package = os.path.join(env.package, "pkg.zip")
    make_slow_zip(package, NEW_VERSION)
    comment = release_comment("2.0")
    minisign(env, "-S", "-s", os.path.join(env.keys, "vendor.key"), "-m", package, "-t", comment)
    impostor = env.host("impostor.zip")
    make_zip(impostor, {"bin/server.dll": b"planted dll", "planted.txt": b"unsigned"})
    held = os.path.realpath(package)
    command, environment = env.program_command(env.argument("srv"))
    process = subprocess.Popen(command, env=environment, cwd=env.root, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while (read_position(held) or 0) < 1 << 20:
            check(process.poll() is None, "the run ended before its check read the package")
            time.sleep(0.002)
        if env.windows:
            status, _ = run_captured(env.windows_command(
                "cmd", "/c", "move", "/y", env.argument("impostor.zip"),
                PACKAGE_FOLDER + "\\pkg.zip"), env.windows_environment(), env.transcript)
            check(status != 0, "the package was replaced under Wine")
        else:
            os.replace(impostor, package)
        with open(env.host("srv_old/update.log"), "rb") as log:
            check(SIGNATURE_PASSED.encode() not in log.read(),
                  "the check had ended before the package was swapped: a larger hole is needed")
    finally:
        process.wait(timeout=120)
    env.transcript.add(command, process.returncode, b"")
    lines = env.log_lines()
    check_equal(lines[2], SIGNATURE_PASSED + comment, "the check's line")
    check_equal(lines[-1], COMPLETED, "last line")
    check_equal(read_tree(env.host("srv")),
                with_folders(dict(NEW_VERSION, **{"update.exe": b"old updater"})), "installation")
    check_equal(os.path.exists(impostor), env.windows, "the impostor left where it stood")


# The cases that a Windows host shows, and those of a console or a system locale of their own:
# they use this module's helpers, under the name of this module.
sys.modules.setdefault("run", sys.modules[__name__])
import windows_host  # noqa: E402

CASES = [
    (case_no_argument, "both"),
    (case_two_arguments, "both"),
    (case_missing_path, "both"),
    (case_file_path_passes, "both"),
    (case_missing_package_folder, "both"),
    (case_percent_and_braces_logged_as_passed, "both"),
    (case_second_run_wipes_first_backup, "both"),
    (case_backup_folder_cannot_be_made, "both"),
    (case_trailing_backslash, "wine"),
    (case_read_only_file_stops_backup_recreation, "wine"),
    (case_empty_package_folder_removed, "both"),
    (case_two_archives, "both"),
    (case_rar_data_fails_to_unpack, "both"),
    (case_completed_upgrade, "both"),
    (case_update_log_in_installation_rolls_back, "both"),
    (case_updater_in_package_rolls_back_both_whole, "both"),
    (case_other_letter_case_collides_on_windows, "wine"),
    (case_real_server_is_killed_and_service_started, "wine"),
    (case_long_paths_are_backed_up_swapped_and_removed, "both"),
    (case_long_paths_roll_back, "both"),
    (case_unicode_installation_path_and_names, "both"),
    (case_read_only_file_moves_and_keeps_its_flag, "wine"),
    (case_locked_installation_file_fails_backup_and_rolls_back, "wine"),
    (case_locked_extracted_file_fails_swap_and_rolls_back, "wine"),
    (case_locked_stale_extraction_fails_intake, "wine"),
    (case_links_are_never_followed, "both"),
    (case_link_planted_while_unpacking_is_not_followed, "both"),
    (case_folder_replaced_by_a_link_during_the_stop_command, "both"),
    (case_folders_taken_away_during_the_stop_command, "native"),
    (case_scanner_holding_a_fresh_copy_is_waited_for, "wine"),
    (case_folder_swapped_for_a_link_while_a_stale_extraction_goes, "native"),
    (case_disk_full_while_unpacking, "native"),
    (case_too_little_room_is_said_before_anything_changes, "both"),
    (case_full_volume_during_the_swap_rolls_back_whole, "both"),
    (case_device_path_form_is_taken_as_a_local_path, "wine"),
    (case_kill_during_a_backup_copy_then_run_again, "both"),
    (case_kill_during_a_swap_copy_then_run_again, "both"),
    (case_kill_during_a_rollback_copy_then_run_again, "both"),
    (case_read_only_file_moves_across_volumes, "wine"),
    (case_updater_in_another_letter_case_stays, "wine"),
    (case_file_held_with_delete_sharing_is_never_lost, "wine"),
    (case_entries_named_as_the_logs_rotated_files_end_before_the_stop, "both"),
    (case_new_file_held_for_a_moment_after_unpacking_settles_before_the_stop, "wine"),
    (case_installation_file_held_for_a_moment_after_the_kill_is_backed_up, "wine"),
    (case_a_service_that_does_not_start_is_said, "wine"),
    *((case, "both") for case in SERVICE_STARTS),
    (case_second_run_during_stop_step_changes_nothing, "both"),
    (case_server_slow_to_end_delays_the_backup, "both"),
    (case_named_objects_neither_stop_nor_split_runs, "wine"),
    (case_lock_file_that_no_run_made_refuses_the_run, "both"),
    (case_recovery_before_the_first_backup_move, "both"),
    (case_recovery_mid_backup_with_a_move_line_missing, "both"),
    (case_recovery_mid_swap, "both"),
    (case_recovery_during_a_rollback, "both"),
    (case_recovery_during_the_clean_up, "both"),
    (case_recovery_leaves_entries_moved_back_by_hand, "both"),
    (case_recovery_refuses_while_an_entry_cannot_come_back, "both"),
    (case_recovery_keeps_an_entry_added_by_hand, "both"),
    (case_recovery_stops_a_server_started_again, "both"),
    (case_a_commit_line_that_cannot_be_flushed_rolls_back, "native"),
    (case_killed_at_each_commit_point_is_recovered, "native"),
    (case_emptied_log_beside_a_backup_of_the_old_version_is_recovered, "both"),
    (case_package_replaced_before_the_recovery_changes_nothing_of_it, "both"),
    (case_full_volume_during_the_stop_command, "native"),
    (case_huge_log_is_recovered_under_a_memory_limit, "native"),
    (case_signed_package_is_taken, "signed"),
    (case_legacy_signature_is_taken, "signed"),
    (case_legacy_signature_beside_a_huge_package_is_refused, "signed"),
    (case_package_for_another_product_or_channel_is_refused, "signed"),
    (case_no_older_or_same_version_after_the_first_run, "signed"),
    (case_signature_by_the_next_key_is_taken, "signed"),
    (case_tampered_package_is_refused, "signed"),
    (case_tampered_trusted_comment_is_refused, "signed"),
    (case_package_without_signature_is_refused, "signed"),
    (case_signature_by_an_untrusted_key_is_refused, "signed"),
    (case_link_as_the_package_is_refused, "signed native"),
    (case_package_swapped_during_the_check_is_not_unpacked, "signed"),
] + windows_host.CASES


@contextlib.contextmanager
def wine_prefixes(count, scratch, service_program):
    """One booted prefix with the service registered (its program `service_program`), copied:
    booting takes seconds, copying a fraction of that. Each prefix keeps one wineserver until the
    run ends: a wineserver ends a few seconds after its last program, and a case that spends those
    seconds writing a tree would start its program as the server goes (the program then fails
    with "wine client error ... Connection reset by peer")."""
    first = os.path.join(scratch, "prefix-0")
    boot = dict(wine_environment(first), WINEDLLOVERRIDES="mscoree,mshtml=")
    subprocess.run(["wineboot", "--init"], env=boot, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wine", "sc", "create", SERVICE, "binPath=", service_program], env=boot,
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=boot, check=True)
    prefixes = [first]
    for i in range(1, count):
        copy = os.path.join(scratch, f"prefix-{i}")
        shutil.copytree(first, copy, symlinks=True)
        prefixes.append(copy)
    serving = []
    try:
        for prefix in prefixes:
            # Not on a pipe: the server, going into the background, would hold it open.
            subprocess.run(["wineserver", "-p"], env=wine_environment(prefix), check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            serving.append(prefix)
        yield prefixes
    finally:
        for prefix in serving:
            subprocess.run(["wineserver", "-k"], env=wine_environment(prefix))


def case_outcome(case, options, program, root, prefix):
    """Runs the case in its folder `root`, under Wine in `prefix`: None, its CaseSkipped, or what
    went wrong and the commands it ran."""
    environment = Environment(options.target, program, root, prefix, options.keys)
    try:
        if environment.windows:
            shutil.rmtree(environment.package, ignore_errors=True)
        if prefix:
            # The folder holding the package folder, and the run guard's lock file, is part of
            # every Windows installation (the default user profile); Wine makes none.
            os.makedirs(os.path.dirname(environment.package), exist_ok=True)
        case(environment)
        return None
    except CaseSkipped as reason:
        return reason
    except Exception as failure:  # a case's failure is reported, the others go on
        detail = str(failure) if isinstance(failure, CaseFailure) else traceback.format_exc()
        return f"{detail}\n  commands run:\n{environment.transcript.text()}"


SKIPPED_STATUS = 3  # of a case run alone, in a process namespace of its own


def outcome_in_namespace(case, options, program, root):
    """case_outcome() of a native case in a process namespace of its own, with a /proc of its own:
    the program sees no process of the machine's, such as another's KfNaxServ.exe, which it would
    wait for, nor another case's. This script runs there again, for that case alone."""
    told = root + ".outcome"
    command = ["unshare", "--pid", "--fork", "--mount-proc", sys.executable,
               os.path.abspath(__file__), "--target", "native", "--program", program,
               "--alone", root, told, case.__name__[5:]]
    if options.keys:
        command += ["--keys", options.keys]
    status = subprocess.run(command, stdin=subprocess.DEVNULL).returncode
    if status == 0:
        return None
    detail = open(told).read() if os.path.exists(told) else f"the case ended with {status}"
    return CaseSkipped(detail) if status == SKIPPED_STATUS else detail


def run_cases(cases, options, program, scratch, prefixes):
    """Runs the cases in parallel, each in its own folder (natively in a process namespace of its
    own where that can be made) and under Wine in a free prefix; prints one line per case and, for
    a failure, what went wrong and the commands it ran."""

    def run_case(case):
        root = os.path.join(scratch, case.__name__)
        os.makedirs(root)
        if options.namespaces:
            return case.__name__, outcome_in_namespace(case, options, program, root)
        prefix = prefixes.get() if options.target == "wine" else None
        try:
            return case.__name__, case_outcome(case, options, program, root, prefix)
        finally:
            if prefix:
                prefixes.put(prefix)

    failed = skipped = 0
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        for name, detail in pool.map(run_case, cases):
            if detail is None:
                print(f"ok      {options.target} {name[5:]}")
            elif isinstance(detail, CaseSkipped):
                skipped += 1
                print(f"skipped {options.target} {name[5:]}: {detail}")
            else:
                failed += 1
                print(f"FAILED  {options.target} {name[5:]}\n{detail}")
    return failed, skipped


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--target", choices=["native", "wine", "windows"], required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--jobs", type=int, default=max(2, os.cpu_count() or 2))
    parser.add_argument("--keys", help="a build with package keys: the folder of its key pairs "
                        "(vendor.key, vendor.pub, next.key, next.pub), built for the product "
                        f"{SIGNED_PRODUCT} and the channel {SIGNED_CHANNEL}; runs its cases alone")
    parser.add_argument("cases", nargs="*", help="names of cases to run (default: all)")
    # The one case, in the folder made for it, of a run in a process namespace: where it writes
    # what went wrong.
    parser.add_argument("--alone", nargs=2, metavar=("ROOT", "OUTCOME"), help=argparse.SUPPRESS)
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    # A Windows host runs the cases of Wine and its own, on the machine's own package folder: one
    # at a time.
    kinds = ("signed", "signed " + options.target) if options.keys else (
        ("both", "wine", "windows") if options.target == "windows" else ("both", options.target))
    cases = [case for case, where in CASES if where in kinds]
    if options.target == "windows":
        if os.name != "nt":
            print("the windows target runs on a Windows host")
            return 2
        options.jobs = 1
    if options.cases:
        cases = [case for case in cases if case.__name__[5:] in options.cases]
    if options.alone:
        root, told = options.alone
        detail = case_outcome(cases[0], options, program, root, None)
        if detail is not None:
            with open(told, "w") as out:
                out.write(str(detail))
        return 0 if detail is None else SKIPPED_STATUS if isinstance(detail, CaseSkipped) else 1
    options.namespaces = options.target == "native" and os.geteuid() == 0 and subprocess.run(
        ["unshare", "--pid", "--fork", "--mount-proc", "true"], stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if options.target == "native" and not options.namespaces:
        print("the native cases share the machine's processes (unshare --pid --fork --mount-proc "
              "fails here; it needs root): another KfNaxServ.exe running makes each run wait 30 s")

    # A persistent wineserver outlives the run unless the run ends through its clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    scratch = tempfile.mkdtemp(prefix=f"update-e2e-{options.target}-")
    with (wine_prefixes(min(options.jobs, len(cases), 6), scratch, service_program(program))
          if options.target == "wine" else windows_host.prepared_host(program)
          if options.target == "windows" else contextlib.nullcontext([])) as prefix_list:
        prefixes = queue.Queue()
        for prefix in prefix_list:
            prefixes.put(prefix)
        failed, skipped = run_cases(cases, options, program, scratch, prefixes)
    if failed == 0:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{len(cases) - failed - skipped} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
