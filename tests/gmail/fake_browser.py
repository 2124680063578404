#!/usr/bin/python3
# A stand-in for the owner's browser, installed by the tests as "xdg-open" on PATH. It is given the
# sign-in address, asks the fake provider's sign-in page for it (the provider host is swapped for the
# fake's loopback address), follows the answer's redirect to the application's loopback return, and
# writes what the return answered to $FAKE_BROWSER_LOG. Like a real opener it returns at once and does
# its work in the background.
import http.client
import os
import socket
import ssl
import sys
import urllib.parse


def browse(url):
    with open(os.environ["FAKE_BROWSER_LOG"] + ".url", "w") as seen:
        seen.write(url)
    parsed = urllib.parse.urlsplit(url)
    context = ssl.create_default_context(cafile=os.environ["FAKE_MAIL_CA"])
    provider = http.client.HTTPSConnection("127.0.0.1", int(os.environ["FAKE_MAIL_PORT"]), context=context,
                                           timeout=10)
    provider.request("GET", parsed.path + "?" + parsed.query)
    answer = provider.getresponse()
    answer.read()
    back = urllib.parse.urlsplit(answer.getheader("Location"))
    with socket.create_connection((back.hostname, back.port), timeout=10) as conn:
        head = "GET %s?%s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: fake-browser\r\nAccept: */*\r\n\r\n" % (
            back.path, back.query, back.hostname, back.port)
        conn.sendall(head.encode())
        reply = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            reply += chunk
    with open(os.environ["FAKE_BROWSER_LOG"] + ".tmp", "wb") as log:
        log.write(reply)
    os.rename(os.environ["FAKE_BROWSER_LOG"] + ".tmp", os.environ["FAKE_BROWSER_LOG"])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(2)
    if os.fork() != 0:
        sys.exit(0)
    browse(sys.argv[1])
