"""The black-box cases of tests/e2e/run.py that a Windows host shows, and the ones of a console or
a system locale of their own that Wine shows too. Each makes what it needs on the machine (a
service registered inside the installation, recovery actions, a volume mounted at a folder, a
code page, the long-path opt-in, Defender's real-time protection, a local user) and puts it back
afterwards, or skips, saying what it needs that a case can't make (a reboot for a system
locale). Kinds as in run.py: "wine" runs under Wine and on a Windows host, "windows" on a Windows
host alone. The windows target's own preparation of the machine is prepared_host()."""

import contextlib
import ctypes
import glob
import hashlib
import os
import secrets
import shutil
import subprocess
import tempfile
import time

import run as e2e

SERVICE = e2e.SERVICE
RUNNING_FILE = r"C:\users\Public\KfNaxServ-running.txt"
ANOTHER_RUN = "另一个升级程序正在运行，请等待其结束后再升级！"


def powershell(env, script):
    """Runs a PowerShell script on the host; gives its output, stripped."""
    return e2e.windows_tool(env, "powershell", "-NoProfile", "-NonInteractive", "-Command",
                            script).strip()


def host_facts():
    """What the machine is, as the windows target prints it first."""
    import winreg
    with winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE,
                        r"SOFTWARE\Microsoft\Windows NT\CurrentVersion") as key:
        product, build, kind = (winreg.QueryValueEx(key, name)[0]
                                for name in ("ProductName", "CurrentBuild", "InstallationType"))
    return (f"{product}, build {build}, installation type {kind}, ANSI code page "
            f"{ctypes.windll.kernel32.GetACP()}, long paths opt-in {long_paths_opt_in()}")


