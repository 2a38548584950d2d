"""The resources of the Windows program, read from vmr-data.exe itself: the
version resource that Explorer's Properties show, and the application
manifest, which must be well-formed XML (Windows refuses to start a program
whose manifest it cannot read) and make UTF-8 the ANSI code page.

Environment (set by CTest): VMR_PROGRAM, the Windows program; VMR_VERSION,
the project version.
"""

import os
import struct
import unittest
import xml.etree.ElementTree as ElementTree

PROGRAM = os.environ.get("VMR_PROGRAM", "")
VERSION = os.environ.get("VMR_VERSION", "")
RT_VERSION = 16
RT_MANIFEST = 24
WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def resources(image):
    """{(type, id): bytes} of every resource with a numeric type and id, of
    the first language."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE header")
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    rsrc_rva = struct.unpack_from("<I", image, directories + 2 * 8)[0]
    table = optional + optional_size
    for i in range(sections):
        _, size, rva, _, raw = struct.unpack_from("<8sIIII", image, table + 40 * i)
        if rva <= rsrc_rva < rva + size:
            delta = rva - raw
            break
    else:
        raise ValueError("no resource section")
    base = rsrc_rva - delta

    def entries(offset):
        named, numbered = struct.unpack_from("<12xHH", image, base + offset)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", image, base + offset + 16 + 8 * i)
            yield name, target

    found = {}
    for type_id, types in entries(0):
        for res_id, ids in entries(types & 0x7FFFFFFF):
            _, leaf = next(entries(ids & 0x7FFFFFFF))
            data_rva, size = struct.unpack_from("<II", image, base + leaf)
            found[(type_id, res_id)] = image[data_rva - delta:data_rva - delta + size]
    return found


def version_block(data, offset=0):
    """One block of a version resource: (key, value bytes, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    cursor = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[cursor:cursor + value_bytes]
    cursor = (cursor + value_bytes + 3) & ~3
    children = []
    while cursor < end:
        child = version_block(data, cursor)
        children.append(child)
        cursor = (child[3] + 3) & ~3
    return key, value, children, end


class WindowsResources(unittest.TestCase):
    def setUp(self):
        if not PROGRAM or not VERSION:
            self.fail("VMR_PROGRAM and VMR_VERSION must be set")
        with open(PROGRAM, "rb") as fh:
            self.resources = resources(fh.read())

    def test_version_resource(self):
        key, fixed, children, _ = version_block(self.resources[(RT_VERSION, 1)])
        self.assertEqual(key, "VS_VERSION_INFO")
        signature, _, ms, ls, product_ms, product_ls = struct.unpack_from("<IIIIII", fixed)
        self.assertEqual(signature, 0xFEEF04BD)
        numbers = tuple(int(n) for n in VERSION.split(".")) + (0,)
        self.assertEqual((ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF), numbers)
        self.assertEqual((product_ms, product_ls), (ms, ls))
        string_info = next(c for c in children if c[0] == "StringFileInfo")
        table = string_info[2][0]
        self.assertEqual(table[0], "040904B0")
        strings = {k: v.decode("utf-16-le").rstrip("\0") for k, v, _, _ in table[2]}
        self.assertEqual(strings, {
            "FileDescription": "Velmoran PC game data setup from the Android game",
            "FileVersion": VERSION,
            "InternalName": "vmr-data",
            "OriginalFilename": "vmr-data.exe",
            "ProductName": "Velmoran PC game data setup",
            "ProductVersion": VERSION,
        })

    def test_manifest_makes_utf8_the_code_page(self):
        root = ElementTree.fromstring(self.resources[(RT_MANIFEST, 1)])
        code_page = root.find(".//{http://schemas.microsoft.com/SMI/2019/WindowsSettings}activeCodePage")
        self.assertEqual(code_page.text if code_page is not None else None, "UTF-8")
        systems = [e.get("Id") for e in root.iter("{urn:schemas-microsoft-com:compatibility.v1}supportedOS")]
        self.assertEqual(systems, [WINDOWS_10])
        level = root.find(".//{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
        self.assertEqual(level.get("level") if level is not None else None, "asInvoker")


if __name__ == "__main__":
    unittest.main()
