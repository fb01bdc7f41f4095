#!/usr/bin/env python3
"""Checks that the layers of the source tree hold.

  check_layers.py includes SOURCE_DIR
      Every #include "folder/..." of a project folder names that folder itself or one
      of the folders it may use (LAYERS below). Fails on the first look at a folder
      that includes one above it or beside it.

  check_layers.py widgets --library NAME --source-dir DIR --binary-dir DIR
                          --compile-db FILE --archive FILE... --forbid MODULE=SHARED_LIBRARY...
      The library NAME (a folder: db, globals ...) is built and linked without the
      forbidden Qt modules: none of its sources is compiled against them (their
      QT_<MODULE>_LIB definition is absent from the compile database), and the objects a
      program linking the library pulls from the project's archives, found as the
      linker finds them, need no symbol that the module's shared library defines.

  check_layers.py program --file PROGRAM --forbid MODULE=SHARED_LIBRARY...
      The program is not linked against the forbidden Qt modules: none of their shared
      libraries (by SONAME) is among its NEEDED entries.

  check_layers.py client-library SOURCE_DIR
      No code outside db/ (tests and benchmarks included) names the client library: no
      mysql_... function, no MYSQL... or st_mysql... type, no include of its headers. Text in
      comments and string literals (an environment variable such as MYSQL_TCP_PORT, the
      settings file's [MYSQL] section) is not code and does not count.

Exit status 0 when the check holds, 1 when it does not (with the reasons), 2 on misuse.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys

# Each folder and the folders its code may include. The order from the bottom: common;
# globals and db beside each other; exchange; tools, the command-line programs beside the
# station (these five on Qt Core only); ui, the first on
# Qt Widgets (boxes, handler guard, the exchange with its boxes); the settings dialog
# (globals_u); the main window (station); the program (app). A folder beside another may
# not include it either.
LAYERS = {
    "common": set(),
    "globals": {"common"},
    "db": {"common"},
    "exchange": {"common", "globals", "db"},
    "tools": {"common", "globals", "db", "exchange"},
    "ui": {"common", "globals", "db", "exchange"},
    "globals_u": {"common", "globals", "db", "ui"},
    "station": {"common", "globals", "db", "exchange", "ui", "globals_u"},
    "app": {"common", "globals", "db", "exchange", "ui", "globals_u", "station"},
}

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".cxx")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"', re.MULTILINE)


def check_includes(source_dir):
    faults = []
    for folder, allowed in LAYERS.items():
        root = os.path.join(source_dir, folder)
        if not os.path.isdir(root):
            faults.append(f"{folder}/: folder missing (update the layer table)")
            continue
        for dirpath, _, files in os.walk(root):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    target = match.group(1)
                    if target == folder or target in allowed:
                        continue
                    line = text.count("\n", 0, match.start()) + 1
                    rel = os.path.relpath(path, source_dir)
                    if target in LAYERS:
                        faults.append(f"{rel}:{line}: {folder}/ may not include {target}/")
                    else:
                        faults.append(f"{rel}:{line}: {folder}/ includes {target}/, "
                                      "which is no layer")
    # Folders of code that the table does not know are a fault too: a new library has to
    # be given its place.
    for entry in sorted(os.listdir(source_dir)):
        path = os.path.join(source_dir, entry)
        if (entry in LAYERS or entry.startswith((".", "build")) or
                entry in {"tests", "bench", "scripts", "docs", "packaging"} or
                not os.path.isdir(path)):
            continue
        if os.path.exists(os.path.join(path, "CMakeLists.txt")):
            faults.append(f"{entry}/: a library folder without a place in the layer table")
    return faults


def code_only(text):
    """The text with comments and the insides of string and character literals blanked out
    (newlines kept, so line numbers hold)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and not (
                i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end - 1]))
            i = end
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


CLIENT_NAME = re.compile(r"\b(mysql_\w+|MYSQL\w*|st_mysql\w*)\b")
CLIENT_HEADER = re.compile(r"^\s*#\s*include\s*<((?:mysql|mariadb)[^>]*|errmsg\.h|mysqld_error\.h|"
                           r"ma_\w+\.h)>", re.MULTILINE)


def check_client_library(source_dir):
    faults = []
    for dirpath, dirs, files in os.walk(source_dir):
        rel_dir = os.path.relpath(dirpath, source_dir)
        if rel_dir == ".":
            dirs[:] = [d for d in dirs if d != "db" and not d.startswith((".", "build"))]
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                code = code_only(f.read())
            rel = os.path.relpath(path, source_dir)
            for pattern, what in ((CLIENT_HEADER, "includes the client library's"),
                                  (CLIENT_NAME, "names the client library's")):
                for match in pattern.finditer(code):
                    line = code.count("\n", 0, match.start()) + 1
                    faults.append(f"{rel}:{line}: {what} {match.group(1)} (only db/ may)")
    return faults


def nm(args):
    out = subprocess.run(["nm", *args], check=True, capture_output=True, text=True).stdout
    return out.splitlines()


