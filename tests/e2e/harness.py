"""End-to-end harness: runs the built program in a fresh temporary directory.

The program under test comes from the environment that CTest sets:
VMR_PROGRAM is its path and VMR_TARGET says how to run it ("native", or
"wine" for the Windows build). The same test files serve both targets; the
few things that differ (the path separator, the console's line ends) are
answered here, and so are the texts that the tests expect of it. The game
copy that the tests hand the program (archives, APKs, bundles) comes from
game_copy.py. Set VMR_KEEP_TMP=1 to keep the temporary directories.
"""

import hashlib
import json
import os
import platform
import pty
import re
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

PROGRAM = os.environ.get("VMR_PROGRAM", "")
TARGET = os.environ.get("VMR_TARGET", "native")
# The Windows build under Wine (VMR_TARGET=wine).
# CTest sets VMR_WINE to the build's wine_run.sh: it keeps one Wine prefix for
# the build (made on first use, then reused), puts the tar.exe and curl.exe
# stand-ins into its System32 and keeps one wineserver running between the
# programs, and starts Wine without address-space randomisation. Without it,
# wine64 runs the program in the default prefix, which has no tar.exe or
# curl.exe, and is started the same way: with randomisation, now and then a
# Wine start dies before the program runs.
WINE_COMMAND = ([os.environ["VMR_WINE"]] if os.environ.get("VMR_WINE")
                else ["setarch", platform.machine(), "-R", "/usr/lib/wine/wine64"])

SEP = "\\" if TARGET == "wine" else "/"
# The suffix of the program's executables ("adb" + EXE is the bridge tool).
EXE = ".exe" if TARGET == "wine" else ""


def program_path(path):
    """An absolute Linux path as the program under test names it: under Wine
    the Linux root is drive Z:, so /tmp/x is Z:\\tmp\\x."""
    path = os.path.abspath(path)
    if TARGET != "wine":
        return path
    return "Z:" + path.replace("/", "\\")


def search_path_env(*dirs):
    """The environment settings that give the program under test exactly
    these directories (absolute Linux paths) before the system's own on its
    search path. Under Wine the Windows PATH comes from the prefix (System32
    first) and WINEPATH puts directories before it; Linux's PATH is not
    looked at."""
    if TARGET != "wine":
        return {"PATH": os.pathsep.join(list(dirs) + ["/usr/bin", "/bin"])}
    # (phone tests) No WINEPATH at all without directories: an empty one
    # makes Wine's PATH begin with an empty entry, and with it Wine's cmd.exe
    # runs its own findstr stub instead of the findstr.exe of System32.
    if not dirs:
        return {}
    return {"WINEPATH": ";".join(program_path(d) for d in dirs)}

# A report of the sanitized build (the asan preset, whose test environment
# makes every finding end the program): it fails the run even where a test
# looks only at part of the output.
SANITIZER_REPORT = re.compile(r"==\d+==ERROR: \w*Sanitizer|^SUMMARY: \w*Sanitizer|: runtime error: ", re.M)

BANNER = ("Velmoran PC - game data setup\n"
          "The data is copied from your own copy of the Android game.\n")
LONG_USAGE = "usage: vmr-data --dest DIR [--apks DIR] [--obb FILE] [--adb PATH] [--no-pause]\n"
SHORT_USAGE = "usage: vmr-data --dest DIR [--apks DIR] [--obb FILE]\n"
PROMPT = "\nPress Enter to close this window."
# The radio stage's line when there is no OBB: where the run looked for one,
# beside an APK folder's APKs, in a bundle, on the phone, or nowhere (one APK
# file alone, without --obb).
NO_RADIO_LINE = "Radio: no main.*.obb found %s; the game runs without radio stations.\n"
NO_RADIO = NO_RADIO_LINE % ("beside the APK files or in Android%sobb%scom.quillhaven.velmoran below them" % (SEP, SEP))
NO_RADIO_IN_BUNDLE = NO_RADIO_LINE % "in the bundle file (at its top or in Android/obb/com.quillhaven.velmoran/)"
NO_RADIO_ON_PHONE = NO_RADIO_LINE % "on the phone in /sdcard/Android/obb/com.quillhaven.velmoran/"
NO_OBB_GIVEN = "Radio: no OBB file was given with --obb; the game runs without radio stations.\n"
NO_DATA_MAIN = ("data_main.wad is missing: the game's data pack was not installed on the phone "
                "(start the game once on the phone so it finishes downloading)")
