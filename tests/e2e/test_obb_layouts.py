"""Where the main OBB lies in what the player gives: each layout made from
the game copy of game_copy.py and set up through the program, compared with
the setup from the APK folder with the OBB named by --obb."""

import os
import unittest

from game_copy import GAME_MAIN_IDS, OBB_FOLDER, OBB_NAME, expected_music, game_apks, game_obb, write_obb_layout, \
    zip_bytes
from harness import (BANNER, NO_RADIO, SEP, ProgramTest, done, error, extracting, listing, opening, radio_lines,
                     unpacking, write)

APKS = unpacking("base.apk", "split_config.arm64_v8a.apk")


class ObbLayouts(ProgramTest):
    def set_up_layout(self, folder, layout, obb_data):
        """Writes layout into folder of the test's directory and sets it up
        into folder/d; returns the run's result."""
        apks, obb = write_obb_layout(self.path(folder), layout, obb_data, SEP)
        return self.setup(apks=folder + SEP + apks, dest=folder + SEP + "d",
                          obb=None if obb is None else folder + SEP + obb)

    def test_each_layout_installs_what_the_folder_with_its_obb_gives(self):
        obb = game_obb(1)
        radio = radio_lines(len(expected_music(obb, set(GAME_MAIN_IDS))[2]))
        extracted = extracting(OBB_NAME, 1)
        given = self.set_up_layout("given", "given", obb.file())
        self.assertOutcome(given, 0, BANNER + APKS + radio + done(self.path("given", "d")))
        installed = listing(self.path("given", "d"), with_content=True)
        cases = [  # layout, the lines before the package stage's, the lines after them
            ("beside", "", "Radio: using beside%sapks%s%s\n" % (SEP, SEP, OBB_NAME) + radio),
            ("unzipped xapk", "", "Radio: using %s\n" % SEP.join(
                ("unzipped xapk", "Velmoran", "Android", "obb", "com.quillhaven.velmoran", OBB_NAME)) + radio),
            ("zip of files", opening("zip of files%sVelmoran.zip" % SEP) + extracted, radio),
            ("above the apk folder", "", "Radio: using %s\n" % SEP.join(("above the apk folder", "Velmoran", OBB_NAME))
             + radio),
            ("beside the bundle", opening(SEP.join(("beside the bundle", "Downloads", "game.apks"))),
             "Radio: using %s\n" % SEP.join(("beside the bundle", "Downloads", OBB_NAME)) + radio),
            ("obb zip", opening("obb zip%s%s.zip" % (SEP, OBB_NAME)) + extracted, radio),
            ("obb folder", "", radio),
        ]
        for layout, before, after in cases:
            with self.subTest(layout):
                result = self.set_up_layout(layout, layout, obb.file())
                self.assertOutcome(result, 0, BANNER + before + APKS + after + done(self.path(layout, "d")))
                self.assertEqual(listing(self.path(layout, "d"), with_content=True), installed)

    def test_without_an_obb_the_radio_line_says_where_the_run_looked(self):
        result = self.set_up_layout("none", "none", b"")
        self.assertOutcome(result, 0, BANNER + APKS + NO_RADIO + done(self.path("none", "d")))
        with_obb = self.set_up_layout("given", "given", game_obb(1).file())
        self.assertEqual(with_obb.status, 0, with_obb.stdout)
        self.assertEqual(listing(self.path("none", "d"), with_content=True),
                         [n for n in listing(self.path("given", "d"), with_content=True)
                          if not n.startswith("assets/data_music.wad")])

    def test_a_zip_given_as_the_obb_without_one_main_obb_stops_before_installing(self):
        for name, data in game_apks().items():
            write(self.path("apks", name), data)
        obb = game_obb(1).file()
        cases = [  # zip, its members, the message
            ("notes.zip", {"notes.txt": b"no OBB", "main.1046.obb.txt": b"no OBB either"},
             "notes.zip is a zip file with no main.*.obb in it: give the game's OBB file itself with --obb, "
             "or leave --obb out"),
            ("two.zip", {OBB_NAME: obb, OBB_FOLDER + "main.1039.com.quillhaven.velmoran.obb": obb},
             "two.zip is a zip file with more than one main.*.obb in it: unzip it and give the one of your "
             "game's version with --obb"),
        ]
        for index, (zip_name, members, message) in enumerate(cases):
            with self.subTest(zip_name):
                write(self.path(zip_name), zip_bytes(members))
                dest = "d%d" % index
                result = self.setup(dest=dest, obb=zip_name)
                self.assertOutcome(result, 1, BANNER + error(message))
                self.assertEqual(sorted(os.listdir(self.path(dest))), [".setup-lock", ".setup-temp"])


if __name__ == "__main__":
    unittest.main()
