#!/usr/bin/python3
"""What a terminal and a line reader would make of what the client wrote.

Usage: terminal_check.py FILE...

Each file is fed to pyte, a terminal emulator the project did not write: the
text must only be drawn, with line feeds, carriage returns and tabs (no
screen erased, no title set, no cursor moved, no colour changed), and all of
it must be drawn. Python's str.splitlines(), which also ends lines at VT, FF,
the file/group/record separators, NEL, U+2028 and U+2029, must find the very
lines that the line feeds (and carriage returns) make. FriBidi, the
bidirectional algorithm the project did not write, must show every line without
right-to-left letters or numbers in the order it was written: nothing unseen (a
direction override, a right-to-left mark) may reverse the rest of a line or
reorder its figures. Prints a JSON list of what is wrong, "[]" when nothing is.
"""
import json
import re
import shutil
import subprocess
import sys
import unicodedata

import pyte

ALLOWED = {"draw", "linefeed", "carriage_return", "tab"}


class Recorder:
    def __init__(self):
        self.events = []

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def record(*args, **kwargs):
            self.events.append((name, args))

        return record


def problems_of(path):
    data = open(path, "rb").read()
    try:
        text = data.decode("utf-8", errors="strict")
    except UnicodeDecodeError as e:
        return ["%s: not UTF-8: %s" % (path, e)]
    found = []
    recorder = Recorder()
    pyte.Stream(recorder).feed(text)
    acted = sorted({name for name, _ in recorder.events} - ALLOWED)
    if acted:
        found.append("%s: the terminal acted on %s" % (path, ", ".join(acted)))
    drawn = "".join(args[0] for name, args in recorder.events if name == "draw")
    printable = "".join(c for c in text if c not in "\n\r\t")
    if drawn != printable:
        found.append("%s: drawn %r instead of %r" % (path, drawn[:200], printable[:200]))
    # A progress line's lone carriage return is a line break to both readers.
    lines = text.splitlines()
    by_line_feed = re.split("\r\n|\r|\n", text)
    if by_line_feed and by_line_feed[-1] == "":
        by_line_feed.pop()
    if lines != by_line_feed:
        found.append("%s: %d lines for a reader that splits on every line break, %d by line feeds"
                     % (path, len(lines), len(by_line_feed)))
    found += visual_order_problems(path, by_line_feed)
    return found


def visual_order_problems(path, lines):
    # Right-to-left letters and numbers are shown reordered by design; every
    # other line must come back as it is, whatever unseen characters it holds.
    ltr = [l for l in lines if not any(unicodedata.bidirectional(c) in ("R", "AL", "AN") and
                                       unicodedata.category(c) != "Cf" for c in l)]
    if not ltr:
        return []
    if shutil.which("fribidi") is None:
        return ["fribidi is not installed (scripts/setup installs it)"]
    shown = subprocess.run(["fribidi", "--nobreak", "--nopad", "--charset", "UTF-8"],
                           input=("\n".join(ltr) + "\n").encode("utf-8"), capture_output=True, check=True)
    shown = shown.stdout.decode("utf-8").split("\n")[:len(ltr)]
    return ["%s: shown as %r instead of %r" % (path, s[:200], l[:200]) for l, s in zip(ltr, shown) if s != l]


problems = []
for path in sys.argv[1:]:
    problems += problems_of(path)
print(json.dumps(problems))
