#!/usr/bin/env python3
"""The save flood: many clients saving drafts through the browser bridge at once, each answer read whole.

Starts the program with its bridge in a temporary home, stores --seed drafts first, then lets --clients
clients make --calls `save_draft` calls between them, each on a raw socket of its own with
"Connection: close", reading until the server closes. Every answer must be an "HTTP/1.1 200" whose body is
exactly its Content-Length and lists the draft just saved; a reset, a short body or any other answer is
counted and shown. At the end the drafts stored are counted against the saves made.

With --quit-after N the program is sent SIGTERM once N calls have been answered, while the clients go on
until it is gone. Every answer must then be whole: a saved draft, or a refusal (503) that saved nothing; a
connection closed before any byte of an answer was never served. The program is started again on the
same home, and the drafts it holds must be exactly the ones whose saves were answered.

    bench/save_flood.py build/asan/brask-tolva-free [--clients 24] [--calls 2500] [--seed 400] [--rcvbuf N]
                        [--seed-bytes N] [--minutes M] [--beside "a shell command, such as the test suite"]
                        [--quit-after N]

Exits 0 only when every answer came whole and every save is stored.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def start(app, home=None):
    home = home or tempfile.mkdtemp(prefix="tolva-flood-")
    env = dict(os.environ)
    env.pop("TOLVA_LOCAL_RECORDS_STORE", None)
    env.update(HOME=home, XDG_DATA_HOME=home + "/data", XDG_STATE_HOME=home + "/state",
               XDG_CACHE_HOME=home + "/cache", XDG_CONFIG_HOME=home + "/config")
    child = subprocess.Popen([app, "--bridge", "0"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True)
    line = child.stdout.readline()
    match = re.match(r"^TOLVA_BRIDGE http://127\.0\.0\.1:(\d+)/index\.html#key=([0-9a-f]{64})$", line.strip())
    if not match:
        child.kill()
        sys.exit("no announcement: %r\n%s" % (line, child.stderr.read()))
    # Standard error is drained so that the program never blocks on it.
    errors = []
    threading.Thread(target=lambda: errors.extend(child.stderr), daemon=True).start()
    return child, home, int(match.group(1)), match.group(2), errors


def save(port, key, text, rcvbuf):
    """One save_draft call on a fresh connection: (kind, bytes received, texts of the drafts listed or None)."""
    body = json.dumps({"text": text}).encode()
    head = ("POST /ipc/save_draft HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Tolva-Key: %s\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % (port, key, len(body))).encode()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    received = bytearray()
    ended = ""
    try:
        try:
            sock.connect(("127.0.0.1", port))
        except ConnectionRefusedError:
            return "not connected", 0, None
        sock.sendall(head + body)
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += chunk
    except ConnectionResetError:
        ended = "reset"
    except OSError as error:
        ended = "error %s" % error.strerror
    finally:
        sock.close()
    kind, got, drafts = judged(received, text)
    if not ended:
        return kind, got, drafts
    # A reset that comes after every byte of the answer has arrived cuts nothing, but is shown.
    if kind in ("whole", "refused 503"):
        return kind + ", then " + ended, got, drafts
    # Nothing of an answer came: the program stopped before it served the call.
    if not received:
        return "unserved, " + ended, got, None
    return ended, got, None


def judged(received, text):
    end = received.find(b"\r\n\r\n")
    if not received:
        return "unserved, closed", 0, None
    if end < 0 or not received.startswith((b"HTTP/1.1 200 ", b"HTTP/1.1 503 ")):
        return "status %r" % bytes(received[:40]), len(received), None
    length = re.search(rb"\r\ncontent-length: *(\d+)", received[:end], re.I)
    got = len(received) - end - 4
    if not length or got != int(length.group(1)):
        return "short", len(received), None
    if received.startswith(b"HTTP/1.1 503 "):
        return "refused 503", len(received), None
    try:
        answer = json.loads(received[end + 4:])
    except ValueError:
        return "not JSON", len(received), None
    if answer.get("ok") is not True or answer["drafts"][-1].get("text") != text:
        return "refused %s" % str(answer)[:80], len(received), None
    return "whole", len(received), [draft.get("text") for draft in answer["drafts"]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("--clients", type=int, default=24)
    parser.add_argument("--calls", type=int, default=2500)
    parser.add_argument("--seed", type=int, default=400)
    parser.add_argument("--rcvbuf", type=int, default=0, help="the clients' SO_RCVBUF (0: the system's)")
    parser.add_argument("--seed-bytes", type=int, default=200, help="the length of each seeded draft's text")
    parser.add_argument("--minutes", type=float, default=0,
                        help="stop handing out calls after this long (0: make them all); the count made is shown")
    parser.add_argument("--beside", default="",
                        help="a shell command run beside the flood (after the seeding), ended with it")
    parser.add_argument("--quit-after", type=int, default=0,
                        help="send SIGTERM once this many calls are answered (0: only at the end)")
    args = parser.parse_args()

    child, home, port, key, errors = start(args.app)
    try:
        # Longer seeds, so that the answers span 120 to 430 KB, as the drafts lists where cut answers were
        # first seen (400 seeds of 200 bytes; fewer, longer seeds make the same sizes faster). Seeded by as
        # many clients as flood, before anything runs beside.
        seeds = list(range(args.seed))
        seed_failures = []

        def seeder():
            while True:
                with lock:
                    if not seeds:
                        return
                    i = seeds.pop()
                kind, _, _ = save(port, key, ("seed draft %d " % i).ljust(args.seed_bytes, "x"), 0)
                if not kind.startswith("whole"):
                    with lock:
                        seed_failures.append((i, kind))

        lock = threading.Lock()
        threads = [threading.Thread(target=seeder) for _ in range(args.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if seed_failures:
            sys.exit("seeding failed: %s" % seed_failures[:5])

        outcomes = {}
        failures = []
        sizes = []
        saved = set()  # the texts whose saves were answered
        next_call = [0]
        answered = [0]
        quit_sent = [None]
        gone = [False]  # the program no longer takes connections

        def client():
            while True:
                with lock:
                    n = next_call[0]
                    if (n >= args.calls or gone[0]
                            or (args.minutes and time.monotonic() - began > 60 * args.minutes)):
                        return
                    next_call[0] += 1
                started = time.monotonic()
                text = "flood draft %d" % n
                kind, got, _ = save(port, key, text, args.rcvbuf)
                with lock:
                    outcomes[kind] = outcomes.get(kind, 0) + 1
                    if kind.startswith(("whole", "refused 503")):
                        answered[0] += 1
                    if kind.startswith("whole"):
                        sizes.append(got)
                    # Once the quit is sent, a refusal and a call the program no longer served are whole too.
                    served = kind.startswith("whole") or (
                        quit_sent[0] and kind.startswith(("refused 503", "unserved", "not connected")))
                    if not served:
                        failures.append((kind, got, round(time.monotonic() - started, 3)))
                    if kind.startswith("whole"):
                        saved.add(text)
                    if kind == "not connected":
                        gone[0] = True
                    if args.quit_after and answered[0] >= args.quit_after and not quit_sent[0]:
                        quit_sent[0] = time.monotonic()
                        child.send_signal(signal.SIGTERM)

        beside = None
        if args.beside:
            beside = subprocess.Popen(["bash", "-c", args.beside], start_new_session=True,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        began = time.monotonic()
        threads = [threading.Thread(target=client) for _ in range(args.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - began
        if beside:
            os.killpg(beside.pid, signal.SIGTERM)
            beside.wait()

        quit_took = None
        if quit_sent[0]:
            code = child.wait()
            quit_took = time.monotonic() - quit_sent[0]
            # The drafts the program kept, as it reads them on its next start.
            child, _, port, key, errors2 = start(args.app, home)
            errors.extend(errors2)
        kind, _, listed = save(port, key, "last draft", 0)
        stored_texts = listed[:-1] if kind.startswith("whole") else None
        stored = len(stored_texts) if stored_texts is not None else None
    finally:
        child.send_signal(signal.SIGTERM)
        last_code = child.wait()
        shutil.rmtree(home, ignore_errors=True)
    if not quit_sent[0]:
        code = last_code

    whole = sum(count for kind, count in outcomes.items() if kind.startswith("whole"))
    refused = sum(count for kind, count in outcomes.items() if kind.startswith("refused 503"))
    made = next_call[0]
    print("calls %d in %.1f s, %d clients; answers %d..%d bytes" %
          (made, took, args.clients, min(sizes, default=0), max(sizes, default=0)))
    print("outcomes: " + ", ".join("%s %d" % kv for kv in sorted(outcomes.items())))
    for kind, got, age in failures[:20]:
        print("  %s after %d bytes, %.3f s after connecting" % (kind, got, age))
    if quit_sent[0]:
        flood_stored = {t for t in (stored_texts or []) if t.startswith("flood draft ")}
        lost = saved - flood_stored
        unanswered = flood_stored - saved
        print("quit after %d answers; the program ended %.2f s after SIGTERM" % (args.quit_after, quit_took))
        print("drafts stored %s: %d of %d answered saves, %d lost, %d stored without a whole answer" %
              (stored, len(saved & flood_stored), len(saved), len(lost), len(unanswered)))
        for t in sorted(lost)[:10] + sorted(unanswered)[:10]:
            print("  %s" % t)
        ok = (not failures and stored is not None and not lost and not unanswered
              and stored == args.seed + len(saved) and code == 0 and last_code == 0)
        print("program exit %d (after the quit), %d (the start after)%s" %
              (code, last_code, ("; stderr: " + "".join(errors)[-2000:]) if code or last_code else ""))
        print("%d whole, %d refused, %d unserved, %d cut" % (whole, refused, made - whole - refused - len(failures),
                                                          len(failures)))
        return 0 if ok else 1
    print("drafts stored %s of %d saved (%d seeded)" % (stored, args.seed + made, args.seed))
    print("program exit %d%s" % (code, ("; stderr: " + "".join(errors)[-2000:]) if code else ""))
    ok = whole == made and stored == args.seed + made and code == 0
    print("%d passed, %d failed" % (whole, made - whole))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
