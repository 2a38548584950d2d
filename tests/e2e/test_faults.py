"""Faults through the program (Linux build): a file system that fills up
while the APKs are unpacked, while the radio tracks are copied and while
the music archive's header area is written; and the program killed with
SIGKILL at several points, after which a second run must end exactly as an
uninterrupted one.

The small file system is a tmpfs that the test mounts where it may (as
root); elsewhere a file-size limit on the program and on the archive tool
it starts makes the same writes fail. The header area fills the disk at its
first write, the zeros that reserve it: its second write, over those zeros,
needs no new room on either.
"""

import hashlib
import os
import resource
import select
import signal
import subprocess
import time
import unittest

from game_copy import (LIBRARIES, OBB_FOLDER, OBB_NAME, Archive, Entry, deflate_member, expected_music, main_pack,
                       make_apk, noise)
from harness import (BANNER, DAMAGED, PROGRAM, PROMPT, ProgramTest, done, error, listing, read, run_on_terminal,
                     run_program, unpacking, without_work_dir, write)

# The small file system, and the per-file limit where none can be mounted.
DISK_SIZE = 1 << 20
FILE_SIZE_LIMIT = 512 << 10
# How far past the free space the failing write reaches.
OVERSHOOT = 256 << 10
OBB = "main.1.obb"
# The program with the archive tool's path pointed at a wrapper that can hold
# one run of the tool at its start (VMR_TAR_HOLD).
COUNTED_PROGRAM = os.environ.get("VMR_PROGRAM_COUNTED", "")


def game_apk(path, main_bytes):
    members = {"lib/arm64-v8a/" + n: noise(8000, i) for i, n in enumerate(LIBRARIES)}
    members.update({"assets/data_main.wad": main_bytes, "assets/sub/levels.bin": noise(5000, 7),
                    "res/mipmap-hdpi/ic_launcher.png": noise(3000, 8)})
    make_apk(path, members)


def tree_digest(root):
    """Every entry below root with a digest of each file's bytes."""
    entries = []
    for name in listing(root):
        path = os.path.join(root, name)
        if name.endswith("/") or os.path.islink(path):
            entries.append(name)
        else:
            entries.append("%s=%s" % (name, hashlib.sha256(read(path)).hexdigest()))
    return entries


class FullDisk(ProgramTest):
    """Each case gets a small file system of its own for the destination; the
    APKs and the OBB lie outside it."""

    def small_disk(self, name):
        """Makes the directory name, on a small file system where one can be
        mounted. Returns the free bytes that a write may fill."""
        disk = self.path(name)
        os.makedirs(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % DISK_SIZE, "tmpfs", disk],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        if mounted:
            self.addCleanup(subprocess.run, ["umount", disk])
            self.limit = None
        else:
            print("(no tmpfs can be mounted here: a file-size limit of %d bytes stands in)" % FILE_SIZE_LIMIT)
            self.limit = FILE_SIZE_LIMIT
        return disk

    def free_bytes(self, disk):
        if self.limit is not None:
            return self.limit
        st = os.statvfs(disk)
        return st.f_bavail * st.f_frsize

    def limited(self):
        """The file-size limit for the child, with SIGXFSZ ignored so that a
        write past it fails instead of ending the writer; nothing on tmpfs."""
        limit = self.limit
        if limit is None:
            return None

        def apply():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        return apply

    def test_a_full_disk_leaves_the_earlier_setup_as_it_was(self):
        cases = ["unpacking", "radio copy", "header area"]
        for index, case in enumerate(cases):
            with self.subTest(case):
                disk = self.small_disk("disk%d" % index)
                dest, apks = os.path.join("disk%d" % index, "d"), "apks%d" % index
                game_apk(self.path(apks, "game.apk"), main_pack([1]).file())
                first = self.setup(apks=apks, dest=dest, preexec_fn=self.limited())
                self.assertEqual(first.status, 0, first.stdout)
                before = listing(self.path(dest), with_content=True)
                overshoot = self.free_bytes(disk) + OVERSHOOT
                part = os.path.join(dest, "assets", "data_music.wad.part")
                obb = None
                if case == "unpacking":
                    # Zeros, as an APK may well hold: the archive is small, the
                    # extracted file is not.
                    game_apk(self.path(apks, "game.apk"), main_pack([1]).file() + bytes(overshoot))
                    stopped = error(DAMAGED % "game.apk")
                elif case == "radio copy":
                    obb = Archive([Entry(9, b"ID3" + noise(overshoot, 1))])
                    stopped = "Radio: copying 1 tracks ...\n" + error("cannot write " + part)
                else:
                    obb = Archive([Entry(9, b"ID3" + noise(500, 1))], block=noise(overshoot, 2))
                    stopped = error("cannot write " + part)
                if obb:
                    write(self.path(OBB), obb.file())
                result = self.setup(apks=apks, dest=dest, obb=OBB if obb else None, preexec_fn=self.limited())
                self.assertOutcome(result, 1, BANNER + unpacking("game.apk") + stopped)
                self.assertEqual(without_work_dir(listing(self.path(dest), with_content=True)), before)


