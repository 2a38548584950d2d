"""Folder and file names outside any one code page (Zoë, Игра, 游戏): the
destination, the APK folder, the OBB file and the program's own folder.

Every run must complete, every file must land under the exact name (looked
at on the Linux side, where Wine keeps names as UTF-8), and the output must
name the destination in UTF-8. The Windows build gets these names only
through its UTF-8 manifest: without it they arrive as "?" before main. Its
phone run takes the bridge tool beside the program (the fake phone, with the
same manifest), so the program's own path and every command line carry the
names too. The terminal run looks at what a console shows, which differs
from the bytes a pipe gets.

Environment (set by CTest): as for every end-to-end file, and FAKE_ADB, the
stand-in phone.
"""

import os
import re
import shutil
import unittest

import harness
from game_copy import GAME, LIBRARIES, Archive, Entry, expected_music, library_members, main_pack, make_apk, track
from harness import (BANNER, CONNECTED, EXE, INSTALLED_GAME, NO_RADIO, ProgramTest, done, listing, program_path,
                     radio_lines, read, unpacking, write)

FAKE_ADB = os.environ.get("FAKE_ADB", "")
NAMES = ("Zoë", "Игра", "游戏")
ALL_NAMES = " ".join(NAMES)
OBB_NAME = "main.5.%s.obb" % GAME
# Tracks 1 and 3 are missing from the main pack and go into the music archive.
OBB = Archive([Entry(1, track(b"ID3", 40, 1)), Entry(2, track(b"ID3", 30, 2)), Entry(3, track(b"\xff\xfb", 50, 3))])
MAIN_IDS = {2}


def utf8(result):
    """The result with its output read as UTF-8 (run_program reads bytes as
    Latin-1)."""
    return harness.Result(result.status, result.stdout.encode("latin-1").decode("utf-8"),
                          result.stderr.encode("latin-1").decode("utf-8"))


# The destination after a setup with radio tracks.
INSTALLED = sorted(["assets/", "assets/data_main.wad", "assets/data_music.wad", "lib/"]
                   + ["lib/" + n for n in LIBRARIES])


def on_terminal(command, cwd, env, timeout=120):
    """Runs command with a terminal as its standard input, output and error
    (under Wine: a console) and returns everything the terminal got, decoded
    as UTF-8, with the terminal's control sequences and carriage returns
    removed."""
    _, out = harness.run_on_terminal(command, cwd, env, timeout)
    text = out.decode("utf-8", "replace")
    text = re.sub(r"\x1b\][^\x07\x1b]*(\x07|\x1b\\)", "", text)  # window titles
    # Wine's console moves the cursor forward in place of writing blanks.
    text = re.sub(r"\x1b\[([0-9]*)C", lambda m: " " * int(m.group(1) or 1), text)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
    return text.replace("\r", "")


