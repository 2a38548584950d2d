"""A private adb server for one test: the system's real adb client and
server on a free port of their own, never the default port 5037, with a
home of their own for the adb key and a temporary folder of their own for
the server's log. kill() ends that server; tests call it in their cleanup,
so it runs after a failure too.
"""

import os
import socket
import subprocess

ADB = os.environ.get("VMR_ADB", "/usr/bin/adb")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class AdbServer:
    def __init__(self, root):
        self.port = free_port()
        home = os.path.join(root, "adb-home")
        os.makedirs(home)
        # The server inherits the environment of the client that starts it:
        # the key in HOME/.android, the log in TMPDIR. No setting of the
        # caller's may point it elsewhere.
        self.env = {"HOME": home, "TMPDIR": home, "ANDROID_ADB_SERVER_PORT": str(self.port)}
        self.unset = ("ADB_VENDOR_KEYS", "ANDROID_SDK_HOME", "ANDROID_SERIAL", "ADB_TRACE", "ANDROID_USER_HOME")

    def environment(self, base=None):
        env = dict(os.environ if base is None else base)
        for name in self.unset:
            env.pop(name, None)
        env.update(self.env)
        return env

    def adb(self, *args, timeout=60):
        """Runs the real client against this server; returns the finished
        process with its decoded output."""
        return subprocess.run([ADB, "-P", str(self.port)] + list(args), env=self.environment(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, text=True)

    def connect(self, phone):
        """Connects the server (started here if it does not run) to an
        emulated phone; returns the client's answer."""
        return self.adb("connect", phone.serial)

    def wrapper(self, directory):
        """A program that runs the real client with this server's port: the
        bridge tool that the native program is given with "--adb"."""
        path = os.path.join(directory, "adb")
        with open(path, "w") as fh:
            fh.write("#!/bin/sh\nexec '%s' -P %d \"$@\"\n" % (ADB, self.port))
        os.chmod(path, 0o755)
        return path

    def kill(self):
        self.adb("kill-server")