NO_LIBRARIES = ("the 64-bit ARM libraries (split_config.arm64_v8a.apk) are missing; "
                "the phone must run the 64-bit version of the game")
# The same, for APKs named by --apks: copies without the split.
COPIES_LACK_LIBRARIES = ("the copied files lack split_config.arm64_v8a.apk: copy it too, or use an .apks/.xapk "
                         "backup, or the phone over USB")
DAMAGED = "could not unpack %s: the file is damaged or the disk is full"
WORK_DIR_STUCK = ("cannot delete the work folder %s: close every program that uses a file in it, "
                  "or delete the folder yourself, then run again")


# The user that a test run as root runs the program as where rights must
# count: they bind an ordinary user only. It runs the program natively only.
ORDINARY_USER = 65534
DROPS_RIGHTS = os.geteuid() == 0 and TARGET == "native"


def reachable_by(path, uid, gid):
    """Whether the user uid of group gid may pass through every directory on
    the way to path, and through path itself (its supplementary groups are
    dropped with root's rights, so they do not count)."""
    path = os.path.realpath(path)
    while True:
        info = os.stat(path)
        search = (stat.S_IXUSR if info.st_uid == uid else stat.S_IXGRP if info.st_gid == gid
                  else stat.S_IXOTH)
        if not info.st_mode & search:
            return False
        if path == os.path.dirname(path):
            return True
        path = os.path.dirname(path)


def _temp_root():
    """The directory the tests' temporary folders go in: the system's
    temporary directory (TMPDIR), or where a test run as root finds it closed
    to the ordinary user, the first shared one that is open to that user.
    Either way the test runs the same, wherever TMPDIR points."""
    base = tempfile.gettempdir()
    if not DROPS_RIGHTS or reachable_by(base, ORDINARY_USER, ORDINARY_USER):
        return base
    for shared in ("/tmp", "/var/tmp", "/dev/shm"):
        if (os.path.isdir(shared) and os.access(shared, os.W_OK)
                and reachable_by(shared, ORDINARY_USER, ORDINARY_USER)):
            return shared
    return base


TEMP_ROOT = _temp_root()


MIB = 1024 * 1024


def music_track_count(path):
    """The entry count of the music archive at path, or None when there is
    none or it does not read as an archive: the count stands behind the
    header block and the item table, scrambled by the parity of its offset."""
    try:
        with open(path, "rb") as fh:
            data = fh.read()
    except OSError:
        return None

    def u32_at(offset):
        if offset + 4 > len(data):
            return None
        raw = bytes(b ^ (0xA7 if (offset + i) % 2 == 0 else 0x3D) for i, b in enumerate(data[offset:offset + 4]))
        return int.from_bytes(raw, "little")

    items = u32_at(2048)
    if items is None:
        return None
    return u32_at(2048 + 4 + 8 * items)


