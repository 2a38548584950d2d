#!/usr/bin/env python3
"""Damage scan of the package stage: every byte of a base.apk in turn is
changed (XOR 0xFF), and the program sets up from it and a good split over
an older install. A run that says "Done." must leave exactly what the
undamaged base.apk gives; a run that stops must leave the older install
byte for byte as it was. Prints how many runs ended which way.

usage: damage_scan.py PROGRAM [--jobs N] [--step K]
(--step K changes every K-th byte only, for a quicker look.)
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from game_copy import library_members, make_apk, noise  # noqa: E402

SPLIT = "split_config.arm64_v8a.apk"


def base_members(version):
    return {
        "AndroidManifest.xml": b"<manifest version='%d'/>" % version,
        "classes.dex": noise(600, version),
        "assets/data_main.wad": noise(2500, 10 + version),
        "assets/text/en.txt": b"Welcome, version %d" % version,
        "assets/levels/level1.bin": noise(900, 20 + version),
        "res/mipmap-hdpi/ic_launcher.png": noise(400, 30 + version),
        "res/mipmap-xhdpi/ic_launcher.png": noise(500, 40 + version),
    }


def tree(root):
    """Every entry below root with a digest of its bytes, the work directory
    left out (never read: it may hold anything)."""
    entries = []
    for base, dirs, files in os.walk(root):
        if base == root and ".setup-temp" in dirs:
            dirs.remove(".setup-temp")
        for name in dirs + files:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path) or not os.path.isfile(path):
                entries.append(rel + ("/" if os.path.isdir(path) and not os.path.islink(path) else " (special)"))
            else:
                with open(path, "rb") as fh:
                    entries.append(rel + "=" + hashlib.sha256(fh.read()).hexdigest())
    return sorted(entries)


def run(program, cwd, dest, apks):
    return subprocess.run([program, "--dest", dest, "--apks", apks, "--no-pause"], cwd=cwd,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          timeout=120)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--step", type=int, default=1)
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    work = tempfile.mkdtemp(prefix="vmr-damage-scan-")
    try:
        make_apk(os.path.join(work, "good", "base.apk"), base_members(2))
        make_apk(os.path.join(work, "good", SPLIT), library_members())
        make_apk(os.path.join(work, "old", "base.apk"), base_members(1))
        make_apk(os.path.join(work, "old", SPLIT), library_members())
        assert run(program, work, "expected", "good").returncode == 0
        assert run(program, work, "older", "old").returncode == 0
        expected, older = tree(os.path.join(work, "expected")), tree(os.path.join(work, "older"))
        with open(os.path.join(work, "good", "base.apk"), "rb") as fh:
            good = fh.read()

        def one(offset):
            case = os.path.join(work, "case%d" % offset)
            os.makedirs(os.path.join(case, "apks"))
            shutil.copy(os.path.join(work, "good", SPLIT), os.path.join(case, "apks", SPLIT))
            damaged = bytearray(good)
            damaged[offset] ^= 0xFF
            with open(os.path.join(case, "apks", "base.apk"), "wb") as fh:
                fh.write(damaged)
            shutil.copytree(os.path.join(work, "older"), os.path.join(case, "d"), symlinks=True)
            try:
                result = run(program, case, "d", "apks")
            except subprocess.TimeoutExpired:
                return "hung", offset
            after = tree(os.path.join(case, "d"))
            said_done = b"\nDone. " in result.stdout
            shutil.rmtree(case, ignore_errors=True)
            if said_done and result.returncode == 0:
                return ("done, whole" if after == expected else "done, WRONG"), offset
            if result.returncode == 1:
                return ("stopped, earlier setup kept" if after == older else "stopped, earlier setup CHANGED"), offset
            return "other", offset

        offsets = range(0, len(good), options.step)
        counts = {}
        wrong = []
        with ThreadPoolExecutor(max_workers=options.jobs) as pool:
            for outcome, offset in pool.map(one, offsets):
                counts[outcome] = counts.get(outcome, 0) + 1
                if "WRONG" in outcome or "CHANGED" in outcome or outcome in ("hung", "other"):
                    wrong.append((offset, outcome))
        print("base.apk of %d bytes, %d damaged copies (every %d. byte XOR 0xFF):" % (len(good), len(offsets),
                                                                                      options.step))
        for outcome in sorted(counts):
            print("  %-32s %d" % (outcome, counts[outcome]))
        print("wrong results: %d" % len(wrong))
        for offset, outcome in wrong[:20]:
            print("  offset %d: %s" % (offset, outcome))
        return 1 if wrong else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
