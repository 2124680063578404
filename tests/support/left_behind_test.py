#!/usr/bin/env python3
"""The test run's check for what tests leave behind (tests/support/left_behind), on real processes and,
where this runs as root, real mounts."""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "left_behind")
ROOT = os.geteuid() == 0

# Forks a process that shows no command line, as a process does while it changes program, and ends once
# the child is ready. With "exec" the child then changes program for real: once it has been handed to the
# check, and half a second later, it becomes `sleep MARKER`. With "stay" it never shows a command line.
# Its program name is "namelessMARKER". The command line's end is moved to its start with PR_SET_MM_MAP,
# which a process may do to itself.
NAMELESS = r"""
import ctypes, os, sys, time
marker, then = sys.argv[1], sys.argv[2]
check = os.getppid()
ready, done = os.pipe()
if os.fork() == 0:
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(15, f"nameless{marker}".encode(), 0, 0, 0)  # PR_SET_NAME
    with open("/proc/self/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    field = lambda n: int(fields[n - 3])
    class Map(ctypes.Structure):
        _fields_ = [(name, ctypes.c_uint64) for name in (
            "start_code", "end_code", "start_data", "end_data", "start_brk", "brk", "start_stack",
            "arg_start", "arg_end", "env_start", "env_end", "auxv")] + [
            ("auxv_size", ctypes.c_uint32), ("exe_fd", ctypes.c_uint32)]
    libc.sbrk.restype = ctypes.c_void_p
    mm = Map(field(26), field(27), field(45), field(46), field(47), libc.sbrk(0), field(28),
             field(48), field(48), field(50), field(51), 0, 0, 0xFFFFFFFF)
    # PR_SET_MM, PR_SET_MM_MAP
    if libc.prctl(35, ctypes.c_ulong(14), ctypes.byref(mm), ctypes.c_ulong(ctypes.sizeof(mm)), 0) != 0:
        os._exit(3)
    os.write(done, b"x")
    while then == "exec" and os.getppid() != check:
        time.sleep(0.01)
    time.sleep(0.5)
    if then == "exec":
        os.execvp("sleep", ["sleep", marker])
    time.sleep(3600)
os.close(done)
sys.exit(0 if os.read(ready, 1) else 3)
"""

# Opens the FUSE device and mounts it at argv[1] in a child that stays, as a FUSE daemon does (it answers
# nothing: nobody looks inside), and ends once the mount is there.
FUSE_DAEMON = r"""
import ctypes, os, sys, time
ready, done = os.pipe()
if os.fork() == 0:
    fd = os.open("/dev/fuse", os.O_RDWR)
    options = f"fd={fd},rootmode=40000,user_id=0,group_id=0".encode()
    if ctypes.CDLL(None).mount(b"tolva-left-behind", sys.argv[1].encode(), b"fuse.tolva", 0, options) != 0:
        os._exit(3)
    os.write(done, b"x")
    time.sleep(3600)
os.close(done)
sys.exit(0 if os.read(ready, 1) else 3)
"""


def alive(marker):
    """The processes whose command line or program name holds `marker`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                args = f.read().replace(b"\0", b" ").decode()
            with open(f"/proc/{name}/stat") as f:
                text = f.read()
        except OSError:
            continue
        program, rest = text[text.index("(") + 1:].rsplit(")", 1)
        if (marker in args or marker in program) and rest.split()[0] != "Z":
            found.append(args or program)
    return found


def mounted_under(folder):
    with open("/proc/self/mountinfo") as info:
        return [line.split(" ")[4] for line in info if line.split(" ")[4].startswith(folder + "/")]


def mount_tmpfs(point):
    os.makedirs(point, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tolva-left-behind", point], check=True)


def can_mount():
    """Whether this process may mount a file system (root, and a machine that lets it)."""
    if not ROOT:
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


def fuse_shows_its_connection():
    """Whether a FUSE device's fdinfo names its connection (newer kernels), so its daemon can be known."""
    if not MOUNTS or not os.path.exists("/dev/fuse"):
        return False
    probe = tempfile.mkdtemp(prefix="tolva-left-behind-probe-")
    fd = os.open("/dev/fuse", os.O_RDWR)
    try:
        options = f"fd={fd},rootmode=40000,user_id=0,group_id=0".encode()
        if ctypes.CDLL(None).mount(b"tolva-left-behind", probe.encode(), b"fuse.tolva", 0, options) != 0:
            return False
        subprocess.run(["umount", "-l", probe], check=True)
        with open(f"/proc/self/fdinfo/{fd}") as info:
            return "fuse_connection:" in info.read()
    finally:
        os.close(fd)
        os.rmdir(probe)


MOUNTS = can_mount()
FUSE = fuse_shows_its_connection()


