// The function-trace recorder (PS3_FTRACE="<start s>:<seconds>:<path>"): blocking spans of system
// calls and of other components, kept in one preallocated array and written to a text file once,
// when a span starts after the recording window or at process exit.
//
// Recording threads claim a slot with one atomic increment and fill it without a lock; the kind is
// stored last (release), so the writer, which reads it with acquire, skips a slot still being
// filled. The sleep-merge records are per guest thread and written by that thread only (and read by
// the writer at the end). The span array is never freed: a late recorder may still be filling.
#include "runtime/diag/diag.h"

#include "platform/platform_thread.h"
#include "runtime/env_switch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int FTRACE_UNCONFIGURED = 0;
constexpr int FTRACE_CONFIGURING = 1;
constexpr int FTRACE_RECORDING = 2;
constexpr int FTRACE_OFF = 3;

constexpr uint32_t FTRACE_THREADS = 256;
constexpr size_t FTRACE_PATH_MAX = 1023;
constexpr size_t FTRACE_NAME_SIZE = 28;
constexpr uint64_t FTRACE_SYS_SLEEP = 141;

struct FtraceSpan {
    uint64_t start;
    uint64_t end;
    uint32_t a;
    uint32_t b;
    uint32_t tid;
    uint32_t kind;  // 0: slot not filled
};
static_assert(sizeof(FtraceSpan) == 32);

struct SleepMerge {
    uint64_t start;
    uint64_t end;
    uint32_t glr;
    uint32_t count;  // 0: empty
};

struct Ftrace {
    std::atomic<int> state{FTRACE_UNCONFIGURED};
    char path[FTRACE_PATH_MAX + 1];
    uint64_t t0;
    uint64_t window_start;
    uint64_t window_end;
    uint64_t min_ns;
    uint64_t merge_ns;
    uint32_t capacity;
    FtraceSpan *spans;  // set before the state becomes recording
    std::atomic<uint32_t> span_count{0};
    std::atomic<uint32_t> dropped{0};
    std::atomic<uint32_t> written{0};
    char names[FTRACE_THREADS][FTRACE_NAME_SIZE];
    SleepMerge merges[FTRACE_THREADS];
};

Ftrace s_ft;

// t0 plus a number of seconds, kept inside the u64 range.
uint64_t offset_ns(uint64_t t0, double seconds) {
    double v = static_cast<double>(t0) + seconds * 1e9;
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709549568.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

double rel_us(uint64_t t) {
    return static_cast<double>(static_cast<int64_t>(t - s_ft.t0)) / 1000.0;
}

// Parses "<start>:<seconds>:<path>"; false when a number or a separator is missing or the duration
// is not positive.
bool parse_spec(const char *text, double *start, double *seconds, const char **path) {
    char *end = nullptr;
    *start = std::strtod(text, &end);
    if (end == text || *end != ':' || !std::isfinite(*start)) return false;
    const char *p = end + 1;
    *seconds = std::strtod(p, &end);
    if (end == p || *end != ':' || !std::isfinite(*seconds) || !(*seconds > 0.0)) return false;
    *path = end + 1;
    return true;
}

void ftrace_at_exit() {
    ftrace_write();
}

// Decides whether to record; the caller holds state 1.
int ftrace_configure() {
    const char *spec = std::getenv("PS3_FTRACE");
    if (spec == nullptr || spec[0] == '\0') {
        s_ft.state.store(FTRACE_OFF, std::memory_order_release);
        return 0;
    }
    double start = 0, seconds = 0;
    const char *path = nullptr;
    if (!parse_spec(spec, &start, &seconds, &path)) {
        std::fprintf(stderr, "[ftrace] PS3_FTRACE=<start s>:<seconds>:<path>, got '%s'\n", spec);
        s_ft.state.store(FTRACE_OFF, std::memory_order_release);
        return 0;
    }
    std::snprintf(s_ft.path, sizeof s_ft.path, "%s", path);
    s_ft.min_ns = env_number("PS3_FTRACE_MIN_US", 20000, 10) * 1000u;
    s_ft.merge_ns = env_number("PS3_FTRACE_MERGE_US", 300000, 10) * 1000u;
    uint64_t cap = env_number("PS3_FTRACE_CAP", 4194304, 10);
    s_ft.capacity = cap > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(cap);
    // At least one record, so a capacity of 0 still has an array (every span is then dropped).
    s_ft.spans = static_cast<FtraceSpan *>(std::calloc(s_ft.capacity != 0 ? s_ft.capacity : 1, sizeof(FtraceSpan)));
    if (s_ft.spans == nullptr) {
        std::fprintf(stderr, "[ftrace] no memory for %u spans\n", s_ft.capacity);
        s_ft.state.store(FTRACE_OFF, std::memory_order_release);
        return 0;
    }
    s_ft.t0 = platform_monotonic_ns();
    s_ft.window_start = offset_ns(s_ft.t0, start);
    s_ft.window_end = offset_ns(s_ft.window_start, seconds);
    std::atexit(ftrace_at_exit);
    std::fprintf(stderr, "[ftrace] recording %.1f s from t=%.1f s into %s\n", seconds, start, s_ft.path);
    s_ft.state.store(FTRACE_RECORDING, std::memory_order_release);
    return 1;
}

}  // namespace

