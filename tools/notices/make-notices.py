"""Writes THIRD-PARTY-NOTICES: what the install ships or compiles in besides this project's own code, with
version, licence, what the licence asks and where the part lies; what its programs load from the system
at run time; then every licence text once with the parts it covers.

What is listed is read from the build, so that it cannot go stale:
- the npm packages whose files went into a shipped file: those the place data generator read (its list of
  source files) and those with a file equal to one of the shipped files (the page's fonts), whatever part
  of their tree's package.json names them;
- what is compiled into the shipped programs: a header library when its marks (symbol names or texts of
  its own) are in a program, the C++ runtime when a program holds it and does not load it;
- what the shipped programs and the records folder's ELF files load at run time: their NEEDED entries,
  each traced to the Debian package that holds the library.
Versions and licence texts are read from the parts themselves (the npm packages' own package.json and
licence files, the Debian packages' /usr/share/doc/<package>/copyright, the interpreter that ships). The run
fails, and the build with it, when something shipped, compiled in or loaded has no entry in inventory.json,
or a licence or licence text cannot be found.

    python3 make-notices.py --source SOURCE_DIR --python INTERPRETER --records RECORDS_DIR --cxx COMPILER
                            --program INSTALLED_PATH=BUILT_FILE ... --npm-sources FILE ...
                            --shipped-dir DIR ... --out FILE
"""

import argparse
import glob
import hashlib
import json
import os
import re
import subprocess
import sys

LICENCE_FILE_NAMES = re.compile(r"^(licen[cs]e|copying|notice)(\.(md|txt|markdown))?$", re.IGNORECASE)
PSF_MARK = "PYTHON SOFTWARE FOUNDATION LICENSE VERSION 2"


class Refused(Exception):
    pass


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True,
                          env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}).stdout


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Texts:
    """Licence texts, each kept once (compared without regard to white space), with the parts each covers."""

    def __init__(self):
        self.order = []
        self.by_key = {}

    def add(self, title, source, text, part):
        key = hashlib.sha256(" ".join(text.split()).encode()).hexdigest()
        if key not in self.by_key:
            self.by_key[key] = {"title": title, "source": source, "text": text.rstrip() + "\n", "parts": []}
            self.order.append(key)
        entry = self.by_key[key]
        if part not in entry["parts"]:
            entry["parts"].append(part)
        return self.order.index(key) + 1


def licence_of(inventory, licence_id, part):
    licence = inventory["licences"].get(licence_id)
    if licence is None:
        raise Refused("%s: its licence %r has no entry in tools/notices/inventory.json (what it requires)"
                      % (part, licence_id))
    return licence


def package_of(path):
    """(tree, package name) of a file under an npm tree's node_modules, or None."""
    marker = os.sep + "node_modules" + os.sep
    if marker not in path:
        return None
    tree, rest = path.split(marker, 1)
    names = rest.split(os.sep)
    name = "/".join(names[:2]) if names[0].startswith("@") else names[0]
    return tree, name


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def shipped_npm_packages(source, inventory, npm_sources, shipped_dirs):
    """{tree: {package names}} of every npm package whose files went into a shipped file: those named by the
    generators' lists of source files, and those holding a file equal to one under a shipped folder."""
    found = {}
    trees = {os.path.realpath(os.path.join(source, tree)): tree for tree in inventory["npm_trees"]}

    def note(path):
        owner = package_of(os.path.realpath(path))
        if owner is None:
            return
        tree_dir, name = owner
        tree = trees.get(tree_dir)
        if tree is None:
            raise Refused("%s comes from the npm tree %s, which tools/notices/inventory.json does not describe"
                          % (path, tree_dir))
        found.setdefault(tree, set()).add(name)

    for listing in npm_sources:
        for line in read_text(listing).splitlines():
            if line.strip():
                note(line.strip())
    shipped = {}
    for folder in shipped_dirs:
        for root, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(root, name)
                if os.path.isfile(path):
                    shipped.setdefault(os.path.getsize(path), set()).add(file_digest(path))
    for tree in inventory["npm_trees"]:
        modules = os.path.join(source, tree, "node_modules")
        for root, _, names in os.walk(modules):
            for name in names:
                path = os.path.join(root, name)
                if not os.path.isfile(path) or os.path.getsize(path) not in shipped or name in ("package.json",):
                    continue
                if os.path.getsize(path) > 0 and file_digest(path) in shipped[os.path.getsize(path)]:
                    note(path)
    return found


