"""Installs the build into a temporary prefix, as a distributor would, and checks that the notices file
lies beside the program's resource folders, names every third-party part with its version and holds each
npm package's own licence text; then runs the copyleft check on the installed records folder.

The parts are listed here independently of the generator: the packages of the npm trees from their
package.json files (the place data's packages may change), the rest by name.

    python3 check_install.py SOURCE_DIR BUILD_DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

NPM_TREES = ["tools/places", "tools/fonts"]
# Compiled in, copied into the records folder, or credited: name, and a text that must follow it on its line.
OTHER_PARTS = ["nlohmann JSON", "cpp-httplib", "libstdc++", "libgcc", "tzdata", "Python 3.", "mpdecimal 2.",
               "Open-Meteo"]


def squeeze(text):
    return " ".join(text.split())


def main():
    source, build = sys.argv[1], sys.argv[2]
    prefix = tempfile.mkdtemp(prefix="tolva-install-")
    problems = []
    try:
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        notices_path = os.path.join(prefix, "share", "brask-tolva-free", "THIRD-PARTY-NOTICES")
        if not os.path.isfile(notices_path):
            print("no THIRD-PARTY-NOTICES in %s/share/brask-tolva-free" % prefix)
            return 1
        with open(notices_path, encoding="utf-8") as f:
            notices = f.read()
        heads = [line for line in notices.splitlines() if line.startswith("* ")]
        flat = squeeze(notices)
        for tree in NPM_TREES:
            with open(os.path.join(source, tree, "package.json"), encoding="utf-8") as f:
                packages = json.load(f)["dependencies"]
            for name in packages:
                folder = os.path.join(source, tree, "node_modules", name)
                with open(os.path.join(folder, "package.json"), encoding="utf-8") as f:
                    version = json.load(f)["version"]
                if not any(h.startswith("* %s " % name) and h.endswith(" " + version) for h in heads):
                    problems.append("%s %s is not listed with its version" % (name, version))
                for entry in os.listdir(folder):
                    if entry.lower().startswith(("license", "licence")):
                        with open(os.path.join(folder, entry), encoding="utf-8") as f:
                            if squeeze(f.read()) not in flat:
                                problems.append("%s: its %s text is not in the notices" % (name, entry))
        for part in OTHER_PARTS:
            if not any(part in h for h in heads):
                problems.append("%s is not listed" % part)
        for phrase in ["PYTHON SOFTWARE FOUNDATION LICENSE VERSION 2", "Modules/_decimal/libmpdec",
                       "GCC RUNTIME LIBRARY EXCEPTION", "Attribution 4.0 International", "Open-Meteo.com"]:
            if phrase not in notices:
                problems.append("the notices hold no %r" % phrase)
        records = os.path.join(prefix, "share", "brask-tolva-free", "local-records")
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
