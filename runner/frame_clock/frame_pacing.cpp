// Frame pacing to the frame-rate cap, and the A/V-sync and frame-time statistics taken at the same
// point. Runs after each presented flip on exactly one thread (the frame clock, or the present
// worker when that presents), so its state needs no lock.
#include "gpu/backend.h"
#include "gpu/frame_gen.h"
#include "runner/frame_clock/frame_clock.h"

#include <cstdlib>
#include <cstring>

namespace {

// A larger cap is not clamped to this value: frame_pacing_cap_from turns it into 0, which means no
// cap.
constexpr int32_t FRAME_CAP_MAX = 240;
// Frames per second while frame generation runs. It replaces the player's setting, even a setting
// of 0.
constexpr int32_t FRAME_GEN_CAP = 30;
constexpr double VSYNC_SLACK_S = 0.0015;
// Must match the sizes of ring and records in FramePacingState; the percentile indices and the
// n=120 text in frame_metrics are written for this count too.
constexpr uint32_t METRICS_RING = 120;

FramePacingState s_pacing;

// Deadlines are kept in seconds while the statistics use milliseconds. Reading through
// frame_clock_ops lets an installed fake clock drive the pacing.
double now_s() {
    return frame_clock_ops.now_ms() / 1000.0;
}

// Seconds since the first A/V-sync line (which itself reads 0).
double avsync_t(FramePacingState *p) {
    double now = now_s();
    if (!p->avsync_logged) {
        p->avsync_logged = true;
        p->avsync_first_s = now;
    }
    return now - p->avsync_first_s;
}

// Each switch is read once per state: the stored results are never negative, so the -1 marker is
// gone after the first call and later changes to the environment have no effect.
void read_switches(FramePacingState *p) {
    if (p->cap_setting < 0) {
        const char *cap = std::getenv("PS3_FPS_CAP");
        bool from_display = cap != nullptr && (std::strcmp(cap, "monitor") == 0 || std::strcmp(cap, "auto") == 0);
        // The display is asked only for the two words that need it; for other texts the 60 is
        // passed but not used.
        p->cap_setting = frame_pacing_cap_from(cap, from_display ? backend_display_refresh_hz() : 60);
        const char *novsync = std::getenv("PS3_NOVSYNC");
        p->vsync_on = (novsync == nullptr || std::strcmp(novsync, "0") == 0) ? 1 : 0;
    }
    if (p->avsync < 0) {
        const char *v = std::getenv("QUORLIN_AV_SYNC_DEBUG");
        p->avsync = (v == nullptr || v[0] == '\0' || std::strcmp(v, "0") == 0) ? 0 : 1;
    }
}

// Sleeps coarsely while more than 2 ms remain (waking 1 ms early), then yields up to the target.
void wait_until(FramePacingState *p, double target_s, double now) {
    FrameClockOps &o = frame_clock_ops;
    double start = now;
    // With 10.5 ms left this sleeps 9 ms, the fraction being cut off, and the yield loop covers
    // the rest. The loop rereads the clock, so a sleep that ends early does no harm.
    if (target_s - now > 0.002) o.sleep_ms(static_cast<uint32_t>((target_s - now - 0.001) * 1000.0));
    while (now_s() < target_s) o.yield();
    if (p->avsync) p->debug_wait_ms += (now_s() - start) * 1000.0;
}

// Deadlines advance by whole periods from the previous deadline, not from now, so small overshoots
// do not add up. The first call only anchors the schedule and does not wait. The cap must be above
// 0, since the period is its reciprocal.
void pace(FramePacingState *p, int32_t cap, bool fg, double now) {
    if (p->next_deadline == 0) {
        p->next_deadline = now;
        return;
    }
    double period = 1.0 / cap;
    p->next_deadline += period;
    // With vsync the presentation holds the frame to the display anyway; aiming a little early
    // keeps the cap from missing a refresh.
    double slack = (!fg && p->vsync_on && period > 0.003) ? VSYNC_SLACK_S : 0.0;
    double target = p->next_deadline - slack;
    // At a cap of 50 the period is 20 ms. With a deadline of 120 ms, a frame at 130 does not wait
    // and the deadline stays, so the next one is 140 and the lost time is made up. A frame at 145
    // is 25 ms late and restarts the schedule at 145.
    if (target > now) {
        wait_until(p, target, now);
    } else if (now - p->next_deadline > period) {
        // More than a period late: start over from now instead of running frames back to back.
        p->next_deadline = now;
    }
}

// Sums up windows of at least one second. The first call opens the window and has no interval to
// add, as there is no earlier frame end to measure from.
void avsync_stats(FramePacingState *p, double end_ms, double present_ms, const FlipRecord *r, bool fg) {
    p->waited_total += r->waited;
    p->coalesced_total += r->coalesced;
    p->late_total += r->late;
    if (r->coalesced != 0)
        std::fprintf(stderr, "[AVSYNC][FLIP] qpc_end_ms=%.3f flip=%u coalesced=%u\n", end_ms, r->flip, r->coalesced);
    uint64_t dispatches = fsr3_dispatch_count();
    if (!p->window_open) {
        p->window_open = true;
        p->window_start_ms = end_ms;
        p->window_dispatch_start = dispatches;
        p->window_wait_start_ms = p->debug_wait_ms;
    }
    p->present_total_ms += present_ms;
    if (p->have_prev_end) {
        double interval = end_ms - p->prev_end_ms;
        p->interval_sum_ms += interval;
        if (interval > p->interval_max_ms) p->interval_max_ms = interval;
        p->window_frames++;
    }
    p->prev_end_ms = end_ms;
    p->have_prev_end = true;
    double window_ms = end_ms - p->window_start_ms;
    // The window closes on the first frame at or past one second, so rates are divided by its real
    // length: 61 frames in 1016 ms give 60.04 fps.
    if (p->window_frames == 0 || window_ms < 1000.0) return;
    double window_s = window_ms / 1000.0;
    uint64_t window_dispatches = dispatches - p->window_dispatch_start;
    std::fprintf(stderr,
                 "[AVSYNC][PACE] t=%.3fs real_fps=%.2f est_pres_fps=%.2f fg_disp=%llu mean_ms=%.2f max_ms=%.2f "
                 "pres_ms=%.2f wait_ms=%.2f interp=%d deferred=%u coalesced=%u delayed=%u\n",
                 avsync_t(p), p->window_frames / window_s,
                 (static_cast<double>(p->window_frames) + static_cast<double>(window_dispatches)) / window_s,
                 static_cast<unsigned long long>(window_dispatches), p->interval_sum_ms / p->window_frames,
                 p->interval_max_ms, p->present_total_ms, p->debug_wait_ms - p->window_wait_start_ms, fg ? 1 : 0,
                 static_cast<unsigned>(p->waited_total), static_cast<unsigned>(p->coalesced_total),
                 static_cast<unsigned>(p->late_total));
    // The next window starts at this frame's end, and prev_end_ms is kept, so no interval between
    // two windows is lost.
    p->window_start_ms = end_ms;
    p->window_dispatch_start = dispatches;
    p->window_wait_start_ms = p->debug_wait_ms;
    p->present_total_ms = 0;
    p->interval_sum_ms = 0;
    p->interval_max_ms = 0;
    p->window_frames = 0;
    p->waited_total = 0;
    p->coalesced_total = 0;
    p->late_total = 0;
}

// Shifting the bits out from the lowest byte fixes the file's byte order, whatever the host's own
// is.
void put_le_double(std::FILE *f, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(bits >> (8 * i));
    std::fwrite(b, 1, sizeof b, f);
}

// Collects 120 intervals, then writes them to the file, prints their summary, or both; the two
// outputs are switched on separately. Records reach the file only in full batches.
void frame_metrics(FramePacingState *p, double end_ms) {
    if (p->metrics < 0) {
        const char *m = std::getenv("FRAME_METRICS");
        p->metrics = (m != nullptr && std::strtol(m, nullptr, 10) != 0) ? 1 : 0;
        const char *file = std::getenv("FRAME_TIMES");
        if (file != nullptr && file[0] != '\0') {
            p->times_file = std::fopen(file, "wb");
            if (p->times_file == nullptr) {
                std::fprintf(stderr, "[FRAME times] cannot open %s\n", file);
            } else {
                std::fwrite("FTIME01", 1, 8, p->times_file);  // with its terminating zero
            }
        }
    }
    if (!p->metrics && p->times_file == nullptr) return;
    if (p->metrics_have_prev) {
        double interval = end_ms - p->metrics_prev_end_ms;
        // The interval is stored twice because ring is sorted in place for the percentiles, while
        // records keeps the order of time for the file.
        p->ring[p->ring_count] = interval;
        p->records[p->ring_count][0] = end_ms;
        p->records[p->ring_count][1] = interval;
        p->ring_count++;
    }
    p->metrics_prev_end_ms = end_ms;
    p->metrics_have_prev = true;
    if (p->ring_count < METRICS_RING) return;
    if (p->times_file != nullptr) {
        for (uint32_t i = 0; i < METRICS_RING; ++i) {
            put_le_double(p->times_file, p->records[i][0]);
            put_le_double(p->times_file, p->records[i][1]);
        }
    }
    if (p->metrics) {
        double sum = 0;
        for (uint32_t i = 0; i < METRICS_RING; ++i) sum += p->ring[i];
        // Insertion sort, ascending; the percentiles below are read by position and depend on it.
        for (uint32_t i = 1; i < METRICS_RING; ++i) {
            double v = p->ring[i];
            uint32_t j = i;
            for (; j > 0 && p->ring[j - 1] > v; --j) p->ring[j] = p->ring[j - 1];
            p->ring[j] = v;
        }
        // Percentiles by nearest rank: 95% of 120 is the 114th value, index 113; 99% is 118.8,
        // rounded up to the 119th, index 118.
        std::fprintf(stderr,
                     "[FRAME metrics] n=120 mean_ms=%.3f p50_ms=%.3f p95_ms=%.3f p99_ms=%.3f min_ms=%.3f "
                     "max_ms=%.3f\n",
                     sum / METRICS_RING, p->ring[59], p->ring[113], p->ring[118], p->ring[0], p->ring[119]);
    }
    p->ring_count = 0;
}

}  // namespace

