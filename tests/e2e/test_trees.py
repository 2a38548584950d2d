"""The tree operations through the program, on the file system the program
really runs on: under Wine these are the Win32 calls on Wine's view of the
Linux files (read-only bits, links shown as reparse points)."""

import fcntl
import os
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time
import unittest

from game_copy import library_members, make_apk
from harness import (BANNER, NO_RADIO, PROMPT, SEP, TARGET, WINE_COMMAND, WORK_DIR_STUCK, ProgramTest, done, error,
                     listing, program_path, read, unpacking, write)

# A Windows program that holds a file open without sharing write access
# (tests/support/win_hold_file.cpp; Wine build only).
HOLD_FILE = os.environ.get("VMR_HOLD_FILE", "")
# The program with the platform's faults of VMR_FAULT (platform_faults_main.cpp).
FAULTY_PROGRAM = os.environ.get("VMR_PROGRAM_FAULTY", "")

UNPACKING = unpacking("game.apk")


class TreesThroughTheProgram(ProgramTest):
    def setUp(self):
        super().setUp()
        members = dict(library_members())
        members["assets/data_main.wad"] = b"main pack"
        make_apk(self.path("apks", "game.apk"), members)

    def test_stale_work_directory_with_read_only_unlistable_and_dot_files(self):
        stale = self.path("d", ".setup-temp")
        write(os.path.join(stale, "ro", "locked.bin"), b"read-only")
        os.chmod(os.path.join(stale, "ro", "locked.bin"), stat.S_IRUSR)
        os.chmod(os.path.join(stale, "ro"), stat.S_IRUSR | stat.S_IXUSR | stat.S_IWUSR)
        write(os.path.join(stale, ".cache", ".x"), b"dot names")
        # Its owner may enter it but not list it (0311), until the removal
        # gives the rights back; rights bind an ordinary user only, so a test
        # run as root runs the program as one.
        write(os.path.join(stale, "closed", "inside.bin"), b"unlisted")
        os.chmod(os.path.join(stale, "closed"), 0o311)
        result = self.setup(**self.as_ordinary_user())
        self.assertOutcome(result, 0, BANNER + UNPACKING + NO_RADIO + done(self.path("d")))
        self.assertFalse(os.path.lexists(stale))

    def test_assets_linked_to_another_file_system_are_installed_through_the_link(self):
        other = other_file_system_dir(self.tmp)
        self.assertIsNotNone(other, "no writable directory on a second file system (such as /dev/shm)")
        self.addCleanup(shutil.rmtree, other, True)
        write(os.path.join(other, "assets", "mine.txt"), b"kept")
        os.makedirs(self.path("d"))
        os.symlink(os.path.join(other, "assets"), self.path("d", "assets"))
        result = self.setup()
        self.assertOutcome(result, 0, BANNER + UNPACKING + NO_RADIO + done(self.path("d")))
        self.assertTrue(os.path.islink(self.path("d", "assets")))
        self.assertEqual(listing(os.path.join(other, "assets"), with_content=True),
                         ["data_main.wad=main pack", "mine.txt=kept"])

    def test_a_copy_to_another_file_system_killed_midway_leaves_the_older_file_whole(self):
        self.assertTrue(FAULTY_PROGRAM, "VMR_PROGRAM_FAULTY is not set")
        other = other_file_system_dir(self.tmp)
        self.assertIsNotNone(other, "no writable directory on a second file system (such as /dev/shm)")
        self.addCleanup(shutil.rmtree, other, True)
        assets = os.path.join(other, "assets")
        write(os.path.join(assets, "data_main.wad"), b"the older pack")
        os.makedirs(self.path("d"))
        os.symlink(assets, self.path("d", "assets"))
        # The copy stands still after its first piece until the kill.
        mark = self.path("held")
        command = [FAULTY_PROGRAM, "--dest", "d", "--apks", "apks", "--no-pause"]
        proc = subprocess.Popen(WINE_COMMAND + command if TARGET == "wine" else command, cwd=self.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, WINEDEBUG="-all", VMR_FAULT="hold-copy",
                                         VMR_FAULT_MARK=program_path(mark)))
        try:
            deadline = time.monotonic() + 60
            while not os.path.isdir(mark):
                self.assertIsNone(proc.poll(), "the program ended before its copy")
                self.assertLess(time.monotonic(), deadline, "no copy to the other file system")
                time.sleep(0.001)
            # Under Wine the program is the process that shows its own
            # path first ("End process" in the Task Manager ends it so).
            for pid in ([int(p) for p in os.listdir("/proc") if p.isdigit() and first_word(p) == FAULTY_PROGRAM]
                        if TARGET == "wine" else [proc.pid]):
                os.kill(pid, signal.SIGKILL)
            proc.wait(timeout=60)
        finally:
            proc.kill()
            proc.wait()
        # The target is the older file, whole; the cut copy lies beside it
        # under its temporary name, which the next move takes up.
        self.assertEqual(listing(assets, with_content=True),
                         ["data_main.wad.setup-copy=main pack", "data_main.wad=the older pack"])
        result = self.setup()
        self.assertOutcome(result, 0, BANNER + UNPACKING + NO_RADIO + done(self.path("d")))
        self.assertEqual(listing(assets, with_content=True), ["data_main.wad=main pack"])

    # Links inside a tree cannot be checked under Wine 8: a Windows program
    # there makes no links (CreateSymbolicLinkA reports success and makes
    # nothing), and of the links made on the Linux side Wine shows a file
    # link as a plain file whose DeleteFileA deletes the file it points to,
    # and fails RemoveDirectoryA on a directory link (it acts on the target).
    # On Windows both calls remove the link itself, which is what is expected
    # here.
    @unittest.skipIf(TARGET == "wine", "Wine 8 does not treat Linux links as Windows links")
    def test_links_in_the_stale_work_directory_are_removed_not_followed(self):
        write(self.path("precious", "doc.txt"), b"mine")
        stale = self.path("d", ".setup-temp")
        os.makedirs(os.path.join(stale, "sub"))
        os.symlink(self.path("precious"), os.path.join(stale, "dirlink"))
        os.symlink(self.path("precious", "doc.txt"), os.path.join(stale, "sub", "filelink"))
        result = self.setup()
        self.assertOutcome(result, 0, BANNER + UNPACKING + NO_RADIO + done(self.path("d")))
        self.assertFalse(os.path.lexists(stale))
        self.assertEqual(listing(self.path("precious"), with_content=True), ["doc.txt=mine"])

    def test_directory_in_the_way_of_a_file_stops_with_its_path(self):
        os.makedirs(self.path("d", "lib", "libGame.so", "inside"))
        source = SEP.join(["d", ".setup-temp", "unpacked", "lib", "arm64-v8a", "libGame.so"])
        stopped = BANNER + UNPACKING + error("cannot move " + source)
        for extra, stdin, expected in (
                (["--no-pause"], b"", stopped),
                ([], None, stopped + PROMPT),
                ([], b"\n", stopped + PROMPT)):
            with self.subTest(extra=extra, stdin=stdin):
                result = self.setup(extra=extra, stdin=stdin)
                self.assertOutcome(result, 1, expected)
                # The work directory stays for the next run to remove; what
                # moved before the stop stays moved.
                self.assertIn(".setup-temp/unpacked/lib/arm64-v8a/libGame.so", listing(self.path("d")))
                self.assertIn("lib/libGame.so/inside/", listing(self.path("d")))

    def test_work_directory_that_cannot_be_deleted_stops_the_run(self):
        # As root an immutable file in it; as an ordinary user a destination
        # without the right to write, so the folder itself cannot go.
        stale = self.path("d", ".setup-temp")
        stuck = os.path.join(stale, "unpacked", "assets", "old.bin")
        write(stuck, b"old")
        root = os.geteuid() == 0
        if root:
            set_immutable(stuck, True)
            self.addCleanup(set_immutable, stuck, False)
        else:
            os.chmod(self.path("d"), 0o555)
            self.addCleanup(os.chmod, self.path("d"), 0o755)
        result = self.setup()
        self.assertOutcome(result, 1, BANNER + error(WORK_DIR_STUCK % SEP.join(["d", ".setup-temp"])))
        # Nothing of this run's was installed over or beside what stays.
        self.assertEqual(listing(self.path("d")), [".setup-temp/", ".setup-temp/unpacked/",
                                                   ".setup-temp/unpacked/assets/",
                                                   ".setup-temp/unpacked/assets/old.bin"])

    def test_work_directory_that_cannot_be_deleted_at_the_end_stops_the_run(self):
        # This build of the program can delete no tree that stands.
        if not STUCK_PROGRAM:
            self.fail("VMR_PROGRAM_STUCK is not set")
        result = self.setup(program=STUCK_PROGRAM)
        self.assertOutcome(result, 1, BANNER + UNPACKING + NO_RADIO
                           + error(WORK_DIR_STUCK % SEP.join(["d", ".setup-temp"])))
        # What was installed stays; so does the work folder, for the next run
        # (the folders that moved whole into the destination are gone from it).
        self.assertEqual(listing(self.path("d")), [
            ".setup-temp/", ".setup-temp/unpacked/", ".setup-temp/unpacked/lib/", "assets/", "assets/data_main.wad",
            "lib/", "lib/libGame.so", "lib/libVendor_mpg123.so", "lib/libopenal.so"])

    @unittest.skipIf(TARGET == "wine", "no Windows disk holds a FIFO, and Wine 8 shows a Linux one as a plain file")
    def test_the_summary_counts_plain_files_only(self):
        # A FIFO of the player's in the assets is no file, and never opened.
        os.makedirs(self.path("d", "assets"))
        os.mkfifo(self.path("d", "assets", "pipe"))
        result = self.setup(timeout=60)
        self.assertOutcome(result, 0, BANNER + UNPACKING + NO_RADIO + done(self.path("d")))
        self.assertIn("  assets: 1 files,", result.stdout)

    @unittest.skipUnless(TARGET == "wine", "only Windows keeps a program from a file that another one holds")
    def test_the_players_own_files_are_never_opened(self):
        # The player's own files beside the installed ones, one of them held
        # open as the game holds its data: the run never opens them.
        self.assertTrue(HOLD_FILE, "VMR_HOLD_FILE is not set")
        for i in range(50):
            write(self.path("d", "assets", "mods", "mod%02d.bin" % i), b"the player's")
        write(self.path("d", "assets", "saves", "slot1.sav"), b"the player's save")
        holder = subprocess.Popen(WINE_COMMAND + [HOLD_FILE, "d\\assets\\saves\\slot1.sav"], cwd=self.tmp,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=dict(os.environ, WINEDEBUG="-all"))
        try:
            self.assertEqual(holder.stdout.readline(), b"held\r\n")
            result = self.setup()
            self.assertOutcome(result, 0, BANNER + UNPACKING + NO_RADIO + done(self.path("d")))
        finally:
            holder.stdin.close()
            self.assertEqual(holder.wait(timeout=60), 0)
            holder.stdout.close()
        self.assertEqual(read(self.path("d", "assets", "saves", "slot1.sav")), b"the player's save")
        self.assertEqual(read(self.path("d", "assets", "data_main.wad")), b"main pack")


STUCK_PROGRAM = os.environ.get("VMR_PROGRAM_STUCK", "")


def first_word(pid):
    """The first word of the command line of process pid, or ""."""
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as fh:
            return fh.read().split(b"\0")[0].decode("latin-1")
    except OSError:
        return ""


def other_file_system_dir(tmp):
    """A fresh directory on another file system than tmp: the first of the
    candidates that lies on one (tmpfs /dev/shm, as a rule), or None."""
    here = os.stat(tmp).st_dev
    for base in ("/dev/shm", "/run/shm", "/var/tmp"):
        try:
            if os.stat(base).st_dev != here:
                return tempfile.mkdtemp(prefix="vmr-e2e-other-", dir=base)
        except OSError:
            continue
    return None


# The immutable flag of ext4, tmpfs and most Linux file systems.
FS_IOC_GETFLAGS = 0x80086601
FS_IOC_SETFLAGS = 0x40086602
FS_IMMUTABLE_FL = 0x10


def set_immutable(path, on):
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        flags = struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("i", 0)))[0]
        flags = flags | FS_IMMUTABLE_FL if on else flags & ~FS_IMMUTABLE_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("i", flags))
    finally:
        os.close(fd)


if __name__ == "__main__":
    unittest.main()
