#!/usr/bin/env python3
"""Times the offline setup from a bundle: vmr-data --apks game.xapk on the
sample written as one .xapk (make_sample --xapk), against the work it
stands for done by hand: one bsdtar -xf of the bundle into a scratch folder
plus the folder setup's own time on what came out (vmr-data --apks FOLDER
--obb OBB). Everything lies on one file system with the page cache warm.
Prints the best and median of several rounds of each and their ratios.

usage: bench/bundle_setup.py [--size 1G] [--rounds 7] [--build build]
"""

import os
import shutil
import subprocess
import sys
import time

from bench_common import make_sample, parse_arguments, warm

OBB_IN_BUNDLE = os.path.join("Android", "obb", "com.quillhaven.velmoran", "main.1046.com.quillhaven.velmoran.obb")


def seconds_of(command):
    start = time.perf_counter()
    proc = subprocess.run(command, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("failed: %s" % " ".join(command))
    return seconds


def main():
    args = parse_arguments()
    work = os.path.join(args.build, "bench-bundle")
    bundle = make_sample(args, work, "--xapk")
    program = args.program
    warm([bundle])

    scratch = os.path.join(work, "scratch")
    dest = os.path.join(work, "dest")

    def check_and_clear():
        if not os.path.exists(os.path.join(dest, "assets", "data_music.wad")):
            sys.exit("the setup wrote no music archive")
        shutil.rmtree(dest)

    def run_baseline():
        """(seconds of bsdtar -xf, seconds of the folder setup)"""
        os.makedirs(scratch)
        # Let earlier writes and deletions reach the disk before timing more.
        subprocess.run(["sync"], check=True)
        unpack = seconds_of(["bsdtar", "-xf", bundle, "-C", scratch])
        folder = seconds_of([program, "--dest", dest, "--apks", scratch, "--obb", os.path.join(scratch, OBB_IN_BUNDLE),
                             "--no-pause"])
        check_and_clear()
        shutil.rmtree(scratch)
        return unpack, folder

    def run_program():
        subprocess.run(["sync"], check=True)
        seconds = seconds_of([program, "--dest", dest, "--apks", bundle, "--no-pause"])
        check_and_clear()
        return seconds

    # One run of each first, not counted: the first gigabyte of new page
    # cache costs far more on a fresh (virtual) machine, whoever writes it.
    warm_baseline = sum(run_baseline())
    warm_program = run_program()

    # The two take turns going first.
    unpack, folder, baseline, program_time = [], [], [], []
    for round_index in range(args.rounds):
        if round_index % 2 == 0:
            parts = run_baseline()
            seconds = run_program()
        else:
            seconds = run_program()
            parts = run_baseline()
        unpack.append(parts[0])
        folder.append(parts[1])
        baseline.append(sum(parts))
        program_time.append(seconds)

    middle = args.rounds // 2

    def median(values):
        return sorted(values)[middle]

    print("sample: %s, %.0f MiB" % (os.path.basename(bundle), os.path.getsize(bundle) / (1 << 20)))
    print("warm-up runs (not counted): baseline %.3f s, vmr-data %.3f s" % (warm_baseline, warm_program))
    print("bsdtar -xf of the bundle:               %.3f s (best), %.3f s (median)" % (min(unpack), median(unpack)))
    print("folder setup on what came out:          %.3f s (best), %.3f s (median)" % (min(folder), median(folder)))
    print("the two together, per round:            %.3f s (best), %.3f s (median)" % (min(baseline), median(baseline)))
    print("vmr-data --apks on the bundle:          %.3f s (best), %.3f s (median)" % (
        min(program_time), median(program_time)))
    print("ratio: %.3f best, %.3f median (target <= 1.30), %d rounds" % (
        min(program_time) / min(baseline), median(program_time) / median(baseline), args.rounds))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
