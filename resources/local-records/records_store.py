"""Read-only access to the owner's local records archive.

Usage: records_store.py --store FOLDER ACTION [OPTIONS]

  list    --limit N [--after CONVERSATION_ID]   one index page, oldest first
  catalog                                       every conversation with the archive's snapshot
  read    --conversation-id ID --offset N --limit N
                                                a bounded slice of one conversation's text

The archive is FOLDER/records.sqlite3, opened read-only; nothing is ever written. Each run prints one
JSON value on standard output. A refused request or an unusable archive prints {"error": CODE, "ok":
false} and exits with status 1, so a caller never mistakes it for an answer.

Database layout:
  archive_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)
      keys "snapshot_id" and "captured_at_utc"
  conversations(conversation_id TEXT PRIMARY KEY, start_utc TEXT NOT NULL, title TEXT NOT NULL,
                privacy_scope TEXT NOT NULL, visibility TEXT NOT NULL, redacted INTEGER NOT NULL,
                body TEXT NOT NULL)
"""

import hashlib
import json
import os
import re
import sqlite3
import sys
import urllib.parse

RECORD_ID = re.compile(r"recc1-[0-9a-f]{64}\Z")
UTC_TIME = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?Z\Z")
MAX_PAGE = 100
MAX_OFFSET = 20 * 1024 * 1024
MIN_READ = 4
MAX_READ = 256 * 1024

INDEX_SCHEMA = "TOLVA_LOCAL_RECORDS_INDEX_V1"
CATALOG_SCHEMA = "TOLVA_LOCAL_RECORDS_CATALOG_V1"
READ_SCHEMA = "TOLVA_LOCAL_RECORDS_READ_V1"


