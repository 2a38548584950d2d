"""The command line, the run sequence and the fatal stop, through the program."""

import os
import select
import subprocess
import time
import unittest

from harness import (BANNER, LONG_USAGE, NO_DATA_MAIN, NO_RADIO, PROGRAM, PROMPT, SEP, SHORT_USAGE, TARGET,
                     WINE_COMMAND, ProgramTest, done, error, library_members, listing, make_apk, program_path,
                     read, unpacking, write)

# The Windows test program that starts vmr-data.exe in a console of its own,
# as File Explorer does (Wine build only).
NEW_CONSOLE = os.environ.get("VMR_NEW_CONSOLE", "")
README_POINTER = "\nSee README.txt beside this program for how to run it.\n"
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


def run_to_the_prompt(test, command, cwd):
    """Runs command with a standard input that stays open, reads its output
    up to the prompt, and checks that it then waits: it has not ended half a
    second later. Then it gets one line, and must end. Returns the exit status
    and the whole output (the Windows console's CR LF read as LF)."""
    env = dict(os.environ, WINEDEBUG="-all")
    proc = subprocess.Popen(command, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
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


def program_command(args):
    command = [PROGRAM] + list(args)
    return WINE_COMMAND + command if TARGET == "wine" else command


class CommandLine(ProgramTest):
    def test_rejected_command_lines_print_usage_and_create_nothing(self):
        cases = [
            ([], SHORT_USAGE),
            (["--dest"], LONG_USAGE),
            (["--dest", "d", "extra"], LONG_USAGE),
            (["--dest", "d", "--help"], LONG_USAGE),
            (["--dest=d"], LONG_USAGE),
            (["--apks", "a"], SHORT_USAGE),
            (["--dest", ""], SHORT_USAGE),
            (["--no-pause", "--dest", "d", "--obb"], LONG_USAGE),
        ]
        for args, usage in cases:
            with self.subTest(args=args):
                # A rejection never waits for a key, whatever stdin holds.
                result = self.run_in_tmp(args, stdin=None)
                self.assertOutcome(result, 2, usage)
                self.assertEqual(listing(self.tmp), [])


class RunSequence(ProgramTest):
    def setUp(self):
        super().setUp()
        make_apk(self.path("apks", "split_config.arm64_v8a.apk"), library_members())

    def place_main_pack(self, dest):
        write(self.path(dest, "assets", "data_main.wad"), b"not read without an OBB")

    def test_offline_run_without_obb_succeeds_and_removes_work_directory(self):
        self.place_main_pack("d")
        write(self.path("d", ".setup-temp", "stale", "junk"), b"left by an earlier run")
        result = self.run_in_tmp(["--dest", "d", "--apks", "apks"], stdin=None)
        self.assertOutcome(result, 0, BANNER + "Unpacking split_config.arm64_v8a.apk ...\n" + NO_RADIO + done("d"))
        self.assertEqual(listing(self.path("d")), [
            "assets/", "assets/data_main.wad", "lib/", "lib/libGame.so", "lib/libVendor_mpg123.so",
            "lib/libopenal.so"])

    def test_missing_main_pack_stops_with_and_without_pause(self):
        stopped = BANNER + "Unpacking split_config.arm64_v8a.apk ...\n" + error(NO_DATA_MAIN)
        cases = [
            (["--no-pause"], b"", stopped),
            ([], None, stopped + PROMPT),           # standard input closed
            ([], b"", stopped + PROMPT),            # standard input at its end
            ([], b"anything\n", stopped + PROMPT),  # one line ends the wait
            ([], b"\n", stopped + PROMPT),
        ]
        for extra, stdin, expected in cases:
            with self.subTest(extra=extra, stdin=stdin):
                result = self.run_in_tmp(["--dest", "d", "--apks", "apks"] + extra, stdin=stdin)
                self.assertOutcome(result, 1, expected)

    def test_a_failure_waits_for_enter_before_it_ends(self):
        status, out = run_to_the_prompt(self, program_command(["--dest", "d", "--apks", "apks"]), self.tmp)
        self.assertEqual((status, out), (1, BANNER + "Unpacking split_config.arm64_v8a.apk ...\n"
                                         + error(NO_DATA_MAIN) + PROMPT))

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
        self.assertOutcome(result, 0, BANNER + "Unpacking split_config.arm64_v8a.apk ...\n" + NO_RADIO + done("d"))
        # A work directory that is only a link to the APK folder holds
        # nothing: the link goes, the folder stays. (Wine 8 shows a Linux
        # link as the directory it points to.)
        if TARGET == "native":
            make_apk(self.path("linked", "split_config.arm64_v8a.apk"), library_members())
            self.place_main_pack("e")
            os.symlink(self.path("linked"), self.path("e", ".setup-temp"))
            linked = listing(self.path("linked"), with_content=True)
            result = self.run_in_tmp(["--dest", "e", "--no-pause", "--apks", "linked"])
            self.assertOutcome(result, 0, BANNER + "Unpacking split_config.arm64_v8a.apk ...\n" + NO_RADIO
                               + done("e"))
            self.assertEqual(listing(self.path("linked"), with_content=True), linked)
            self.assertFalse(os.path.lexists(self.path("e", ".setup-temp")))

    def test_stale_work_directory_is_removed_before_the_run(self):
        write(self.path("d", ".setup-temp", "stale", "junk"), b"x")
        result = self.run_in_tmp(["--dest", "d", "--apks", "apks", "--no-pause"])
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
        result = self.run_in_tmp(["--dest", "d", "--apks", "apks", "--no-pause"])
        self.assertOutcome(result, 0, BANNER + "Unpacking split_config.arm64_v8a.apk ...\n" + NO_RADIO + done("d"))

    def test_dest_named_like_an_option_keeps_the_pause(self):
        result = self.run_in_tmp(["--dest", "--no-pause", "--apks", "apks"], stdin=b"\n")
        self.assertOutcome(result, 1, BANNER + "Unpacking split_config.arm64_v8a.apk ...\n"
                           + error(NO_DATA_MAIN) + PROMPT)
        self.assertTrue(os.path.isdir(self.path("--no-pause")))

    def test_relative_destination_levels(self):
        self.place_main_pack(os.path.join("data", "pc"))
        result = self.run_in_tmp(["--dest", "data" + SEP + "pc", "--apks", "apks", "--no-pause"])
        self.assertOutcome(result, 0, BANNER + "Unpacking split_config.arm64_v8a.apk ...\n" + NO_RADIO
                           + done("data" + SEP + "pc"))

    def test_destination_too_long_is_refused_before_anything_is_made(self):
        too_long = "d" * 204
        result = self.run_in_tmp(["--dest", too_long, "--apks", "apks", "--no-pause"])
        self.assertOutcome(result, 1, BANNER + error(
            "the destination path is longer than 203 characters: " + too_long))
        self.assertEqual(listing(self.tmp), ["apks/", "apks/split_config.arm64_v8a.apk"])

        # The longest destination still takes the launcher icon of the
        # densest standard icon folder, the longest path below it.
        longest = "d" * 203
        self.place_main_pack(longest)
        make_apk(self.path("apks", "split_config.xxxhdpi.apk"), {"res/mipmap-xxxhdpi/ic_launcher.png": b"icon"})
        result = self.run_in_tmp(["--dest", longest, "--apks", "apks", "--no-pause"])
        self.assertOutcome(result, 0, BANNER + unpacking("split_config.arm64_v8a.apk", "split_config.xxxhdpi.apk")
                           + NO_RADIO + done(longest))
        self.assertEqual(read(self.path(longest, "res", "mipmap-xxxhdpi", "ic_launcher.png")), b"icon")
        self.assertIn("lib/libGame.so", listing(self.path(longest)))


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
        unpacked = BANNER + "Unpacking split_config.arm64_v8a.apk ...\n"
        cases = [
            ([], 2, SHORT_USAGE + README_POINTER + PROMPT),                # a double-click
            ([program_path(self.path("apks"))], 2, LONG_USAGE + README_POINTER + PROMPT),  # a drop
            (["--dest", "d", "--apks", "apks"], 0, unpacked + NO_RADIO + done("d") + PROMPT),
            (["--dest", "e", "--apks", "apks"], 1, unpacked + error(NO_DATA_MAIN) + PROMPT),
        ]
        for args, status, expected in cases:
            with self.subTest(args=args):
                command = WINE_COMMAND + [NEW_CONSOLE, program_path(PROGRAM)] + args
                self.assertEqual(run_to_the_prompt(self, command, self.tmp), (status, expected))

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
                self.assertEqual((status, out.decode().replace("\r\n", "\n")), (0, BANNER + (
                    "Unpacking split_config.arm64_v8a.apk ...\n") + NO_RADIO + done("d")))


if __name__ == "__main__":
    unittest.main()
