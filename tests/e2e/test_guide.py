"""The player's guide (docs/players.md) names every message the program can
print.

The messages are read from the program's sources: the first argument of
every call of fatal_stop, print_line, print_formatted and print_unwrapped,
which may be
string literals (adjacent ones joined), a name defined as a string constant
or string macro in the sources, or a choice "cond ? A : B" between such
arguments. Every mention of the three writers in the code must be such a
call or their declaration; anything else (a message built at run time, a
writer handed on as a pointer) fails the test, so that no message slips past
it.

In the guide a message stands in code (a code span or a fenced block), each
of its lines a whole line there, optionally after "ERROR: "; a placeholder
("%s", "%u", "%.*s") stands for any text, such as <folder>.
"""

import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCES = os.path.join(ROOT, "src")
GUIDE = os.path.join(ROOT, "docs", "players.md")
WRITERS = ("fatal_stop", "print_line", "print_formatted", "print_unwrapped")

TOKEN = re.compile(r"""
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delimiter>[^(\s]*)\(.*?\)(?P=delimiter)")
  | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<char>'(?:\\.|[^'\\\n])+')
  | (?P<directive>\#[^\n]*(?:\\\n[^\n]*)*)
  | (?P<name>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<number>[0-9][A-Za-z_0-9.']*)
  | (?P<space>\s+)
  | (?P<punct>::|->|\?|[^\sA-Za-z_0-9])
""", re.S | re.X)
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


class ExtractionError(Exception):
    pass


def tokens(text, where):
    """(kind, text, line) of every token of C++ text except blanks and
    comments; a directive is one token."""
    out = []
    pos = 0
    while pos < len(text):
        match = TOKEN.match(text, pos)
        if not match:
            raise ExtractionError("%s: cannot read the source at %r" % (where, text[pos:pos + 20]))
        kind = match.lastgroup
        if kind not in ("comment", "space"):
            out.append((kind, match.group(), text.count("\n", 0, pos) + 1))
        pos = match.end()
    return out


def literal_value(token):
    if re.match(r'(?:u8|u|U|L)?R"', token):
        start = token.index("(") + 1
        return token[start:token.rindex(")")]
    body = token[token.index('"') + 1:-1]
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(1)), body)


def string_run(toks, i, constants):
    """The string value of adjacent literals and string names from toks[i];
    returns (value, next index) or (None, i) when toks[i] starts none."""
    value = None
    while i < len(toks):
        kind, text, _ = toks[i]
        if kind in ("string", "raw"):
            piece = literal_value(text)
        elif kind == "name" and text in constants:
            piece = constants[text]
        else:
            break
        value = (value or "") + piece
        i += 1
    return value, i


def string_constants(files):
    """Names defined in the sources as string constants or string macros:
    'const char NAME[] = "..." ...;' and '#define NAME "..."'. A name with
    two different values (a macro per platform) keeps the first."""
    constants = {}
    for toks in files.values():
        for kind, text, _ in toks:
            if kind == "directive":
                m = re.match(r'#\s*define\s+([A-Za-z_]\w*)\s+((?:"(?:\\.|[^"\\])*"\s*)+)$', text.strip())
                if m:
                    constants.setdefault(m.group(1), "".join(literal_value(s) for s in
                                                            re.findall(r'"(?:\\.|[^"\\])*"', m.group(2))))
    for _ in range(3):  # constants made of other constants
        for toks in files.values():
            for i in range(len(toks) - 4):
                if toks[i][1] == "char" and toks[i + 1][0] == "name" and toks[i + 2][1] == "[" \
                        and toks[i + 3][1] == "]" and toks[i + 4][1] == "=":
                    value, end = string_run(toks, i + 5, constants)
                    if value is not None and end < len(toks) and toks[end][1] == ";":
                        constants.setdefault(toks[i + 1][1], value)
    return constants


def argument_messages(toks, start, constants, where):
    """The messages of the first argument, which begins at toks[start]:
    returns (messages, index after the argument)."""
    # The argument runs to the first comma or closing parenthesis outside
    # parentheses.
    depth = 0
    end = start
    while end < len(toks):
        text = toks[end][1]
        if text in "([{" and toks[end][0] == "punct":
            depth += 1
        elif text in ")]}" and toks[end][0] == "punct":
            if depth == 0:
                break
            depth -= 1
        elif text == "," and depth == 0:
            break
        end += 1
    argument = toks[start:end]
    # "cond ? A : B": the messages are A's and B's.
    if any(t[1] == "?" for t in argument):
        question = next(i for i, t in enumerate(argument) if t[1] == "?")
        colon = next((i for i, t in enumerate(argument) if t[1] == ":" and i > question), None)
        if colon is None:
            raise ExtractionError("%s: cannot read the choice in %s" % (where, " ".join(t[1] for t in argument)))
        branches = [argument[question + 1:colon], argument[colon + 1:]]
    else:
        branches = [argument]
    messages = []
    for branch in branches:
        value, used = string_run(branch, 0, constants)
        if value is None or used != len(branch):
            raise ExtractionError("%s: cannot tell which message %s prints" % (
                where, " ".join(t[1] for t in branch) or "(nothing)"))
        messages.append(value)
    return messages, end


