"""The command line, the run sequence and the fatal stop, through the program."""

import os
import re
import select
import shutil
import subprocess
import time
import unittest

from game_copy import (GAME_MAIN_IDS, OBB_FOLDER, OBB_NAME, expected_music, game_apks, game_obb, library_members,
                       make_apk, zip_bytes)
from harness import (BANNER, CONNECT_PROMPT_ON_CONSOLE, LOCK_FILE, LONG_USAGE, NO_DATA_MAIN, NO_RADIO, PROGRAM,
                     PROMPT, SEP, SHORT_USAGE, TARGET, WINE_COMMAND, ProgramTest, done, error, extracting, listing,
                     opening, program_command, program_path, radio_lines, read, run_on_terminal, unpacking, write)

# The Windows test program that starts vmr-data.exe in a console of its own,
# as File Explorer does (Wine build only).
NEW_CONSOLE = os.environ.get("VMR_NEW_CONSOLE", "")
README_POINTER = "\nSee README.txt beside this program for how to run it.\n"
# The guided start's questions and the command line it shows.
SOURCE_QUESTION = ("\nPress Enter to copy the game from the phone, or drag the APK folder or the\n"
                   ".xapk/.apks/.apkm file into this window and press Enter.\n")
# Asked when the source brings no OBB.
OBB_QUESTION = ("\nNo OBB file came with the APKs. Drag the game's OBB file (main....obb) into this window and "
                "press Enter, or press Enter to go on without radio stations\n")
DEST_QUESTION = ("\nWhere should the game data go? Press Enter for the folder\n  %s\n"
                 "or type or drag another folder and press Enter.\n")
SAME_COMMAND = "\nThe same setup as one command, to run it again (it is one line):\n"
# The package stage's line for the one APK of most cases.
UNPACKED = unpacking("split_config.arm64_v8a.apk")
# The project's version, which CTest hands on from the build.
VERSION = os.environ.get("VMR_VERSION", "")
# The stand-in phone (tests/phone/fake_adb.cpp).
FAKE_ADB = os.environ.get("FAKE_ADB", "")
# The program with the platform's faults of VMR_FAULT (platform_faults_main.cpp).
FAULTY_PROGRAM = os.environ.get("VMR_PROGRAM_FAULTY", "")
# A Windows program that holds a file open (tests/support/win_hold_file.cpp;
# Wine build only).
HOLD_FILE = os.environ.get("VMR_HOLD_FILE", "")
NOT_A_PLAIN_LOCK = "%s is no plain file (a link, a folder or a special file stands there): delete it, then run again"
NO_LOCKS = ("Note: the disk of %s cannot lock files, so this setup runs without its lock: start no other setup on "
            "this destination until this one ends.\n")