@contextlib.contextmanager
def prepared_host(program):
    """What the windows target needs, made on the machine: an elevated administrator's (or
    SYSTEM's) run, and the service registered with the helpers' service program, as the Wine
    prefixes have it; the service is removed again at the end. Yields no Wine prefixes."""
    if not ctypes.windll.shell32.IsUserAnAdmin():
        raise SystemExit("the windows target runs as SYSTEM or as an elevated administrator")
    print(f"windows host: {host_facts()}")

    def sc(*arguments):
        subprocess.run(["sc", *arguments], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    sc("stop", SERVICE)
    sc("delete", SERVICE)
    sc("create", SERVICE, "binPath=", e2e.service_program(program))
    try:
        yield []
    finally:
        sc("stop", SERVICE)
        sc("delete", SERVICE)


# ---------------------------------------------------------------------------------------------
# The console's code page.

CONSOLE_LINES = [((), "请传递系统安装路径!"),
                 (("不存在的文件夹",), "系统安装路径不存在，无法进行系统升级！")]


def on_a_console(env, code_page, *arguments):
    """Runs the program on a console whose output code page is `code_page`, as after `chcp`;
    gives the console's code page after the run and the UTF-8 bytes of what its screen shows.
    Under Wine the helper runs on a terminal, which Wine makes its console."""
    command = env.windows_command(e2e.helper(env, "console_run.exe"), str(code_page),
                                  env.program, *arguments)
    environment = dict(env.windows_environment(), **env.program_variables)
    terminal = None
    if env.target == "wine":
        import pty  # POSIX alone
        terminal, console = pty.openpty()
    with tempfile.TemporaryFile() as output:
        try:
            status = subprocess.run(command, env=environment, cwd=env.root,
                                    stdin=console if terminal else subprocess.DEVNULL,
                                    stdout=output, stderr=console if terminal else output,
                                    timeout=120).returncode
        finally:
            if terminal:
                os.close(console)
                os.close(terminal)
        output.seek(0)
        shown = output.read()
    env.transcript.add(command, status, b"")
    e2e.check_equal(status, 0, f"the console helper's exit status ({shown!r})")
    page, _, screen = shown.partition(b"\n")
    return int(page), screen


def case_console_shows_the_lines_under_code_pages_437_and_65001(env):
    """The fixed lines on a console of code page 437 (no Chinese glyph in it: a program writing
    bytes in any code page shows other characters there) and of 65001, compared byte for byte as
    the screen holds them, the code page still the caller's afterwards; and the same lines on a
    pipe as UTF-8 with CR LF, whatever the console's code page."""
    for code_page in (437, 65001):
        for arguments, line in CONSOLE_LINES:
            where = f"code page {code_page}, arguments {arguments}"
            page, screen = on_a_console(env, code_page, *map(env.argument, arguments))
            e2e.check_equal(page, code_page, f"the console's code page after the run, {where}")
            e2e.check_equal(screen, (line + "\n").encode("utf-8"), f"the screen, {where}")
    for arguments, line in CONSOLE_LINES:
        e2e.check_equal(env.run_output(*map(env.argument, arguments)),
                        (line + "\r\n").encode("utf-8"), f"redirected output, {arguments}")


# ---------------------------------------------------------------------------------------------
# A non-English system locale.

# 乗 ends with "\" (0x5C) in code page 936 and ☃ has no character there: a path that went through
# the ANSI code page is cut at the one and mangled at the other.
LOCALE_NAME = "服务器 乗表☃"


def chinese_system_locale(env):
    """The program's system locale Chinese (PRC), ANSI code page 936: under Wine, given to the
    program through the Linux locale zh_CN.UTF-8 (made with localedef into the case's folder);
    on a Windows host the machine's own, or the case skips."""
    if env.target == "windows":
        page = ctypes.windll.kernel32.GetACP()
        if page != 936:
            raise e2e.CaseSkipped(f"the system locale's ANSI code page is {page}, not 936: set "
                                  "it with `Set-WinSystemLocale zh-CN; Restart-Computer` and run "
                                  "again")
        return
    locales = env.host("locales")
    os.makedirs(locales)
    made = subprocess.run(["localedef", "-i", "zh_CN", "-f", "UTF-8",
                           os.path.join(locales, "zh_CN.UTF-8")],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    if made.returncode != 0:
        raise e2e.CaseSkipped("localedef can't make zh_CN.UTF-8 (Debian's package locales)")
    env.program_variables.update(LOCPATH=locales, LANG="zh_CN.UTF-8")
    # Wine's cmd says its code page in the console's code page: GBK where the locale took.
    command = env.windows_command("cmd", "/c", "chcp")
    _, said = e2e.run_captured(command, dict(env.windows_environment(), **env.program_variables),
                               env.transcript)
    e2e.check("代码页".encode("gbk") in said, f"Wine did not take the locale: chcp said {said!r}")


def case_a_chinese_system_locale_changes_no_byte(env):
    """Under a system locale whose ANSI code page is 936 (in which GBK output would look right on
    the console), an installation named with a character that ends with "\" there and one that
    code page lacks upgrades, the log names it byte for byte, and the redirected output is UTF-8."""
    chinese_system_locale(env)
    e2e.write_tree(env.host(LOCALE_NAME), e2e.OLD_VERSION)
    e2e.make_zip(os.path.join(env.package, "pkg.zip"), e2e.NEW_VERSION)
    env.run_output(env.argument(LOCALE_NAME))  # it shows what taskkill and sc say, in theirs
    lines = env.log_lines(LOCALE_NAME)
    e2e.check_equal(lines[1], "系统安装路径为" + env.argument(LOCALE_NAME), "second line")
    e2e.check_equal(lines[-1], e2e.COMPLETED, "last line")
    e2e.check_equal(e2e.read_tree(env.host(LOCALE_NAME)),
                    e2e.with_folders(dict(e2e.NEW_VERSION, **{"update.exe": b"old updater"})),
                    "installation")
    for arguments, line in CONSOLE_LINES:
        e2e.check_equal(env.run_output(*map(env.argument, arguments)),
                        (line + "\r\n").encode("utf-8"), f"redirected output, {arguments}")


# ---------------------------------------------------------------------------------------------
# The service registered inside the installation.

def running_version(env):
    """What the service's program wrote once it ran: "<version> <its path>", or None."""
    path = (os.path.join(env.prefix, "drive_c/users/Public/KfNaxServ-running.txt")
            if env.target == "wine" else RUNNING_FILE)
    try:
        with open(path, "rb") as said:
            text = said.read().decode("utf-8").strip()
    except FileNotFoundError:
        return None
    os.remove(path)
    return text


def with_server(env, tree, version):
    """`tree` with the service's program and its version file, "<version>", at its top."""
    with open(e2e.helper(env, "service/KfNaxServ.exe"), "rb") as program:
        return dict(tree, **{"KfNaxServ.exe": program.read(), "version.txt": version.encode()})


def lay_out_served_installation(env, package):
    """The old version, 1.0, with the service's program in the installation, the service
    registered there and started; the package `package` (2.0)."""
    stop_service(env)
    for folder in ("srv", "srv_old", "srv_extract"):
        shutil.rmtree(env.host(folder), ignore_errors=True)
    shutil.rmtree(env.package, ignore_errors=True)
    e2e.write_tree(env.host("srv"), with_server(env, e2e.OLD_VERSION, "1.0"))
    e2e.make_zip(os.path.join(env.package, "pkg.zip"), package)
    running_version(env)
    e2e.windows_tool(env, "sc", "start", SERVICE)
    e2e.check_equal(running_version(env), "1.0 " + served_program(env),
                    "the service before the run")


def stop_service(env):
    """Stops the service and waits until the service manager says it stopped."""
    e2e.windows_tool(env, "sc", "stop", SERVICE)
    for _ in range(200):
        if "STOPPED" in e2e.windows_tool(env, "sc", "query", SERVICE):
            return
        time.sleep(0.1)
    raise e2e.CaseFailure(f"{SERVICE} did not stop")


def served_program(env):
    return env.join(env.argument("srv"), "KfNaxServ.exe")


@contextlib.contextmanager
def service_in_the_installation(env):
    """The service registered with its program inside the installation, as the server's own
    installer registers it; stopped at the end, so that its folders can go."""
    with e2e.service_registered(env, program=served_program(env)):
        try:
            yield
        finally:
            stop_service(env)


def check_served_version(env, expected, where):
    """The run's ending said, the service running, started from the installation, with the
    version that the ending says is there; the installation whole."""
    e2e.check_equal(running_version(env), expected + " " + served_program(env),
                    f"the service's program that ran after the run, {where}")
    query = e2e.windows_tool(env, "sc", "query", SERVICE)
    e2e.check("RUNNING" in query, f"the service is not running, {where}:\n{query}")


# The upgraded program is the one the start step starts; after a rollback, the old one.
SERVED_RUNS = [
    ("completed", e2e.NEW_VERSION, [e2e.STARTED, e2e.COMPLETED], "2.0"),
    ("rolled back", dict(e2e.NEW_VERSION, **{"update.exe": b"new updater"}),
     ["升级系统过程中遇到错误，即将进行回滚！", e2e.STARTED], "1.0"),
]


def case_the_service_in_the_installation_starts_the_version_the_ending_says(env):
    """The service's program lies in the installation and each version carries its own: after a
    completed upgrade the service runs 2.0 from the installation, after a rolled-back one 1.0,
    with the installation whole either way."""
    with service_in_the_installation(env):
        for what, tree, ending, version in SERVED_RUNS:
            package = with_server(env, tree, "2.0")
            lay_out_served_installation(env, package)
            env.run(env.argument("srv"))
            e2e.check_equal(env.log_lines()[-2:], ending, f"last lines, {what}")
            check_served_version(env, version, what)
            installed = (dict(package, **{"update.exe": b"old updater"}) if version == "2.0"
                         else with_server(env, e2e.OLD_VERSION, "1.0"))
            e2e.check_equal(e2e.read_tree(env.host("srv")), e2e.with_folders(installed),
                            f"installation, {what}")


def server_processes(env):
    """The paths of the programs of the running KfNaxServ.exe processes."""
    return powershell(env, "Get-CimInstance Win32_Process -Filter \"Name='KfNaxServ.exe'\" | "
                           "ForEach-Object ExecutablePath").splitlines()


# The recovery actions of a service, as `sc failure` sets them: a restart right after the kill,
# which may start the old program again while the run moves it, and the setting that README.md
# gives an operator, a restart later than a run's stop-to-start. Only the second is one that the
# run handles; with the first, the case shows what the run meets and requires only that nothing
# is lost.
RECOVERY_ACTIONS = [("restart/0", False), ("restart/120000", True)]


def case_recovery_actions_restart_the_killed_service(env):
    """The kill ends the service's process without a stop, and the service manager runs its
    recovery actions. With each setting, the case prints what the run met (the update log from
    the stop line on, the server processes left) and requires the version that the ending says in
    the installation, the old one in the backup folder after a completion. With the setting that
    README.md gives, it requires what every ending leaves where nothing restarts the server: the
    completion, the service running the new version from the installation, and no server running
    from the backup folder."""
    package = with_server(env, e2e.NEW_VERSION, "2.0")
    old = with_server(env, e2e.OLD_VERSION, "1.0")
    with service_in_the_installation(env):
        for actions, handled in RECOVERY_ACTIONS:
            e2e.windows_tool(env, "sc", "failure", SERVICE, "reset=", "0", "actions=", actions)
            try:
                lay_out_served_installation(env, package)
                env.run(env.argument("srv"))
                lines = env.log_lines()
                processes = server_processes(env)
                met = lines[lines.index(e2e.STOP_LINE):]
                print(f"        {actions}: the run met {met!r}; servers running: {processes}")
                completed = lines[-1] == e2e.COMPLETED
                e2e.check_equal(e2e.read_tree(env.host("srv")), e2e.with_folders(
                    dict(package, **{"update.exe": b"old updater"}) if completed else old),
                    f"installation, {actions}")
                if completed:
                    backup = e2e.read_tree(env.host("srv_old"))
                    e2e.check_equal({name: data for name, data in backup.items()
                                     if not name.startswith("update.log")},
                                    e2e.with_folders({name: data for name, data in old.items()
                                                      if name != "update.exe"}),
                                    f"backup folder, {actions}")
                if not handled:
                    continue
                e2e.check_equal(processes, [served_program(env)], f"server processes, {actions}")
                check_served_version(env, "2.0", actions)
                e2e.check_equal(lines[-1], e2e.COMPLETED, f"last line, {actions}")
            finally:
                # No restart after this stop: whatever runs, from wherever, ends.
                e2e.windows_tool(env, "sc", "failure", SERVICE, "reset=", "0", "actions=", "")
                e2e.windows_tool(env, "sc", "stop", SERVICE)
                e2e.windows_tool(env, "taskkill", "/f", "/im", "KfNaxServ.exe")


# ---------------------------------------------------------------------------------------------
# The run's working folder inside the installation, and tools planted where a search would look.

def plant_tools(env, folder, tools=("taskkill", "sc")):
    """The `tools` in `folder` as programs and as batch files, each leaving a mark beside itself
    ("<its path>.ran") when it runs."""
    os.makedirs(folder, exist_ok=True)
    for tool in tools:
        with open(os.path.join(folder, tool + ".bat"), "w", newline="\r\n") as out:
            out.write('@echo ran> "%~f0.ran"\n')
        shutil.copyfile(e2e.helper(env, "leave_mark.exe"), os.path.join(folder, tool + ".exe"))


def case_started_inside_the_installation_runs_only_the_systems_tools(env):
    """update.exe as installed, in the installation, started from a working folder inside it
    ("srv\\bin", which the backup moves) and then from the folder above with a relative argument.
    taskkill and sc stand as programs and batch files in the working folder and first on PATH, and
    cmd.exe beside update.exe; with NoDefaultCurrentDirectoryInExePath set (which cmd honours on
    Windows), an interpreter given a bare "sc" would search PATH first, not the system folder
    where the run works. None of them runs: the server is killed, the service started."""
    for working, argument in (("srv/bin", env.argument("srv")), ("", "srv")):
        for folder in ("srv", "srv_old", "srv_extract", "on-path"):
            shutil.rmtree(env.host(folder), ignore_errors=True)
        e2e.write_tree(env.host("srv"), e2e.OLD_VERSION)
        updater = env.host("srv/update.exe")
        shutil.copyfile(env.program, updater)
        e2e.make_zip(os.path.join(env.package, "pkg.zip"), e2e.NEW_VERSION)
        plant_tools(env, env.host(working))
        plant_tools(env, env.host("on-path"))
        plant_tools(env, env.host("srv"), ("cmd",))
        env.put_first_on_path(env.argument("on-path"))
        env.program_variables["NoDefaultCurrentDirectoryInExePath"] = "1"
        server = e2e.start_plain_server(env)
        try:
            command = env.windows_command(env.argument("srv/update.exe")
                                          if env.target == "windows" else updater, argument)
            status, _ = e2e.run_captured(
                command, dict(env.windows_environment(), **env.program_variables),
                env.transcript, cwd=env.host(working))
            e2e.check_equal(status, 0, "exit status")
            e2e.check_equal(env.log_lines()[-2:], [e2e.STARTED, e2e.COMPLETED],
                            f"last lines, from {working or 'the folder above'}")
            ran = glob.glob(os.path.join(glob.escape(env.root), "**", "*.ran"), recursive=True)
            e2e.check_equal(ran, [], "planted tools that ran")
            try:
                server.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                raise e2e.CaseFailure("the system's taskkill did not end KfNaxServ.exe")
        finally:
            server.end(0)
        installed = e2e.read_tree(env.host("srv"))
        e2e.check_equal(sorted(installed), sorted(e2e.with_folders(
            dict(e2e.NEW_VERSION, **{"update.exe": b""}))), "installation")
        e2e.check_service_started(env)


# ---------------------------------------------------------------------------------------------
# A name pending deletion.

def case_backup_folder_made_again_while_its_old_file_is_pending_deletion(env):
    """Another program (an indexer, Explorer) holds a file of the old backup folder with delete
    sharing for the whole run: its removal leaves the file pending deletion, and the backup
    folder, removed around it with POSIX semantics, is made again at once; the run completes.
    Wine has no POSIX semantics: as Windows without them (FAT, Windows Server 2016) does, it
    refuses to remove a folder that still holds a file pending deletion, so the run ends before
    anything changes and says so, and the next, the file let go, completes."""
    e2e.write_tree(env.host("srv"), e2e.OLD_VERSION)
    e2e.write_tree(env.host("srv_old"), {"held.dll": b"the first run's backup",
                                         "update.log": e2e.completed_run_log(env)})
    e2e.make_zip(os.path.join(env.package, "pkg.zip"), e2e.NEW_VERSION)
    holder = e2e.Holder(env, env.argument("srv_old") + "\\held.dll", "hold_file.exe", "delete")
    try:
        holder.wait_until_held()
        console = env.run(env.argument("srv"))
    finally:
        holder.release()
    if env.target == "wine":
        lines = console.splitlines()
        e2e.check_equal(lines[:1], ["创建备份文件夹失败，不能够进行系统升级！"], "console")
        e2e.check(lines[1:2] and lines[1].startswith(
            f'remove "{env.argument("srv_old")}": '), f"console: {console!r}")
        e2e.check_equal(e2e.read_tree(env.host("srv")), e2e.with_folders(e2e.OLD_VERSION),
                        "installation")
        console = env.run(env.argument("srv"))
    e2e.check(os.path.exists(env.host("srv_old/update.log")),
              f"the run made no update log; its console: {console!r}")
    e2e.check_equal(env.log_lines()[-1], e2e.COMPLETED, "last line")
    backup = e2e.read_tree(env.host("srv_old"))
    backup.pop("update.log")
    old = dict(e2e.OLD_VERSION)
    old.pop("update.exe")
    e2e.check_equal(backup, e2e.with_folders(old), "backup folder")


# ---------------------------------------------------------------------------------------------
# Cases of a Windows host alone.

def hashes_of(tree):
    """Each entry of a tree as read_tree() gives it, with the SHA-256 of its contents (of its
    target, for a link)."""
    return {name: hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()
            for name, data in tree.items()}


def hashes(folder):
    return hashes_of(e2e.read_tree(folder))


def make_link(env, kind, link, target):
    """A junction ("/J") or a symbolic link to a folder ("/D") at `link`."""
    status, _ = e2e.run_captured(["cmd", "/c", "mklink", kind, link, target], dict(os.environ),
                                 env.transcript)
    e2e.check_equal(status, 0, f"mklink {kind} {link}")


def plant_links(env, folder, target):
    for kind, name in (("/J", "junction"), ("/D", "symlink")):
        make_link(env, kind, env.host(f"{folder}/{name}"), target)


def run_holding_a_new_file(env, while_held):
    """Runs an upgrade of "srv" whose package's first file another program holds as it is
    unpacked, so that the run waits before its stop step (for up to 60 s) until it lets go; calls
    `while_held()` meanwhile, then lets go; gives the run's console."""
    holder = e2e.Holder(env, env.argument("srv_extract") + "\\aa-held.dll")
    finish = e2e.run_in_background(env, env.argument("srv"))
    try:
        holder.wait_until_held()
        while_held()
    finally:
        holder.release()
    return finish()


# The held file comes first and 1,500 others after it, so that the holder, which looks for it
# every millisecond, has it open before the new version settles.
HELD_PACKAGE = {"aa-held.dll": b"new, held as it is unpacked", **e2e.NEW_VERSION,
                "bin/plugins/a.dll": b"new plugin",
                **{f"filler/{n:04}.txt": b"filler" for n in range(1500)}}


def case_junctions_and_links_to_a_canary_change_nothing_there(env):
    """Junctions and symbolic links to a canary folder planted before the run in the old backup
    folder, a stale extraction folder and the installation, and during the run (while it waits
    for a new file, before the stop) in place of the new version's folder "bin" in the extraction
    folder. Three runs move and remove them as links: the canary's files keep their hashes."""
    e2e.write_tree(env.host("canary"), {f"keep/f{i}.dll": os.urandom(64) for i in range(20)})
    e2e.write_tree(env.host("canary"), {"keep/sub/a.txt": b"a"})
    canary = env.host("canary/keep")
    before = hashes(env.host("canary"))
    e2e.write_tree(env.host("srv"), e2e.OLD_VERSION)
    e2e.write_tree(env.host("srv_old"), {"update.log": e2e.completed_run_log(env)})
    e2e.write_tree(env.host("srv_extract"), {"stale.txt": b"earlier run"})
    for folder in ("srv_old", "srv_extract", "srv"):
        plant_links(env, folder, canary)
    e2e.make_zip(os.path.join(env.package, "pkg.zip"), HELD_PACKAGE)

    def swap_bin_for_a_junction():
        # The unpacking may still be writing in "bin", which can't be renamed meanwhile.
        for _ in range(100):
            with contextlib.suppress(OSError):
                os.rename(env.host("srv_extract/bin"), env.host("srv_extract/bin-aside"))
                break
            time.sleep(0.1)
        else:
            raise e2e.CaseFailure("the new version's bin could not be renamed during the wait")
        make_link(env, "/J", env.host("srv_extract/bin"), canary)
    run_holding_a_new_file(env, swap_bin_for_a_junction)
    for run in range(3):
        e2e.check_equal(hashes(env.host("canary")), before, f"the canary after run {run + 1}")
        e2e.check_equal(env.log_lines()[-1], e2e.COMPLETED, f"last line of run {run + 1}")
        if run < 2:
            e2e.make_zip(os.path.join(env.package, "pkg.zip"), e2e.NEW_VERSION)
            env.run(env.argument("srv"))


def dacl(env, path):
    """The discretionary ACL of `path` in SDDL."""
    return powershell(env, f"(Get-Acl -LiteralPath '{path}').GetSecurityDescriptorSddlForm("
                           "'Access')")


# The installation's permissions: protected with entries of its own alone, or inheriting its
# parent's with one entry added.
INSTALLATION_PERMISSIONS = [
    ("protected", ["/inheritance:r", "/grant:r", "*S-1-5-32-544:(OI)(CI)F", "*S-1-5-18:(OI)(CI)F",
                   "*S-1-5-32-545:(OI)(CI)RX"]),
    ("inheriting", ["/grant", "*S-1-5-32-545:(OI)(CI)M"]),
]


def case_new_folders_have_the_installations_permissions(env):
    """The extraction folder (read while the run waits for a held new file) and the backup folder
    carry the installation's DACL, protected only where it is; a file moved in from the
    extraction folder has what a file made in the installation inherits."""
    for what, grants in INSTALLATION_PERMISSIONS:
        for folder in ("srv", "srv_old", "srv_extract"):
            shutil.rmtree(env.host(folder), ignore_errors=True)
        e2e.write_tree(env.host("srv"), e2e.OLD_VERSION)
        e2e.make_zip(os.path.join(env.package, "pkg.zip"), HELD_PACKAGE)
        status, _ = e2e.run_captured(["icacls", env.host("srv"), *grants], dict(os.environ),
                                     env.transcript)
        e2e.check_equal(status, 0, "icacls' exit status")
        installation = dacl(env, env.host("srv"))
        extraction = []
        run_holding_a_new_file(env, lambda: extraction.append(dacl(env, env.host("srv_extract"))))
        e2e.check_equal(env.log_lines()[-1], e2e.COMPLETED, f"last line, {what}")
        e2e.check_equal(extraction, [installation], f"the extraction folder's DACL, {what}")
        e2e.check_equal(dacl(env, env.host("srv_old")), installation,
                        f"the backup folder's DACL, {what}")
        e2e.write_tree(env.host("srv"), {"bin/made-here.txt": b"inherits"})
        e2e.check_equal(dacl(env, env.host("srv/bin/server.dll")),
                        dacl(env, env.host("srv/bin/made-here.txt")),
                        f"a moved-in file's DACL, {what}")


@contextlib.contextmanager
def scheduled_as(env, account, password=None):
    """A function that runs the program with the argument "srv" as `account` (SYSTEM, or a local
    user with `password`) from a scheduled task, as an operator's task does, and gives its
    console. The task's files lie in a folder that the account can reach."""
    folder = os.path.join(os.environ["PUBLIC"], "update-e2e-" + secrets.token_hex(4))
    os.makedirs(folder)
    e2e.run_captured(["icacls", folder, "/grant", "*S-1-5-32-545:(OI)(CI)M"], dict(os.environ),
                     env.transcript)
    program = os.path.join(folder, "update.exe")
    shutil.copyfile(env.program, program)
    task = "update-e2e-" + secrets.token_hex(4)

    def run():
        output, done = os.path.join(folder, "out.txt"), os.path.join(folder, "done")
        batch = os.path.join(folder, "run.cmd")
        with open(batch, "w", newline="\r\n") as out:
            out.write(f'@"{program}" "{env.argument("srv")}" > "{output}" 2>&1\n'
                      f'@echo done> "{done}"\n')
        credentials = ["/ru", account] + (["/rp", password] if password else [])
        for command in (["schtasks", "/create", "/f", "/tn", task, "/sc", "once", "/st", "23:59",
                         "/tr", batch, *credentials], ["schtasks", "/run", "/tn", task]):
            status, _ = e2e.run_captured(command, dict(os.environ), env.transcript)
            e2e.check_equal(status, 0, f"{command[1]} a task as {account}")
        for _ in range(600):
            if os.path.exists(done):
                break
            time.sleep(0.1)
        else:
            raise e2e.CaseFailure(f"the task as {account} did not end")
        with open(output, "rb") as said:
            return said.read().decode("utf-8").replace("\r\n", "\n")
    try:
        yield run
    finally:
        e2e.run_captured(["schtasks", "/delete", "/f", "/tn", task], dict(os.environ),
                         env.transcript)
        shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def local_user(env):
    """A local account that is no administrator, removed afterwards: its name and password."""
    name, password = "upd" + secrets.token_hex(4), "Aa1-" + secrets.token_hex(12)
    status, _ = e2e.run_captured(["net", "user", name, password, "/add"], dict(os.environ),
                                 env.transcript)
    e2e.check_equal(status, 0, "net user /add")
    try:
        yield name, password
    finally:
        e2e.run_captured(["net", "user", name, "/delete"], dict(os.environ), env.transcript)


def case_runs_at_once_from_a_system_task_and_a_users_task_change_nothing(env):
    """While an elevated administrator's run waits for a held new file, a run as SYSTEM from a
    scheduled task and one as a local user who is no administrator: neither changes anything;
    SYSTEM's says that another run is working, the user's that or that the guard can't be taken
    (it can't open the lock file); then the first run completes."""
    e2e.write_tree(env.host("srv"), e2e.OLD_VERSION)
    e2e.make_zip(os.path.join(env.package, "pkg.zip"), HELD_PACKAGE)
    folders = [env.host(name) for name in ("srv", "srv_old", "srv_extract")] + [env.package]
    with local_user(env) as (user, password), scheduled_as(env, "SYSTEM") as as_system, \
            scheduled_as(env, user, password) as as_user:
        def other_runs():
            before = [e2e.read_tree(folder) for folder in folders]
            e2e.check_equal(as_system(), ANOTHER_RUN + "\n", "console of the run as SYSTEM")
            said = as_user().splitlines()
            e2e.check(said[:1] in ([ANOTHER_RUN], [e2e.GUARD_REFUSED]),
                      f"console of the run as {user}: {said}")
            e2e.check_equal([e2e.read_tree(folder) for folder in folders], before,
                            "folders after the other runs")
        run_holding_a_new_file(env, other_runs)
    e2e.check_equal(env.log_lines()[-1], e2e.COMPLETED, "last line of the first run")


def long_paths_opt_in():
    """LongPathsEnabled of the machine (0 where it is not set)."""
    import winreg
    try:
        with winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE,
                            r"SYSTEM\CurrentControlSet\Control\FileSystem") as key:
            return winreg.QueryValueEx(key, "LongPathsEnabled")[0]
    except OSError:
        return 0


@contextlib.contextmanager
def long_paths_opt_in_set(value):
    """LongPathsEnabled set to `value`, which each process reads as it starts; set back after."""
    import winreg
    was = long_paths_opt_in()
    path = r"SYSTEM\CurrentControlSet\Control\FileSystem"
    with winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, path, 0, winreg.KEY_SET_VALUE) as key:
        winreg.SetValueEx(key, "LongPathsEnabled", 0, winreg.REG_DWORD, value)
        try:
            yield
        finally:
            winreg.SetValueEx(key, "LongPathsEnabled", 0, winreg.REG_DWORD, was)