class NamesTest(ProgramTest):
    def install_program(self, folder):
        """A copy of the program in folder; returns its path."""
        os.makedirs(folder, exist_ok=True)
        target = os.path.join(folder, "vmr-data" + EXE)
        shutil.copy2(harness.PROGRAM, target)
        return target

    def game_copy(self, apks, obb):
        """An APK folder with the game's APK and an OBB file with two missing
        radio tracks."""
        members = dict(library_members())
        members["assets/data_main.wad"] = main_pack(MAIN_IDS).file()
        make_apk(os.path.join(apks, "base.apk"), members)
        write(obb, OBB.file())

    def assertInstalled(self, dest):
        self.assertEqual(listing(dest), INSTALLED)
        with open(os.path.join(dest, "assets", "data_music.wad"), "rb") as fh:
            self.assertEqual(fh.read(), expected_music(OBB, MAIN_IDS)[0])

    def test_setup_from_folders_with_such_names(self):
        for name in NAMES:
            with self.subTest(name):
                program = self.install_program(self.path("prog " + name))
                apks = self.path(name + " apks")
                obb = self.path("obb " + name, name + ".obb")
                dest = self.path("dest " + name, name)  # two new levels
                self.game_copy(apks, obb)
                result = harness.run_program(
                    ["--dest", program_path(dest), "--apks", program_path(apks), "--obb", program_path(obb),
                     "--no-pause"], self.tmp, program=program)
                self.assertOutcome(utf8(result), 0, BANNER + unpacking("base.apk") + radio_lines(2)
                                   + done(dest))
                self.assertIn(done(dest).encode("utf-8"), result.stdout.encode("latin-1"))
                self.assertInstalled(dest)
                self.assertEqual(os.listdir(os.path.dirname(dest)), [name])

    @unittest.skipIf(harness.TARGET == "wine", "a Windows program has no POSIX locale; under Wine these variables "
                     "reach only the stand-in tar.exe's Linux archive tool, which follows them")
    def test_member_names_outside_ascii_in_any_locale(self):
        # The archive tool converts names by its locale's character type;
        # the program gives it a UTF-8 one whatever the player's is.
        members = dict(library_members())
        members["assets/data_main.wad"] = b"main pack"
        for name in NAMES:
            members["assets/%s/%s.txt" % (name, name)] = name.encode("utf-8")
        make_apk(self.path("apks", "base.apk"), members)
        unset = {"LANG": None, "LC_ALL": None, "LC_CTYPE": None, "LANGUAGE": None}
        locales = [  # label, the locale settings
            ("LANG unset", unset),
            ("LANG=C", dict(unset, LANG="C")),
            ("LC_ALL=C", dict(unset, LANG="C.UTF-8", LC_ALL="C")),
            ("LC_ALL=POSIX", dict(unset, LC_ALL="POSIX")),
            ("a locale the system lacks", dict(unset, LANG="xx_XX.ISO-8859-1")),
        ]
        for index, (label, env) in enumerate(locales):
            with self.subTest(label):
                dest = "d%d" % index
                result = self.setup(dest=dest, env=env)
                self.assertOutcome(result, 0, BANNER + unpacking("base.apk") + NO_RADIO + done(self.path(dest)))
                for name in NAMES:
                    self.assertEqual(read(self.path(dest, "assets", name, name + ".txt")), name.encode("utf-8"))

    def test_setup_from_the_phone_with_the_program_in_such_a_folder(self):
        if not FAKE_ADB:
            self.fail("FAKE_ADB is not set")
        prog = self.path("prog " + ALL_NAMES)
        program = self.install_program(prog)
        beside = os.path.join(prog, "platform-tools", "adb" + EXE)
        os.makedirs(os.path.dirname(beside))
        shutil.copy2(FAKE_ADB, beside)
        phone = self.path("phone")
        self.game_copy(os.path.join(phone, "data", "app", "x"),
                       os.path.join(phone, "sdcard", "Android", "obb", GAME, OBB_NAME))
        scenario = self.path("scenario.txt")
        # The fake decodes backslash escapes: a Windows path's backslashes
        # stand doubled.
        write(scenario, "phone %s\npoll device\ndumpsys     versionName=2.1.0\npm package:/data/app/x/base.apk\n"
              % program_path(phone).replace("\\", "\\\\"))
        dest = self.path("dest " + ALL_NAMES)
        env = {"FAKE_ADB_SCENARIO": program_path(scenario)}
        env.update(harness.search_path_env())
        result = harness.run_program(["--dest", program_path(dest), "--no-pause"], self.tmp, env=env,
                                     program=program, timeout=120)

        def pulled(remote, local):
            return "%s: 1 file pulled, 0 skipped. 1.0 MB/s (%d bytes in 0.001s)\n" % (
                remote, os.path.getsize(os.path.join(phone, local)))
        obb_remote = "/sdcard/Android/obb/%s/%s" % (GAME, OBB_NAME)
        self.assertOutcome(utf8(result), 0, BANNER + CONNECTED + INSTALLED_GAME
                           + "Copying base.apk ...\n" + pulled("/data/app/x/base.apk", "data/app/x/base.apk")
                           + "Copying %s (radio) ...\n" % OBB_NAME + pulled(obb_remote, obb_remote[1:])
                           + unpacking("base.apk") + radio_lines(2) + done(dest))
        self.assertInstalled(dest)
        with open(scenario + ".programs", encoding="utf-8") as fh:
            self.assertEqual(set(fh.read().splitlines()), {program_path(beside)})

    def test_a_console_shows_the_destination_by_its_name(self):
        apks = self.path("apks")
        obb = self.path("main.obb")
        # Relative: the closing line names it by its absolute path.
        dest = "dest " + ALL_NAMES
        self.game_copy(apks, obb)
        command = [harness.PROGRAM, "--dest", dest, "--apks", "apks", "--obb", "main.obb", "--no-pause"]
        env = dict(os.environ)
        if harness.TARGET == "wine":
            command = harness.WINE_COMMAND + command
            env.setdefault("WINEDEBUG", "-all")
        shown = on_terminal(command, self.tmp, env)
        # The closing line names the absolute path, which may outgrow the
        # console's width: the program then breaks it at a blank, and Wine's
        # console at its edge. Without the breaks the text is the same.
        self.assertTrue("".join(shown.split()).endswith("".join(done(self.path(dest)).split())), shown)
        self.assertInstalled(self.path(dest))


if __name__ == "__main__":
    unittest.main()
