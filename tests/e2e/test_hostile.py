"""Hostile input through the program: links inside the APKs and in the
destination, damaged APKs, a work directory that cannot be made. Nothing
outside the destination may change, nothing installed may be a link, and a
damaged APK must leave the destination as it was. This file owns the
damage to a member's data (a flipped byte, a cut inside a member: the
damaged copies of game_copy that act on a written file) and the links.

Under Wine some link cases do not run, each with its reason: Wine 8 shows a
Linux link to a file as a plain file, and its MoveFileExA and DeleteFileA
then move or delete the file the link points to; links to directories it
shows as reparse points, as Windows does, and those cases run on both
builds.
"""

import os
import subprocess
import time
import unittest

from game_copy import (LIBRARIES, Archive, Entry, base_members, cut_in_member, expected_music, flip_in_member,
                       main_pack, make_apk, member_body, noise)
from harness import (BANNER, DAMAGED, NO_RADIO, PROMPT, SEP, TARGET, Link, ProgramTest, done, error, listing,
                     program_command, radio_lines, read, unpacking, winpath, without_work_dir, write)

FILE_LINK_UNDER_WINE = "Wine 8 shows a Linux file link as a plain file and moves or deletes its target"
DANGLING_LINK_UNDER_WINE = "Wine 8 shows nothing at a dangling Linux link, yet neither deletes it nor creates a file there"
DIRECTORY_LINK_UNDER_WINE = "Wine 8's RemoveDirectoryA acts on the directory a Linux link points to, not on the link"
OBB = "main.1.obb"
NO_FLUSH_PROGRAM = os.environ.get("VMR_PROGRAM_NO_FLUSH", "")


def split_members():
    return {"lib/arm64-v8a/" + name: noise(8000, 10 + i) for i, name in enumerate(LIBRARIES)}


def running_commands():
    """The command lines of the processes running now, arguments joined by
    blanks."""
    commands = []
    for entry in os.listdir("/proc"):
        try:
            with open(os.path.join("/proc", entry, "cmdline"), "rb") as fh:
                commands.append(fh.read().replace(b"\0", b" ").decode("latin-1"))
        except OSError:
            continue
    return commands


