#!/usr/bin/env python3
"""A power cut right after "Done.", on a real ext4 file system (Linux, as root).

Every other round the destination's assets folder is a link to a folder on
a second image, cut at the same moment: what is written through the link
must be on that disk too.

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

from game_copy import make_apk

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
    make_apk(os.path.join(apks, "split_config.extra.apk"),
             {"assets/extra/pack%02d.bin" % i: rng.randbytes(2 << 20) for i in range(12)}, zipfile.ZIP_STORED)
    return apks, obb


def installed_files(root):
    out = []
    for base, _, files in os.walk(root, followlinks=True):
        for name in files:
            out.append(os.path.relpath(os.path.join(base, name), root))
    return sorted(out)


def fresh_image(path):
    if os.path.exists(path):
        os.unlink(path)
    with open(path, "wb") as fh:
        fh.truncate(IMAGE_MIB << 20)
    run("mkfs.ext4", "-q", "-F", path)


def one_round(program, apks, obb, work, index, linked):
    """One setup and cut. With linked, the destination's assets is a link to
    a folder on a second image, which is cut at the same moment."""
    disks = ["disk"] + (["other"] if linked else [])
    images = {d: os.path.join(work, d + ".img") for d in disks}
    copies = {d: os.path.join(work, d + "-cut.img") for d in disks}
    lives = {d: os.path.join(work, d + "-live") for d in disks}
    afters = {d: os.path.join(work, d + "-after") for d in disks}
    mounted = []
    try:
        for d in disks:
            fresh_image(images[d])
            os.makedirs(lives[d], exist_ok=True)
            os.makedirs(afters[d], exist_ok=True)
            run("mount", "-o", "loop", images[d], lives[d])
            mounted.append(lives[d])
        dest = os.path.join(lives["disk"], "dest")
        if linked:
            os.makedirs(os.path.join(lives["other"], "assets"))
            os.makedirs(dest)
            os.symlink(os.path.join(lives["other"], "assets"), os.path.join(dest, "assets"))
        proc = subprocess.run([program, "--dest", dest, "--apks", apks, "--obb", obb, "--no-pause"],
                              stdout=subprocess.PIPE)
        # The power cut: what the disks hold the moment the program is gone.
        for d in disks:
            if os.path.exists(copies[d]):
                os.unlink(copies[d])
            shutil.copyfile(images[d], copies[d])
        if proc.returncode != 0 or b"\nDone." not in proc.stdout:
            sys.exit("round %d: the setup failed:\n%s" % (index, proc.stdout.decode()))
        expected = installed_files(dest)
        for d in disks:
            # e2fsck exits 1 when it replayed the journal or mended something.
            fsck = subprocess.run(["e2fsck", "-fy", copies[d]], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if fsck.returncode not in (0, 1):
                sys.exit("round %d: e2fsck failed (%d):\n%s" % (index, fsck.returncode, fsck.stdout.decode()))
            run("mount", "-o", "loop,ro", copies[d], afters[d])
            mounted.append(afters[d])
        bad = []
        for name in expected:
            if linked and name.startswith("assets" + os.sep):
                cut = os.path.join(afters["other"], name)
            else:
                cut = os.path.join(afters["disk"], "dest", name)
            if not os.path.isfile(cut):
                bad.append(name + " missing")
            elif not filecmp.cmp(os.path.join(dest, name), cut, shallow=False):
                bad.append("%s differs (%d of %d bytes)" % (
                    name, os.path.getsize(cut), os.path.getsize(os.path.join(dest, name))))
    finally:
        for path in reversed(mounted):
            run("umount", path)
    print("round %d%s: %d installed files, %s" % (
        index, " (assets linked to another disk)" if linked else "", len(expected),
        "every one whole after the cut" if not bad else "%d not whole:" % len(bad)))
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
        # Every other round has its assets on a second disk.
        results = [one_round(program, apks, obb, work, i + 1, i % 2 == 1) for i in range(args.rounds)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if not all(results):
        sys.exit("installed files were lost in the power cut")


if __name__ == "__main__":
    main()
