#!/usr/bin/env python3
"""Every relative link of the docs finds its file and, with a #, its heading.

    check_links.py ROOT [--page PAGE...] [--absent-ok PATH...]
    check_links.py --self-test

ROOT is the source tree (or a package's doc folder). The pages are README.md, CONTRIBUTING.md,
docs/*.md and bench/README.md unless --page names others (relative to ROOT). A link to a path in
--absent-ok may point at nothing (the source tree's files a package does not ship). Links with a
scheme (https:, mailto:) are not followed. Anchors are the headings as GitHub names them
(lower case, punctuation dropped, spaces as hyphens, -1, -2 for repeats) and <a id="...">.

A heading without a space after its # ("#Architecture") fails too: Markdown then shows the
text as it stands, which is what a C++ formatter run over a page leaves behind.
"""
import argparse
import pathlib
import re
import sys
import tempfile
import urllib.parse

DEFAULT_PAGES = ["README.md", "CONTRIBUTING.md", "docs/*.md", "bench/README.md"]

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
CODE_SPAN = re.compile(r"(`+)(?:(?!\n[ \t]*\n).)+?\1", re.DOTALL)
LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$", re.MULTILINE)
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)[ \t#]*$")
BAD_HEADING = re.compile(r"^[ \t]*#{1,6}[^#\s!]")
HTML_ANCHOR = re.compile(r"<a\s+(?:id|name)=\"([^\"]+)\"", re.IGNORECASE)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose(text):
    """The page with its fenced code blocks blanked (line numbers kept) and a list of the
    lines that were code."""
    out, code_lines, fence = [], set(), None
    for number, line in enumerate(text.split("\n"), 1):
        m = FENCE.match(line)
        if fence is None and m:
            fence = m.group(1)[0] * len(m.group(1))
            code_lines.add(number)
            out.append("")
        elif fence is not None:
            code_lines.add(number)
            out.append("")
            if line.strip().startswith(fence) and line.strip().strip(fence[0]) == "":
                fence = None
        else:
            out.append(line)
    return "\n".join(out), code_lines


def blank_code_spans(text):
    return CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def slug(heading):
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text)
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


_ANCHORS = {}


def anchors(path):
    cache = _ANCHORS
    if path not in cache:
        text, _ = prose(path.read_text(encoding="utf-8"))
        found, seen = set(), {}
        for line in text.split("\n"):
            m = HEADING.match(line)
            if m:
                base = slug(m.group(2))
                n = seen.get(base, 0)
                seen[base] = n + 1
                found.add(base if n == 0 else f"{base}-{n}")
        found.update(HTML_ANCHOR.findall(text))
        cache[path] = found
    return cache[path]


def check_page(root, page, absent_ok):
    problems = []
    source = page.read_text(encoding="utf-8")
    text, _ = prose(source)
    name = page.relative_to(root)
    for number, line in enumerate(text.split("\n"), 1):
        if BAD_HEADING.match(line):
            problems.append(f"{name}:{number}: a heading without a space after its #: {line.strip()}")
    spans = blank_code_spans(text)
    targets = [(m.start(2), m.group(2)) for m in LINK.finditer(spans)]
    targets += [(m.start(1), m.group(1)) for m in REFERENCE.finditer(spans)]
    for offset, target in sorted(targets):
        number = spans.count("\n", 0, offset) + 1
        if not target or SCHEME.match(target) or target.startswith("//"):
            if not target:
                problems.append(f"{name}:{number}: an empty link")
            continue
        file_part, _, fragment = target.partition("#")
        file_part = urllib.parse.unquote(file_part)
        if file_part.startswith("/"):
            problems.append(f"{name}:{number}: {target}: an absolute path, not relative")
            continue
        dest = (page.parent / file_part).resolve() if file_part else page.resolve()
        try:
            inside = dest.relative_to(root.resolve()).as_posix()
        except ValueError:
            problems.append(f"{name}:{number}: {target}: leaves {root}")
            continue
        if not dest.exists():
            if inside not in absent_ok:
                problems.append(f"{name}:{number}: {target}: no such file")
            continue
        if fragment and dest.suffix == ".md":
            if urllib.parse.unquote(fragment) not in anchors(dest):
                problems.append(f"{name}:{number}: {target}: no such heading in {inside}")
    return problems


