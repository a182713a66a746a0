#!/usr/bin/env python3
"""The runner-race list on ThreadSanitizer reports: which races are the guest's and which the runner's.

The reports are shaped as GCC 12's sanitizer writes them into its log files. Each is also read with
its location turned the other way (a "Location is ..." line taken out or put in), as the memory a
race is on decides whether lifted code's part in it makes it the guest's.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
SCRIPT = os.path.join(ROOT, "tools", "tsan_runner_races.py")
SUPP = os.path.join(ROOT, "tools", "tsan.supp")

HEAP = "  Location is heap block of size 268880 at 0x7f30b9bcf000 allocated by main thread:\n" \
       "    #0 operator new(unsigned long, std::nothrow_t const&) " \
       "../../../../src/libsanitizer/tsan/tsan_new_delete.cpp:76 (libtsan.so.2+0x865bf)\n" \
       "    #1 spu_context_new() /work/main/runtime/spu/spu_context.h:190 (guest_spu_atomic_runner+0x882b96)\n"
GLOBAL = "  Location is global 'g_gcm_walker' of size 4096 at 0x7f6c4a210000 (troven_runner+0x3e5a000)\n"


def fixture(name):
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return f.read()


def without_location(report):
    """The report as if the sanitizer had named no location: the race on guest memory."""
    return re.sub(r"(?m)^  Location is .*\n(?:    #.*\n)*\n", "", report)


def with_location(report, location):
    """The report with a location put where the sanitizer prints it: after the two accesses."""
    return re.sub(r"(?m)^(?=  Mutex |  Thread |SUMMARY: )", location + "\n", report, count=1)


def run(reports):
    with tempfile.TemporaryDirectory() as folder:
        for name, text in reports.items():
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, SUPP, folder], capture_output=True, text=True)
    return done.returncode, done.stdout


class RunnerRaces(unittest.TestCase):
    def test_each_report_by_the_memory_it_is_on(self):
        # (case, report, exit status, kind listed or None when left out as the guest's, lines wanted)
        cases = [
            # A lifted store breaks an SPU's reservation: the reservation code's store to the SPU's
            # context (a heap block) against the SPU thread's plain read of it is the runner's.
            ("reservation store on the SPU context", fixture("resv_lose_on_spu_context.txt"), 1, "runner race",
             ["Atomic write of size 4 by main thread: resv_lose runtime/memory/resv.cpp:66",
              "called from spu_resv_break(unsigned int) runtime/memory/resv.cpp:170",
              "Previous read of size 4 by thread T8: spu_channel_wait(SpuContext*, unsigned int) "
              "runtime/spu/spu_channel.cpp:327",
              "1 race(s) of the runner's own code, 0 that tools/tsan.supp names, 0 undecided; "
              "1 data race report(s) read, 0 with an access from lifted code"]),
            # The same stacks on guest memory: the store is the lifted ppu_op_stw's.
            ("the same stacks on guest memory", without_location(fixture("resv_lose_on_spu_context.txt")), 0, None,
             ["1 data race report(s) read, 1 with an access from lifted code"]),
            # A lifted load against an SPU's DMA put into guest memory: the guest's.
            ("lifted load on guest memory", fixture("lifted_load_on_guest_memory.txt"), 0, None,
             ["0 race(s) of the runner's own code, 0 that tools/tsan.supp names, 0 undecided; "
              "1 data race report(s) read, 1 with an access from lifted code"]),
            # Had those accesses been on a heap block, the load helper's read would be the runner's.
            ("lifted load on a heap block", with_location(fixture("lifted_load_on_guest_memory.txt"), HEAP), 1,
             "runner race",
             ["Read of size 1 by main thread: vm_read32(unsigned long) runtime/memory/vm.h:192",
              "Previous write of size 8 by thread T8: dma_put runtime/spu/spu_mfc.cpp:370 through memcpy",
              "1 data race report(s) read, 0 with an access from lifted code"]),
            # Firmware's store into the title's GCM context against the walker's ring detector: on
            # guest memory each side is the code past the guest-memory helpers, a pair tools/tsan.supp
            # names.
            ("ring detector on guest memory", fixture("walker_recycle_on_guest_memory.txt"), 0, "named pair",
             ["Write of size 4 by main thread: cellGcm_fifo_recycle(unsigned int) libs/gcm/gcm_fifo.cpp:118",
              "Previous read of size 4 by thread T4: title_ring_recycle gpu/rsx/gcm_resync.cpp:131 "
              "through vm_peek32(unsigned int)",
              "0 race(s) of the runner's own code, 1 that tools/tsan.supp names"]),
            # On a global the helpers themselves made the accesses, and no pair names them.
            ("ring detector's stacks on a global", with_location(fixture("walker_recycle_on_guest_memory.txt"), GLOBAL),
             1, "runner race",
             ["Write of size 4 by main thread: vm_poke32(unsigned int, unsigned int) runtime/memory/vm.h:288",
              "Previous read of size 4 by thread T4: vm_peek32(unsigned int) runtime/memory/vm.h:273",
              "1 race(s) of the runner's own code, 0 that tools/tsan.supp names"]),
        ]
        for case, report, status, kind, lines in cases:
            with self.subTest(case):
                code, out = run({"report.runner.1": report})
                self.assertEqual(code, status, out)
                if kind is None:
                    self.assertNotIn(" 1: 1 report(s)", out)
                else:
                    self.assertIn("%s 1: 1 report(s), e.g. " % kind, out)
                for line in lines:
                    self.assertIn(line, out)

    def test_a_folder_of_reports_lists_each_kind_once(self):
        code, out = run({
            "report.guest_spu_atomic_runner.21473": fixture("resv_lose_on_spu_context.txt"),
            "report.guest_spu_atomic_runner.21380": fixture("lifted_load_on_guest_memory.txt"),
            "report.troven_runner.30118": fixture("walker_recycle_on_guest_memory.txt"),
        })
        self.assertEqual(code, 1, out)
        self.assertIn("runner race 1: 1 report(s), e.g. ", out)
        self.assertIn("report.guest_spu_atomic_runner.21473", out)
        self.assertIn("named pair 1: 1 report(s), e.g. ", out)
        self.assertIn("1 race(s) of the runner's own code, 1 that tools/tsan.supp names, 0 undecided; "
                      "3 data race report(s) read, 1 with an access from lifted code", out)
        # The runner race comes first.
        self.assertLess(out.index("resv_lose"), out.index("title_ring_recycle"))


if __name__ == "__main__":
    unittest.main()
