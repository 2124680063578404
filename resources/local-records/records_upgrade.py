"""Carries the owner's finalized conversation records from the free channel to the lite channel.

Usage: records_upgrade.py --action ACTION --free-app FOLDER --lite-app FOLDER [--manifest-sha256 DIGEST]

  preflight   may the upgrade run? Reads both channels, writes nothing.
  export      writes the free archive's records into a spool in the lite channel's folder
  import      adds the spool's records to the lite channel's archive (--manifest-sha256: the digest of
              the spool manifest that the export answered)

Folders:
  FREE/local-records-v1/records.sqlite3      the free archive (read only)
  LITE/.channel-upgrade-v1/records/          the spool: manifest.json and records.jsonl
  LITE/local-records-v1/records.sqlite3      the lite archive (created when absent)

Each run prints one JSON object on standard output. A refusal prints
{"code": CODE, "ok": false, "type": "TOLVA_TYPED_RECORDS_UPGRADE_STATUS_V1"} and exits with status 3.

Every write survives a kill at any point: the spool is built in a private temporary folder and renamed
into place, the lite archive is built as a temporary copy and renamed over the old one, and each is
flushed before and after its rename. Leftover temporary folders and files of an interrupted run carry
our own names and are removed by the next run. Running export or import again after a completed run
answers the same result (an import counts the records it finds already present as existing).

Database layout (the same as records_store.py reads):
  archive_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)
  conversations(conversation_id TEXT PRIMARY KEY, start_utc TEXT NOT NULL, title TEXT NOT NULL,
                privacy_scope TEXT NOT NULL, visibility TEXT NOT NULL, redacted INTEGER NOT NULL,
                body TEXT NOT NULL)
"""

import hashlib
import json
import os
import re
import shutil
import stat
import sys
import urllib.parse

STATUS_TYPE = "TOLVA_TYPED_RECORDS_UPGRADE_STATUS_V1"
EXPORT_TYPE = "TOLVA_FINALIZED_CONVERSATIONS_SPOOL_RESULT_V1"
IMPORT_TYPE = "TOLVA_FINALIZED_CONVERSATIONS_IMPORT_RESULT_V1"
SPOOL_TYPE = "TOLVA_FINALIZED_CONVERSATIONS_SPOOL_MANIFEST_V1"
SNAPSHOT_TAG = b"TOLVA_FINALIZED_CONVERSATIONS_SNAPSHOT_V1\n"

MAX_RECORDS = 10000
MAX_PAYLOAD = 64 * 1024 * 1024
MAX_MANIFEST = 64 * 1024

ARCHIVE = "local-records-v1"
DATABASE = "records.sqlite3"
UPGRADE = ".channel-upgrade-v1"
SPOOL = "records"
MANIFEST = "manifest.json"
PAYLOAD = "records.jsonl"
EXPORT_TEMP_PREFIX = ".records-export-"
IMPORT_TEMP_PREFIX = ".records-import-"

RECORD_ID = re.compile(r"recc1-[0-9a-f]{64}\Z")
UTC_TIME = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?Z\Z")
DIGEST = re.compile(r"[0-9a-f]{64}\Z")
COLUMNS = ("conversation_id", "start_utc", "title", "privacy_scope", "visibility", "redacted", "body")
META_KEYS = ("captured_at_utc", "snapshot_id")
SCHEMA = (
    "CREATE TABLE IF NOT EXISTS archive_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS conversations(conversation_id TEXT PRIMARY KEY, start_utc TEXT NOT NULL,"
    " title TEXT NOT NULL, privacy_scope TEXT NOT NULL, visibility TEXT NOT NULL,"
    " redacted INTEGER NOT NULL, body TEXT NOT NULL);"
    # The reader's pages walk conversations in (start_utc, conversation_id) order; without this index every
    # page scans and sorts the whole archive. A store without it still reads, only more slowly.
    "CREATE INDEX IF NOT EXISTS conversations_by_start ON conversations(start_utc, conversation_id);")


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


def compact(value):
    return json.dumps(value, ensure_ascii=False, sort_keys=True, separators=(",", ":")).encode("utf-8")


# ----------------------------------------------------------------------------------------------------
# Arguments and folders

