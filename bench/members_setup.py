#!/usr/bin/env python3
"""Times the whole offline setup on APKs whose assets hold many small files,
as real games' do, against unpacking them by hand.

For each member count N, base.apk of a small make_sample sample gets N
extra assets of a few hundred bytes, 100 to a folder (--flat: all in one
folder). The by-hand baseline is what a player would do: bsdtar -xf of each
APK into a fresh folder, then sync. The program runs the whole setup
(--apks, --obb, --no-pause) into a fresh destination. The two take turns
going first, round by round; the page cache is warm for both. Prints best
and median per N, their ratio, the median of the rounds' own ratios (which
a drift of the disk's speed during the call moves less), and the program's
peak RSS (GNU time, which reports the largest of the program and the
archive tool runs it waits for).

usage: bench/members_setup.py [--counts 1000,10000,100000] [--rounds 5]
                              [--build build] [--program PATH] [--flat]
"""

import os
import shutil
import subprocess
import sys
import time
import zipfile

from bench_common import bench_parser, make_sample, median, timed, warm


def parse_arguments():
    parser = bench_parser("64K", 5, "radio tracks of the sample (small: the OBB is not timed here)")
    parser.add_argument("--counts", default="1000,10000,100000")
    parser.add_argument("--program", help="the vmr-data to time (default: the one in --build)")
    parser.add_argument("--flat", action="store_true", help="all assets in one folder")
    return parser.parse_args()


def add_assets(apk, count, flat):
    """Rewrites apk with count more assets, deflated and with the mode of the
    sample's own members (a regular file, 0644): a member written from a
    plain name would get zipfile's 0600, which no member of the sample has."""
    grown = apk + ".grown"
    with zipfile.ZipFile(apk) as old, zipfile.ZipFile(grown, "w", zipfile.ZIP_DEFLATED) as new:
        for info in old.infolist():
            new.writestr(info, old.read(info))
        for i in range(count):
            folder = "assets/many" if flat else "assets/many/d%04d" % (i // 100)
            text = ("asset %d of the bench\n" % i).encode() * (8 + i % 16)
            member = zipfile.ZipInfo("%s/f%06d.txt" % (folder, i), date_time=(2024, 1, 1, 0, 0, 0))
            member.external_attr = 0o100644 << 16
            new.writestr(member, text, zipfile.ZIP_DEFLATED)
    os.replace(grown, apk)


def bench_count(args, program, count):
    work = os.path.join(args.build, "bench-members")
    obb = make_sample(args, work)
    apk_dir = os.path.join(work, "sample", "apks")
    add_assets(os.path.join(apk_dir, "base.apk"), count, args.flat)
    apks = sorted(os.path.join(apk_dir, n) for n in os.listdir(apk_dir))
    warm(apks + [obb])
    scratch = os.path.join(work, "scratch")
    dest = os.path.join(work, "dest")

    def by_hand():
        os.makedirs(scratch)
        subprocess.run(["sync"], check=True)
        start = time.perf_counter()
        for apk in apks:
            subprocess.run(["bsdtar", "-xf", apk, "-C", scratch], check=True)
        subprocess.run(["sync"], check=True)
        seconds = time.perf_counter() - start
        shutil.rmtree(scratch)
        return seconds

    def setup():
        subprocess.run(["sync"], check=True)
        result = timed([program, "--dest", dest, "--apks", apk_dir, "--obb", obb, "--no-pause"])
        last = "f%06d.txt" % (count - 1)
        folder = "many" if args.flat else os.path.join("many", "d%04d" % ((count - 1) // 100))
        if not os.path.isfile(os.path.join(dest, "assets", folder, last)):
            sys.exit("the setup did not install %s" % last)
        shutil.rmtree(dest)
        return result

    # One of each first, not counted.
    by_hand()
    setup()
    hand, program_times, peak = [], [], 0
    for round_index in range(args.rounds):
        if round_index % 2 == 0:
            hand.append(by_hand())
            seconds, rss = setup()
        else:
            seconds, rss = setup()
            hand.append(by_hand())
        program_times.append(seconds)
        peak = max(peak, rss)
    shutil.rmtree(work, ignore_errors=True)
    return hand, program_times, peak


def main():
    args = parse_arguments()
    program = args.program or os.path.join(args.build, "vmr-data")
    print("%d rounds, interleaved; assets %s" % (args.rounds, "in one folder" if args.flat else "100 to a folder"))
    print("| members | by hand best | by hand median | vmr-data best | vmr-data median | ratio (median) "
          "| median of the rounds' ratios | peak RSS |")
    print("|---|---|---|---|---|---|---|---|")
    for count in (int(c) for c in args.counts.split(",")):
        hand, setup, peak = bench_count(args, program, count)
        round_ratios = [s / h for s, h in zip(setup, hand)]
        print("| %d | %.3f s | %.3f s | %.3f s | %.3f s | %.2f | %.2f | %.1f MiB |" % (
            count, min(hand), median(hand), min(setup), median(setup), median(setup) / median(hand),
            median(round_ratios), peak / 1024), flush=True)


if __name__ == "__main__":
    main()
