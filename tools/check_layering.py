#!/usr/bin/env python3
"""Holds the tree to the folder order the README declares.

The README's Layout section lists the top-level folders lowest first, one numbered line each
("1. `platform/` ..."). A file may include headers of its own folder and of folders listed before
it, never of one listed after it: the lower folder calls up only through the hook records it
declares. Every #include "<folder>/..." (or <folder/...>) under a listed folder is checked, except
the files of tests/, which may reach any folder. A top-level folder with C or C++ sources that the
list does not name fails the check too, so a new folder must take its place in the order.

    check_layering.py <source root> [<README>]     exit 0: clean; 1: the offending includes listed
"""
import os
import re
import sys

SOURCE_SUFFIXES = ('.c', '.cc', '.cpp', '.h', '.hpp', '.inc')
LAYOUT_HEADING = re.compile(r'^##\s+Layout\s*$')
ORDER_LINE = re.compile(r'^\d+\.\s+`([A-Za-z0-9_-]+)/`')
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([A-Za-z0-9_-]+)/[^">]*[">]')
UNCHECKED = {'tests'}


def declared_order(readme):
    order = []
    in_layout = False
    with open(readme, encoding='utf-8') as f:
        for line in f:
            if line.startswith('## '):
                in_layout = bool(LAYOUT_HEADING.match(line))
                continue
            m = ORDER_LINE.match(line) if in_layout else None
            if m:
                order.append(m.group(1))
    return order


def has_sources(path):
    for _, dirs, files in os.walk(path):
        if any(f.endswith(SOURCE_SUFFIXES) for f in files):
            return True
    return False


def skipped(name):
    # Build folders and hidden folders are not part of the tree.
    return name.startswith('.') or name.startswith('build') or name == 'out'


def check(root, readme):
    order = declared_order(readme)
    if not order:
        return ['%s: no numbered folder list in its Layout section' % readme]
    rank = {folder: i for i, folder in enumerate(order)}
    problems = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if not os.path.isdir(path) or skipped(name) or name in rank:
            continue
        if has_sources(path):
            problems.append('%s/: not in the README\'s folder order' % name)
    for folder in order:
        top = os.path.join(root, folder)
        if not os.path.isdir(top) or folder in UNCHECKED:
            continue
        for dirpath, dirs, files in os.walk(top):
            dirs[:] = sorted(d for d in dirs if not skipped(d))
            for fname in sorted(files):
                if not fname.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, fname)
                rel = os.path.relpath(path, root)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if target in rank and rank[target] > rank[folder]:
                            problems.append('%s:%d: includes %s (%s/ lies above %s/)'
                                            % (rel, number, line.strip(), target, folder))
    return problems


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write('usage: check_layering.py <source root> [<README>]\n')
        return 2
    root = argv[1]
    readme = argv[2] if len(argv) == 3 else os.path.join(root, 'README.md')
    problems = check(root, readme)
    for p in problems:
        print('layering: ' + p)
    if problems:
        print('layering: %d problem(s) against the declared order' % len(problems))
        return 1
    print('layering: every include follows the declared order')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