def parse_arguments(argv):
    if len(argv) % 2 != 0:
        raise Refusal("ARGUMENTS_INVALID")
    options = {}
    for name, value in zip(argv[0::2], argv[1::2]):
        if name not in ("--action", "--free-app", "--lite-app", "--manifest-sha256") or name in options:
            raise Refusal("ARGUMENTS_INVALID")
        options[name] = value
    action = options.get("--action")
    if action not in ("preflight", "export", "import"):
        raise Refusal("ARGUMENTS_INVALID")
    if "--free-app" not in options or "--lite-app" not in options:
        raise Refusal("ARGUMENTS_INVALID")
    manifest = options.get("--manifest-sha256")
    if (action == "import") != (manifest is not None):
        raise Refusal("ARGUMENTS_INVALID")
    if manifest is not None and DIGEST.match(manifest) is None:
        raise Refusal("ARGUMENTS_INVALID")
    return action, options["--free-app"], options["--lite-app"], manifest


def channel_identity(path):
    """(device, inode) of a private channel folder reached without a link."""
    if not os.path.isabs(path) or any(part in (".", "..") for part in path.split("/")):
        raise Refusal("CHANNEL_PATH_INVALID")
    if os.path.realpath(path) != os.path.normpath(path):
        raise Refusal("CHANNEL_PATH_INVALID")
    try:
        status = os.lstat(path)
    except OSError:
        raise Refusal("CHANNEL_PATH_INVALID")
    if not stat.S_ISDIR(status.st_mode) or stat.S_IMODE(status.st_mode) != 0o700 or status.st_uid != os.geteuid():
        raise Refusal("CHANNEL_PATH_INVALID")
    return (status.st_dev, status.st_ino)


def entry_status(path):
    """lstat, or None when nothing is there."""
    try:
        return os.lstat(path)
    except FileNotFoundError:
        return None
    except OSError:
        raise Refusal("UPGRADE_JOB_UNSAFE")


def require_own_folder(path, code):
    status = entry_status(path)
    if status is None:
        return False
    if not stat.S_ISDIR(status.st_mode) or status.st_uid != os.geteuid() or status.st_mode & 0o022:
        raise Refusal(code)
    return True


def sync_folder(path):
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def make_private_folder(parent, name, code):
    path = os.path.join(parent, name)
    if require_own_folder(path, code):
        return path
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    except OSError:
        raise Refusal(code)
    sync_folder(parent)
    require_own_folder(path, code)
    return path


def write_synced(path, data):
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    try:
        view = memoryview(data)
        while view:
            written = os.write(descriptor, view)
            view = view[written:]
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def remove_leftovers(folder, prefix):
    """Removes what an interrupted run of ours left behind (our names only)."""
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return
    for name in names:
        if not name.startswith(prefix):
            continue
        path = os.path.join(folder, name)
        status = os.lstat(path)
        if stat.S_ISDIR(status.st_mode):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    sync_folder(folder)


# ----------------------------------------------------------------------------------------------------
# Archives

def load_sqlite():
    try:
        import sqlite3
    except ImportError:
        raise Refusal("RECORDS_COMPONENT_UNAVAILABLE")
    return sqlite3


def source_database(free_app):
    """The free archive's database, or None when the free channel has no archive entry at all."""
    archive = os.path.join(free_app, ARCHIVE)
    if not require_own_folder(archive, "RECORDS_UPGRADE_REFUSED"):
        return None
    database = os.path.join(archive, DATABASE)
    status = entry_status(database)
    if status is None:
        if os.listdir(archive):
            raise Refusal("RECORDS_UPGRADE_REFUSED")  # something there that is not an archive
        return None
    if not stat.S_ISREG(status.st_mode) or status.st_uid != os.geteuid():
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    return database


def read_only(sqlite3, database):
    uri = "file:" + urllib.parse.quote(database) + "?mode=ro"
    try:
        connection = sqlite3.connect(uri, uri=True)
        connection.execute("PRAGMA query_only = ON")
        return connection
    except sqlite3.Error:
        raise Refusal("RECORDS_UPGRADE_REFUSED")


def checked_row(row):
    record = dict(zip(COLUMNS, row))
    for name in COLUMNS:
        if name == "redacted":
            if not isinstance(record[name], int):
                raise Refusal("RECORDS_UPGRADE_REFUSED")
            record[name] = bool(record[name])
        elif not isinstance(record[name], str):
            raise Refusal("RECORDS_UPGRADE_REFUSED")
    if RECORD_ID.match(record["conversation_id"]) is None or UTC_TIME.match(record["start_utc"]) is None:
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    return record


