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
SOURCE_QUESTION = ("Press Enter to copy the game from the phone, or drag the APK folder or the\n"
                   ".xapk/.apks file into this window and press Enter.\n")
DEST_QUESTION = ("\nWhere should the game data go? Press Enter for the folder\n  %s\n"
                 "or type or drag another folder and press Enter.\n")
SAME_COMMAND = "\nThe same setup as one command, to run it again:\n"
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
            ([], SHORT_USAGE),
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
        ]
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

    def test_guided_start_asks_for_what_the_command_line_lacks(self):
        # A copy of the program in the test's folder, so that the destination
        # it offers, beside the program, lies there too.
        shutil.copy2(PROGRAM, self.path("vmr-data.exe"))
        program = program_path(self.path("vmr-data.exe"))
        offered = program_path(self.path("Velmoran data"))
        apks = program_path(self.path("apks"))
        write(self.path("Velmoran data", "assets", "data_main.wad"), b"not read without an OBB")
        write(self.path("a file"), b"no folder")
        source = SOURCE_QUESTION + "> "
        dest = DEST_QUESTION % offered + "> "

        def command_line(dest_dir, apk_dir=None):
            line = '  "%s" --dest "%s"' % (program, dest_dir)
            return SAME_COMMAND + (line + ' --apks "%s"\n\n' % apk_dir if apk_dir else line + "\n\n")

        run = UNPACKED + NO_RADIO
        cases = [
            # A folder dropped on the program, and Enter for the destination
            # offered.
            ("a dropped folder", [apks], b"\n", 0,
             BANNER + dest + command_line(offered, apks) + run + "%DONE Velmoran data%" + PROMPT),
            # A dragged path in quotes, and a destination typed.
            ("a dragged path in quotes", [], b'"%s"\n  d  \n' % apks.encode(), 0,
             BANNER + source + dest + command_line("d", apks) + run + "%DONE d%" + PROMPT),
            # Answers that name nothing, or a file for the destination, are
            # asked again.
            ("bad answers", [], b"nowhere\n%s\n%s\nd\n" % (apks.encode(), b"a file"), 0,
             BANNER + source + "There is no file or folder nowhere; try again.\n> " + dest
             + "a file is a file, not a folder; try again.\n> " + command_line("d", apks) + run + "%DONE d%"
             + PROMPT),
        ]
        # Nothing typed: Enter takes the phone as the source and goes on to
        # the destination; at the end of input there the program stops
        # asking, with the usage error's status.
        ended = subprocess.run(WINE_COMMAND + [NEW_CONSOLE, program], cwd=self.tmp, input=b"\n",
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120,
                               env=dict(os.environ, WINEDEBUG="-all"))
        self.assertEqual((ended.returncode, ended.stdout.decode().replace("\r\n", "\n")),
                         (2, BANNER + source + dest + PROMPT))
        for label, args, answers, status, expected in cases:
            with self.subTest(label):
                write(self.path("d", "assets", "data_main.wad"), b"not read without an OBB")
                command = WINE_COMMAND + [NEW_CONSOLE, program] + args
                got = run_to_the_prompt(self, command, self.tmp, answers)
                for name in ("d", "Velmoran data"):
                    expected = expected.replace("%%DONE %s%%" % name, done(self.path(name)))
                self.assertEqual(got, (status, expected))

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
