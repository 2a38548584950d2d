#!/usr/bin/env python3
"""A power cut right after "Done.", on a real ext4 file system (Linux, as root).

The setup runs into a fresh ext4 image mounted through a loop device. The
moment the program has exited, the image file is copied without a sync:
the copy holds what the file system had handed to its disk, and nothing
that was still in the page cache, as a power cut would leave it. The copy
then gets its journal replayed (e2fsck -fy) and is mounted read-only, and
every installed file on it is compared with the same file on the live
mount. Each round prints its outcome; the script fails if any round finds
a file that is missing, cut or different.

Needs root (mount through loop devices) and e2fsprogs; as an ordinary
user it cannot make its file system and ends with status 77, which ctest
shows as skipped.

usage: tests/e2e/power_cut.py [--build build] [--rounds 3] [--program PATH]
(ctest hands the program and make_sample in VMR_PROGRAM and VMR_MAKE_SAMPLE)
"""

import argparse
import filecmp
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IMAGE_MIB = 512


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_input(make_sample, work):
    """The sample's APKs and OBB, and one more APK with 24 MiB of assets, so
    that the installed files are more than the page cache writes out at once."""
    obb = subprocess.run([make_sample, os.path.join(work, "sample"), "--size", "64M"],
                         check=True, stdout=subprocess.PIPE).stdout.decode().strip()
    apks = os.path.join(work, "sample", "apks")
    rng = random.Random(7)
    with zipfile.ZipFile(os.path.join(apks, "split_config.extra.apk"), "w", zipfile.ZIP_STORED) as z:
        for i in range(12):
            z.writestr("assets/extra/pack%02d.bin" % i, rng.randbytes(2 << 20))
    return apks, obb


def installed_files(root):
    out = []
    for base, _, files in os.walk(root):
        for name in files:
            out.append(os.path.relpath(os.path.join(base, name), root))
    return sorted(out)


def one_round(program, apks, obb, work, index):
    image = os.path.join(work, "disk.img")
    copy = os.path.join(work, "cut.img")
    live = os.path.join(work, "live")
    after = os.path.join(work, "after")
    for path in (image, copy):
        if os.path.exists(path):
            os.unlink(path)
    with open(image, "wb") as fh:
        fh.truncate(IMAGE_MIB << 20)
    run("mkfs.ext4", "-q", "-F", image)
    os.makedirs(live, exist_ok=True)
    os.makedirs(after, exist_ok=True)
    run("mount", "-o", "loop", image, live)
    try:
        dest = os.path.join(live, "dest")
        proc = subprocess.run([program, "--dest", dest, "--apks", apks, "--obb", obb, "--no-pause"],
                              stdout=subprocess.PIPE)
        # The power cut: what the disk holds the moment the program is gone.
        shutil.copyfile(image, copy)
        if proc.returncode != 0 or b"\nDone." not in proc.stdout:
            sys.exit("round %d: the setup failed:\n%s" % (index, proc.stdout.decode()))
        expected = installed_files(dest)
        # e2fsck exits 1 when it replayed the journal or mended something.
        fsck = subprocess.run(["e2fsck", "-fy", copy], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if fsck.returncode not in (0, 1):
            sys.exit("round %d: e2fsck failed (%d):\n%s" % (index, fsck.returncode, fsck.stdout.decode()))
        run("mount", "-o", "loop,ro", copy, after)
        try:
            bad = []
            for name in expected:
                cut = os.path.join(after, "dest", name)
                if not os.path.isfile(cut):
                    bad.append(name + " missing")
                elif not filecmp.cmp(os.path.join(dest, name), cut, shallow=False):
                    bad.append("%s differs (%d of %d bytes)" % (
                        name, os.path.getsize(cut), os.path.getsize(os.path.join(dest, name))))
        finally:
            run("umount", after)
    finally:
        run("umount", live)
    print("round %d: %d installed files, %s" % (
        index, len(expected), "every one whole after the cut" if not bad else "%d not whole:" % len(bad)))
    for line in bad:
        print("    " + line)
    return not bad


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--program", help="the program to run (default: the build's vmr-data)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("power_cut.py needs root: it mounts ext4 images through loop devices")
        sys.exit(77)
    program = args.program or os.environ.get("VMR_PROGRAM") or os.path.join(args.build, "vmr-data")
    make_sample = os.environ.get("VMR_MAKE_SAMPLE") or os.path.join(args.build, "tools", "make_sample")
    work = tempfile.mkdtemp(prefix="vmr-power-cut-")
    try:
        apks, obb = make_input(make_sample, work)
        results = [one_round(program, apks, obb, work, i + 1) for i in range(args.rounds)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if not all(results):
        sys.exit("installed files were lost in the power cut")


if __name__ == "__main__":
    main()