int32_t frame_pacing_cap_from(const char *text, int refresh_hz) {
    if (text == nullptr) return 0;
    long cap;
    if (std::strcmp(text, "monitor") == 0 || std::strcmp(text, "auto") == 0) {
        // A refresh rate below 2 is taken as unknown and becomes 60. A 360 Hz display passes here
        // but exceeds the limit below, so it runs without a cap.
        cap = refresh_hz < 2 ? 60 : refresh_hz;
    } else {
        cap = std::strtol(text, nullptr, 10);
    }
    return (cap < 0 || cap > FRAME_CAP_MAX) ? 0 : static_cast<int32_t>(cap);
}

void frame_pacing_step(FramePacingState *p, double end_ms, double present_ms, const FlipRecord *record,
                       bool fg_active) {
    read_switches(p);
    uint8_t fg = fg_active ? 1 : 0;
    int32_t cap = fg ? FRAME_GEN_CAP : p->cap_setting;
    // The clock is read only when a cap applies; without one, the 0.0 is never used as a time.
    double now = cap > 0 ? now_s() : 0.0;

    bool do_pace = true;
    if (fg != p->prev_fg) {
        // Frame generation doubles the presented rate: the cap changes with it, and the schedule
        // restarts rather than paying the difference back in one long sleep.
        int reanchored = 0;
        // Clearing the deadline makes pace anchor afresh if a cap applies again later.
        if (cap <= 0) {
            p->next_deadline = 0;
            do_pace = false;
        } else if (p->prev_cap != -1 && cap != p->prev_cap) {
            p->next_deadline = now;
            reanchored = 1;
            do_pace = false;
        }
        if (p->avsync)
            std::fprintf(stderr,
                         "[AVSYNC][CAP] t=%.3fs interpolating %d->%d reanchor=%d prev_cap=%d base_cap=%d "
                         "prev_next=%.4f\n",
                         avsync_t(p), p->prev_fg, fg, reanchored, p->prev_cap, cap, p->next_deadline);
    }
    // Stored on every call, so prev_cap is -1 only during the first one, when there is no schedule
    // to restart.
    p->prev_fg = fg;
    p->prev_cap = cap;

    // Pacing comes before the statistics so that wait_ms includes this frame's wait. As end_ms was
    // taken before the wait, that wait shows up in the next frame's interval.
    if (do_pace && cap > 0) pace(p, cap, fg_active, now);
    if (p->avsync) avsync_stats(p, end_ms, present_ms, record, fg_active);
    frame_metrics(p, end_ms);
}

void frame_pacing(double end_ms, double present_ms, const FlipRecord *record) {
    frame_pacing_step(&s_pacing, end_ms, present_ms, record, fsr3_active());
}