def end_process(proc):
    """Kills proc if it still runs and closes its pipes."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    for pipe in (proc.stdin, proc.stdout):
        if pipe and not pipe.closed:
            pipe.close()


def run_to_the_prompt(test, command, cwd, answers=b""):
    """Runs command with a standard input that stays open and holds answers
    first, reads its output up to the prompt, and checks that it then waits:
    it has not ended half a second later. Then it gets one line, and must
    end. Returns the exit status and the whole output (the Windows console's
    CR LF read as LF)."""
    env = dict(os.environ, WINEDEBUG="-all")
    proc = subprocess.Popen(command, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    if answers:
        proc.stdin.write(answers)
        proc.stdin.flush()
    out = b""
    deadline = time.monotonic() + 120
    try:
        while not out.replace(b"\r\n", b"\n").endswith(PROMPT.encode()):
            test.assertLess(time.monotonic(), deadline, "no prompt in %r" % out)
            ready, _, _ = select.select([proc.stdout], [], [], 1)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                test.assertNotEqual(chunk, b"", "the program ended without its prompt: %r" % out)
                out += chunk
        with test.assertRaises(subprocess.TimeoutExpired, msg="the program did not wait after its prompt"):
            proc.wait(timeout=0.5)
        proc.stdin.write(b"\n")
        proc.stdin.close()
        out += proc.stdout.read()
        status = proc.wait(timeout=60)
    finally:
        end_process(proc)
    return status, out.decode("utf-8").replace("\r\n", "\n")


def stop_on_terminal(command, cwd, env, mark):
    """Runs command on a terminal of its own (its controlling one), types
    Ctrl-C there once mark has shown, and reads on to the end. Returns the
    exit status, the bytes shown, and the seconds from the Ctrl-C to the
    end."""
    typed = []

    def ctrl_c_at_mark(proc, received, press):
        if not typed and mark in received:
            press(b"\x03")
            typed.append(time.monotonic())

    status, out = run_on_terminal(command, cwd, env, timeout=120, controlling=True, watch=ctrl_c_at_mark,
                                  interval=0.05)
    # The console's cursor codes under Wine are no part of the text.
    # The terminal's line ends (CR LF; under Wine CR CR LF) read as LF.
    out = re.sub(rb"\x1b\[\?25[lh]|\x1b\[K", b"", out).replace(b"\r", b"")
    return status, out, time.monotonic() - typed[0] if typed else None


class CommandLine(ProgramTest):
    def test_rejected_command_lines_name_the_word_and_create_nothing(self):
        cases = [
            ([], SHORT_USAGE + "Run vmr-data --help to see what it does and how to run it.\n"),
            (["--dest"], "vmr-data: --dest needs a folder\n" + LONG_USAGE),
            (["--dest", ""], "vmr-data: --dest needs a folder\n" + SHORT_USAGE),
            (["--no-pause", "--dest", "d", "--obb"], "vmr-data: --obb needs a file\n" + LONG_USAGE),
            (["--dest", "d", "--apks"], "vmr-data: --apks needs a folder\n" + LONG_USAGE),
            (["--dest", "d", "extra"], 'vmr-data: "extra" is not an option; put a name with spaces between '
                                       'double quotes\n' + LONG_USAGE),
            (["--dest", "My", "Games", "--apks", "a"], 'vmr-data: "Games" is not an option; put a name with '
                                                       'spaces between double quotes\n' + LONG_USAGE),
            (["a", "--dest", "d"], 'vmr-data: "a" is not an option\n' + LONG_USAGE),
            (["--dest=d"], "vmr-data: unknown option --dest=d (write --dest, a space, then the value)\n"
                           + LONG_USAGE),
            (["--dest", "d", "--apk", "a"], "vmr-data: unknown option --apk (did you mean --apks?)\n" + LONG_USAGE),
            (["--dset", "d"], "vmr-data: unknown option --dset (did you mean --dest?)\n" + LONG_USAGE),
            (["--dest", "d", "-x"], "vmr-data: unknown option -x\n" + LONG_USAGE),
            (["--apks", "a"], "vmr-data: --dest and a folder for the game data are needed\n" + SHORT_USAGE),
            (["help"], "vmr-data: unknown option help (did you mean --help?)\n" + LONG_USAGE),
            (["-v"], "vmr-data: unknown option -v (did you mean --version?)\n" + LONG_USAGE),
        ]
        if TARGET == "wine":
            # What Windows makes of --dest "C:\Games\Velmoran\" --apks "...".
            cases.append((["--dest", 'C:\\Games\\Velmoran" --apks C:\\x.xapk'],
                          'vmr-data: the folder name for --dest ends in \\" (a backslash before the closing quote), '
                          'which Windows reads as a quote inside the name; write --dest "C:\\Games\\Velmoran"\n'
                          + LONG_USAGE))
        for args, expected in cases:
            with self.subTest(args=args):
                # A rejection never waits for a key, whatever stdin holds.
                result = self.run_in_tmp(args, stdin=None)
                self.assertOutcome(result, 2, expected)
                self.assertEqual(listing(self.tmp), [])

    def test_a_path_typed_without_its_option_is_named_with_the_option(self):
        # As a drop on the program taught: the bundle, or the OBB, typed alone.
        write(self.path("Velmoran.xapk"), b"a bundle")
        write(self.path("main.1046.com.quillhaven.velmoran.obb"), b"an OBB")
        os.makedirs(self.path("Games"))
        apks_hint = "vmr-data: to set up from Velmoran.xapk, put --apks before it\n" + LONG_USAGE
        cases = [
            (["Velmoran.xapk"], apks_hint),
            (["--dest", "d", "Velmoran.xapk"], apks_hint),
            (["--dest", "d", "main.1046.com.quillhaven.velmoran.obb"],
             "vmr-data: to take the radio from main.1046.com.quillhaven.velmoran.obb, put --obb before it\n"
             + LONG_USAGE),
            # After a value, a folder is more likely the rest of a name with
            # spaces; standing alone, it is the source.
            (["--dest", "My", "Games"], 'vmr-data: "Games" is not an option; put a name with spaces between double '
                                        'quotes\n' + LONG_USAGE),
            (["Games", "--dest", "d"], "vmr-data: to set up from Games, put --apks before it\n" + LONG_USAGE),
        ]
        before = listing(self.tmp)
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertOutcome(self.run_in_tmp(args, stdin=None), 2, expected)
                self.assertEqual(listing(self.tmp), before)

    def test_help_and_version_end_with_status_0_and_create_nothing(self):
        for args in (["--help"], ["-h"], ["/?"], ["--dest", "d", "--help"]):
            with self.subTest(args=args):
                result = self.run_in_tmp(args, stdin=None)
                self.assertEqual((result.status, result.stderr), (0, ""))
                self.assertTrue(result.stdout.startswith("vmr-data %s sets up the game data" % VERSION),
                                result.stdout)
                for word in ("--dest DIR", "--apks DIR", "--obb FILE", "--adb PATH", "--no-pause", "--version",
                             "README.txt"):
                    self.assertIn(word, result.stdout)
                self.assertTrue(all(len(line) <= 79 for line in result.stdout.splitlines()), result.stdout)
                self.assertEqual(listing(self.tmp), [])
        result = self.run_in_tmp(["--version"], stdin=None)
        self.assertOutcome(result, 0, "vmr-data %s\n" % VERSION)


class RunSequence(ProgramTest):
    def setUp(self):
        super().setUp()
        make_apk(self.path("apks", "split_config.arm64_v8a.apk"), library_members())

    def place_main_pack(self, dest):
        write(self.path(dest, "assets", "data_main.wad"), b"not read without an OBB")

    def test_offline_run_without_obb_succeeds_and_removes_work_directory(self):
        self.place_main_pack("d")
        write(self.path("d", ".setup-temp", "stale", "junk"), b"left by an earlier run")
        result = self.setup(extra=(), stdin=None)
        self.assertOutcome(result, 0, BANNER + UNPACKED + NO_RADIO + done(self.path("d")))
        self.assertEqual(listing(self.path("d")), [
            "assets/", "assets/data_main.wad", "lib/", "lib/libGame.so", "lib/libVendor_mpg123.so",
            "lib/libopenal.so"])

    def test_missing_main_pack_stops_with_and_without_pause(self):
        stopped = BANNER + UNPACKED + error(NO_DATA_MAIN)
        cases = [
            (["--no-pause"], b"", stopped),
            ([], None, stopped + PROMPT),           # standard input closed
            ([], b"", stopped + PROMPT),            # standard input at its end
            ([], b"anything\n", stopped + PROMPT),  # one line ends the wait
            ([], b"\n", stopped + PROMPT),
        ]
        for extra, stdin, expected in cases:
            with self.subTest(extra=extra, stdin=stdin):
                result = self.setup(extra=extra, stdin=stdin)
                self.assertOutcome(result, 1, expected)

    def test_a_failure_waits_for_enter_before_it_ends(self):
        status, out = run_to_the_prompt(self, program_command(["--dest", "d", "--apks", "apks"]), self.tmp)
        self.assertEqual((status, out), (1, BANNER + UNPACKED + error(NO_DATA_MAIN) + PROMPT))

    def test_values_that_do_not_fit_stop_before_anything_is_made(self):
        # 87 characters of three bytes each: 261 bytes, over the 259 that fit.
        cjk = "游" * 87
        cases = [
            ("--apks", "a" * 260),
            ("--apks", cjk),
            ("--obb", "o" * 256 + ".obb"),
            ("--adb", "b" * 520),
        ]
        before = listing(self.tmp)
        for option, value in cases:
            with self.subTest(option=option, value=value[:3]):
                args = ["--dest", "d", option, value, "--no-pause"]
                if option != "--apks":
                    args += ["--apks", "apks"]
                result = self.run_in_tmp(args)
                self.assertOutcome(result, 1, BANNER + error(
                    "the path is too long: " + value.encode("utf-8").decode("latin-1")))
                self.assertEqual(listing(self.tmp), before)

    def test_inputs_inside_the_work_directory_are_refused_and_kept(self):
        make_apk(self.path("d", ".setup-temp", "apks", "split_config.arm64_v8a.apk"), library_members())
        make_apk(self.path("d", ".setup-temp", "game.apks"), {"split_config.arm64_v8a.apk": b"not read"})
        write(self.path("d", ".setup-temp", "main.1.com.quillhaven.velmoran.obb"), b"not read")
        write(self.path("d", ".setup-temp", "platform-tools", "adb"), b"not run")
        work = "d" + SEP + ".setup-temp"
        cases = [
            ["--apks", work + SEP + "apks"],
            ["--apks", work + SEP + "game.apks"],
            ["--apks", "apks", "--obb", work + SEP + "main.1.com.quillhaven.velmoran.obb"],
            ["--adb", work + SEP + "platform-tools" + SEP + "adb"],
            # Spelled another way: absolute, and through "." and "..".
            ["--apks", program_path(self.path("d", ".setup-temp", "apks"))],
            ["--apks", "d" + SEP + "." + SEP + ".setup-temp" + SEP + "apks" + SEP + ".." + SEP + "apks"],
            # The work directory itself, and a link to a folder inside it.
            ["--apks", work],
            ["--apks", "link"],
        ]
        os.symlink(os.path.join("d", ".setup-temp", "apks"), self.path("link"))
        before = listing(self.tmp, with_content=True)
        for extra in cases:
            with self.subTest(extra=extra):
                result = self.run_in_tmp(["--dest", "d", "--no-pause"] + extra)
                self.assertOutcome(result, 1, BANNER + error(
                    "%s is inside the work folder %s, which every run deletes first" % (extra[-1], work)))
                self.assertEqual(listing(self.tmp, with_content=True), before)
        # A folder beside it whose name begins with the work directory's is
        # no part of it.
        make_apk(self.path("d", ".setup-temp-apks", "split_config.arm64_v8a.apk"), library_members())
        self.place_main_pack("d")
        result = self.run_in_tmp(["--dest", "d", "--no-pause", "--apks", "d" + SEP + ".setup-temp-apks"])
        self.assertOutcome(result, 0, BANNER + UNPACKED + NO_RADIO + done(self.path("d")))
        # A work directory that is only a link to the APK folder holds
        # nothing: the link goes, the folder stays. (Wine 8 shows a Linux
        # link as the directory it points to.)
        if TARGET == "native":
            make_apk(self.path("linked", "split_config.arm64_v8a.apk"), library_members())
            self.place_main_pack("e")
            os.symlink(self.path("linked"), self.path("e", ".setup-temp"))
            linked = listing(self.path("linked"), with_content=True)
            result = self.run_in_tmp(["--dest", "e", "--no-pause", "--apks", "linked"])
            self.assertOutcome(result, 0, BANNER + UNPACKED + NO_RADIO
                               + done(self.path("e")))
            self.assertEqual(listing(self.path("linked"), with_content=True), linked)
            self.assertFalse(os.path.lexists(self.path("e", ".setup-temp")))

    def test_stale_work_directory_is_removed_before_the_run(self):
        write(self.path("d", ".setup-temp", "stale", "junk"), b"x")
        result = self.setup()
        self.assertEqual(result.status, 1)
        # The failed run leaves its own work directory, without the old files.
        self.assertNotIn(".setup-temp/stale/", listing(self.path("d")))
        self.assertIn(".setup-temp/", listing(self.path("d")))

    def test_one_run_at_a_time_on_a_destination(self):
        # The first run waits for a phone that never comes, holding the
        # destination; its work folder stands for everything it has made so
        # far.
        self.assertTrue(FAKE_ADB, "FAKE_ADB is not set")
        self.place_main_pack("d")
        write(self.path("scenario.txt"), b"poll none\n")
        write(self.path("ready.txt"), b"poll device\n")
        env = dict(os.environ, WINEDEBUG="-all", FAKE_ADB_SCENARIO=program_path(self.path("scenario.txt")))
        first = subprocess.Popen(program_command(["--dest", "d", "--adb", program_path(FAKE_ADB), "--no-pause"]),
                                 cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=env)
        try:
            deadline = time.monotonic() + 60
            while not os.path.isdir(self.path("d", ".setup-temp")):
                self.assertLess(time.monotonic(), deadline, "the first run made no work folder")
                self.assertIsNone(first.poll(), "the first run ended early")
                time.sleep(0.05)
            write(self.path("d", ".setup-temp", "the-first-run's"), b"work")
            before = listing(self.path("d"), with_content=True)
            for args in (["--apks", "apks"], ["--apks", "no-such-folder"], ["--adb", program_path(FAKE_ADB)]):
                with self.subTest(second=args):
                    # Its phone, should it get that far, answers at once.
                    result = self.run_in_tmp(["--dest", "d", "--no-pause"] + args, env={
                        "FAKE_ADB_SCENARIO": program_path(self.path("ready.txt"))})
                    self.assertOutcome(result, 1, BANNER + error(
                        "another setup is running on this destination (d): wait for it to finish, or close it"))
                    self.assertEqual(listing(self.path("d"), with_content=True), before)
            self.assertIsNone(first.poll(), "the first run did not go on")
            # A killed run leaves the lock file, but never its lock.
            first.kill()
            first.wait(timeout=60)
        finally:
            end_process(first)
        self.assertTrue(os.path.isfile(self.path("d", ".setup-lock")))
        result = self.setup()
        self.assertOutcome(result, 0, BANNER + UNPACKED + NO_RADIO
                           + done(self.path("d")))

    def test_dest_named_like_an_option_keeps_the_pause(self):
        result = self.setup(dest="--no-pause", extra=(), stdin=b"\n")
        self.assertOutcome(result, 1, BANNER + UNPACKED
                           + error(NO_DATA_MAIN) + PROMPT)
        self.assertTrue(os.path.isdir(self.path("--no-pause")))

    def test_relative_destination_levels(self):
        self.place_main_pack(os.path.join("data", "pc"))
        result = self.setup(dest="data" + SEP + "pc")
        self.assertOutcome(result, 0, BANNER + UNPACKED + NO_RADIO
                           + done(self.path("data", "pc")))

    def test_destination_too_long_is_refused_before_anything_is_made(self):
        too_long = "d" * 204
        result = self.setup(dest=too_long)
        self.assertOutcome(result, 1, BANNER + error(
            "the destination path is longer than 203 bytes: " + too_long))
        self.assertEqual(listing(self.tmp), ["apks/", "apks/split_config.arm64_v8a.apk"])

        # The longest destination still takes the launcher icon of the
        # densest standard icon folder, the longest path below it.
        longest = "d" * 203
        self.place_main_pack(longest)
        make_apk(self.path("apks", "split_config.xxxhdpi.apk"), {"res/mipmap-xxxhdpi/ic_launcher.png": b"icon"})
        result = self.setup(dest=longest)
        self.assertOutcome(result, 0, BANNER + unpacking("split_config.arm64_v8a.apk", "split_config.xxxhdpi.apk")
                           + NO_RADIO + done(self.path(longest)))
        self.assertEqual(read(self.path(longest, "res", "mipmap-xxxhdpi", "ic_launcher.png")), b"icon")
        self.assertIn("lib/libGame.so", listing(self.path(longest)))


class LockFile(ProgramTest):
    """The destination's lock file as a player's disk may leave it, and the
    moments when a run must not find the destination busy."""

    def setUp(self):
        super().setUp()
        make_apk(self.path("apks", "split_config.arm64_v8a.apk"), library_members())

    def place_main_pack(self, dest):
        write(self.path(dest, "assets", "data_main.wad"), b"not read without an OBB")

    def test_no_plain_file_at_the_lock_files_name_is_refused_and_never_followed(self):
        cases = [("a folder", os.makedirs)]
        if TARGET == "native":
            # Wine shows a Linux link as what it names (see test_trees).
            # Links whose target could and could not be made.
            cases += [("a FIFO", os.mkfifo),
                      ("a dangling link", lambda path: os.symlink(self.path("elsewhere", "made"), path)),
                      ("a link to a file that could be made", lambda path: os.symlink(self.path("made"), path))]
        for index, (label, make) in enumerate(cases):
            with self.subTest(label):
                dest = "d%d" % index
                self.place_main_pack(dest)
                make(self.path(dest, LOCK_FILE))
                before = listing(self.path(dest))
                result = self.setup(dest=dest)
                self.assertOutcome(result, 1, BANNER + error(NOT_A_PLAIN_LOCK % (dest + SEP + LOCK_FILE)))
                self.assertEqual(listing(self.path(dest)), before)
                self.assertFalse(os.path.lexists(self.path("elsewhere")))
                self.assertFalse(os.path.lexists(self.path("made")))

    def test_a_read_only_lock_file_and_a_disk_without_locks_go_on(self):
        self.place_main_pack("d")
        write(self.path("d", LOCK_FILE))
        os.chmod(self.path("d", LOCK_FILE), 0o444)
        result = self.setup(**self.as_ordinary_user())
        self.assertOutcome(result, 0, BANNER + UNPACKED + NO_RADIO + done(self.path("d")))

        self.assertTrue(FAULTY_PROGRAM, "VMR_PROGRAM_FAULTY is not set")
        self.place_main_pack("e")
        result = self.setup(dest="e", program=FAULTY_PROGRAM, env={"VMR_FAULT": "nolock"})
        self.assertOutcome(result, 0, BANNER + NO_LOCKS % "e" + UNPACKED + NO_RADIO + done(self.path("e")))

    @unittest.skipUnless(TARGET == "wine", "share modes exist only on Windows: a Linux open has none a reader could "
                                            "set")
    def test_a_program_that_reads_the_lock_file_never_makes_the_destination_busy(self):
        self.assertTrue(HOLD_FILE, "VMR_HOLD_FILE is not set")
        self.place_main_pack("d")
        write(self.path("d", LOCK_FILE))
        # A virus scan or preview pane shares everything; the game's way of
        # reading shares reading only.
        for sharing in (["all"], []):
            with self.subTest(sharing=sharing):
                holder = subprocess.Popen(WINE_COMMAND + [HOLD_FILE, "d\\" + LOCK_FILE] + sharing, cwd=self.tmp,
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                          env=dict(os.environ, WINEDEBUG="-all"))
                try:
                    self.assertEqual(holder.stdout.readline(), b"held\r\n")
                    result = self.setup()
                    self.assertOutcome(result, 0, BANNER + UNPACKED + NO_RADIO + done(self.path("d")))
                finally:
                    holder.stdin.close()
                    self.assertEqual(holder.wait(timeout=60), 0)
                    holder.stdout.close()

    def test_a_run_waiting_at_its_closing_pause_holds_no_lock(self):
        # The first run stops with an error and waits for Enter; a second
        # window on the same destination meanwhile runs, and meets the same
        # error, not "another setup is running".
        env = dict(os.environ, WINEDEBUG="-all")
        first = subprocess.Popen(program_command(["--dest", "d", "--apks", "apks"]), cwd=self.tmp,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        try:
            out = b""
            deadline = time.monotonic() + 120
            while not out.replace(b"\r\n", b"\n").endswith(PROMPT.encode()):
                self.assertLess(time.monotonic(), deadline, "no prompt in %r" % out)
                if select.select([first.stdout], [], [], 1)[0]:
                    chunk = os.read(first.stdout.fileno(), 65536)
                    self.assertNotEqual(chunk, b"", "the first run ended without its prompt: %r" % out)
                    out += chunk
            second = self.setup()
            self.assertOutcome(second, 1, BANNER + UNPACKED + error(NO_DATA_MAIN))
            self.assertIsNone(first.poll(), "the first run did not wait")
            first.stdin.write(b"\n")
            first.stdin.close()
            self.assertEqual(first.wait(timeout=60), 1)
        finally:
            end_process(first)

    @unittest.skipUnless(TARGET == "native", "under Wine the program takes longer than its 1.5 s of asking again to "
                                              "start, so a lock let go 0.2 s after the start shows no wait")
    def test_a_lock_let_go_within_a_moment_is_waited_for(self):
        # The test holds the lock as a run does and lets go of it 0.2 s after
        # the start, well within the program's second and a half of asking
        # again (a program that never asks again finds it busy).
        import fcntl
        self.place_main_pack("d")
        with open(self.path("d", LOCK_FILE), "wb") as held:
            fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            proc = subprocess.Popen([PROGRAM, "--dest", "d", "--apks", "apks", "--no-pause"], cwd=self.tmp,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(0.2)
            fcntl.lockf(held, fcntl.LOCK_UN)
        out, err = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, out.decode(), err),
                         (0, BANNER + UNPACKED + NO_RADIO + done(self.path("d")), b""))

    @unittest.skipUnless(TARGET == "native", "only a POSIX fork hands the lock file on to a started program; "
                                              "Windows gives a child no handle that was not made inheritable")
    def test_a_bridge_server_left_running_by_the_first_run_holds_no_lock(self):
        # The bridge tool leaves its server running, as adb does: a process
        # of its own session that outlives the tool and the run.
        self.assertTrue(FAKE_ADB, "FAKE_ADB is not set")
        server_pid = self.path("server.pid")
        bridge = self.path("adb")
        write(bridge, '#!/bin/sh\nif [ "$1" = start-server ]; then\n'
              '  setsid sleep 300 </dev/null >/dev/null 2>&1 &\n  echo $! > "%s"\nfi\nexec "%s" "$@"\n'
              % (server_pid, FAKE_ADB))
        os.chmod(bridge, 0o755)
        write(self.path("scenario.txt"), b"poll device\n")  # a phone without the game
        env = {"FAKE_ADB_SCENARIO": self.path("scenario.txt")}
        args = ["--dest", "d", "--adb", bridge, "--no-pause"]
        first = self.run_in_tmp(args, env=env)
        self.assertTrue(os.path.isfile(server_pid), "the bridge tool started no server: " + first.stdout)
        pid = int(read(server_pid))
        self.addCleanup(lambda: subprocess.run(["kill", "-9", str(pid)], stderr=subprocess.DEVNULL))
        try:
            self.assertEqual(os.waitpid(pid, os.WNOHANG), (0, 0))
        except ChildProcessError:
            os.kill(pid, 0)  # not this test's child: it must still be there
        second = self.run_in_tmp(args, env=env)
        self.assertNotIn("another setup is running", second.stdout)
        self.assertEqual((second.status, second.stdout), (first.status, first.stdout))

    def test_a_destination_through_its_own_work_folder_is_refused_before_anything_is_made(self):
        for dest in ("d" + SEP + ".setup-temp" + SEP + "..", "d" + SEP + ".SETUP-TEMP" + SEP + "x"):
            with self.subTest(dest):
                result = self.setup(dest=dest)
                self.assertOutcome(result, 1, BANNER + error(
                    "the destination %s goes through the work folder .setup-temp, which every run deletes first: "
                    "name the destination without it" % dest))
                self.assertFalse(os.path.lexists(self.path("d")))


class CtrlC(ProgramTest):
    def test_ctrl_c_at_the_phone_wait_ends_at_once_and_tidily(self):
        """Ctrl-C on the program's terminal (under Wine its console, which
        hands it on as the console's Ctrl-C event) while it waits for a phone
        that never comes: the wait ends within moments, the work folder goes,
        and the line says how to go on."""
        fake = os.environ.get("FAKE_ADB", "")
        if not fake:
            self.fail("FAKE_ADB is not set")
        write(self.path("scenario"), "")  # no phone, ever
        env = dict(os.environ, WINEDEBUG="-all", FAKE_ADB_SCENARIO=program_path(self.path("scenario")))
        status, out, waited = stop_on_terminal(
            program_command(["--dest", "d", "--adb", program_path(fake), "--no-pause"]), self.tmp, env,
            b"Waiting for the phone...")
        self.assertEqual(status, 1, out)
        self.assertLess(waited, 5, "the stop was not prompt")
        self.assertTrue(out.endswith(b"\nStopped. Run the same command again to finish the setup.\n"), out)
        self.assertEqual(listing(self.path("d")), [])
        # On a console the program's own long line breaks between words,
        # before column 80, not where the window's edge falls.
        self.assertIn("".join(CONNECT_PROMPT_ON_CONSOLE.splitlines(keepends=True)[1:3]).encode(), out)


@unittest.skipUnless(TARGET == "wine", "a console of its own is a Windows matter")
class WindowOfItsOwn(ProgramTest):
    """Started as File Explorer starts it, the program waits for Enter at
    every end, so that its window stays open; --no-pause still rules."""

    def setUp(self):
        super().setUp()
        if not NEW_CONSOLE:
            self.fail("VMR_NEW_CONSOLE is not set")
        make_apk(self.path("apks", "split_config.arm64_v8a.apk"), library_members())
        write(self.path("d", "assets", "data_main.wad"), b"not read without an OBB")

    def test_every_end_waits_for_enter(self):
        unpacked = BANNER + UNPACKED
        cases = [
            (["--dest", "d", "--apks", "apks"], 0, unpacked + NO_RADIO + "%DONE%" + PROMPT),
            (["--dest", "e", "--apks", "apks"], 1, unpacked + error(NO_DATA_MAIN) + PROMPT),
            (["--dset", "d"], 2, "vmr-data: unknown option --dset (did you mean --dest?)\n" + LONG_USAGE
             + README_POINTER + PROMPT),
        ]
        for args, status, expected in cases:
            with self.subTest(args=args):
                command = WINE_COMMAND + [NEW_CONSOLE, program_path(PROGRAM)] + args
                result = run_to_the_prompt(self, command, self.tmp)
                self.assertEqual(result, (status, expected.replace("%DONE%", done(self.path("d")))))

    def program_in(self, *parts):
        """A copy of the program in the test's folder parts (made), as a
        player unpacks it, so that the destination it offers, beside it,
        lies there too. Returns the copy's Windows path."""
        folder = self.path(*parts)
        os.makedirs(folder, exist_ok=True)
        shutil.copy2(PROGRAM, os.path.join(folder, "vmr-data.exe"))
        return program_path(os.path.join(folder, "vmr-data.exe"))

    def test_guided_start_asks_for_what_the_command_line_lacks(self):
        program = self.program_in("prog")
        beside = lambda *parts: program_path(self.path("prog", *parts))  # noqa: E731
        offered = beside("Velmoran data")
        # The game with its data pack, for destinations that do not exist yet.
        make_apk(self.path("full", "split_config.arm64_v8a.apk"),
                 dict(library_members(), **{"assets/data_main.wad": b"not read without an OBB"}))
        full = program_path(self.path("full"))
        write(self.path("prog", "a file"), b"no folder")
        # Started from a shortcut: the current folder is none of the player's.
        os.makedirs(self.path("cwd"))
        # Unpacked from the zip by File Explorer's "run": a temporary folder.
        in_zip = self.program_in("Temp1_vmr-data.zip")
        home = subprocess.run(WINE_COMMAND + ["cmd", "/c", "echo %USERPROFILE%"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=dict(os.environ, WINEDEBUG="-all"), timeout=120,
                              check=True).stdout.decode().strip()
        # A default in which the lock file cannot be made.
        locked = self.program_in("locked")
        os.makedirs(self.path("locked", "Velmoran data", ".setup-lock"))
        source = SOURCE_QUESTION + "> "
        obb_question = OBB_QUESTION + "> "

        def dest(folder):
            return DEST_QUESTION % folder + "> "

        def command_line(dest_dir, apk_dir):
            return SAME_COMMAND + '"%s" --dest "%s" --apks "%s"\n\n' % (program, dest_dir, apk_dir)

        def relative(path):
            return "That is %s\n" % path

        too_long = "that path is too long (%u characters); choose a shorter folder\n"
        long_dest = program_path(self.path("x" * (204 - len(program_path(self.tmp)))))
        run = UNPACKED + NO_RADIO
        cases = [
            # A folder dropped on the program, and Enter for the destination
            # offered.
            ("a dropped folder", program, [full], b"\n\n", offered,
             BANNER + obb_question + dest(offered) + command_line(offered, full) + run + "%DONE%"),
            # A dragged path in quotes, and a relative destination, made
            # beside the program.
            ("a dragged path, a relative destination", program, [], b'"%s"\n\n  d  \n' % full.encode(),
             beside("d"),
             BANNER + source + obb_question + dest(offered) + relative(beside("d")) + command_line(beside("d"), full) + run
             + "%DONE%"),
            # Single quotes come off too; a destination two levels deep is
            # made; CR LF line ends are no part of the answers.
            ("single quotes", program, [],
             b"'%s'\r\n\r\n'%s'\r\n" % (full.encode(), program_path(self.path("new", "deep")).encode()),
             program_path(self.path("new", "deep")),
             BANNER + source + obb_question + dest(offered) + command_line(program_path(self.path("new", "deep")), full) + run
             + "%DONE%"),
            # Answers that name nothing, do not fit, or can be no name are
            # asked again, never taken as another answer.
            ("answers asked again", program, [],
             b"nowhere\n" + b"x" * 300 + b"\n" + b'C:\\Games\\"x\n\x1b[A\n' + full.encode() + b"\n\n"
             + "游".encode() * 90 + b"\n" + long_dest.encode() + b"\na file\n" + (beside("a file") + "\\sub").encode()
             + b"\nd\n", beside("d"),
             BANNER + source + relative(beside("nowhere")) + "There is no file or folder %s; try again.\n> "
             % beside("nowhere") + too_long % 300 + "> A name cannot hold a double quote (\"); type or drag it again.\n"
             "> That answer holds a control character (a key pressed with Ctrl or Esc); type or drag it again.\n> "
             + obb_question + dest(offered) + too_long % 90 + "> " + too_long % len(long_dest) + "> " + relative(beside("a file"))
             + "%s is a file, not a folder; try again.\n> " % beside("a file")
             + "The game data cannot be written to %s\\sub: the disk or folder is write-protected, only an "
               "administrator may write there, or something in it is in the way; choose another folder.\n> "
             % beside("a file") + relative(beside("d")) + command_line(beside("d"), full) + run + "%DONE%"),
            # A default where the lock file cannot be made: asked again.
            ("an unwritable default", locked, [full], b"\n\n%s\n" % program_path(self.path("e")).encode(),
             program_path(self.path("e")),
             BANNER + obb_question + dest(program_path(self.path("locked", "Velmoran data")))
             + "The game data cannot be written to %s: the disk or folder is write-protected, only an "
               "administrator may write there, or something in it is in the way; choose another folder.\n> "
             % program_path(self.path("locked", "Velmoran data"))
             + command_line(program_path(self.path("e")), full).replace(program, locked) + run + "%DONE%"),
            # Run from inside the zip: the user's own folder is offered.
            ("a default in a temporary folder", in_zip, [full], b"\n%s\n" % program_path(self.path("f")).encode(),
             program_path(self.path("f")),
             BANNER + obb_question + "\nThis program runs from inside the zip file, from a temporary folder that\n"
             "Windows deletes, so the game data does not go beside it.\n" + dest(home + "\\Velmoran data")
             + command_line(program_path(self.path("f")), full).replace(program, in_zip) + run + "%DONE%"),
        ]
        # Nothing typed: Enter takes the phone as the source and goes on to
        # the destination; at the end of input there the program stops
        # asking, with the usage error's status.
        ended = subprocess.run(WINE_COMMAND + [NEW_CONSOLE, program], cwd=self.path("cwd"), input=b"\n",
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120,
                               env=dict(os.environ, WINEDEBUG="-all"))
        self.assertEqual((ended.returncode, ended.stdout.decode().replace("\r\n", "\n")),
                         (2, BANNER + source + dest(offered) + PROMPT))
        for label, copy, args, answers, dest_dir, expected in cases:
            with self.subTest(label):
                command = WINE_COMMAND + [NEW_CONSOLE, copy] + args
                got = run_to_the_prompt(self, command, self.path("cwd"), answers)
                linux_dest = self.path(*dest_dir[len(program_path(self.tmp)) + 1:].split("\\"))
                self.assertEqual(got, (0, expected.replace("%DONE%", done(linux_dest)) + PROMPT))
                self.assertEqual(listing(self.path("cwd")), [])
        # Nothing is left where the refused answers pointed.
        self.assertFalse(os.path.exists(long_dest))
        self.assertFalse(os.path.exists(self.path("prog", "nowhere")))
        # A carriage return after the last answer, where the input ends, is
        # no part of the name.
        ended = subprocess.run(WINE_COMMAND + [NEW_CONSOLE, program, full], cwd=self.path("cwd"), input=b"\ng\r",
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120,
                               env=dict(os.environ, WINEDEBUG="-all"))
        self.assertEqual(ended.returncode, 0, ended.stdout)
        self.assertIn(command_line(beside("g"), full).encode(), ended.stdout.replace(b"\r\n", b"\n"))
        self.assertTrue(os.path.isdir(self.path("prog", "g", "lib")))

    def test_the_command_line_shown_is_one_line_that_does_the_same(self):
        program = self.program_in("prog")
        dest_dir = program_path(self.path("My Games", "Velmoran data"))
        make_apk(self.path("full", "split_config.arm64_v8a.apk"),
                 dict(library_members(), **{"assets/data_main.wad": b"not read without an OBB"}))
        apks = program_path(self.path("full"))
        answers = b'%s\n\n"%s"\n' % (apks.encode(), dest_dir.encode())
        status, out = run_to_the_prompt(self, WINE_COMMAND + [NEW_CONSOLE, program], self.tmp, answers)
        self.assertEqual(status, 0, out)
        line = out.split(SAME_COMMAND, 1)[1].split("\n", 1)[0]
        self.assertEqual(line, '"%s" --dest "%s" --apks "%s"' % (program, dest_dir, apks))
        first = listing(self.path("My Games"), with_content=True)
        shutil.rmtree(self.path("My Games"))
        # Pasted into a command window, which shares its console.
        write(self.path("again.bat"), ("@echo off\r\n%s\r\n" % line).encode())
        again = subprocess.run(WINE_COMMAND + [NEW_CONSOLE, "cmd", "/c", program_path(self.path("again.bat"))],
                               cwd=self.tmp, input=b"\n", stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               timeout=120, env=dict(os.environ, WINEDEBUG="-all"))
        self.assertEqual((again.returncode, again.stdout.decode().replace("\r\n", "\n")),
                         (0, BANNER + UNPACKED + NO_RADIO + done(self.path("My Games", "Velmoran data"))))
        self.assertEqual(listing(self.path("My Games"), with_content=True), first)

    def test_the_phone_command_line_names_no_apk_folder(self):
        # A stand-in bridge tool beside the program, and no phone ever.
        program = self.program_in("prog")
        if not FAKE_ADB:
            self.fail("FAKE_ADB is not set")
        os.makedirs(self.path("prog", "platform-tools"))
        shutil.copy2(FAKE_ADB, self.path("prog", "platform-tools", "adb.exe"))
        write(self.path("scenario"), "")
        env = dict(os.environ, WINEDEBUG="-all", FAKE_ADB_SCENARIO=program_path(self.path("scenario")))
        dest_dir = program_path(self.path("d"))
        proc = subprocess.Popen(WINE_COMMAND + [NEW_CONSOLE, program], cwd=self.tmp, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        out = b""
        try:
            proc.stdin.write(b"\n%s\n" % dest_dir.encode())
            proc.stdin.flush()
            deadline = time.monotonic() + 120
            while b"Waiting for the phone" not in out:
                self.assertLess(time.monotonic(), deadline, "no phone wait in %r" % out)
                if select.select([proc.stdout], [], [], 1)[0]:
                    chunk = os.read(proc.stdout.fileno(), 65536)
                    self.assertNotEqual(chunk, b"", "the program ended: %r" % out)
                    out += chunk
        finally:
            end_process(proc)
        shown = out.decode().replace("\r\n", "\n").split(SAME_COMMAND, 1)[1].split("\n", 1)[0]
        self.assertEqual(shown, '"%s" --dest "%s"' % (program, dest_dir))

    def test_the_console_is_read_as_typed_and_ctrl_c_stops_a_question(self):
        """The console itself, on a terminal (Wine's console): typed answers
        with the console's own line ends, then Ctrl-C at the destination
        question is a stop, never an empty answer; the window shows
        "Stopped." until Enter."""
        program = self.program_in("prog")
        apks = program_path(self.path("apks"))
        prompt = re.compile(rb">(?:\x1b\[K)?(?:\x1b\[1C| )")
        # Enter at the OBB question, then Ctrl-C at the destination's.
        typed = [b"nowhere\r", apks.encode() + b"\r", b"\r", b"\x03"]
        stopped = []

        def type_at_prompts(proc, received, press):
            if typed and len(prompt.findall(received)) == 5 - len(typed):
                time.sleep(0.2)
                press(typed.pop(0))
            if not stopped and b"Stopped." in received:
                # The window stays until Enter (or a few seconds).
                time.sleep(1)
                stopped.append(proc.poll())
                press(b"\r")

        status, out = run_on_terminal(WINE_COMMAND + [program], self.tmp, dict(os.environ, WINEDEBUG="-all"),
                                      timeout=120, controlling=True, watch=type_at_prompts, interval=0.05)
        # Without the console's cursor codes and the terminal's CRs.
        out = re.sub(rb"\x1b\[\?25[lh]|\x1b\[K|\x1b\[1[AC]", b"", out).replace(b"\r", b"").decode()
        self.assertEqual((status, stopped), (1, [None]), out)
        self.assertIn("There is no file or folder %s; try again.\n" % program_path(self.path("prog", "nowhere")), out)
        self.assertIn(DEST_QUESTION % program_path(self.path("prog", "Velmoran data")), out)
        self.assertTrue(out.rstrip("\n").endswith("\n>\nStopped. Run the same command again to finish the setup."),
                        out)
        self.assertNotIn(SAME_COMMAND, out)
        self.assertEqual(sorted(os.listdir(self.path("prog"))), ["vmr-data.exe"])

    def test_the_guided_start_asks_for_the_obb_that_the_source_lacks(self):
        program = self.program_in("prog")
        source = SOURCE_QUESTION + "> "
        obb_question = OBB_QUESTION + "> "
        offered = program_path(self.path("prog", "Velmoran data"))
        dest = DEST_QUESTION % offered + "> "
        # The game's own copy, with its OBB beside the APKs and dragged on its
        # own.
        obb = game_obb(1)
        for name, data in game_apks().items():
            write(self.path("game", name), data)
            write(self.path("game and obb", name), data)
        write(self.path("game and obb", OBB_NAME), obb.file())
        write(self.path(OBB_NAME), obb.file())
        write(self.path("game.xapk"), zip_bytes(dict(game_apks(), **{OBB_FOLDER + OBB_NAME: obb.file()})))
        xapk = program_path(self.path("game.xapk"))
        game = program_path(self.path("game"))
        game_and_obb = program_path(self.path("game and obb"))
        dragged_obb = program_path(self.path(OBB_NAME))

        def command_line(dest_name, apk_dir, obb_file=None):
            line = '"%s" --dest "%s" --apks "%s"' % (program, program_path(self.path(dest_name)), apk_dir)
            return SAME_COMMAND + line + (' --obb "%s"' % obb_file if obb_file else "") + "\n\n"

        def answer(*words):
            return b"".join(w.encode() + b"\n" for w in words)

        radio = radio_lines(2)
        game_run = unpacking("base.apk", "split_config.arm64_v8a.apk")
        cases = [
            # An OBB answer that names nothing is asked again; the OBB dragged
            # in is the command line's --obb.
            ("an OBB dragged in", [], answer(game, program_path(self.path("no.obb")), '"%s"' % dragged_obb,
                                             program_path(self.path("d"))), "d",
             source + obb_question + "There is no file or folder %s; try again.\n> " % program_path(self.path("no.obb"))
             + dest + command_line("d", game, dragged_obb) + game_run + radio),
            # A folder with its OBB beside the APKs asks nothing of it.
            ("a folder with its OBB", [game_and_obb], answer(program_path(self.path("e"))), "e",
             dest + command_line("e", game_and_obb) + game_run + "Radio: using %s\\%s\n" % (game_and_obb, OBB_NAME)
             + radio),
            # So does a bundle that holds one.
            ("a bundle with its OBB", [xapk], answer(program_path(self.path("f"))), "f",
             dest + command_line("f", xapk) + opening(xapk) + extracting(OBB_NAME, 1) + game_run + radio),
        ]
        for label, args, answers, dest_name, expected in cases:
            with self.subTest(label):
                command = WINE_COMMAND + [NEW_CONSOLE, program] + args
                got = run_to_the_prompt(self, command, self.tmp, answers)
                self.assertEqual(got, (0, BANNER + expected + done(self.path(dest_name)) + PROMPT))
                self.assertEqual(read(self.path(dest_name, "assets", "data_music.wad")),
                                 expected_music(obb, set(GAME_MAIN_IDS))[0])

    def test_paths_dropped_together_are_one_set_and_only_the_destination_is_asked(self):
        shutil.copy2(PROGRAM, self.path("vmr-data.exe"))
        program = program_path(self.path("vmr-data.exe"))
        offered = program_path(self.path("Velmoran data"))
        obb = game_obb(1)
        for name, data in game_apks().items():
            write(self.path("Downloads", name), data)
        write(self.path("Downloads", OBB_NAME), obb.file())
        write(self.path("Downloads", "game.xapk"), zip_bytes(game_apks()))
        downloads = program_path(self.path("Downloads"))
        base, split, obb_path, bundle = (downloads + SEP + name for name in (
            "base.apk", "split_config.arm64_v8a.apk", OBB_NAME, "game.xapk"))

        def command_line(*sources):
            apks = "".join(' --apks "%s"' % source for source in sources)
            return SAME_COMMAND + '"%s" --dest "%s"%s --obb "%s"\n\n' % (program, offered, apks, obb_path)

        radio = radio_lines(len(expected_music(obb, set(GAME_MAIN_IDS))[2]))
        dest = DEST_QUESTION % offered + "> "
        run = unpacking("base.apk", "split_config.arm64_v8a.apk") + radio
        cases = [
            # Both APKs and the OBB selected in File Explorer and dropped.
            ("APK files and the OBB", [split, obb_path, base], b"\n", 0,
             BANNER + dest + command_line(split, base) + run + "%DONE%" + PROMPT),
            ("a bundle and the OBB", [obb_path, bundle], b"\n", 0,
             BANNER + dest + command_line(bundle) + opening(bundle) + run + "%DONE%" + PROMPT),
            # Only the OBB: the source is asked.
            ("the OBB alone", [obb_path], downloads.encode() + b"\n\n", 0,
             BANNER + SOURCE_QUESTION + "> " + dest + command_line(downloads) + run + "%DONE%" + PROMPT),
            # Stopped before the destination is asked.
            ("a bundle and an APK", [bundle, base], b"", 1,
             BANNER + error("the files dropped together hold more than one set of the game's APKs (%s and %s): "
                            "drop one folder or bundle, or the APK files alone" % (bundle, base)) + PROMPT),
        ]
        for label, args, answers, status, expected in cases:
            with self.subTest(label):
                shutil.rmtree(self.path("Velmoran data"), ignore_errors=True)
                command = WINE_COMMAND + [NEW_CONSOLE, program] + args
                got = run_to_the_prompt(self, command, self.tmp, answers)
                expected = expected.replace("%DONE%", done(self.path("Velmoran data")))
                self.assertEqual(got, (status, expected))
                if status == 0:
                    self.assertEqual(read(self.path("Velmoran data", "assets", "data_music.wad")),
                                     expected_music(obb, set(GAME_MAIN_IDS))[0])

    def test_no_pause_or_a_shared_window_ends_at_once(self):
        program = program_path(PROGRAM)
        cases = [
            [program, "--dest", "d", "--apks", "apks", "--no-pause"],
            # Typed in a console window: the command interpreter shares it.
            ["cmd", "/c", program, "--dest", "d", "--apks", "apks"],
        ]
        for command in cases:
            with self.subTest(command=command[0]):
                # Standard input stays open, so a wait would never end.
                proc = subprocess.Popen(WINE_COMMAND + [NEW_CONSOLE] + command, cwd=self.tmp, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        env=dict(os.environ, WINEDEBUG="-all"))
                out = b""
                deadline = time.monotonic() + 120
                try:
                    while True:
                        self.assertLess(time.monotonic(), deadline, "the program still waits: %r" % out)
                        ready, _, _ = select.select([proc.stdout], [], [], 1)
                        chunk = os.read(proc.stdout.fileno(), 65536) if ready else None
                        if chunk == b"":
                            break
                        out += chunk or b""
                    status = proc.wait(timeout=60)
                finally:
                    end_process(proc)
                self.assertEqual((status, out.decode().replace("\r\n", "\n")), (0, BANNER + UNPACKED + NO_RADIO
                                                                          + done(self.path("d"))))


if __name__ == "__main__":
    unittest.main()