def summary(dest):
    """The closing summary of a successful run into dest (a Linux path): what
    the program counts, worked out here from the files the run left."""
    lines = []
    for part in ("lib", "assets", "res"):
        files = size = 0
        for base, _, names in os.walk(os.path.join(dest, part)):
            for name in names:
                info = os.lstat(os.path.join(base, name))
                if stat.S_ISREG(info.st_mode):
                    files += 1
                    size += info.st_size
        lines.append("  %s: %d files, %d MB\n" % (part, files, (size + MIB - 1) // MIB))
    tracks = music_track_count(os.path.join(dest, "assets", "data_music.wad"))
    lines.append("  radio: %d tracks\n" % tracks if tracks is not None
                 else "  radio: none, the game runs without radio stations (see the Radio: line above)\n")
    return "".join(lines)


def shown_dest(dest):
    """The destination as the closing line names it: absolute, links
    resolved natively (under Wine as the Windows path of the Linux one)."""
    return program_path(os.path.realpath(dest) if TARGET != "wine" else os.path.abspath(dest))


def done(dest):
    """The closing lines of a successful run into dest, a Linux path
    (absolute, or relative to the test's current directory): "Done." with
    the absolute destination, then the summary of what is in it now. Call it
    after the run."""
    return "\nDone. Game data is in %s\n" % shown_dest(dest) + summary(dest)


def error(message):
    return "\nERROR: %s\n" % message


def unpacking(*names):
    """The package stage's line for each APK name, in order."""
    return "".join("Unpacking %s ...\n" % n for n in names)


def opening(name):
    """The bundle stage's line for the bundle name."""
    return "Opening %s ...\n" % name


def extracting(name, megabytes):
    """The bundle stage's line for an OBB that it takes out of the bundle."""
    return "Extracting %s (%d MB) ...\n" % (name, megabytes)


def radio_lines(k):
    """The radio stage's lines for a music archive of k tracks."""
    return "Radio: copying %u tracks ...\nRadio: %u tracks ready.\n" % (k, k)


# The radio stage's lines for an OBB it cannot read, and for a music
# archive that stays as it is (%s: the OBB, the music archive).
UNSUPPORTED_OBB = "Radio: %s is not a supported OBB, skipped.\n"
MUSIC_KEPT = ("Radio: %s was built from another OBB and is kept; delete it and run again to build it from this "
              "OBB.\n")


# The phone stage's lines.
CONNECT_PROMPT = ("Connect the Android phone by USB and turn on USB debugging\n"
                  "(Settings > About phone > tap Build number 7 times, then Developer options > USB debugging).\n"
                  "Waiting for the phone...\n")
# The widest line the program writes on a console.
CONSOLE_WIDTH = 79


def on_console(text):
    """text as the program writes it on a console, starting at a line's
    start: a blank becomes a line end where the word after it would pass
    CONSOLE_WIDTH, unless the word alone is wider or the blank stands
    between double quotes (a quoted run counts as one word); widths count
    characters, not bytes."""
    out = []
    column = 0
    quoted = False
    for i, c in enumerate(text):
        if c == '"':
            quoted = not quoted
        if c in "\r\n":
            quoted = False
        if c == " " and not quoted:
            word = 0
            in_quotes = False
            for d in text[i + 1:]:
                if d in "\r\n":
                    break
                if d == '"':
                    in_quotes = not in_quotes
                if d == " " and not in_quotes:
                    break
                word += 1
            if 0 < word <= CONSOLE_WIDTH and column > 0 and column + 1 + word > CONSOLE_WIDTH:
                out.append("\n")
                column = 0
                continue
        out.append(c)
        column = 0 if c in "\r\n" else column + 1
    return "".join(out)


# The prompt on a console, which the program's lines reach broken between
# words before column 80.
CONNECT_PROMPT_ON_CONSOLE = on_console(CONNECT_PROMPT)
CONNECTED = "Phone connected.\n"
NOT_INSTALLED = error("Velmoran (com.quillhaven.velmoran) is not installed on this phone")
# The version line for the package report of every test phone
# ("versionName=2.1.0").
INSTALLED_GAME = "Installed game:     versionName=2.1.0\n"


def without_work_dir(entries):
    """A listing of a destination without its work directory."""
    return [e for e in entries if not e.startswith(".setup-temp")]


def winpath(*parts):
    """A path of the program's own platform, from parts joined by SEP."""
    return SEP.join(parts)


class Result:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr


def run_program(args, cwd, stdin=b"", env=None, program=None, timeout=600, preexec_fn=None):
    """Runs the program with args in cwd; stdin is bytes, or None for a
    closed standard input; env adds to the environment (a value of None
    takes a variable out); preexec_fn runs in the child before the program
    starts (native only). Returns the exit status and the decoded output,
    with the Windows console's CR LF line ends read as LF."""
    program = program or PROGRAM
    command = [program] + list(args)
    full_env = dict(os.environ)
    if TARGET == "wine":
        command = WINE_COMMAND + command
        full_env.setdefault("WINEDEBUG", "-all")
    for name, value in (env or {}).items():
        # None takes the variable out of the program's environment.
        if value is None:
            full_env.pop(name, None)
        else:
            full_env[name] = value
    before = _snapshot(cwd) if os.environ.get("VMR_RECORD_RUNS") else None
    proc = subprocess.run(command, cwd=cwd, input=stdin if stdin is not None else None,
                          stdin=subprocess.DEVNULL if stdin is None else None,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env,
                          timeout=timeout, preexec_fn=preexec_fn)
    out = proc.stdout.decode("latin-1")
    err = proc.stderr.decode("latin-1")
    if SANITIZER_REPORT.search(err):
        raise AssertionError("the sanitizers reported a fault in %s:\n%s" % (program, err))
    if TARGET == "wine":
        out = out.replace("\r\n", "\n")
    if before is not None:
        record_run(args, cwd, before, proc.returncode, out)
    return Result(proc.returncode, out, err)


# VMR_RECORD_RUNS names a directory into which every run of the program is
# written, one JSON line a run and one file per test process: its arguments,
# status and output, and a hash of every file that the run made or changed in
# its directory. Two recordings of the same suite compare with diff -r, so a
# change that should not alter behaviour can be shown not to. Temporary
# names are made uniform; the inputs a test writes (zip files carry the time
# they were made) are left out unless the run changed them. A file counts as
# changed when its content did: one written again with the same bytes does
# not, so that a recording does not hang on the clock (zip times have
# 2-second steps, so a rewritten file may or may not keep its time).
TEMP_NAME = re.compile(r"vmr-e2e-[A-Za-z0-9_]+")


def _uniform(text):
    return TEMP_NAME.sub("vmr-e2e-TMP", text)


def _snapshot(root):
    """Every entry below root: its relative path and what it is now (for a
    file, a hash of its content)."""
    seen = {}
    for base, dirs, names in os.walk(root):
        for name in names + [d for d in dirs if os.path.islink(os.path.join(base, d))]:
            path = os.path.join(base, name)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                seen[os.path.relpath(path, root)] = "-> " + _uniform(os.readlink(path))
            elif stat.S_ISREG(info.st_mode):
                try:
                    seen[os.path.relpath(path, root)] = _content_hash(path)
                except OSError:
                    seen[os.path.relpath(path, root)] = "(unreadable)"
            else:
                seen[os.path.relpath(path, root)] = "(special)"
    return seen


def _content_hash(path):
    """A hash of the file's bytes; for a package, of its members' names and
    CRCs, or its size when it is no whole zip file, since its records carry
    the time the test made it."""
    if path.lower().endswith((".apk", ".xapk", ".apks", ".zip")):
        try:
            with zipfile.ZipFile(path) as z:
                content = "".join("%s %08x\n" % (i.filename, i.CRC) for i in z.infolist()).encode()
        except (zipfile.BadZipFile, OSError, ValueError, EOFError):
            content = b"size %d" % os.path.getsize(path)
    else:
        with open(path, "rb") as fh:
            content = _uniform(fh.read().decode("latin-1")).encode("latin-1")
    return hashlib.sha256(content).hexdigest()


def record_run(args, cwd, before, status, out):
    files = []
    for rel, now in sorted(_snapshot(cwd).items()):
        if before.get(rel) != now:
            files.append("%s %s" % (rel, now))
    entry = {"args": [_uniform(str(a)) for a in args], "status": status, "stdout": _uniform(out),
             "files": files}
    folder = os.environ["VMR_RECORD_RUNS"]
    os.makedirs(folder, exist_ok=True)
    modules = [a for a in sys.argv if a.startswith("test_")] or [str(os.getpid())]
    with open(os.path.join(folder, "%s-%s.jsonl" % (modules[-1], TARGET)), "a") as fh:
        fh.write(json.dumps(entry, sort_keys=True) + "\n")


def run_on_terminal(command, cwd, env=None, timeout=120, controlling=False, stdout=None, watch=None, interval=0.2):
    """Runs command with a new pseudo-terminal as its standard input, output
    and error (under Wine: the program's console), and as its controlling
    terminal too when controlling is set; stdout, an open file, takes the
    place of the terminal as standard output. watch, when given, is called
    as watch(proc, received, press) after each look at the terminal, which
    waits up to interval seconds for output: received is the bytes so far,
    press(keys) types keys on the terminal. Returns the exit status, or None
    when the program still ran after timeout seconds (it is then killed),
    and the bytes the terminal received."""
    master, slave = pty.openpty()

    def take_terminal():
        import fcntl
        import termios
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=slave, stdout=slave if stdout is None else stdout,
                            stderr=slave,
                            preexec_fn=take_terminal if controlling else None)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + timeout
    status = None
    try:
        while time.monotonic() < deadline:
            if select.select([master], [], [], interval)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's last holder is gone
                    chunk = b""
                if not chunk:
                    break
                out += chunk
            elif proc.poll() is not None:
                # The program's last output may reach this end of the
                # terminal after the program has ended.
                if not select.select([master], [], [], 0.2)[0]:
                    break
                continue
            if watch:
                watch(proc, out, lambda keys: os.write(master, keys))
        try:
            status = proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            status = None
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    return status, out


def program_command(args):
    """The command line that runs the program under test with args (under
    Wine through WINE_COMMAND)."""
    command = [PROGRAM] + list(args)
    return WINE_COMMAND + command if TARGET == "wine" else command


def terminal_shows(text):
    """What a terminal shows of the text it received: each carriage return
    starts its line again, and blanks at a line's end show as nothing."""
    return "".join(piece.split("\r")[-1].rstrip(" ") + "\n" for piece in text.split("\r\n")[:-1])


# The empty file a run holds locked in its destination; it stays after the
# run and is no part of the installed data, so listings leave it out (the
# lock's own tests look at it directly).
LOCK_FILE = ".setup-lock"


def listing(root, with_content=False):
    """Every entry below root, sorted: "dir/", "file" (or "file=bytes"),
    "link -> target"; a plain file named LOCK_FILE left out."""
    names = []
    if not os.path.lexists(root):
        return names
    for base, dirs, files in os.walk(root):
        for d in list(dirs):
            path = os.path.join(base, d)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            if os.path.islink(path):
                names.append("%s -> %s" % (rel, os.readlink(path)))
                dirs.remove(d)
            else:
                names.append(rel + "/")
        for f in files:
            path = os.path.join(base, f)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            if f == LOCK_FILE and not os.path.islink(path) and os.path.getsize(path) == 0:
                continue
            if os.path.islink(path):
                names.append("%s -> %s" % (rel, os.readlink(path)))
            elif with_content:
                with open(path, "rb") as fh:
                    names.append("%s=%s" % (rel, fh.read().decode("latin-1")))
            else:
                names.append(rel)
    return sorted(names)


def write(path, data=b""):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, "rb") as fh:
        return fh.read()


