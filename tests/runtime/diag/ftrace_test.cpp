/*
 * Drives the span recorder through its environment settings and checks the text file and the
 * stderr messages it produces. Each test sets PS3_FTRACE before the recorder is first asked for
 * its state, feeds it spans with chosen times (the last test makes real system calls instead), has
 * the file written and parses it back with read_trace. The recorder's state is shared by the whole
 * process and ends at 3, after which ftrace_active returns 0. Nothing here resets it, so each test
 * relies on starting with a recorder that has not yet read its settings, as in a process of its
 * own.
 */
#include "runtime/diag/diag.h"

#include "runtime/lv2/lv2.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/syscall/ppu_syscall.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Span times passed to the recorder are in nanoseconds, while the file holds microseconds: a
// difference of 9 * MS reads back as 9000.0.
constexpr uint64_t MS = 1000000;

// The process id keeps test processes running side by side from overwriting each other's file.
std::string trace_path() {
    return testing::TempDir() + "ftrace_" + std::to_string(getpid()) + ".txt";
}

// For kind 1, a is the system call number and b the value passed with it; for kind 2, a run of
// merged sleeps, a is how many were merged and b their call site.
struct TraceFile {
    std::string header;
    std::vector<std::string> names;
    struct Span {
        unsigned kind, tid, a, b;
        double start, end;
    };
    std::vector<Span> spans;
};

// Sorts lines by prefix, and whatever has no known prefix must parse as a span, with a and b in
// hexadecimal. A file that cannot be opened gives an empty result rather than a failure, so
// callers have to check the span count.
TraceFile read_trace(const std::string &path) {
    TraceFile t;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("# ", 0) == 0) {
            t.header = line;
        } else if (line.rfind("T ", 0) == 0) {
            t.names.push_back(line);
        } else {
            TraceFile::Span s{};
            EXPECT_EQ(std::sscanf(line.c_str(), "%u %u %x %x %lf %lf", &s.kind, &s.tid, &s.a, &s.b, &s.start, &s.end), 6)
                << line;
            t.spans.push_back(s);
        }
    }
    return t;
}

// Starts recording "0:100:<path>" (the window opens at once) and returns the window start.
uint64_t start_recording(const std::string &path, const char *min_us = "1000") {
    // Both variables must be set before the ftrace_active call below, which takes up the settings
    // and prints the message compared here.
    setenv("PS3_FTRACE", ("0:100:" + path).c_str(), 1);
    setenv("PS3_FTRACE_MIN_US", min_us, 1);
    CaptureStderr();
    EXPECT_EQ(ftrace_active(), 1);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err, "[ftrace] recording 100.0 s from t=0.0 s into " + path + "\n");
    uint64_t ws = 0, we = 0;
    EXPECT_TRUE(ftrace_window(&ws, &we));
    EXPECT_EQ(we - ws, 100000 * MS);
    return ws;
}