def npm_parts(source, inventory, texts, shipped):
    parts = []
    for tree, described in sorted(inventory["npm_trees"].items()):
        for name in sorted(shipped.get(tree, ())):
            package_dir = os.path.join(source, tree, "node_modules", name)
            part = "%s (npm)" % name
            entry = described["packages"].get(name)
            if entry is None:
                raise Refused("%s ships the npm package %s, which has no entry under %r in tools/notices/inventory.json"
                              % (tree, name, tree))
            package = json.loads(read_text(os.path.join(package_dir, "package.json")))
            licence_id = package.get("license")
            if not isinstance(licence_id, str) or not licence_id:
                raise Refused("%s: its package.json names no licence" % part)
            licence = licence_of(inventory, licence_id, part)
            files = sorted(f for f in os.listdir(package_dir) if LICENCE_FILE_NAMES.match(f))
            if files:
                text = "\n".join(read_text(os.path.join(package_dir, f)) for f in files)
                source_note = "%s/node_modules/%s/%s" % (tree, name, files[0])
            elif entry.get("licence_text"):
                text = read_text(os.path.join(source, entry["licence_text"]))
                source_note = "%s (the package carries no licence file)" % entry["licence_text"]
                if entry.get("copyright_from_author"):
                    author = package.get("author")
                    if isinstance(author, dict):
                        author = " ".join(str(author[k]) for k in ("name", "email") if author.get(k))
                    if not isinstance(author, str) or not author:
                        raise Refused("%s: its package.json names no author for the copyright line" % part)
                    text = "Copyright (c) %s\n\n%s" % (author, text)
                    source_note += ", with the copyright line of its package.json's author"
            else:
                raise Refused("%s carries no licence file and its inventory entry names no licence text" % part)
            number = texts.add(licence["title"], source_note, text, part)
            data_licence = entry.get("data_licence")
            data_text = number if data_licence == licence_id else None
            if data_licence:
                licence_of(inventory, data_licence, part)
                if data_licence != licence_id and data_licence != "public-domain":
                    data_text = texts.add(inventory["licences"][data_licence]["title"],
                                          "tools/notices/licences/%s.txt" % data_licence,
                                          read_text(os.path.join(source, "tools/notices/licences/%s.txt" % data_licence)),
                                          part + ", its data")
            parts.append({
                "name": part, "version": package.get("version", "?"), "licence": licence_id,
                "requires": licence["requires"], "text": number, "ships": described["ships"],
                "data": entry.get("data"), "data_licence": data_licence, "data_text": data_text,
                "data_requires": inventory["licences"][data_licence]["requires"] if data_licence else None,
                "credit": entry.get("credit"), "terms_unclear": entry.get("terms_unclear"),
            })
    return parts


def debian_package(path):
    owners = [line for line in run(["dpkg-query", "--search", path]).splitlines() if not line.startswith("diversion")]
    # "package[:architecture]: path"
    package = owners[0].split(": ", 1)[0].split(", ")[0].split(":")[0]
    version = run(["dpkg-query", "--show", "--showformat=${Version}", package]).strip()
    copyright_path = os.path.realpath(os.path.join("/usr/share/doc", package, "copyright"))
    if not os.path.isfile(copyright_path):
        raise Refused("%s (Debian package %s) has no %s" % (path, package, copyright_path))
    return package, version, copyright_path


