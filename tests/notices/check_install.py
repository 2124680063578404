"""Installs the build into a temporary prefix, as a distributor would, and checks that the notices file
lies beside the program's resource folders and names exactly what the install ships and loads: every npm
package whose files went into an installed file (with its version and its own licence text) and no
other, each header library or runtime compiled into an installed program and no other, and each Debian
package whose library an installed program or the records folder loads at run time and no other; that
every payload file it names is installed; then runs the copyleft check on the installed records folder.

What ships is found here from the installed files themselves, not from the generator: the programs'
NEEDED entries, their bytes and symbols, the place data's list of source files and the page's font files.

    python3 check_install.py SOURCE_DIR BUILD_DIR
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import shutil

ENV = {"PATH": "/usr/bin:/bin:/sbin", "LC_ALL": "C"}
# Parts listed whatever the programs hold: the records folder's interpreter and the forecast's credit.
OTHER_PARTS = ["tzdata", "Python 3.", "mpdecimal 2.", "Open-Meteo"]


def squeeze(text):
    return " ".join(text.split())


def run(command):
    return subprocess.run(command, capture_output=True, text=True, env=ENV).stdout


def elf_files(folder):
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        yield path


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(["readelf", "-d", "-W", path]))


def loaded_packages(prefix):
    """Debian packages of the libraries the installed ELF files load (those not installed with them)."""
    files = list(elf_files(prefix))
    installed = {os.path.basename(p) for p in files}
    multiarch = run(["c++", "-print-multiarch"]).strip()
    cache = {}
    for line in run(["ldconfig", "-p"]).splitlines()[1:]:
        if "=>" in line and "/%s/" % multiarch in line:
            cache.setdefault(line.split()[0], line.split("=>", 1)[1].strip())
    packages = set()
    for path in files:
        for soname in needed(path):
            if soname in installed:
                continue
            library = os.path.realpath(cache[soname])
            owners = [l for l in run(["dpkg-query", "-S", library]).splitlines() if not l.startswith("diversion")]
            if not owners:
                owners = [l for l in run(["dpkg-query", "-S", library.replace("/usr/lib/", "/lib/", 1)]).splitlines()]
            packages.add(owners[0].split(": ", 1)[0].split(", ")[0].split(":")[0])
    return packages


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def shipped_npm(source, build):
    """npm packages whose files went into installed files: the place data's source list, and the packages
    holding a file equal to one of the page's assets (packed into the program)."""
    packages = set()
    with open(os.path.join(build, "place-data", "npm-sources.txt"), encoding="utf-8") as f:
        for line in f.read().split():
            packages.add(("tools/places", line.split("/node_modules/", 1)[1].split("/")[0]))
    assets = {digest(os.path.join(r, n)) for r, _, ns in os.walk(os.path.join(source, "web", "assets")) for n in ns}
    for tree in ("tools/fonts", "tools/places"):
        modules = os.path.join(source, tree, "node_modules")
        for root, _, names in os.walk(modules):
            for name in names:
                path = os.path.join(root, name)
                if name.endswith((".woff2", ".woff", ".ttf")) and digest(path) in assets:
                    rest = os.path.relpath(path, modules).split(os.sep)
                    packages.add((tree, "/".join(rest[:2]) if rest[0].startswith("@") else rest[0]))
    return packages


def compiled_in(programs):
    """The header libraries and runtimes the installed programs hold."""
    held = set()
    for path in programs:
        with open(path, "rb") as f:
            data = f.read()
        defined = run(["nm", "--defined-only", path])
        loads = needed(path)
        if b"[json.exception." in data:
            held.add("nlohmann JSON")
        if "7httplib" in defined:
            held.add("cpp-httplib")
        if "libstdc++.so.6" not in loads and b"std::bad_alloc" in data:
            held.add("GNU C++ library (libstdc++)")
            if "libgcc_s.so.1" not in loads:
                held.add("GCC support library (libgcc)")
    return held