class ExtendedPaths(e2e.Environment):
    """A case's folders, reached by this script in the "\\\\?\\" form, which needs no long-path
    opt-in; the program is given them as a person types them."""

    def host(self, name):
        return "\\\\?\\" + os.path.join(self.root, name).replace("/", "\\")


def case_long_paths_without_the_opt_in(env):
    """The long-path cases with the machine's opt-in (LongPathsEnabled) off, as Windows Server
    comes: only a program that takes paths of more than 260 characters itself passes."""
    with long_paths_opt_in_set(0):
        for case in (e2e.case_long_paths_are_backed_up_swapped_and_removed,
                     e2e.case_long_paths_roll_back):
            root = os.path.join(env.root, case.__name__[5:])
            os.makedirs(root)
            sub = ExtendedPaths(env.target, env.program, root)
            try:
                case(sub)
            finally:
                env.transcript.entries += sub.transcript.entries


@contextlib.contextmanager
def real_time_protection(env):
    """Microsoft Defender's real-time protection on for the case, as it was afterwards; skips
    where it can't be turned on (no Defender, or Tamper Protection keeping it off)."""
    state = "(Get-MpComputerStatus).RealTimeProtectionEnabled"
    was = powershell(env, state)
    if was not in ("True", "False"):
        raise e2e.CaseSkipped(f"no Microsoft Defender here: {was!r}")
    powershell(env, "Set-MpPreference -DisableRealtimeMonitoring $false")
    if powershell(env, state) != "True":
        raise e2e.CaseSkipped("Defender's real-time protection can't be turned on here")
    try:
        yield
    finally:
        if was == "False":
            powershell(env, "Set-MpPreference -DisableRealtimeMonitoring $true")


