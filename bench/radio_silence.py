#!/usr/bin/env python3
"""Measures how long the radio stage stays silent on a console.

Runs one offline setup (vmr-data --apks ... --obb ...) on a large sample with
its standard output on a pseudo-terminal, notes when each piece of output
arrives, and prints the stage's duration, its longest silence (the longest
time between two pieces of output from "Radio: copying" to "tracks ready")
and the number of progress updates it showed.

usage: bench/radio_silence.py [--size 2G] [--build build] [--program PATH]
(--program: the vmr-data to measure, by default the build's own)
"""

import argparse
import os
import pty
import shutil
import subprocess
import sys
import time

from bench_common import ROOT, warm_sample


def run_on_terminal(command):
    """Runs command on a pseudo-terminal; returns [(seconds, bytes)] of its
    output as it arrived, and its exit status."""
    master, slave = pty.openpty()
    start = time.perf_counter()
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.DEVNULL)
    os.close(slave)
    pieces = []
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # the program has ended
            break
        if not data:
            break
        pieces.append((time.perf_counter() - start, data))
    os.close(master)
    return pieces, proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", default="2G")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--program")
    args = parser.parse_args()
    program = args.program or os.path.join(args.build, "vmr-data")

    work = os.path.join(args.build, "bench-silence")
    obb, apks, _ = warm_sample(args, work)
    dest = os.path.join(work, "dest")
    subprocess.run(["sync"], check=True)
    pieces, status = run_on_terminal([program, "--dest", dest, "--apks", apks, "--obb", obb, "--no-pause"])
    if status != 0:
        sys.exit("the setup failed:\n" + b"".join(p for _, p in pieces).decode("latin-1"))

    # The radio stage: from the piece that starts the copy line to the one
    # that says the tracks are ready.
    first = next(i for i, (_, p) in enumerate(pieces) if b"Radio: copying" in p)
    last = next(i for i, (_, p) in enumerate(pieces) if b"tracks ready" in p)
    stage = pieces[first:last + 1]
    gaps = [b[0] - a[0] for a, b in zip(stage, stage[1:])]
    updates = b"".join(p for _, p in stage).count(b"%")
    obb_size = os.path.getsize(obb)
    print("radio silence: %s, OBB of %d bytes (%.2f GiB)" % (program, obb_size, obb_size / 2 ** 30))
    print("radio silence: stage %.2f s from the copy line to \"tracks ready\"; longest silence %.2f s; "
          "%d progress updates shown" % (stage[-1][0] - stage[0][0], max(gaps, default=0.0), updates))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
