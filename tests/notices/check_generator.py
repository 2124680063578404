"""The notices generator on small npm trees and small programs in a temporary folder. It lists each npm
package whose files went into a shipped file (named by a generator's list of source files, or equal to a
shipped file) with the version its package.json carries, whichever part of package.json names it, and no
other; it lists a header library only when a program holds it and each system package a program loads;
and it refuses (exit status 1, the build stops) anything shipped or loaded without an inventory entry: a
package missing from the inventory (also one moved to devDependencies), a licence the inventory does not
describe, a package without a licence file or a licence text named for it, and a loaded library whose
Debian package the inventory does not describe.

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


def build_program(root, name, source, libraries=()):
    """A small C++ program built with the system's compiler, as the build links its own."""
    path = os.path.join(root, "programs", name)
    write(path + ".cpp", source)
    subprocess.run(["c++", "-std=c++17", "-O0", "-o", path, path + ".cpp"] + list(libraries), check=True)
    return path


PLAIN_PROGRAM = "#include <cstdio>\nint main() { std::puts(\"hello\"); }\n"
JSON_PROGRAM = ("#include <nlohmann/json.hpp>\n#include <cstdio>\n"
                "int main(int argc, char**) { try { auto j = nlohmann::json::parse(argc > 5 ? \"{\" : \"[1]\");"
                " std::printf(\"%d\\n\", j[0].get<int>()); } catch (const nlohmann::json::exception&) { return 1; } }\n")
ZLIB_PROGRAM = "#include <zlib.h>\n#include <cstdio>\nint main() { std::puts(zlibVersion()); }\n"


def fixture(root, source, places, inventory_change=None, sources=None, dev=()):
    """A source tree: the real inventory and licence texts, a fonts tree with one package whose font file
    ships as a copy, and a places tree with `places`, a list of (name, version, licence, has licence file),
    whose data files the place generator read (all of them, or those named in `sources`). Packages named in
    `dev` stand under devDependencies."""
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
        manifest = {"dependencies": {n: v for n, v, *_ in packages if n not in dev},
                    "devDependencies": {n: v for n, v, *_ in packages if n in dev}}
        write(os.path.join(root, tree, "package.json"), json.dumps(manifest))
        for name, version, licence, has_file in packages:
            folder = os.path.join(root, tree, "node_modules", name)
            write(os.path.join(folder, "package.json"), json.dumps({"name": name, "version": version, "license": licence,
                                                                    "author": "Fixture Author <author@example.org>"}))
            write(os.path.join(folder, "data.json"), json.dumps({"rows": [name, version]}))
            if has_file:
                write(os.path.join(folder, "LICENSE"), "Licence text of %s %s.\n" % (name, version))
    write(os.path.join(root, "shipped", "fonts", "fixture.woff2"), json.dumps({"rows": ["fixture-font", "1.0.0"]}))
    read = [name for name, *_ in places] if sources is None else sources
    write(os.path.join(root, "place-data", "npm-sources.txt"),
          "".join(os.path.join(root, "tools/places/node_modules", name, "data.json") + "\n" for name in read))


def generate(root, programs=()):
    out = os.path.join(root, "NOTICES")
    command = [sys.executable, os.path.join(SOURCE, "tools/notices/make-notices.py"), "--source", root,
               "--python", "/usr/bin/python3", "--records", os.path.join(root, "records"), "--cxx", "c++",
               "--npm-sources", os.path.join(root, "place-data", "npm-sources.txt"),
               "--shipped-dir", os.path.join(root, "shipped"), "--out", out]
    for label, path in programs:
        command += ["--program", "%s=%s" % (label, path)]
    result = subprocess.run(command, capture_output=True, text=True)
    text = open(out, encoding="utf-8").read() if result.returncode == 0 else ""
    return result.returncode, result.stderr, text


def drop_from_inventory(name):
    return lambda inventory: inventory["npm_trees"]["tools/places"]["packages"].pop(name)


def drop_system_library(package):
    return lambda inventory: inventory["system_libraries"].pop(package)


def mit(name, version="1.0.0"):
    return (name, version, "MIT", True)