int ftrace_state() {
    return s_ft.state.load(std::memory_order_acquire);
}

int ftrace_active() {
    int expected = FTRACE_UNCONFIGURED;
    if (!s_ft.state.compare_exchange_strong(expected, FTRACE_CONFIGURING, std::memory_order_acq_rel))
        return expected == FTRACE_RECORDING ? 1 : 0;
    return ftrace_configure();
}

void ftrace_thread_name(uint64_t tid, const char *name) {
    if (tid >= FTRACE_THREADS || name == nullptr) return;
    std::snprintf(s_ft.names[tid], FTRACE_NAME_SIZE, "%s", name);
}

bool ftrace_window(uint64_t *start_ns, uint64_t *end_ns) {
    if (ftrace_state() != FTRACE_RECORDING) return false;
    *start_ns = s_ft.window_start;
    *end_ns = s_ft.window_end;
    return true;
}

void ftrace_append(uint64_t start_ns, uint64_t end_ns, uint32_t a, uint32_t b, uint32_t tid, uint32_t kind) {
    if (s_ft.spans == nullptr || kind == 0) return;
    uint32_t i = s_ft.span_count.fetch_add(1, std::memory_order_relaxed);
    if (i >= s_ft.capacity) {
        s_ft.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    FtraceSpan &s = s_ft.spans[i];
    s.start = start_ns;
    s.end = end_ns;
    s.a = a;
    s.b = b;
    s.tid = tid;
    __atomic_store_n(&s.kind, kind, __ATOMIC_RELEASE);
}

void ftrace_syscall_span(uint64_t n, uint64_t start_ns, uint64_t end_ns, uint32_t glr, uint64_t tid) {
    if (ftrace_state() != FTRACE_RECORDING) return;
    if (n == FTRACE_SYS_SLEEP) {
        if (tid >= FTRACE_THREADS) return;
        SleepMerge &r = s_ft.merges[tid];
        if (r.count != 0 && r.glr == glr && start_ns - r.end <= s_ft.merge_ns) {
            r.end = end_ns;
            r.count++;
            return;
        }
        if (r.count != 0 && ftrace_state() == FTRACE_RECORDING && r.end >= s_ft.window_start) {
            if (r.start > s_ft.window_end)
                ftrace_write();
            else
                ftrace_append(r.start, r.end, r.count, r.glr, static_cast<uint32_t>(tid), 2);
        }
        r = {start_ns, end_ns, glr, 1};
        return;
    }
    if (end_ns - start_ns < s_ft.min_ns || end_ns < s_ft.window_start) return;
    if (start_ns > s_ft.window_end) {
        ftrace_write();
        return;
    }
    ftrace_append(start_ns, end_ns, static_cast<uint32_t>(n), glr, static_cast<uint32_t>(tid), 1);
}

void ftrace_write() {
    // Without a recording there is nothing to write (the process-exit path calls this regardless).
    if (s_ft.spans == nullptr) return;
    if (s_ft.written.exchange(1, std::memory_order_acq_rel) != 0) return;
    s_ft.state.store(FTRACE_OFF, std::memory_order_release);
    for (uint32_t t = 0; t < FTRACE_THREADS; t++) {
        const SleepMerge &r = s_ft.merges[t];
        if (r.count == 0) continue;
        if (s_ft.span_count.load(std::memory_order_relaxed) >= s_ft.capacity) break;
        ftrace_append(r.start, r.end, r.count, r.glr, t, 2);
    }
    FILE *f = std::fopen(s_ft.path, "w");
    if (f == nullptr) {
        std::fprintf(stderr, "[ftrace] cannot write %s\n", s_ft.path);
        return;
    }
    uint32_t filled = std::min(s_ft.span_count.load(std::memory_order_acquire), s_ft.capacity);
    uint32_t dropped = s_ft.dropped.load(std::memory_order_relaxed);
    std::fprintf(f, "# ps3_ftrace start_us=%.3f end_us=%.3f spans=%u dropped=%u\n", rel_us(s_ft.window_start),
                 rel_us(s_ft.window_end), filled, dropped);
    for (uint32_t t = 0; t < FTRACE_THREADS; t++)
        if (s_ft.names[t][0] != '\0') std::fprintf(f, "T %u %s\n", t, s_ft.names[t]);
    uint32_t lines = 0;
    for (uint32_t i = 0; i < filled; i++) {
        const FtraceSpan &s = s_ft.spans[i];
        uint32_t kind = __atomic_load_n(&s.kind, __ATOMIC_ACQUIRE);
        if (kind == 0) continue;
        std::fprintf(f, "%u %u %x %x %.3f %.3f\n", kind, s.tid, s.a, s.b, rel_us(s.start), rel_us(s.end));
        lines++;
    }
    std::fclose(f);
    std::fprintf(stderr, "[ftrace] wrote %u spans (%u dropped) to %s\n", lines, dropped, s_ft.path);
}