class LeftBehind(unittest.TestCase):
    def setUp(self):
        # The temporary folder the check is given: the run's own folder is made in it.
        self.folder = os.path.realpath(tempfile.mkdtemp(prefix="tolva-left-behind-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        # A sleep no other process runs: its length names it.
        self.marker = f"{40000 + os.getpid() % 10000}"

    def check(self, command):
        """Runs the check around `command` (a shell script, or a list) with the test's folder as TMPDIR.
        Its output goes to files, not pipes: a process it failed to end would keep a pipe open."""
        if isinstance(command, str):
            command = ["sh", "-c", command]
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            done = subprocess.run([CHECK, "--", *command], stdout=out, stderr=err,
                                  env={**os.environ, "TMPDIR": self.folder})
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(done.args, done.returncode, out.read(), err.read())

    def test_a_run_that_leaves_nothing_answers_its_own_status(self):
        cases = [("passes", "exit 0", 0), ("fails", "exit 3", 3), ("its children end first", "sleep 0 & wait", 0)]
        for name, script, status in cases:
            with self.subTest(name):
                done = self.check(script)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertNotIn("left", done.stderr)
                self.assertEqual(os.listdir(self.folder), [])

    def test_the_tests_folders_lie_in_a_folder_of_the_runs_own_removed_with_what_they_left(self):
        done = self.check('echo "$TMPDIR"; stat -c %a "$TMPDIR"; mkdir "$TMPDIR/tolva-home-left" && '
                          'touch "$TMPDIR/tolva-home-left/file" && chmod 500 "$TMPDIR/tolva-home-left"')
        self.assertEqual(done.returncode, 0, done.stderr)
        run, mode = done.stdout.split()
        self.assertEqual(os.path.dirname(run), self.folder)
        self.assertTrue(os.path.basename(run).startswith("tolva-run-"), run)
        # Open to the users the tests run programs as, like /tmp.
        self.assertEqual(mode, "1777")
        self.assertIn("The tests left in their temporary folder (now removed): tolva-home-left\n", done.stderr)
        self.assertEqual(os.listdir(self.folder), [])

    def test_a_process_left_running_is_named_ended_and_fails_the_run(self):
        def ready(script):
            # The script runs in the background, and the command ends once it has said "ready".
            return f"(sh -c '{script}' &) | head -n 1 >/dev/null; exit 0"

        m = self.marker
        cases = [
            ("in the background", f"sleep {m} & exit 0", rf"sleep {m}"),
            ("in a session of its own, twice forked", f"(setsid sleep {m} &) ; exit 0", rf"sleep {m}"),
            ("deaf to the request to end", ready(f'trap "" TERM; echo ready; exec sleep {m}'), rf"sleep {m}\n"),
            ("started as the others end",
             ready(f'trap "sleep {m} & exit 0" TERM; echo ready; while :; do sleep 1000 & wait; done'),
             rf"\d+: [^\n]*sleep {m}[^\n]* \(started as the others ended\)\n"),
            ("caught while it changes program", [sys.executable, "-c", NAMELESS, m, "exec"],
             rf"process \d+: sleep {m}\n"),
            ("never showing a command line", [sys.executable, "-c", NAMELESS, m, "stay"],
             rf"process \d+: \(nameless{m}\)\n"),
        ]
        for name, command, named in cases:
            with self.subTest(name):
                done = self.check(command)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertRegex(done.stderr, r"The tests left behind:\n  process \d+: ")
                self.assertRegex(done.stderr, named)
                self.assertEqual(alive(m), [])
                self.assertEqual(os.listdir(self.folder), [])

    def test_a_failed_run_keeps_its_status_and_is_still_cleaned(self):
        done = self.check(f"sleep {self.marker} & exit 5")
        self.assertEqual(done.returncode, 5, done.stderr)
        self.assertIn(f"sleep {self.marker}", done.stderr)
        self.assertEqual(alive(f"sleep {self.marker}"), [])

    @unittest.skipUnless(MOUNTS, "this process may not mount a file system")
    def test_a_mount_the_run_made_is_named_and_detached(self):
        done = self.check('mkdir -p "$TMPDIR/home/doc" && mount -t tmpfs tolva-left-behind "$TMPDIR/home/doc"')
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertRegex(done.stderr, rf"  mount: {re.escape(self.folder)}/tolva-run-\w+/home/doc\n")
        self.assertEqual(mounted_under(self.folder), [])
        self.assertEqual(os.listdir(self.folder), [])

    @unittest.skipUnless(FUSE, "this process may not mount a FUSE file system, or the kernel hides its daemon")
    def test_a_fuse_mount_whose_daemon_the_run_started_is_named_and_detached_wherever_it_is(self):
        point = os.path.join(self.folder, "doc")
        os.makedirs(point)
        self.addCleanup(subprocess.run, ["umount", "-l", point], stderr=subprocess.DEVNULL)
        done = self.check([sys.executable, "-c", FUSE_DAEMON, point])
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(f"  mount: {point}\n", done.stderr)
        self.assertEqual(mounted_under(self.folder), [])

    @unittest.skipUnless(MOUNTS, "this process may not mount a file system")
    def test_a_mount_that_is_not_the_runs_is_left_alone(self):
        # The check waits for a line on its standard input, so that a mount is made while it runs.
        cases = [
            ("the developer's own, made before", "own-before", "before"),
            ("the developer's own, made during the run", "own-during", "during"),
            ("a second run's, made during the run", "tolva-run-second/home/doc", "during"),
        ]
        for name, where, when in cases:
            with self.subTest(name):
                point = os.path.join(self.folder, where)
                if when == "before":
                    mount_tmpfs(point)
                self.addCleanup(subprocess.run, ["umount", "-l", point], stderr=subprocess.DEVNULL)
                check = subprocess.Popen([CHECK, "--", "sh", "-c", "echo started; read line"], text=True,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         env={**os.environ, "TMPDIR": self.folder})
                self.assertEqual(check.stdout.readline(), "started\n")
                if when == "during":
                    mount_tmpfs(point)
                _, stderr = check.communicate("\n")
                self.assertEqual(check.returncode, 0, stderr)
                self.assertNotIn("left", stderr)
                self.assertIn(point, mounted_under(self.folder))


if __name__ == "__main__":
    unittest.main(verbosity=2)
