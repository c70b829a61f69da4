#!/usr/bin/env python3
"""Holds the project's C++ files to the include table of docs/design.md.

The table is read from the document itself (the rows under the header "| folder | may include
besides its own |"), so that the document is the one statement of the rules:

- the first column names the files a row is for: `dir/` the files directly in dir, `dir/**`
  every file below dir, a path with a file part (`dir/wire.*`) those files, which take
  precedence over their folder's row;
- the second column names what they may include besides the files of their own folder, in the
  same forms, and `**` for anything of the project; a row that names nothing includes nothing of
  the project. Words outside backquotes are for the reader.

Every quoted #include that names a file of the project (spelled from the project root, or from
the including file's folder) is checked against the row of the including file; a file that no
row covers is a fault too. Rows and entries may name folders that are not there (yet).

A file and its header are one unit (dir/name.h with dir/name.cpp): two units that include each
other are refused, wherever they are.

Prints one line per fault, "file:line: what" with the rule, and exits 1 if there was any.
Needs nothing built: python3 scripts/check_includes.py [ROOT]
"""

import fnmatch
import os
import re
import sys

HEADER = re.compile(r"^\|\s*folder\s*\|\s*may include besides its own\s*\|\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
TICKED = re.compile(r"`([^`]+)`")
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c")
SKIPPED = {"build", ".git"}
TABLE = os.path.join("docs", "design.md")


class Pattern:
    """One form of the table: `dir/`, `dir/**`, `**` or a path with a file part (a glob)."""

    def __init__(self, text):
        self.text = text
        if text == "**":
            self.kind, self.folder = "anything", ""
        elif text.endswith("/**"):
            self.kind, self.folder = "below", text[:-2]
        elif text.endswith("/"):
            self.kind, self.folder = "folder", text
        else:
            self.kind, self.folder = "files", os.path.dirname(text) + "/"

    def matches(self, path):
        if self.kind == "anything":
            return True
        if self.kind == "below":
            return path.startswith(self.folder)
        if self.kind == "folder":
            return os.path.dirname(path) + "/" == self.folder
        return fnmatch.fnmatchcase(path, self.text)

    def precedence(self):
        """The row that says most about a file wins: files, then its folder, then the deepest
        folder above it."""
        return {"files": 3, "folder": 2, "below": 1, "anything": 0}[self.kind], len(self.folder)


class Rule:
    def __init__(self, line, files, allowed, text):
        self.line = line
        self.files = files
        self.allowed = allowed
        self.text = text

    def allows(self, source, target):
        return os.path.dirname(source) == os.path.dirname(target) or any(
            p.matches(target) for p in self.allowed)


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def looks_like_path(text):
    """`**`, a folder (`dir/`, `dir/**`) or files (`dir/name.h`, `dir/name.*`): a folder written
    without its slash would match nothing and is refused."""
    if text == "**" or text.endswith(("/", "/**")):
        return True
    name = text.rsplit("/", 1)[-1]
    return "/" in text and ("." in name or "*" in name)


def read_table(path):
    """The rules of the include table, or raises ValueError when the document has none or a row
    names something that is no path."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = next((i for i, line in enumerate(lines) if HEADER.match(line)), None)
    if start is None:
        raise ValueError(f"{path}: no include table (a row '| folder | may include besides its "
                         "own |')")
    rules = []
    for number, line in enumerate(lines[start + 2:], start + 3):
        if not line.startswith("|"):
            break
        row = cells(line)
        if len(row) != 2:
            raise ValueError(f"{path}:{number}: an include rule has two columns")
        files, allowed = ([Pattern(t) for t in TICKED.findall(cell)] for cell in row)
        for pattern in files + allowed:
            if not looks_like_path(pattern.text):
                raise ValueError(f"{path}:{number}: `{pattern.text}` is no folder (dir/, dir/**) "
                                 "and no file pattern")
        if not files:
            raise ValueError(f"{path}:{number}: an include rule names no folder")
        rules.append(Rule(number, files, allowed, row[1]))
    return rules


def project_sources(root):
    for folder, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED and not d.startswith("."))
        for name in sorted(names):
            if name.endswith(SOURCES):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def includes(root, source):
    """(line number, target) for each quoted include that names a file of the project."""
    with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            spelled = match.group(1)
            beside = os.path.normpath(os.path.join(os.path.dirname(source), spelled))
            for target in (spelled, beside):
                if os.path.isfile(os.path.join(root, target)):
                    yield number, os.path.normpath(target).replace(os.sep, "/")
                    break


def rule_of(rules, source):
    best = None
    for rule in rules:
        for pattern in rule.files:
            if pattern.matches(source) and (best is None or pattern.precedence() > best[0]):
                best = pattern.precedence(), rule, pattern
    return best


def unit(path):
    return os.path.splitext(path)[0]


def check(root):
    """The faults found, one line each."""
    table = os.path.join(root, TABLE)
    try:
        rules = read_table(table)
    except ValueError as e:
        return [str(e)]
    faults = []
    first_include = {}  # (unit, unit) -> where the first include between them is
    for source in project_sources(root):
        found = rule_of(rules, source)
        if found is None:
            faults.append(f"{source}: no row of the include table ({TABLE}) covers it")
            continue
        _, rule, pattern = found
        for number, target in includes(root, source):
            if not rule.allows(source, target):
                faults.append(f"{source}:{number}: includes {target}, but the files of "
                              f"`{pattern.text}` may include only {rule.text} "
                              f"({TABLE}:{rule.line})")
            if unit(target) != unit(source):
                first_include.setdefault((unit(source), unit(target)), f"{source}:{number}")
    for (a, b), where in sorted(first_include.items()):
        back = first_include.get((b, a))
        if back is not None and a < b:
            faults.append(f"{where}: {a} and {b} include each other (back at {back}); "
                          "one of them must stand below the other")
    return faults


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include fault(s) against {TABLE}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
