#!/usr/bin/env python3
"""Times a setup from the phone of the sample through the real adb client
and server against the emulated phone of the tests, and what the size check
of each pulled file costs in it.

The sample's APKs and OBB stand on the emulated phone; the program pulls
them through the system's adb (a server of its own on a free port), unpacks
them and builds the music archive. Printed: the best and median of several
rounds of the whole setup; the size queries alone (one "adb shell stat -c
%s" per pulled file, through the same client and server), which are all
that the checks add besides reading each copy's size; and, with --without,
the same setup by another build of the program without the checks (for one,
the native build of the commit before them), so that the two can be compared
in turn on the same phone.

usage: bench/phone_setup.py [--size 256M] [--rounds 7] [--build build] [--without PROGRAM]
"""

import os
import shutil
import subprocess
import sys
import time

from bench_common import ROOT, bench_parser, median, warm_sample

sys.path.insert(0, os.path.join(ROOT, "tests", "phone"))
from emulated_phone import OBB_DIR, Generated, Phone, Scenario  # noqa: E402
from real_adb import AdbServer  # noqa: E402

APP_DIR = "/data/app/~~Xq1w==/com.quillhaven.velmoran-Zk9a==/"


class OnDisk(Generated):
    """A file of the phone read from a local file, so the sample costs no
    memory."""

    def __init__(self, path):  # noqa: the filler of Generated is not needed
        self.size = os.path.getsize(path)
        self.handle = open(path, "rb")

    def read(self, offset, length):
        self.handle.seek(offset)
        return self.handle.read(min(length, self.size - offset))


def parse_arguments():
    parser = bench_parser("256M")
    parser.add_argument("--without", help="a build of the program without the size checks")
    return parser.parse_args()


def main():
    args = parse_arguments()
    work = os.path.join(args.build, "bench-phone")
    obb, _, apks = warm_sample(args, work)

    files = {APP_DIR + os.path.basename(apk): OnDisk(apk) for apk in apks}
    files[OBB_DIR + os.path.basename(obb)] = OnDisk(obb)
    pm_path = "".join("package:%s%s\n" % (APP_DIR, os.path.basename(apk)) for apk in apks)
    phone = Phone(Scenario(files, pm_path=pm_path, dumpsys="    versionName=1.0.46\n"))
    server = AdbServer(os.path.join(work, "server"))
    try:
        answer = server.connect(phone)
        if not phone.online.wait(20):
            sys.exit("the emulated phone never came online: %s %s" % (answer.stdout, answer.stderr))
        os.makedirs(os.path.join(work, "bin"))
        bridge = server.wrapper(os.path.join(work, "bin"))
        dest = os.path.join(work, "dest")

        def run_setup(program):
            start = time.perf_counter()
            proc = subprocess.run([program, "--dest", dest, "--adb", bridge, "--no-pause"], env=server.environment(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            seconds = time.perf_counter() - start
            if proc.returncode != 0 or not os.path.exists(os.path.join(dest, "assets", "data_music.wad")):
                sys.exit("the setup by %s failed (status %d)" % (program, proc.returncode))
            shutil.rmtree(dest)
            return seconds

        def run_queries():
            start = time.perf_counter()
            for remote in files:
                subprocess.run([bridge, "shell", "stat -c %%s '%s'" % remote], env=server.environment(),
                               stdout=subprocess.DEVNULL, check=True)
            return time.perf_counter() - start

        programs = [("vmr-data", os.path.join(args.build, "vmr-data"))]
        if args.without:
            programs.append(("without the checks", args.without))
        times = {name: [] for name, _ in programs}
        queries = []
        for name, program in programs:
            run_setup(program)  # warm-up, not counted
        for round_index in range(args.rounds):
            # The programs take turns going first.
            order = programs if round_index % 2 == 0 else list(reversed(programs))
            for name, program in order:
                times[name].append(run_setup(program))
            queries.append(run_queries())
    finally:
        server.kill()
        phone.stop()

    print("sample: %d APKs, OBB %.0f MiB, pulled through adb from the emulated phone"
          % (len(apks), os.path.getsize(obb) / (1 << 20)))
    for name, values in times.items():
        print("%-28s %.3f s (best of %d), %.3f s (median)" % (name + " setup:", min(values), args.rounds,
                                                              median(values)))
    print("%-28s %.3f s (best of %d), %.3f s (median), %d queries" % (
        "the size queries alone:", min(queries), args.rounds, median(queries), len(files)))
    with_checks = times["vmr-data"]
    print("share of the size queries in the setup: %.1f %% (medians)" % (100 * median(queries) / median(with_checks)))
    if args.without:
        without = times["without the checks"]
        print("setup with / without the checks: %.3f best, %.3f median" % (
            min(with_checks) / min(without), median(with_checks) / median(without)))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