def archive_members(archive):
    """{member: (defined symbols, undefined symbols)} of a static library."""
    members = {}
    for line in nm(["-A", "--format=posix", archive]):
        # "lib.a[member.o]: symbol TYPE [value size]"
        head, _, rest = line.partition(": ")
        fields = rest.split()
        if len(fields) < 2 or "[" not in head:
            continue
        member = head[head.index("[") + 1:-1]
        symbol, kind = fields[0], fields[1]
        defined, undefined = members.setdefault((archive, member), (set(), set()))
        if kind in ("U", "w", "v"):
            if kind == "U":
                undefined.add(symbol)
        else:
            defined.add(symbol)
    return members


def linked_members(library_archive, archives):
    """The members a program linking the library gets: all of the library's own, then every
    member of an archive that defines a symbol still undefined, until nothing changes."""
    members = {}
    for archive in archives:
        members.update(archive_members(archive))
    chosen = {m for m in members if m[0] == library_archive}
    changed = True
    while changed:
        changed = False
        defined = set().union(*(members[m][0] for m in chosen)) if chosen else set()
        needed = set().union(*(members[m][1] for m in chosen)) - defined if chosen else set()
        for m, (defs, _) in members.items():
            if m not in chosen and defs & needed:
                chosen.add(m)
                changed = True
    defined = set().union(*(members[m][0] for m in chosen)) if chosen else set()
    return {m: members[m][1] - defined for m in chosen}


def inside(path, root, folder):
    rel = os.path.relpath(os.path.realpath(path), os.path.realpath(root))
    return rel.split(os.sep, 1)[0] == folder


def check_widgets(library, source_dir, binary_dir, compile_db, archives, forbid):
    faults = []
    with open(compile_db, encoding="utf-8") as f:
        entries = json.load(f)
    sources = []
    for e in entries:
        path = os.path.join(e.get("directory", ""), e["file"])
        if inside(path, source_dir, library) or inside(path, binary_dir, library):
            sources.append(e)
    if not sources:
        faults.append(f"{library}: no source of it in {compile_db}")
    for module, _ in forbid:
        define = f"-DQT_{module.upper()}_LIB"
        against = sorted(os.path.basename(e["file"]) for e in sources
                         if define in (e.get("arguments") or shlex.split(e["command"])))
        if against:
            faults.append(f"{library}: {len(against)} of its {len(sources)} sources are compiled "
                          f"against Qt {module} ({define}): " + ", ".join(against))

    library_archive = next((a for a in archives
                            if os.path.basename(a) == f"libtovrin_{library}.a"), None)
    if library_archive is None:
        faults.append(f"{library}: libtovrin_{library}.a is not among the archives")
        return faults
    needs = linked_members(library_archive, archives)
    for module, shared in forbid:
        exported = {line.split()[0].split("@")[0] for line in nm(["-D", "--defined-only", "--format=posix",
                                                    shared]) if line.split()}
        for (archive, member), undefined in sorted(needs.items()):
            hits = sorted(undefined & exported)
            if hits:
                demangled = subprocess.run(["c++filt"], input="\n".join(hits[:3]),
                                           capture_output=True, text=True).stdout.split("\n")
                faults.append(f"{library}: {os.path.basename(archive)}({member}) needs "
                              f"{len(hits)} symbol(s) of Qt {module}, e.g. "
                              + "; ".join(d for d in demangled if d))
    return faults


def dynamic_entries(path, tag):
    out = subprocess.run(["readelf", "-d", "-W", path], check=True, capture_output=True,
                         text=True).stdout
    return re.findall(r"\(" + tag + r"\)\s+\S+(?: \S+)*?: \[([^\]]+)\]", out)


def check_program(program, forbid):
    faults = []
    needed = set(dynamic_entries(program, "NEEDED"))
    if not needed:
        faults.append(f"{program}: no NEEDED entries read (not a dynamic program?)")
    for module, shared in forbid:
        sonames = dynamic_entries(shared, "SONAME") or [os.path.basename(shared)]
        for soname in sonames:
            if soname in needed:
                faults.append(f"{os.path.basename(program)} is linked against Qt {module} "
                              f"({soname})")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="check", required=True)
    inc = sub.add_parser("includes")
    inc.add_argument("source_dir")
    lib = sub.add_parser("client-library")
    lib.add_argument("source_dir")
    wid = sub.add_parser("widgets")
    wid.add_argument("--library", required=True)
    wid.add_argument("--source-dir", required=True)
    wid.add_argument("--binary-dir", required=True)
    wid.add_argument("--compile-db", required=True)
    wid.add_argument("--archive", nargs="+", required=True)
    wid.add_argument("--forbid", nargs="+", required=True, metavar="MODULE=SHARED_LIBRARY")
    prog = sub.add_parser("program")
    prog.add_argument("--file", required=True)
    prog.add_argument("--forbid", nargs="+", required=True, metavar="MODULE=SHARED_LIBRARY")
    args = parser.parse_args()

    if args.check == "includes":
        faults = check_includes(args.source_dir)
    elif args.check == "client-library":
        faults = check_client_library(args.source_dir)
    else:
        forbid = []
        for item in args.forbid:
            module, sep, shared = item.partition("=")
            if not sep:
                parser.error(f"--forbid {item}: expected MODULE=SHARED_LIBRARY")
            forbid.append((module, shared))
        if args.check == "program":
            faults = check_program(args.file, forbid)
        else:
            faults = check_widgets(args.library, args.source_dir, args.binary_dir,
                                   args.compile_db, args.archive, forbid)

    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("layers hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
