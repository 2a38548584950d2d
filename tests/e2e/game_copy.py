"""The player's game copy as the end-to-end tests make it: the game's
archives (a main pack, an OBB, and the music archive that the radio stage
builds of the two), its APKs and its bundles.

The archive writer and the expected music archive are the tests' own,
written from the game format alone; they share nothing with the program or
with the fixture writer under tools/. The tests write every zip file with
zip_bytes (make_apk saves one), and may then damage it or add to it: a
member's data are bytes, a harness.Link for a symbolic link, or a Mode for
data with a Unix mode of their own.
"""

import io
import os
import random
import stat
import struct
import tarfile
import warnings
import zipfile
import zlib

from harness import Link, read, write

GAME = "com.quillhaven.velmoran"

# --- The game's archives ---------------------------------------------------

KEY_EVEN = 0xA7
KEY_ODD = 0x3D


def scramble(data, offset):
    """Stores (or restores) data that lies at the absolute offset: each byte
    XOR the key byte for its offset's parity."""
    if not data:
        return b""
    pair = bytes([KEY_EVEN, KEY_ODD]) if offset % 2 == 0 else bytes([KEY_ODD, KEY_EVEN])
    key = (pair * (len(data) // 2 + 1))[:len(data)]
    return (int.from_bytes(data, "little") ^ int.from_bytes(key, "little")).to_bytes(len(data), "little")


def u32(value):
    return struct.pack("<I", value)


def pattern(length, seed):
    """length bytes that differ from position to position and from seed to seed."""
    return bytes((seed * 31 + i * 7 + (i >> 8)) & 0xFF for i in range(length))


class Entry:
    """One entry of an archive being written. data is written at the entry's
    offset; offset None places it after the previous entry's data (gap bytes
    later), else at that absolute offset (no data: the entry points at bytes
    placed otherwise, or past the end). stored_size and second_size default
    to the data's length."""

    def __init__(self, id, data=b"", offset=None, stored_size=None, second_size=None, tail_word=0, gap=0):
        self.id = id
        self.data = data
        self.offset = offset
        self.stored_size = len(data) if stored_size is None else stored_size
        self.second_size = self.stored_size if second_size is None else second_size
        self.tail_word = tail_word
        self.gap = gap
        self.opaque = pattern(12, id & 0xFF)
        self.data_offset = None  # set by archive_image

    def record(self, data_offset):
        return struct.pack("<I12sQQQQ", self.id, self.opaque, data_offset, self.stored_size, self.second_size,
                           self.tail_word)


class Archive:
    """An archive's unscrambled content: the header block's last 2036 bytes,
    the item table, the entries and the final block."""

    def __init__(self, entries, items=None, block=b"", rest=None):
        self.entries = entries
        self.items = pattern(24, 3) if items is None else items
        self.block = block
        self.rest = pattern(2036, 5) if rest is None else rest

    def block_offset(self):
        return 2060 + len(self.items) + 48 * len(self.entries)

    def image(self):
        """The unscrambled bytes of the whole file; fills each entry's
        data_offset. The bytes between data runs are filler, never zeros."""
        out = bytearray(b"DAWL" + u32(1) + u32(1) + self.rest)
        assert len(out) == 2048
        out += u32(len(self.items) // 8) + self.items + u32(len(self.entries))
        records_at = len(out)
        out += bytes(48 * len(self.entries)) + u32(len(self.block)) + self.block
        cursor = len(out)
        for entry in self.entries:
            if entry.offset is None:
                cursor += entry.gap
                entry.data_offset = cursor
                cursor += len(entry.data)
            else:
                entry.data_offset = entry.offset
            end = entry.data_offset + len(entry.data)
            if entry.data:
                if len(out) < end:
                    out += bytes((0x5A + i) & 0xFF for i in range(end - len(out)))
                out[entry.data_offset:end] = entry.data
        for i, entry in enumerate(self.entries):
            out[records_at + 48 * i:records_at + 48 * (i + 1)] = entry.record(entry.data_offset)
        return bytes(out)

    def file(self):
        return scramble(self.image(), 0)


def track(head, length, seed):
    """Track data: the given first bytes, then length bytes of pattern."""
    return head + pattern(length, seed)


def main_pack(ids):
    """A main pack whose entries have the given ids."""
    return Archive([Entry(i, b"main data %d" % i) for i in ids], items=pattern(16, 9), block=b"main block")


# --- The music archive the radio stage builds --------------------------------

def first_difference(a, b):
    """The first offset at which a and b differ (the shorter length when one
    is a prefix of the other), or None."""
    if a == b:
        return None
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return None if len(a) == len(b) else min(len(a), len(b))


def music_archive(obb, selected_ids):
    """The music archive built from the OBB archive obb when the stage selects
    the entries with selected_ids, listed by hand in the OBB's order (an id
    that stands twice names the next entry with it): (its bytes, H, the
    selected entries, [(old, new) offsets])."""
    rest = iter(obb.entries)
    return lay_out_music(obb, [next(entry for entry in rest if entry.id == id) for id in selected_ids])


def lay_out_music(obb, selected):
    """music_archive for the selected entries of obb themselves."""
    image = obb.image()
    k = len(selected)
    h = (2060 + len(obb.items) + 48 * k + len(obb.block) + 2047) // 2048 * 2048
    music = bytearray(image[:2048]) + u32(len(obb.items) // 8) + obb.items + u32(k)
    moves = []
    tracks = bytearray()
    for entry in selected:
        new = h + len(tracks)
        moves.append((entry.data_offset, new))
        music += entry.record(new)
        tracks += image[entry.data_offset:entry.data_offset + entry.stored_size]
    music += u32(len(obb.block)) + obb.block
    music += bytes(h - len(music))
    music += tracks
    return scramble(bytes(music), 0), h, selected, moves


def is_mp3(start):
    return start[:3] == b"ID3" or (start[0] == 0xFF and start[1] in (0xFB, 0xF3, 0xF2))


def expected_music(obb, main_ids):
    """music_archive of obb for a main pack with main_ids, with the entries
    selected here by the stage's rules. The radio stage's own cases list
    their selected ids by hand instead."""
    image = obb.image()
    selected = []
    for entry in obb.entries:
        if entry.id in main_ids:
            continue
        m = min(entry.stored_size, 4)
        start = image[entry.data_offset:entry.data_offset + m]
        if len(start) < m:
            continue
        if not is_mp3(start + bytes(4 - m)):
            continue
        if entry.second_size != entry.stored_size or entry.tail_word != 0:
            continue
        selected.append(entry)
    return lay_out_music(obb, selected)


# --- Zip files: APKs and bundles ----------------------------------------------

class Mode:
    """A zip member's data with a Unix mode of their own in its record (the
    file type and permission bits), as a zip made on Unix carries them."""

    def __init__(self, data, mode):
        self.data = data
        self.mode = mode


def zip_bytes(members, compress=zipfile.ZIP_DEFLATED):
    """A zip file's bytes: members maps names to bytes, to a Link (stored, as
    the archive tool extracts a symbolic link) or to a Mode; a list of
    (name, data) pairs may name a member twice."""
    out = io.BytesIO()
    with warnings.catch_warnings(), zipfile.ZipFile(out, "w", compression=compress) as z:
        warnings.simplefilter("ignore")  # zipfile warns of a name written twice
        for name, data in members.items() if isinstance(members, dict) else members:
            if isinstance(data, (Link, Mode)):
                info = zipfile.ZipInfo(name)
                info.create_system = 3  # Unix: the mode below is read
                if isinstance(data, Link):
                    info.external_attr = (stat.S_IFLNK | 0o777) << 16
                    z.writestr(info, data.target)
                else:
                    info.external_attr = data.mode << 16
                    info.compress_type = compress
                    z.writestr(info, data.data)
            else:
                z.writestr(name, data)
    return out.getvalue()


def member_data(data, name):
    """Where the data of member name begin in the zip file's bytes data (behind
    its local header), and how many bytes they take there."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        info = z.getinfo(name)
    name_length, extra_length = struct.unpack("<HH", data[info.header_offset + 26:info.header_offset + 30])
    return info.header_offset + 30 + name_length + extra_length, info.compress_size


def deflate_member(path, name):
    """Rewrites the zip file at path with member name compressed (deflated,
    quickly), every other member as it was."""
    with zipfile.ZipFile(path) as old, zipfile.ZipFile(path + ".new", "w") as new:
        for info in old.infolist():
            data = old.read(info)
            if info.filename == name:
                info.compress_type = zipfile.ZIP_DEFLATED
                new.writestr(info, data, compresslevel=1)
            else:
                new.writestr(info, data)
    os.replace(path + ".new", path)


def make_apk(path, members, compress=zipfile.ZIP_DEFLATED):
    """Writes the zip file of members (as zip_bytes takes them) to path, an
    APK or a bundle, with the folders above it."""
    write(path, zip_bytes(members, compress))


def noise(length, seed):
    """Bytes that deflate hardly shrinks, the same for the same seed, so that
    a member has a body of its own size in an APK."""
    return random.Random(seed).randbytes(length)


# The three libraries the game needs, as the 64-bit ARM split holds them.
LIBRARIES = ("libGame.so", "libopenal.so", "libVendor_mpg123.so")


def library_members(names=LIBRARIES):
    return {"lib/arm64-v8a/" + n: ("ELF " + n).encode() for n in names}


# --- The game as a bundle holds it -------------------------------------------

# Where an .xapk bundle keeps the OBB, and the current one's name.
OBB_FOLDER = "Android/obb/%s/" % GAME
OBB_NAME = "main.1046.%s.obb" % GAME
# The entries of game_apks()'s main pack.
GAME_MAIN_IDS = [7, 500]


def game_obb(seed):
    """An OBB with two tracks that the main pack of game_apks() lacks and one
    it has."""
    return Archive(items=bytes(range(seed, seed + 16)), block=b"obb block %d" % seed, entries=[
        Entry(100, track(b"ID3", 300 + seed, seed)),
        Entry(7, track(b"ID3", 40, seed + 1)),
        Entry(101, track(b"\xFF\xFB", 201, seed + 2), gap=1),
    ])


def game_apks():
    """The game's APKs as name -> zip bytes: the base APK and its arm64 split."""
    base = {"AndroidManifest.xml": b"<manifest/>", "assets/data_main.wad": main_pack(GAME_MAIN_IDS).file(),
            "assets/text/en.txt": b"Welcome", "res/mipmap-hdpi/ic_launcher.png": b"png-h"}
    return {"base.apk": zip_bytes(base), "split_config.arm64_v8a.apk": zip_bytes(library_members(), zipfile.ZIP_STORED)}


# --- The layouts a player's tools leave the game's files in -----------------

def write_obb_layout(root, layout, obb_data, sep=os.sep):
    """Writes the game's APKs and the main OBB obb_data below root as layout
    lays them out, and returns the words of the setup from it: (the --apks
    value, the --obb value or None), relative to root, with sep between
    levels. The layouts: "given" (an APK folder and the OBB named with
    --obb), "beside" (the OBB in the APK folder), "unzipped xapk" (an .xapk
    unzipped by hand: the OBB in Android/obb/<game>/), "zip of files" (the
    APKs and the OBB zipped together), "above the apk folder" (the APKs in a
    folder of their own, the OBB beside that folder, named the folder above
    both), "beside the bundle" (a folder with an .apks and the OBB), "obb zip" (the OBB zipped on its own,
    named with --obb), "obb folder" (the phone's Android/obb folder copied
    whole, named with --obb) and "none" (an APK folder alone)."""
    apks = game_apks()

    def folder(name, members):
        for member, data in members.items():
            write(os.path.join(root, *(name + "/" + member).split("/")), data)

    if layout == "zip of files":
        write(os.path.join(root, "Velmoran.zip"), zip_bytes(dict(apks, **{OBB_NAME: obb_data})))
        return "Velmoran.zip", None
    if layout == "above the apk folder":
        folder("Velmoran", dict({"apks/" + n: d for n, d in apks.items()}, **{OBB_NAME: obb_data}))
        return "Velmoran", None
    if layout == "beside the bundle":
        folder("Downloads", {"game.apks": zip_bytes(apks), OBB_NAME: obb_data})
        return "Downloads", None
    if layout == "unzipped xapk":
        folder("Velmoran", dict(apks, **{"manifest.json": b'{"package_name": "%s"}' % GAME.encode(),
                                         OBB_FOLDER + OBB_NAME: obb_data}))
        return "Velmoran", None
    folder("apks", dict(apks, **{OBB_NAME: obb_data}) if layout == "beside" else apks)
    if layout == "given":
        write(os.path.join(root, OBB_NAME), obb_data)
        return "apks", OBB_NAME
    if layout == "obb zip":
        write(os.path.join(root, OBB_NAME + ".zip"), zip_bytes({OBB_NAME: obb_data}))
        return "apks", OBB_NAME + ".zip"
    if layout == "obb folder":
        folder("Android", {"obb/%s/%s" % (GAME, OBB_NAME): obb_data})
        return "apks", sep.join(("Android", "obb"))
    if layout in ("beside", "none"):
        return "apks", None
    raise ValueError(layout)


# --- The layouts that players' tools write -----------------------------------

# The bundle tool's names for the game's two split APKs, in its splits/.
BUNDLE_TOOL_SPLITS = {"base.apk": "base-master.apk", "split_config.arm64_v8a.apk": "base-arm64_v8a.apk"}


def older_base():
    """An older base.apk than game_apks()'s: another text, and a file that
    only the older version has."""
    base = {"AndroidManifest.xml": b"<manifest/>", "assets/data_main.wad": main_pack(GAME_MAIN_IDS).file(),
            "assets/text/en.txt": b"Welcome (older)", "assets/text/old_only.txt": b"gone in the newer version",
            "res/mipmap-hdpi/ic_launcher.png": b"png-h"}
    return zip_bytes(base)


def xapk_bytes():
    """The game as a download site's .xapk, without an OBB."""
    return zip_bytes(dict(game_apks(), **{"manifest.json": b'{"package_name": "%s"}' % GAME.encode(),
                                          "icon.png": b"\x89PNG icon"}), zipfile.ZIP_STORED)


def write_layout(root, kind):
    """Writes the game's APKs (game_apks()) below root in the layout kind and
    returns the path, relative to root, that --apks names for it."""
    apks = game_apks()
    if kind == "folder":
        for name, data in apks.items():
            write(os.path.join(root, "apks", name), data)
        return "apks"
    if kind == "zipped folder":
        write(os.path.join(root, "Velmoran.zip"), zip_bytes({"Velmoran APKs/" + n: d for n, d in apks.items()}))
        return "Velmoran.zip"
    if kind in ("bundle tool .apks", "unzipped bundle tool .apks"):
        # Beside splits/, the standalone APK for older phones holds another
        # build of everything; it must never mix in.
        standalone = zip_bytes(dict(library_members(), **{"assets/data_main.wad": main_pack([1]).file()}))
        members = {"toc.pb": b"\x0a\x02toc", "standalones/standalone-arm64_v8a.apk": standalone,
                   "asset-slices/asset-pack-master.apk": zip_bytes({"assets/pack.txt": b"slice"})}
        members.update({"splits/" + BUNDLE_TOOL_SPLITS[n]: d for n, d in apks.items()})
        if kind == "bundle tool .apks":
            write(os.path.join(root, "game.apks"), zip_bytes(members, zipfile.ZIP_STORED))
            return "game.apks"
        for name, data in members.items():
            write(os.path.join(root, "game", name), data)
        return "game"
    if kind == ".apkm":
        write(os.path.join(root, "game.apkm"), zip_bytes(dict(apks, **{"info.json": b'{"pname": "%s"}' % GAME.encode(),
                                                                      "icon.png": b"\x89PNG icon"})))
        return "game.apkm"
    if kind == "zip holding the .xapk":
        write(os.path.join(root, "Velmoran.zip"), zip_bytes({GAME + ".xapk": xapk_bytes()}))
        return "Velmoran.zip"
    if kind == "folder holding one bundle":
        write(os.path.join(root, "Downloads", GAME + ".xapk"), xapk_bytes())
        write(os.path.join(root, "Downloads", "notes.txt"), b"not the game")
        return "Downloads"
    raise ValueError(kind)


# --- Damaged copies -----------------------------------------------------------
# The makers of damaged and hostile packages, for every test file (each
# file's docstring says which damage it owns): each takes good bytes or
# members and gives them damaged, or damages a file in place.

def base_members():
    """The members of a game's base.apk that the damage goes into."""
    return {
        "AndroidManifest.xml": b"<manifest/>",
        "assets/data_main.wad": main_pack([1]).file() + noise(40000, 1),
        "assets/sub/levels.bin": noise(5000, 2),
        "res/mipmap-hdpi/ic_launcher.png": noise(3000, 3),
    }


def encrypted_zip(name, data, password=b"secret"):
    """A zip file's bytes with one stored member under the traditional zip
    encryption, which Python's zipfile can read but not write."""
    keys = [0x12345678, 0x23456789, 0x34567890]

    def crc_byte(crc, byte):
        return zlib.crc32(bytes([byte]), crc ^ 0xFFFFFFFF) ^ 0xFFFFFFFF

    def update(byte):
        keys[0] = crc_byte(keys[0], byte)
        keys[1] = ((keys[1] + (keys[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        keys[2] = crc_byte(keys[2], keys[1] >> 24)

    def encrypt(plain):
        out = bytearray()
        for byte in plain:
            temp = (keys[2] | 2) & 0xFFFF
            out.append(byte ^ (((temp * (temp ^ 1)) >> 8) & 0xFF))
            update(byte)
        return bytes(out)

    for byte in password:
        update(byte)
    crc = zlib.crc32(data)
    body = encrypt(bytes(11) + bytes([crc >> 24])) + encrypt(data)
    name = name.encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 1, 0, 0, 0, crc, len(body), len(data), len(name), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 1, 0, 0, 0, crc, len(body), len(data),
                          len(name), 0, 0, 0, 0, 0, 0)
    first = local + name + body
    directory = central + name
    return first + directory + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(directory), len(first), 0)


def tar_bytes(members):
    """A tar file's bytes: members maps names to bytes, or to (type, mode)
    for an entry without data (a FIFO, a device) or with a mode of its own;
    a list of (name, data) pairs may name a member twice."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data in members.items() if isinstance(members, dict) else members:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if isinstance(data, tuple):
                kind, info.mode = data[0], data[1]
                body = data[2] if len(data) > 2 else b""
                info.type = kind
                if kind in (tarfile.CHRTYPE, tarfile.BLKTYPE):
                    info.devmajor, info.devminor = 1, 3
                info.size = len(body)
                t.addfile(info, io.BytesIO(body))
            else:
                info.size, info.mode = len(data), 0o644
                t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def owned_by_nine_words(data):
    """Tar bytes with the first member's owner a name of nine words, which
    makes its listing line unreadable."""
    data = bytearray(data)
    data[265:265 + 32] = b"a b c d e f g h i".ljust(32, b"\0")
    data[148:156] = b" " * 8
    data[148:156] = b"%06o\0 " % sum(data[:512])
    return bytes(data)


def central_entry(data, name):
    """The offset of the central directory record of member name."""
    return data.rindex(b"PK\x01\x02", 0, data.rindex(name.encode()))


def with_mode_bits_flipped(data, name, bit):
    """Zip bytes with one bit of member name's file-type bits flipped in its
    central directory record (the checksum covers no mode)."""
    data = bytearray(data)
    at = central_entry(bytes(data), name)
    mode = struct.unpack_from("<H", data, at + 40)[0]
    struct.pack_into("<H", data, at + 40, mode ^ (1 << bit))
    return bytes(data)


def zip_with_names_alike(members, alike):
    """Zip bytes with members and then, in order, the (name, bytes) pairs of
    alike, which may repeat a name."""
    return zip_bytes(list(members.items()) + alike)


def flip_name_byte(data, name, record):
    """Zip bytes with the second letter of member name changed in its local
    header ("local") or its central directory record ("central")."""
    data = bytearray(data)
    first = bytes(data).index(name.encode())
    at = first if record == "local" else bytes(data).index(name.encode(), first + 1)
    data[at + 8] ^= 0x05
    return bytes(data)


def utf8_flag_in_local_header(data):
    """Zip bytes with the UTF-8 name flag of the first member set in its
    local header and not in its central directory record."""
    data = bytearray(data)
    data[7] ^= 0x08
    return bytes(data)


def member_body(path, name):
    """The offset and length of the stored body of member name in the zip
    archive at path."""
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
    with open(path, "rb") as fh:
        fh.seek(info.header_offset + 26)
        name_length, extra_length = struct.unpack("<HH", fh.read(4))
    return info.header_offset + 30 + name_length + extra_length, info.compress_size


def flip_in_member(path, member):
    """Flips a byte in the middle of the stored body of member in the zip
    file at path."""
    at, size = member_body(path, member)
    data = bytearray(read(path))
    data[at + size // 2] ^= 0xFF
    write(path, bytes(data))


def cut_in_member(path, member):
    """Cuts the zip file at path off in the middle of member's stored body."""
    at, size = member_body(path, member)
    write(path, read(path)[:at + size // 2])
