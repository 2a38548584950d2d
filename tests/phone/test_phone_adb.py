"""The phone stage through the real bridge tool: the program runs the
system's adb client, which talks to an adb server of the test's own
(real_adb.py), which talks to an emulated phone (emulated_phone.py). Only the
phone is emulated; every text of adb's that reaches the console is the real
client's.

Each case compares the program's exact standard output: its own lines
exactly, in order, and adb's own lines (its pull summaries and progress) by
their form, since they carry rates and times. Empty standard error, exit
status, the files left behind and what the phone was asked for are checked
too.

The native build gives the program a wrapper that runs the real client with
the test's port ("-P"); the Windows build (VMR_TARGET=wine) gives vmr-data.exe
an adb.exe that relays to the real Linux client, which finds the test's port
in ANDROID_ADB_SERVER_PORT. The case without a phone runs the test build of
the program that records its pauses instead of taking them.

Environment (set by CTest): VMR_PROGRAM, VMR_QUICKPOLL_PROGRAM, VMR_ADB, and
under Wine VMR_WINE and VMR_ADB_RELAY.
"""

import io
import os
import re
import subprocess
import threading
import unittest
import zipfile

import harness
from harness import BANNER, NO_RADIO, done, error, library_members, listing, program_path, read
from test_radio import Archive, Entry, expected_music, first_difference, main_pack, radio_lines, track

from emulated_phone import GAME, OBB_DIR, Generated, OtherServer, Phone, Scenario
from real_adb import AdbServer

QUICKPOLL_PROGRAM = os.environ.get("VMR_QUICKPOLL_PROGRAM", "")
ADB_RELAY = os.environ.get("VMR_ADB_RELAY", "")
WINE = harness.TARGET == "wine"

CONNECT = ("Connect the Android phone by USB and turn on USB debugging\n"
           "(Settings > About phone > tap Build number 7 times, then Developer options > USB debugging).\n"
           "Waiting for the phone...\n")
AUTH = "Allow USB debugging: tap \"Allow\" on the phone's prompt.\n"
CONNECTED = "Phone connected.\n"
NOT_INSTALLED = error("Velmoran (com.quillhaven.velmoran) is not installed on this phone")
SEVERAL = ("More than one Android device is connected (another phone, an emulator or a wireless debugging "
           "connection).\nUnplug or close the others, or set ANDROID_SERIAL to this phone's serial number "
           "(\"adb devices\" lists them).\n")
OTHER_SERVER = ("Another program's Android Debug Bridge is running and holds the connection to the phone.\n"
                "Close that program (a phone manager, an emulator, Android developer tools), or end its adb "
                "process.\n")
GONE = error("the phone was disconnected during the copy: reconnect it and run again")
WORK_PROFILE = error("Velmoran (com.quillhaven.velmoran) is installed in another user or work profile of this "
                     "phone, not in the main one: install it in the main profile, start it once, and run again")


def incomplete(name):
    return error("the copy of %s from the phone is incomplete: reconnect the phone and run again" % name)

APP_DIR = "/data/app/~~Xq1w==/com.quillhaven.velmoran-Zk9a==/"
BASE = "base.apk"
LIBS = "split_config.arm64_v8a.apk"
OBB = "main.7.com.quillhaven.velmoran.obb"
DUMPSYS = ("Packages:\n"
           "  Package [com.quillhaven.velmoran] (3f2a1b):\n"
           "    versionCode=70 minSdk=24 targetSdk=34\n"
           "    versionName=2.1.0\n")
VERSION = "Installed game:     versionName=2.1.0\n"
MAIN_IDS = [500, 7]


def pulled(remote, size):
    """The real client's summary of a pull, on standard output."""
    return re.compile(r"%s: 1 file pulled, 0 skipped\. \d+\.\d MB/s \(%d bytes in \d+\.\d{3}s\)\n"
                      % (re.escape(remote), size))


def progress(remote):
    """The real client's last progress line of a pull that broke off."""
    return re.compile(r"\[ *\d+%%\] %s\n" % re.escape(remote))


