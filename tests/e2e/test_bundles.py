"""Bundles through the program: an .xapk or .apks file given with --apks,
opened with the real archive tool. The bundles are real zip files written
here, a few of them hostile: this file owns the damage to a bundle as a
whole and to its member names (cut, flipped, names in two forms, links,
folders named as APKs), with the damaged copies of game_copy."""

import os
import re
import resource
import subprocess
import unittest
import zipfile

from game_copy import (GAME_MAIN_IDS, OBB_FOLDER, OBB_NAME, Archive, Entry, encrypted_zip, expected_music, game_apks,
                       game_obb, library_members, make_apk, member_data, owned_by_nine_words, tar_bytes, track,
                       zip_bytes)
from harness import (BANNER, DAMAGED, NO_OBB_GIVEN, NO_RADIO_IN_BUNDLE, PROGRAM, SEP, TARGET, Link,
                     ProgramTest, done, error, extracting, listing, opening, program_command, radio_lines, read,
                     run_on_terminal, run_program, terminal_shows, unpacking, without_work_dir, write)

# The sample writer under tools/, in the native build.
MAKE_SAMPLE = os.environ.get("VMR_MAKE_SAMPLE", "")
# The program whose archive tool is a wrapper that can linger after its
# work (VMR_TAR_LINGER), in the native build.
COUNTED_PROGRAM = os.environ.get("VMR_PROGRAM_COUNTED", "")


