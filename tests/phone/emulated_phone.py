"""An emulated phone for the phone tests: the device side of the Android
Debug Bridge's transport, over TCP on 127.0.0.1, for the real adb client and
server to talk to (`adb connect 127.0.0.1:PORT`).

It speaks the transport's messages (a 24-byte header of command, two
arguments, payload length, payload byte sum and the command's complement,
then the payload), the connection handshake with its authentication (token,
signature, public key), the streams (OPEN, OKAY, WRTE, CLSE, one write in
flight per stream in each direction) and two services: "shell:" in its
first, raw form (the banner lists no shell_v2 feature, so the client falls
back to it: one stream of bytes, no exit status) and "sync:" with STAT, LIST
and RECV / DATA / DONE / FAIL for pulls.

What the phone holds and how it behaves comes from a Scenario. Anything the
host sends that breaks the protocol is recorded in Phone.errors and ends
that connection, so a test can assert that the client met the protocol.
OtherServer stands for another program's bridge server of another version
that holds the test's port. Python's standard library only.
"""

import shlex
import socket
import struct
import threading
import time

GAME = "com.quillhaven.velmoran"
OBB_DIR = "/sdcard/Android/obb/%s/" % GAME

A_CNXN = 0x4E584E43
A_AUTH = 0x48545541
A_OPEN = 0x4E45504F
A_OKAY = 0x59414B4F
A_CLSE = 0x45534C43
A_WRTE = 0x45545257
NAMES = {A_CNXN: "CNXN", A_AUTH: "AUTH", A_OPEN: "OPEN", A_OKAY: "OKAY", A_CLSE: "CLSE", A_WRTE: "WRTE"}

AUTH_TOKEN = 1
AUTH_SIGNATURE = 2
AUTH_RSAPUBLICKEY = 3

# The first protocol version: every payload carries its byte sum.
VERSION = 0x01000000
# The largest payload this phone takes and sends.
MAX_DATA = 256 * 1024
# The largest DATA block of a pull, as the sync protocol allows.
SYNC_DATA_MAX = 64 * 1024

S_IFDIR = 0o040000
S_IFREG = 0o100000
MTIME = 1700000000

HEADER = struct.Struct("<6I")

# The shells whose answers to the size queries differ: toybox (Android 6
# and later); the same with a linker's warning lines before every answer
# (many Android 5 and 6 builds); Android 5's toolbox (no stat, ls -l without the link count);
# busybox (no stat here, ls -l with the month's name); a shell that ends
# every line with CR LF (an old adbd's terminal); and one whose stat and ls
# answers cannot be read, where wc tells the size.
SHELLS = ("toybox", "warnings", "toolbox", "busybox", "crlf", "wc")
# One line for each unused entry of each library the command loads: here
# about 1.7 KB of them.
WARNINGS = "".join("WARNING: linker: /system/lib/lib%d.so: unused DT entry: type 0x6ffffffe arg 0x%x\n" % (i, i * 7)
                   for i in range(20))

# What pm and dumpsys answer while the package service is not up, by the
# phone's Android version: 7 and later ("cmd"), 5 and 6 ("old").
STARTING = {
    "cmd": {"pm": "cmd: Can't find service: package\n", "dumpsys": "Can't find service: package\n"},
    "old": {"pm": "Error: Could not access the Package Manager.  Is the system running?\n",
            "dumpsys": "Can't find service: package\n"},
    # The service is there but its binder is not ready yet.
    "pipe": {"pm": "Failure calling service package: Broken pipe (32)\n",
             "dumpsys": "Failure calling service package: Broken pipe (32)\n"},
}

# The shared storage, /sdcard/: mounted; locked (not mounted, as on a phone
# not unlocked since it started: nothing below /sdcard/ is there, though
# /data/app is); or mounted with the game's OBB folder refused to the shell.
STORAGE = ("mounted", "locked", "denied")
STORAGE_ROOT = "/sdcard/"


