"""The command line, the run sequence and the fatal stop, through the program."""

import os
import unittest

from harness import (BANNER, LONG_USAGE, NO_DATA_MAIN, NO_RADIO, PROMPT, SEP, SHORT_USAGE,
                     ProgramTest, done, error, library_members, listing, make_apk, write)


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

    def test_stale_work_directory_is_removed_before_the_run(self):
        write(self.path("d", ".setup-temp", "stale", "junk"), b"x")
        result = self.run_in_tmp(["--dest", "d", "--apks", "apks", "--no-pause"])
        self.assertEqual(result.status, 1)
        # The failed run leaves its own work directory, without the old files.
        self.assertNotIn(".setup-temp/stale/", listing(self.path("d")))
        self.assertIn(".setup-temp/", listing(self.path("d")))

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
        too_long = "d" * 205
        result = self.run_in_tmp(["--dest", too_long, "--apks", "apks", "--no-pause"])
        self.assertOutcome(result, 1, BANNER + error(
            "the destination path is longer than 204 characters: " + too_long))
        self.assertEqual(listing(self.tmp), ["apks/", "apks/split_config.arm64_v8a.apk"])

        longest = "d" * 204
        self.place_main_pack(longest)
        result = self.run_in_tmp(["--dest", longest, "--apks", "apks", "--no-pause"])
        self.assertOutcome(result, 0, BANNER + "Unpacking split_config.arm64_v8a.apk ...\n" + NO_RADIO
                           + done(longest))
        self.assertIn("lib/libGame.so", listing(self.path(longest)))


if __name__ == "__main__":
    unittest.main()