def extract(files):
    """Every message that the sources (a mapping from a name to its text)
    hand to a writer, as (message, "file:line") pairs."""
    toks = {name: tokens(text, name) for name, text in files.items()}
    constants = string_constants(toks)
    found = []
    for name, file_toks in toks.items():
        for i, (kind, text, line) in enumerate(file_toks):
            where = "%s:%d" % (name, line)
            if kind == "directive" and any(re.search(r"\b%s\b" % w, text) for w in WRITERS):
                raise ExtractionError("%s: a macro uses a writer: %s" % (where, text.strip()))
            if kind != "name" or text not in WRITERS:
                continue
            before = file_toks[i - 1][1] if i else ""
            after = file_toks[i + 1][1] if i + 1 < len(file_toks) else ""
            if before == "void" and after == "(":
                continue  # the writer's declaration or definition
            if after != "(":
                raise ExtractionError("%s: %s is used other than by a call" % (where, text))
            messages, _ = argument_messages(file_toks, i + 2, constants, where)
            found += [(m, where) for m in messages]
    return found


def source_files():
    files = {}
    for base, _, names in os.walk(SOURCES):
        for n in sorted(names):
            if n.endswith((".cpp", ".cc", ".h", ".hpp", ".inc")):
                path = os.path.join(base, n)
                with open(path, encoding="utf-8") as fh:
                    files[os.path.relpath(path, ROOT)] = fh.read()
    return files


def guide_code(text):
    """The code of a Markdown text: every fenced block and every code span."""
    pieces = []
    for block in re.findall(r"^```[^\n]*\n(.*?)^```", text, re.S | re.M):
        pieces.append(block)
    prose = re.sub(r"^```[^\n]*\n.*?^```", "", text, flags=re.S | re.M)
    pieces += re.findall(r"`([^`\n]+)`", prose)
    return pieces


def message_pattern(message):
    """The message as its lines appear in the guide: whole lines, the first
    optionally after "ERROR: ", placeholders standing for any text. A carriage
    return starts its line again (a line rewritten in place), blanks at a
    line's end are not part of it, and "%%" is a percent sign."""
    # An empty line inside the message (between the paragraphs of the help)
    # is one in the guide too; a carriage return leaves none.
    lines = [line.rstrip(" ") for line in re.split(r"\r|\n", message.strip("\r\n"))]
    lines = [line for line in lines if line or "\r" not in message]
    parts = [re.escape(piece.replace("%%", "%")) for piece in re.split(r"%(?:\.\*)?[su]", "\n".join(lines))]
    body = r"[^\n]+?".join(parts)
    return re.compile(r"(?m)^(?:ERROR: )?" + body + r"[ \t]*$")


def in_guide(message, code):
    pattern = message_pattern(message)
    return any(pattern.search(piece) for piece in code)


class Extraction(unittest.TestCase):
    """The reader of the sources, on small made-up files."""

    def test_messages_are_found_in_every_form(self):
        files = {"a.h": '#pragma once\n#define PREFIX "Radio: "\nvoid print_line(const char* text);\n'
                        'extern const char USAGE[];\n',
                 "a.cpp": '// fatal_stop("in a comment") is no call\n'
                          'const char USAGE[] = "usage: " "x";\n'
                          'static const char PROMPT[] =\n    "two\\n" PREFIX "lines";\n'
                          'void print_line(const char* text) { print_out("%s\\n", text); }\n'
                          'void f(int n) {\n'
                          '    const char* s = "fatal_stop(\\"in a string\\")";\n'
                          '    print_line(USAGE);\n'
                          '    print_formatted(PREFIX "copying %u tracks ...\\n", n);\n'
                          '    fatal_stop("cannot move %s", s);\n'
                          '    print_line(n ? PROMPT : "Phone \\"connected\\".");\n'
                          '    if (n) fatal_stop(\n        "the path is "\n        "too long");\n'
                          '    print_line(R"x(raw "text")x");\n'
                          '}\n'}
        self.assertEqual(sorted(m for m, _ in extract(files)), sorted([
            "usage: x", "Radio: copying %u tracks ...\n", "cannot move %s", "two\nRadio: lines",
            'Phone "connected".', "the path is too long", 'raw "text"']))

    def test_a_message_that_cannot_be_read_fails(self):
        cases = {
            "a message built at run time": 'void f(char* b) { print_line(b); }',
            "a call on another function": 'void f() { fatal_stop(text_of(3)); }',
            "a writer handed on": 'void (*w)(const char*) = print_line;',
            "an unknown name": 'void f() { print_formatted(MISSING "x"); }',
            "a writer inside a macro": '#define STOP(m) fatal_stop("stop: %s", m)\n',
        }
        for label, text in cases.items():
            with self.subTest(label):
                with self.assertRaises(ExtractionError):
                    extract({"b.cpp": text})

    def test_the_guide_patterns(self):
        code = ["ERROR: cannot move <file>", "Radio: copying 12 tracks ...", "Radio: copying 12 tracks ... 40%",
                "Velmoran PC - game data setup\nThe data is copied from your own copy of the Android game.\n",
                "ERROR: no phone found within 10 minutes and more"]
        cases = [("cannot move %s", True), ("Radio: copying %u tracks ...\n", True),
                 ("Velmoran PC - game data setup\nThe data is copied from your own copy of the Android game.\n",
                  True),
                 ("no phone found within 10 minutes", False),  # only part of a line
                 ("cannot move", False), ("Radio: %u tracks ready.\n", False),
                 ("\rRadio: copying %u tracks ...     \n", True), ("\rRadio: copying %u tracks ... %u%%", True)]
        for message, expected in cases:
            with self.subTest(message):
                self.assertEqual(in_guide(message, code), expected)