def case_thirty_thousand_new_files_under_a_real_time_scanner(env):
    """A package of 30,000 files, upgraded with Defender scanning each new file: the run waits
    for the scanner before the stop, and completes with every file whole; the case prints how
    long the run waited between the unpacking line and the stop line."""
    package = {f"d{i // 100:03}/f{i:05}.dll": b"MZ" + os.urandom(200) for i in range(30000)}
    e2e.write_tree(env.host("srv"), e2e.OLD_VERSION)
    e2e.make_zip(os.path.join(env.package, "pkg.zip"), package)
    with real_time_protection(env):
        env.run(env.argument("srv"))
    lines = env.log_lines()
    e2e.check_equal(lines[-1], e2e.COMPLETED, "last line")
    for failure in ("备份文件失败，稍后重试！即将回滚升级！", "升级系统过程中遇到错误，即将进行回滚！"):
        e2e.check(failure not in lines, f"the run logged {failure!r}")
    e2e.check_equal(hashes(env.host("srv")), hashes_of(e2e.with_folders(
        dict(package, **{"update.exe": b"old updater"}))),
                    "installation")
    timed = e2e.timed_log_lines(env)
    unpacked = next(at for at, text in timed if text.startswith("解压新版本升级包"))
    print(f"        the unpacking line to the stop line: "
          f"{e2e.logged_at(env, e2e.STOP_LINE) - unpacked:.1f} s")