// The five sleeps run from 10 to 11 ms up to 18 to 19 ms with 1 ms between them, so they merge
// into one span of 9 ms. The kept call starts at 1 ms, which puts the merged span 9000 us after
// it.
TEST(Ftrace, SpansAreBalancedAndSleepsMerge) {
    std::string path = trace_path();
    uint64_t ws = start_recording(path);
    ftrace_thread_name(3, "worker");
    ftrace_thread_name(300, "ignored");
    ftrace_syscall_span(130, ws + 1 * MS, ws + 5 * MS, 0x00020104, 3);              // 4 ms: kept
    ftrace_syscall_span(130, ws + 6 * MS, ws + 6 * MS + MS / 2, 0x00020104, 3);     // 0.5 ms: too short
    // Five sleeps from one call site, each within the merge gap of the last: one span of count 5.
    for (uint64_t i = 0; i < 5; i++) ftrace_syscall_span(141, ws + (10 + 2 * i) * MS, ws + (11 + 2 * i) * MS, 0x30000, 3);
    // A sleep from elsewhere closes that run and starts its own, flushed when the file is written.
    ftrace_syscall_span(141, ws + 30 * MS, ws + 31 * MS, 0x40000, 3);
    EXPECT_EQ(ftrace_state(), 2);
    CaptureStderr();
    ftrace_write();
    ftrace_write();  // once only
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err, "[ftrace] wrote 3 spans (0 dropped) to " + path + "\n");
    EXPECT_EQ(ftrace_state(), 3);
    EXPECT_EQ(ftrace_active(), 0);

    TraceFile t = read_trace(path);
    EXPECT_EQ(t.header, "# ps3_ftrace start_us=0.000 end_us=100000000.000 spans=3 dropped=0");
    ASSERT_EQ(t.names.size(), 1u);
    EXPECT_EQ(t.names[0], "T 3 worker");
    ASSERT_EQ(t.spans.size(), 3u);
    EXPECT_EQ(t.spans[0].kind, 1u);
    EXPECT_EQ(t.spans[0].a, 130u);
    EXPECT_EQ(t.spans[0].b, 0x00020104u);
    EXPECT_EQ(t.spans[1].kind, 2u);
    EXPECT_EQ(t.spans[1].a, 5u);
    EXPECT_EQ(t.spans[1].b, 0x30000u);
    EXPECT_EQ(t.spans[2].kind, 2u);
    EXPECT_EQ(t.spans[2].a, 1u);
    EXPECT_EQ(t.spans[2].b, 0x40000u);
    for (const TraceFile::Span &s : t.spans) {
        EXPECT_EQ(s.tid, 3u);
        EXPECT_LE(s.start, s.end);
    }
    EXPECT_DOUBLE_EQ(t.spans[1].start - t.spans[0].start, 9000.0);
    EXPECT_DOUBLE_EQ(t.spans[1].end - t.spans[1].start, 9000.0) << "first sleep start to last sleep end";
    // Nothing is recorded after the file was written.
    ftrace_append(ws, ws + 1, 1, 1, 1, 1);
    std::remove(path.c_str());
}

// PS3_FTRACE_MIN_US has to be unset here, since the 19 ms span is dropped by the default limit.
// The spans outside the window last almost 29 ms or more, so only their position can exclude them.
TEST(Ftrace, WindowStartsAfterTheConfiguredDelay) {
    std::string path = trace_path();
    setenv("PS3_FTRACE", ("5:10:" + path).c_str(), 1);
    CaptureStderr();
    ASSERT_EQ(ftrace_active(), 1);
    GetCapturedStderr();
    uint64_t ws = 0, we = 0;
    ASSERT_TRUE(ftrace_window(&ws, &we));
    ftrace_syscall_span(130, ws - 30 * MS, ws - 1, 1, 1);       // ended before the window
    ftrace_syscall_span(130, ws, ws + 19 * MS, 1, 1);           // 19 ms: below the 20 ms default
    ftrace_syscall_span(130, ws + 1 * MS, ws + 25 * MS, 2, 1);  // kept
    CaptureStderr();
    // No ftrace_write call is needed: a span starting past the end of the window triggers the
    // write, and is not itself counted.
    ftrace_syscall_span(130, we + 1, we + 30 * MS, 3, 1);  // starts after the window: writes the file
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("[ftrace] wrote 1 spans (0 dropped)"), std::string::npos) << err;
    TraceFile t = read_trace(path);
    EXPECT_EQ(t.header, "# ps3_ftrace start_us=5000000.000 end_us=15000000.000 spans=1 dropped=0");
    ASSERT_EQ(t.spans.size(), 1u);
    EXPECT_EQ(t.spans[0].b, 2u);
    std::remove(path.c_str());
}

// With room for two spans, the third is counted as dropped and the earlier ones stay, so the last
// stored span has b = 1. The capacity must be set before recording starts.
TEST(Ftrace, FullArrayCountsDrops) {
    std::string path = trace_path();
    setenv("PS3_FTRACE_CAP", "2", 1);
    uint64_t ws = start_recording(path);
    for (uint32_t i = 0; i < 3; i++) ftrace_syscall_span(130, ws + i * 10 * MS, ws + i * 10 * MS + 2 * MS, i, 1);
    CaptureStderr();
    ftrace_write();
    GetCapturedStderr();
    TraceFile t = read_trace(path);
    EXPECT_EQ(t.header, "# ps3_ftrace start_us=0.000 end_us=100000000.000 spans=2 dropped=1");
    ASSERT_EQ(t.spans.size(), 2u);
    EXPECT_EQ(t.spans[1].b, 1u);
    std::remove(path.c_str());
}