class Guide(unittest.TestCase):
    def test_every_message_of_the_program_is_in_the_guide(self):
        found = extract(source_files())
        messages = {m for m, _ in found}
        # The reader found the program's writers at all.
        for known in ("truncated OBB", "Phone connected.", "\nDone. Game data is in %s\n"):
            self.assertIn(known, messages)
        with open(GUIDE, encoding="utf-8") as fh:
            code = guide_code(fh.read())
        missing = sorted({"%s (%s)" % (m.strip("\n"), where) for m, where in found if not in_guide(m, code)})
        self.assertEqual(missing, [], "messages that docs/players.md does not show")


def load_guide_text():
    """scripts/guide_text.py, the release's maker of README.txt."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("guide_text", os.path.join(ROOT, "scripts", "guide_text.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class ReleaseText(unittest.TestCase):
    """README.txt, the guide as plain text for Notepad."""

    def test_markup_becomes_plain_text(self):
        to_text = load_guide_text().to_text
        cases = [
            ("# Title `x`\n", "Title x\n=======\n"),
            ("## Running it\n", "Running it\n----------\n"),
            ("### On Linux\n", "On Linux\n~~~~~~~~\n"),
            ("Run `vmr-data --help`, then tap *Allow*.\n", "Run vmr-data --help, then tap Allow.\n"),
            # An asterisk inside a code span, or standing alone, stays.
            ("`main.*.obb` and 2 * 3\n", "main.*.obb and 2 * 3\n"),
            ("- `lib`: the libraries,\n  one *more* line\n\nafter\n",
             "  - lib: the libraries, one more line\n\nafter\n"),
            # Prose is wrapped again within 79 columns; a message item's
            # message stands above its explanation.
            ("word " * 20 + "\n", ("word " * 16).rstrip() + "\n" + ("word " * 4).rstrip() + "\n"),
            ("- `ERROR: cannot move %s`: the disk\n  is full.\n", "  - ERROR: cannot move %s\n    the disk is full.\n"),
            # A code line that fits 79 columns stays whole, indented less;
            # one too long is broken at a blank outside quotes.
            ("```\n" + "y " * 38 + "z\n```\n", "  " + "y " * 38 + "z\n"),
            ("```\n" + "x" * 60 + ' --dest "C:\\My Games\\data"\n```\n',
             "    " + "x" * 60 + ' --dest\n        "C:\\My Games\\data"\n'),
            ("```\nvmr-data --dest d\n\n  two\n```\n", "    vmr-data --dest d\n\n      two\n"),
            ("1. First step.\n", "1. First step.\n"),
        ]
        for markdown, text in cases:
            with self.subTest(markdown=markdown):
                self.assertEqual(to_text(markdown), text)

    def test_the_guide_keeps_no_markup(self):
        with open(GUIDE, encoding="utf-8") as fh:
            guide = fh.read()
        text = load_guide_text().to_text(guide)
        for line in text.splitlines():
            self.assertNotIn("`", line)
            self.assertFalse(line.startswith("#"), line)
            self.assertNotRegex(line, r"(?<![\w*])\*[^\s*][^*]*\*(?![\w*])")
        # Each message the guide shows in a code span survives as its text.
        self.assertIn("  - ERROR: truncated OBB\n    the OBB file ends early", text)
        # Notepad without word wrap shows every line whole; only a line
        # without a blank (a rule the player copies) may be longer.
        self.assertEqual([line for line in text.splitlines() if len(line) > 79 and " " in line.strip()], [])
        self.assertIn("    Stopped. Run the same command again to finish the setup.\n", text)


if __name__ == "__main__":
    unittest.main()