def read_archive(sqlite3, database):
    """Every record, sorted by id, and the archive's meta values."""
    connection = read_only(sqlite3, database)
    try:
        count = connection.execute("SELECT COUNT(*) FROM conversations").fetchone()[0]
        if count > MAX_RECORDS:
            raise Refusal("METADATA_LIMIT")
        rows = connection.execute(
            "SELECT " + ", ".join(COLUMNS) + " FROM conversations ORDER BY conversation_id").fetchall()
        meta = {}
        for key, value in connection.execute("SELECT key, value FROM archive_meta").fetchall():
            if key in META_KEYS and isinstance(value, str):
                meta[key] = value
    except sqlite3.Error:
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    finally:
        connection.close()
    return [checked_row(row) for row in rows], meta


def payload_of(records):
    return b"".join(compact(record) + b"\n" for record in records)


def snapshot_of(payload):
    return sha256_hex(SNAPSHOT_TAG + payload)


def check_destination(lite_app):
    archive = os.path.join(lite_app, ARCHIVE)
    if require_own_folder(archive, "DESTINATION_STORE_UNSAFE"):
        status = entry_status(os.path.join(archive, DATABASE))
        if status is not None and (not stat.S_ISREG(status.st_mode) or status.st_uid != os.geteuid()):
            raise Refusal("DESTINATION_STORE_UNSAFE")


def check_spool_place(lite_app):
    upgrade = os.path.join(lite_app, UPGRADE)
    if require_own_folder(upgrade, "UPGRADE_JOB_UNSAFE"):
        spool = os.path.join(upgrade, SPOOL)
        status = entry_status(spool)
        if status is not None and (not stat.S_ISDIR(status.st_mode) or status.st_uid != os.geteuid()):
            raise Refusal("EXPORT_SPOOL_ALREADY_EXISTS")


# ----------------------------------------------------------------------------------------------------
# Actions

def preflight(sqlite3, free_app, lite_app, manifest):
    database = source_database(free_app)
    if database is not None:
        records, _ = read_archive(sqlite3, database)
        if len(payload_of(records)) > MAX_PAYLOAD:
            raise Refusal("METADATA_LIMIT")
    check_destination(lite_app)
    check_spool_place(lite_app)
    return {"code": "READY", "ok": True, "type": STATUS_TYPE}


def export(sqlite3, free_app, lite_app, manifest):
    database = source_database(free_app)
    if database is None:
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    records, meta = read_archive(sqlite3, database)
    payload = payload_of(records)
    if len(payload) > MAX_PAYLOAD:
        raise Refusal("METADATA_LIMIT")
    check_destination(lite_app)
    check_spool_place(lite_app)
    snapshot = snapshot_of(payload)
    manifest_bytes = compact({
        "meta": meta,
        "payload_bytes": len(payload),
        "payload_sha256": sha256_hex(payload),
        "records": len(records),
        "snapshot_sha256": snapshot,
        "type": SPOOL_TYPE,
    })

    upgrade = make_private_folder(lite_app, UPGRADE, "UPGRADE_JOB_UNSAFE")
    remove_leftovers(upgrade, EXPORT_TEMP_PREFIX)
    spool = os.path.join(upgrade, SPOOL)
    if not same_spool(spool, manifest_bytes, payload):
        temp = os.path.join(upgrade, EXPORT_TEMP_PREFIX + str(os.getpid()))
        os.mkdir(temp, 0o700)
        write_synced(os.path.join(temp, PAYLOAD), payload)
        write_synced(os.path.join(temp, MANIFEST), manifest_bytes)
        sync_folder(temp)
        if entry_status(spool) is not None:
            # An earlier export of ours that no import has used yet: the job is still EXPORTING.
            shutil.rmtree(spool)
            sync_folder(upgrade)
        os.rename(temp, spool)
        sync_folder(upgrade)
    return {
        "manifest_sha256": sha256_hex(manifest_bytes),
        "payload_bytes": len(payload),
        "records": len(records),
        "snapshot_sha256": snapshot,
        "type": EXPORT_TYPE,
    }


def read_small(path, limit):
    descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode) or status.st_size > limit:
            raise Refusal("UPGRADE_JOB_UNSAFE")
        chunks = []
        total = 0
        while True:
            chunk = os.read(descriptor, 65536)
            if not chunk:
                break
            total += len(chunk)
            if total > limit:
                raise Refusal("UPGRADE_JOB_UNSAFE")
            chunks.append(chunk)
        return b"".join(chunks)
    finally:
        os.close(descriptor)


def same_spool(spool, manifest_bytes, payload):
    try:
        return (read_small(os.path.join(spool, MANIFEST), MAX_MANIFEST) == manifest_bytes and
                read_small(os.path.join(spool, PAYLOAD), MAX_PAYLOAD) == payload)
    except (OSError, Refusal):
        return False