def main():
    source, build = sys.argv[1], sys.argv[2]
    prefix = tempfile.mkdtemp(prefix="tolva-install-")
    problems = []
    try:
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        share = os.path.join(prefix, "share", "brask-tolva-free")
        notices_path = os.path.join(share, "THIRD-PARTY-NOTICES")
        if not os.path.isfile(notices_path):
            print("no THIRD-PARTY-NOTICES in %s" % share)
            return 1
        with open(notices_path, encoding="utf-8") as f:
            notices = f.read()
        parts_text, _, rest = notices.partition("\nLoaded from the system at run time\n")
        loaded_text = rest.split("\n" + "=" * 78, 1)[0]
        heads = [line for line in parts_text.splitlines() if line.startswith("* ")]
        flat = squeeze(notices)

        # npm packages: exactly those whose files ship, each with its version and licence text.
        want = shipped_npm(source, build)
        listed = {h[2:].split(" (npm) ")[0] for h in heads if " (npm) " in h}
        if listed != {name for _, name in want}:
            problems.append("npm packages listed %s, shipped %s" % (sorted(listed), sorted(n for _, n in want)))
        for tree, name in sorted(want):
            folder = os.path.join(source, tree, "node_modules", name)
            with open(os.path.join(folder, "package.json"), encoding="utf-8") as f:
                version = json.load(f)["version"]
            if not any(h == "* %s (npm) %s" % (name, version) for h in heads):
                problems.append("%s %s is not listed with its version" % (name, version))
            for entry in os.listdir(folder):
                if entry.lower().startswith(("license", "licence")):
                    with open(os.path.join(folder, entry), encoding="utf-8") as f:
                        if squeeze(f.read()) not in flat:
                            problems.append("%s: its %s text is not in the notices" % (name, entry))

        # Compiled in: exactly what the installed programs hold.
        programs = [os.path.join(prefix, "bin", "brask-tolva-free"),
                    os.path.join(share, "modules", "tolva.weather", "service", "tolva-weather-service")]
        held = compiled_in(programs)
        for part in ["nlohmann JSON", "cpp-httplib", "GNU C++ library (libstdc++)", "GCC support library (libgcc)"]:
            is_listed = any(h.startswith("* %s " % part) for h in heads)
            if is_listed != (part in held):
                problems.append("%s is %slisted but %sin the installed programs" % (
                    part, "" if is_listed else "not ", "" if part in held else "not "))
        for part in OTHER_PARTS:
            if not any(part in h for h in heads):
                problems.append("%s is not listed" % part)

        # Loaded at run time: exactly the Debian packages of the installed files' NEEDED libraries.
        loads = loaded_packages(prefix)
        named = set(re.findall(r"^\* .* \(Debian (\S+) \S+\)$", loaded_text, re.MULTILINE))
        if named != loads:
            problems.append("loaded packages named %s, loaded %s" % (sorted(named - loads), sorted(loads - named)))
        microhttpd = loaded_text.split("(Debian libmicrohttpd12 ", 1)
        if "libmicrohttpd12" in loads and (len(microhttpd) < 2 or "LGPL-2.1+" not in microhttpd[1].split("\n* ")[0]):
            problems.append("libmicrohttpd is not named with its licence")

        # Every payload file the notices name is installed.
        for name in sorted(set(re.findall(r"payload/([\w.-]+\.js)\b", notices))):
            if not any(name in files for _, _, files in os.walk(os.path.join(share, "modules"))):
                problems.append("the notices name payload/%s, which is not installed" % name)

        for phrase in ["PYTHON SOFTWARE FOUNDATION LICENSE VERSION 2", "Modules/_decimal/libmpdec",
                       "Attribution 4.0 International", "Open-Meteo.com"]:
            if phrase not in notices:
                problems.append("the notices hold no %r" % phrase)
        records = os.path.join(share, "local-records")
        copyleft = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "check_copyleft.py"), records],
                                  capture_output=True, text=True)
        if copyleft.returncode != 0:
            problems.append("installed records folder: " + copyleft.stdout.strip())
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
    for problem in problems:
        print(problem)
    print("install check: %d problems" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
