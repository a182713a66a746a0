#!/usr/bin/env python3
"""Lists the data races of ThreadSanitizer reports that are not a guest program's business.

Usage: tsan_runner_races.py <tools/tsan.supp> <report file or folder>...

The reports are those of a run with the guest-memory group of tools/tsan.supp left out
(tools/tsan-runner-races.sh). Only a race on guest memory can be the guest's, and the report's
location tells which memory it is: the sanitizer names a heap block, a global, a thread's stack or
TLS or a file descriptor in a "Location is ..." line, and names nothing for the reservation guest
memory is mapped into (an anonymous mapping it does not track). On guest memory (no such line) each
access is judged by its first frame that is not a guest-memory helper (a function entry of that
group, or any frame of runtime/memory/, the guest memory module), a sanitizer or C library routine,
or a frame of the system's headers (the standard library): the code that asked for the access. Lifted
code is the generated sources (a guest program's <name>_lifted.cpp, anything under src/vextor/ and
src/spu_images/, the default folders of the runner's lifted sources), the tests' hand-lifted
stand-ins of them (*_lifted.cpp, *_pieces.cpp), the PPU instruction semantics they are made of
(runtime/ppu/ppu_ops*.h, runtime/ppu/ppu_sem_int.cpp), or, where a frame has no file, a function
named func_XXXXXXXX. A race on guest memory with an access from lifted code is the guest's business
and is left out. On the runner's own memory (a Location line) the guest-memory module is the runner's
code like any other, so each access is judged by its first frame that is not a sanitizer or C library
routine or a frame of the system's headers, and no race is left out: a store the reservation code
makes to an SPU's context on behalf of a lifted store is the runner's. Every race not left out is
listed, once per pair of frames, with the number of reports and one report file that holds it: first
those tools/tsan.supp does not name, then those it names in its "# pair: <one access> | <the other>"
lines (each pattern matched as the sanitizer matches its suppressions, against the function or the
file of the frame), last the undecided ones: an access of the runner's against one whose stack the
sanitizer no longer has. Exit status 1 when there is a race it does not name.
"""
import os
import re
import sys

GROUP_HEADER = "# ---- Guest memory "
SECTION = "# ---- "
PAIR = "# pair: "
RUNNER, NAMED, UNDECIDED = "runner race", "named pair", "undecided"

ACCESS = re.compile(r"^  (Previous )?(atomic )?(read|write) of size (\d+) at \S+ by (.+?)(?: \(mutexes: .*\))?:$",
                    re.IGNORECASE)
FRAME = re.compile(r"^    #(\d+) (.*)$")
NO_STACK = "[failed to restore the stack]"
# The sanitizer's description of the memory a race is on; it prints none for memory it does not
# track, such as guest memory's anonymous mapping.
LOCATION = "  Location is "

# Routines that stand for the code that called them.
PASS_THROUGH = re.compile(r"^(__tsan_|__interceptor_|__sanitizer_|__asan_|__ubsan_|__GI_|___?interceptor|"
                          r"(__)?mem(cpy|move|set|cmp)|str(len|cpy|ncpy|cmp|ncmp)|bcopy|bzero|"
                          r"std::|__gnu_cxx::|operator new|operator delete)")
LIFTED_FILE = re.compile(r"(_lifted|_pieces)\.cpp$|/src/vextor/|/src/spu_images/|"
                         r"(?<!/tests)/runtime/ppu/ppu_ops[^/]*\.h$|(?<!/tests)/runtime/ppu/ppu_sem_int\.cpp$")
GUEST_MEMORY_FILE = re.compile(r"(?<!/tests)/runtime/memory/[^/]+$")
LIFTED_NAME = re.compile(r"^(\(anonymous namespace\)::)?func_[0-9A-Fa-f]{8}\b")


