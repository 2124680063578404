"""The notices generator on small npm trees in a temporary folder: it lists each package with the version
its package.json carries, and it refuses (exit status 1, the build stops) a shipped package that has no
licence entry: one missing from the inventory, one whose licence the inventory does not describe, and one
without a licence file or a licence text named for it.

    python3 check_generator.py SOURCE_DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def fixture(root, source, places, inventory_change=None):
    """A source tree: the real inventory and licence texts, a fonts tree with one package and a places
    tree with `places`, a list of (name, version, licence, has licence file)."""
    shutil.copytree(os.path.join(source, "tools/notices/licences"), os.path.join(root, "tools/notices/licences"))
    with open(os.path.join(source, "tools/notices/inventory.json"), encoding="utf-8") as f:
        inventory = json.load(f)
    inventory["npm_trees"]["tools/places"]["packages"] = {name: {"data": "fixture data"} for name, *_ in places}
    inventory["npm_trees"]["tools/fonts"]["packages"] = {"fixture-font": {}}
    if inventory_change:
        inventory_change(inventory)
    write(os.path.join(root, "tools/notices/inventory.json"), json.dumps(inventory))
    trees = {"tools/fonts": [("fixture-font", "1.0.0", "OFL-1.1", True)], "tools/places": places}
    for tree, packages in trees.items():
        write(os.path.join(root, tree, "package.json"),
              json.dumps({"dependencies": {name: version for name, version, *_ in packages}}))
        for name, version, licence, has_file in packages:
            folder = os.path.join(root, tree, "node_modules", name)
            write(os.path.join(folder, "package.json"), json.dumps({"name": name, "version": version, "license": licence}))
            if has_file:
                write(os.path.join(folder, "LICENSE"), "Licence text of %s %s.\n" % (name, version))


def generate(root):
    out = os.path.join(root, "NOTICES")
    result = subprocess.run([sys.executable, os.path.join(SOURCE, "tools/notices/make-notices.py"), "--source", root,
                             "--python", "/usr/bin/python3", "--records", os.path.join(root, "records"),
                             "--cxx", "c++", "--out", out], capture_output=True, text=True)
    text = open(out, encoding="utf-8").read() if result.returncode == 0 else ""
    return result.returncode, result.stderr, text


def drop_from_inventory(name):
    return lambda inventory: inventory["npm_trees"]["tools/places"]["packages"].pop(name)


SOURCE = sys.argv[1]
CASES = [
    # name, places packages, inventory change, expected status, text expected in the notices or the error
    ("listed with their versions and texts", [("data-a", "2.3.4", "MIT", True), ("data-b", "7.0.0", "CC-BY-4.0", True)],
     None, 0, ["* data-a (npm) 2.3.4", "* data-b (npm) 7.0.0", "Licence text of data-a 2.3.4.", "Covers: data-a (npm)"]),
    ("a package missing from the inventory", [("data-a", "1.0.0", "MIT", True), ("data-new", "1.0.0", "MIT", True)],
     drop_from_inventory("data-new"), 1, ["data-new"]),
    ("a licence the inventory does not describe", [("data-a", "1.0.0", "ODbL-1.0", True)], None, 1, ["ODbL-1.0"]),
    ("no licence file and no licence text", [("data-a", "1.0.0", "MIT", False)], None, 1, ["no licence file"]),
    ("no licence file, the inventory names its text", [("data-a", "1.0.0", "ISC", False)],
     lambda inventory: inventory["npm_trees"]["tools/places"]["packages"]["data-a"].update(
         licence_text="tools/notices/licences/ISC.txt"), 0, ["* data-a (npm) 1.0.0", "ISC License"]),
]

failures = 0
for name, places, change, status, expected in CASES:
    root = tempfile.mkdtemp(prefix="tolva-notices-")
    try:
        fixture(root, SOURCE, places, change)
        got_status, error, text = generate(root)
        missing = [e for e in expected if e not in (text if status == 0 else error)]
        if got_status != status or missing:
            failures += 1
            print("FAIL %s: status %d (expected %d), missing %s\n%s" % (name, got_status, status, missing, error))
        else:
            print("ok   %s" % name)
    finally:
        shutil.rmtree(root, ignore_errors=True)
sys.exit(1 if failures else 0)