class Generated:
    """File contents made on the fly, so a big file costs no memory or disk:
    head, then filler bytes (a repeating pattern) up to size bytes."""

    def __init__(self, size, head=b""):
        assert size >= len(head)
        self.size = size
        self.head = head
        self.filler = bytes((i * 7 + 3) & 0xFF for i in range(SYNC_DATA_MAX))

    def read(self, offset, length):
        out = bytearray()
        if offset < len(self.head):
            out += self.head[offset:offset + length]
        while len(out) < length and offset + len(out) < self.size:
            at = offset + len(out)
            start = (at - len(self.head)) % len(self.filler)
            take = min(length - len(out), self.size - at, len(self.filler) - start)
            out += self.filler[start:start + take]
        return bytes(out)


class Scenario:
    """What the phone holds and does.

    files      remote path -> bytes or Generated; the folders are the paths'
               parents
    pm_path    the answer of "pm path <game>" (a real phone prints nothing
               for a package it lacks)
    dumpsys    the answer of "dumpsys package <game>"
    props      getprop name -> value
    authorise  0: the phone accepts the host's first signature; a number of
               seconds: it rejects signatures and accepts the public key
               that many seconds after the host offers it; None: not by
               itself (the dialog stays until Phone.allow() answers it, or
               for ever)
    vanish     (remote path, bytes): the phone is unplugged once that many
               bytes of that file have been sent in a pull; it closes its
               connections and takes no new ones
    rate       bytes per second of file data in pulls, or None for no limit
    vanish_after  a number of commands (shell commands and pulls, each a
               stream the host opens): the phone is unplugged when the host
               opens the next one
    short      (remote path, bytes): a pull of that file sends only that many
               bytes and ends as if the file were whole
    extra      (remote path, bytes): a pull of that file sends that many bytes
               more than the file holds
    shell      the phone's shell, by how it answers the size queries (SHELLS)
    before_shell  shell command -> a function called (with no arguments)
               before the phone answers that command, say to connect a
               second device at that moment
    state      the state word of the banner: "device", or a mode such as
               "recovery"; Phone.set_state changes it on a connected phone
    starting   (form, count): the package service is not up for the first
               count commands of pm and dumpsys, which answer as the
               phones of that form do (STARTING)
    storage    the shared storage (STORAGE)
    columns    ls prints a folder's names on one line, two blanks apart, as
               a shell on a terminal does with short names
    silent     the phone takes the connection but never answers its
               handshake: the bridge sees it offline for ever
    """

    def __init__(self, files=None, pm_path="", dumpsys=None, props=None, authorise=0, vanish=None, rate=None,
                 vanish_after=None, short=None, extra=None, shell="toybox", before_shell=None, state="device", starting=None,
                 storage="mounted", columns=False, silent=False):
        assert storage in STORAGE, storage
        self.storage = storage
        self.columns = columns
        self.silent = silent
        # Nothing of a storage that is not mounted can be reached.
        self.files = {path: data for path, data in (files or {}).items()
                      if storage != "locked" or not path.startswith(STORAGE_ROOT)}
        self.pm_path = pm_path
        self.dumpsys = "Unable to find package: %s\n" % GAME if dumpsys is None else dumpsys
        self.props = {"ro.product.model": "Emulated", "ro.product.name": "emulated", "ro.product.device": "emu",
                      "ro.build.version.sdk": "33"}
        self.props.update(props or {})
        self.authorise = authorise
        self.vanish = vanish
        self.rate = rate
        self.vanish_after = vanish_after
        self.short = short
        self.extra = extra
        assert shell in SHELLS, shell
        self.shell = shell
        self.before_shell = dict(before_shell or {})
        self.state = state
        self.starting = starting
        self.package_commands = 0

    def size(self, path):
        data = self.files[path]
        return data.size if isinstance(data, Generated) else len(data)

    def read(self, path, offset, length):
        data = self.files[path]
        if isinstance(data, Generated):
            return data.read(offset, length)
        return data[offset:offset + length]

    def is_dir(self, path):
        prefix = path.rstrip("/") + "/"
        if prefix == STORAGE_ROOT and self.storage != "locked":
            return True
        return prefix == "/" or any(name.startswith(prefix) for name in self.files)

    def refused(self, path):
        """True when the shell may not touch path: the OBB folder of a
        phone whose storage refuses it."""
        return self.storage == "denied" and (path.rstrip("/") + "/").startswith(OBB_DIR)

    def children(self, path):
        """(name, is_dir) of the entries of a folder, sorted by name."""
        prefix = path.rstrip("/") + "/"
        found = {}
        for name in self.files:
            if name.startswith(prefix):
                rest = name[len(prefix):]
                found[rest.split("/")[0]] = "/" in rest
        return sorted(found.items())