class Refusal(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def emit(value):
    text = json.dumps(value, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
    sys.stdout.buffer.write(text.encode("utf-8") + b"\n")
    sys.stdout.buffer.flush()


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def parse_arguments(argv):
    """Splits "--store FOLDER ACTION --name value ..." without ever guessing."""
    if len(argv) < 3 or argv[0] != "--store":
        raise Refusal("RECORDS_USAGE")
    store, action, rest = argv[1], argv[2], argv[3:]
    if len(rest) % 2 != 0:
        raise Refusal("RECORDS_USAGE")
    options = {}
    for name, value in zip(rest[0::2], rest[1::2]):
        if not name.startswith("--") or name in options:
            raise Refusal("RECORDS_USAGE")
        options[name] = value
    return store, action, options


def take_options(options, required, optional=()):
    unknown = set(options) - set(required) - set(optional)
    if unknown or any(name not in options for name in required):
        raise Refusal("RECORDS_USAGE")
    return options


def decimal(text, low, high):
    if not text.isascii() or not text.isdigit() or (len(text) > 1 and text[0] == "0"):
        raise Refusal("RECORDS_BOUNDS")
    value = int(text)
    if value < low or value > high:
        raise Refusal("RECORDS_BOUNDS")
    return value


def record_id(text):
    if RECORD_ID.match(text) is None:
        raise Refusal("RECORDS_ID_INVALID")
    return text


def open_archive(store):
    database = os.path.join(store, "records.sqlite3")
    if not os.path.isfile(database):
        raise Refusal("RECORDS_ARCHIVE_MISSING")
    uri = "file:" + urllib.parse.quote(os.path.abspath(database)) + "?mode=ro"
    try:
        connection = sqlite3.connect(uri, uri=True)
        connection.execute("PRAGMA query_only = ON")
        return connection
    except sqlite3.Error:
        raise Refusal("RECORDS_ARCHIVE_UNREADABLE")


def row_summary(row):
    conversation_id, start_utc, title, privacy_scope, visibility, redacted, body = row
    if not isinstance(conversation_id, str) or RECORD_ID.match(conversation_id) is None:
        raise Refusal("RECORDS_ROW_INVALID")
    if not isinstance(start_utc, str) or UTC_TIME.match(start_utc) is None:
        raise Refusal("RECORDS_ROW_INVALID")
    if not isinstance(body, str) or not isinstance(title, str):
        raise Refusal("RECORDS_ROW_INVALID")
    data = body.encode("utf-8")
    return {
        "bytes": len(data),
        "conversation_id": conversation_id,
        "privacy_scope": privacy_scope,
        "redacted": bool(redacted),
        "sha256": sha256_hex(data),
        "start_utc": start_utc,
        "title": title,
        "visibility": visibility,
    }


COLUMNS = "conversation_id, start_utc, title, privacy_scope, visibility, redacted, body"


def list_action(connection, options):
    take_options(options, ["--limit"], ["--after"])
    limit = decimal(options["--limit"], 1, MAX_PAGE)
    if "--after" in options:
        after = record_id(options["--after"])
        anchor = connection.execute(
            "SELECT start_utc FROM conversations WHERE conversation_id = ?", (after,)).fetchone()
        if anchor is None:
            raise Refusal("RECORDS_CURSOR_UNKNOWN")
        rows = connection.execute(
            "SELECT " + COLUMNS + " FROM conversations WHERE (start_utc, conversation_id) > (?, ?)"
            " ORDER BY start_utc, conversation_id LIMIT ?", (anchor[0], after, limit + 1)).fetchall()
    else:
        rows = connection.execute(
            "SELECT " + COLUMNS + " FROM conversations ORDER BY start_utc, conversation_id LIMIT ?",
            (limit + 1,)).fetchall()
    page = [row_summary(row) for row in rows[:limit]]
    more = len(rows) > limit
    return {
        "conversations": page,
        "next_after": page[-1]["conversation_id"] if more else None,
        "schema": INDEX_SCHEMA,
    }


def meta_value(connection, key):
    row = connection.execute("SELECT value FROM archive_meta WHERE key = ?", (key,)).fetchone()
    if row is None or not isinstance(row[0], str):
        raise Refusal("RECORDS_META_INVALID")
    return row[0]


def catalog_action(connection, options):
    take_options(options, [])
    rows = connection.execute(
        "SELECT " + COLUMNS + " FROM conversations ORDER BY start_utc, conversation_id").fetchall()
    conversations = [row_summary(row) for row in rows]
    captured = meta_value(connection, "captured_at_utc")
    if UTC_TIME.match(captured) is None:
        raise Refusal("RECORDS_META_INVALID")
    listing = json.dumps(conversations, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
    return {
        "captured_at_utc": captured,
        "catalog_sha256": sha256_hex(listing.encode("utf-8")),
        "conversations": conversations,
        "schema": CATALOG_SCHEMA,
        "snapshot_id": meta_value(connection, "snapshot_id"),
    }


def utf8_boundary(data, position):
    """True when `position` does not fall inside a multi-byte character."""
    return position >= len(data) or (data[position] & 0xC0) != 0x80


def read_action(connection, options):
    take_options(options, ["--conversation-id", "--offset", "--limit"])
    conversation_id = record_id(options["--conversation-id"])
    offset = decimal(options["--offset"], 0, MAX_OFFSET)
    limit = decimal(options["--limit"], MIN_READ, MAX_READ)
    row = connection.execute(
        "SELECT body FROM conversations WHERE conversation_id = ?", (conversation_id,)).fetchone()
    if row is None:
        raise Refusal("RECORDS_CONVERSATION_UNKNOWN")
    if not isinstance(row[0], str):
        raise Refusal("RECORDS_ROW_INVALID")
    data = row[0].encode("utf-8")
    if offset > len(data) or not utf8_boundary(data, offset):
        raise Refusal("RECORDS_OFFSET_INVALID")
    end = min(offset + limit, len(data))
    # A slice ends on a character boundary; a limit of at least 4 bytes always fits one character.
    while not utf8_boundary(data, end):
        end -= 1
    eof = end == len(data)
    return {
        "conversation_id": conversation_id,
        "end_offset": end,
        "eof": eof,
        "next_offset": None if eof else end,
        "offset": offset,
        "schema": READ_SCHEMA,
        "source_pointer": {"conversation_id": conversation_id, "sha256": sha256_hex(data)},
        "text": data[offset:end].decode("utf-8"),
    }


ACTIONS = {"list": list_action, "catalog": catalog_action, "read": read_action}


def main(argv):
    try:
        store, action, options = parse_arguments(argv)
        handler = ACTIONS.get(action)
        if handler is None:
            raise Refusal("RECORDS_USAGE")
        connection = open_archive(store)
        try:
            answer = handler(connection, options)
        finally:
            connection.close()
    except Refusal as refusal:
        emit({"error": refusal.code, "ok": False})
        return 1
    except sqlite3.Error:
        emit({"error": "RECORDS_ARCHIVE_UNREADABLE", "ok": False})
        return 1
    emit(answer)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