class Link:
    """A member of a zip archive that is a symbolic link to target, as the
    archive tool extracts it (game_copy.zip_bytes writes it)."""

    def __init__(self, target):
        self.target = target


class ProgramTest(unittest.TestCase):
    """A test case with a fresh temporary directory as self.tmp."""

    maxDiff = None

    def setUp(self):
        if not PROGRAM:
            self.fail("VMR_PROGRAM is not set")
        self.tmp = self.fresh_dir("vmr-e2e-")

    def fresh_dir(self, prefix):
        """A new directory of this test's, removed at its end."""
        path = tempfile.mkdtemp(prefix=prefix, dir=TEMP_ROOT)
        if not os.environ.get("VMR_KEEP_TMP"):
            self.addCleanup(shutil.rmtree, path, True)
        return path

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def as_ordinary_user(self):
        """The keyword arguments of run_program that run the program as
        ORDINARY_USER, with this test's temporary directory and everything in
        it handed to that user. A checkout may lie in a folder closed to that
        user (root's home is), so the user runs a copy of the program, in a
        directory of its own beside the temporary one. Without DROPS_RIGHTS
        there are none: the program runs as the test's own user."""
        if not DROPS_RIGHTS:
            return {}
        user = ORDINARY_USER
        for base, dirs, files in os.walk(self.tmp):
            for name in [base] + [os.path.join(base, n) for n in dirs + files]:
                os.lchown(name, user, user)
        os.chmod(self.tmp, 0o755)
        program = os.path.join(self.fresh_dir("vmr-e2e-program-"), os.path.basename(PROGRAM))
        os.chmod(os.path.dirname(program), 0o755)
        shutil.copy(PROGRAM, program)
        os.chmod(program, 0o755)
        for folder in (self.tmp, os.path.dirname(program)):
            if not reachable_by(folder, user, user):
                self.fail("the user %d cannot enter %s: set TMPDIR to a folder open to it" % (user, folder))

        def drop_rights():
            os.setgroups([])
            os.setgid(user)
            os.setuid(user)
        return {"program": program, "preexec_fn": drop_rights}

    def run_in_tmp(self, args, **kwargs):
        return run_program(args, self.tmp, **kwargs)

    def setup(self, apks="apks", dest="d", obb=None, extra=("--no-pause",), **kwargs):
        """Runs the program in this test's directory as a setup from apks (an
        APK folder, an APK or a bundle) into dest: "--dest dest --apks apks",
        then the words of extra, then "--obb obb" when obb is not None.
        kwargs are run_program's (stdin, env, program, timeout, preexec_fn)."""
        args = ["--dest", dest, "--apks", apks] + list(extra) + (["--obb", obb] if obb is not None else [])
        return run_program(args, self.tmp, **kwargs)

    def assertOutcome(self, result, status, stdout):
        """Exact standard output, exit status, and an empty standard error."""
        context = "exit status %s, standard error %r" % (result.status, result.stderr)
        self.assertEqual(result.stdout, stdout, context)
        self.assertEqual(result.status, status, result.stdout)
        self.assertEqual(result.stderr, "")
