#!/usr/bin/env python3
"""The test run's check for what tests leave behind (tests/support/left_behind), on real processes and,
where this runs as root, a real mount."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "left_behind")


def alive(marker):
    """The processes whose command line holds `marker`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                args = f.read().replace(b"\0", b" ").decode()
            with open(f"/proc/{name}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if marker in args and state != "Z":
            found.append(args)
    return found


def can_mount():
    """Whether this process may mount a file system (root, and a machine that lets it)."""
    if os.geteuid() != 0:
        return False
    probe = tempfile.mkdtemp(prefix="tolva-left-behind-probe-")
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "tolva-left-behind", probe],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        if mounted:
            subprocess.run(["umount", probe], check=True)
        return mounted
    finally:
        os.rmdir(probe)


MOUNTS = can_mount()


class LeftBehind(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tolva-left-behind-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        # A sleep no other process runs: its length names it.
        self.marker = f"{40000 + os.getpid() % 10000}"

    def check(self, script):
        return subprocess.run([CHECK, self.folder, "--", "sh", "-c", script], capture_output=True, text=True)

    def test_a_run_that_leaves_nothing_answers_its_own_status(self):
        cases = [("passes", "exit 0", 0), ("fails", "exit 3", 3), ("its children end first", "sleep 0 & wait", 0)]
        for name, script, status in cases:
            with self.subTest(name):
                done = self.check(script)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertNotIn("left behind", done.stderr)

    def test_a_process_left_running_is_named_ended_and_fails_the_run(self):
        cases = [
            ("in the background", f"sleep {self.marker} & exit 0"),
            ("in a session of its own, twice forked", f"(setsid sleep {self.marker} &) ; exit 0"),
            ("deaf to the request to end", f"sh -c 'trap \"\" TERM; exec sleep {self.marker}' & exit 0"),
        ]
        for name, script in cases:
            with self.subTest(name):
                done = self.check(script)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(f"sleep {self.marker}", done.stderr)
                self.assertEqual(alive(f"sleep {self.marker}"), [])

    def test_a_failed_run_keeps_its_status_and_is_still_cleaned(self):
        done = self.check(f"sleep {self.marker} & exit 5")
        self.assertEqual(done.returncode, 5, done.stderr)
        self.assertIn(f"sleep {self.marker}", done.stderr)
        self.assertEqual(alive(f"sleep {self.marker}"), [])

    @unittest.skipUnless(MOUNTS, "this process may not mount a file system")
    def test_a_file_system_left_mounted_in_the_folder_is_named_and_detached(self):
        point = os.path.join(self.folder, "home", "doc")
        os.makedirs(point)
        done = self.check(f"mount -t tmpfs tolva-left-behind '{point}'")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(f"mount: {point}", done.stderr)
        with open("/proc/self/mountinfo") as info:
            self.assertNotIn(point, info.read())

    @unittest.skipUnless(MOUNTS, "this process may not mount a file system")
    def test_a_mount_that_was_there_before_is_not_the_runs(self):
        point = os.path.join(self.folder, "before")
        os.makedirs(point)
        subprocess.run(["mount", "-t", "tmpfs", "tolva-left-behind", point], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", point])
        done = self.check("exit 0")
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
