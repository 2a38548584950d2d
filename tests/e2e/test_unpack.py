"""What may come out of a package or bundle, through the program and the
real archive tool: only whole regular files and directories under names the
platform can create, from archives the tool reads to their end. Every case
that stops must leave an earlier setup byte for byte as it was, and may not
hang, whatever stands in the archive or at an input's path.

The tool reads tar files as well as zip files, so tar files named .apk or
.xapk carry FIFOs and devices; device nodes come out only for root, so
those cases run only when the test runs as root (and say so otherwise).

This file owns the damage to an archive's records and names and the
members that are no plain files: the damaged copies of game_copy made from
whole members (flipped names, flags and modes, unreadable listing lines,
names alike, tar entries of every type, encryption, cut bundles).
"""

import os
import re
import stat
import struct
import tarfile
import unittest
import zipfile

from game_copy import (LIBRARIES, OBB_FOLDER, OBB_NAME, Mode, base_members, encrypted_zip, flip_name_byte, game_apks,
                       game_obb, library_members, make_apk, noise, owned_by_nine_words, tar_bytes,
                       utf8_flag_in_local_header, with_mode_bits_flipped, zip_bytes, zip_with_names_alike)
from harness import (BANNER, COPIES_LACK_LIBRARIES, DAMAGED, DROPS_RIGHTS, LOCK_FILE, NO_LIBRARIES, NO_RADIO, PROGRAM,
                     TARGET, Link, ProgramTest, done, error, extracting, listing, on_console, opening, read,
                     run_on_terminal, unpacking, write)

SPLIT = "split_config.arm64_v8a.apk"
NO_TAR_PROGRAM = os.environ.get("VMR_PROGRAM_NO_TAR", "")
MISSING_TAR = ("C:\\no-such-folder\\tar.exe (it comes with Windows 10 version 1803 or later)" if TARGET == "wine"
               else "/no-such-folder/bsdtar (install the package libarchive-tools)")
CASE_PAIR = "could not unpack %s: the file is damaged (it holds %s and %s, one name on this destination)"
UNUSABLE = "cannot install %s in %s: the name is too long for this destination or not allowed on this system"
AS_ROOT = os.geteuid() == 0
NOT_ROOT = "device nodes come out of an archive only for root; this case runs natively as root"
# Every run here must end by itself well within this.
HANG_LIMIT = 120


def with_zip64_end(members):
    """Zip bytes as Python's zipfile writes a zip of 65,537 members or more:
    a zip64 end record and its locator, and an end record whose counts are
    0xFFFF while its directory size and offset are the real ones."""
    limit = zipfile.ZIP_FILECOUNT_LIMIT
    zipfile.ZIP_FILECOUNT_LIMIT = 1
    try:
        data = bytearray(zip_bytes(members))
    finally:
        zipfile.ZIP_FILECOUNT_LIMIT = limit
    end = bytes(data).rindex(b"PK\x05\x06")
    struct.pack_into("<HH", data, end + 8, 0xFFFF, 0xFFFF)
    return bytes(data)


def unix_zip(members):
    """Zip bytes whose members carry a Unix mode (regular files, 0644)."""
    return zip_bytes({name: Mode(data, stat.S_IFREG | 0o644) for name, data in members.items()})


# What a download saved with the server's reply header holds in front of the
# file.
REPLY_HEADER = b"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.android.package-archive\r\n\r\n"


def installed(dest):
    """The destination's entries with their bytes, without its work
    directory, which is never read, and the run's lock file."""
    entries = []
    for name in sorted(os.listdir(dest)) if os.path.isdir(dest) else []:
        path = os.path.join(dest, name)
        if name in (".setup-temp", LOCK_FILE):
            continue
        if os.path.isdir(path) and not os.path.islink(path):
            entries += [name + "/"] + [name + "/" + e for e in listing(path, with_content=True)]
        else:
            entries.append("%s=%s" % (name, read(path).decode("latin-1")))
    return sorted(entries)


