"""Builds a records.sqlite3 fixture for the records reader tests.

Usage: make_archive.py DATABASE

Writes three conversations with fixed ids, times and bodies (one with multi-byte text) and the
archive's snapshot rows. Standard library only.
"""

import sqlite3
import sys

CONVERSATIONS = [
    ("recc1-" + "a" * 64, "2024-01-02T03:04:05Z", "First", "OWNER_VISIBLE", "OWNER", 0,
     "Hello from the first conversation."),
    ("recc1-" + "b" * 64, "2024-01-03T10:00:00.125Z", "Second", "HOUSE_VISIBLE", "HOUSE", 0,
     "Grüße, ünïcödé — ☃ snow and 🎉 party."),
    ("recc1-" + "c" * 64, "2024-02-01T00:00:00Z", "Third", "OWNER_VISIBLE", "OWNER", 0,
     "x" * 300),
]


def main(path):
    connection = sqlite3.connect(path)
    connection.executescript(
        "CREATE TABLE archive_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE conversations(conversation_id TEXT PRIMARY KEY, start_utc TEXT NOT NULL,"
        " title TEXT NOT NULL, privacy_scope TEXT NOT NULL, visibility TEXT NOT NULL,"
        " redacted INTEGER NOT NULL, body TEXT NOT NULL);")
    connection.executemany("INSERT INTO archive_meta VALUES (?, ?)",
                           [("snapshot_id", "snap-0001"), ("captured_at_utc", "2024-03-01T12:00:00Z")])
    connection.executemany("INSERT INTO conversations VALUES (?, ?, ?, ?, ?, ?, ?)", CONVERSATIONS)
    connection.commit()
    connection.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
