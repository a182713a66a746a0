#!/usr/bin/env python3
"""Runs one guest program twice, natively and lifted under its runner, and checks that both print
the same bytes on standard output and end with the same exit code. A program that calls the kernel
has no native build: with --expected it runs only under its runner, and its output is compared with
a committed text file instead.

    guest_compare.py (--native <prog>_native | --expected FILE) --runner <prog>_runner
                     [--eboot EBOOT.elf] [--exit-code N] [--unresolved NAME]... [--resolved NAME]...

The runner's own lines on standard output (the loader's summary, the process-exit log, the once
call's note with its addresses, the lightweight-mutex contention notes, the renderer's "[D3D12]"
lines) are removed before the
comparison; the guest's console output is everything else, including the firmware console's
"[PS3] " lines. --drop-tag TAG also removes a library's own "[TAG] ..." lines (for programs whose
libraries log addresses that move with the program), --drop-match REGEX every line it matches at
its start. --fresh-env NAME runs the runner with NAME set
to a new empty folder, whose path reads "$NAME" in the output; --env NAME=VALUE sets a variable.
--mask REGEX replaces what the regular expression's first group matches in the runner's output
with "*" before the comparison (values that differ between runs, such as port numbers).
--unresolved NAME requires the runner's "[hle] unresolved NID" report for that
firmware name on standard error, --resolved NAME forbids it. Exit code 0 when every check holds;
on a failure the standard error is shown with every sanitizer report in it whole and the tail of
the rest.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The runner's lines on standard output, exactly as the runtime prints them.
RUNTIME_STDOUT = [
    re.compile(rb"\[ppu\] loaded \d+ PT_LOAD segments, entry OPD 0x[0-9A-F]{8}\n"),
    re.compile(rb"\[ppu\] PT_TLS template vaddr=0x[0-9A-F]{8} filesz=0x[0-9A-F]+ memsz=0x[0-9A-F]+\n"),
    re.compile(rb"\[sysPrxForUser\] sys_process_exit\(code=-?\d+\)\n"),
    re.compile(rb"\[sysPrxForUser\] sys_ppu_thread_once: running init 0x[0-9A-F]{8} "
               rb"\(ctrl 0x[0-9A-F]{8}\)\n"),
    # The renderer's start-up, slot and shut-down lines (runners with the frame clock bring it up).
    re.compile(rb"(?m)^\[D3D12\][^\n]*\n"),
]

NID_SUFFIX = bytes.fromhex("6759659904250490566427499489741A")


def nid_from_name(name):
    digest = hashlib.sha1(name.encode("ascii") + NID_SUFFIX).digest()
    return int.from_bytes(digest[:4], "little")


# A program that loops printing is stopped at this much output instead of filling memory or disk.
OUTPUT_CAP = 16 * 1024 * 1024

# The first line of a sanitizer's report. ThreadSanitizer's, AddressSanitizer's and LeakSanitizer's
# end with a "SUMMARY: " line (LeakSanitizer's, inside AddressSanitizer, with "SUMMARY:
# AddressSanitizer: "). GCC's UndefinedBehaviorSanitizer writes none: its report is the "runtime
# error" line and the stack under it.
REPORT_HEAD = re.compile(r"(WARNING: ThreadSanitizer: |(==\d+==)?ERROR: (AddressSanitizer|LeakSanitizer): )")
UBSAN_HEAD = re.compile(r"\S.*: runtime error: ")
STACK_FRAME = re.compile(r"    #\d+ ")
SUMMARY = "SUMMARY: "


def report_spans(lines):
    """(first, end) line numbers of each sanitizer report in lines. A report that never reaches its
    summary (the process was killed, or its output cut) runs up to the next one or to the end."""
    spans = []
    i = 0
    while i < len(lines):
        if REPORT_HEAD.match(lines[i]):
            end = i + 1
            while end < len(lines) and not lines[end].startswith(SUMMARY) and \
                    not REPORT_HEAD.match(lines[end]) and not UBSAN_HEAD.match(lines[end]):
                end += 1
        elif UBSAN_HEAD.match(lines[i]):
            end = i + 1
            while end < len(lines) and STACK_FRAME.match(lines[end]):
                end += 1
        else:
            i += 1
            continue
        if end < len(lines) and lines[end].startswith(SUMMARY):
            end += 1
        spans.append((i, end))
        i = end
    return spans


def stderr_excerpt(text, tail):
    """What is shown of a program's standard error: every sanitizer report whole, as the two
    accesses of a race or the stack of a bad access are at its head, and of the rest only its last
    `tail` characters."""
    lines = text.splitlines(keepends=True)
    pieces = []  # (whether it is a report, its text)
    at = 0
    for first, end in report_spans(lines):
        pieces.append((False, "".join(lines[at:first])))
        pieces.append((True, "".join(lines[first:end])))
        at = end
    pieces.append((False, "".join(lines[at:])))
    cut = sum(len(piece) for report, piece in pieces if not report) - tail
    shown = []
    for report, piece in pieces:
        if not report and cut > 0 and piece:
            left_out = min(cut, len(piece))
            cut -= left_out
            shown.append("[... %d characters left out ...]\n" % left_out)
            piece = piece[left_out:]
        shown.append(piece)
    return "".join(shown)


def run(cmd, timeout, extra_env=None):
    env = dict(os.environ)
    env.update(extra_env or {})
    # Both sides must print every line: the runner would fold repeated console lines.
    env["TTY_NO_DEDUPE"] = "1"
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(cmd, stdout=out, stderr=err, env=env)
        deadline = time.monotonic() + timeout
        why = None
        while p.poll() is None:
            if time.monotonic() > deadline:
                why = "did not finish within %d s" % timeout
            elif os.fstat(out.fileno()).st_size + os.fstat(err.fileno()).st_size > OUTPUT_CAP:
                why = "printed more than %d bytes" % OUTPUT_CAP
            if why:
                p.kill()
                p.wait()
                break
            time.sleep(0.02)
        out.seek(0)
        err.seek(0)
        stdout = out.read(OUTPUT_CAP)
        stderr = err.read(OUTPUT_CAP)
    if why:
        print("FAIL: %s %s" % (cmd[0], why))
        print("--- its standard output (tail) ---")
        sys.stdout.write(stdout[-2000:].decode("utf-8", "replace"))
        print("\n--- its standard error (sanitizer reports whole, the rest its tail) ---")
        sys.stdout.write(stderr_excerpt(stderr.decode("utf-8", "replace"), 4000))
        sys.exit(1)
    return p.returncode, stdout, stderr


def strip_runtime_lines(out, drop_tags=(), drop_matches=()):
    for pattern in RUNTIME_STDOUT:
        out = pattern.sub(b"", out)
    for tag in drop_tags:
        out = re.sub(rb"(?m)^\[" + re.escape(tag.encode()) + rb"\][^\n]*\n", b"", out)
    for match in drop_matches:
        out = re.sub(rb"(?m)^(?:" + match.encode() + rb")[^\n]*\n", b"", out)
    return out


def show_difference(want, lifted, reference="native"):
    n = min(len(want), len(lifted))
    at = next((i for i in range(n) if want[i] != lifted[i]), n)
    line = want.count(b"\n", 0, at) + 1
    start = max(0, want.rfind(b"\n", 0, at) + 1)
    print("FAIL: standard output differs at byte %d (line %d); %s %d bytes, lifted %d bytes"
          % (at, line, reference, len(want), len(lifted)))
    print("  %s: %r" % (reference, want[start:at + 80]))
    print("  lifted: %r" % lifted[start:at + 80])


def main():
    ap = argparse.ArgumentParser()
    reference = ap.add_mutually_exclusive_group(required=True)
    reference.add_argument("--native")
    reference.add_argument("--expected")
    ap.add_argument("--runner", required=True)
    ap.add_argument("--eboot")
    ap.add_argument("--exit-code", type=int, default=0)
    ap.add_argument("--unresolved", action="append", default=[])
    ap.add_argument("--resolved", action="append", default=[])
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("--drop-tag", action="append", default=[])
    ap.add_argument("--drop-match", action="append", default=[])
    ap.add_argument("--fresh-env", action="append", default=[])
    ap.add_argument("--env", action="append", default=[])
    ap.add_argument("--mask", action="append", default=[])
    args = ap.parse_args()
    extra_env = dict(e.split("=", 1) for e in args.env)
    fresh = {}
    for name in args.fresh_env:
        fresh[name] = tempfile.mkdtemp(prefix="vx_guest_")
        extra_env[name] = fresh[name]

    if args.expected:
        with open(args.expected, "rb") as f:
            n_rc, n_out, n_err = args.exit_code, f.read(), b""
        reference = "expected"
    else:
        native_fresh = {name: tempfile.mkdtemp(prefix="vx_guest_") for name in args.fresh_env}
        try:
            n_rc, n_out, n_err = run([args.native], args.timeout, {**extra_env, **native_fresh})
        finally:
            for folder in native_fresh.values():
                shutil.rmtree(folder, ignore_errors=True)
        for name, folder in native_fresh.items():
            n_out = n_out.replace(folder.encode(), ("$" + name).encode())
        reference = "native"
    runner_cmd = [args.runner] + ([args.eboot] if args.eboot else [])
    try:
        l_rc, l_raw, l_err = run(runner_cmd, args.timeout, extra_env)
    finally:
        for folder in fresh.values():
            shutil.rmtree(folder, ignore_errors=True)
    l_out = strip_runtime_lines(l_raw, args.drop_tag, args.drop_match)
    for name, folder in fresh.items():
        l_out = l_out.replace(folder.encode(), ("$" + name).encode())
    for mask in args.mask:
        l_out = re.sub(mask.encode(), lambda m: m.group(0)[:m.start(1) - m.start(0)] + b"*" +
                       m.group(0)[m.end(1) - m.start(0):], l_out)

    ok = True
    if n_out != l_out:
        show_difference(n_out, l_out, reference)
        ok = False
    if n_rc != args.exit_code:
        print("FAIL: the native program ended with %d, expected %d" % (n_rc, args.exit_code))
        ok = False
    if l_rc != n_rc:
        print("FAIL: the lifted program ended with %d, the %s one with %d" % (l_rc, reference, n_rc))
        ok = False
    err_text = l_err.decode("utf-8", "replace")
    for name in args.unresolved:
        line = "[hle] unresolved NID 0x%08X\n" % nid_from_name(name)
        if line not in err_text:
            print("FAIL: no unresolved-NID report for %s (%s)" % (name, line.strip()))
            ok = False
    for name in args.resolved:
        line = "[hle] unresolved NID 0x%08X\n" % nid_from_name(name)
        if line in err_text:
            print("FAIL: %s has a handler but was reported unresolved" % name)
            ok = False
    if not ok:
        print("--- runner standard error (sanitizer reports whole, the rest its tail) ---")
        sys.stdout.write(stderr_excerpt(err_text, 4000))
        if n_err:
            print("--- native standard error (sanitizer reports whole, the rest its tail) ---")
            sys.stdout.write(stderr_excerpt(n_err.decode("utf-8", "replace"), 2000))
        return 1
    print("ok: %d bytes of output identical to the %s, exit code %d" % (len(n_out), reference, n_rc))
    return 0


if __name__ == "__main__":
    sys.exit(main())