class Killed(ProgramTest):
    def test_a_run_killed_anywhere_ends_like_an_uninterrupted_one_when_run_again(self):
        game_apk(self.path("apks", "base.apk"), main_pack([1, 2]).file() + noise(200000, 3))
        make_apk(self.path("apks", "split_config.xxhdpi.apk"), {"res/mipmap-xxhdpi/ic_launcher.png": noise(900, 4)})
        # Tracks enough to make the copy and its flush to the disk take a while.
        obb = Archive([Entry(10 + i, b"\xFF\xFB" + noise((4 << 20) + i, 10 + i)) for i in range(8)])
        write(self.path(OBB), obb.file())

        def args(dest):
            return ["--dest", dest, "--apks", "apks", "--obb", OBB, "--no-pause"]

        reference = run_program(args("ref"), self.tmp)
        self.assertEqual(reference.status, 0, reference.stdout)
        expected = tree_digest(self.path("ref"))
        self.assertIn("assets/data_music.wad=" + hashlib.sha256(expected_music(obb, {1, 2})[0]).hexdigest(),
                      expected)

        def part_has_data(dest):
            part = self.path(dest, "assets", "data_music.wad.part")
            music = self.path(dest, "assets", "data_music.wad")
            # Or the copy is over already, and the archive is in place.
            return lambda: os.path.exists(music) or (os.path.exists(part) and os.path.getsize(part) > (8 << 20))

        def music_in_place(dest):
            return lambda: os.path.exists(self.path(dest, "assets", "data_music.wad"))

        points = [  # label, the line after which the program is held, what to wait for before the kill
            ("while unpacking the first APK", "Unpacking base.apk ...", None),
            ("while unpacking the second APK", "Unpacking split_config.xxhdpi.apk ...", None),
            ("as the copy starts", "Radio: copying 8 tracks ...", None),
            ("in the middle of the copy", "Radio: copying 8 tracks ...", part_has_data),
            ("after the music archive is in place", "Radio: copying 8 tracks ...", music_in_place),
        ]
        for index, (label, line, wait) in enumerate(points):
            with self.subTest(label):
                dest = "k%d" % index
                read_end, write_end = os.pipe()
                proc = subprocess.Popen([PROGRAM] + args(dest), cwd=self.tmp, stdin=subprocess.DEVNULL,
                                        stdout=write_end, stderr=subprocess.DEVNULL)
                try:
                    # The test keeps a write end of the pipe, so the end of
                    # the program shows only in its status.
                    seen = b""
                    deadline = time.monotonic() + 300
                    while (line + "\n").encode() not in seen and proc.poll() is None:
                        self.assertLess(time.monotonic(), deadline, "no %r within 300 s: %r" % (line, seen))
                        if select.select([read_end], [], [], 0.1)[0]:
                            seen += os.read(read_end, 65536)
                    self.assertIn((line + "\n").encode(), seen, "the program ended before that line")
                    # A full pipe holds the program at its next line, so it
                    # cannot end before the kill.
                    os.set_blocking(write_end, False)
                    for piece in (4096, 1):
                        try:
                            while True:
                                os.write(write_end, b"x" * piece)
                        except BlockingIOError:
                            pass
                    if wait:
                        ready = wait(dest)
                        while proc.poll() is None and not ready():
                            self.assertLess(time.monotonic(), deadline, "the program never got there")
                            time.sleep(0.001)
                    proc.send_signal(signal.SIGKILL)
                finally:
                    proc.kill()
                    proc.wait()
                    os.close(read_end)
                    os.close(write_end)
                self.assertEqual(proc.returncode, -signal.SIGKILL, "the program ended before it was killed")
                again = run_program(args(dest), self.tmp)
                self.assertEqual(again.status, 0, again.stdout)
                self.assertTrue(again.stdout.endswith(done(self.path(dest))), again.stdout)
                self.assertNotIn("damaged", again.stdout)
                self.assertEqual(tree_digest(self.path(dest)), expected)


