"""The package stage through the program, with the real archive tool on real zip files."""

import os
import unittest
import zipfile

from game_copy import OBB_FOLDER, OBB_NAME, game_apks, game_obb, library_members, make_apk, zip_bytes
from harness import (BANNER, COPIES_LACK_LIBRARIES, LONG_USAGE, NO_DATA_MAIN, NO_LIBRARIES, NO_RADIO, SEP, TARGET,
                     Link, ProgramTest, done, error, extracting, listing, opening, read, unpacking, write)

# The program with its archive tool behind a wrapper that logs each run
# (native builds only).
COUNTED_PROGRAM = os.environ.get("VMR_PROGRAM_COUNTED", "")

BASE_MEMBERS = {
    "AndroidManifest.xml": b"<manifest/>",
    "classes.dex": b"dex",
    "assets/data_main.wad": b"main pack",
    "assets/sub/notes.txt": b"notes",
    "res/mipmap-hdpi/ic_launcher.png": b"png-h",
    "res/mipmap-xhdpi/ic_launcher.png": b"png-x",
    "res/mipmap-hdpi/other.png": b"not an icon",
    "res/drawable/ic_launcher.png": b"not a mipmap",
    "lib/armeabi-v7a/libGame.so": b"32-bit",
}


class PackageStage(ProgramTest):
    def test_split_set_installs_libraries_assets_and_icons(self):
        # A member word takes only itself and what lies below it: the links
        # beside them, which would be damage there, are never looked at.
        make_apk(self.path("apks", "base.apk"), dict(BASE_MEMBERS, **{"assets-old/link": Link("/etc")}))
        make_apk(self.path("apks", "split_config.arm64_v8a.apk"),
                 dict(library_members(), **{"lib/arm64-v8a/libGame.so.old": Link("/etc/passwd")}), zipfile.ZIP_STORED)
        make_apk(self.path("apks", "split_config.xxhdpi.apk"), {"res/mipmap-xxhdpi/ic_launcher.png": b"png-xx"})
        write(self.path("apks", "readme.txt"), b"left alone")
        write(self.path("apks", "old.apk.bak"), b"left alone")
        result = self.setup()
        self.assertOutcome(result, 0, BANNER + unpacking(
            "base.apk", "split_config.arm64_v8a.apk", "split_config.xxhdpi.apk") + NO_RADIO + done(self.path("d")))
        self.assertEqual(listing(self.path("d"), with_content=True), [
            "assets/", "assets/data_main.wad=main pack", "assets/sub/", "assets/sub/notes.txt=notes",
            "lib/", "lib/libGame.so=ELF libGame.so", "lib/libVendor_mpg123.so=ELF libVendor_mpg123.so",
            "lib/libopenal.so=ELF libopenal.so",
            "res/", "res/mipmap-hdpi/", "res/mipmap-hdpi/ic_launcher.png=png-h",
            "res/mipmap-xhdpi/", "res/mipmap-xhdpi/ic_launcher.png=png-x",
            "res/mipmap-xxhdpi/", "res/mipmap-xxhdpi/ic_launcher.png=png-xx"])
        self.assertEqual(listing(self.path("apks")), [
            "base.apk", "old.apk.bak", "readme.txt", "split_config.arm64_v8a.apk", "split_config.xxhdpi.apk"])

    def test_library_failures(self):
        cases = {
            "32-bit only": {"lib/armeabi-v7a/" + n: b"x" for n in ("libGame.so", "libopenal.so")},
            "one library missing": library_members(("libGame.so", "libopenal.so")),
            "no libraries": {"assets/data_main.wad": b"m"},
        }
        for label, members in cases.items():
            with self.subTest(label):
                apks = "apks-" + label.replace(" ", "-")
                make_apk(self.path(apks, "base.apk"), members)
                result = self.setup(apks=apks, dest="d-" + label.replace(" ", "-"))
                self.assertOutcome(result, 1, BANNER + unpacking("base.apk") + error(COPIES_LACK_LIBRARIES))
        # From a bundle the split is no file the player copied.
        write(self.path("base-only.xapk"), zip_bytes({"base.apk": zip_bytes({"assets/data_main.wad": b"m"})}))
        result = self.setup(apks="base-only.xapk", dest="d-bundle")
        self.assertOutcome(result, 1, BANNER + opening("base-only.xapk") + unpacking("base.apk") + error(NO_LIBRARIES))

    def test_no_apk_files(self):
        write(self.path("empty", "base.zip"), b"PK")
        for apk_dir in ("empty", "missing"):
            with self.subTest(apk_dir):
                result = self.setup(apks=apk_dir)
                self.assertOutcome(result, 1, BANNER + error("no .apk files in " + apk_dir))

    def test_upper_case_names_and_no_icons(self):
        make_apk(self.path("apks", "BASE.APK"), {"assets/data_main.wad": b"m"})
        make_apk(self.path("apks", "Split_Config.arm64_v8a.Apk"), library_members())
        result = self.setup()
        self.assertOutcome(result, 0, BANNER + unpacking("BASE.APK", "Split_Config.arm64_v8a.Apk")
                           + NO_RADIO + done(self.path("d")))
        self.assertFalse(os.path.exists(self.path("d", "res")))

    def test_existing_setup_is_merged(self):
        write(self.path("d", "assets", "data_main.wad"), b"old pack")
        write(self.path("d", "assets", "mine.txt"), b"kept")
        write(self.path("d", "lib", "libGame.so"), b"old")
        write(self.path("d", "saves", "slot1"), b"kept")
        members = dict(library_members())
        members["assets/data_main.wad"] = b"new pack"
        make_apk(self.path("apks", "game.apk"), members)
        result = self.setup()
        self.assertOutcome(result, 0, BANNER + unpacking("game.apk") + NO_RADIO + done(self.path("d")))
        self.assertEqual(listing(self.path("d"), with_content=True), [
            "assets/", "assets/data_main.wad=new pack", "assets/mine.txt=kept",
            "lib/", "lib/libGame.so=ELF libGame.so", "lib/libVendor_mpg123.so=ELF libVendor_mpg123.so",
            "lib/libopenal.so=ELF libopenal.so", "saves/", "saves/slot1=kept"])

    def test_a_fresh_tree_and_one_merged_into_an_install(self):
        # Present before: assets with one folder of the new set, no res.
        write(self.path("d", "assets", "sub", "old.txt"), b"kept")
        write(self.path("d", "assets", "sub", "notes.txt"), b"old notes")
        members = dict(BASE_MEMBERS, **{"assets/new/deep/a.bin": b"a", "assets/sub/more/b.bin": b"b"})
        make_apk(self.path("apks", "base.apk"), members)
        make_apk(self.path("apks", "split_config.arm64_v8a.apk"), library_members())
        result = self.setup()
        self.assertOutcome(result, 0, BANNER + unpacking("base.apk", "split_config.arm64_v8a.apk")
                           + NO_RADIO + done(self.path("d")))
        self.assertEqual(listing(self.path("d"), with_content=True), [
            "assets/", "assets/data_main.wad=main pack", "assets/new/", "assets/new/deep/",
            "assets/new/deep/a.bin=a", "assets/sub/", "assets/sub/more/", "assets/sub/more/b.bin=b",
            "assets/sub/notes.txt=notes", "assets/sub/old.txt=kept",
            "lib/", "lib/libGame.so=ELF libGame.so", "lib/libVendor_mpg123.so=ELF libVendor_mpg123.so",
            "lib/libopenal.so=ELF libopenal.so",
            "res/", "res/mipmap-hdpi/", "res/mipmap-hdpi/ic_launcher.png=png-h",
            "res/mipmap-xhdpi/", "res/mipmap-xhdpi/ic_launcher.png=png-x"])

    def test_the_archive_tool_runs_twice_per_apk_at_most(self):
        # Natively a build whose archive tool is a wrapper that logs each
        # run; under Wine the stand-in tar.exe logs them itself.
        program = None if TARGET == "wine" else COUNTED_PROGRAM
        if TARGET != "wine" and not program:
            self.fail("VMR_PROGRAM_COUNTED is not set")
        make_apk(self.path("apks", "base.apk"), BASE_MEMBERS)
        make_apk(self.path("apks", "split_config.arm64_v8a.apk"), library_members())
        make_apk(self.path("apks", "split_config.xxhdpi.apk"), {"res/mipmap-xxhdpi/ic_launcher.png": b"x"})
        make_apk(self.path("apks", "split_config.de.apk"), {"resources.arsc": b"nothing taken"})
        write(self.path("game.xapk"), zip_bytes(dict(game_apks(), **{
            OBB_FOLDER + OBB_NAME: game_obb(1).file(), "manifest.json": b'{"version_code": 1}'})))
        cases = [  # --apks, the output, runs with -t (listings), runs with -x (extractions)
            ("apks", unpacking("base.apk", "split_config.arm64_v8a.apk", "split_config.de.apk",
                               "split_config.xxhdpi.apk") + NO_RADIO, 4, 3),
            # The bundle: one listing and two extractions (the APKs with the
            # manifest, then the OBB, which loses its folders); then two runs
            # for each of its two APKs.
            ("game.xapk", opening("game.xapk") + extracting(OBB_NAME, 1)
             + unpacking("base.apk", "split_config.arm64_v8a.apk"), 3, 4),
        ]
        for index, (apks, output, listings, extractions) in enumerate(cases):
            with self.subTest(apks):
                log = self.path("runs%d.log" % index)
                env = dict(os.environ, VMR_TAR_LOG=log)
                result = self.setup(apks=apks, dest="d%d" % index, env=env, program=program)
                self.assertTrue(result.stdout.startswith(BANNER + output), result.stdout)
                self.assertEqual(result.status, 0, result.stdout)
                runs = read(log).decode().splitlines()
                counts = (sum(r.startswith("-t") for r in runs), sum(r.startswith("-x") for r in runs))
                self.assertEqual(counts, (listings, extractions), runs)
                self.assertEqual(len(runs), listings + extractions, runs)

    def test_missing_main_pack(self):
        make_apk(self.path("apks", "game.apk"), dict(library_members(), **{"assets/other.bin": b"x"}))
        result = self.setup()
        self.assertOutcome(result, 1, BANNER + unpacking("game.apk") + error(NO_DATA_MAIN))

    def test_members_that_try_to_leave_the_unpack_directory(self):
        path = self.path("apks", "evil.apk")
        make_apk(path, dict(library_members(), **{"assets/data_main.wad": b"m"}))
        with zipfile.ZipFile(path, "a") as z:
            z.writestr("../../../escaped.txt", b"x")
            z.writestr("assets/../../../../escaped2.txt", b"x")
            z.writestr("/" + self.path("escaped3.txt").lstrip("/"), b"x")
        self.setup()
        everything = listing(self.tmp)
        self.assertEqual([n for n in everything if "escaped" in n], [])
        # One level further up is shared with everything else on the machine:
        # only the names these members would land as count there.
        parent = os.path.dirname(self.tmp)
        self.assertEqual([n for n in ("escaped.txt", "escaped2.txt", "escaped3.txt")
                          if os.path.lexists(os.path.join(parent, n))], [])

    def test_text_that_cannot_go_into_a_command_line_is_never_run(self):
        refused = "cannot pass %s%s%s to a command: it holds a double quote or a percent sign"
        cases = [  # APK folder, APK name, the stop's message
            ("apks", 'we"ird.apk', refused % ("apks", SEP, 'we"ird.apk')),
        ]
        if TARGET != "wine":
            cases.append(('q"dir', "game.apk", refused % ('q"dir', SEP, "game.apk")))
        if TARGET == "wine":
            # The Windows command interpreter expands percent signs even
            # inside quotes (the POSIX build's interpreter does not).
            cases += [("apks2", "we%ird.apk", refused % ("apks2", SEP, "we%ird.apk")),
                      ("p%dir", "game.apk", refused % ("p%dir", SEP, "game.apk"))]
        for index, (apk_dir, apk_name, message) in enumerate(cases):
            with self.subTest(apk_dir=apk_dir, apk_name=apk_name):
                make_apk(self.path(apk_dir, apk_name), library_members())
                dest = "d%d" % index
                result = self.setup(apks=apk_dir, dest=dest)
                self.assertOutcome(result, 1, BANNER + error(message))
                self.assertFalse(os.path.exists(self.path(dest, "lib")))
        if TARGET == "wine":
            # Windows allows no double quote in a name: a usage error.
            result = self.setup(apks='q"dir', dest="dq")
            self.assertOutcome(result, 2, 'vmr-data: the name after --apks holds a double quote ("), which no '
                                          'Windows name can hold\n' + LONG_USAGE)
            self.assertFalse(os.path.exists(self.path("dq")))

if __name__ == "__main__":
    unittest.main()
