#!/usr/bin/env python3
"""Turns the player's guide (docs/players.md, Markdown) into the plain text
of the release's README.txt, which players read in Notepad: headings
underlined instead of marked with '#', code blocks indented instead of
fenced, code spans and emphasis without their backticks and asterisks, list
items indented under a dash, a message the program prints as a block above
its explanation, and every line at most 79 characters long (paragraphs
wrapped again at blanks, never inside double quotes). Prints the text as
UTF-8 with a byte order mark; line ends as LF.

Usage: guide_text.py GUIDE.md
"""

import re
import sys

BOM = b"\xef\xbb\xbf"
CODE_SPAN = re.compile(r"`([^`\n]+)`")
EMPHASIS = re.compile(r"(?<![\w*])\*([^\s*][^*]*?)\*(?![\w*])")


def inline(text):
    """A line of prose without its inline markup; code spans keep their
    text as it stands (an asterisk in main.*.obb is no emphasis)."""
    pieces = CODE_SPAN.split(text)
    # Odd pieces are the insides of code spans.
    return "".join(piece if i % 2 else EMPHASIS.sub(r"\1", piece) for i, piece in enumerate(pieces))


# The widest line of the text: a Notepad window of 80 columns without word
# wrap shows it whole.
WIDTH = 79
# A list item that begins with a message the program prints: the message
# stands as a block of its own, the explanation below it.
MESSAGE_ITEM = re.compile(r"`(ERROR: [^`]+)`(.*)")


def words(text, quoted):
    """The words of text; with quoted (a code block's command line or
    message), a run between double quotes (a name with blanks) is one word."""
    if not quoted:
        return text.split()
    return re.findall(r'(?:"[^"]*"|[^\s"])+|"', text)


def wrap(text, first, rest, quoted=False):
    """text as lines of at most WIDTH characters, the first after the
    indent first, the others after rest; a word longer than a line stands
    alone, as far left as it must to fit (a line with no blank, such as a
    rule the player copies, can pass WIDTH)."""
    lines = []
    line = first
    has_word = False
    for word in words(text, quoted):
        if has_word and len(line) + 1 + len(word) > WIDTH:
            lines.append(line)
            line = rest
            has_word = False
        if not has_word and len(line) + len(word) > WIDTH:
            line = line[:max(0, WIDTH - len(word))] if line.strip() == "" else line
        line += (" " if has_word else "") + word
        has_word = True
    lines.append(line)
    return [l.rstrip() for l in lines]


def to_text(markdown):
    out = []
    in_code = False
    block = None  # the open paragraph or list item: [first, rest, text]

    def close():
        nonlocal block
        if block is not None:
            first, rest, text = block
            message = MESSAGE_ITEM.match(text) if first.endswith("- ") else None
            if message:
                # The message, and under it what it means.
                out.extend(wrap(message.group(1), first, rest + "  "))
                explanation = inline(re.sub(r"^:\s*", "", message.group(2).strip()))
                if explanation:
                    out.extend(wrap(explanation, rest, rest))
            else:
                out.extend(wrap(inline(text), first, rest))
        block = None

    for line in markdown.splitlines():
        if line.startswith("```"):
            close()
            in_code = not in_code
            continue
        if in_code:
            # A line that fits WIDTH stays whole, indented less where it
            # must; a longer one is broken at blanks outside quotes.
            if len(line) > WIDTH:
                out.extend(wrap(line, "    ", "        ", quoted=True))
            else:
                out.append((" " * min(4, WIDTH - len(line)) + line).rstrip())
            continue
        heading = re.match(r"(#+) +(.*)", line)
        item = re.match(r"(- |\d+\. )(.*)", line)
        if heading:
            close()
            title = inline(heading.group(2))
            mark = "=" if len(heading.group(1)) == 1 else "-" if len(heading.group(1)) == 2 else "~"
            out += [title, mark * len(title)]
        elif item:
            close()
            marker = item.group(1)
            if marker == "- ":
                block = ["  - ", "    ", item.group(2)]
            else:
                block = [marker, " " * len(marker), item.group(2)]
        elif not line.strip():
            close()
            out.append("")
        elif block is not None:
            block[2] += " " + line.strip()
        else:
            block = ["", "", line.strip()]
    close()
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: guide_text.py GUIDE.md\n")
        return 2
    with open(sys.argv[1], encoding="utf-8") as fh:
        text = to_text(fh.read())
    # The byte order mark tells an editor that does not guess the encoding
    # that the text is UTF-8 (Zoë, not ZoÃ«).
    sys.stdout.buffer.write(BOM + text.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