def apk_bytes(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return buffer.getvalue()


def game_files(app_dir=APP_DIR):
    """The game's two package files on the phone, and their pm path answer."""
    files = {
        app_dir + BASE: apk_bytes({"assets/data_main.wad": main_pack(MAIN_IDS).file(),
                                   "res/mipmap-hdpi/ic_launcher.png": b"png-h"}),
        app_dir + LIBS: apk_bytes(library_members()),
    }
    return files, "".join("package:%s%s\n" % (app_dir, name) for name in (BASE, LIBS))


def radio_obb():
    """An OBB with two tracks that the main pack lacks and one it has."""
    return Archive([Entry(100, track(b"ID3", 300, 1)), Entry(500, track(b"ID3", 30, 2)),
                    Entry(101, track(b"\xFF\xFB", 201, 3), gap=1)])


def stat(remote):
    """The size query after a pull, as the phone's shell gets it."""
    return "stat -c %%s '%s'" % remote


def copying(name, size, app_dir=APP_DIR):
    return ["Copying %s ...\n" % name, pulled(app_dir + name, size)]


class PhoneCase(harness.ProgramTest):
    """A test with its own adb server and, once started, an emulated phone."""

    def setUp(self):
        super().setUp()
        self.server = AdbServer(self.tmp)
        self.addCleanup(self.server.kill)
        self.phone = None

    def start_phone(self, scenario, wait_online=True):
        self.phone = Phone(scenario)
        self.addCleanup(self.phone.stop)
        if wait_online:
            answer = self.server.connect(self.phone)
            self.assertEqual(answer.stdout, "connected to %s\n" % self.phone.serial, answer.stderr)
            self.assertTrue(self.phone.online.wait(20), "the server never completed the handshake")

    def bridge(self):
        """The bridge tool the program is given with "--adb"."""
        if WINE:
            return program_path(ADB_RELAY)
        os.makedirs(self.path("bin"), exist_ok=True)
        return self.server.wrapper(self.path("bin"))

    def run_program(self, program=None, on_line=None, timeout=300, bridge=None):
        """Runs the program on the phone with destination d; on_line sees
        each line of its output as it comes. Returns (status, stdout,
        stderr), the console's CR LF read as LF. A program that has not
        ended after timeout seconds is killed and the test fails."""
        command = [program or harness.PROGRAM, "--dest", "d", "--adb", bridge or self.bridge(), "--no-pause"]
        if WINE:
            command = harness.WINE_COMMAND + command
        env = self.server.environment()
        env.setdefault("WINEDEBUG", "-all")
        proc = subprocess.Popen(command, cwd=self.tmp, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        errors = []
        reader = threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True)
        reader.start()
        timed_out = threading.Event()

        def kill():
            timed_out.set()
            proc.kill()

        timer = threading.Timer(timeout, kill)
        timer.start()
        lines = []
        try:
            for raw in proc.stdout:
                line = raw.decode("latin-1").replace("\r\n", "\n")
                lines.append(line)
                if on_line:
                    on_line(line)
            status = proc.wait()
        finally:
            timer.cancel()
            proc.kill()
            proc.wait()
        reader.join()
        proc.stdout.close()
        proc.stderr.close()
        if timed_out.is_set():
            self.fail("the program did not end within %d s; it printed:\n%s" % (timeout, "".join(lines)))
        return status, "".join(lines), errors[0].decode("latin-1")

    def assertOutput(self, result, status, expected):
        """expected: texts that must stand in the output as they are, and
        patterns that one line of it must match. A line that matches its
        pattern is shown as itself, so a failure reads as a plain diff."""
        got_status, out, err = result
        lines = out.splitlines(keepends=True)
        shown = []
        for item in expected:
            if isinstance(item, str):
                shown.extend(item.splitlines(keepends=True))
                continue
            line = lines[len(shown)] if len(shown) < len(lines) else ""
            shown.append(line if item.fullmatch(line) else "<a line matching %s>\n" % item.pattern)
        self.assertEqual(out, "".join(shown), "standard error: %r" % err)
        self.assertEqual(got_status, status, out)
        self.assertEqual(err, "")

    def assertPhoneAsked(self, pulls, shell=None):
        """The files the phone sent, in order; its shell commands; no
        protocol fault of the host."""
        self.assertEqual([path for kind, path in self.phone.sync_requests if kind == "RECV"], pulls)
        if shell is not None:
            self.assertEqual(self.phone.shell_commands, shell)
        self.assertEqual(self.phone.errors, [])



class PhoneThroughAdb(PhoneCase):
    def test_ready_phone_end_to_end(self):
        files, pm = game_files()
        obb = radio_obb()
        # A 200 MiB OBB, made on the fly; the empty one left over from an
        # older version (listed first), the odd name and the patch are never
        # pulled.
        size = 200 << 20
        files[OBB_DIR + OBB] = Generated(size, obb.file())
        files[OBB_DIR + "main.10.com.quillhaven.velmoran.obb.bak"] = b"not a main OBB name"
        files[OBB_DIR + "main.5.com.quillhaven.velmoran.obb"] = b""
        files[OBB_DIR + "patch.7.com.quillhaven.velmoran.obb"] = b"a patch"
        self.start_phone(Scenario(files, pm_path=pm, dumpsys=DUMPSYS))

        music, _, selected, _ = expected_music(obb, set(MAIN_IDS))
        self.assertOutput(self.run_program(), 0, [
            BANNER, CONNECTED, VERSION,
            *copying(BASE, len(files[APP_DIR + BASE])),
            *copying(LIBS, len(files[APP_DIR + LIBS])),
            "Copying %s (radio) ...\n" % OBB, pulled(OBB_DIR + OBB, size),
            "Unpacking %s ...\nUnpacking %s ...\n" % (BASE, LIBS),
            radio_lines(len(selected)), done(self.path("d"))])
        self.assertEqual(len(selected), 2)
        self.assertIsNone(first_difference(read(self.path("d", "assets", "data_music.wad")), music))
        self.assertEqual(listing(self.path("d")), [
            "assets/", "assets/data_main.wad", "assets/data_music.wad",
            "lib/", "lib/libGame.so", "lib/libVendor_mpg123.so", "lib/libopenal.so",
            "res/", "res/mipmap-hdpi/", "res/mipmap-hdpi/ic_launcher.png"])
        # The real client joins the words after "shell" into one command.
        self.assertPhoneAsked([APP_DIR + BASE, APP_DIR + LIBS, OBB_DIR + OBB], shell=[
            "dumpsys package " + GAME, "pm path " + GAME, stat(APP_DIR + BASE), stat(APP_DIR + LIBS),
            "ls " + OBB_DIR, stat(OBB_DIR + OBB)])

    def test_authorised_after_some_polls_on_a_phone_without_the_game(self):
        # The phone is plugged in once the program waits for it, and the
        # dialog is answered once the program asks for it: no phone, then
        # unauthorised, then ready, each seen by at least one poll whatever
        # the machine's load.
        self.start_phone(Scenario(authorise=None), wait_online=False)

        def plug_in_and_allow(line):
            if line == "Waiting for the phone...\n":
                answer = self.server.connect(self.phone)
                self.assertEqual(answer.stdout, "failed to authenticate to %s\n" % self.phone.serial)
                self.assertTrue(self.phone.key_offered.wait(20), "the server never offered its key")
            elif line == AUTH:
                self.phone.allow()

        result = self.run_program(on_line=plug_in_and_allow)
        # The version query finds nothing and prints nothing.
        self.assertOutput(result, 1, [BANNER, CONNECT, AUTH, CONNECTED, NOT_INSTALLED])
        self.assertPhoneAsked([], shell=["dumpsys package " + GAME, "pm path " + GAME])

    def test_phone_gone_in_the_middle_of_a_package_pull(self):
        files, pm = game_files()
        files[APP_DIR + LIBS] = Generated(4 << 20, files[APP_DIR + LIBS])
        files[OBB_DIR + OBB] = radio_obb().file()
        self.start_phone(Scenario(files, pm_path=pm, dumpsys=DUMPSYS, vanish=(APP_DIR + LIBS, 1 << 20)))
        self.assertOutput(self.run_program(), 1, [
            BANNER, CONNECTED, VERSION, *copying(BASE, len(files[APP_DIR + BASE])),
            "Copying %s ...\n" % LIBS, progress(APP_DIR + LIBS), GONE])
        # The client removes what it had written of the broken file; the
        # file pulled before it stays.
        self.assertEqual(listing(self.path("d")), [
            ".setup-temp/", ".setup-temp/apk/", ".setup-temp/apk/" + BASE])
        self.assertEqual(read(self.path("d", ".setup-temp", "apk", BASE)), files[APP_DIR + BASE])
        self.assertTrue(self.phone.gone.is_set())
        self.assertPhoneAsked([APP_DIR + BASE, APP_DIR + LIBS])

    def test_phone_gone_in_the_middle_of_the_obb_pull(self):
        files, pm = game_files()
        files[OBB_DIR + OBB] = Generated(8 << 20, radio_obb().file())
        self.start_phone(Scenario(files, pm_path=pm, dumpsys=DUMPSYS, vanish=(OBB_DIR + OBB, 2 << 20)))
        self.assertOutput(self.run_program(), 1, [
            BANNER, CONNECTED, VERSION,
            *copying(BASE, len(files[APP_DIR + BASE])), *copying(LIBS, len(files[APP_DIR + LIBS])),
            "Copying %s (radio) ...\n" % OBB, progress(OBB_DIR + OBB), GONE])
        self.assertEqual(listing(self.path("d")), [".setup-temp/", ".setup-temp/apk/", ".setup-temp/apk/" + BASE,
                                                   ".setup-temp/apk/" + LIBS])

    def test_phone_gone_between_two_commands(self):
        # Unplugged when the phone is asked for its package files, and when
        # it is asked for its OBB folder after the package pulls: each
        # command of the pulls is the pull itself and its size query.
        files, pm = game_files()
        files[OBB_DIR + OBB] = radio_obb().file()
        for after, lines, left in [
                (1, [VERSION], []),
                (6, [VERSION, *copying(BASE, len(files[APP_DIR + BASE])), *copying(LIBS, len(files[APP_DIR + LIBS]))],
                 [".setup-temp/apk/", ".setup-temp/apk/" + BASE, ".setup-temp/apk/" + LIBS])]:
            with self.subTest(after=after):
                self.start_phone(Scenario(files, pm_path=pm, dumpsys=DUMPSYS, vanish_after=after))
                self.assertOutput(self.run_program(), 1, [BANNER, CONNECTED, *lines, GONE])
                self.assertEqual(listing(self.path("d")), [".setup-temp/"] + left)
                self.assertTrue(self.phone.gone.is_set())
                self.server.adb("disconnect")

    def test_a_pull_that_ends_early_is_noticed(self):
        # adb takes a pull that ends before the file's size as whole: the
        # phone's size shows it, from stat or, on a phone without stat, from
        # ls -l. Nothing is unpacked.
        files, pm = game_files()
        obb = radio_obb().file()
        files[OBB_DIR + OBB] = obb
        libs = len(files[APP_DIR + LIBS])
        for short, no_stat, lines in [
                ((APP_DIR + LIBS, libs - 1), False, ["Copying %s ...\n" % LIBS, pulled(APP_DIR + LIBS, libs - 1),
                                                     incomplete(LIBS)]),
                ((OBB_DIR + OBB, len(obb) // 2), True,
                 [*copying(LIBS, libs), "Copying %s (radio) ...\n" % OBB, pulled(OBB_DIR + OBB, len(obb) // 2),
                  incomplete(OBB)])]:
            with self.subTest(no_stat=no_stat):
                self.start_phone(Scenario(files, pm_path=pm, dumpsys=DUMPSYS, short=short, no_stat=no_stat))
                self.assertOutput(self.run_program(), 1, [
                    BANNER, CONNECTED, VERSION, *copying(BASE, len(files[APP_DIR + BASE])), *lines])
                self.assertEqual([entry for entry in listing(self.path("d")) if not entry.startswith(".setup-temp/")],
                                 [])
                self.server.adb("disconnect")

    def test_game_in_a_work_profile(self):
        # The package service knows the game, but pm path (the main user)
        # lists no package file.
        self.start_phone(Scenario(dumpsys=DUMPSYS))
        self.assertOutput(self.run_program(), 1, [BANNER, CONNECTED, VERSION, WORK_PROFILE])
        self.assertPhoneAsked([], shell=["dumpsys package " + GAME, "pm path " + GAME])
        self.assertEqual(listing(self.path("d")), [".setup-temp/"])

    def test_two_devices_until_one_is_unplugged(self):
        self.start_phone(Scenario())
        second = Phone(Scenario())
        self.addCleanup(second.stop)
        self.assertEqual(self.server.connect(second).stdout, "connected to %s\n" % second.serial)
        self.assertTrue(second.online.wait(20))

        def unplug_second(line):
            if line.startswith("Unplug or close the others"):
                self.assertEqual(self.server.adb("disconnect", second.serial).returncode, 0)

        self.assertOutput(self.run_program(on_line=unplug_second), 1, [BANNER, SEVERAL, CONNECTED, NOT_INSTALLED])
        self.assertEqual(second.shell_commands, [])

    def test_a_second_device_connected_during_the_copy(self):
        # Connected while the phone answers the package query: the pull
        # after it meets two devices.
        files, pm = game_files()
        second = Phone(Scenario())
        self.addCleanup(second.stop)

        def connect_second():
            self.assertEqual(self.server.connect(second).stdout, "connected to %s\n" % second.serial)
            self.assertTrue(second.online.wait(20))

        self.start_phone(Scenario(files, pm_path=pm, dumpsys=DUMPSYS, before_shell={"pm path " + GAME: connect_second}))
        self.assertOutput(self.run_program(), 1, [
            BANNER, CONNECTED, VERSION, "Copying %s ...\n" % BASE,
            "adb: error: failed to get feature set: more than one device/emulator\n",
            error("another Android device was connected during the copy: unplug it (or set ANDROID_SERIAL to "
                  "the phone's serial number) and run again")])
        self.assertEqual(listing(self.path("d")), [".setup-temp/", ".setup-temp/apk/"])
        self.assertPhoneAsked([], shell=["dumpsys package " + GAME, "pm path " + GAME])

    def test_another_programs_server_holds_the_port(self):
        # Each poll meets the other server; once it is closed, the client
        # starts its own server, which finds no phone until it is plugged in.
        other = OtherServer(self.server.port)
        self.addCleanup(other.stop)
        self.start_phone(Scenario(), wait_online=False)

        def close_other_then_plug_in(line):
            if line.startswith("Close that program"):
                other.stop()
            elif line == "Waiting for the phone...\n":
                self.assertEqual(self.server.connect(self.phone).stdout, "connected to %s\n" % self.phone.serial)
                self.assertTrue(self.phone.online.wait(20))

        self.assertOutput(self.run_program(on_line=close_other_then_plug_in), 1,
                          [BANNER, OTHER_SERVER, CONNECT, CONNECTED, NOT_INSTALLED])
        self.assertIn("host:kill", other.requests)

    def test_a_bridge_tool_that_cannot_be_started(self):
        missing = self.path("no such folder", "adb" + harness.EXE)
        self.assertOutput(self.run_program(bridge=program_path(missing)), 1, [
            BANNER, error("the bridge tool %s cannot be started: check the path given with --adb"
                          % program_path(missing))])

    def test_no_obb_folder_and_a_package_path_with_spaces(self):
        app_dir = "/data/app/~~Xq 1w==/com.quillhaven.velmoran-Zk 9a==/"
        files, pm = game_files(app_dir)
        self.start_phone(Scenario(files, pm_path=pm))
        # The shell's complaint about the missing folder is captured and
        # matches nothing; nothing of it reaches the console.
        self.assertOutput(self.run_program(), 0, [
            BANNER, CONNECTED,
            # The size queries quote the path for the phone's shell.
            *copying(BASE, len(files[app_dir + BASE]), app_dir),
            *copying(LIBS, len(files[app_dir + LIBS]), app_dir),
            "Unpacking %s ...\nUnpacking %s ...\n" % (BASE, LIBS), NO_RADIO, done(self.path("d"))])
        self.assertEqual(listing(self.path("d", "assets")), ["data_main.wad"])
        self.assertPhoneAsked([app_dir + BASE, app_dir + LIBS])


class PollBudget(PhoneCase):
    """The whole poll budget: 600 runs of the real client. Under Wine each
    poll starts cmd.exe and the adb.exe relay, about 0.15 s on an idle
    machine and several times that on a loaded one, so CTest runs this case
    on its own, beside the others, and it may take up to 20 minutes."""

    def test_no_phone_within_the_poll_budget(self):
        # The program starts the test's server itself; no phone is plugged in.
        result = self.run_program(QUICKPOLL_PROGRAM, timeout=1200)
        self.assertOutput(result, 1, [BANNER, CONNECT, "[pause 1000]\n" * 600,
                                      error("no phone found within 10 minutes")])
        state = self.server.adb("get-state")
        self.assertEqual((state.stdout, state.stderr), ("", "error: no devices/emulators found\n"),
                         "the server on the test's port is not the one the program started")


if __name__ == "__main__":
    unittest.main()
