"""The radio stage through the program: a destination whose main pack comes
from a real APK, an OBB written here, and the music archive the program
builds compared byte for byte with one computed here (game_copy.py).
"""

import os
import re
import stat
import unittest

from game_copy import (KEY_EVEN, KEY_ODD, Archive, Entry, first_difference, library_members, main_pack, make_apk,
                       music_archive, pattern, track)
from harness import (BANNER, MUSIC_KEPT, NO_RADIO, SEP, TARGET, UNSUPPORTED_OBB, ProgramTest,
                     done, error, listing, program_command, program_path, radio_lines, read, run_on_terminal,
                     terminal_shows, unpacking, write)

UNPACKING = unpacking("game.apk")
OBB = "main.17.com.velmoran.game.obb"
NO_TRACKS = "Radio: the OBB has no missing radio tracks, skipped.\n"


class RadioStage(ProgramTest):
    def install(self, main_bytes, apks="apks"):
        """An APK folder with one APK that carries the libraries and main_bytes
        as the main pack."""
        members = dict(library_members())
        members["assets/data_main.wad"] = main_bytes
        make_apk(self.path(apks, "game.apk"), members)

    def assertNoMusic(self, dest):
        self.assertEqual(listing(self.path(dest, "assets")), ["data_main.wad"])

    def assertBuilt(self, obb, selected_ids, dest="d"):
        """Runs the program on obb and compares the music archive it wrote
        with the one for the entries with selected_ids; returns (H, selected
        entries, moves)."""
        write(self.path(OBB), obb.file())
        expected, h, selected, moves = music_archive(obb, selected_ids)
        result = self.setup(dest=dest, obb=OBB)
        self.assertOutcome(result, 0, BANNER + UNPACKING + radio_lines(len(selected)) + done(self.path(dest)))
        self.assertEqual(listing(self.path(dest, "assets")), ["data_main.wad", "data_music.wad"])
        self.assertNotIn(".setup-temp/", listing(self.path(dest)))
        music = read(self.path(dest, "assets", "data_music.wad"))
        self.assertIsNone(first_difference(music, expected),
                          "the music archive (%d bytes) differs from the expected one (%d bytes) at this offset"
                          % (len(music), len(expected)))
        return h, selected, moves

    def test_music_archive_byte_for_byte(self):
        main_ids = [500, 0x00010005, 7]
        self.install(main_pack(main_ids).file())
        block = b"final block: " + b"ID3" + pattern(40, 11)
        obb = Archive(items=pattern(40, 2), block=block, entries=[
            Entry(100, track(b"ID3", 301, 1)),                                # odd size: the next track moves parity
            Entry(101, track(b"\xFF\xFB", 200, 2), gap=1),                    # odd source offset
            Entry(102, track(b"\xFF\xF3", 64, 3)),
            Entry(0x00020005, track(b"\xFF\xF2", 99, 4), gap=3),              # same low half as a main pack id
            Entry(104, track(b"\xFF\xFA", 50, 5)),
            Entry(105, track(b"\xFF\xE3", 50, 6)),
            Entry(106, track(b"ID4", 50, 7)),
            Entry(107, b"ID3\x00", stored_size=0),                            # MP3 bytes, but none stored
            Entry(108, b"\xFF\xFB\x00\x00", stored_size=2, second_size=2),    # 2 bytes, a frame start
            Entry(109, b"ID3\x00", stored_size=2, second_size=2),             # "ID" and a missing third byte
            Entry(110, offset=1 << 40, stored_size=100),                      # data past the end of the file
            Entry(111, track(b"ID3", 30, 8), second_size=31),
            Entry(112, track(b"ID3", 30, 9), tail_word=1),
            Entry(500, track(b"ID3", 30, 10)),                                # in the main pack
            Entry(100, track(b"\xFF\xFB", 77, 12), gap=2),                    # the same id again
            Entry(113, b"OggS" + pattern(40, 13)),
            Entry(114, stored_size=len(block) - 13),                          # data inside the final block
            Entry(115, track(b"ID3", (1 << 20) + 5, 14), gap=1),              # more than one copy piece
        ])
        # Entry 114's data are the final block's "ID3...", at an odd offset.
        next(e for e in obb.entries if e.id == 114).offset = obb.block_offset() + 13
        h, selected, moves = self.assertBuilt(obb, [100, 101, 102, 0x00020005, 108, 100, 114, 115])
        self.assertEqual(h, 4096)
        self.assertEqual(moves[0][1], h)
        parities = {(old ^ new) & 1 for old, new in moves}
        self.assertEqual(parities, {0, 1}, "the case needs tracks that keep and that change parity")
        # The stored bytes are copied as they are, or differ by the XOR of the
        # two key bytes when a track changes parity.
        obb_file = read(self.path(OBB))
        music = read(self.path("d", "assets", "data_music.wad"))
        for (old, new), entry in zip(moves, selected):
            source = obb_file[old:old + entry.stored_size]
            copied = music[new:new + entry.stored_size]
            flip = KEY_EVEN ^ KEY_ODD if (old ^ new) & 1 else 0
            self.assertEqual(copied, bytes(b ^ flip for b in source), "track %d at %d" % (entry.id, new))

    def test_header_area_rounding(self):
        self.install(main_pack([1]).file())
        cases = [  # item table size T, final block size b, H
            (8, 0, 4096),       # 2116 bytes of header area
            (8, 1980, 4096),    # exactly 4096 bytes
            (8, 1981, 6144),    # one byte more
            (16, 4020, 6144),   # exactly 6144 bytes, with two items
        ]
        for index, (t, b, want) in enumerate(cases):
            with self.subTest(T=t, b=b):
                obb = Archive(items=pattern(t, 20 + index), block=pattern(b, 30 + index),
                              entries=[Entry(2, b"\xFF\xFB" + pattern(33, index))])
                h, selected, moves = self.assertBuilt(obb, [2], dest="d%d" % index)
                self.assertEqual((h, moves), (want, [(obb.entries[0].data_offset, want)]))

    def test_stage_skipped_with_a_message(self):
        valid = Archive([Entry(9, b"ID3" + pattern(20, 1))])
        self.install(main_pack([1]).file())
        write(self.path(OBB), valid.file())
        write(self.path("foreign.obb"), b"PK\x03\x04 a zip, not a game archive" + bytes(3000))
        write(self.path("short.obb"), valid.file()[:2048])
        os.makedirs(self.path("folder.obb"))
        write(self.path("all-present.obb"), Archive([Entry(1, b"ID3" + pattern(9, 2)),
                                                     Entry(2, b"no mp3 here")]).file())
        missing = "nowhere" + SEP + OBB
        absolute = program_path(self.path("foreign.obb"))
        cases = [  # --obb value, radio output
            (None, NO_RADIO),
            (missing, "Radio: %s does not exist, skipped.\n" % missing),
            ("foreign.obb", UNSUPPORTED_OBB % "foreign.obb"),
            (absolute, UNSUPPORTED_OBB % absolute),
            ("short.obb", UNSUPPORTED_OBB % "short.obb"),
            ("folder.obb", "Radio: folder.obb is a folder with no main.*.obb in it, skipped.\n"),
            ("all-present.obb", NO_TRACKS),
        ]
        for index, (obb, output) in enumerate(cases):
            with self.subTest(obb=obb):
                dest = "d%d" % index
                result = self.setup(dest=dest, obb=obb)
                self.assertOutcome(result, 0, BANNER + UNPACKING + output + done(self.path(dest)))
                self.assertNoMusic(dest)

    def test_an_obb_folder_gives_its_current_main_obb(self):
        self.install(main_pack([1]).file())
        game = "com.quillhaven.velmoran"
        one, two = Entry(9, b"ID3" + pattern(20, 1)), Entry(10, b"ID3" + pattern(30, 2))
        write(self.path("obbs", "main.9.%s.obb" % game), Archive([one]).file())
        write(self.path("obbs", "main.17.%s.obb" % game), Archive([one, two]).file())
        # A folder of a higher number, and a patch file, are never taken.
        os.makedirs(self.path("obbs", "main.30.%s.obb" % game))
        write(self.path("obbs", "patch.40.%s.obb" % game), Archive([one]).file())
        result = self.setup(obb="obbs")
        self.assertOutcome(result, 0, BANNER + UNPACKING + radio_lines(2) + done(self.path("d")))

    def test_unreadable_main_pack(self):
        write(self.path(OBB), Archive([Entry(9, b"ID3" + pattern(20, 1))]).file())
        cases = {  # label: main pack bytes
            "not an archive": b"main pack",
            "header only": main_pack([1]).file()[:2048],
        }
        for index, (label, main_bytes) in enumerate(cases.items()):
            with self.subTest(label):
                apks, dest = "apks%d" % index, "d%d" % index
                self.install(main_bytes, apks)
                result = self.setup(apks=apks, dest=dest, obb=OBB)
                main_path = SEP.join([dest, "assets", "data_main.wad"])
                self.assertOutcome(result, 0, BANNER + UNPACKING + "Radio: cannot read %s, skipped.\n" % main_path
                                   + done(self.path(dest)))
                self.assertNoMusic(dest)

    def test_existing_music_archive(self):
        """A whole music archive stays as it is, and is named when it was
        built from another OBB; one that does not read whole is announced and
        built again when an OBB is at hand, and is never deleted before the
        new one replaces it."""
        self.install(main_pack([1]).file())
        obb = Archive([Entry(9, b"ID3" + pattern(20, 1))])
        write(self.path(OBB), obb.file())
        expected = music_archive(obb, [9])[0]
        # Another OBB's music archive: another item table.
        earlier = Archive([Entry(4, b"ID3" + pattern(30, 4))], items=pattern(24, 8)).file()
        cases = [  # label, music archive before, --obb, output of the stage, music archive after
            ("from this OBB", expected, OBB, "", expected),
            ("from another OBB", earlier, OBB, MUSIC_KEPT, earlier),
            ("from another OBB, no OBB", earlier, None, "", earlier),
            ("empty", b"", OBB, radio_lines(1), expected),
            ("cut short", earlier[:2100], OBB, radio_lines(1), expected),
            ("cut in its track", expected[:-1], OBB, radio_lines(1), expected),
            ("cut in its track, no OBB", expected[:-1], None, NO_RADIO, expected[:-1]),
        ]
        for index, (label, before, obb_arg, output, after) in enumerate(cases):
            with self.subTest(label):
                dest = "d%d" % index
                music = SEP.join([dest, "assets", "data_music.wad"])
                write(self.path(dest, "assets", "data_music.wad"), before)
                if output == radio_lines(1):
                    output = "Radio: %s is damaged and will be built again.\n" % music + output
                result = self.setup(dest=dest, obb=obb_arg)
                self.assertOutcome(result, 0, BANNER + UNPACKING + output.replace("%s", music) + done(self.path(dest)))
                self.assertEqual(listing(self.path(dest, "assets")), ["data_main.wad", "data_music.wad"])
                self.assertIsNone(first_difference(read(self.path(dest, "assets", "data_music.wad")), after))
        # This OBB's archive, with a main pack that cannot be read: the
        # archive is not judged, so not named as another OBB's.
        self.install(b"no main pack", "apks-unread")
        write(self.path("unread", "assets", "data_music.wad"), expected)
        result = self.setup(apks="apks-unread", dest="unread", obb=OBB)
        self.assertOutcome(result, 0, BANNER + UNPACKING + "Radio: cannot read %s, skipped.\n"
                           % SEP.join(["unread", "assets", "data_main.wad"]) + done(self.path("unread")))
        self.assertEqual(read(self.path("unread", "assets", "data_music.wad")), expected)

    @unittest.skipUnless(TARGET == "native", "Wine shows a Linux FIFO as no file at all (its attributes cannot "
                         "be read), a thing no Windows file system holds")
    def test_fifo_at_the_obb_or_music_archive(self):
        """A FIFO is never opened to wait for a writer: as the OBB it is no
        supported OBB, as the music archive it is damaged and replaced."""
        self.install(main_pack([1]).file())
        obb = Archive([Entry(9, b"ID3" + pattern(20, 1))])
        write(self.path(OBB), obb.file())
        os.mkfifo(self.path("fifo.obb"))
        os.makedirs(self.path("d1", "assets"))
        os.mkfifo(self.path("d1", "assets", "data_music.wad"))
        music = SEP.join(["d1", "assets", "data_music.wad"])
        cases = [  # dest, --obb, radio output
            ("d0", "fifo.obb", UNSUPPORTED_OBB % "fifo.obb"),
            ("d1", OBB, "Radio: %s is damaged and will be built again.\n" % music + radio_lines(1)),
        ]
        for dest, obb_arg, output in cases:
            with self.subTest(dest):
                result = self.setup(dest=dest, obb=obb_arg, timeout=120)
                self.assertOutcome(result, 0, BANNER + UNPACKING + output + done(self.path(dest)))
        # Read only once it is a file: a FIFO left there would hang the read.
        music_path = self.path("d1", "assets", "data_music.wad")
        self.assertTrue(stat.S_ISREG(os.lstat(music_path).st_mode))
        self.assertEqual(read(music_path), music_archive(obb, [9])[0])

    def run_on_terminal(self, args):
        """Runs the program with its standard output on a pseudo-terminal;
        returns the exit status and the bytes the terminal received."""
        return run_on_terminal(program_command(args), self.tmp, timeout=60)

    @unittest.skipUnless(TARGET == "native", "under Wine the program's console redraws the terminal from its own "
                         "screen buffer and merges writes that fall between two of its refreshes, so the terminal "
                         "never receives the program's own bytes, which this test compares")
    def test_progress_on_a_terminal_only(self):
        """On a terminal the copy line shows its share, rewritten in place,
        and ends as the plain line; through a pipe the output is the plain
        lines alone."""
        self.install(main_pack([1]).file())
        obb = Archive([Entry(9, track(b"ID3", 3 << 20, 1)), Entry(10, track(b"\xFF\xFB", 1 << 20, 2))])
        write(self.path(OBB), obb.file())
        expected = music_archive(obb, [9, 10])[0]
        status, received = self.run_on_terminal(["--dest", "t", "--apks", "apks", "--no-pause", "--obb", OBB])
        text = received.decode("latin-1")
        self.assertEqual(status, 0, text)
        self.assertEqual(read(self.path("t", "assets", "data_music.wad")), expected)
        # The terminal turns each line feed into CR LF.
        line = "Radio: copying 2 tracks ..."
        shares = re.escape("\r" + line) + r" (\d+)%"
        progress = re.search("(?:%s)+" % shares + re.escape("\r" + line + "     \r\n"), text)
        self.assertIsNotNone(progress, text)
        seen = [int(n) for n in re.findall(shares, progress.group(0))]
        self.assertEqual((seen[0], seen[-1]), (0, 100))
        self.assertEqual(seen, sorted(set(seen)))
        shown = terminal_shows(text)
        piped = self.setup(dest="p", obb=OBB)
        self.assertOutcome(piped, 0, BANNER + UNPACKING + radio_lines(2) + done(self.path("p")))
        self.assertEqual(shown, piped.stdout.replace(done(self.path("p")), done(self.path("t"))))
        # At a terminal with the output sent to a file (vmr-data ... > log.txt)
        # the file gets the plain lines, and the terminal nothing.
        with open(self.path("log.txt"), "wb") as log:
            command = program_command(["--dest", "f", "--apks", "apks", "--no-pause", "--obb", OBB])
            status, received = run_on_terminal(command, self.tmp, timeout=60, controlling=True, stdout=log)
        self.assertEqual((status, received), (0, b""))
        self.assertEqual(read(self.path("log.txt")).decode("latin-1"),
                         BANNER + UNPACKING + radio_lines(2) + done(self.path("f")))

    def test_obb_cut_short_inside_a_selected_track(self):
        self.install(main_pack([1]).file())
        obb = Archive([Entry(9, b"ID3" + pattern(500, 1)), Entry(10, b"\xFF\xF3" + pattern(500, 2))])
        image = obb.file()
        write(self.path(OBB), image[:obb.entries[1].data_offset + 100])
        result = self.setup(obb=OBB)
        self.assertOutcome(result, 1, BANNER + UNPACKING + "Radio: copying 2 tracks ...\n" + error("truncated OBB"))
        self.assertEqual(listing(self.path("d", "assets")), ["data_main.wad", "data_music.wad.part"])


if __name__ == "__main__":
    unittest.main()