class Closed(Exception):
    """The stream or the connection is gone."""


class Stream:
    """One stream opened by the host: input from its WRTEs, output written
    one WRTE at a time, each sent only after the host's OKAY for the one
    before."""

    def __init__(self, conn, local_id, remote_id):
        self.conn = conn
        self.local_id = local_id
        self.remote_id = remote_id
        self.input = bytearray()
        self.cond = threading.Condition()
        self.may_write = True
        self.closed = False

    def feed(self, data):
        with self.cond:
            self.input += data
            self.cond.notify_all()

    def acknowledged(self):
        with self.cond:
            self.may_write = True
            self.cond.notify_all()

    def close_by_host(self):
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def read_exactly(self, length):
        with self.cond:
            while len(self.input) < length:
                if self.closed:
                    raise Closed()
                self.cond.wait()
            data = bytes(self.input[:length])
            del self.input[:length]
            return data

    def write(self, data):
        view = memoryview(data)
        while view:
            chunk = bytes(view[:self.conn.max_send])
            view = view[len(chunk):]
            with self.cond:
                while not self.may_write and not self.closed:
                    self.cond.wait()
                if self.closed:
                    raise Closed()
                self.may_write = False
            self.conn.send(A_WRTE, self.local_id, self.remote_id, chunk)

    def close(self):
        with self.cond:
            if self.closed:
                return
            self.closed = True
        self.conn.send(A_CLSE, self.local_id, self.remote_id)
        self.conn.forget(self.local_id)