class Bundles(ProgramTest):
    def bundle(self, name, members, compress=zipfile.ZIP_STORED):
        write(self.path(name), zip_bytes(members, compress))
        return name

    def game_bundle(self, name, obb=None, **extra):
        """A bundle of the game's APKs (and obb as its main OBB) plus extra members."""
        members = dict(game_apks())
        if obb is not None:
            members[OBB_FOLDER + OBB_NAME] = obb.file()
        members.update(extra)
        return self.bundle(name, members)

    def test_xapk_installs_what_the_folder_with_its_obb_gives(self):
        # The longest destination the program takes: the OBB's own folders
        # below the work directory would not fit beside it.
        folder_dest, bundle_dest = "f" * 203, "b" * 203
        obb = game_obb(1)
        for name, data in game_apks().items():
            write(self.path("apks", name), data)
        write(self.path(OBB_NAME), obb.file())
        k = len(expected_music(obb, set(GAME_MAIN_IDS))[2])
        result = self.setup(dest=folder_dest, obb=OBB_NAME)
        self.assertOutcome(result, 0, BANNER + unpacking("base.apk", "split_config.arm64_v8a.apk")
                           + radio_lines(k) + done(self.path(folder_dest)))

        # An APK in a subfolder of the bundle is not used.
        self.game_bundle("game.xapk", obb, **{
            "manifest.json": b'{"package_name": "com.quillhaven.velmoran"}', "icon.png": b"\x89PNG icon",
            "extra/other.apk": zip_bytes({"assets/unused.txt": b"not installed"})})
        result = self.setup(apks="game.xapk", dest=bundle_dest)
        self.assertOutcome(result, 0, BANNER + opening("game.xapk") + extracting(OBB_NAME, 1) + unpacking(
            "base.apk", "split_config.arm64_v8a.apk") + radio_lines(k) + done(self.path(bundle_dest)))
        self.assertEqual(listing(self.path(bundle_dest), with_content=True),
                         listing(self.path(folder_dest), with_content=True))
        self.assertEqual(read(self.path(bundle_dest, "assets", "data_music.wad")),
                         expected_music(obb, set(GAME_MAIN_IDS))[0])

    @unittest.skipUnless(TARGET == "native", "under Wine the program's console redraws the terminal from its own "
                         "screen buffer and merges writes that fall between two of its refreshes, so the terminal "
                         "never receives the program's own bytes, which this test compares")
    def test_obb_extraction_progress_on_a_terminal_only(self):
        """On a terminal the last Extracting line shows its share, rewritten
        in place, and ends as the plain line; through a pipe the output is
        today's plain lines."""
        obb = game_obb(1)
        self.game_bundle("game.xapk", obb)
        if not COUNTED_PROGRAM:
            self.fail("VMR_PROGRAM_COUNTED is not set")
        # The second run's archive tool stays a second after its last write
        # of the OBB: the share shown meanwhile is never 100 % and is not
        # shown again.
        runs = [("t-linger", COUNTED_PROGRAM, dict(os.environ, VMR_TAR_LINGER="main.*.obb")), ("t", PROGRAM, None)]
        for dest, program, env in runs:
            status, received = run_on_terminal([program, "--dest", dest, "--apks", "game.xapk", "--no-pause"],
                                               self.tmp, env=env, timeout=60)
            text = received.decode("latin-1")
            self.assertEqual(status, 0, text)
            line = "Extracting %s (1 MB) ..." % OBB_NAME
            shares = re.escape("\r" + line) + r" (\d+)%"
            progress = re.search(re.escape(line) + "(?:%s)+" % shares + re.escape("\r" + line + "     \r\n"), text)
            self.assertIsNotNone(progress, text)
            seen = [int(n) for n in re.findall(shares, progress.group(0))]
            self.assertEqual(seen[0], 0)
            self.assertEqual(seen, sorted(set(seen)))
            self.assertLess(seen[-1], 100)
        shown = terminal_shows(text)
        piped = self.setup(apks="game.xapk", dest="p")
        k = len(expected_music(obb, set(GAME_MAIN_IDS))[2])
        self.assertOutcome(piped, 0, BANNER + opening("game.xapk") + extracting(OBB_NAME, 1) + unpacking(
            "base.apk", "split_config.arm64_v8a.apk") + radio_lines(k) + done(self.path("p")))
        self.assertEqual(shown, piped.stdout.replace(done(self.path("p")), done(self.path("t"))))
        self.assertEqual(listing(self.path("t"), with_content=True), listing(self.path("p"), with_content=True))

    @unittest.skipUnless(TARGET == "native", "make_sample is built by the native build only; this build's "
                         "bundle setup is covered by the made-up bundles of the other cases")
    def test_sample_written_as_xapk_sets_up_as_its_folder_form(self):
        if not MAKE_SAMPLE:
            self.fail("VMR_MAKE_SAMPLE is not set")

        def make_sample(folder, *options):
            return subprocess.run([MAKE_SAMPLE, self.path(folder), "--size", "1M"] + list(options), check=True,
                                  stdout=subprocess.PIPE).stdout.decode().strip()

        obb = make_sample("folder")
        bundle = make_sample("xapk", "--xapk")
        self.assertEqual(bundle, self.path("xapk", "com.quillhaven.velmoran.xapk"))
        self.assertEqual(os.listdir(self.path("xapk")), ["com.quillhaven.velmoran.xapk"])
        with zipfile.ZipFile(bundle) as z:
            files = sorted(n for n in z.namelist() if not n.endswith("/"))
            self.assertEqual(files, [OBB_FOLDER + OBB_NAME, "base.apk", "icon.png", "manifest.json",
                                     "split_config.arm64_v8a.apk"])
            self.assertEqual(z.read(files[0]), read(self.path("folder", OBB_NAME)))
        self.assertEqual(self.setup(apks=os.path.join("folder", "apks"), dest="from-folder", obb=obb).status, 0)
        result = self.setup(apks=os.path.join("xapk", "com.quillhaven.velmoran.xapk"), dest="from-xapk")
        self.assertEqual(result.status, 0, result.stdout)
        self.assertEqual(listing(self.path("from-xapk"), with_content=True),
                         listing(self.path("from-folder"), with_content=True))

    def test_which_obb_the_radio_stage_gets(self):
        bundle_obb, given_obb = game_obb(1), game_obb(20)
        write(self.path("given.obb"), given_obb.file())
        self.bundle("game.apks", game_apks())
        self.game_bundle("game.xapk", bundle_obb)
        # Main OBBs of older versions beside the current one: the highest
        # version wins, not the first or the last name in sorted order.
        self.game_bundle("old-obbs.xapk", bundle_obb, **{
            OBB_FOLDER + "main.1039.com.quillhaven.velmoran.obb": b"",
            OBB_FOLDER + "main.999.com.quillhaven.velmoran.obb": b"an old OBB"})
        # The manifest's version code picks its own OBB over a newer one,
        # whether it stands as a string or as a number.
        newer = OBB_FOLDER + "main.1050.com.quillhaven.velmoran.obb"
        for name, code in (("versioned.xapk", b'"1046"'), ("numbered.xapk", b"1046")):
            self.game_bundle(name, bundle_obb, **{
                newer: given_obb.file(),
                "manifest.json": b'{"package_name": "com.quillhaven.velmoran", "version_code" : ' + code + b"}"})
        versioned_extracted = extracting(OBB_NAME, 1) + extracting("main.1050.com.quillhaven.velmoran.obb", 1)
        # A folder named like a newer main OBB is no OBB, nor shown as one.
        self.game_bundle("obb-folder.xapk", bundle_obb, **{
            OBB_FOLDER + "main.2000.com.quillhaven.velmoran.obb/": b"",
            OBB_FOLDER + "main.2000.com.quillhaven.velmoran.obb/inside.obb": b"no OBB"})
        bundle_music, _, bundle_tracks, _ = expected_music(bundle_obb, set(GAME_MAIN_IDS))
        # Every main OBB comes out, in the bundle's order; one is taken.
        old_extracted = (extracting(OBB_NAME, 1) + extracting("main.1039.com.quillhaven.velmoran.obb", 0)
                         + extracting("main.999.com.quillhaven.velmoran.obb", 1))
        cases = [  # bundle, --obb, the OBB lines, the radio stage's lines, the music archive
            ("game.apks", None, "", NO_RADIO_IN_BUNDLE, None),
            ("game.xapk", "given.obb", "", radio_lines(2), expected_music(given_obb, set(GAME_MAIN_IDS))[0]),
            ("old-obbs.xapk", None, old_extracted, radio_lines(len(bundle_tracks)), bundle_music),
            ("versioned.xapk", None, versioned_extracted, radio_lines(len(bundle_tracks)), bundle_music),
            ("numbered.xapk", None, versioned_extracted, radio_lines(len(bundle_tracks)), bundle_music),
            ("obb-folder.xapk", None, extracting(OBB_NAME, 1), radio_lines(len(bundle_tracks)), bundle_music),
        ]
        for index, (bundle, obb, extracted, radio, music) in enumerate(cases):
            with self.subTest(bundle=bundle, obb=obb):
                dest = "d%d" % index
                result = self.setup(apks=bundle, dest=dest, obb=obb)
                self.assertOutcome(result, 0, BANNER + opening(bundle) + extracted + unpacking(
                    "base.apk", "split_config.arm64_v8a.apk") + radio + done(self.path(dest)))
                music_path = self.path(dest, "assets", "data_music.wad")
                if music is None:
                    self.assertFalse(os.path.exists(music_path))
                else:
                    self.assertEqual(read(music_path), music)

    def test_files_that_are_no_bundle_give_the_no_apk_message(self):
        write(self.path("notes.xapk"), b"this is no zip file\n")
        write(self.path("empty.xapk"), zip_bytes({}))
        write(self.path("secret.xapk"), encrypted_zip("base.apk", game_apks()["base.apk"]))
        # Its APK member two folders down: no set at the top or one folder
        # below it.
        self.bundle("nested.xapk", {"extra/deeper/base.apk": game_apks()["base.apk"]})
        for index, name in enumerate(("notes.xapk", "empty.xapk", "secret.xapk", "nested.xapk")):
            with self.subTest(name):
                dest = "d%d" % index
                result = self.setup(apks=name, dest=dest)
                if name == "nested.xapk":
                    self.assertOutcome(result, 1, BANNER + opening(name) + error("no .apk files in " + name))
                else:
                    self.assertOutcome(result, 1, BANNER + error("no .apk files in " + name))
                    self.assertFalse(os.path.exists(self.path(dest, ".setup-temp", "apk")))

    def test_one_apk_file_is_a_set_of_that_file_alone(self):
        make_apk(self.path("one", "Single.APK"), dict(library_members(), **{"assets/data_main.wad": b"m"}))
        # Beside it, an APK that would add an icon: it is not taken.
        make_apk(self.path("one", "other.apk"), {"res/mipmap-hdpi/ic_launcher.png": b"icon"})
        result = self.setup(apks="one" + SEP + "Single.APK")
        self.assertOutcome(result, 0, BANNER + "Unpacking Single.APK ...\n" + NO_OBB_GIVEN + done(self.path("d")))
        self.assertEqual(without_work_dir(listing(self.path("d"))), [
            "assets/", "assets/data_main.wad", "lib/", "lib/libGame.so", "lib/libVendor_mpg123.so",
            "lib/libopenal.so"])
        # Named bare, in the current folder.
        result = run_program(["--dest", ".." + SEP + "bare", "--apks", "Single.APK", "--no-pause"], self.path("one"))
        self.assertOutcome(result, 0, BANNER + "Unpacking Single.APK ...\n" + NO_OBB_GIVEN + done(self.path("bare")))

    def test_damaged_bundles_stop_before_anything_is_installed(self):
        obb = game_obb(1).file()
        good = zip_bytes(dict(game_apks(), **{OBB_FOLDER + OBB_NAME: obb}), zipfile.ZIP_STORED)
        base_at = good.index(b"base.apk") + len("base.apk") + len(game_apks()["base.apk"]) // 2
        # The OBB compressed, so that it is extracted and the extraction finds
        # the damage (a stored one is test_a_stored_obb_is_read_inside_the_bundle).
        deflated = zip_bytes(dict(game_apks(), **{OBB_FOLDER + OBB_NAME: obb}), zipfile.ZIP_DEFLATED)
        obb_start, obb_length = member_data(deflated, OBB_FOLDER + OBB_NAME)
        obb_at = obb_start + obb_length // 2
        manifest = b'{"package_name": "com.quillhaven.velmoran", "version_code": 1}'
        with_manifest = zip_bytes(dict(game_apks(), **{OBB_FOLDER + OBB_NAME: obb, "manifest.json": manifest}),
                                  zipfile.ZIP_STORED)
        manifest_at = with_manifest.index(manifest) + 10
        cases = {
            "cut.xapk": good[:base_at],
            "flipped-apk.xapk": good[:base_at] + bytes([good[base_at] ^ 0x40]) + good[base_at + 1:],
            "flipped-obb.xapk": deflated[:obb_at] + bytes([deflated[obb_at] ^ 0x01]) + deflated[obb_at + 1:],
            # The later base.apk comes out; the earlier one's size is not
            # what came out, and the later one's check must not clear that.
            "twice.xapk": zip_bytes([("base.apk", b"an older base.apk")] + list(game_apks().items())),
            # The manifest, which picks the OBB, comes out with the APKs.
            "flipped-manifest.xapk": with_manifest[:manifest_at] + bytes([with_manifest[manifest_at] ^ 0x01])
            + with_manifest[manifest_at + 1:],
        }
        # A cut bundle stops before it is opened; a damaged OBB after its line.
        shown = {"cut.xapk": "", "flipped-apk.xapk": opening("flipped-apk.xapk"),
                 "flipped-obb.xapk": opening("flipped-obb.xapk") + extracting(OBB_NAME, 1),
                 "twice.xapk": opening("twice.xapk"), "flipped-manifest.xapk": opening("flipped-manifest.xapk")}
        for index, (name, data) in enumerate(cases.items()):
            with self.subTest(name):
                write(self.path(name), data)
                dest = "d%d" % index
                write(self.path(dest, "assets", "data_main.wad"), b"a good earlier setup")
                result = self.setup(apks=name, dest=dest)
                self.assertOutcome(result, 1, BANNER + shown[name] + error(DAMAGED % name))
                self.assertEqual(read(self.path(dest, "assets", "data_main.wad")), b"a good earlier setup")
                self.assertEqual([n for n in listing(self.path(dest)) if not n.startswith(".setup-temp/")],
                                 ["assets/", "assets/data_main.wad"])

    def test_a_stored_obb_is_read_inside_the_bundle(self):
        """A stored main OBB is not extracted: the radio stage reads it where it
        lies and checks its CRC-32 whole before the music archive is put in
        place; damage to any byte of it stops the run as a damaged bundle."""
        # Track 7 is in the main pack: read for the check alone, never copied.
        obb = Archive(entries=[Entry(7, track(b"ID3", 512 << 10, 1)), Entry(100, track(b"ID3", 300, 2))])
        name = OBB_FOLDER + OBB_NAME
        good = zip_bytes(dict(game_apks(), **{name: obb.file()}), zipfile.ZIP_STORED)
        start, length = member_data(good, name)
        music = expected_music(obb, set(GAME_MAIN_IDS))[0]
        lines = opening("game.xapk") + extracting(OBB_NAME, 1) + unpacking("base.apk", "split_config.arm64_v8a.apk")

        def changed(data, at, mask):
            return data[:at] + bytes([data[at] ^ mask]) + data[at + 1:]

        write(self.path("game.xapk"), good)
        preexec = None
        if TARGET == "native":
            # Below the OBB's size: an extracted copy could not be written.
            def preexec():
                resource.setrlimit(resource.RLIMIT_FSIZE, (256 << 10, 256 << 10))
        result = self.setup(apks="game.xapk", dest="good", preexec_fn=preexec)
        self.assertOutcome(result, 0, BANNER + lines + radio_lines(1) + done(self.path("good")))
        self.assertEqual(read(self.path("good", "assets", "data_music.wad")), music)

        central = good.rindex(name.encode()) - 46  # the central record: its name follows 46 bytes
        copying = "Radio: copying 1 tracks ...\n"
        cases = [  # bundle bytes, what the run prints before its stop
            # A byte of the copied track, and one of the track that is not copied.
            (changed(good, start + length - 10, 0x01), lines + copying),
            (changed(good, start + 100000, 0x40), lines + copying),
            # Records that disagree stop the run before the bundle is opened:
            # the local header's extra field said to be 4 bytes longer (the
            # data would begin elsewhere), and a central CRC-32 that differs
            # from the local header's.
            (changed(good, start - len(name) - 2, 0x04), ""),
            (changed(good, central + 16, 0x01), ""),
        ]
        for index, (data, shown) in enumerate(cases):
            with self.subTest(index):
                write(self.path("damaged.xapk"), data)
                dest = "d%d" % index
                result = self.setup(apks="damaged.xapk", dest=dest)
                self.assertOutcome(result, 1, BANNER + shown.replace("game.xapk", "damaged.xapk")
                                   + error(DAMAGED % "damaged.xapk"))
                self.assertFalse(os.path.exists(self.path(dest, "assets", "data_music.wad")))
                self.assertFalse(os.path.exists(self.path(dest, "assets", "data_music.wad.part")))
        # An intact music archive that is kept: the OBB is checked all the same.
        write(self.path("damaged.xapk"), cases[0][0])
        result = self.setup(apks="damaged.xapk", dest="good")
        self.assertOutcome(result, 1, BANNER + lines.replace("game.xapk", "damaged.xapk")
                           + error(DAMAGED % "damaged.xapk"))
        self.assertEqual(read(self.path("good", "assets", "data_music.wad")), music)

    @unittest.skipIf(TARGET == "wine", "a file size limit would also bind the Wine server that a run may start, "
                                       "which writes the prefix's registry files")
    def test_a_full_disk_while_extracting_stops_the_run(self):
        # A file size limit stands for the full disk: the archive tool cannot
        # write the OBB whole (it is killed, or its writes fail).
        # A compressed OBB comes out of the bundle (a stored one is read where
        # it lies).
        big_obb = Archive(entries=[Entry(100, track(b"ID3", 512 << 10, 1))])
        self.bundle("game.xapk", dict(game_apks(), **{OBB_FOLDER + OBB_NAME: big_obb.file()}), zipfile.ZIP_DEFLATED)
        write(self.path("d", "assets", "data_main.wad"), b"a good earlier setup")
        command = [PROGRAM, "--dest", "d", "--apks", "game.xapk", "--no-pause"]

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (256 << 10, 256 << 10))

        proc = subprocess.run(command, cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, preexec_fn=limit_file_size, timeout=600)
        self.assertEqual(proc.stdout.decode("latin-1"),
                         BANNER + opening("game.xapk") + extracting(OBB_NAME, 1) + error(DAMAGED % "game.xapk"))
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(read(self.path("d", "assets", "data_main.wad")), b"a good earlier setup")

    def test_member_names_that_try_to_leave_write_nothing_outside(self):
        outside = os.path.basename(self.tmp) + "-escaped"
        up = "../" * 4  # from <work>/apk past the destination and the test's folder
        installed = unpacking("base.apk", "split_config.arm64_v8a.apk") + NO_RADIO_IN_BUNDLE
        cases = [  # bundle, extra members, the output after the opening line (without the closing line)
            ("up.xapk", {up + outside + ".apk": b"x"}, error(DAMAGED % "up.xapk")),
            # Comes out below <work>/apk, so it is not used.
            ("absolute.xapk", {self.path(outside, "abs.apk"): b"x"}, installed),
            # Matches no OBB name, so it is not extracted.
            ("obb-up.xapk", {OBB_FOLDER + "../../../" + outside + ".obb": game_obb(1).file()}, installed),
            ("obb-main-up.xapk", {OBB_FOLDER + "main.1/" + up + outside + ".obb": game_obb(1).file()},
             error(DAMAGED % "obb-main-up.xapk")),
        ]
        for index, (name, members, output) in enumerate(cases):
            with self.subTest(name):
                dest = "d%d" % index
                self.game_bundle(name, **members)
                result = self.setup(apks=name, dest=dest)
                if output == installed:
                    self.assertOutcome(result, 0, BANNER + opening(name) + output + done(self.path(dest)))
                else:
                    self.assertOutcome(result, 1, BANNER + opening(name) + output)
                self.assertEqual(sorted(os.listdir(self.tmp)),
                                 sorted([c[0] for c in cases[:index + 1]] + ["d%d" % i for i in range(index + 1)]))
                self.assertEqual([n for n in os.listdir(os.path.dirname(self.tmp)) if outside in n], [])

    @unittest.skipIf(TARGET == "wine", "Wine 8 does not treat Linux links as Windows links")
    def test_link_members_stop_the_run(self):
        victim_obb = game_obb(5).file()
        write(self.path("victim", OBB_NAME), victim_obb)
        victim_apk = dict(game_apks())["split_config.arm64_v8a.apk"]
        write(self.path("victim", "libs.apk"), victim_apk)
        os.makedirs(self.path("victim", "folder"))
        icons = zip_bytes({"res/mipmap-xxhdpi/ic_launcher.png": b"png-xx"})
        cases = [  # bundle, members, the output after the banner
            ("apk-link.xapk", {"base.apk": game_apks()["base.apk"], "split_config.xxhdpi.apk": icons,
                               "split_config.arm64_v8a.apk": Link(self.path("victim", "libs.apk"))},
             opening("apk-link.xapk") + error(DAMAGED % "apk-link.xapk")),
            ("obb-link.xapk", dict(game_apks(), **{OBB_FOLDER + OBB_NAME: Link(self.path("victim", OBB_NAME))}),
             opening("obb-link.xapk") + error(DAMAGED % "obb-link.xapk")),
            ("through-link.xapk", dict(game_apks(), **{"x.apk": Link(self.path("victim", "folder")),
                                                       "x.apk/evil.apk": b"evil"}),
             opening("through-link.xapk") + error(DAMAGED % "through-link.xapk")),
        ]
        for index, (name, members, output) in enumerate(cases):
            with self.subTest(name):
                self.bundle(name, members)
                dest = "d%d" % index
                result = self.setup(apks=name, dest=dest)
                self.assertOutcome(result, 1, BANNER + output)
                self.assertEqual(listing(self.path("victim"), with_content=True), sorted([
                    "folder/", "libs.apk=" + victim_apk.decode("latin-1"),
                    OBB_NAME + "=" + victim_obb.decode("latin-1")]))
                self.assertEqual([n for n in listing(self.path(dest)) if " -> " in n and ".setup-temp/" not in n],
                                 [])

    def test_member_names_are_judged_as_the_tool_writes_them(self):
        apks = game_apks()
        base = apks["base.apk"]
        other_obb = OBB_FOLDER + "main.1.com.quillhaven.velmoran.obb"
        split = "split_config.arm64_v8a.apk"
        resources = zip_bytes({"assets/other.bin": b"other"})

        def stop(name):
            return opening(name) + error(DAMAGED % name)
        links = TARGET != "wine"  # Wine 8 does not treat Linux links as Windows links
        rows = [  # bundle, its bytes, the output after the banner (None: installs), runs here
            # A later plain OBB never clears the damage of the link before it.
            ("obb-link-first.xapk", zip_bytes(list(apks.items()) + [(other_obb, Link("/etc/hostname")),
                                                                    (OBB_FOLDER + OBB_NAME, game_obb(1).file())]),
             opening("obb-link-first.xapk") + extracting(OBB_NAME, 1) + error(DAMAGED % "obb-link-first.xapk"), links),
            ("evil-link.xapk", zip_bytes(dict(apks, **{"evil.apk": Link("/etc/hostname")})), stop("evil-link.xapk"),
             links),
            ("empty-base.xapk", zip_bytes({"base.apk": b""}), error("no .apk files in empty-base.xapk"), True),
            ("folder.xapk", zip_bytes(dict(apks, **{"extra.apk/": b""})),
             opening("folder.xapk") + error("could not unpack folder.xapk: extra.apk in it is a folder, not an APK "
                                            "file"), True),
            # Names that differ in case alone are no case pair where the work
            # folder keeps them apart, but two different copies of one APK.
            ("case.xapk", zip_bytes(dict(apks, **{"BASE.apk": resources})),
             "Opening case.xapk ...\n" + error("two different copies of BASE.apk: BASE.apk and base.apk; keep only the "
                                               "newer one and run again"), TARGET == "native"),
            ("nine-word-owner.xapk", owned_by_nine_words(tar_bytes(apks)), stop("nine-word-owner.xapk"), True),
            # One path twice, written in two forms: which comes out is the
            # tool's choice, whatever the sizes.
            ("dot-base.xapk", zip_bytes(list(apks.items()) + [("./base.apk", b"an older base.apk")]),
             stop("dot-base.xapk"), True),
            ("dot-base-same-size.xapk", zip_bytes(list(apks.items()) + [("./base.apk", bytes(len(base)))]),
             stop("dot-base-same-size.xapk"), True),
            ("folder-then-file.xapk", zip_bytes([(split, apks[split]), ("extra.apk/", b""), ("./extra.apk", base)]),
             stop("folder-then-file.xapk"), True),
        ]
        for index, (name, data, output, runs) in enumerate(rows):
            if not runs:
                continue
            with self.subTest(name):
                write(self.path(name), data)
                dest = "d%d" % index
                result = self.setup(apks=name, dest=dest)
                if output is None:
                    self.assertEqual(result.status, 0, result.stdout)
                    self.assertTrue(result.stdout.endswith(done(self.path(dest))), result.stdout)
                    continue
                self.assertOutcome(result, 1, BANNER + output)
                # Nothing installed, and no link anywhere, the work folder
                # included.
                self.assertEqual([n for n in listing(self.path(dest)) if not n.startswith(".setup-temp/")], [])
                self.assertEqual([n for n in listing(self.path(dest)) if " -> " in n], [])


if __name__ == "__main__":
    unittest.main()
