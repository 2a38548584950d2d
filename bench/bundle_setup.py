#!/usr/bin/env python3
"""Times the offline setup from a bundle: vmr-data --apks game.xapk on the
sample written as one .xapk (make_sample --xapk), against the work it
stands for done by hand: one bsdtar -xf of the bundle into a scratch folder
plus the folder setup's own time on what came out (vmr-data --apks FOLDER
--obb OBB). Everything lies on one file system with the page cache warm.
Prints the best and median of several rounds of each and their ratios.

usage: bench/bundle_setup.py [--size 1G] [--rounds 7] [--build build] [--against PROGRAM]
(--against: another build of vmr-data, timed on the bundle in the same rounds)
"""

import os
import shutil
import subprocess
import sys
import time

from bench_common import make_sample, median, parse_arguments, warm

OBB_IN_BUNDLE = os.path.join("Android", "obb", "com.quillhaven.velmoran", "main.1046.com.quillhaven.velmoran.obb")


def seconds_of(command):
    start = time.perf_counter()
    proc = subprocess.run(command, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("failed: %s" % " ".join(command))
    return seconds


def main():
    args = parse_arguments(against=True)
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

    def run_other():
        subprocess.run(["sync"], check=True)
        seconds = seconds_of([args.against, "--dest", dest, "--apks", bundle, "--no-pause"])
        check_and_clear()
        return seconds

    # One run of each first, not counted: the first gigabyte of new page
    # cache costs far more on a fresh (virtual) machine, whoever writes it.
    warm_baseline = sum(run_baseline())
    warm_program = run_program()
    if args.against:
        run_other()

    # A run's time depends on the run before it, so the rounds go through a
    # cycle of orders in which each command follows each, itself too, equally
    # often: two orders for two commands, six for three (as radio_bench).
    if args.against:
        orders = [(0, 1, 2), (2, 0, 1), (1, 0, 2), (2, 1, 0), (0, 2, 1), (1, 2, 0)]
    else:
        orders = [(0, 1), (1, 0)]
    unpack, folder, baseline, program_time, other_time = [], [], [], [], []
    for round_index in range(args.rounds):
        for command in orders[round_index % len(orders)]:
            if command == 0:
                parts = run_baseline()
                unpack.append(parts[0])
                folder.append(parts[1])
                baseline.append(sum(parts))
            elif command == 1:
                program_time.append(run_program())
            else:
                other_time.append(run_other())

    print("sample: %s, %.0f MiB; %d rounds in a cycle of %d orders" % (
        os.path.basename(bundle), os.path.getsize(bundle) / (1 << 20), args.rounds, len(orders)))
    print("warm-up runs (not counted): baseline %.3f s, vmr-data %.3f s" % (warm_baseline, warm_program))
    print("bsdtar -xf of the bundle:               %.3f s (best), %.3f s (median)" % (min(unpack), median(unpack)))
    print("folder setup on what came out:          %.3f s (best), %.3f s (median)" % (min(folder), median(folder)))
    print("the two together, per round:            %.3f s (best), %.3f s (median)" % (min(baseline), median(baseline)))
    print("vmr-data --apks on the bundle:          %.3f s (best), %.3f s (median)" % (
        min(program_time), median(program_time)))
    print("ratio to the work by hand: %.3f best, %.3f medians, %.3f median of the rounds' ratios (target <= 0.5 for "
          "a stored OBB)" % (min(program_time) / min(baseline), median(program_time) / median(baseline),
                             median([p / b for p, b in zip(program_time, baseline)])))
    if args.against:
        print("the other build (%s): %.3f s (median); this / the other: %.3f median of the rounds' ratios; "
              "the other to the work by hand: %.3f" % (
                  args.against, median(other_time), median([p / o for p, o in zip(program_time, other_time)]),
                  median([o / b for o, b in zip(other_time, baseline)])))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
