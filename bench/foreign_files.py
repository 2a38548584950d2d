#!/usr/bin/env python3
"""Times a setup into a destination that already holds many files of the
player's own (mods, saves) beside the installed ones: the run must never
walk or open them, so its time stays flat in their number.

Each round makes a fresh destination with COUNT files in assets/mine
(in folders of 200), then times one vmr-data --apks run on the sample's
APKs. Prints the best and median of the rounds for no foreign files and
for --files of them, and their ratio.

usage: bench/foreign_files.py [--files 20000] [--size 64M] [--rounds 5]
                              [--build build] [--wine build-windows]
With --wine the Windows build's vmr-data.exe runs under that build's Wine
wrapper (wine_run.sh); make_sample always comes from the native build.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fill(dest, count):
    for i in range(count):
        folder = os.path.join(dest, "assets", "mine", "f%03d" % (i // 200))
        if i % 200 == 0:
            os.makedirs(folder)
        with open(os.path.join(folder, "m%05d.bin" % i), "wb") as fh:
            fh.write(b"the player's own file %d" % i)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--size", default="64M")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--wine", help="the Windows build folder, to time its vmr-data.exe under Wine")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.wine = os.path.abspath(args.wine) if args.wine else None

    work = os.path.join(args.wine or args.build, "bench-foreign")
    shutil.rmtree(work, ignore_errors=True)
    subprocess.run([os.path.join(args.build, "tools", "make_sample"), os.path.join(work, "sample"),
                    "--size", args.size], check=True, stdout=subprocess.DEVNULL)
    if args.wine:
        command = [os.path.join(args.wine, "wine_run.sh"), os.path.join(args.wine, "vmr-data.exe")]
        env = dict(os.environ, WINEDEBUG="-all")
    else:
        command = [os.path.join(args.build, "vmr-data")]
        env = dict(os.environ)

    figures = {}
    for count in (0, args.files):
        times = []
        for _ in range(args.rounds):
            dest = os.path.join(work, "dest")
            shutil.rmtree(dest, ignore_errors=True)
            fill(dest, count)
            subprocess.run(["sync"], check=True)
            start = time.perf_counter()
            proc = subprocess.run(command + ["--dest", "dest", "--apks", os.path.join("sample", "apks"),
                                             "--no-pause"], cwd=work, env=env, stdout=subprocess.PIPE)
            times.append(time.perf_counter() - start)
            if proc.returncode != 0 or b"Done." not in proc.stdout:
                sys.exit("the setup failed:\n" + proc.stdout.decode(errors="replace"))
        figures[count] = times
        print("%6d foreign files: best %.2f s, median %.2f s" % (count, min(times), statistics.median(times)))
    print("ratio of the medians: %.2f" % (statistics.median(figures[args.files]) / statistics.median(figures[0])))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
