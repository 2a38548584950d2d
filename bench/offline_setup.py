#!/usr/bin/env python3
"""Times the whole offline setup (package and radio stages) on a large sample.

Compares one run of vmr-data --apks ... --obb ... with the plain work it
stands for: one bsdtar -xf of each APK into a scratch folder plus a cp of
the OBB, all on the same file system with the page cache warm. Prints the
best of several rounds of each, their ratio, and the program's peak RSS.

usage: bench/offline_setup.py [--size 1G] [--rounds 3] [--build build]
(needs GNU time, Debian's package "time", for the peak RSS)
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def timed(command):
    """Runs command; returns (seconds, peak RSS in KiB). The peak comes from
    GNU time, a small process of its own: a child forked from this Python
    process would report Python's memory as its own peak."""
    report = os.path.join(os.path.dirname(os.path.abspath(__file__)), ".offline_setup.rss")
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%M"] + command, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("failed: %s" % " ".join(command))
    with open(report) as fh:
        peak = int(fh.read().split()[-1])
    os.unlink(report)
    return seconds, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", default="1G")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()

    work = os.path.join(args.build, "bench-offline")
    shutil.rmtree(work, ignore_errors=True)
    sample = os.path.join(work, "sample")
    obb = subprocess.run([os.path.join(args.build, "tools", "make_sample"), sample, "--size", args.size],
                         check=True, stdout=subprocess.PIPE).stdout.decode().strip()
    apks = sorted(os.path.join(sample, "apks", n) for n in os.listdir(os.path.join(sample, "apks")))
    program = os.path.join(args.build, "vmr-data")
    # Warm the page cache.
    for path in apks + [obb]:
        with open(path, "rb") as fh:
            while fh.read(1 << 24):
                pass

    baseline, program_time, peak = [], [], 0
    for _ in range(args.rounds):
        # Let the previous round's writes reach the disk before timing more.
        subprocess.run(["sync"], check=True)
        scratch = os.path.join(work, "scratch")
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        start = time.perf_counter()
        for apk in apks:
            subprocess.run(["bsdtar", "-xf", apk, "-C", scratch], check=True)
        subprocess.run(["cp", obb, os.path.join(scratch, os.path.basename(obb))], check=True)
        baseline.append(time.perf_counter() - start)
        shutil.rmtree(scratch)

        dest = os.path.join(work, "dest")
        shutil.rmtree(dest, ignore_errors=True)
        seconds, rss = timed([program, "--dest", dest, "--apks", os.path.join(sample, "apks"), "--obb", obb,
                              "--no-pause"])
        program_time.append(seconds)
        peak = max(peak, rss)
        if not os.path.exists(os.path.join(dest, "assets", "data_music.wad")):
            sys.exit("the setup wrote no music archive")
        shutil.rmtree(dest)

    obb_mib = os.path.getsize(obb) / (1 << 20)
    print("sample: %d APKs, OBB %.0f MiB" % (len(apks), obb_mib))
    print("bsdtar -xf of each APK + cp of the OBB: %.3f s (best of %d)" % (min(baseline), args.rounds))
    print("vmr-data offline setup:                  %.3f s (best of %d)" % (min(program_time), args.rounds))
    print("ratio: %.3f (target <= 1.30)" % (min(program_time) / min(baseline)))
    # GNU time reports the largest of the program and the archive tool runs
    # it waited for.
    print("peak RSS of vmr-data (and the bsdtar runs it waits for): %.1f MiB" % (peak / 1024))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
