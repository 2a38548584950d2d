"""The README's first command: the sample game copy set up end to end."""

import os
import subprocess
import unittest

from harness import BANNER, TARGET

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@unittest.skipUnless(TARGET == "native", "the README's command runs the native build")
class ReadmeSample(unittest.TestCase):
    maxDiff = None

    def test_sample_setup_ends_with_the_closing_line_and_a_music_archive(self):
        proc = subprocess.run(["bash", "scripts/sample-setup.sh"], cwd=ROOT, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900)
        out = proc.stdout.decode()
        self.assertEqual(proc.returncode, 0, out + proc.stderr.decode())
        run_output = out[out.index(BANNER):out.index("\nbuild/sample-dest now holds:")]
        self.assertEqual(run_output, BANNER
                         + "Unpacking base.apk ...\nUnpacking split_config.arm64_v8a.apk ...\n"
                         + "Radio: copying 8 tracks ...\nRadio: 8 tracks ready.\n"
                         + "\nDone. Game data is in build/sample-dest\n")
        for landed in ("assets/data_main.wad", "assets/data_music.wad", "lib/libGame.so",
                       "res/mipmap-xxhdpi/ic_launcher.png"):
            self.assertIn("\n  %s\n" % landed, out)
        self.assertFalse(os.path.exists(os.path.join(ROOT, "build", "sample-dest", ".setup-temp")))


if __name__ == "__main__":
    unittest.main()
