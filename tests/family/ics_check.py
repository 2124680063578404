#!/usr/bin/env python3
"""Reads an iCalendar text on standard input and prints its events as JSON.

An independent reader for the family calendar export, written from RFC 5545 alone: it checks the
physical lines (CR LF endings, at most 75 octets, folding by one leading space), unfolds them, splits
each content line at the first colon outside quotes, unescapes TEXT values and refuses a line that
does not belong where it stands. Exit status 1 with a message on standard error for any fault.
"""
import json
import sys


def fail(message):
    sys.stderr.write(message + "\n")
    sys.exit(1)


def unescape(value):
    out, i = [], 0
    while i < len(value):
        c = value[i]
        if c == "\\":
            if i + 1 >= len(value):
                fail("dangling backslash")
            n = value[i + 1]
            if n in "nN":
                out.append("\n")
            elif n in "\\;,":
                out.append(n)
            else:
                fail("unknown escape \\" + n)
            i += 2
            continue
        if c in ";,":
            fail("unescaped " + c + " in a TEXT value")
        out.append(c)
        i += 1
    return "".join(out)


def main():
    data = sys.stdin.buffer.read()
    if not data.endswith(b"\r\n"):
        fail("the text does not end with CR LF")
    physical = data[:-2].split(b"\r\n")
    for line in physical:
        if b"\r" in line or b"\n" in line:
            fail("a bare CR or LF inside a line")
        if len(line) > 75:
            fail("a physical line of %d octets" % len(line))
    logical = []
    for line in physical:
        if line.startswith(b" ") or line.startswith(b"\t"):
            if not logical:
                fail("a continuation line first")
            logical[-1] += line[1:]
        else:
            logical.append(line)
    lines = [l.decode("utf-8") for l in logical]
    if lines[:4] != ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Brask//Tolva Local Calendar//EN",
                     "CALSCALE:GREGORIAN"] or lines[-1] != "END:VCALENDAR":
        fail("not one calendar with its header")
    events, current = [], None
    for line in lines[4:-1]:
        name, sep, value = line.partition(":")
        if not sep:
            fail("a content line without a colon: " + line)
        if line == "BEGIN:VEVENT":
            if current is not None:
                fail("an event inside an event")
            current = {}
        elif line == "END:VEVENT":
            if current is None or sorted(current) != ["description", "dtend", "dtstart", "summary", "uid"]:
                fail("an event without its five properties: %r" % current)
            events.append(current)
            current = None
        elif current is None:
            fail("a property outside an event: " + line)
        elif name in ("UID", "DTSTART", "DTEND", "SUMMARY", "DESCRIPTION"):
            key = name.lower()
            if key in current:
                fail("a repeated property " + name)
            current[key] = unescape(value)
        else:
            fail("an unexpected property " + name)
    if current is not None:
        fail("an event left open")
    json.dump(events, sys.stdout, ensure_ascii=False)


main()