def debian_parts(options, inventory, texts):
    parts = []
    python_text = None
    for entry in inventory["debian"]:
        part = entry["name"]
        licence = licence_of(inventory, entry["licence"], part)
        probe = entry["probe"]
        version_override = None
        if probe.startswith("compiler:"):
            path = run([options.cxx, "-print-file-name=" + probe.split(":", 1)[1]]).strip()
        elif probe == "python:interpreter":
            path = os.path.realpath(options.python)
            version_override = run([path, "-I", "-c", "import platform; print(platform.python_version())"]).strip()
        elif probe == "python:_decimal":
            shipped = glob.glob(os.path.join(options.records, "vendor/python-runtime/lib/python3*/lib-dynload/_decimal.*so"))
            if not shipped:
                continue  # not in the records folder: nothing of it ships
            if python_text is None:
                raise Refused("mpdecimal: Python's entry must come before it in tools/notices/inventory.json")
            stanza = "Files: " + entry["within"]
            if stanza not in texts.by_key[texts.order[python_text - 1]]["text"]:
                raise Refused("mpdecimal ships inside _decimal, but Python's copyright file has no %r stanza" % stanza)
            version = run([os.path.realpath(options.python), "-I", "-c",
                           "import decimal; print(decimal.__libmpdec_version__)"]).strip()
            texts.by_key[texts.order[python_text - 1]]["parts"].append(part)
            parts.append({"name": part, "version": version, "licence": entry["licence"], "requires": licence["requires"],
                          "text": python_text, "ships": entry["ships"],
                          "text_note": "the %r section of text %d" % (stanza, python_text)})
            continue
        else:
            path = probe
        if not os.path.exists(path):
            raise Refused("%s: %s is missing" % (part, path))
        package, version, copyright_path = debian_package(path)
        text = read_text(copyright_path)
        if probe == "python:interpreter" and PSF_MARK not in text:
            raise Refused("Python: %s does not hold the PSF licence" % copyright_path)
        number = texts.add("%s (Debian's copyright file of %s)" % (licence["title"], package), copyright_path, text, part)
        if probe == "python:interpreter":
            python_text = number
        parts.append({"name": part, "version": version_override or version,
                      "package": "Debian %s %s" % (package, version), "licence": entry["licence"],
                      "requires": licence["requires"], "text": number, "ships": entry["ships"]})
    return parts


def elf_files(folder):
    for root, _, names in os.walk(folder):
        for name in sorted(names):
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        yield path


def needed(path):
    out = run(["readelf", "--dynamic", "--wide", path])
    return [line.split("[", 1)[1].split("]", 1)[0] for line in out.splitlines() if "(NEEDED)" in line]


def system_library_paths(multiarch):
    """soname -> path of the system's shared libraries of this architecture, from the loader's cache."""
    paths = {}
    for line in run(["/sbin/ldconfig", "-p"]).splitlines()[1:]:
        if "=>" not in line:
            continue
        name, path = line.split()[0], line.split("=>", 1)[1].strip()
        if "/%s/" % multiarch in path:
            paths.setdefault(name, path)
    return paths