class Connection:
    """One TCP connection from the adb server: the handshake, then the
    streams, each service in a thread of its own."""

    def __init__(self, phone, sock):
        self.phone = phone
        self.sock = sock
        self.send_lock = threading.Lock()
        self.streams = {}
        self.next_id = 1
        self.online = False
        self.max_send = MAX_DATA
        self.timer = None
        self.key = None

    # --- messages -------------------------------------------------------------

    def send(self, command, arg0, arg1, data=b""):
        header = HEADER.pack(command, arg0, arg1, len(data), sum(data) & 0xFFFFFFFF, command ^ 0xFFFFFFFF)
        with self.send_lock:
            try:
                self.sock.sendall(header + data)
            except OSError as e:
                raise Closed() from e

    def receive_exactly(self, length):
        data = bytearray()
        while len(data) < length:
            chunk = self.sock.recv(length - len(data))
            if not chunk:
                raise Closed()
            data += chunk
        return bytes(data)

    def receive(self):
        command, arg0, arg1, length, check, magic = HEADER.unpack(self.receive_exactly(HEADER.size))
        if magic != command ^ 0xFFFFFFFF:
            raise ProtocolError("bad magic %08x for command %08x" % (magic, command))
        if command not in NAMES:
            raise ProtocolError("unknown command %08x" % command)
        if length > MAX_DATA:
            raise ProtocolError("%s payload of %d bytes" % (NAMES[command], length))
        data = self.receive_exactly(length)
        if sum(data) & 0xFFFFFFFF != check:
            raise ProtocolError("%s payload sum %08x, header says %08x" % (NAMES[command], sum(data), check))
        return command, arg0, arg1, data

    # --- handshake --------------------------------------------------------------

    def banner(self):
        props = self.phone.scenario.props
        fields = ["ro.product.name", "ro.product.model", "ro.product.device"]
        # No shell_v2, stat_v2 or ls_v2: the client uses the first forms.
        return (self.phone.scenario.state + "::" + "".join("%s=%s;" % (f, props[f]) for f in fields) + "features=cmd").encode()

    def go_online(self):
        if self.online:
            return
        self.online = True
        self.send(A_CNXN, VERSION, MAX_DATA, self.banner())
        self.phone.online.set()

    def send_token(self):
        self.send(A_AUTH, AUTH_TOKEN, 0, bytes((i * 37 + 11) & 0xFF for i in range(20)))

    def on_auth(self, kind, data):
        authorise = self.phone.scenario.authorise
        if kind == AUTH_SIGNATURE:
            if authorise == 0:
                self.go_online()
            else:
                self.send_token()  # not this key: the host tries the next, then offers its public key
        elif kind == AUTH_RSAPUBLICKEY:
            if not data.rstrip(b"\0"):
                raise ProtocolError("empty public key")
            self.key = data
            self.phone.key_offered.set()
            if authorise is not None and authorise != 0 and self.timer is None:
                self.timer = threading.Timer(authorise, self.accept_after_dialog)
                self.timer.daemon = True
                self.timer.start()
        else:
            raise ProtocolError("AUTH of type %d from the host" % kind)

    def accept_after_dialog(self):
        try:
            self.go_online()
        except Closed:
            pass

    # --- streams ------------------------------------------------------------------

    def forget(self, local_id):
        with self.send_lock:
            self.streams.pop(local_id, None)

    def on_open(self, remote_id, data):
        if not data.endswith(b"\0"):
            raise ProtocolError("OPEN destination without its terminating zero: %r" % data)
        destination = data[:-1].decode("utf-8", "replace")
        self.phone.opened.append(destination)
        after = self.phone.scenario.vanish_after
        if after is not None and len(self.phone.opened) > after:
            threading.Thread(target=self.phone.unplug, daemon=True).start()
            return
        if destination.startswith("shell:"):
            service = shell_service
            argument = destination[len("shell:"):]
        elif destination == "sync:":
            service = sync_service
            argument = None
        else:
            self.send(A_CLSE, 0, remote_id)
            return
        with self.send_lock:
            local_id = self.next_id
            self.next_id += 1
            stream = self.streams[local_id] = Stream(self, local_id, remote_id)
        self.send(A_OKAY, local_id, remote_id)
        thread = threading.Thread(target=self.run_service, args=(service, stream, argument), daemon=True)
        thread.start()

    def run_service(self, service, stream, argument):
        try:
            service(self.phone, stream, argument)
            stream.close()
        except Closed:
            pass
        except ProtocolError as e:
            self.phone.errors.append(str(e))
            self.drop()

    def stream(self, local_id, remote_id, what):
        with self.send_lock:
            stream = self.streams.get(local_id)
        if stream is None:
            return None  # already closed on this side: the host's late reply
        if stream.remote_id != remote_id:
            raise ProtocolError("%s for stream %d names remote %d, not %d" % (what, local_id, remote_id,
                                                                                 stream.remote_id))
        return stream

    def run(self):
        try:
            while True:
                command, arg0, arg1, data = self.receive()
                if command == A_CNXN:
                    if self.phone.scenario.silent:
                        continue
                    self.max_send = min(MAX_DATA, arg1)
                    self.send_token()
                elif command == A_AUTH:
                    self.on_auth(arg0, data)
                elif not self.online:
                    raise ProtocolError("%s before the connection was accepted" % NAMES[command])
                elif command == A_OPEN:
                    self.on_open(arg0, data)
                elif command == A_OKAY:
                    stream = self.stream(arg1, arg0, "OKAY")
                    if stream:
                        stream.acknowledged()
                elif command == A_WRTE:
                    stream = self.stream(arg1, arg0, "WRTE")
                    if stream:
                        stream.feed(data)
                        self.send(A_OKAY, arg1, arg0)
                elif command == A_CLSE:
                    stream = self.stream(arg1, arg0, "CLSE")
                    if stream:
                        stream.close_by_host()
                        self.forget(arg1)
        except ProtocolError as e:
            self.phone.errors.append(str(e))
        except (Closed, OSError):
            pass
        self.drop()

    def drop(self):
        if self.timer:
            self.timer.cancel()
        with self.send_lock:
            streams = list(self.streams.values())
            self.streams.clear()
        for stream in streams:
            stream.close_by_host()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class ProtocolError(Exception):
    """The host broke the protocol."""


# --- services ---------------------------------------------------------------------

def shell_answer(phone, command):
    """What the phone's shell prints for command (output and errors in one
    stream, as the raw shell gives them)."""
    s = phone.scenario
    answer = plain_answer(s, command)
    # The linker warns before the output of every program it starts.
    if s.shell == "warnings":
        answer = WARNINGS + answer
    if s.shell == "crlf":
        answer = answer.replace("\n", "\r\n")
    return answer