SOURCE = sys.argv[1]
# name, places packages, options, expected status, texts expected in the notices (or the error), texts
# that must not be in the notices. Options: change (of the inventory), sources (the packages whose data the
# place generator read), dev (packages under devDependencies), programs (name, source, libraries).
CASES = [
    ("listed with their versions and texts", [("data-a", "2.3.4", "MIT", True), ("data-b", "7.0.0", "CC-BY-4.0", True)],
     {}, 0, ["* data-a (npm) 2.3.4", "* data-b (npm) 7.0.0", "Licence text of data-a 2.3.4.", "Covers: data-a (npm)",
             "* fixture-font (npm) 1.0.0"], []),
    ("a package whose data ships nowhere is not listed", [mit("data-a"), mit("data-unused")],
     {"sources": ["data-a"]}, 0, ["* data-a (npm)"], ["data-unused"]),
    ("a package missing from the inventory", [mit("data-a"), mit("data-new")],
     {"change": drop_from_inventory("data-new")}, 1, ["data-new"], []),
    ("a package moved to devDependencies whose data ships, missing from the inventory", [mit("data-a"), mit("data-dev")],
     {"change": drop_from_inventory("data-dev"), "dev": ["data-dev"]}, 1, ["data-dev"], []),
    ("a package under devDependencies whose data ships is listed", [mit("data-a"), mit("data-dev", "4.5.6")],
     {"dev": ["data-dev"]}, 0, ["* data-dev (npm) 4.5.6"], []),
    ("a licence the inventory does not describe", [("data-a", "1.0.0", "ODbL-1.0", True)], {}, 1, ["ODbL-1.0"], []),
    ("no licence file and no licence text", [("data-a", "1.0.0", "MIT", False)], {}, 1, ["no licence file"], []),
    ("no licence file, the inventory names its text and takes the author's copyright line",
     [("data-a", "1.0.0", "ISC", False)],
     {"change": lambda inventory: inventory["npm_trees"]["tools/places"]["packages"]["data-a"].update(
         licence_text="tools/notices/licences/ISC.txt", copyright_from_author=True)},
     0, ["* data-a (npm) 1.0.0", "ISC License", "Copyright (c) Fixture Author <author@example.org>"], []),
    ("a program without header libraries: none listed, its C library named as loaded", [mit("data-a")],
     {"programs": [("plain", PLAIN_PROGRAM, [])]}, 0,
     ["Loaded from the system at run time", "(Debian libc6 ", "loaded by: bin/plain (libc.so.6)"],
     ["* nlohmann JSON", "* cpp-httplib"]),
    ("a program that holds the JSON library lists it as compiled in", [mit("data-a")],
     {"programs": [("plain", PLAIN_PROGRAM, []), ("json", JSON_PROGRAM, [])]}, 0,
     ["* nlohmann JSON", "compiled in (header-only) into bin/json\n"], ["* cpp-httplib", "into bin/plain"]),
    ("a program that loads a library whose package the inventory does not describe", [mit("data-a")],
     {"programs": [("zlib", ZLIB_PROGRAM, ["-lz"])], "change": drop_system_library("zlib1g")}, 1,
     ["zlib1g", "bin/zlib"], []),
]

failures = 0
for name, places, options, status, expected, absent in CASES:
    root = tempfile.mkdtemp(prefix="tolva-notices-")
    try:
        fixture(root, SOURCE, places, options.get("change"), options.get("sources"), options.get("dev", ()))
        programs = [("bin/" + program, build_program(root, program, code, libraries))
                    for program, code, libraries in options.get("programs", ())]
        got_status, error, text = generate(root, programs)
        seen = text if status == 0 else error
        missing = [e for e in expected if e not in seen]
        present = [a for a in absent if a in text]
        if got_status != status or missing or present:
            failures += 1
            print("FAIL %s: status %d (expected %d), missing %s, present %s\n%s" % (
                name, got_status, status, missing, present, error))
        else:
            print("ok   %s" % name)
    finally:
        shutil.rmtree(root, ignore_errors=True)
sys.exit(1 if failures else 0)