def diskpart(env, *commands):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as script:
        script.write("\n".join(commands) + "\n")
    try:
        status, said = e2e.run_captured(["diskpart", "/s", script.name], dict(os.environ),
                                        env.transcript)
    finally:
        os.remove(script.name)
    e2e.check_equal(status, 0, f"diskpart's exit status:\n{said.decode('utf-8', 'replace')}")


@contextlib.contextmanager
def volume_at(env, folder, megabytes):
    """A new NTFS volume in a VHDX file beside `folder`, mounted at the empty folder `folder`
    (made here); unmounted, detached and removed afterwards. Gives its volume GUID path."""
    os.makedirs(folder)
    disk = folder + ".vhdx"
    diskpart(env, f'create vdisk file="{disk}" maximum={megabytes} type=expandable',
             f'select vdisk file="{disk}"', "attach vdisk", "create partition primary",
             "format fs=ntfs quick", f'assign mount="{folder}"')
    try:
        yield e2e.windows_tool(env, "mountvol", folder + "\\", "/L").strip()
    finally:
        e2e.run_captured(["mountvol", folder + "\\", "/D"], dict(os.environ), env.transcript)
        diskpart(env, f'select vdisk file="{disk}"', "detach vdisk")
        os.remove(disk)


@contextlib.contextmanager
def deduplicated(env, volume):
    """Data Deduplication on `volume` for files of any age; skips where the feature is missing."""
    if powershell(env, "[bool](Get-Command Enable-DedupVolume -ErrorAction SilentlyContinue)") \
            != "True":
        raise e2e.CaseSkipped("no Data Deduplication here: Install-WindowsFeature "
                              "FS-Data-Deduplication (Windows Server)")
    powershell(env, f"Enable-DedupVolume -Volume '{volume}' -UsageType Default | Out-Null; "
                    f"Set-DedupVolume -Volume '{volume}' -MinimumFileAgeDays 0")
    try:
        yield
    finally:
        powershell(env, f"Disable-DedupVolume -Volume '{volume}'")


