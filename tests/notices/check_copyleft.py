"""Fails when the records folder ships anything that links a copyleft library: every ELF file under the
folder (the interpreter and each extension module) is read with readelf for the libraries it names and
with ldd for all it loads on this system, and each is compared with the GPL and AGPL libraries that
Debian's Python extension modules can link. Also fails when a readline module ships at all.

    python3 check_copyleft.py LOCAL_RECORDS_FOLDER
"""

import os
import subprocess
import sys

# Shared libraries under the GPL or the AGPL: GNU readline and its history library, GNU dbm, Berkeley DB 5.
# The C library (LGPL) is the system's, loaded by every program, and is not shipped.
COPYLEFT = ("libreadline.so", "libhistory.so", "libgdbm.so", "libgdbm_compat.so", "libdb-")


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def named(path):
    out = subprocess.run(["readelf", "--dynamic", "--wide", path], check=True, capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}).stdout
    return [line.split("[", 1)[1].split("]", 1)[0] for line in out.splitlines() if "(NEEDED)" in line]


def loaded(path):
    out = subprocess.run(["ldd", path], capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def main():
    root = sys.argv[1]
    elves, problems = 0, []
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if name.split(".")[0] in ("readline", "rlcompleter"):
                problems.append("%s: the readline module ships" % relative)
            if os.path.islink(path) or not is_elf(path):
                continue
            elves += 1
            for library in sorted(set(named(path) + loaded(path))):
                if os.path.basename(library).startswith(COPYLEFT):
                    problems.append("%s links %s" % (relative, library))
    if elves == 0:
        problems.append("no ELF file under %s: not a laid-out records folder" % root)
    for problem in problems:
        print(problem)
    print("%d ELF files checked, %d copyleft links" % (elves, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
