#!/usr/bin/env python3
"""Times the whole offline setup (package and radio stages) on a large sample.

Compares one run of vmr-data --apks ... --obb ... with the plain work it
stands for: one bsdtar -xf of each APK into a scratch folder plus a cp of
the OBB, all on the same file system with the page cache warm; and with
the same durable work as the program, which has every file it installs on
the disk before it says "Done.": the same plus a sync of the file system
(sync -f, the program's own syncfs). Prints the best and median of several
rounds of each, their ratios, and the program's peak RSS.

usage: bench/offline_setup.py [--size 1G] [--rounds 7] [--build build] [--program PATH]
(needs GNU time, Debian's package "time", for the peak RSS)
"""

import os
import shutil
import subprocess
import sys
import time

from bench_common import parse_arguments, timed, warm_sample


def main():
    args = parse_arguments()
    work = os.path.join(args.build, "bench-offline")
    obb, apk_dir, apks = warm_sample(args, work)
    program = args.program

    scratch = os.path.join(work, "scratch")
    dest = os.path.join(work, "dest")

    def run_baseline(durable):
        os.makedirs(scratch)
        # Let earlier writes and deletions reach the disk before timing more.
        subprocess.run(["sync"], check=True)
        start = time.perf_counter()
        for apk in apks:
            subprocess.run(["bsdtar", "-xf", apk, "-C", scratch], check=True)
        copy = os.path.join(scratch, os.path.basename(obb))
        subprocess.run(["cp", obb, copy], check=True)
        if durable:
            subprocess.run(["sync", "-f", scratch], check=True)
        seconds = time.perf_counter() - start
        shutil.rmtree(scratch)
        return seconds

    def run_program():
        subprocess.run(["sync"], check=True)
        seconds, rss = timed([program, "--dest", dest, "--apks", apk_dir, "--obb", obb,
                              "--no-pause"])
        if not os.path.exists(os.path.join(dest, "assets", "data_music.wad")):
            sys.exit("the setup wrote no music archive")
        shutil.rmtree(dest)
        return seconds, rss

    # One run of each first, not counted: the first gigabyte of new page
    # cache costs far more on a fresh (virtual) machine, whoever writes it.
    warm_baseline = run_baseline(False)
    run_baseline(True)
    warm_program = run_program()[0]

    # The three take turns going first.
    baseline, durable, program_time, peak = [], [], [], 0
    for round_index in range(args.rounds):
        if round_index % 2 == 0:
            baseline.append(run_baseline(False))
            durable.append(run_baseline(True))
            seconds, rss = run_program()
        else:
            seconds, rss = run_program()
            durable.append(run_baseline(True))
            baseline.append(run_baseline(False))
        program_time.append(seconds)
        peak = max(peak, rss)

    obb_mib = os.path.getsize(obb) / (1 << 20)
    print("sample: %d APKs, OBB %.0f MiB" % (len(apks), obb_mib))
    print("warm-up runs (not counted): baseline %.3f s, vmr-data %.3f s" % (warm_baseline, warm_program))
    middle = args.rounds // 2
    median = lambda values: sorted(values)[middle]
    print("bsdtar -xf of each APK + cp of the OBB:  %.3f s (best of %d), %.3f s (median)" % (
        min(baseline), args.rounds, median(baseline)))
    print("the same + sync -f of the file system:   %.3f s (best of %d), %.3f s (median)" % (
        min(durable), args.rounds, median(durable)))
    print("vmr-data offline setup:                  %.3f s (best of %d), %.3f s (median)" % (
        min(program_time), args.rounds, median(program_time)))
    print("ratio against the plain work:   %.3f best, %.3f median" % (
        min(program_time) / min(baseline), median(program_time) / median(baseline)))
    print("ratio against the durable work: %.3f best, %.3f median (target <= 1.0)" % (
        min(program_time) / min(durable), median(program_time) / median(durable)))
    # GNU time reports the largest of the program and the archive tool runs
    # it waited for.
    print("peak RSS of vmr-data (and the bsdtar runs it waits for): %.1f MiB" % (peak / 1024))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
