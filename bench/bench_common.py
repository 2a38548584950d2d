"""What the setup benchmarks share: their command line, the sample they
time the program on, a warm page cache, and a timed run with its peak memory."""

import argparse
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def bench_parser(size="1G", rounds=7, size_help=None):
    """The options every setup bench takes: --size of the sample, --rounds to
    time, --build folder of the native build; each bench adds its own."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", default=size, help=size_help)
    parser.add_argument("--rounds", type=int, default=rounds)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    return parser


def median(values):
    """The middle value (the upper of the middle two for an even count)."""
    return sorted(values)[len(values) // 2]


def parse_arguments(against=False):
    """bench_parser's options, and --program: the vmr-data to time (default:
    the build's own); with against, --against: another build to time beside it."""
    parser = bench_parser()
    parser.add_argument("--program")
    if against:
        parser.add_argument("--against", help="another build of vmr-data, timed in the same rounds")
    args = parser.parse_args()
    args.program = args.program or os.path.join(args.build, "vmr-data")
    return args


def make_sample(args, work, *options):
    """Writes the sample into a fresh work/sample with make_sample and returns
    the path it prints (the OBB, or the bundle with --xapk)."""
    shutil.rmtree(work, ignore_errors=True)
    command = [os.path.join(args.build, "tools", "make_sample"), os.path.join(work, "sample"), "--size", args.size]
    return subprocess.run(command + list(options), check=True, stdout=subprocess.PIPE).stdout.decode().strip()


def warm_sample(args, work):
    """Writes the sample into work/sample and reads it once; returns the OBB,
    the APK folder and its APKs, sorted."""
    obb = make_sample(args, work)
    apk_dir = os.path.join(work, "sample", "apks")
    apks = sorted(os.path.join(apk_dir, n) for n in os.listdir(apk_dir))
    warm(apks + [obb])
    return obb, apk_dir, apks


def warm(paths):
    """Reads every file once, so that the timed runs find them in the page cache."""
    for path in paths:
        with open(path, "rb") as fh:
            while fh.read(1 << 24):
                pass


def timed(command):
    """Runs command; returns (seconds, peak RSS in KiB). The peak comes from
    GNU time, a small process of its own: a child forked from this Python
    process would report Python's memory as its own peak."""
    report = os.path.join(os.path.dirname(os.path.abspath(__file__)), ".timed.%d.rss" % os.getpid())
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%M"] + command, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("failed: %s" % " ".join(command))
    with open(report) as fh:
        peak = int(fh.read().split()[-1])
    os.unlink(report)
    return seconds, peak
