"""The layouts that players' tools write, each made from the sample game
copy by the fixture module and set up through the program: the same files as
the plain folder gives, or a stop that says what to do and installs nothing."""

import os

from game_copy import GAME, OBB_NAME, game_apks, older_base, write_layout, xapk_bytes, zip_bytes
from harness import (BANNER, NO_OBB_GIVEN, NO_RADIO, NO_RADIO_IN_BUNDLE, SEP, ProgramTest, done, error, listing,
                     opening, run_program, unpacking, write)

SPLITS = unpacking("base.apk", "split_config.arm64_v8a.apk")
TWO_COPIES = "two different copies of %s: %s and %s; keep only the newer one and run again"
SEVERAL_SETS = ("%s holds more than one set of the game's APKs (%s and %s): keep only the one to set up from and "
                "run again")


class Layouts(ProgramTest):
    def run_setup(self, cwd, apks):
        """The setup from apks, one path or a list of .apk files (each with
        its own --apks)."""
        given = [apks] if isinstance(apks, str) else apks
        return run_program(["--dest", "d"] + [w for path in given for w in ("--apks", path)] + ["--no-pause"], cwd)

    def test_each_layout_installs_what_the_plain_folder_gives(self):
        plain = self.fresh_dir("plain-")
        result = self.run_setup(plain, write_layout(plain, "folder"))
        self.assertOutcome(result, 0, BANNER + SPLITS + NO_RADIO + done(os.path.join(plain, "d")))
        expected = listing(os.path.join(plain, "d"), with_content=True)

        def identical_copies(root):
            for name, data in dict(game_apks(), **{"base (1).apk": game_apks()["base.apk"]}).items():
                write(os.path.join(root, "apks", name), data)
            return "apks"

        def apk_files_one_by_one(root):
            # From two folders, and one of them twice.
            write(os.path.join(root, "Downloads", "base.apk"), game_apks()["base.apk"])
            write(os.path.join(root, "phone", "split_config.arm64_v8a.apk"), game_apks()["split_config.arm64_v8a.apk"])
            base = os.path.join("Downloads", "base.apk")
            return [base, os.path.join("phone", "split_config.arm64_v8a.apk"), base]

        bundle_tool = unpacking("base-arm64_v8a.apk", "base-master.apk")
        cases = [
            ("zipped folder", opening("Velmoran.zip") + SPLITS, NO_RADIO_IN_BUNDLE),
            ("bundle tool .apks", opening("game.apks") + bundle_tool, NO_RADIO_IN_BUNDLE),
            ("unzipped bundle tool .apks", bundle_tool, NO_RADIO),
            (".apkm", opening("game.apkm") + SPLITS, NO_RADIO_IN_BUNDLE),
            ("zip holding the .xapk", opening("Velmoran.zip") + opening(GAME + ".xapk") + SPLITS, NO_RADIO_IN_BUNDLE),
            ("folder holding one bundle", opening("Downloads" + SEP + GAME + ".xapk") + SPLITS, NO_RADIO_IN_BUNDLE),
            (identical_copies, unpacking("base (1).apk", "base.apk", "split_config.arm64_v8a.apk"), NO_RADIO),
            (apk_files_one_by_one, SPLITS, NO_OBB_GIVEN),
        ]
        for kind, lines, radio in cases:
            with self.subTest(kind if isinstance(kind, str) else kind.__name__):
                root = self.fresh_dir("layout-")
                apks = write_layout(root, kind) if isinstance(kind, str) else kind(root)
                result = self.run_setup(root, apks)
                self.assertOutcome(result, 0, BANNER + lines + radio + done(os.path.join(root, "d")))
                self.assertEqual(listing(os.path.join(root, "d"), with_content=True), expected)

    def test_what_could_mix_or_is_no_apk_set_stops_before_anything_is_installed(self):
        apks = game_apks()

        def folder(files):
            def make(root):
                for name, data in files.items():
                    write(os.path.join(root, name), data)
            return make

        split = apks["split_config.arm64_v8a.apk"]
        cases = [
            # The browser's name for the later download beside the older one.
            ("two versions", folder({"apks/base.apk": older_base(), "apks/base (1).apk": apks["base.apk"],
                                     "apks/split_config.arm64_v8a.apk": split}), "apks", "",
             TWO_COPIES % ("base.apk", "base.apk", "base (1).apk")),
            # Other names, one main data pack each.
            ("two versions by their content", folder({"apks/base.apk": apks["base.apk"], "apks/old.apk": older_base(),
                                                      "apks/split_config.arm64_v8a.apk": split}), "apks",
             unpacking("base.apk", "old.apk"), TWO_COPIES % ("base.apk", "base.apk", "old.apk")),
            ("the OBB as --apks", folder({OBB_NAME: b"an OBB"}), OBB_NAME, "",
             "%s is the game's OBB file (the radio): give the APK folder or bundle with --apks, and this file with "
             "--obb" % OBB_NAME),
            ("two bundles", folder({"Downloads/a.xapk": xapk_bytes(), "Downloads/b.apks": xapk_bytes()}),
             "Downloads", "", SEVERAL_SETS % ("Downloads", "Downloads" + SEP + "a.xapk", "Downloads" + SEP + "b.apks")),
            ("two APK sets", folder({"copies/2.0/base.apk": older_base(), "copies/2.0/split.apk": split,
                                     "copies/2.1/base.apk": apks["base.apk"], "copies/2.1/split.apk": split}),
             "copies", "", SEVERAL_SETS % ("copies", "copies" + SEP + "2.0", "copies" + SEP + "2.1")),
            ("two APK sets in a zip", folder({"v.zip": zip_bytes({"2.0/base.apk": older_base(),
                                                               "2.1/base.apk": apks["base.apk"]})}),
             "v.zip", opening("v.zip"), SEVERAL_SETS % ("v.zip", "2.0/", "2.1/")),
            ("the bundle tool's variants", folder({"splits/base-master.apk": apks["base.apk"],
                                                   "splits/base-master_2.apk": older_base()}), "splits", "",
             "base-master.apk and base-master_2.apk are variants of one APK for different phones: make the .apks for "
             "your phone alone, or keep the APKs of one variant only, and run again"),
        ]
        # One name from two folders, two files.
        two_bases = [os.path.join("old", "base.apk"), os.path.join("new", "base.apk")]
        cases.append(("two versions one by one", folder({"old/base.apk": older_base(), "new/base.apk": apks["base.apk"]}),
                      two_bases, "", TWO_COPIES % ("base.apk", two_bases[0], two_bases[1])))
        for label, make, given, lines, message in cases:
            with self.subTest(label):
                root = self.fresh_dir("refused-")
                make(root)
                result = self.run_setup(root, given)
                self.assertOutcome(result, 1, BANNER + lines + error(message))
                self.assertEqual([e for e in listing(os.path.join(root, "d")) if not e.startswith(".setup-temp")],
                                 [])
