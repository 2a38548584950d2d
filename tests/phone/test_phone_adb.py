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

from emulated_phone import GAME, OBB_DIR, Generated, Phone, Scenario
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
        os.makedirs(self.path("bin"))
        return self.server.wrapper(self.path("bin"))

    def run_program(self, program=None, on_line=None, timeout=300):
        """Runs the program on the phone with destination d; on_line sees
        each line of its output as it comes. Returns (status, stdout,
        stderr), the console's CR LF read as LF. A program that has not
        ended after timeout seconds is killed and the test fails."""
        command = [program or harness.PROGRAM, "--dest", "d", "--adb", self.bridge(), "--no-pause"]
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
        # A 200 MiB OBB, made on the fly; the other main OBB and the patch
        # are never pulled.
        size = 200 << 20
        files[OBB_DIR + OBB] = Generated(size, obb.file())
        files[OBB_DIR + "main.9.com.quillhaven.velmoran.obb"] = b"a later main OBB"
        files[OBB_DIR + "patch.7.com.quillhaven.velmoran.obb"] = b"a patch"
        self.start_phone(Scenario(files, pm_path=pm, dumpsys=DUMPSYS))

        music, _, selected, _ = expected_music(obb, set(MAIN_IDS))
        self.assertOutput(self.run_program(), 0, [
            BANNER, CONNECTED, VERSION,
            *copying(BASE, len(files[APP_DIR + BASE])),
            *copying(LIBS, len(files[APP_DIR + LIBS])),
            "Copying %s (radio) ...\n" % OBB, pulled(OBB_DIR + OBB, size),
            "Unpacking %s ...\nUnpacking %s ...\n" % (BASE, LIBS),
            radio_lines(len(selected)), done("d")])
        self.assertEqual(len(selected), 2)
        self.assertIsNone(first_difference(read(self.path("d", "assets", "data_music.wad")), music))
        self.assertEqual(listing(self.path("d")), [
            "assets/", "assets/data_main.wad", "assets/data_music.wad",
            "lib/", "lib/libGame.so", "lib/libVendor_mpg123.so", "lib/libopenal.so",
            "res/", "res/mipmap-hdpi/", "res/mipmap-hdpi/ic_launcher.png"])
        # The real client joins the words after "shell" into one command.
        self.assertPhoneAsked([APP_DIR + BASE, APP_DIR + LIBS, OBB_DIR + OBB], shell=[
            "dumpsys package " + GAME, "pm path " + GAME, "ls " + OBB_DIR])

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
            "Copying %s ...\n" % LIBS, progress(APP_DIR + LIBS),
            error("could not copy %s from the phone" % LIBS)])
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
        self.assertOutput(self.run_program(), 0, [
            BANNER, CONNECTED, VERSION,
            *copying(BASE, len(files[APP_DIR + BASE])), *copying(LIBS, len(files[APP_DIR + LIBS])),
            "Copying %s (radio) ...\n" % OBB, progress(OBB_DIR + OBB),
            "Unpacking %s ...\nUnpacking %s ...\n" % (BASE, LIBS), NO_RADIO, done("d")])
        self.assertEqual(listing(self.path("d", "assets")), ["data_main.wad"])
        self.assertNotIn(".setup-temp/", listing(self.path("d")))

    def test_no_obb_folder_and_a_package_path_with_spaces(self):
        app_dir = "/data/app/~~Xq 1w==/com.quillhaven.velmoran-Zk 9a==/"
        files, pm = game_files(app_dir)
        self.start_phone(Scenario(files, pm_path=pm))
        # The shell's complaint about the missing folder is captured and
        # matches nothing; nothing of it reaches the console.
        self.assertOutput(self.run_program(), 0, [
            BANNER, CONNECTED,
            *copying(BASE, len(files[app_dir + BASE]), app_dir),
            *copying(LIBS, len(files[app_dir + LIBS]), app_dir),
            "Unpacking %s ...\nUnpacking %s ...\n" % (BASE, LIBS), NO_RADIO, done("d")])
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
