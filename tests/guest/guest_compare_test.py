#!/usr/bin/env python3
"""guest_compare.py's account of a failed run's standard error: every sanitizer report whole, of the
rest its tail; on its own and through a failing run of a stand-in runner."""
import os
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "guest_compare.py")
sys.path.insert(0, HERE)
import guest_compare  # noqa: E402


def noise(tag, size):
    """Runner log lines of about size characters, each numbered so that a cut is seen."""
    lines = []
    n = 0
    while sum(len(line) for line in lines) < size:
        lines.append("[%s] line %05d: spu=2000 pc=0x00D80 ch=29 evstat=0x0 evmask=0x0\n" % (tag, n))
        n += 1
    return "".join(lines)


def frames(count, where):
    return "".join("    #%d frame_%d_of_%s /work/main/runtime/spu/spu_channel.cpp:%d (guest_runner+0x%x)\n"
                   % (i, i, where, 300 + i, 0x876000 + i) for i in range(count))


# A race report far longer than the tail shown of the rest, its two accesses at its head.
TSAN = ("WARNING: ThreadSanitizer: data race (pid=21473)\n"
        "  Atomic write of size 4 at 0x7f30b7fffdc4 by main thread:\n" + frames(40, "the_store") +
        "\n  Previous read of size 4 at 0x7f30b7fffdc4 by thread T8:\n" + frames(40, "the_read") +
        "\n  Location is heap block of size 268880 at 0x7f30b7fbf000 allocated by main thread:\n" + frames(12, "new") +
        "\nSUMMARY: ThreadSanitizer: data race /work/main/runtime/memory/resv.cpp:66 in resv_lose\n")
ASAN = ("==4711==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000014 at pc 0x55b5861f05ce\n"
        "READ of size 4 at 0x602000000014 thread T0\n" + frames(30, "the_use") +
        "\nfreed by thread T0 here:\n" + frames(30, "the_free") +
        "\nSUMMARY: AddressSanitizer: heap-use-after-free /work/main/libs/cellFs/fs.cpp:8 in main\n")
SHADOW = "Shadow bytes around the buggy address:\n" + "  0x0c047fff7fb0: 00 00 00 00 00 00 00 00\n" * 80
LSAN = ("==4711==ERROR: LeakSanitizer: detected memory leaks\n\n"
        "Direct leak of 77 byte(s) in 1 object(s) allocated from:\n" + frames(50, "the_leak") +
        "\nSUMMARY: AddressSanitizer: 77 byte(s) leaked in 1 allocation(s).\n")
UBSAN = ("/work/main/runtime/spu/spu_channel.cpp:327:9: runtime error: load of value 190, which is not a valid "
         "value for type 'bool'\n" + frames(60, "the_load"))
# Cut off before its summary: the process was killed in the middle of it.
TSAN_CUT = "WARNING: ThreadSanitizer: data race (pid=21473)\n  Read of size 4 at 0x7f30b7fffdc4 by thread T3:\n" + \
           frames(70, "the_cut_read")


class StderrExcerpt(unittest.TestCase):
    def test_each_report_whole_amid_long_output(self):
        # (case, report, what follows it)
        cases = [
            ("ThreadSanitizer", TSAN, noise("after", 20000)),
            ("AddressSanitizer, its shadow map cut with the rest", ASAN, SHADOW + noise("after", 20000)),
            ("LeakSanitizer", LSAN, noise("after", 20000)),
            ("UndefinedBehaviorSanitizer, no summary", UBSAN, noise("after", 20000)),
            ("a report cut off before its summary", TSAN_CUT, ""),
        ]
        before = noise("before", 20000)
        for case, report, after in cases:
            with self.subTest(case):
                self.assertGreater(len(report), 4000)
                shown = guest_compare.stderr_excerpt(before + report + after, 4000)
                self.assertTrue(report in shown, shown[:400])
                rest = (before + after)[-4000:]
                self.assertTrue(shown.endswith(rest if after else report), shown[-300:])
                self.assertNotIn("[before] line 00000:", shown)
                self.assertLessEqual(len(shown), len(report) + 4000 + 200)

    def test_reports_between_other_lines_keep_their_order(self):
        text = noise("a", 3000) + TSAN + noise("b", 3000) + UBSAN + noise("c", 3000)
        shown = guest_compare.stderr_excerpt(text, 4000)
        self.assertIn(TSAN, shown)
        self.assertIn(UBSAN, shown)
        self.assertLess(shown.index(TSAN), shown.index(UBSAN))
        self.assertNotIn("[a] line 00000:", shown)
        self.assertIn("characters left out", shown)
        self.assertTrue(shown.endswith(noise("c", 3000)))

    def test_short_output_is_shown_as_it_is(self):
        text = noise("only", 3000) + "SUMMARY: not a report of ours\n"
        self.assertEqual(guest_compare.stderr_excerpt(text, 4000), text)


class FailedRun(unittest.TestCase):
    def test_a_failing_runner_shows_its_race_report_whole(self):
        with tempfile.TemporaryDirectory() as folder:
            err = os.path.join(folder, "stderr.txt")
            with open(err, "w") as f:
                f.write(noise("before", 20000) + "==================\n" + TSAN + "==================\n" +
                        noise("after", 20000))
            runner = os.path.join(folder, "runner")
            with open(runner, "w") as f:
                f.write("#!%s\nimport sys\nsys.stderr.write(open(%r).read())\nsys.exit(66)\n" % (sys.executable, err))
            os.chmod(runner, os.stat(runner).st_mode | stat.S_IXUSR)
            expected = os.path.join(folder, "expected.txt")
            open(expected, "w").close()
            done = subprocess.run([sys.executable, SCRIPT, "--expected", expected, "--runner", runner,
                                   "--timeout", "60"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("FAIL: the lifted program ended with 66", done.stdout)
        self.assertTrue(TSAN in done.stdout, done.stdout[:400])
        self.assertIn(noise("after", 20000)[-4000:], done.stdout)
        self.assertNotIn("[before] line 00000:", done.stdout)


if __name__ == "__main__":
    unittest.main()
