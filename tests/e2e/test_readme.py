"""The README's sample: make_sample's made-up game copy set up end to end by
the built program, both as the build made them (VMR_MAKE_SAMPLE is the path
of make_sample). scripts/test.sh runs the README's command itself once."""

import os
import subprocess
import unittest

import harness
from game_copy import OBB_NAME
from harness import BANNER, MUSIC_KEPT, listing, radio_lines, unpacking

MAKE_SAMPLE = os.environ.get("VMR_MAKE_SAMPLE", "")
# make_sample's APKs.
UNPACKED = unpacking("base.apk", "split_config.arm64_v8a.apk")


class ReadmeSample(harness.ProgramTest):

    def test_sample_setup_ends_with_the_closing_line_and_a_music_archive(self):
        if not MAKE_SAMPLE:
            self.fail("VMR_MAKE_SAMPLE is not set")
        copy = self.path("copy")
        made = subprocess.run([MAKE_SAMPLE, copy], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        self.assertEqual((made.returncode, made.stdout.decode(), made.stderr.decode()),
                         (0, os.path.join(copy, OBB_NAME) + "\n", ""))
        made_copy = listing(copy, with_content=True)

        result = self.run_in_tmp(["--dest", "dest", "--apks", os.path.join("copy", "apks"),
                                  "--obb", os.path.join("copy", OBB_NAME), "--no-pause"], stdin=None)
        self.assertOutcome(result, 0, BANNER
                           + UNPACKED + radio_lines(8)
                           + "\nDone. Game data is in %s\n" % harness.shown_dest(self.path("dest"))
                           # The listing below: 3 libraries, 4 assets (the
                           # two archives hold about 5 MB), 4 icons, and the
                           # 8 tracks of make_sample's OBB.
                           + "  lib: 3 files, 1 MB\n  assets: 4 files, 5 MB\n  res: 4 files, 1 MB\n"
                           + "  radio: 8 tracks\n")
        self.assertEqual(listing(self.path("dest")),
                         ["assets/", "assets/config/", "assets/config/settings.ini", "assets/data_main.wad",
                          "assets/data_music.wad", "assets/text/", "assets/text/en.txt",
                          "lib/", "lib/libGame.so", "lib/libVendor_mpg123.so", "lib/libopenal.so",
                          "res/", "res/mipmap-hdpi/", "res/mipmap-hdpi/ic_launcher.png",
                          "res/mipmap-mdpi/", "res/mipmap-mdpi/ic_launcher.png",
                          "res/mipmap-xhdpi/", "res/mipmap-xhdpi/ic_launcher.png",
                          "res/mipmap-xxhdpi/", "res/mipmap-xxhdpi/ic_launcher.png"])
        # make_sample writes 4 MiB of radio tracks, all missing from data_main.wad.
        self.assertGreater(os.path.getsize(self.path("dest", "assets", "data_music.wad")), 4 << 20)
        # The game copy is read, never changed.
        self.assertEqual(listing(copy, with_content=True), made_copy)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["copy", "dest"])

    def test_a_kept_music_archive_from_another_obb_is_named(self):
        """Two samples whose OBBs differ only in their tracks (8 and 40) share
        every other part of the archive: the tracks decide."""
        if not MAKE_SAMPLE:
            self.fail("VMR_MAKE_SAMPLE is not set")
        for folder, size in (("small", "4M"), ("large", "20M")):
            made = subprocess.run([MAKE_SAMPLE, self.path(folder), "--size", size], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
            self.assertEqual((made.returncode, made.stderr), (0, b""))

        def setup(folder):
            return self.run_in_tmp(["--dest", "dest", "--apks", os.path.join(folder, "apks"),
                                    "--obb", os.path.join(folder, OBB_NAME), "--no-pause"], stdin=None)

        result = setup("small")
        self.assertOutcome(result, 0, BANNER + UNPACKED + radio_lines(8)
                           + harness.done(self.path("dest")))
        built = harness.read(self.path("dest", "assets", "data_music.wad"))
        music = os.path.join(self.path("dest"), "assets", "data_music.wad")
        kept = MUSIC_KEPT % os.path.join("dest", "assets", "data_music.wad")
        result = setup("large")
        self.assertOutcome(result, 0, BANNER + UNPACKED + kept + harness.done(self.path("dest")))
        self.assertIn("  radio: 8 tracks\n", result.stdout)
        # The OBB it was built from: silent.
        result = setup("small")
        self.assertOutcome(result, 0, BANNER + UNPACKED + harness.done(self.path("dest")))
        self.assertEqual(harness.read(music), built)

    def test_make_sample_takes_no_option_for_its_folder(self):
        if not MAKE_SAMPLE:
            self.fail("VMR_MAKE_SAMPLE is not set")
        usage = "usage: make_sample DIR [--size N[K|M|G]] [--xapk]\n"
        cases = [(["--help"], 0, True), (["-h"], 0, True), (["--xapk"], 2, False), (["--size", "1K"], 2, False)]
        for args, status, to_stdout in cases:
            with self.subTest(args=args):
                made = subprocess.run([MAKE_SAMPLE] + args, cwd=self.tmp, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(made.returncode, status)
                out, err = made.stdout.decode(), made.stderr.decode()
                self.assertTrue((out if to_stdout else err).startswith(usage), (out, err))
                self.assertEqual(out if not to_stdout else err, "")
                self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    unittest.main()