def pages_of(root, patterns):
    pages = []
    for pattern in patterns:
        matched = sorted(root.glob(pattern))
        if not matched:
            pages.append(root / pattern)  # reported as missing below
        pages.extend(matched)
    return pages


def run(root, patterns, absent_ok):
    root = pathlib.Path(root)
    problems = []
    pages = pages_of(root, patterns)
    for page in pages:
        if not page.is_file():
            problems.append(f"{page}: no such page")
            continue
        problems.extend(check_page(root, page, set(absent_ok)))
    return pages, problems


SELF_TEST = [
    # (what, files {path: text}, problems expected, each a piece of one message)
    ("a good file link, image and anchor", {
        "README.md": "# Top\n\n[a](docs/a.md#second-part-b) ![p](docs/p.png) [self](#top)\n",
        "docs/a.md": "# A\n\n## Second part: `b`\n", "docs/p.png": ""}, []),
    ("a link across a line break", {
        "README.md": "See [the\npage](docs/a.md#a).\n", "docs/a.md": "# A\n"}, []),
    ("a missing file", {"README.md": "[x](docs/none.md)\n"}, ["README.md:1: docs/none.md: no such file"]),
    ("a missing image", {"README.md": "\n![x](docs/none.png)\n"}, ["README.md:2: docs/none.png: no such file"]),
    ("a missing anchor", {
        "README.md": "[x](docs/a.md#nope)\n", "docs/a.md": "# A\n"}, ["no such heading in docs/a.md"]),
    ("a missing anchor on the same page", {"README.md": "# A\n[x](#b)\n"}, ["README.md:2: #b"]),
    ("a repeated heading", {"README.md": "# A\n## A\n[x](#a-1) [y](#a-2)\n"}, ["#a-2"]),
    ("an HTML anchor", {"README.md": "<a id=\"here\"></a>text\n[x](#here)\n"}, []),
    ("links in code are not links", {
        "README.md": "```\n[x](none.md)\n```\n`[y](none.md)` and ``[z](a`b.md)``\n"}, []),
    ("a link out of the tree", {"README.md": "[x](../outside.md)\n"}, ["leaves"]),
    ("an absolute path", {"README.md": "[x](/etc/passwd)\n"}, ["an absolute path"]),
    ("external links are not followed", {"README.md": "[x](https://example.org/none)\n"}, []),
    ("a reference definition", {"README.md": "[x][r]\n\n[r]: docs/none.md\n"}, ["docs/none.md: no such file"]),
    ("a heading the formatter ate", {"README.md": "#Architecture\n\n          ##Layers\n"},
     ["README.md:1: a heading without", "README.md:3: a heading without"]),
    ("a comment line in a shell block is code", {"README.md": "```sh\n#comment\n```\n"}, []),
    ("a page missing", {}, ["no such page"]),
]


def self_test():
    failures = 0
    for what, files, expected in SELF_TEST:
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            for path, text in files.items():
                (root / path).parent.mkdir(parents=True, exist_ok=True)
                (root / path).write_text(text, encoding="utf-8")
            _, problems = run(root, ["README.md"], [])
            _ANCHORS.clear()
        ok = len(problems) == len(expected) and all(
            any(piece in p for p in problems) for piece in expected)
        if not ok:
            failures += 1
            print(f"FAIL {what}: expected {expected}, got {problems}")
    print(f"self-test: {len(SELF_TEST) - failures} of {len(SELF_TEST)} cases as expected")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("root", nargs="?")
    parser.add_argument("--page", nargs="+", default=None)
    parser.add_argument("--absent-ok", nargs="+", default=[])
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    if not args.root:
        parser.error("ROOT is needed")
    pages, problems = run(args.root, args.page or DEFAULT_PAGES, args.absent_ok)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} broken link(s) or heading(s) in {len(pages)} pages")
        return 1
    print(f"links: {len(pages)} pages, every relative link resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main())
