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

import os
import re
import shutil
import subprocess
import threading
import unittest

import harness
from game_copy import Archive, Entry, expected_music, first_difference, library_members, main_pack, track, zip_bytes
from harness import (BANNER, CONNECT_PROMPT, CONNECT_PROMPT_ON_CONSOLE, CONNECTED, INSTALLED_GAME, NO_LIBRARIES,
                     NO_RADIO_ON_PHONE, NOT_INSTALLED, UNSUPPORTED_OBB, done, error, listing, program_path,
                     radio_lines, read, unpacking)

from emulated_phone import GAME, OBB_DIR, SHELLS, Generated, OtherServer, Phone, Scenario
from real_adb import AdbServer

QUICKPOLL_PROGRAM = os.environ.get("VMR_QUICKPOLL_PROGRAM", "")
ADB_RELAY = os.environ.get("VMR_ADB_RELAY", "")
WINE = harness.TARGET == "wine"

AUTH = "Allow USB debugging: tap \"Allow\" on the phone's prompt.\n"
SEVERAL = ("More than one Android device is connected (another phone, an emulator or a wireless debugging "
           "connection).\nUnplug or close the others, or set ANDROID_SERIAL to this phone's serial number "
           "(\"adb devices\" lists them).\n")
OTHER_SERVER = ("Another program's Android Debug Bridge is running and holds the connection to the phone.\n"
                "Close that program (a phone manager, an emulator, Android developer tools), or end its adb "
                "process.\n")
GONE = error("the phone was disconnected during the copy: reconnect it and run again")
WORK_PROFILE = error("Velmoran (com.quillhaven.velmoran) is installed in another user or work profile of this "
                     "phone, not in the main one: install it in the main profile, start it once, and run again")


STARTING = "The phone is still starting; waiting for it...\n"
OFFLINE = "The phone is connected but does not answer: unlock it, or unplug it and plug it in again\n"
# The mode prompts, by the state word that adb gives.
MODES = {
    "recovery": ("The phone is in recovery mode, not started normally. Restart it: choose\n"
                 "\"Reboot system now\" on its screen (the volume keys move, the power button\n"
                 "chooses), then unlock it.\n"),
    "sideload": ("The phone is in sideload mode: it waits for an update from a computer.\n"
                 "Restart it: cancel the update on its screen, choose \"Reboot system now\",\n"
                 "then unlock it.\n"),
    "rescue": ("The phone is in rescue mode, not started normally. Restart it: choose\n"
               "\"Reboot system now\" (or \"Try again\") on its screen, then unlock it.\n"),
    "bootloader": ("The phone is in bootloader (fastboot) mode, not started normally. Restart it:\n"
                   "choose \"Start\" with the volume keys and press the power button, then unlock it.\n"),
    "host": ("The phone is in the state \"host\", not started normally. Restart it (hold the\n"
             "power button and choose Restart), then unlock it.\n"),
}
CLEAR_SERIAL = "set ANDROID_SERIAL=" if WINE else "unset ANDROID_SERIAL"


def wrong_serial(serial):
    return ("ANDROID_SERIAL names the device %s, which is not connected.\n"
            "Connect that device, or clear the setting (%s)\n"
            "or set it to the phone's serial number (\"adb devices\" lists them),\n"
            "and run the program again.\n" % (serial, CLEAR_SERIAL))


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
MAIN_IDS = [500, 7]


def pulled(remote, size):
    """The real client's summary of a pull, on standard output (without a
    rate for an empty file)."""
    if size == 0:
        return re.compile(r"%s: 1 file pulled, 0 skipped\.\n" % re.escape(remote))
    return re.compile(r"%s: 1 file pulled, 0 skipped\. \d+\.\d MB/s \(%d bytes in \d+\.\d{3}s\)\n"
                      % (re.escape(remote), size))


def progress(remote):
    """The real client's last progress line of a pull that broke off."""
    return re.compile(r"\[ *\d+%%\] %s\n" % re.escape(remote))