def is_deduplicated(env, path):
    """Whether `path` is a deduplicated file now (its reparse tag IO_REPARSE_TAG_DEDUP)."""
    return "0x80000013" in e2e.windows_tool(env, "fsutil", "reparsepoint", "query", path)


def case_a_deduplicated_log_is_read_and_appended_to(env):
    """An interrupted run's update log on a volume with Data Deduplication, optimised into the
    chunk store after the kill; the lock file removed, so that the next run reads the log (as
    after an earlier build): it recovers, and the log reads back whole with its lines appended."""
    volume = env.host("volume")
    with volume_at(env, volume, 256) as volume_id, deduplicated(env, volume_id):
        sub = e2e.Environment(env.target, env.program, volume)
        # Enough move lines for a log that deduplication takes (32 KiB and more).
        installed = dict(e2e.MID_BACKUP_VERSION, **{f"lib{i:03}.dll": b"old" for i in range(400)})
        e2e.write_tree(sub.host("srv"), installed)
        e2e.make_zip(os.path.join(sub.package, "pkg.zip"), e2e.NEW_VERSION)
        holder = e2e.Holder(sub, sub.argument("srv") + "\\m-held.dll")
        command, environment = sub.program_command(sub.argument("srv"))
        try:
            holder.wait_until_held()
            process = subprocess.Popen(command, env=environment, cwd=sub.root,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            e2e.wait_for_log_line(sub, "移动" + sub.join(sub.argument("srv"), "lib399.dll"))
            process.kill()
            process.wait()
        finally:
            holder.release()
        log = sub.host("srv_old/update.log")
        before = sub.log_lines()
        powershell(env, f"Start-DedupJob -Volume '{volume_id}' -Type Optimization -Wait | Out-Null")
        e2e.check(is_deduplicated(env, log), "deduplication left the update log as it was")
        os.remove(e2e.PACKAGE_FOLDER + ".lock")
        e2e.check_recovered_console(sub, sub.run(sub.argument("srv")))
        lines = sub.log_lines()
        e2e.check_equal(lines[:len(before)], before, "the log's lines before the recovery")
        e2e.check_equal(lines[-1], e2e.STARTED, "last line")
        e2e.check_equal(e2e.read_tree(sub.host("srv")), e2e.with_folders(installed),
                        "installation")
        env.transcript.entries += sub.transcript.entries


TINY_FILES = 200_000


def case_the_intake_of_200000_tiny_files_beside_tar(env):
    """A benchmark, not a timed test: upgrades with a package of 200,000 tiny files in 2,000
    folders and unpacks the same package with Windows' tar.exe; prints both times (the run's from
    its unpacking line to its stop line, which includes the wait for a scanner). Requires the
    completion and the whole new version."""
    if shutil.which("tar.exe") is None:
        raise e2e.CaseSkipped("no tar.exe here (Windows Server 2019 and later have one)")
    package = {f"d{i % 2000:04}/f{i:06}.txt": b"%d" % i for i in range(TINY_FILES)}
    e2e.write_tree(env.host("srv"), e2e.OLD_VERSION)
    archive = os.path.join(env.package, "pkg.zip")
    e2e.make_zip(archive, package)
    copy = env.host("pkg.zip")
    shutil.copyfile(archive, copy)
    env.run(env.argument("srv"))
    e2e.check_equal(env.log_lines()[-1], e2e.COMPLETED, "last line")
    e2e.check_equal(len(e2e.read_tree(env.host("srv"))), len(e2e.with_folders(package)) + 1,
                    "entries installed")
    timed = e2e.timed_log_lines(env)
    unpacked = next(at for at, text in timed if text.startswith("解压新版本升级包"))
    intake = e2e.logged_at(env, e2e.STOP_LINE) - unpacked
    os.makedirs(env.host("tar-out"))
    started = time.perf_counter()
    status, _ = e2e.run_captured(["tar.exe", "-xf", copy, "-C", env.host("tar-out")],
                                 dict(os.environ), env.transcript, timeout=1800)
    tar = time.perf_counter() - started
    e2e.check_equal(status, 0, "tar.exe's exit status")
    print(f"        200,000 tiny files: the intake {intake:.1f} s, tar.exe {tar:.1f} s")



CASES = [
    (case_console_shows_the_lines_under_code_pages_437_and_65001, "wine"),
    (case_a_chinese_system_locale_changes_no_byte, "wine"),
    (case_the_service_in_the_installation_starts_the_version_the_ending_says, "wine"),
    (case_started_inside_the_installation_runs_only_the_systems_tools, "wine"),
    (case_backup_folder_made_again_while_its_old_file_is_pending_deletion, "wine"),
    (case_recovery_actions_restart_the_killed_service, "windows"),
    (case_junctions_and_links_to_a_canary_change_nothing_there, "windows"),
    (case_new_folders_have_the_installations_permissions, "windows"),
    (case_runs_at_once_from_a_system_task_and_a_users_task_change_nothing, "windows"),
    (case_long_paths_without_the_opt_in, "windows"),
    (case_thirty_thousand_new_files_under_a_real_time_scanner, "windows"),
    (case_a_deduplicated_log_is_read_and_appended_to, "windows"),
    (case_the_intake_of_200000_tiny_files_beside_tar, "windows"),
]