def read_spool(lite_app, manifest_digest):
    spool = os.path.join(lite_app, UPGRADE, SPOOL)
    try:
        manifest_bytes = read_small(os.path.join(spool, MANIFEST), MAX_MANIFEST)
        payload = read_small(os.path.join(spool, PAYLOAD), MAX_PAYLOAD)
    except OSError:
        raise Refusal("UPGRADE_JOB_UNSAFE")
    if sha256_hex(manifest_bytes) != manifest_digest:
        raise Refusal("UPGRADE_JOB_UNSAFE")
    try:
        manifest = json.loads(manifest_bytes.decode("utf-8"))
        lines = payload.decode("utf-8").splitlines()
        records = [json.loads(line) for line in lines]
    except (UnicodeDecodeError, ValueError):
        raise Refusal("UPGRADE_JOB_UNSAFE")
    if (not isinstance(manifest, dict) or manifest.get("type") != SPOOL_TYPE or
            manifest.get("payload_sha256") != sha256_hex(payload) or
            manifest.get("records") != len(records) or manifest.get("payload_bytes") != len(payload) or
            manifest.get("snapshot_sha256") != snapshot_of(payload) or not isinstance(manifest.get("meta"), dict)):
        raise Refusal("UPGRADE_JOB_UNSAFE")
    for record in records:
        if not isinstance(record, dict) or sorted(record) != sorted(COLUMNS):
            raise Refusal("UPGRADE_JOB_UNSAFE")
        checked_row(tuple(int(record[name]) if name == "redacted" and isinstance(record[name], bool)
                          else record[name] for name in COLUMNS))
    return manifest, records, snapshot_of(payload)


def import_(sqlite3, free_app, lite_app, manifest_digest):
    manifest, records, snapshot = read_spool(lite_app, manifest_digest)
    check_destination(lite_app)
    archive = make_private_folder(lite_app, ARCHIVE, "DESTINATION_STORE_UNSAFE")
    remove_leftovers(archive, IMPORT_TEMP_PREFIX)
    database = os.path.join(archive, DATABASE)
    temp = os.path.join(archive, IMPORT_TEMP_PREFIX + str(os.getpid()) + ".sqlite3")
    imported = 0
    existing = 0
    try:
        target = sqlite3.connect(temp)
        try:
            if entry_status(database) is not None:
                current = read_only(sqlite3, database)
                try:
                    current.backup(target)
                finally:
                    current.close()
            target.executescript(SCHEMA)
            for record in records:
                row = tuple(int(record[name]) if name == "redacted" else record[name] for name in COLUMNS)
                found = target.execute(
                    "SELECT " + ", ".join(COLUMNS) + " FROM conversations WHERE conversation_id = ?",
                    (record["conversation_id"],)).fetchone()
                if found is None:
                    target.execute("INSERT INTO conversations VALUES (?, ?, ?, ?, ?, ?, ?)", row)
                    imported += 1
                elif tuple(found) == row:
                    existing += 1
                else:
                    raise Refusal("RECORDS_UPGRADE_REFUSED")  # the lite archive holds another version
            for key, value in sorted(manifest["meta"].items()):
                if key in META_KEYS and isinstance(value, str):
                    target.execute("INSERT OR IGNORE INTO archive_meta VALUES (?, ?)", (key, value))
            target.commit()
        finally:
            target.close()
    except sqlite3.Error:
        raise Refusal("DESTINATION_STORE_UNSAFE")
    descriptor = os.open(temp, os.O_RDONLY | os.O_NOFOLLOW)
    try:
        os.fchmod(descriptor, 0o600)
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
    os.replace(temp, database)
    sync_folder(archive)
    return {
        "existing": existing,
        "imported": imported,
        "snapshot_sha256": snapshot,
        "source_authority_imported": False,
        "type": IMPORT_TYPE,
    }


ACTIONS = {"preflight": preflight, "export": export, "import": import_}


def main(argv):
    try:
        action, free_app, lite_app, manifest = parse_arguments(argv)
        before = (channel_identity(free_app), channel_identity(lite_app))
        if os.path.dirname(os.path.normpath(free_app)) != os.path.dirname(os.path.normpath(lite_app)):
            raise Refusal("CHANNEL_PATH_INVALID")
        sqlite3 = load_sqlite()
        answer = ACTIONS[action](sqlite3, free_app, lite_app, manifest)
        if (channel_identity(free_app), channel_identity(lite_app)) != before:
            raise Refusal("CHANNEL_ROOT_CHANGED")
    except Refusal as refusal:
        emit({"code": refusal.code, "ok": False, "type": STATUS_TYPE})
        return 3
    emit(answer)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
