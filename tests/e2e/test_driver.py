"""The command line, the run sequence and the fatal stop, through the program."""

import os
import re
import select
import shutil
import subprocess
import time
import unittest

from game_copy import library_members, make_apk
from harness import (BANNER, CONNECT_PROMPT_ON_CONSOLE, LONG_USAGE, NO_DATA_MAIN, NO_RADIO, PROGRAM, PROMPT, SEP,
                     SHORT_USAGE, TARGET, WINE_COMMAND, ProgramTest, done, error, listing, program_command,
                     program_path, read, run_on_terminal, unpacking, write)

# The Windows test program that starts vmr-data.exe in a console of its own,
# as File Explorer does (Wine build only).
NEW_CONSOLE = os.environ.get("VMR_NEW_CONSOLE", "")
README_POINTER = "\nSee README.txt beside this program for how to run it.\n"
# The guided start's questions and the command line it shows.
SOURCE_QUESTION = ("\nPress Enter to copy the game from the phone, or drag the APK folder or the\n"
                   ".xapk/.apks file into this window and press Enter.\n")
DEST_QUESTION = ("\nWhere should the game data go? Press Enter for the folder\n  %s\n"
                 "or type or drag another folder and press Enter.\n")
SAME_COMMAND = "\nThe same setup as one command, to run it again (it is one line):\n"
# The package stage's line for the one APK of most cases.
UNPACKED = unpacking("split_config.arm64_v8a.apk")
# The project's version, which CTest hands on from the build.
VERSION = os.environ.get("VMR_VERSION", "")
# The stand-in phone (tests/phone/fake_adb.cpp).
FAKE_ADB = os.environ.get("FAKE_ADB", "")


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
            ("a dropped folder", program, [full], b"\n", offered,
             BANNER + dest(offered) + command_line(offered, full) + run + "%DONE%"),
            # A dragged path in quotes, and a relative destination, made
            # beside the program.
            ("a dragged path, a relative destination", program, [], b'"%s"\n  d  \n' % full.encode(), beside("d"),
             BANNER + source + dest(offered) + relative(beside("d")) + command_line(beside("d"), full) + run
             + "%DONE%"),
            # Single quotes come off too; a destination two levels deep is
            # made; CR LF line ends are no part of the answers.
            ("single quotes", program, [],
             b"'%s'\r\n'%s'\r\n" % (full.encode(), program_path(self.path("new", "deep")).encode()),
             program_path(self.path("new", "deep")),
             BANNER + source + dest(offered) + command_line(program_path(self.path("new", "deep")), full) + run
             + "%DONE%"),
            # Answers that name nothing, do not fit, or can be no name are
            # asked again, never taken as another answer.
            ("answers asked again", program, [],
             b"nowhere\n" + b"x" * 300 + b"\n" + b'C:\\Games\\"x\n\x1b[A\n' + full.encode() + b"\n"
             + "游".encode() * 90 + b"\n" + long_dest.encode() + b"\na file\n" + (beside("a file") + "\\sub").encode()
             + b"\nd\n", beside("d"),
             BANNER + source + relative(beside("nowhere")) + "There is no file or folder %s; try again.\n> "
             % beside("nowhere") + too_long % 300 + "> A name cannot hold a double quote (\"); type or drag it again.\n"
             "> That answer holds a control character (a key pressed with Ctrl or Esc); type or drag it again.\n> "
             + dest(offered) + too_long % 90 + "> " + too_long % len(long_dest) + "> " + relative(beside("a file"))
             + "%s is a file, not a folder; try again.\n> " % beside("a file")
             + "The game data cannot be written to %s\\sub: the disk or folder is write-protected, only an "
               "administrator may write there, or something in it is in the way; choose another folder.\n> "
             % beside("a file") + relative(beside("d")) + command_line(beside("d"), full) + run + "%DONE%"),
            # A default where the lock file cannot be made: asked again.
            ("an unwritable default", locked, [full], b"\n%s\n" % program_path(self.path("e")).encode(),
             program_path(self.path("e")),
             BANNER + dest(program_path(self.path("locked", "Velmoran data")))
             + "The game data cannot be written to %s: the disk or folder is write-protected, only an "
               "administrator may write there, or something in it is in the way; choose another folder.\n> "
             % program_path(self.path("locked", "Velmoran data"))
             + command_line(program_path(self.path("e")), full).replace(program, locked) + run + "%DONE%"),
            # Run from inside the zip: the user's own folder is offered.
            ("a default in a temporary folder", in_zip, [full], b"%s\n" % program_path(self.path("f")).encode(),
             program_path(self.path("f")),
             BANNER + "\nThis program runs from inside the zip file, from a temporary folder that\n"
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
        ended = subprocess.run(WINE_COMMAND + [NEW_CONSOLE, program, full], cwd=self.path("cwd"), input=b"g\r",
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
        answers = b'%s\n"%s"\n' % (apks.encode(), dest_dir.encode())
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
        typed = [b"nowhere\r", apks.encode() + b"\r", b"\x03"]
        stopped = []

        def type_at_prompts(proc, received, press):
            if typed and len(prompt.findall(received)) == 4 - len(typed):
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
