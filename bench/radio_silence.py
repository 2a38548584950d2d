#!/usr/bin/env python3
"""Measures how long the radio stage stays silent on a console.

Runs one offline setup (vmr-data --apks ... --obb ...) on a large sample with
its standard output on a pseudo-terminal, notes when each piece of output
arrives, and prints the stage's duration, its longest silence (the longest
time between two pieces of output from "Radio: copying" to "tracks ready")
and the number of progress updates it showed.

With --xapk the sample is one bundle (vmr-data --apks BUNDLE), and the OBB's
extraction from it is measured the same way, from "Extracting" to the first
"Unpacking" line, on the terminal and through a pipe (where the line is
printed once, before the extraction, so the whole extraction is silent). The
sample's OBB is stored in the bundle, so the program reads it where it lies and
that span holds no extraction.

usage: bench/radio_silence.py [--size 2G] [--build build] [--program PATH] [--xapk]
(--program: the vmr-data to measure, by default the build's own)
"""

import argparse
import os
import pty
import shutil
import subprocess
import sys
import time

from bench_common import ROOT, make_sample, warm, warm_sample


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


def run_on_pipe(command):
    """Runs command with its standard output on a pipe; returns [(seconds,
    bytes)] of its output as it arrived, and its exit status."""
    start = time.perf_counter()
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    pieces = []
    while True:
        data = os.read(proc.stdout.fileno(), 65536)
        if not data:
            break
        pieces.append((time.perf_counter() - start, data))
    return pieces, proc.wait()


def silence(pieces, begin, end):
    """The span from the piece holding begin to the first later one holding
    end: its duration, its longest silence and the progress updates in it."""
    first = next(i for i, (_, p) in enumerate(pieces) if begin in p)
    last = next(i for i, (_, p) in enumerate(pieces) if i > first and end in p)
    span = pieces[first:last + 1]
    gaps = [b[0] - a[0] for a, b in zip(span, span[1:])]
    return span[-1][0] - span[0][0], max(gaps, default=0.0), b"".join(p for _, p in span).count(b"%")


def bench_bundle(args, program):
    work = os.path.join(args.build, "bench-silence")
    bundle = make_sample(args, work, "--xapk")
    warm([bundle])
    print("bundle silence: %s, bundle of %d bytes (%.2f GiB)" % (program, os.path.getsize(bundle),
                                                                 os.path.getsize(bundle) / 2 ** 30))
    for label, runner in (("terminal", run_on_terminal), ("pipe", run_on_pipe)):
        dest = os.path.join(work, "dest-" + label)
        subprocess.run(["sync"], check=True)
        pieces, status = runner([program, "--dest", dest, "--apks", bundle, "--no-pause"])
        if status != 0:
            sys.exit("the setup failed:\n" + b"".join(p for _, p in pieces).decode("latin-1"))
        took, longest, updates = silence(pieces, b"Extracting", b"Unpacking")
        print("bundle silence (%s): OBB extraction %.2f s from \"Extracting\" to \"Unpacking\"; longest silence "
              "%.2f s; %d progress updates shown" % (label, took, longest, updates))
        took, longest, updates = silence(pieces, b"Radio: copying", b"tracks ready")
        print("bundle silence (%s): radio stage %.2f s; longest silence %.2f s; %d progress updates shown" % (
            label, took, longest, updates))
        shutil.rmtree(dest)
    shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", default="2G")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--program")
    parser.add_argument("--xapk", action="store_true")
    args = parser.parse_args()
    program = args.program or os.path.join(args.build, "vmr-data")
    if args.xapk:
        bench_bundle(args, program)
        return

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