def owning_packages(paths):
    """path -> Debian package, for each path (its real path, and both sides of the /usr merge, are tried)."""
    forms = {}
    for path in paths:
        for candidate in (path, os.path.realpath(path)):
            for form in (candidate, candidate.replace("/usr/lib/", "/lib/", 1), candidate.replace("/lib/", "/usr/lib/", 1)):
                forms.setdefault(form, path)
    # One query for all: dpkg-query exits 1 when a form is unknown and still prints the others.
    result = subprocess.run(["dpkg-query", "--search"] + sorted(forms), capture_output=True, text=True,
                            env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
    owners = {}
    for line in result.stdout.splitlines():
        if line.startswith("diversion") or ": " not in line:
            continue
        package, form = line.split(": ", 1)
        if form in forms:
            owners.setdefault(forms[form], package.split(", ")[0].split(":")[0])
    for path in paths:
        if path not in owners:
            raise Refused("%s belongs to no Debian package" % path)
    return owners


def loaded_parts(programs, records, inventory, multiarch):
    """Every Debian package whose library a shipped ELF file names in NEEDED, with the files that load it."""
    paths = system_library_paths(multiarch)
    shipped_names = {os.path.basename(p) for p in elf_files(records)} if os.path.isdir(records) else set()
    files = list(programs)
    if os.path.isdir(records):
        files += [("share/brask-tolva-free/local-records/" + os.path.relpath(p, records), p) for p in elf_files(records)]
    loads = []
    for label, path in files:
        for soname in needed(path):
            if soname in shipped_names:
                continue
            if soname not in paths:
                raise Refused("%s loads %s, which the system's loader does not know" % (label, soname))
            loads.append((label, soname))
    owners = owning_packages(sorted({paths[soname] for _, soname in loads}))
    users = {}
    for label, soname in loads:
        users.setdefault(owners[paths[soname]], {}).setdefault(label, []).append(soname)
    parts = []
    for package in sorted(users):
        entry = inventory["system_libraries"].get(package)
        if entry is None:
            raise Refused("the Debian package %s, loaded by %s, has no entry under system_libraries in "
                          "tools/notices/inventory.json" % (package, ", ".join(sorted(users[package]))))
        version = run(["dpkg-query", "--show", "--showformat=${Version}", package]).strip()
        parts.append({"package": package, "version": version, "name": entry["name"], "licence": entry["licence"],
                      "by": users[package]})
    return parts


def program_marks(path):
    """The program's bytes, and the names of the symbols it defines (mangled; none when it is stripped)."""
    with open(path, "rb") as f:
        data = f.read()
    defined = subprocess.run(["nm", "--defined-only", path], capture_output=True, text=True,
                             env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}).stdout
    return data, defined


def built_in_parts(options, inventory, texts):
    """Header libraries compiled into a shipped program, and the C++ runtime linked into one."""
    marks = {label: program_marks(path) for label, path in options.programs}
    loads = {label: set(needed(path)) for label, path in options.programs}
    parts = []
    holds_runtime = {}
    for entry in inventory["compiled_in"] + inventory["runtime_static"]:
        part = entry["name"]
        licence = licence_of(inventory, entry["licence"], part)
        into = []
        for label, _ in options.programs:
            data, symbols = marks[label]
            if "soname" in entry and entry["soname"] in loads[label]:
                continue  # loaded from the system, not linked in
            if "with" in entry:
                if label in holds_runtime.get(entry["with"], ()):
                    into.append(label)
                continue
            if any(text.encode() in data for text in entry.get("texts", ())) or \
                    any(name in symbols for name in entry.get("symbols", ())):
                into.append(label)
        holds_runtime[part] = into
        if not into:
            continue
        probe = entry["probe"]
        path = run([options.cxx, "-print-file-name=" + probe.split(":", 1)[1]]).strip() if probe.startswith("compiler:") else probe
        if not os.path.exists(path):
            raise Refused("%s: %s is missing" % (part, path))
        package, version, copyright_path = debian_package(path)
        number = texts.add("%s (Debian's copyright file of %s)" % (licence["title"], package), copyright_path,
                           read_text(copyright_path), part)
        how = entry.get("how", "linked statically")
        parts.append({"name": part, "version": version, "package": "Debian %s %s" % (package, version),
                      "licence": entry["licence"], "requires": licence["requires"], "text": number,
                      "ships": "%s into %s" % (how, " and ".join(into))})
    return parts


def service_parts(source, inventory, texts):
    parts = []
    for entry in inventory["services"]:
        licence = licence_of(inventory, entry["licence"], entry["name"])
        number = texts.add(licence["title"], entry["licence_text"], read_text(os.path.join(source, entry["licence_text"])),
                           entry["name"])
        parts.append({"name": entry["name"], "version": entry["version"], "licence": entry["licence"],
                      "requires": licence["requires"], "text": number, "ships": entry["ships"],
                      "credit": entry.get("credit"), "note": entry.get("note")})
    return parts