FAULTY_PROGRAM = os.environ.get("VMR_PROGRAM_FAULTY", "")


class KilledWithTools(ProgramTest):
    """SIGKILL while the archive tool unpacks an APK of many members (it takes
    more than a second for them), while it extracts the bundle's compressed
    OBB, and in the moment between a tool's start and its own program (held
    there by a hook): the killed run's tools end
    with it and none holds the lock, so the same command run again at once
    ends "Done." with the uninterrupted run's tree."""

    def test_the_rerun_at_once_meets_no_tool_of_the_killed_run(self):
        if not (COUNTED_PROGRAM and FAULTY_PROGRAM and MAKE_SAMPLE):
            self.fail("VMR_PROGRAM_COUNTED, VMR_PROGRAM_FAULTY or VMR_MAKE_SAMPLE is not set")
        members = {"lib/arm64-v8a/" + n: noise(8000, i) for i, n in enumerate(LIBRARIES)}
        members["assets/data_main.wad"] = main_pack([1]).file()
        members.update({"assets/many/%05d.bin" % i: b"member %d" % i for i in range(20000)})
        make_apk(self.path("apks", "base.apk"), members)
        made = subprocess.run([MAKE_SAMPLE, self.path("sample"), "--xapk", "--size", "64M"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        bundle = made.stdout.decode().strip()
        # Only a compressed OBB is extracted; a stored one is read in place.
        deflate_member(bundle, OBB_FOLDER + OBB_NAME)

        def held_tool(word):
            # The archive tool's wrapper stops itself at its start; it is
            # let go on and the program killed at once, while the tool runs.
            def find(proc):
                for pid, argv in child_pids(proc.pid):
                    if "-xf" in argv and any(word in a for a in argv) and process_state(pid) == "T":
                        os.kill(pid, signal.SIGCONT)
                        return pid
                return None
            return find

        def held_before_exec(mark):
            def find(proc):
                if not os.path.isdir(mark):
                    return None
                return next(pid for pid, argv in child_pids(proc.pid))
            return find

        mark = self.path("held")
        rows = [  # label, source, program, its environment, the moment (the tool's pid once there)
            ("while the archive tool unpacks 20,000 members", "apks", COUNTED_PROGRAM, {"VMR_TAR_HOLD": "-xf"},
             held_tool("base.apk")),
            ("while the bundle's OBB is extracted", bundle, COUNTED_PROGRAM, {"VMR_TAR_HOLD": "main.*.obb"},
             held_tool("main.*.obb")),
            ("between a tool's start and its program", "apks", FAULTY_PROGRAM,
             {"VMR_FAULT": "hold-exec", "VMR_FAULT_WORD": "-xf", "VMR_FAULT_MARK": mark}, held_before_exec(mark)),
        ]
        for index, (label, source, program, env, moment) in enumerate(rows):
            with self.subTest(label):
                def args(dest):
                    return ["--dest", dest, "--apks", source, "--no-pause"]
                reference = run_program(args("ref%d" % index), self.tmp)
                self.assertEqual(reference.status, 0, reference.stdout)
                dest = "k%d" % index
                proc = subprocess.Popen([program] + args(dest), cwd=self.tmp, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=dict(os.environ, **env))
                try:
                    deadline = time.monotonic() + 120
                    tool = None
                    while tool is None:
                        self.assertIsNone(proc.poll(), "the program ended before the moment")
                        self.assertLess(time.monotonic(), deadline, "the program never got there")
                        tool = moment(proc)
                        time.sleep(0.001)
                    proc.send_signal(signal.SIGKILL)
                finally:
                    proc.kill()
                    proc.wait()
                self.assertEqual(proc.returncode, -signal.SIGKILL)
                # The tool ends with the program (a zombie until its new
                # parent collects it), never to write again.
                ended = time.monotonic() + 1
                while process_state(tool) not in ("", "Z") and time.monotonic() < ended:
                    time.sleep(0.001)
                self.assertIn(process_state(tool), ("", "Z"), "the tool outlived the program")
                again = run_program(args(dest), self.tmp)
                self.assertEqual(again.status, 0, again.stdout)
                self.assertTrue(again.stdout.endswith(done(self.path(dest))), again.stdout)
                self.assertEqual(tree_digest(self.path(dest)), tree_digest(self.path("ref%d" % index)))
                if os.path.isdir(mark):
                    os.rmdir(mark)


class PlatformFaults(ProgramTest):
    """A disk that keeps no modes, and a stop request in the last step."""

    def setUp(self):
        super().setUp()
        if not FAULTY_PROGRAM:
            self.fail("VMR_PROGRAM_FAULTY is not set")
        game_apk(self.path("apks", "base.apk"), main_pack([1]).file())

    def test_a_disk_that_cannot_change_modes_installs_everything(self):
        # With umask 077 every extracted entry needs its mode changed, and
        # every change fails as FAT through FUSE answers (ENOSYS).
        args = ["--dest", "d", "--apks", "apks", "--no-pause"]
        result = run_program(args, self.tmp, program=FAULTY_PROGRAM, env={"VMR_FAULT": "nochmod"},
                             preexec_fn=lambda: os.umask(0o077))
        self.assertEqual(result.status, 0, result.stdout)
        self.assertTrue(result.stdout.endswith(done(self.path("d"))), result.stdout)
        self.assertEqual(read(self.path("d", "assets", "sub", "levels.bin")), noise(5000, 7))

    def test_a_stop_during_the_last_flush_is_honoured(self):
        args = ["--dest", "d", "--apks", "apks", "--no-pause"]
        result = run_program(args, self.tmp, program=FAULTY_PROGRAM, env={"VMR_FAULT": "stop-at-flush"})
        self.assertEqual(result.status, 1, result.stdout)
        self.assertTrue(result.stdout.endswith(STOPPED), result.stdout)
        self.assertNotIn("Done.", result.stdout)
        self.assertFalse(os.path.lexists(self.path("d", ".setup-temp")))
        again = run_program(args, self.tmp)
        self.assertEqual(again.status, 0, again.stdout)
        self.assertTrue(again.stdout.endswith(done(self.path("d"))), again.stdout)


# The line of a setup ended by Ctrl-C.
STOPPED = "\nStopped. Run the same command again to finish the setup.\n"
MAKE_SAMPLE = os.environ.get("VMR_MAKE_SAMPLE", "")


def process_state(pid):
    """The state letter of process pid ("T" while it is stopped), or "" once
    it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as fh:
            return fh.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return ""


def child_pids(pid):
    """The processes whose parent is pid, with their argument lists."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as fh:
                argv = fh.read().decode("latin-1").split("\0")
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((int(entry), argv))
    return found


class CtrlC(ProgramTest):
    """Ctrl-C typed on the program's terminal, which sends SIGINT to the
    program and to every tool it started, at two of the places where a setup
    waits longest: the bundle's OBB extraction and the radio copy (the phone
    wait, on both systems, is in test_driver). Each time the program ends the tool, deletes its work folder and
    the music archive's .part file, says so, and ends with status 1; the same
    command run again completes the setup."""

    def stop_at(self, args, catch, program=PROGRAM, env=None):
        """Runs program with args (and env) on a terminal of its own; once
        catch(proc, output) returns the processes to hold (it may return []
        to type Ctrl-C at once, or None to wait on), stops them with SIGSTOP,
        so that the Ctrl-C lands while they are where they stand, types it,
        and lets them go on. Returns the exit status, the output (line ends
        as LF) and the held processes."""
        held = []

        def ctrl_c_once_caught(proc, received, press):
            if held:
                return
            self.assertIsNone(proc.poll(), "the program ended before the Ctrl-C: %r" % received)
            pids = catch(proc, received.decode("latin-1"))
            if pids is None:
                return
            held.append(pids)
            for pid in pids:
                os.kill(pid, signal.SIGSTOP)
            press(b"\x03")
            time.sleep(0.2)
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    # Even stopped, a tool dies of the Ctrl-C or of the
                    # program's SIGTERM at once, and the program may have
                    # waited for it already.
                    pass

        status, out = run_on_terminal([program] + args, self.tmp, env=env, timeout=120, controlling=True,
                                      watch=ctrl_c_once_caught, interval=0.001)
        self.assertIsNotNone(status, "no end: %r" % out)
        return status, out.decode("latin-1").replace("\r\n", "\n"), held[0] if held else None

    def assertStoppedTidily(self, status, out, dest):
        self.assertEqual(status, 1, out)
        self.assertTrue(out.endswith(STOPPED), out)
        self.assertFalse(os.path.lexists(self.path(dest, ".setup-temp")), listing(self.path(dest)))
        self.assertFalse(os.path.lexists(self.path(dest, "assets", "data_music.wad.part")))

    def sample(self, folder, *options):
        if not MAKE_SAMPLE:
            self.fail("VMR_MAKE_SAMPLE is not set")
        made = subprocess.run([MAKE_SAMPLE, self.path(folder)] + list(options), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        return made.stdout.decode().strip()

    def assertRerunCompletes(self, args, dest):
        again = run_program(args, self.tmp)
        self.assertEqual(again.status, 0, again.stdout)
        self.assertTrue(again.stdout.endswith(done(self.path(dest))), again.stdout)
        self.assertIn("  radio: ", again.stdout)

    def test_at_the_bundles_obb_extraction(self):
        bundle = self.sample("sample", "--xapk", "--size", "64M")
        # A stored OBB is read inside the bundle; a compressed one comes out.
        deflate_member(bundle, OBB_FOLDER + OBB_NAME)
        args = ["--dest", "d", "--apks", bundle, "--no-pause"]

        if not COUNTED_PROGRAM:
            self.fail("VMR_PROGRAM_COUNTED is not set")
        # The OBB's extraction of a small sample may end within a millisecond:
        # the tool's wrapper stops itself at its start instead, and the
        # Ctrl-C is typed once it stands there.
        obb_words = "main.*.obb"

        def extracting_tool(proc, out):
            if "Extracting " not in out:
                return None
            tools = [pid for pid, argv in child_pids(proc.pid) if "-xf" in argv and any(
                obb_words in a for a in argv) and process_state(pid) == "T"]
            return tools or None

        env = dict(os.environ, VMR_TAR_HOLD=obb_words)
        status, out, held = self.stop_at(args, extracting_tool, COUNTED_PROGRAM, env)
        self.assertStoppedTidily(status, out, "d")
        self.assertNotIn("Unpacking", out)
        # The tool was ended and waited for.
        self.assertFalse(os.path.exists("/proc/%d" % held[0]))
        self.assertEqual(listing(self.path("d")), [])
        self.assertRerunCompletes(args, "d")

    def test_at_the_radio_copy(self):
        obb = self.sample("sample", "--size", "96M")
        args = ["--dest", "d", "--apks", self.path("sample", "apks"), "--obb", obb, "--no-pause"]
        part = self.path("d", "assets", "data_music.wad.part")

        def copying(proc, out):
            # The program itself is held the moment its .part file is seen.
            return [proc.pid] if os.path.exists(part) else None

        status, out, _ = self.stop_at(args, copying)
        self.assertStoppedTidily(status, out, "d")
        self.assertIn("Radio: copying ", out)
        self.assertNotIn("tracks ready", out)
        # What was installed before the copy stays whole; no music archive.
        installed = listing(self.path("d"))
        self.assertIn("assets/data_main.wad", installed)
        self.assertNotIn("assets/data_music.wad", installed)
        self.assertRerunCompletes(args, "d")


STOP_POINTS_PROGRAM = os.environ.get("VMR_PROGRAM_STOP_POINTS", "")
FAKE_ADB = os.environ.get("FAKE_ADB", "")


def programs_in(folder):
    """The command lines of the running processes that work in folder or
    name something in it."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(os.path.join("/proc", entry, "cmdline"), "rb") as fh:
                argv = fh.read().decode("latin-1")
            cwd = os.readlink(os.path.join("/proc", entry, "cwd"))
        except OSError:
            continue
        if folder in argv or cwd == folder or cwd.startswith(folder + "/"):
            found.append(argv.replace("\0", " "))
    return found


class StopRequests(ProgramTest):
    """A stop request sent to the program alone (not to the tools it started,
    as a Ctrl-C on its terminal would) at the places where a run waits: each
    must end the run within a second with "Stopped.", status 1, and only
    what the run had installed before left behind."""

    def phone(self, *lines):
        """A scenario of the stand-in bridge tool with lines, the phone
        holding the game's APK; returns the program's options and the
        environment."""
        if not FAKE_ADB:
            self.fail("FAKE_ADB is not set")
        phone = self.path("phone")
        make_apk(os.path.join(phone, "data", "app", "x", "base.apk"), {"assets/data_main.wad": main_pack([1]).file()})
        write(self.path("scenario"), "phone %s\n%s\n" % (phone, "\n".join(lines)))
        return ["--adb", FAKE_ADB], dict(os.environ, FAKE_ADB_SCENARIO=self.path("scenario"))

    def radio_copy(self):
        """A game copy whose radio copy reads 24 pieces; returns the
        program's options."""
        game_apk(self.path("apks", "game.apk"), main_pack([1]).file())
        write(self.path(OBB), Archive([Entry(10 + i, b"ID3" + noise(1 << 20, i)) for i in range(24)]).file())
        return ["--apks", "apks", "--obb", OBB]

    def test_a_stop_request_ends_the_run_at_once_and_tidily(self):
        if not STOP_POINTS_PROGRAM:
            self.fail("VMR_PROGRAM_STOP_POINTS is not set")
        ready_phone = ("poll device", "dumpsys     versionName=2.1.0", "pm package:/data/app/x/base.apk",
                       "slow-pull 10000")
        no_phone = ("",)
        prompt_end = BANNER + error("no .apk files in apks") + PROMPT
        # What the package stage installed from game_apk: all but the music.
        installed = sorted(["assets/", "assets/data_main.wad", "assets/sub/", "assets/sub/levels.bin", "lib/", "res/",
                            "res/mipmap-hdpi/", "res/mipmap-hdpi/ic_launcher.png"] + ["lib/" + n for n in LIBRARIES])
        rows = [  # moment, source, pause at the end, program, signal (None: the program sends it), the line it
            # follows, ignored from the start, the output's end, what stands in the destination after it
            ("phone wait", no_phone, False, PROGRAM, signal.SIGTERM, "Waiting for the phone...", False, STOPPED, []),
            ("phone wait, SIGHUP ignored", no_phone, False, PROGRAM, signal.SIGHUP, "Waiting for the phone...", True,
             STOPPED, []),
            # A failed run keeps its work folder for the next run to delete.
            ("press Enter", None, True, PROGRAM, signal.SIGINT, PROMPT.strip(), False, prompt_end,
             [".setup-temp/", ".setup-temp/unpacked/"]),
            ("slow pull, after eight started programs", ("poll none 8",) + ready_phone, False, PROGRAM,
             signal.SIGINT, "Copying base.apk ...", False, STOPPED, []),
            ("radio copy on a slow disk", "radio", False, STOP_POINTS_PROGRAM, signal.SIGINT, "Radio: copying 24",
             False, STOPPED, installed),
            ("after the radio copy, before its install", "radio", False, STOP_POINTS_PROGRAM, None, None, False,
             STOPPED, installed),
        ]
        def there(moment, pid):
            """Whether the program stands where the row's signal is meant to
            land once its line has shown."""
            if moment == "press Enter":
                # After the prompt the program blocks in nothing but the
                # read: it sleeps once it waits there.
                return process_state(pid) == "S"
            if moment.startswith("slow pull"):
                return any("pull" in argv for _, argv in child_pids(pid))
            return True
        points = {"radio copy on a slow disk": "slow-read",
                  "after the radio copy, before its install": "before-install"}
        for index, (moment, source, pause, program, number, mark, ignored, end, left) in enumerate(rows):
            with self.subTest(moment):
                dest = "d%d" % index
                env = dict(os.environ, VMR_STOP_POINT=points.get(moment, ""))
                if source == "radio":
                    options = self.radio_copy()
                elif source is None:
                    os.makedirs(self.path("apks"), exist_ok=True)
                    options = ["--apks", "apks"]
                else:
                    options, env = self.phone(*source)
                    env["VMR_STOP_POINT"] = ""
                args = ["--dest", dest] + options + ([] if pause else ["--no-pause"])

                def ignore_hangup():
                    signal.signal(signal.SIGHUP, signal.SIG_IGN)
                proc = subprocess.Popen([program] + args, cwd=self.tmp, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        preexec_fn=ignore_hangup if ignored else None)
                out, sent = b"", None
                try:
                    deadline = time.monotonic() + 60
                    while proc.poll() is None or select.select([proc.stdout], [], [], 0)[0]:
                        self.assertLess(time.monotonic(), deadline, "no end: %r" % out)
                        if select.select([proc.stdout], [], [], 0.02)[0]:
                            chunk = os.read(proc.stdout.fileno(), 65536)
                            if not chunk:
                                break
                            out += chunk
                        if sent is None and mark is not None and mark.encode() in out and there(moment, proc.pid):
                            os.kill(proc.pid, number)
                            sent = time.monotonic()
                            if ignored:
                                # The run goes on; a stop request it does
                                # not ignore ends it.
                                time.sleep(1)
                                self.assertIsNone(proc.poll(), "an ignored SIGHUP ended the run: %r" % out)
                                os.kill(proc.pid, signal.SIGTERM)
                                sent = time.monotonic()
                    status = proc.wait(timeout=60)
                    ended = time.monotonic()
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stdin.close()
                    proc.stdout.close()
                text = out.decode("latin-1")
                self.assertEqual(status, 1, text)
                self.assertTrue(text.endswith(end), text)
                if mark is not None:
                    self.assertIsNotNone(sent, text)
                    self.assertLess(ended - sent, 1.0, "the stop waited: %r" % text)
                self.assertEqual(listing(self.path(dest)), left)
                self.assertEqual(programs_in(self.tmp), [])


if __name__ == "__main__":
    unittest.main()
