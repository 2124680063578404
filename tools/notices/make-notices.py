"""Writes THIRD-PARTY-NOTICES: what the install ships or compiles in besides this project's own code, with
version, licence, what the licence asks and where the part lies, then every licence text once with the
parts it covers.

Versions and licence texts are read at build time from the parts themselves (the npm packages' own
package.json and licence files, the Debian packages' /usr/share/doc/<package>/copyright, the version of
the interpreter that ships), so the file follows any change of version. The packages of an npm tree are
read from its package.json. The run fails, and the build with it, when a shipped part has no licence
entry: a package without an entry in inventory.json, a licence the inventory does not describe, or a
part whose licence text cannot be found.

    python3 make-notices.py --source SOURCE_DIR --python INTERPRETER --records RECORDS_DIR
                            --cxx COMPILER --out FILE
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


def npm_parts(source, inventory, texts):
    parts = []
    for tree, described in sorted(inventory["npm_trees"].items()):
        manifest = json.loads(read_text(os.path.join(source, tree, "package.json")))
        for name in sorted(manifest.get("dependencies", {})):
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


def render(parts, texts, inventory):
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
    out += ["Not part of this install", "", inventory["system"], ""]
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
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    inventory = json.loads(read_text(os.path.join(options.source, "tools/notices/inventory.json")))
    texts = Texts()
    try:
        parts = npm_parts(options.source, inventory, texts)
        parts += debian_parts(options, inventory, texts)
        parts += service_parts(options.source, inventory, texts)
    except (Refused, OSError, subprocess.CalledProcessError, ValueError) as failure:
        print("third-party notices: %s" % failure, file=sys.stderr)
        return 1
    document = render(parts, texts, inventory)
    with open(options.out + ".tmp", "w", encoding="utf-8") as f:
        f.write(document)
    os.replace(options.out + ".tmp", options.out)
    print("third-party notices: %d parts, %d licence texts" % (len(parts), len(texts.order)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