// The message flag separates a malformed value, which is reported, from an empty one, which turns
// the recorder off silently.
struct BadSpecCase {
    const char *name;
    const char *value;
    bool message;
};

class FtraceBadSpec : public testing::TestWithParam<BadSpecCase> {};

TEST_P(FtraceBadSpec, TurnsTheRecorderOff) {
    const BadSpecCase &c = GetParam();
    setenv("PS3_FTRACE", c.value, 1);
    CaptureStderr();
    EXPECT_EQ(ftrace_active(), 0);
    std::string err = GetCapturedStderr();
    // A rejected setting leads straight to the same final state as a finished recording.
    EXPECT_EQ(ftrace_state(), 3);
    EXPECT_EQ(ftrace_active(), 0);
    if (c.message)
        EXPECT_EQ(err, std::string("[ftrace] PS3_FTRACE=<start s>:<seconds>:<path>, got '") + c.value + "'\n");
    else
        EXPECT_EQ(err, "");
    ftrace_write();  // never recorded: writes nothing
}

// The case name becomes the end of the test name, so it must be unique and limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Specs, FtraceBadSpec,
                         testing::Values(BadSpecCase{"zero_duration", "5:0:trace.txt", true},
                                         BadSpecCase{"negative_duration", "5:-1:trace.txt", true},
                                         BadSpecCase{"no_numbers", "abc", true},
                                         BadSpecCase{"no_path", "5:10", true},
                                         BadSpecCase{"empty", "", false}),
                         [](const testing::TestParamInfo<BadSpecCase> &info) { return std::string(info.param.name); });

// Recording starts normally with such a path; the failure shows only when the file is written.
TEST(Ftrace, UnwritablePathIsReported) {
    uint64_t ws = start_recording("/nonexistent-folder/x.txt");
    ftrace_syscall_span(130, ws, ws + 5 * MS, 1, 1);
    CaptureStderr();
    ftrace_write();
    EXPECT_EQ(GetCapturedStderr(), "[ftrace] cannot write /nonexistent-folder/x.txt\n");
}

// The system-call entry starts the recorder on its first call and merges the thread's sleeps.
TEST(Ftrace, SystemCallEntryRecordsMergedSleeps) {
    // Guest memory and the system call table must be ready before ppu_syscall dispatches through
    // them.
    ASSERT_TRUE(vm_reserve());
    lv2_build_syscall_table(Lv2SyscallTable);
    std::string path = trace_path();
    setenv("PS3_FTRACE", ("0:1000:" + path).c_str(), 1);
    CaptureStderr();
    for (int i = 0; i < 4; i++) {
        // Each call gets a fresh context, so the run of sleeps is not carried in it; the same
        // thread id and lr let the four calls merge.
        PpuContext ctx{};
        ctx.gpr[11] = 141;  // sys_timer_usleep
        ctx.gpr[3] = 10;
        ctx.lr = 0x00020104;
        ctx.tid = 5;
        ppu_syscall(&ctx);
    }
    // Closes the sleep run still open, which becomes the single span. Its 10 us sleeps fall far
    // below the 20 ms default, so merged sleeps are not held to that limit.
    ftrace_write();
    GetCapturedStderr();
    TraceFile t = read_trace(path);
    ASSERT_EQ(t.spans.size(), 1u) << t.header;
    EXPECT_EQ(t.spans[0].kind, 2u);
    EXPECT_EQ(t.spans[0].tid, 5u);
    EXPECT_EQ(t.spans[0].a, 4u);
    EXPECT_EQ(t.spans[0].b, 0x00020104u);
    EXPECT_LE(t.spans[0].start, t.spans[0].end);
    std::remove(path.c_str());
}

}  // namespace
