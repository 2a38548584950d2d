#!/usr/bin/env python3
"""Turns the player's guide (docs/players.md, Markdown) into the plain text
of the release's README.txt, which players read in Notepad: headings
underlined instead of marked with '#', code blocks indented instead of
fenced, code spans and emphasis without their backticks and asterisks, list
items indented under a dash. Prints the text; line ends as LF.

Usage: guide_text.py GUIDE.md
"""

import re
import sys

CODE_SPAN = re.compile(r"`([^`\n]+)`")
EMPHASIS = re.compile(r"(?<![\w*])\*([^\s*][^*]*?)\*(?![\w*])")


def inline(text):
    """A line of prose without its inline markup; code spans keep their
    text as it stands (an asterisk in main.*.obb is no emphasis)."""
    pieces = CODE_SPAN.split(text)
    # Odd pieces are the insides of code spans.
    return "".join(piece if i % 2 else EMPHASIS.sub(r"\1", piece) for i, piece in enumerate(pieces))


def to_text(markdown):
    out = []
    in_code = False
    in_item = False
    for line in markdown.splitlines():
        if line.startswith("```"):
            in_code = not in_code
            continue
        if in_code:
            out.append(("    " + line).rstrip())
            continue
        heading = re.match(r"(#+) +(.*)", line)
        if heading:
            title = inline(heading.group(2))
            mark = "=" if len(heading.group(1)) == 1 else "-" if len(heading.group(1)) == 2 else "~"
            out += [title, mark * len(title)]
            in_item = False
            continue
        if line.startswith("- "):
            out.append("  - " + inline(line[2:]))
            in_item = True
            continue
        if in_item and line.startswith("  ") and line.strip():
            out.append("    " + inline(line.strip()))
            continue
        in_item = False
        out.append(inline(line))
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: guide_text.py GUIDE.md\n")
        return 2
    with open(sys.argv[1], encoding="utf-8") as fh:
        sys.stdout.write(to_text(fh.read()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