def size_answer(s, words):
    """The answer to a size query, or None for another command."""
    not_found = "/system/bin/sh: %s: not found\n" % words[0]
    path = words[-1]
    size = s.size(path) if path in s.files else None
    if len(words) == 4 and words[:3] == ["stat", "-c", "%s"]:
        if s.shell in ("toolbox", "busybox", "wc"):
            return not_found
        answer = "%d\n" % size if size is not None else "stat: '%s': No such file or directory\n" % path
        return answer
    if len(words) == 3 and words[:2] in (["ls", "-l"], ["ls", "-ln"]):
        if size is None:
            return "ls: %s: No such file or directory\n" % path
        if s.shell == "toolbox":
            return "-rw-r--r-- u0_a213 ext_data_rw %d 2024-03-02 18:44 %s\n" % (size, path)
        if s.shell == "busybox":
            return "-rw-rw----    1 root     sdcard_r   %8d Mar  2 18:44 %s\n" % (size, path)
        if s.shell == "wc":
            return "ls: %s: Permission denied\n" % path
        owner = "10123 1078" if words[1] == "-ln" else "u0_a123 ext_data_rw"
        return "-rw-rw---- 1 %s %d 2023-11-14 22:13 %s\n" % (owner, size, path)
    if len(words) == 4 and words[:3] == ["wc", "-c", "<"]:
        if s.shell != "wc":
            return not_found
        return "%7d\n" % size if size is not None else "/system/bin/sh: can't open '%s'\n" % path
    return None


def plain_answer(s, command):
    try:
        words = shlex.split(command)
    except ValueError:
        return "/system/bin/sh: syntax error: unterminated quoted string\n"
    if words in (["dumpsys", "package", GAME], ["pm", "path", GAME]):
        s.package_commands += 1
        if s.starting and s.package_commands <= s.starting[1]:
            return STARTING[s.starting[0]][words[0]]
        return s.dumpsys if words[0] == "dumpsys" else s.pm_path
    if words[:1] == ["getprop"]:
        if len(words) == 2:
            return s.props.get(words[1], "") + "\n"
        return "".join("[%s]: [%s]\n" % item for item in sorted(s.props.items()))
    if len(words) >= 2 and s.refused(words[-1]):
        return "%s: %s: Permission denied\n" % (words[0], words[-1])
    sized = size_answer(s, words) if words else None
    if sized is not None:
        return sized
    if len(words) == 2 and words[0] == "ls":
        path = words[1]
        if path in s.files:
            return path + "\n"
        if not s.is_dir(path):
            return "ls: %s: No such file or directory\n" % path
        names = [name for name, _ in s.children(path)]
        if s.columns:
            return "  ".join(names) + "\n" if names else ""
        return "".join(name + "\n" for name in names)
    return "/system/bin/sh: %s: inaccessible or not found\n" % (words[0] if words else "")


def shell_service(phone, stream, command):
    phone.shell_commands.append(command)
    before = phone.scenario.before_shell.get(command)
    if before:
        before()
    stream.write(shell_answer(phone, command).encode())


def sync_message(ident, *words, data=b""):
    return ident + b"".join(struct.pack("<I", w) for w in words) + data


def sync_service(phone, stream, _):
    s = phone.scenario
    while True:
        ident = stream.read_exactly(4)
        (length,) = struct.unpack("<I", stream.read_exactly(4))
        if ident == b"QUIT":
            return
        if ident not in (b"STAT", b"LIST", b"RECV"):
            raise ProtocolError("sync request %r" % ident)
        if length > 1024:
            raise ProtocolError("sync path of %d bytes" % length)
        path = stream.read_exactly(length).decode("utf-8", "replace")
        phone.sync_requests.append((ident.decode(), path))
        if ident == b"STAT":
            if path in s.files:
                stream.write(sync_message(b"STAT", S_IFREG | 0o644, s.size(path), MTIME))
            elif s.is_dir(path):
                stream.write(sync_message(b"STAT", S_IFDIR | 0o771, 4096, MTIME))
            else:
                stream.write(sync_message(b"STAT", 0, 0, 0))
        elif ident == b"LIST":
            out = bytearray()
            for name, is_dir in s.children(path):
                full = path.rstrip("/") + "/" + name
                mode, size = (S_IFDIR | 0o771, 4096) if is_dir else (S_IFREG | 0o644, s.size(full))
                out += sync_message(b"DENT", mode, size, MTIME, len(name.encode()), data=name.encode())
            stream.write(bytes(out) + sync_message(b"DONE", 0, 0, 0, 0))
        else:
            send_file(phone, stream, path)