def render(parts, texts, loaded):
    out = ["THIRD-PARTY NOTICES",
           "",
           "This program, its built-in modules and its records folder ship or compile in the parts below,",
           "besides their own code. Each part is listed with its version, its licence and what that licence",
           "asks of whoever passes it on; the licence texts follow, each once, with the parts it covers.",
           ""]
    for part in parts:
        out.append("* %s %s" % (part["name"], part["version"]))
        if part.get("package"):
            out.append("  from:      %s" % part["package"])
        out.append("  licence:   %s, text %d%s" % (part["licence"], part["text"],
                                                   " (%s)" % part["text_note"] if part.get("text_note") else ""))
        out.append("  requires:  %s" % part["requires"])
        out.append("  shipped:   %s" % part["ships"])
        if part.get("data"):
            out.append("  data:      %s" % part["data"])
        if part.get("data_licence"):
            out.append("  data licence: %s%s; requires: %s" % (
                part["data_licence"], ", text %d" % part["data_text"] if part.get("data_text") else "",
                part["data_requires"]))
        if part.get("credit"):
            out.append("  credit:    %s" % part["credit"])
        if part.get("note"):
            out.append("  note:      %s" % part["note"])
        if part.get("terms_unclear"):
            out.append("  TERMS NOT ESTABLISHED: %s" % part["terms_unclear"])
        out.append("")
    unclear = [p["name"] for p in parts if p.get("terms_unclear")]
    if unclear:
        out += ["Terms not established", "",
                "The terms of the data in %s could not be established from what the packages carry" % ", ".join(unclear),
                "(see their entries above). Whoever passes this build on should clear them with the data's source",
                "or leave that data out.",
                ""]
    out += ["Loaded from the system at run time", "",
            "The programs and the records folder's interpreter load these libraries from the system when they run.",
            "None of them is shipped or compiled in: the install passes on no copy of them.", ""]
    for part in loaded:
        out.append("* %s (Debian %s %s)" % (part["name"], part["package"], part["version"]))
        out.append("  licence:   %s" % part["licence"])
        out.append("  loaded by: %s" % "; ".join("%s (%s)" % (label, ", ".join(names))
                                                for label, names in sorted(part["by"].items())))
    out.append("")
    for number, key in enumerate(texts.order, 1):
        entry = texts.by_key[key]
        out += ["=" * 78,
                "Text %d: %s" % (number, entry["title"]),
                "Covers: %s" % ", ".join(entry["parts"]),
                "From: %s" % entry["source"],
                "=" * 78,
                "",
                entry["text"]]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--records", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--program", action="append", default=[],
                        help="INSTALLED_PATH=BUILT_FILE of a shipped program")
    parser.add_argument("--npm-sources", action="append", default=[],
                        help="a list of the files whose data a generator put into shipped files")
    parser.add_argument("--shipped-dir", action="append", default=[],
                        help="a folder of files shipped as they stand")
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    options.programs = [tuple(p.split("=", 1)) for p in options.program]
    inventory = json.loads(read_text(os.path.join(options.source, "tools/notices/inventory.json")))
    texts = Texts()
    try:
        shipped = shipped_npm_packages(options.source, inventory, options.npm_sources, options.shipped_dir)
        parts = npm_parts(options.source, inventory, texts, shipped)
        parts += built_in_parts(options, inventory, texts)
        parts += debian_parts(options, inventory, texts)
        parts += service_parts(options.source, inventory, texts)
        loaded = loaded_parts(options.programs, options.records, inventory,
                              run([options.cxx, "-print-multiarch"]).strip())
    except (Refused, OSError, subprocess.CalledProcessError, ValueError) as failure:
        print("third-party notices: %s" % failure, file=sys.stderr)
        return 1
    document = render(parts, texts, loaded)
    with open(options.out + ".tmp", "w", encoding="utf-8") as f:
        f.write(document)
    os.replace(options.out + ".tmp", options.out)
    print("third-party notices: %d parts, %d licence texts, %d system packages loaded"
          % (len(parts), len(texts.order), len(loaded)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
