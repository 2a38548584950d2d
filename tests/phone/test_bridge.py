"""The bridge tool lookup and download, with the real curl and bsdtar.

Each test copies the program into a folder of its own, so "beside the
program" is the test's folder, and gives it a search path of its own: the
folders the case names, then a tools/ folder of links to exactly the system
programs that the program starts by name (which, and grep for the phone's
answers), so an adb installed on the machine is never in reach. The
stand-in phone (fake_adb) reports a connected phone without the game, so a
run that found its bridge tool ends with the "not installed" stop, and the
fake's call records show which copy of the tool ran.

The download tests run a test build of the program whose platform-tools
address is a local HTTPS server on 127.0.0.1 (VMR_TEST_TOOLS_URL). The
server takes a free port, and a curl configuration of the test's own
(CURL_HOME) sends curl's connection for the built-in address there, so no
other program's use of that port matters; the address in the request, and
so the certificate's name, stay the built-in ones. The certificate is made
here with openssl, and curl trusts it through CURL_CA_BUNDLE, so the
certificate check stays on throughout.

The same tests run the Windows build under Wine (VMR_TARGET=wine): the
program is vmr-data.exe, the stand-in phone a Windows program copied as
adb.exe, the search path comes from WINEPATH, the lookup runs the where.exe
stand-in of the prefix (Wine's own is a stub) and the download runs the
prefix's curl.exe and tar.exe stand-ins, which relay to the real curl and
bsdtar; curl still checks the certificate against CURL_CA_BUNDLE.

Environment (set by CTest): VMR_PROGRAM, VMR_TESTURL_PROGRAM,
VMR_TEST_TOOLS_URL, FAKE_ADB; under Wine also VMR_WINE and VMR_WINE_PREFIX.
"""

import http.server
import os
import shutil
import ssl
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import harness
from game_copy import Mode, library_members, make_apk, zip_bytes
from harness import (BANNER, CONNECTED, EXE, INSTALLED_GAME, NO_RADIO_ON_PHONE, NOT_INSTALLED, error, listing, program_path,
                     unpacking)

TESTURL_PROGRAM = os.environ.get("VMR_TESTURL_PROGRAM", "")
TOOLS_URL = os.environ.get("VMR_TEST_TOOLS_URL", "")
FAKE_ADB = os.environ.get("FAKE_ADB", "")

WINE = harness.TARGET == "wine"
# Where the links of a test's tools/ folder point to. Under Wine the
# program's search path is the prefix's Windows directories after WINEPATH
# (checked in setUp to hold no adb.exe); the Linux PATH only serves Wine and
# wine_run.sh.
SYSTEM_PATH = "/usr/bin:/bin"
# The system programs that the native program starts by name.
TOOLS = ("which", "grep")
WINE_PREFIX = os.environ.get("VMR_WINE_PREFIX", "")
# The program's names of its own files and of the bridge tool.
PROGRAM_NAME = "vmr-data" + EXE
BRIDGE_NAME = "adb" + EXE



def download_failed(program_dir):
    """The stop for a failed download of the program in program_dir (a
    Linux path)."""
    return error("download failed: put the platform-tools folder (see README.txt) beside this program, in %s, or "
                 "check the internet connection and run again" % harness.program_path(program_dir))


UNPACK_FAILED = error("could not unpack platform-tools")
MISSING_AFTER = error(BRIDGE_NAME + " missing after download")


# The calls of the tool in a run that ends with the "not installed" stop:
# start-server, get-state, the package query that shows the phone started,
# the version and package queries, and the state query that confirms the
# empty package list.
CALLS = 6


def cannot_start(tool):
    return error("the bridge tool %s cannot be started: check the path given with --adb" % tool)


def downloading(url):
    return "ADB (Android platform-tools) was not found. Downloading it from Google:\n  %s\n" % url


def make_tools_zip(path, with_tool=True):
    """A platform-tools archive: the top folder platform-tools, with the
    stand-in phone as its executable adb (adb.exe for Windows)."""
    members = {"platform-tools/source.properties": "Pkg.Revision=35.0.2\n"}
    if with_tool:
        members["platform-tools/" + BRIDGE_NAME] = Mode(harness.read(FAKE_ADB), stat.S_IFREG | 0o755)
    harness.write(path, zip_bytes(members))