def special_entries(root):
    """The entries below root that are neither a regular file nor a
    directory (a link, FIFO, socket or device), found without opening any."""
    found = []
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            mode = os.lstat(path).st_mode
            if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
                found.append(os.path.relpath(path, root))
    return sorted(found)


class Unpacking(ProgramTest):
    def earlier_setup(self, dest):
        """A finished setup in dest from good APKs; returns its listing."""
        make_apk(self.path("good-" + dest, "base.apk"), base_members())
        make_apk(self.path("good-" + dest, SPLIT), library_members())
        result = self.setup(apks="good-" + dest, dest=dest, timeout=HANG_LIMIT)
        self.assertEqual(result.status, 0, result.stdout)
        return installed(self.path(dest))

    def assertUnchanged(self, dest, before):
        # The work directory may hold a FIFO, which must not be read.
        self.assertEqual(installed(self.path(dest)), before)

    def test_damaged_or_hostile_packages_stop_and_leave_the_earlier_setup(self):
        good_base = unix_zip(base_members())
        good_split = unix_zip(library_members())
        local_header_damaged = bytearray(good_base)
        local_header_damaged[6] ^= 0xFF  # the first member's flags
        cases = [  # label, base.apk's bytes, the split's bytes, the APK that stops, why not here
            ("an empty base.apk", b"", good_split, "base.apk", None),
            ("an error page saved as base.apk", b"<html><body>404 Not Found</body></html>\n", good_split,
             "base.apk", None),
            ("the first local header damaged", bytes(local_header_damaged), good_split, "base.apk", None),
            ("a name damaged in the local header", flip_name_byte(good_base, "assets/data_main.wad", "local"),
             good_split, "base.apk", None),
            ("a name damaged in the central directory",
             flip_name_byte(good_base, "assets/data_main.wad", "central"), good_split, "base.apk", None),
            # A download saved with the server's reply in front: the archive
            # tool reads the zip behind it all the same.
            ("a reply header in front, a name damaged in the local header",
             REPLY_HEADER + flip_name_byte(good_base, "assets/data_main.wad", "local"), good_split, "base.apk", None),
            ("a reply header in front, a name damaged in the central directory",
             REPLY_HEADER + flip_name_byte(good_base, "assets/data_main.wad", "central"), good_split, "base.apk",
             None),
            # Bit 12 makes a FIFO's type of a regular file, bit 14 a socket's.
            ("the main pack's type flipped to a FIFO",
             with_mode_bits_flipped(good_base, "assets/data_main.wad", 12), good_split, "base.apk", None),
            ("the game library's type flipped to a socket",
             good_base, with_mode_bits_flipped(good_split, "lib/arm64-v8a/libGame.so", 14), SPLIT, None),
            ("a directory at the game library's name", good_base,
             zip_bytes(dict(library_members(LIBRARIES[1:]), **{"lib/arm64-v8a/libGame.so/placeholder": b"x"})),
             SPLIT, None),
            ("an empty directory at the game library's name", good_base,
             zip_bytes(dict(library_members(LIBRARIES[1:]), **{"lib/arm64-v8a/libGame.so/": b""})), SPLIT, None),
            # The later member comes out; the earlier one's size is not what
            # came out, and the later one's check must not clear that.
            ("the main pack twice, of two sizes (tar)",
             tar_bytes(list(base_members().items()) + [("assets/data_main.wad", noise(200, 6))]), good_split,
             "base.apk", None),
            ("a directory that comes out as a file",
             zip_bytes([("assets/d/", b"")] + list(base_members().items()) + [("assets/d", b"a file")]), good_split,
             "base.apk", None),
            ("a symbolic link in the assets", zip_bytes(dict(base_members(), **{"assets/link": Link("/etc")})),
             good_split, "base.apk", None),
            ("an encrypted main pack", encrypted_zip("assets/data_main.wad", noise(3000, 4)), good_split,
             "base.apk", None),
            ("a FIFO at the music archive's name (tar)",
             tar_bytes(dict(base_members(), **{"assets/data_music.wad": (tarfile.FIFOTYPE, 0o644)})), good_split,
             "base.apk", None),
            ("a FIFO as the main pack (tar)",
             tar_bytes(dict(base_members(), **{"assets/data_main.wad": (tarfile.FIFOTYPE, 0o644)})), good_split,
             "base.apk", None),
            ("a hard link in the assets (tar)",
             tar_bytes(dict(base_members(), **{"assets/again.wad": (tarfile.LNKTYPE, 0o644)})), good_split,
             "base.apk", None),
            ("a link whose owner's name is nine words (tar)",
             owned_by_nine_words(tar_bytes([("META-INF/link", (tarfile.SYMTYPE, 0o777))]
                                           + list(base_members().items()))),
             good_split, "base.apk", None),
            ("the UTF-8 name flag set in the local header alone", utf8_flag_in_local_header(good_base), good_split,
             "base.apk", None),
            ("a character device in the assets (tar)",
             tar_bytes(dict(base_members(), **{"assets/mem": (tarfile.CHRTYPE, 0o666)})), good_split, "base.apk",
             None if AS_ROOT else NOT_ROOT),
            ("a block device as a library (tar)",
             tar_bytes(dict(library_members(LIBRARIES[:2]), **{"lib/arm64-v8a/" + LIBRARIES[2]:
                                                                (tarfile.BLKTYPE, 0o666)})),
             good_split, "base.apk", None if AS_ROOT else NOT_ROOT),
        ]
        for index, (label, base, split, stopper, not_here) in enumerate(cases):
            with self.subTest(label):
                if not_here:
                    self.skipTest(not_here)
                apks, dest = "apks%d" % index, "d%d" % index
                before = self.earlier_setup(dest)
                write(self.path(apks, "base.apk"), base)
                write(self.path(apks, SPLIT), split)
                result = self.setup(apks=apks, dest=dest, timeout=HANG_LIMIT)
                unpacked = ["base.apk"] if stopper == "base.apk" else ["base.apk", SPLIT]
                self.assertOutcome(result, 1, BANNER + unpacking(*unpacked) + error(DAMAGED % stopper))
                self.assertUnchanged(dest, before)
                self.assertEqual(special_entries(self.path(dest, ".setup-temp")), [])
        whole = [  # label, base.apk's bytes
            # Undamaged, the zip behind the reply header sets up.
            ("behind a reply header", REPLY_HEADER + good_base),
            # A tar file is no zip, whatever its last member holds: here a
            # zip whose two records of a name disagree.
            ("a tar whose last member is a zip", tar_bytes(dict(base_members(), **{
                "assets/inner.zip": flip_name_byte(good_split, "lib/arm64-v8a/libGame.so", "local")}))),
            ("an end record with the counts at 0xFFFF", with_zip64_end(base_members())),
        ]
        for index, (label, base) in enumerate(whole):
            with self.subTest(label):
                apks, dest = "whole-apks%d" % index, "whole%d" % index
                write(self.path(apks, "base.apk"), base)
                write(self.path(apks, SPLIT), good_split)
                result = self.setup(apks=apks, dest=dest, timeout=HANG_LIMIT)
                self.assertOutcome(result, 0, BANNER + unpacking("base.apk", SPLIT) + NO_RADIO + done(self.path(dest)))

    def test_installed_files_get_ordinary_permissions(self):
        members = dict(base_members())
        members["assets/data_main.wad"] = (tarfile.REGTYPE, 0o6777, noise(20000, 1))
        members["assets/locked.bin"] = (tarfile.REGTYPE, 0o000, b"locked")
        members["assets/read-only.bin"] = (tarfile.REGTYPE, 0o444, b"read-only")
        members["assets/closed/"] = (tarfile.DIRTYPE, 0o311)
        members["assets/closed/inside.bin"] = (tarfile.REGTYPE, 0o644, b"inside")
        libraries = {name: (tarfile.REGTYPE, 0o4755, data) for name, data in library_members().items()}
        write(self.path("apks", "base.apk"), tar_bytes(members))
        write(self.path("apks", SPLIT), tar_bytes(libraries))
        # Permissions bind an ordinary user only: as root the run is made
        # once more as one.
        for dest in ["d"] + (["d-user"] if DROPS_RIGHTS else []):
            with self.subTest(dest=dest):
                user = self.as_ordinary_user() if dest == "d-user" else {}
                result = self.setup(dest=dest, timeout=HANG_LIMIT, **user)
                self.assertOutcome(result, 0, BANNER + unpacking("base.apk", SPLIT) + NO_RADIO + done(self.path(dest)))
                self.assertEqual(read(self.path(dest, "assets", "closed", "inside.bin")), b"inside")
                for path in [p for p in listing(self.path(dest)) if not p.startswith(".setup-temp")]:
                    mode = stat.S_IMODE(os.lstat(self.path(dest, path)).st_mode)
                    self.assertEqual(mode & 0o7000, 0, path + ": setuid, setgid or sticky")
                    if TARGET == "native":
                        self.assertEqual(mode, 0o755 if path.endswith("/") else 0o644, path)
                    else:
                        # Wine shows a file's read-only attribute as no write right.
                        self.assertTrue(mode & stat.S_IWUSR, path + ": read-only")

    def test_names_the_destination_cannot_keep_apart_stop(self):
        main = base_members()["assets/data_main.wad"]
        folds = TARGET == "wine"  # Windows always folds case; the native test's disk does not
        cases = [  # label, base.apk's bytes, the message or None for a finished setup
            ("the main pack twice, the second all zeros",
             zip_with_names_alike(base_members(), [("assets/data_main.wad", bytes(len(main)))]),
             DAMAGED % "base.apk"),
            ("an icon twice, of other sizes",
             zip_with_names_alike(base_members(), [("res/mipmap-hdpi/ic_launcher.png", b"x")]),
             DAMAGED % "base.apk"),
            ("a member the stage never takes, twice",
             zip_with_names_alike(base_members(), [("AndroidManifest.xml", b"<other/>")]),
             DAMAGED % "base.apk"),
            ("two assets differing only in case",
             zip_with_names_alike(base_members(), [("assets/en.txt", b"small"), ("assets/EN.txt", b"CAPITAL")]),
             CASE_PAIR % ("base.apk", "assets/EN.txt", "assets/en.txt") if folds else None),
            ("folders differing only in case, files apart",
             zip_with_names_alike(base_members(), [("assets/Sub/other.bin", b"o")]), None),
        ]
        for index, (label, base, message) in enumerate(cases):
            with self.subTest(label):
                apks, dest = "apks%d" % index, "d%d" % index
                before = self.earlier_setup(dest)
                write(self.path(apks, "base.apk"), base)
                write(self.path(apks, SPLIT), zip_bytes(library_members()))
                result = self.setup(apks=apks, dest=dest, timeout=HANG_LIMIT)
                if message:
                    self.assertOutcome(result, 1, BANNER + unpacking("base.apk") + error(message))
                    self.assertUnchanged(dest, before)
                else:
                    self.assertOutcome(result, 0, BANNER + unpacking("base.apk", SPLIT) + NO_RADIO
                                       + done(self.path(dest)))
        if not folds:
            # Both files of the case pair came out.
            self.assertEqual([read(self.path("d3", "assets", n)) for n in ("EN.txt", "en.txt")],
                             [b"CAPITAL", b"small"])
        # A bundle with an APK twice.
        apks = game_apks()
        write(self.path("twice.xapk"), zip_with_names_alike(apks, [(SPLIT, apks[SPLIT])]))
        result = self.setup(apks="twice.xapk", dest="d-bundle", timeout=HANG_LIMIT)
        self.assertOutcome(result, 1, BANNER + opening("twice.xapk") + error(DAMAGED % "twice.xapk"))

    def test_unusable_names_stop_before_anything_comes_out(self):
        # The work directory's path is longer than the destination's, so a
        # name can fit the one and not the other.
        long_name = "assets/" + "n" * 240
        cases = [  # label, member name, why not here
            ("a name too long for the work directory", long_name, None),
            ("a parent level", "assets/../x.bin", None),
            # The tool writes it out where the main pack goes.
            ("the main pack again, after a leading / and with //", "/assets//data_main.wad", None),
            ("a reserved device name in lower case", "assets/con",
             None if TARGET == "wine" else "POSIX can create con"),
            ("a reserved device name", "assets/CON", None if TARGET == "wine" else "POSIX can create CON"),
            ("a trailing dot", "assets/sub/levels.", None if TARGET == "wine" else "POSIX can create it"),
            ("a colon", "res/mipmap-hdpi:x/ic_launcher.png", None if TARGET == "wine" else "POSIX can create it"),
            # Named as the listing gives it, not as the tool writes it out.
            ("a leading ./", "./assets/evil.bin", None),
        ]
        for index, (label, name, not_here) in enumerate(cases):
            with self.subTest(label):
                if not_here:
                    self.skipTest(not_here)
                apks, dest = "apks%d" % index, "d%d" % index
                before = self.earlier_setup(dest)
                make_apk(self.path(apks, "base.apk"), dict(base_members(), **{name: b"x"}))
                make_apk(self.path(apks, SPLIT), library_members())
                result = self.setup(apks=apks, dest=dest, timeout=HANG_LIMIT)
                self.assertOutcome(result, 1, BANNER + unpacking("base.apk") + error(UNUSABLE % (name, "base.apk")))
                self.assertUnchanged(dest, before)
                self.assertEqual(listing(self.path(dest, ".setup-temp", "unpacked")), [])
                # The same destination from good APKs again.
                again = self.setup(apks="good-" + dest, dest=dest, timeout=HANG_LIMIT)
                self.assertOutcome(again, 0, BANNER + unpacking("base.apk", SPLIT) + NO_RADIO + done(self.path(dest)))
        # A member that is not used, whose listing line is too long to read
        # whole: named by as much of its name as the line gives.
        make_apk(self.path("long", "base.apk"), dict(base_members(), **{"other/" + "n" * 5000: b"x"}))
        make_apk(self.path("long", SPLIT), library_members())
        result = self.setup(apks="long", dest="long-dest", timeout=HANG_LIMIT)
        self.assertEqual(result.status, 1, result.stdout)
        before, after = (UNUSABLE % ("NAME", "base.apk")).split("NAME")
        start = BANNER + unpacking("base.apk") + "\nERROR: " + before + "other/"
        self.assertRegex(result.stdout, "^" + re.escape(start) + "n{3000,}" + re.escape(after) + "\n$")
        self.assertEqual(installed(self.path("long-dest")), [])

    def test_inputs_that_are_no_regular_files_never_hang_the_run(self):
        os.mkfifo(self.path("fifo.xapk"))
        make_apk(self.path("apks", "base.apk"), base_members())
        os.mkfifo(self.path("apks", SPLIT))
        apk_fifo = tar_bytes(dict(game_apks(), **{SPLIT: (tarfile.FIFOTYPE, 0o644)}))
        obb_fifo = tar_bytes(dict(game_apks(), **{OBB_FOLDER + OBB_NAME: (tarfile.FIFOTYPE, 0o644)}))
        write(self.path("apk-fifo.xapk"), apk_fifo)
        write(self.path("obb-fifo.xapk"), obb_fifo)
        cases = [  # --apks, the output after the banner
            ("fifo.xapk", error("no .apk files in fifo.xapk")),
            ("apks", unpacking("base.apk", SPLIT) + error(DAMAGED % SPLIT)),
            ("apk-fifo.xapk", opening("apk-fifo.xapk") + error(DAMAGED % "apk-fifo.xapk")),
            ("obb-fifo.xapk", opening("obb-fifo.xapk") + error(DAMAGED % "obb-fifo.xapk")),
        ]
        for index, (apks, output) in enumerate(cases):
            with self.subTest(apks):
                dest = "d%d" % index
                result = self.setup(apks=apks, dest=dest, timeout=HANG_LIMIT)
                self.assertOutcome(result, 1, BANNER + output)
                self.assertEqual(installed(self.path(dest)), [])

    @unittest.skipIf(TARGET == "wine", "the Windows build takes its console from Wine, which starts the archive "
                                       "tool without the terminal; the pseudo-terminal case runs natively")
    def test_an_encrypted_member_on_a_terminal_asks_nothing(self):
        for name, data in game_apks().items():
            write(self.path("apks", name), data)
        write(self.path("apks", "split_config.secret.apk"), encrypted_zip("assets/secret.bin", noise(500, 5)))
        # A bundle whose one APK is encrypted.
        write(self.path("locked.xapk"), encrypted_zip(SPLIT, game_apks()[SPLIT]))
        cases = [  # --apks, the output after the banner
            # On a terminal the line breaks before the word that would
            # pass column 79.
            ("apks", unpacking("base.apk", "split_config.arm64_v8a.apk", "split_config.secret.apk")
             + on_console(error(DAMAGED % "split_config.secret.apk"))),
            ("locked.xapk", error("no .apk files in locked.xapk")),
        ]
        for index, (apks, output) in enumerate(cases):
            with self.subTest(apks):
                status, text = self.run_on_terminal(["--dest", "d%d" % index, "--apks", apks, "--no-pause"])
                self.assertEqual(text, BANNER + output)
                self.assertEqual(status, 1)

    def run_on_terminal(self, args):
        """Runs the program with a pseudo-terminal as its controlling
        terminal and standard handles; returns its status and output."""
        status, out = run_on_terminal([PROGRAM] + args, self.tmp, timeout=HANG_LIMIT, controlling=True)
        self.assertIsNotNone(status, "the program hangs; its output: %r" % out)
        return status, out.decode("latin-1").replace("\r\n", "\n")

    def test_a_missing_archive_tool_is_named(self):
        if not NO_TAR_PROGRAM:
            self.fail("VMR_PROGRAM_NO_TAR is not set")
        make_apk(self.path("apks", "base.apk"), base_members())
        write(self.path("game.xapk"), zip_bytes(game_apks()))
        for index, apks in enumerate(("apks", "game.xapk")):
            with self.subTest(apks):
                result = self.setup(apks=apks, dest="d%d" % index, program=NO_TAR_PROGRAM, timeout=HANG_LIMIT)
                self.assertOutcome(result, 1, BANNER + error("the archive tool is missing: " + MISSING_TAR))
        # The real tool at its path: the libraries message for a set without them.
        result = self.setup(dest="d2", timeout=HANG_LIMIT)
        self.assertOutcome(result, 1, BANNER + unpacking("base.apk") + error(COPIES_LACK_LIBRARIES))

    def test_a_bundle_cut_short_is_damaged(self):
        obb = game_obb(1).file()
        good = zip_bytes(dict(game_apks(), **{OBB_FOLDER + OBB_NAME: obb}), zipfile.ZIP_STORED)
        directory = good.rindex(b"PK\x01\x02", 0, good.index(b"PK\x05\x06"))
        first_directory = good.index(b"PK\x01\x02")
        offsets = {  # where the download ended
            "inside the first header": 10,
            "after the first header": 40,
            "inside the first APK": good.index(b"base.apk") + 500,
            "inside the second APK": good.index(b"split_config") + 400,
            "inside the OBB": good.index(obb) + len(obb) // 2,
            "at the central directory": first_directory,
            "inside the central directory": directory + 10,
        }
        for index, (label, offset) in enumerate(offsets.items()):
            with self.subTest(label):
                name, dest = "cut%d.xapk" % index, "d%d" % index
                write(self.path(name), good[:offset])
                before = self.earlier_setup(dest)
                result = self.setup(apks=name, dest=dest, timeout=HANG_LIMIT)
                self.assertOutcome(result, 1, BANNER + error(DAMAGED % name))
                self.assertUnchanged(dest, before)
        # Whole, the same bundle sets up.
        write(self.path("whole.xapk"), good)
        result = self.setup(apks="whole.xapk", dest="whole", timeout=HANG_LIMIT)
        self.assertEqual(result.status, 0, result.stdout)
        self.assertTrue(result.stdout.startswith(BANNER + opening("whole.xapk") + extracting(OBB_NAME, 1)),
                        result.stdout)


if __name__ == "__main__":
    unittest.main()