def game_files(app_dir=APP_DIR):
    """The game's two package files on the phone, and their pm path answer."""
    files = {
        app_dir + BASE: zip_bytes({"assets/data_main.wad": main_pack(MAIN_IDS).file(),
                                   "res/mipmap-hdpi/ic_launcher.png": b"png-h"}),
        app_dir + LIBS: zip_bytes(library_members()),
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

    def run_program(self, program=None, on_line=None, timeout=300, bridge=None, serial=None):
        """Runs the program on the phone with destination d, with
        ANDROID_SERIAL set to serial if given; on_line sees each line of its
        output as it comes. Returns (status, stdout, stderr), the console's
        CR LF read as LF. A program that has not ended after timeout seconds
        is killed and the test fails."""
        command = [program or harness.PROGRAM, "--dest", "d", "--adb", bridge or self.bridge(), "--no-pause"]
        if WINE:
            command = harness.WINE_COMMAND + command
        env = self.server.environment()
        if serial is not None:
            env["ANDROID_SERIAL"] = serial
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
        # An 8 MiB OBB, made on the fly: a pull of 128 sync packets, whose
        # size the program checks; the empty one left over from an older
        # version (listed first), the odd name and the patch are never
        # pulled.
        size = 8 << 20
        files[OBB_DIR + OBB] = Generated(size, obb.file())
        files[OBB_DIR + "main.10.com.quillhaven.velmoran.obb.bak"] = b"not a main OBB name"
        files[OBB_DIR + "main.5.com.quillhaven.velmoran.obb"] = b""
        files[OBB_DIR + "patch.7.com.quillhaven.velmoran.obb"] = b"a patch"
        self.start_phone(Scenario(files, pm_path=pm, dumpsys=DUMPSYS))

        music, _, selected, _ = expected_music(obb, set(MAIN_IDS))
        self.assertOutput(self.run_program(), 0, [
            BANNER, CONNECTED, INSTALLED_GAME,
            *copying(BASE, len(files[APP_DIR + BASE])),
            *copying(LIBS, len(files[APP_DIR + LIBS])),
            "Copying %s (radio) ...\n" % OBB, pulled(OBB_DIR + OBB, size),
            unpacking(BASE, LIBS),
            radio_lines(len(selected)), done(self.path("d"))])
        self.assertEqual(len(selected), 2)
        self.assertIsNone(first_difference(read(self.path("d", "assets", "data_music.wad")), music))
        self.assertEqual(listing(self.path("d")), [
            "assets/", "assets/data_main.wad", "assets/data_music.wad",
            "lib/", "lib/libGame.so", "lib/libVendor_mpg123.so", "lib/libopenal.so",
            "res/", "res/mipmap-hdpi/", "res/mipmap-hdpi/ic_launcher.png"])
        # The real client joins the words after "shell" into one command.
        # The wait asks for the package files first, to see that the package
        # service is up.
        self.assertPhoneAsked([APP_DIR + BASE, APP_DIR + LIBS, OBB_DIR + OBB], shell=[
            "pm path " + GAME, "dumpsys package " + GAME, "pm path " + GAME, stat(APP_DIR + BASE), stat(APP_DIR + LIBS),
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
        self.assertOutput(result, 1, [BANNER, CONNECT_PROMPT, AUTH, CONNECTED, NOT_INSTALLED])
        self.assertPhoneAsked([], shell=["pm path " + GAME, "dumpsys package " + GAME, "pm path " + GAME])

    def test_phone_gone_in_the_middle_of_a_package_pull(self):
        files, pm = game_files()
        files[APP_DIR + LIBS] = Generated(4 << 20, files[APP_DIR + LIBS])
        files[OBB_DIR + OBB] = radio_obb().file()
        self.start_phone(Scenario(files, pm_path=pm, dumpsys=DUMPSYS, vanish=(APP_DIR + LIBS, 1 << 20)))
        self.assertOutput(self.run_program(), 1, [
            BANNER, CONNECTED, INSTALLED_GAME, *copying(BASE, len(files[APP_DIR + BASE])),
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
            BANNER, CONNECTED, INSTALLED_GAME,
            *copying(BASE, len(files[APP_DIR + BASE])), *copying(LIBS, len(files[APP_DIR + LIBS])),
            "Copying %s (radio) ...\n" % OBB, progress(OBB_DIR + OBB), GONE])
        self.assertEqual(listing(self.path("d")), [".setup-temp/", ".setup-temp/apk/", ".setup-temp/apk/" + BASE,
                                                   ".setup-temp/apk/" + LIBS])

    def test_phone_gone_between_two_commands(self):
        # Unplugged when the phone is asked for its package files after the
        # wait (which asked once already, and the version query), and when
        # it is asked for its OBB folder after the package pulls: each
        # command of the pulls is the pull itself and its size query.
        files, pm = game_files()
        files[OBB_DIR + OBB] = radio_obb().file()
        for after, lines, left in [
                (2, [INSTALLED_GAME], []),
                (7, [INSTALLED_GAME, *copying(BASE, len(files[APP_DIR + BASE])),
                     *copying(LIBS, len(files[APP_DIR + LIBS]))],
                 [".setup-temp/apk/", ".setup-temp/apk/" + BASE, ".setup-temp/apk/" + LIBS])]:
            with self.subTest(after=after):
                self.start_phone(Scenario(files, pm_path=pm, dumpsys=DUMPSYS, vanish_after=after))
                self.assertOutput(self.run_program(), 1, [BANNER, CONNECTED, *lines, GONE])
                self.assertEqual(listing(self.path("d")), [".setup-temp/"] + left)
                self.assertTrue(self.phone.gone.is_set())
                self.server.adb("disconnect")

    def test_a_pull_that_ends_early_is_noticed(self):
        # adb takes a pull that ends before the file's size as whole: the
        # phone's size shows it, in every form the phone's shell gives it
        # (SHELLS), here one byte short of the OBB; a copy one byte longer
        # than the file is no whole copy either. Nothing is unpacked.
        files, pm = game_files()
        obb = radio_obb().file()
        files[OBB_DIR + OBB] = obb
        libs = len(files[APP_DIR + LIBS])
        rows = [("toybox", (APP_DIR + LIBS, libs - 1), None,
                 ["Copying %s ...\n" % LIBS, pulled(APP_DIR + LIBS, libs - 1), incomplete(LIBS)]),
                ("toybox", None, (APP_DIR + LIBS, 1),
                 ["Copying %s ...\n" % LIBS, pulled(APP_DIR + LIBS, libs + 1), incomplete(LIBS)])]
        for shell in SHELLS:
            rows.append((shell, (OBB_DIR + OBB, len(obb) - 1), None,
                         [*copying(LIBS, libs), "Copying %s (radio) ...\n" % OBB, pulled(OBB_DIR + OBB, len(obb) - 1),
                          incomplete(OBB)]))
        for shell, short, extra, lines in rows:
            with self.subTest(shell=shell, short=short, extra=extra):
                # The phone and files of the row before, even after its failure.
                self.server.adb("disconnect")
                shutil.rmtree(self.path("d"), ignore_errors=True)
                self.start_phone(Scenario(files, pm_path=pm, dumpsys=DUMPSYS, short=short, extra=extra, shell=shell))
                self.assertOutput(self.run_program(), 1, [
                    BANNER, CONNECTED, INSTALLED_GAME, *copying(BASE, len(files[APP_DIR + BASE])), *lines])
                self.assertEqual([entry for entry in listing(self.path("d")) if not entry.startswith(".setup-temp/")],
                                 [])

    def test_a_phone_still_starting_is_waited_for(self):
        # Switched on while the program waits: adbd answers before the
        # package service is up, and pm and dumpsys say so, in the texts of
        # Android 7 and later and of Android 5 and 6, or with a broken pipe
        # to a service that is not ready.
        files, pm = game_files()
        for form in ("cmd", "old", "pipe"):
            with self.subTest(form=form):
                self.server.adb("disconnect")
                self.start_phone(Scenario(files, pm_path=pm, dumpsys=DUMPSYS, starting=(form, 2)))
                self.assertOutput(self.run_program(), 0, [
                    BANNER, STARTING, CONNECTED, INSTALLED_GAME, *copying(BASE, len(files[APP_DIR + BASE])),
                    *copying(LIBS, len(files[APP_DIR + LIBS])), unpacking(BASE, LIBS),
                    NO_RADIO_ON_PHONE, done(self.path("d"))])
                self.assertEqual(self.phone.shell_commands[:3], ["pm path " + GAME] * 3)

    def test_each_mode_of_the_phone_gets_its_prompt(self):
        # The phone restarts normally once the program names its mode.
        for word, prompt in MODES.items():
            with self.subTest(word=word):
                self.server.adb("disconnect")
                self.start_phone(Scenario(state=word))

                def restart(line):
                    if line == prompt.splitlines(keepends=True)[0]:
                        self.phone.set_state("device")

                self.assertOutput(self.run_program(on_line=restart), 1, [BANNER, prompt, CONNECTED, NOT_INSTALLED])

    def test_android_serial_naming_a_device_that_is_not_connected(self):
        # The wait goes on: the named device is connected once the prompt
        # names it.
        self.start_phone(Scenario(), wait_online=False)

        def plug_in(line):
            if line.startswith("Connect that device"):
                self.assertEqual(self.server.connect(self.phone).stdout, "connected to %s\n" % self.phone.serial)

        self.assertOutput(self.run_program(on_line=plug_in, serial=self.phone.serial), 1,
                          [BANNER, wrong_serial(self.phone.serial), CONNECTED, NOT_INSTALLED])

    def test_the_installed_versions_obb_first(self):
        # versionCode of the same report picks the OBB; one that the radio
        # stage cannot read (an update's download that never finished)
        # gives way to the next, and the radio lines name the phone's file.
        files, pm = game_files()
        good, other = radio_obb(), Archive([Entry(102, track(b"ID3", 50, 4))])

        def name(n):
            return "main.%d.%s.obb" % (n, GAME)

        def report(code):
            return DUMPSYS.replace("versionCode=70", "versionCode=%s" % code) if code else (
                "Packages:\n    versionName=2.1.0\n")

        rows = [  # what, versionCode, the OBBs, those pulled in order, the radio lines, the music from
            ("the installed version's", 1046, {1050: b"", 1046: good.file(), 1039: other.file()}, [1046],
             radio_lines(2), good),
            ("the newest below it", 1048, {1050: other.file(), 1046: good.file(), 1039: other.file()}, [1046],
             radio_lines(2), good),
            ("the newest when none is below", 1000, {1050: good.file(), 1046: other.file()}, [1050],
             radio_lines(2), good),
            ("the next after an unreadable newest", None, {1050: b"", 1046: good.file()}, [1050, 1046],
             "Radio: %s is not a supported OBB; trying the next main OBB.\n" % (OBB_DIR + name(1050))
             + radio_lines(2), good),
            ("none readable", 1046, {1046: b"no archive"}, [1046],
             UNSUPPORTED_OBB % (OBB_DIR + name(1046)), None),
        ]
        for what, code, obbs, pulls, radio, music in rows:
            with self.subTest(what):
                # The phone of the row before, even after its failure.
                self.server.adb("disconnect")
                shutil.rmtree(self.path("d"), ignore_errors=True)
                on_phone = dict(files, **{OBB_DIR + name(n): data for n, data in obbs.items()})
                self.start_phone(Scenario(on_phone, pm_path=pm, dumpsys=report(code)))
                obb_lines = []
                for n in pulls:
                    obb_lines += ["Copying %s (radio) ...\n" % name(n), pulled(OBB_DIR + name(n), len(obbs[n]))]
                # The trying line comes right after the copy it is about.
                if len(pulls) > 1:
                    obb_lines.insert(2, radio.splitlines(keepends=True)[0])
                    radio = "".join(radio.splitlines(keepends=True)[1:])
                self.assertOutput(self.run_program(), 0, [
                    BANNER, CONNECTED, INSTALLED_GAME, *copying(BASE, len(files[APP_DIR + BASE])),
                    *copying(LIBS, len(files[APP_DIR + LIBS])), *obb_lines,
                    unpacking(BASE, LIBS), radio, done(self.path("d"))])
                self.assertPhoneAsked([APP_DIR + BASE, APP_DIR + LIBS] + [OBB_DIR + name(n) for n in pulls])
                music_path = self.path("d", "assets", "data_music.wad")
                if music is None:
                    self.assertFalse(os.path.exists(music_path))
                else:
                    self.assertIsNone(first_difference(read(music_path), expected_music(music, set(MAIN_IDS))[0]))

    def test_what_the_obb_folder_listing_says(self):
        # A shell on a terminal (CR LF line ends) lists the folder in
        # columns; a folder the shell may not read, and a storage that is
        # locked until the phone's first unlock, are named, and no OBB is
        # pulled.
        files, pm = game_files()
        obb = radio_obb().file()
        older = "main.5.%s.obb" % GAME
        patch = "patch.7.%s.obb" % GAME
        refused = error("the phone does not let USB debugging read the game's OBB folder (%s: Permission denied): "
                        "unlock the phone and run again, or copy the main OBB file to this computer and give it "
                        "with --obb" % OBB_DIR)
        locked = error("the phone's storage is locked: unlock the phone once and run again")
        rows = [  # what, the OBB folder's files, the scenario's settings, the OBB pulled, the lines after the APKs
            ("two names in columns", {OBB: obb, patch: b"a patch"}, {"columns": True, "shell": "crlf"}, OBB,
             None),
            ("three names in columns", {older: b"", OBB: obb, patch: b"a patch"}, {"columns": True}, OBB, None),
            ("the folder refused", {OBB: obb}, {"storage": "denied"}, None, [refused]),
            ("the storage locked", {OBB: obb}, {"storage": "locked"}, None, [locked]),
        ]
        for what, obbs, settings, chosen, ending in rows:
            with self.subTest(what):
                self.server.adb("disconnect")
                shutil.rmtree(self.path("d"), ignore_errors=True)
                on_phone = dict(files, **{OBB_DIR + name: data for name, data in obbs.items()})
                self.start_phone(Scenario(on_phone, pm_path=pm, dumpsys=DUMPSYS, **settings))
                result = self.run_program()
                pulls = [APP_DIR + BASE, APP_DIR + LIBS]
                if chosen:
                    pulls.append(OBB_DIR + chosen)
                    selected = expected_music(radio_obb(), set(MAIN_IDS))[2]
                    ending = ["Copying %s (radio) ...\n" % chosen, pulled(OBB_DIR + chosen, len(obbs[chosen])),
                              unpacking(BASE, LIBS), radio_lines(len(selected)), done(self.path("d"))]
                self.assertOutput(result, 0 if chosen else 1, [
                    BANNER, CONNECTED, INSTALLED_GAME, *copying(BASE, len(files[APP_DIR + BASE])),
                    *copying(LIBS, len(files[APP_DIR + LIBS])), *ending])
                self.assertPhoneAsked(pulls)

    def test_the_64_bit_check_comes_before_the_obb(self):
        # The package list names the 32-bit split and no 64-bit one: unless
        # base.apk holds the 64-bit libraries, the setup cannot succeed, and
        # the OBB (of 1 GiB there) is never asked for.
        v7a = "split_config.armeabi_v7a.apk"
        pm = "".join("package:%s%s\n" % (APP_DIR, name) for name in (BASE, v7a))
        main = {"assets/data_main.wad": main_pack(MAIN_IDS).file()}
        rows = [  # what, base.apk's members, the OBB
            ("the 32-bit game", main, Generated(1 << 30, radio_obb().file())),
            ("the 64-bit libraries in base.apk", dict(main, **library_members()), radio_obb().file()),
        ]
        for what, base, obb in rows:
            with self.subTest(what):
                self.server.adb("disconnect")
                shutil.rmtree(self.path("d"), ignore_errors=True)
                files = {APP_DIR + BASE: zip_bytes(base),
                         APP_DIR + v7a: zip_bytes({"lib/armeabi-v7a/libGame.so": b"ELF 32"}),
                         OBB_DIR + OBB: obb}
                self.start_phone(Scenario(files, pm_path=pm, dumpsys=DUMPSYS))
                result = self.run_program()
                lines = [BANNER, CONNECTED, INSTALLED_GAME, *copying(BASE, len(files[APP_DIR + BASE])),
                         *copying(v7a, len(files[APP_DIR + v7a]))]
                shell = ["pm path " + GAME, "dumpsys package " + GAME, "pm path " + GAME, stat(APP_DIR + BASE),
                         stat(APP_DIR + v7a)]
                if isinstance(obb, Generated):
                    self.assertOutput(result, 1, lines + [error(NO_LIBRARIES)])
                    self.assertPhoneAsked([APP_DIR + BASE, APP_DIR + v7a], shell=shell)
                    self.assertEqual([entry for entry in listing(self.path("d")) if entry.endswith(".obb")], [])
                    continue
                selected = expected_music(radio_obb(), set(MAIN_IDS))[2]
                self.assertOutput(result, 0, lines + [
                    "Copying %s (radio) ...\n" % OBB, pulled(OBB_DIR + OBB, len(obb)), unpacking(BASE, v7a),
                    radio_lines(len(selected)), done(self.path("d"))])
                self.assertPhoneAsked([APP_DIR + BASE, APP_DIR + v7a, OBB_DIR + OBB],
                                      shell=shell + ["ls " + OBB_DIR, stat(OBB_DIR + OBB)])

    def test_game_in_a_work_profile(self):
        # The package service knows the game, but pm path (the main user)
        # lists no package file.
        self.start_phone(Scenario(dumpsys=DUMPSYS))
        self.assertOutput(self.run_program(), 1, [BANNER, CONNECTED, INSTALLED_GAME, WORK_PROFILE])
        self.assertPhoneAsked([], shell=["pm path " + GAME, "dumpsys package " + GAME, "pm path " + GAME])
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
        # Connected while the phone answers the package query after the
        # wait's: the pull after it meets two devices.
        files, pm = game_files()
        second = Phone(Scenario())
        self.addCleanup(second.stop)
        queries = []

        def connect_second():
            queries.append(1)
            if len(queries) < 2:
                return
            self.assertEqual(self.server.connect(second).stdout, "connected to %s\n" % second.serial)
            self.assertTrue(second.online.wait(20))

        self.start_phone(Scenario(files, pm_path=pm, dumpsys=DUMPSYS, before_shell={"pm path " + GAME: connect_second}))
        self.assertOutput(self.run_program(), 1, [
            BANNER, CONNECTED, INSTALLED_GAME, "Copying %s ...\n" % BASE,
            "adb: error: failed to get feature set: more than one device/emulator\n",
            error("another Android device was connected during the copy: unplug it (or set ANDROID_SERIAL to "
                  "the phone's serial number) and run again")])
        self.assertEqual(listing(self.path("d")), [".setup-temp/", ".setup-temp/apk/"])
        self.assertPhoneAsked([], shell=["pm path " + GAME, "dumpsys package " + GAME, "pm path " + GAME])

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
                          [BANNER, OTHER_SERVER, CONNECT_PROMPT, CONNECTED, NOT_INSTALLED])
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
            unpacking(BASE, LIBS), NO_RADIO_ON_PHONE, done(self.path("d"))])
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
        self.assertOutput(result, 1, [BANNER, CONNECT_PROMPT, "[pause 1000]\n" * 600,
                                      error("no phone found within 10 minutes")])
        state = self.server.adb("get-state")
        self.assertEqual((state.stdout, state.stderr), ("", "error: no devices/emulators found\n"),
                         "the server on the test's port is not the one the program started")

    if not WINE:
        def test_the_wait_counts_down_on_a_terminal(self):
            # On a terminal the last line of the connect prompt is the time
            # left, rewritten in place after each poll; the recorded pauses
            # land behind it. In a pipe (above) the bytes stay as they were.
            status, out = harness.run_on_terminal(
                [QUICKPOLL_PROGRAM, "--dest", "d", "--adb", self.bridge(), "--no-pause"], self.tmp,
                env=self.server.environment(), timeout=600)
            # The console wraps the program's texts between words at 79
            # columns.
            head = CONNECT_PROMPT_ON_CONSOLE[:-len("Waiting for the phone...\n")]
            countdown = "".join("\rWaiting for the phone... %d:%d%d left [pause 1000]\n"
                                % (left // 60, left % 60 // 10, left % 10) for left in range(600, 0, -1))
            # When the wait ends the countdown's line is blanked, and the
            # next text is written over it.
            blanked = "\r" + " " * len("Waiting for the phone... 10:00 left  ") + "\r"
            expected = BANNER + head + countdown + blanked + error("no phone found within 10 minutes")
            self.assertEqual(out.decode("latin-1"), expected.replace("\n", "\r\n"))
            self.assertEqual(status, 1)


class OfflineWait(PhoneCase):
    """The whole poll budget with a phone that stays offline, as PollBudget
    and beside it."""

    def test_a_phone_offline_for_the_whole_wait(self):
        # The phone takes the bridge's connection and never answers it:
        # after the connect prompt of its first seconds, its own prompt and
        # its own closing line.
        self.start_phone(Scenario(silent=True), wait_online=False)
        self.server.connect(self.phone)
        self.assertIn("\toffline\n", self.server.adb("devices").stdout)
        result = self.run_program(QUICKPOLL_PROGRAM, timeout=1200)
        self.assertOutput(result, 1, [
            BANNER, CONNECT_PROMPT, "[pause 1000]\n" * 5, OFFLINE, "[pause 1000]\n" * 595,
            error("the phone was connected but did not answer for 10 minutes: unlock it, unplug it and plug it in "
                  "again, or restart it, and run again")])
        self.assertEqual(self.phone.shell_commands, [])


if __name__ == "__main__":
    unittest.main()
