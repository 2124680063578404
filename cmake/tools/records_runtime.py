"""Lays out the standard library that the records scripts need beside the interpreter copied into the
records folder, so that the interpreter, finding its home from its own location, reads no Python file from
outside that folder.

Run by the build under the interpreter that ships (its standard library is the one copied):

    python -I records_runtime.py --runtime DEST/vendor/python-runtime SCRIPT...

What is copied, each under lib/pythonX.Y/ with a bytecode file beside every source:
  - the import closure of the scripts (every module they, and the modules they import, can import,
    including imports inside functions), found in the standard library and its extension modules only,
    without the development tools (DEVELOPMENT_TOOLS);
  - the modules the interpreter itself loads at start-up in isolated mode, and the codecs of CODECS
    (codecs are looked up by name while a script runs; another name answers "unknown encoding");
  - never the system's site-local hooks (sitecustomize, usercustomize) nor anything of site-packages;
  - never a module of COPYLEFT_MODULES, and the layout stops when any extension module copied, or the
    interpreter, still needs a library of COPYLEFT_LIBRARIES: the folder is shipped under the terms of
    its permissive parts only (THIRD-PARTY-NOTICES).
"""

import argparse
import importlib.util
import json
import modulefinder
import os
import py_compile
import shutil
import subprocess
import sys
import sysconfig

STDLIB = os.path.realpath(sysconfig.get_paths()["stdlib"])
DYNLOAD = os.path.join(STDLIB, "lib-dynload")
SITE_HOOKS = {"sitecustomize.py", "usercustomize.py"}
# The Unicode codecs and the few others that the language and urllib use themselves; the scripts read and
# write UTF-8 only.
CODECS = ["ascii", "idna", "latin_1", "punycode", "raw_unicode_escape", "unicode_escape", "utf_16", "utf_16_be",
          "utf_16_le", "utf_32", "utf_32_be", "utf_32_le", "utf_7", "utf_8", "utf_8_sig"]
# Development tools that library code reaches only when a person asks for them (help(), breakpoint(), test
# runs); following their imports would more than double the folder. Were one ever imported, it would fail
# to load rather than be read from elsewhere.
DEVELOPMENT_TOOLS = ["doctest", "distutils", "ensurepip", "idlelib", "lib2to3", "pdb", "pydoc", "pydoc_data",
                     "test", "tkinter", "unittest", "venv"]
# Interactive line editing: site.py reaches readline only for an interactive prompt, which a script never
# shows, and its extension links GNU readline (GPL). rlcompleter is of use only with it.
COPYLEFT_MODULES = ["readline", "rlcompleter"]
# Shared libraries under the GPL or AGPL that an extension module of Debian's interpreter can link:
# readline and its history (GPL-3), gdbm (GPL-3), Berkeley DB 5 (AGPL-3). The C library (LGPL, loaded from
# the system) and the permissive ones (sqlite, OpenSSL 3, bz2, lzma, zlib, expat) are fine.
COPYLEFT_LIBRARIES = ("libreadline.", "libhistory.", "libgdbm.", "libgdbm_compat.", "libdb-")


def inside_stdlib(path):
    """A real file of the standard library itself: not a link out of it, not site-packages."""
    if not path or os.path.islink(path) or os.path.basename(path) in SITE_HOOKS:
        return False
    real = os.path.realpath(path)
    return real.startswith(STDLIB + os.sep) and "-packages" + os.sep not in real


def startup_modules():
    """The modules an isolated interpreter has loaded from its standard library before it runs a script,
    by name and file."""
    probe = ("import json, sys; print(json.dumps([[n, m.__file__] for n, m in list(sys.modules.items())"
             " if getattr(m, '__file__', None)]))")
    out = subprocess.run([sys.executable, "-I", "-X", "frozen_modules=off", "-c", probe],
                         check=True, capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"}).stdout
    return [(name, path) for name, path in json.loads(out) if inside_stdlib(path)]


def closure_files(scripts, startup_names, modules):
    finder = modulefinder.ModuleFinder(path=[STDLIB, DYNLOAD], excludes=DEVELOPMENT_TOOLS + COPYLEFT_MODULES)
    for script in scripts:
        finder.run_script(script)
    for name in modules:
        finder.import_hook(name)
    for name in startup_names:
        try:
            finder.import_hook(name)
        except ImportError:
            pass  # loaded under another name (_frozen_importlib_external); its file is taken as it is
    return [m.__file__ for m in finder.modules.values() if inside_stdlib(m.__file__)]


def needed_libraries(path):
    """The DT_NEEDED entries of an ELF file, read by binutils' readelf."""
    out = subprocess.run(["readelf", "--dynamic", "--wide", path], check=True, capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}).stdout
    return [line.split("[", 1)[1].split("]", 1)[0] for line in out.splitlines() if "(NEEDED)" in line]


def copyleft_links(files):
    """(file, library) for every given ELF file that needs a library of COPYLEFT_LIBRARIES."""
    found = []
    for path in files:
        for library in needed_libraries(path):
            if library.startswith(COPYLEFT_LIBRARIES):
                found.append((path, library))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runtime", required=True)
    parser.add_argument("scripts", nargs="+")
    options = parser.parse_args()

    startup = startup_modules()
    # os.py is also the landmark by which the interpreter recognises its home.
    wanted = {path for _, path in startup}
    codecs = ["encodings." + codec for codec in CODECS]
    wanted |= set(closure_files(options.scripts, [name for name, _ in startup], codecs))
    wanted.add(os.path.join(STDLIB, "os.py"))

    version = "python%d.%d" % sys.version_info[:2]
    lib = os.path.join(options.runtime, "lib", version)
    for source in sorted(wanted):
        relative = os.path.relpath(os.path.realpath(source), STDLIB)
        target = os.path.join(lib, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        if target.endswith(".py"):
            # Bytecode checked against the source's hash, never its time stamp, so a copy stays valid and
            # the interpreter need not compile every module on every run.
            py_compile.compile(target, cfile=importlib.util.cache_from_source(target), dfile=os.path.join(version, relative),
                               doraise=True, invalidation_mode=py_compile.PycInvalidationMode.CHECKED_HASH)
    binaries = [os.path.join(options.runtime, "bin", name) for name in os.listdir(os.path.join(options.runtime, "bin"))]
    binaries += [os.path.join(root, name) for root, _, names in os.walk(lib) for name in names if name.endswith(".so")]
    refused = copyleft_links(sorted(binaries))
    for path, library in refused:
        print("records runtime: %s links %s, which is under a copyleft licence" % (path, library), file=sys.stderr)
    if refused:
        sys.exit(1)
    print("records runtime: %s, %d standard-library files" % (version, len(wanted)))


if __name__ == "__main__":
    main()