def make_certificate(directory, name):
    """A self-signed certificate for 127.0.0.1: returns (cert, key)."""
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class ToolsServer:
    """An HTTPS server on a free port of 127.0.0.1 (self.port) that serves
    the files below root by their paths (404 for anything else) and records
    the paths asked for. It stops itself after `lifetime` seconds at the
    latest."""

    def __init__(self, root, cert, key, lifetime=120):
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                path = os.path.join(root, urllib.parse.unquote(self.path).lstrip("/"))
                if not os.path.isfile(path):
                    self.send_error(404)
                    return
                with open(path, "rb") as fh:
                    body = fh.read()
                self.send_response(200)
                self.send_header("Content-Type", "application/zip")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()
        self.deadline = threading.Timer(lifetime, self.server.shutdown)
        self.deadline.daemon = True
        self.deadline.start()

    def stop(self):
        self.deadline.cancel()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class BridgeTest(harness.ProgramTest):
    """A copy of the program in prog/, a destination dest/, and the stand-in
    phone's scenario."""

    def setUp(self):
        super().setUp()
        for name, value in (("VMR_TESTURL_PROGRAM", TESTURL_PROGRAM), ("VMR_TEST_TOOLS_URL", TOOLS_URL),
                            ("FAKE_ADB", FAKE_ADB)):
            if not value:
                self.fail("%s is not set" % name)
        if WINE:
            if not WINE_PREFIX:
                self.fail("VMR_WINE_PREFIX is not set")
            for folder in ("system32", ""):
                self.assertFalse(os.path.exists(os.path.join(WINE_PREFIX, "drive_c", "windows", folder, BRIDGE_NAME)),
                                 "the prefix's Windows directories must hold no adb.exe")
        self.prog = self.path("prog")
        self.dest = self.path("dest")
        self.scenario = self.path("scenario.txt")
        harness.write(self.scenario, "poll device\n")

    def install_program(self, program=None):
        os.makedirs(self.prog, exist_ok=True)
        target = os.path.join(self.prog, PROGRAM_NAME)
        shutil.copy2(program or harness.PROGRAM, target)
        return target

    def install_fake(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy2(FAKE_ADB, path)

    def tools(self):
        """The test's folder of links to the system programs that the program
        starts by name: which for the lookup, grep for the phone's answers."""
        folder = self.path("tools")
        if not os.path.isdir(folder):
            os.makedirs(folder)
            for name in TOOLS:
                found = shutil.which(name, path=SYSTEM_PATH)
                if not found:
                    self.fail("%s is not in %s" % (name, SYSTEM_PATH))
                os.symlink(found, os.path.join(folder, name))
        return folder

    def env(self, search_dirs=(), **extra):
        """The environment of a run: search_dirs (absolute Linux paths), then
        the test's tools folder, are the whole search path (native build);
        under Wine WINEPATH puts search_dirs before the prefix's Windows
        directories."""
        env = {"FAKE_ADB_SCENARIO": program_path(self.scenario), "no_proxy": "127.0.0.1"}
        if WINE:
            env["PATH"] = SYSTEM_PATH
            env.update(harness.search_path_env(*search_dirs))
        else:
            env["PATH"] = os.pathsep.join(list(search_dirs) + [self.tools()])
        env.update(extra)
        return env

    def dest_args(self):
        return ["--dest", program_path(self.dest), "--no-pause"]

    def run_copy(self, program, env):
        # A run that took a wrong bridge tool would poll for ten minutes.
        return harness.run_program(self.dest_args(), self.tmp, env=env, program=program, timeout=90)

    def programs_run(self):
        """argv[0] of every call of the stand-in phone, in order, as the
        program under test names its paths."""
        path = self.scenario + ".programs"
        if not os.path.exists(path):
            return []
        with open(path) as fh:
            return fh.read().splitlines()

    def run_until(self, program, env, text, args=None, timeout=30):
        """Starts the program and ends it once its standard output ends with
        text (a phone that never answers would keep it polling for ten
        minutes). Returns the output so far."""
        full_env = dict(os.environ)
        full_env.update(env)
        command = [program] + (args or self.dest_args())
        if WINE:
            # wine_run.sh ends by exec, so killing this process ends the
            # Windows program itself.
            command = harness.WINE_COMMAND + command
            full_env.setdefault("WINEDEBUG", "-all")
            timeout *= 2
        proc = subprocess.Popen(command, cwd=self.tmp, env=full_env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = b""
        deadline = time.monotonic() + timeout
        try:
            os.set_blocking(proc.stdout.fileno(), False)
            while not out.decode("latin-1").replace("\r\n", "\n").endswith(text) and time.monotonic() < deadline:
                chunk = proc.stdout.read()
                if chunk:
                    out += chunk
                elif proc.poll() is not None:
                    break
                else:
                    time.sleep(0.05)
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        return out.decode("latin-1").replace("\r\n", "\n")


class LookupTest(BridgeTest):
    """find_bridge_tool without a download."""

    def test_tool_beside_the_program_comes_first(self):
        program = self.install_program()
        beside = os.path.join(self.prog, "platform-tools", BRIDGE_NAME)
        self.install_fake(beside)
        self.install_fake(self.path("bin", BRIDGE_NAME))
        result = self.run_copy(program, self.env([self.path("bin")]))
        self.assertOutcome(result, 1, BANNER + CONNECTED + NOT_INSTALLED)
        self.assertEqual(self.programs_run(), [program_path(beside)] * CALLS)

    def test_a_directory_named_like_the_tool_counts_as_found(self):
        program = self.install_program()
        beside = os.path.join(self.prog, "platform-tools", BRIDGE_NAME)
        os.makedirs(beside)
        self.install_fake(self.path("bin", BRIDGE_NAME))
        # No download and no tool from the search path: the directory is the
        # bridge tool, which cannot be started.
        self.assertOutcome(self.run_copy(program, self.env([self.path("bin")])), 1,
                           BANNER + cannot_start(program_path(beside)))
        self.assertEqual(self.programs_run(), [])

    def test_first_match_on_the_search_path(self):
        program = self.install_program()
        first = self.path("search path 2", BRIDGE_NAME)  # a space in it: the path stands quoted
        self.install_fake(first)
        self.install_fake(self.path("bin3", BRIDGE_NAME))
        os.makedirs(self.path("bin1"))
        result = self.run_copy(program, self.env([self.path("bin1"), self.path("search path 2"), self.path("bin3")]))
        self.assertOutcome(result, 1, BANNER + CONNECTED + NOT_INSTALLED)
        self.assertEqual(self.programs_run(), [program_path(first)] * CALLS)
        self.assertEqual(listing(self.prog), [PROGRAM_NAME])

    def test_adb_option_skips_lookup_and_download(self):
        program = self.install_program(TESTURL_PROGRAM)
        self.install_fake(self.path("bin", BRIDGE_NAME))
        result = harness.run_program(self.dest_args() + ["--adb", program_path(self.path("no-such-adb"))],
                                     self.tmp, env=self.env([self.path("bin")]), program=program, timeout=90)
        self.assertOutcome(result, 1, BANNER + cannot_start(program_path(self.path("no-such-adb"))))
        self.assertEqual(self.programs_run(), [])


class WholeFlowTest(BridgeTest):
    """From the stand-in phone to the closing line."""

    def test_setup_from_the_phone(self):
        program = self.install_program()
        beside = os.path.join(self.prog, "platform-tools", BRIDGE_NAME)
        self.install_fake(beside)
        phone = self.path("phone")
        make_apk(os.path.join(phone, "data/app/x/base.apk"),
                 {"assets/data_main.wad": b"WAD", "res/mipmap-hdpi/ic_launcher.png": b"PNG"})
        make_apk(os.path.join(phone, "data/app/x/split_config.arm64_v8a.apk"), library_members())
        # The phone's shared storage, without the game's OBB folder.
        os.makedirs(os.path.join(phone, "sdcard"))
        harness.write(self.scenario, "phone %s\npoll device\ndumpsys     versionName=2.1.0\n"
                                     "pm package:/data/app/x/base.apk\n"
                                     "pm package:/data/app/x/split_config.arm64_v8a.apk\n"
                       # The fake decodes backslash escapes: a Windows path's
                       # backslashes stand doubled.
                       % program_path(phone).replace("\\", "\\\\"))
        result = self.run_copy(program, self.env())
        sizes = [os.path.getsize(os.path.join(phone, "data/app/x", n))
                 for n in ("base.apk", "split_config.arm64_v8a.apk")]
        self.assertOutcome(result, 0, BANNER + CONNECTED + INSTALLED_GAME +
                           "Copying base.apk ...\n"
                           "/data/app/x/base.apk: 1 file pulled, 0 skipped. 1.0 MB/s (%d bytes in 0.001s)\n"
                           "Copying split_config.arm64_v8a.apk ...\n"
                           "/data/app/x/split_config.arm64_v8a.apk: 1 file pulled, 0 skipped. 1.0 MB/s "
                           "(%d bytes in 0.001s)\n" % tuple(sizes) +
                           unpacking("base.apk", "split_config.arm64_v8a.apk") + NO_RADIO_ON_PHONE
                           + harness.done(self.dest))
        self.assertEqual(listing(self.dest, with_content=True),
                         ["assets/", "assets/data_main.wad=WAD", "lib/",
                          "lib/libGame.so=ELF libGame.so", "lib/libVendor_mpg123.so=ELF libVendor_mpg123.so",
                          "lib/libopenal.so=ELF libopenal.so", "res/", "res/mipmap-hdpi/",
                          "res/mipmap-hdpi/ic_launcher.png=PNG"])


class DownloadTest(BridgeTest):
    """download_bridge_tool against the local HTTPS server."""

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="vmr-certs-")
        cls.cert, cls.key = make_certificate(cls.certs, "server")
        cls.other_cert, _ = make_certificate(cls.certs, "other")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, True)

    def setUp(self):
        super().setUp()
        url = urllib.parse.urlsplit(TOOLS_URL)
        self.assertEqual((url.scheme, url.hostname), ("https", "127.0.0.1"))
        self.served = self.path("served")
        self.archive = os.path.join(self.served, url.path.lstrip("/"))
        os.makedirs(os.path.dirname(self.archive))
        self.server = ToolsServer(self.served, self.cert, self.key)
        self.addCleanup(self.server.stop)
        self.curl_home = self.path("curl-home")
        harness.write(os.path.join(self.curl_home, ".curlrc"),
                      'connect-to = "127.0.0.1:%d:127.0.0.1:%d"\n' % (url.port, self.server.port))
        self.program = self.install_program(TESTURL_PROGRAM)
        self.url_path = url.path

    def download_env(self, bundle=None):
        return self.env(CURL_CA_BUNDLE=bundle or self.cert, CURL_HOME=self.curl_home)

    def work_listing(self):
        return listing(self.dest)

    def test_download_unpacks_beside_the_program_and_a_second_run_is_silent(self):
        make_tools_zip(self.archive)
        result = self.run_copy(self.program, self.download_env())
        self.assertEqual(result.stdout, BANNER + downloading(TOOLS_URL) + CONNECTED + NOT_INSTALLED)
        self.assertEqual(result.status, 1)
        self.assertEqual(self.server.requests, [self.url_path])
        tool = os.path.join(self.prog, "platform-tools", BRIDGE_NAME)
        self.assertEqual(listing(self.prog), ["platform-tools/", "platform-tools/" + BRIDGE_NAME,
                                              "platform-tools/source.properties", PROGRAM_NAME])
        if not WINE:  # Windows runs a program without any mode bits
            self.assertTrue(os.access(tool, os.X_OK))
        # The archive is gone from the work directory.
        self.assertEqual(self.work_listing(), [".setup-temp/"])
        self.assertEqual(self.programs_run(), [program_path(tool)] * CALLS)

        result = self.run_copy(self.program, self.download_env())
        self.assertOutcome(result, 1, BANNER + CONNECTED + NOT_INSTALLED)
        self.assertEqual(self.server.requests, [self.url_path])

    @unittest.skipIf(WINE, "Wine's file services take no path over 259 characters, so the where stand-in cannot "
                           "list one that outgrows the tool's path")
    def test_a_search_path_answer_too_long_for_the_tool_path_is_not_used(self):
        # The only copy on the search path has a path of 600 characters,
        # more than the tool's path holds: cut, it would name another
        # program, so the lookup goes on to the download.
        deep = self.path(*(["d" * 150] * 4))
        self.assertGreater(len(program_path(os.path.join(deep, BRIDGE_NAME))), 600)
        self.install_fake(os.path.join(deep, BRIDGE_NAME))
        make_tools_zip(self.archive)
        result = self.run_copy(self.program, self.env([deep], CURL_CA_BUNDLE=self.cert, CURL_HOME=self.curl_home))
        # curl's progress goes to standard error.
        self.assertEqual((result.stdout, result.status),
                         (BANNER + downloading(TOOLS_URL) + CONNECTED + NOT_INSTALLED, 1))
        self.assertEqual(self.programs_run(),
                         [program_path(os.path.join(self.prog, "platform-tools", BRIDGE_NAME))] * CALLS)

    def test_a_missing_download_tool_is_named_and_nothing_is_downloaded(self):
        # The program's download tool is the missing file that the build
        # of tests/e2e/missing_tool_main.cpp names.
        program = os.environ.get("VMR_PROGRAM_NO_TOOLS", "")
        if not program:
            self.fail("VMR_PROGRAM_NO_TOOLS is not set")
        make_tools_zip(self.archive)
        about = ("C:\\no-such-folder\\curl.exe (it comes with Windows 10 version 1803 or later)" if WINE
                 else "/no-such-folder/curl (install the package curl)")
        result = self.run_copy(self.install_program(program), self.download_env())
        self.assertOutcome(result, 1, BANNER + error(
            "the download tool is missing: %s, or install adb and run again" % about))
        self.assertEqual(self.server.requests, [])
        self.assertEqual(listing(self.prog), [PROGRAM_NAME])

    def test_an_error_answer_of_the_server_fails_the_download(self):
        result = self.run_copy(self.program, self.download_env())
        self.assertEqual(result.stdout, BANNER + downloading(TOOLS_URL) + download_failed(self.prog))
        self.assertEqual(result.status, 1)
        self.assertEqual(self.server.requests, [self.url_path])
        # curl's own complaint reaches the console, as one line of its own,
        # without its progress table.
        self.assertRegex(result.stderr, r"^curl: \(22\) [^\n]*404[^\n]*\n$")
        self.assertEqual(listing(self.prog), [PROGRAM_NAME])
        self.assertEqual(self.programs_run(), [])

    def test_a_body_that_is_no_zip_cannot_be_unpacked(self):
        page = b"<!DOCTYPE html><html><body>Sign in to the network</body></html>\n"
        harness.write(self.archive, page)
        result = self.run_copy(self.program, self.download_env())
        self.assertEqual(result.stdout, BANNER + downloading(TOOLS_URL) + UNPACK_FAILED)
        self.assertEqual(result.status, 1)
        self.assertEqual(listing(self.prog), [PROGRAM_NAME])
        # Left for the next run to delete with the work directory.
        self.assertEqual(listing(self.dest, with_content=True),
                         [".setup-temp/", ".setup-temp/platform-tools.zip=" + page.decode()])

    def test_an_archive_without_the_tool(self):
        make_tools_zip(self.archive, with_tool=False)
        result = self.run_copy(self.program, self.download_env())
        self.assertEqual(result.stdout, BANNER + downloading(TOOLS_URL) + MISSING_AFTER)
        self.assertEqual(result.status, 1)
        self.assertEqual(listing(self.prog), ["platform-tools/", "platform-tools/source.properties", PROGRAM_NAME])
        self.assertEqual(self.work_listing(), [".setup-temp/"])

    def test_a_server_with_an_untrusted_certificate(self):
        make_tools_zip(self.archive)
        result = self.run_copy(self.program, self.download_env(bundle=self.other_cert))
        self.assertEqual(result.stdout, BANNER + downloading(TOOLS_URL) + download_failed(self.prog))
        self.assertEqual(result.status, 1)
        self.assertEqual(self.server.requests, [])
        self.assertEqual(listing(self.prog), [PROGRAM_NAME])


if __name__ == "__main__":
    unittest.main()