def send_file(phone, stream, path):
    """RECV: the file in DATA blocks, then DONE; FAIL for what is no file."""
    s = phone.scenario
    if path not in s.files:
        message = b"Is a directory" if s.is_dir(path) else b"No such file or directory"
        stream.write(sync_message(b"FAIL", len(message), data=message))
        return
    size = s.size(path)
    limit = size
    if s.vanish and s.vanish[0] == path:
        limit = min(size, s.vanish[1])
    if s.short and s.short[0] == path:
        size = limit = min(size, s.short[1])
    sent = 0
    started = time.monotonic()
    batch = bytearray()
    while sent < limit:
        block = s.read(path, sent, min(SYNC_DATA_MAX, limit - sent))
        batch += sync_message(b"DATA", len(block), data=block)
        sent += len(block)
        # Several blocks share one message, as many as fit.
        if len(batch) + 8 + SYNC_DATA_MAX > stream.conn.max_send or sent >= limit:
            stream.write(bytes(batch))
            batch.clear()
        if s.rate:
            ahead = sent / s.rate - (time.monotonic() - started)
            if ahead > 0:
                time.sleep(ahead)
    if limit < size:
        phone.unplug()
        raise Closed()
    if s.extra and s.extra[0] == path:
        stream.write(sync_message(b"DATA", s.extra[1], data=b"x" * s.extra[1]))
    stream.write(sync_message(b"DONE", 0))


# --- the phone ----------------------------------------------------------------------

class Phone:
    """Listens on 127.0.0.1 (port in .port) for the adb server's
    connections and serves each from the scenario. Events: key_offered (the
    host offered its public key: the dialog shows), online (the phone
    accepted a connection), gone (unplugged). Records: opened (stream
    destinations), shell_commands, sync_requests, errors (protocol
    faults of the host)."""

    def __init__(self, scenario):
        self.scenario = scenario
        self.key_offered = threading.Event()
        self.online = threading.Event()
        self.gone = threading.Event()
        self.opened = []
        self.shell_commands = []
        self.sync_requests = []
        self.errors = []
        self.connections = []
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.serial = "127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.accept_loop, daemon=True)
        self.thread.start()

    def accept_loop(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Connection(self, sock)
            with self.lock:
                if self.gone.is_set():
                    sock.close()
                    continue
                self.connections.append(conn)
            threading.Thread(target=conn.run, daemon=True).start()

    def allow(self):
        """The player taps "Allow" on the dialog: every connection whose
        host offered its key goes online."""
        with self.lock:
            connections = list(self.connections)
        for conn in connections:
            if conn.key:
                conn.accept_after_dialog()

    def set_state(self, word):
        """The phone restarts into another state (say from recovery to
        "device"): every connection sends its banner again, which the
        server takes at once."""
        self.scenario.state = word
        with self.lock:
            connections = list(self.connections)
        for conn in connections:
            if conn.online:
                conn.online = False
                try:
                    conn.go_online()
                except Closed:
                    pass

    def unplug(self):
        """The cable is pulled: every connection ends and no new one is
        taken (the port refuses them)."""
        with self.lock:
            self.gone.set()
            connections = list(self.connections)
        try:
            self.listener.close()
        except OSError:
            pass
        for conn in connections:
            conn.drop()

    def stop(self):
        self.unplug()


class OtherServer:
    """Another program's bridge server of another version on a port: it
    answers the client's version question with 40 (the client is 41) and
    keeps the port when the client tells it to end, as a phone manager's
    own adb does. stop() frees the port."""

    def __init__(self, port, version=40):
        self.version = version
        self.requests = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(8)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            try:
                length = int(sock.recv(4), 16)
                request = sock.recv(length).decode("latin-1")
                self.requests.append(request)
                if request == "host:version":
                    sock.sendall(b"OKAY0004%04x" % self.version)
                elif request == "host:kill":
                    sock.sendall(b"OKAY")
                else:
                    message = b"unknown request"
                    sock.sendall(b"FAIL%04x" % len(message) + message)
            except (OSError, ValueError):
                pass
            sock.close()

    def stop(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join()