class HostileInput(ProgramTest):
    def setUp(self):
        super().setUp()
        self.victim = self.path("outside", "notes.txt")
        self.victim_dir = self.path("outside", "photos")
        write(self.victim, b"the user's notes")
        write(os.path.join(self.victim_dir, "holiday.jpg"), b"a photo")
        self.outside = listing(self.path("outside"), with_content=True)

    def assertOutsideUntouched(self):
        self.assertEqual(listing(self.path("outside"), with_content=True), self.outside)

    def test_link_members_stop_before_anything_is_installed(self):
        split = "split_config.arm64_v8a.apk"
        cases = [  # label, links in base.apk, links in the split, the APK that stops the run
            ("links to directories",
             {"assets/photos": Link(self.victim_dir), "assets/sub/more": Link(self.victim_dir)}, {}, "base.apk"),
            ("links to files",
             {"assets/notes.txt": Link(self.victim), "assets/data_music.wad.part": Link(self.victim),
              "assets/sub/gone": Link(self.path("nowhere"))}, {}, "base.apk"),
            ("a library is a link", {}, {"lib/arm64-v8a/libopenal.so": Link(self.victim)}, split),
            ("the game library is a link", {}, {"lib/arm64-v8a/libGame.so": Link(self.victim)}, split),
        ]
        for index, (label, base_links, split_links, stopper) in enumerate(cases):
            with self.subTest(label):
                if TARGET == "wine" and label != "links to directories":
                    self.skipTest(FILE_LINK_UNDER_WINE)
                apks, dest = "apks%d" % index, "d%d" % index
                make_apk(self.path(apks, "base.apk"), dict(base_members(), **base_links))
                make_apk(self.path(apks, split), dict(split_members(), **split_links))
                write(self.path(dest, "assets", "data_main.wad"), b"an earlier setup")
                before = listing(self.path(dest), with_content=True)
                result = self.setup(apks=apks, dest=dest, obb=OBB)
                unpacked = ["base.apk"] if stopper == "base.apk" else ["base.apk", split]
                self.assertOutcome(result, 1, BANNER + unpacking(*unpacked) + error(DAMAGED % stopper))
                self.assertEqual(without_work_dir(listing(self.path(dest), with_content=True)), before)
                self.assertOutsideUntouched()
                self.assertFalse(os.path.lexists(self.path("nowhere")))

    def test_whatever_stands_at_the_temporary_music_file_is_replaced(self):
        obb = Archive([Entry(9, b"ID3" + noise(500, 4))])
        write(self.path(OBB), obb.file())
        music = expected_music(obb, {1})[0]
        cases = [  # label, what is planted at data_music.wad.part, why not under Wine
            ("leftover file", lambda part: write(part, b"L" * 100000), None),
            ("link to a file", lambda part: os.symlink(self.victim, part), FILE_LINK_UNDER_WINE),
            ("dangling link", lambda part: os.symlink(self.path("nowhere"), part), DANGLING_LINK_UNDER_WINE),
            ("link to a directory", lambda part: os.symlink(self.victim_dir, part), DIRECTORY_LINK_UNDER_WINE),
        ]
        for index, (label, plant, not_under_wine) in enumerate(cases):
            with self.subTest(label):
                if TARGET == "wine" and not_under_wine:
                    self.skipTest(not_under_wine)
                apks, dest = "apks%d" % index, "d%d" % index
                make_apk(self.path(apks, "game.apk"), dict(base_members(), **split_members()))
                os.makedirs(self.path(dest, "assets"))
                plant(self.path(dest, "assets", "data_music.wad.part"))
                result = self.setup(apks=apks, dest=dest, obb=OBB)
                self.assertOutcome(result, 0, BANNER + unpacking("game.apk") + radio_lines(1) + done(self.path(dest)))
                self.assertEqual(listing(self.path(dest, "assets")),
                                 ["data_main.wad", "data_music.wad", "sub/", "sub/levels.bin"])
                self.assertEqual(read(self.path(dest, "assets", "data_music.wad")), music)
                self.assertOutsideUntouched()
                self.assertFalse(os.path.lexists(self.path("nowhere")))

    def test_a_damaged_apk_stops_before_anything_is_installed(self):
        split = "split_config.arm64_v8a.apk"
        many = {"assets/levels/level-%03d-of-a-long-campaign.bin" % i: noise(40, i) for i in range(300)}
        cases = [  # label, APK, member, damage, APKs unpacked up to the stop, more members of base.apk
            ("flipped byte in the main pack", "base.apk", "assets/data_main.wad", flip_in_member, ["base.apk"]),
            # The listing of the assets is longer than the program takes in.
            ("flipped byte in the main pack among many assets", "base.apk", "assets/data_main.wad", flip_in_member,
             ["base.apk"], many),
            ("cut off inside the main pack", "base.apk", "assets/data_main.wad", cut_in_member, ["base.apk"]),
            ("flipped byte in an icon", "base.apk", "res/mipmap-hdpi/ic_launcher.png", flip_in_member,
             ["base.apk"]),
            ("flipped byte in a library", split, "lib/arm64-v8a/libopenal.so", flip_in_member,
             ["base.apk", split]),
            # base.apk holds two of the three libraries: its extraction fails
            # for the absent one in any case, and must still catch the damage.
            ("flipped byte in a library of an incomplete set", "base.apk", "lib/arm64-v8a/libGame.so", flip_in_member,
             ["base.apk"]),
        ]
        for index, (label, apk, member, damage, unpacked, *more) in enumerate(cases):
            with self.subTest(label):
                apks, dest = "apks%d" % index, "d%d" % index
                base = dict(base_members(), **(more[0] if more else {}))
                make_apk(self.path(apks, "base.apk"), base)
                make_apk(self.path(apks, split), split_members())
                self.assertEqual(self.setup(apks=apks, dest=dest).status, 0)
                # An earlier setup that the damaged APK must not spoil.
                write(self.path(dest, "assets", "data_main.wad"), b"the good main pack of an earlier setup")
                before = listing(self.path(dest), with_content=True)
                # Only the damaged set's base.apk holds two of the libraries
                # too: undamaged, two APKs with one library are refused as two
                # copies, and the damage stops the run before that check.
                base.update({k: v for k, v in split_members().items() if not k.endswith("mpg123.so")})
                make_apk(self.path(apks, "base.apk"), base)
                damage(self.path(apks, apk), member)
                result = self.setup(apks=apks, dest=dest)
                self.assertOutcome(result, 1, BANNER + unpacking(*unpacked) + error(DAMAGED % apk))
                self.assertEqual(without_work_dir(listing(self.path(dest), with_content=True)), before)

    def test_a_damaged_apk_leaves_no_archive_tool_running_through_the_pause(self):
        # The next APK's listing starts while base.apk comes out; it is long
        # enough to fill its pipe and wait there. base.apk's damage stops
        # the run, and while the message waits for Enter no archive tool of
        # the run may still run. The APK folder's name is this test's own,
        # so that the tools of tests running beside it are told apart.
        apks = "apks-" + os.path.basename(self.tmp)
        make_apk(self.path(apks, "base.apk"), base_members())
        many = {"lib/arm64-v8a/unused/library-number-%04d-of-a-long-list.so" % i: b"x" for i in range(2000)}
        make_apk(self.path(apks, "split_config.arm64_v8a.apk"), dict(split_members(), **many))
        at, size = member_body(self.path(apks, "base.apk"), "assets/data_main.wad")
        data = bytearray(read(self.path(apks, "base.apk")))
        data[at + size // 2] ^= 0xFF
        write(self.path(apks, "base.apk"), bytes(data))
        proc = subprocess.Popen(program_command(["--dest", "d", "--apks", apks]), cwd=self.tmp,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        shown = b""
        while not shown.endswith(PROMPT.encode()):
            piece = proc.stdout.read1(4096)
            if not piece:
                break
            shown += piece
        # Under Wine the tar.exe stand-in writes nothing before its Linux
        # tool has read the whole APK, and meets the closed pipe only then:
        # what ends the tools may take a moment, but never the Enter.
        deadline = time.monotonic() + 60
        while True:
            running = [command for command in running_commands() if apks in command and "split_config" in command]
            if not running or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        out, _ = proc.communicate(b"\n", timeout=60)
        text = (shown + out).decode("latin-1")
        if TARGET == "wine":
            text = text.replace("\r\n", "\n")
        self.assertEqual(text, BANNER + unpacking("base.apk") + error(DAMAGED % "base.apk") + PROMPT)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(running, [])

    def test_a_zip_without_the_members_is_still_passed_over(self):
        # A split without assets, libraries or icons: its failed extractions
        # are not damage.
        make_apk(self.path("apks", "base.apk"), dict(base_members(), **split_members()))
        make_apk(self.path("apks", "split_config.de.apk"), {"resources.arsc": noise(3000, 7)})
        result = self.setup()
        self.assertOutcome(result, 0, BANNER + unpacking("base.apk", "split_config.de.apk") + NO_RADIO + done(self.path("d")))

    def test_a_flush_that_fails_never_ends_in_done(self):
        # A build of the program whose flushes answer as VMR_FAIL_FLUSH says
        # (tests/e2e/failing_flush_main.cpp).
        self.assertTrue(NO_FLUSH_PROGRAM, "VMR_PROGRAM_NO_FLUSH is not set")
        make_apk(self.path("apks", "game.apk"), dict(base_members(), **split_members()))
        disk = "cannot write the game data to the disk in %s: the disk is full or failing"
        cases = [  # what fails, the message
            ("held", "close the game and every program that uses files in %s, then run again"),
            # An extracted tree that is gone is no tree with nothing to move.
            ("vanish", "cannot move %s" + SEP.join(["", ".setup-temp", "unpacked", "assets"])),
            ("failed", disk),
            ("durable:", disk),  # the destination's own
            ("durable:" + SEP + "lib", disk),
            ("durable:" + SEP + "assets", disk),
            ("durable:" + SEP + "res", disk),
        ]
        if TARGET == "native":
            # Inside the flush of the file systems, not around it.
            cases.append(("syncfs", disk))
        for index, (mode, message) in enumerate(cases):
            with self.subTest(mode):
                dest = "d%d" % index
                # An older install, which a run that moved nothing would
                # leave standing.
                write(self.path(dest, "assets", "data_main.wad"), main_pack([1]).file())
                failing = mode + dest if mode == "durable:" else mode
                result = self.setup(dest=dest, env={"VMR_FAIL_FLUSH": failing}, program=NO_FLUSH_PROGRAM)
                self.assertEqual(result.status, 1, result.stdout)
                self.assertTrue(result.stdout.endswith(error(message % dest)), result.stdout)
        # Nothing failing, the same build goes through.
        result = self.setup(dest="whole", env={"VMR_FAIL_FLUSH": ""}, program=NO_FLUSH_PROGRAM)
        self.assertOutcome(result, 0, BANNER + unpacking("game.apk") + NO_RADIO + done(self.path("whole")))

    def test_a_work_directory_that_cannot_be_made_stops_before_any_stage(self):
        write(self.path("a-file"), b"a file")
        write(self.path("d", ".setup-temp"), b"a file named like the work directory")
        make_apk(self.path("apks", "game.apk"), dict(base_members(), **split_members()))
        cases = [  # label, destination, what cannot be made in it
            ("the destination is a file", "a-file", ".setup-lock"),
            ("the destination lies under a file", winpath("a-file", "sub"), ".setup-lock"),
            ("the work directory's name is a file", "d", ".setup-temp"),
        ]
        before = listing(self.tmp, with_content=True)
        for label, dest, made in cases:
            with self.subTest(label):
                result = self.setup(dest=dest)
                self.assertOutcome(result, 1, BANNER + error("cannot create %s%s%s" % (dest, SEP, made)))
                self.assertEqual(listing(self.tmp, with_content=True), before)


if __name__ == "__main__":
    unittest.main()
