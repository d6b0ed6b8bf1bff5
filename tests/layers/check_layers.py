#!/usr/bin/env python3
"""Checks the layer rules of deviceagent/ (see layers.txt beside this file).

Prints one line per breach: the file and line, what it includes or names, and
the rule it breaks; exits 1 when there is any, 2 when the rules cannot be read.
"""
import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
PLATFORM_NAME = re.compile(r"\bhvda\s*::\s*platform\s*::\s*(\w+)")
PLATFORM_OPENED = re.compile(r"\b(using\s+namespace\s+hvda\s*::\s*platform|namespace\s+hvda\s*::\s*platform)\b(?!\s*::)")


class Rules:
    def __init__(self, path):
        self.path = path
        self.order = []
        self.leaves = []
        self.upward = set()
        self.helpers = set()
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                words = raw.split("#", 1)[0].split()
                if not words:
                    continue
                kind, args = words[0], words[1:]
                if kind == "order":
                    self.order = args
                elif kind == "leaf" and len(args) == 1:
                    self.leaves.append(args[0].rstrip("/"))
                elif kind == "upward" and len(args) == 1:
                    self.upward.add(args[0])
                elif kind == "helper" and len(args) == 1:
                    self.helpers.add(args[0])
                else:
                    raise ValueError(f"{path}:{number}: cannot read {raw.strip()!r}")
        if not self.order:
            raise ValueError(f"{path}: no order line")

    def rank(self, folder):
        return self.order.index(folder) if folder in self.order else None

    def leaf_of(self, relative):
        for leaf in sorted(self.leaves, key=len, reverse=True):
            if relative == leaf or relative.startswith(leaf + "/"):
                return leaf
        return None


def code_lines(text):
    """The lines of C++ text with comments and string literals blanked
    (includes are read from the raw lines)."""
    out, i, n = [], 0, len(text)
    buf = []
    state = None  # None, "line", "block", '"', "'"
    while i < n:
        c = text[i]
        nxt = text[i + 1] if i + 1 < n else ""
        if state is None:
            if c == "/" and nxt == "/":
                state = "line"
                i += 2
                continue
            if c == "/" and nxt == "*":
                state = "block"
                i += 2
                continue
            if c in "\"'":
                state = c
            buf.append(c)
        elif state == "line":
            if c == "\n":
                state = None
                buf.append(c)
        elif state == "block":
            if c == "*" and nxt == "/":
                state = None
                i += 2
                continue
            if c == "\n":
                buf.append(c)
        else:
            if c == "\\":
                i += 2
                continue
            if c == state or c == "\n":
                state = None
                buf.append(c)
        i += 1
    out = "".join(buf).split("\n")
    return out


def check_file(root, relative, rules, rules_name):
    """Breaches of one file, `relative` to deviceagent/ (with "/")."""
    breaches = []
    folder = relative.split("/", 1)[0]
    rank = rules.rank(folder)
    leaf = rules.leaf_of(relative)
    shown = "deviceagent/" + relative
    with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as f:
        text = f.read()
    if rank is None:
        breaches.append(f"{shown}: the folder {folder}/ is no subsystem of the order in {rules_name}")
        return breaches
    for number, line in enumerate(text.split("\n"), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        target = m.group(1)
        target_folder = target.split("/", 1)[0] if "/" in target else None
        target_rank = rules.rank(target_folder) if target_folder else None
        where = f'{shown}:{number}: includes "{target}"'
        if leaf is not None:
            if target_folder is not None and target_rank is not None and not (
                    target == leaf or target.startswith(leaf + "/")):
                breaches.append(f"{where}: {leaf}/ includes only {leaf}/ and system headers")
            continue
        if target_rank is not None and target_rank > rank and target not in rules.upward:
            breaches.append(
                f"{where}: {folder}/ reaches the higher subsystem {target_folder}/ only through the "
                f"headers listed as upward in {rules_name}")
    if folder != "platform":
        for number, line in enumerate(code_lines(text), 1):
            for m in PLATFORM_NAME.finditer(line):
                if m.group(1) not in rules.helpers:
                    breaches.append(
                        f"{shown}:{number}: uses hvda::platform::{m.group(1)}: code outside platform/ uses "
                        f"only the helpers listed in {rules_name}")
            if PLATFORM_OPENED.search(line):
                breaches.append(
                    f"{shown}:{number}: opens namespace hvda::platform: code outside platform/ names "
                    f"each helper, and only those listed in {rules_name}")
    return breaches


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", default=os.path.join(here, "..", ".."), help="the source tree")
    parser.add_argument("--rules", default=os.path.join(here, "layers.txt"))
    args = parser.parse_args()
    try:
        rules = Rules(args.rules)
    except (OSError, ValueError) as e:
        print(e, file=sys.stderr)
        return 2
    agent = os.path.join(args.root, "deviceagent")
    if not os.path.isdir(agent):
        print(f"{agent}: no such folder", file=sys.stderr)
        return 2
    breaches = []
    files = 0
    for base, dirs, names in os.walk(agent):
        dirs.sort()
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            relative = os.path.relpath(os.path.join(base, name), agent).replace(os.sep, "/")
            if "/" not in relative:
                continue  # deviceagent/CMakeLists.txt and the like
            files += 1
            breaches += check_file(agent, relative, rules, os.path.basename(args.rules))
    for b in breaches:
        print(b)
    print(f"{files} files, {len(breaches)} breaches of the layer rules")
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