def template_match(templ, text):
    """ThreadSanitizer's own pattern match: a substring, ^ and $ anchors, * for anything."""
    if not text:
        return False
    start = templ.startswith("^")
    if start:
        templ = templ[1:]
    asterisk = False
    pos = 0
    while templ:
        if templ[0] == "*":
            templ = templ[1:]
            start = False
            asterisk = True
            continue
        if templ[0] == "$":
            return pos == len(text) or asterisk
        if pos >= len(text):
            return False
        cut = [i for i in (templ.find("*"), templ.find("$")) if i >= 0]
        end = min(cut) if cut else len(templ)
        piece, templ = templ[:end], templ[end:]
        found = text.find(piece, pos)
        if found < 0 or (start and found != pos):
            return False
        pos = found + len(piece)
        start = False
        asterisk = False
    return True


def group_patterns(supp_path):
    """The function patterns of the guest-memory group's race and race_top entries."""
    patterns = []
    inside = False
    with open(supp_path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(SECTION):
                inside = line.startswith(GROUP_HEADER)
                continue
            if not inside or line.startswith("#") or ":" not in line:
                continue
            kind, pattern = line.split(":", 1)
            if kind in ("race", "race_top"):
                patterns.append(pattern.strip())
    if not patterns:
        sys.exit(f"{supp_path}: no entries in the guest-memory group")
    return patterns


def named_pairs(supp_path):
    """The pairs tools/tsan.supp names: (pattern, pattern) from its "# pair: A | B" lines."""
    pairs = []
    with open(supp_path, encoding="utf-8") as f:
        for line in f:
            if line.startswith(PAIR):
                one, _, other = line[len(PAIR):].strip().partition(" | ")
                pairs.append((one.strip(), other.strip()))
    return pairs


def frame_matches(pattern, frame):
    func, where = frame
    path = re.sub(r"(:\d+)+$", "", where)
    return template_match(pattern, func) or template_match(pattern, path)


def pair_named(pairs, one, other):
    return any((frame_matches(a, one) and frame_matches(b, other)) or (frame_matches(a, other) and frame_matches(b, one))
               for a, b in pairs)


def split_frame(text):
    """(function, location) of a symbolised frame: 'func file:line[:col] (module+0x..)'."""
    text = re.sub(r" \([^()]*\+0x[0-9a-f]+\)$", "", text)
    m = re.match(r"^(.*) (\S+:\d+(?::\d+)?)$", text)
    if m:
        return m.group(1), m.group(2)
    m = re.match(r"^(.*) (/\S+)$", text)
    if m:
        return m.group(1), m.group(2)
    return text, ""


class Access:
    def __init__(self, header):
        self.header = header
        self.frames = []  # (function, location)
        self.no_stack = False

    def judge(self, helpers, guest_memory):
        """(the frame that asked for the access, the helper it went through, whether it is lifted).
        On the runner's own memory the guest-memory helpers and module are code of the runner's like
        any other, and no access is lifted code's."""
        helper = ""
        for func, where in self.frames:
            if func.startswith("<null>"):
                continue
            path = re.sub(r"(:\d+)+$", "", where)
            if guest_memory and (any(template_match(p, func) for p in helpers) or GUEST_MEMORY_FILE.search(path)):
                helper = helper or func
                continue
            if PASS_THROUGH.match(func) or path.startswith("/usr/"):
                helper = helper or func
                continue
            if not guest_memory:
                return (func, where), helper, False
            lifted = bool(LIFTED_FILE.search(path)) if path else bool(LIFTED_NAME.match(func))
            return (func, where), helper, lifted
        # Nothing of ours: a thread of a test or the runner whose own frames have no name.
        first = next((f for f in self.frames if not f[0].startswith("<null>")), ("?", ""))
        return first, helper, False

    def caller_of(self, frame):
        """The frame below the given one, for the listing."""
        for i, f in enumerate(self.frames[:-1]):
            if f == frame:
                return self.frames[i + 1]
        return None


def reports_in(path):
    """Yields (file, [lines]) per data race report."""
    files = []
    if os.path.isdir(path):
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            if os.path.isfile(full):
                files.append(full)
    else:
        files.append(path)
    for name in files:
        with open(name, encoding="utf-8", errors="replace") as f:
            block = None
            for line in f:
                line = line.rstrip("\n")
                if line.startswith("WARNING: ThreadSanitizer: data race"):
                    block = []
                    continue
                if block is None:
                    continue
                if line.startswith("SUMMARY: ThreadSanitizer") or line.startswith("=================="):
                    yield name, block
                    block = None
                    continue
                block.append(line)


def on_guest_memory(block):
    """Whether the race is on memory the sanitizer names no location for: guest memory."""
    return not any(line.startswith(LOCATION) for line in block)


def accesses_of(block):
    result = []
    current = None
    for line in block:
        m = ACCESS.match(line)
        if m:
            current = Access(line.strip())
            result.append(current)
            continue
        if current is None:
            continue
        if line.strip() == NO_STACK:
            current.no_stack = True
            continue
        m = FRAME.match(line)
        if m:
            current.frames.append(split_frame(m.group(2)))
            continue
        if line.strip() == "":
            current = None
    return result


def short(where):
    """A source path from the tree's own folders on."""
    m = re.search(r"/(runtime|libs|gpu|host|platform|runner|game|online|settings|launcher|tests|tools|src)/", where)
    return where[m.start() + 1:] if m else where


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    helpers = group_patterns(sys.argv[1])
    named = named_pairs(sys.argv[1])
    pairs = {}
    total = lifted_reports = 0
    for path in sys.argv[2:]:
        for name, block in reports_in(path):
            total += 1
            acc = accesses_of(block)
            if len(acc) != 2:
                key = ("unreadable report", "")
                pairs.setdefault(key, [0, name, [], RUNNER])[0] += 1
                continue
            judged = []
            guest_memory = on_guest_memory(block)
            for a in acc:
                if a.no_stack:
                    judged.append((("(no stack: the earlier access is gone from the history)", ""), "", False))
                else:
                    judged.append(a.judge(helpers, guest_memory))
            if any(lifted for _, _, lifted in judged):
                lifted_reports += 1
                continue
            sides = []
            for a, (frame, helper, _) in zip(acc, judged):
                access = re.sub(r" at \S+ by ", " by ", a.header).rstrip(":")
                access = re.sub(r" \(mutexes: .*\)", "", access)
                through = f" through {helper}" if helper else ""
                caller = a.caller_of(frame)
                called = f", called from {caller[0]} {short(caller[1])}" if caller else ""
                sides.append(f"{access}: {frame[0]} {short(frame[1])}{through}{called}")
            key = tuple(sorted(f"{frame[0]} {short(frame[1])}" for frame, _, _ in judged))
            if pair_named(named, judged[0][0], judged[1][0]):
                kind = NAMED
            else:
                kind = UNDECIDED if any(a.no_stack for a in acc) else RUNNER
            entry = pairs.setdefault(key, [0, name, sides, kind])
            entry[0] += 1
    listed = {RUNNER: 0, NAMED: 0, UNDECIDED: 0}
    for want in (RUNNER, NAMED, UNDECIDED):
        for key, (count, name, sides, kind) in sorted(pairs.items(), key=lambda kv: -kv[1][0]):
            if kind != want:
                continue
            listed[want] += 1
            print(f"{want} {listed[want]}: {count} report(s), e.g. {name}")
            for s in sides or [key[0]]:
                print(f"    {s}")
    print(f"{listed[RUNNER]} race(s) of the runner's own code, {listed[NAMED]} that tools/tsan.supp names, "
          f"{listed[UNDECIDED]} undecided; {total} data race report(s) read, {lifted_reports} with an access from "
          f"lifted code")
    return 1 if listed[RUNNER] else 0


if __name__ == "__main__":
    sys.exit(main())
