// The frame clock's thread, its loop and the flip step. Only the frame-clock thread walks the
// command FIFO, ticks vblank and flips, pumps the window and gates presentation, so the RSX
// register state has one writer. Guest threads meet the clock only through the flip and FIFO words
// of the command front end and the FIFO kick event.
#include "runner/frame_clock/frame_clock.h"

#include "gpu/backend.h"
#include "host/input/input.h"
#include "host/savedata_ui/savedata_ui.h"
#include "libs/cellAudio/cell_audio.h"
#include "libs/cellSail/cell_sail.h"
#include "libs/cellSaveData/cell_save_data.h"
#include "libs/gcm/gcm_frame.h"
#include "platform/platform_event.h"
#include "platform/platform_signal.h"
#include "platform/platform_thread.h"
#include "runner/scene/scene_checkpoint.h"
#include "runtime/diag/perf.h"
#include "runtime/lv2/lv2_process.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

std::atomic<int32_t> frame_clock_stop{0};
FrameClockStats frame_clock_stats;

namespace {

double platform_now_ms() {
    return static_cast<double>(platform_monotonic_ns()) / 1e6;
}

void platform_sleep_whole_ms(uint32_t ms) {
    platform_sleep_ms(ms);
}

std::atomic<int32_t> s_shutdown_claimed{0};

constexpr double GATE_INTERVAL_MS = 100.0;
constexpr double LATE_WAIT_MS = 16.7;
constexpr double STATS_WINDOW_MS = 2000.0;
constexpr int KICK_SPINS = 64;
// How long the tear-down lets a save in progress go on before it ends the process regardless.
constexpr uint32_t SAVE_FINISH_MS = 10000;

// The presentation poll with the bookkeeping of the flip that waits for it: a busy answer starts
// the wait, a free one ends it and marks the flip late when it lasted too long. A lost device (3)
// is not a wait: presentation will never come.
int poll_presentation(FlipStepState *s) {
    FrameClockOps &o = frame_clock_ops;
    int answer = o.present_poll(s->in_flip ? &s->record : nullptr);
    if (s->in_flip && answer != 3) {
        if (answer != 0) {
            if (s->wait_start_ms == 0) {
                s->record.waited = 1;
                s->wait_start_ms = o.now_ms();
            }
        } else if (s->wait_start_ms != 0) {
            if (o.now_ms() - s->wait_start_ms > LATE_WAIT_MS) s->record.late = 1;
            s->wait_start_ms = 0;
        }
    }
    return answer;
}

void present_taken_flip(FlipStepState *s) {
    FrameClockOps &o = frame_clock_ops;
    PerfFrameStats stats;
    bool perf = perf_enabled();
    if (perf) perf_flip_stats(s->record.flip, &stats);
    FlipRecord copy = s->record;
    double start = o.now_ms();
    int worker = o.guest_flip(perf ? &stats : nullptr, &copy);
    double end = o.now_ms();
    frame_clock_stats.present_s += (end - start) / 1000.0;
    frame_clock_stats.present_count++;
    // The present worker paces the frames it presents itself.
    if (worker == 0) {
        if (perf) perf_frame_report(&stats, end);
        frame_pacing(end, end - start, &copy);
    }
    s->last_presented = s->record.flip;
    s->in_flip = 0;
}

// False when the window was closed or the device lost.
bool pump_timed() {
    FrameClockOps &o = frame_clock_ops;
    double start = o.now_ms();
    int r = o.pump_messages();
    frame_clock_stats.pump_s += (o.now_ms() - start) / 1000.0;
    frame_clock_stats.pumps++;
    return r >= 0;
}

void drain_timed(bool whole_fifo) {
    FrameClockOps &o = frame_clock_ops;
    double start = o.now_ms();
    if (whole_fifo) {
        o.process_fifo();
    } else {
        o.process_fifo_to_flip();
    }
    frame_clock_stats.drain_s += (o.now_ms() - start) / 1000.0;
    frame_clock_stats.drains++;
}

// After a drain: until the game's first flip, render whatever it has drawn at most ten times a
// second, so loading screens drawn without a flip still reach the window.
void after_drain_gate(FrameClockLoop *loop) {
    FrameClockOps &o = frame_clock_ops;
    if (!flip_step(&loop->flip, true)) return;
    if (loop->flip.last_presented != 0) return;
    double now = o.now_ms();
    if (now - loop->last_gate_ms < GATE_INTERVAL_MS) return;
    if (poll_presentation(&loop->flip) == 0) {
        o.present_gate();
        loop->last_gate_ms = now;
    }
}

void print_frame_stats(double now_ms) {
    FrameClockStats &st = frame_clock_stats;
    double s = (now_ms - st.window_start_ms) / 1000.0;
    std::fprintf(stderr,
                 "[FRAME] outer/s=%.1f due/s=%.1f pump/s=%.0f drain/s=%.0f | drain %.3fs of %.2fs | wait %.3fs | "
                 "pres %.3fs (%u) | pump %.3fs%c",
                 static_cast<double>(st.iterations) / s, static_cast<double>(st.due) / s,
                 static_cast<double>(st.pumps) / s, static_cast<double>(st.drains) / s, st.drain_s, s, st.wait_s,
                 st.present_s, st.present_count, st.pump_s, '\n');
    st = FrameClockStats{};
    st.window_start_ms = now_ms;
}

}  // namespace

FrameClockOps frame_clock_ops = {
    platform_now_ms,
    platform_sleep_whole_ms,
    platform_thread_yield,
    present_poll,
    present_gate,
    backend_guest_flip,
    pump_messages,
    cellGcm_flip_request_count,
    cellGcm_take_flip_pending,
    cellGcm_fifo_has_work,
    cellGcm_fifo_kick_wait,
    cellGcm_rsx_process_fifo,
    cellGcm_rsx_process_fifo_to_flip,
    cellGcmTickVBlank,
    cellGcmTickFlip,
    scene_checkpoint_poll,
};

int frame_schedule_due(FrameSchedule *schedule, double now_ms) {
    if (now_ms < schedule->next_due_ms) return 0;
    double due = std::trunc((now_ms - schedule->next_due_ms) / schedule->interval_ms + 1.0);
    if (due >= FRAME_CLOCK_MAX_CATCH_UP + 1) {
        schedule->next_due_ms = now_ms + schedule->interval_ms;
    } else {
        schedule->next_due_ms += due * schedule->interval_ms;
    }
    return due > FRAME_CLOCK_MAX_CATCH_UP ? FRAME_CLOCK_MAX_CATCH_UP : static_cast<int>(due);
}

double frame_clock_tick_interval_ms(const char *tick_hz) {
    double rate = 60.0;
    if (tick_hz != nullptr && tick_hz[0] != '\0') rate = std::strtod(tick_hz, nullptr);
    if (!(rate >= 30.0 && rate <= 240.0)) return 1000.0 / 60.0;
    return 1000.0 / rate;
}

void frame_clock_display_size(const char *internal, uint32_t *width, uint32_t *height) {
    long h = 720;
    if (internal != nullptr && internal[0] != '\0') h = std::strtol(internal, nullptr, 10);
    if (h < 480 || h > 2160) {
        std::fprintf(stderr, "[output] PS3_INTERNAL=%s is not a height; using %dp\n", internal, 720);
        h = 720;
    }
    if (h % 2 != 0) h += 1;
    *height = static_cast<uint32_t>(h);
    *width = 2 * static_cast<uint32_t>((16 * h + 8) / 18);
}

bool flip_step(FlipStepState *s, bool after_drain) {
    FrameClockOps &o = frame_clock_ops;
    uint32_t count = o.flip_request_count();
    if (!s->in_flip) {
        if (o.take_flip_pending() != 0) s->pending_seen = 1;
        if (count != s->last_presented) {
            s->record = FlipRecord{count, 0, 0, 0};
            s->in_flip = 1;
            s->pending_seen = 0;
        }
    }
    int answer = poll_presentation(s);
    if (answer != 0) {
        // The renderer is more than two frames behind: fold the flips the guest made meanwhile into
        // the waiting one instead of queueing frames it would show late.
        if (answer == 2 && s->in_flip && count != s->record.flip) {
            o.take_flip_pending();
            s->record.coalesced += count - s->record.flip;
            s->record.flip = count;
            s->wait_start_ms = o.now_ms();
        }
        return false;
    }
    if (!s->in_flip) return s->pending_seen == 0;
    present_taken_flip(s);
    if (after_drain) return true;
    s->pending_seen = o.take_flip_pending() != 0 ? 1 : 0;
    if (s->pending_seen || o.flip_request_count() != s->last_presented) return false;
    return poll_presentation(s) == 0;
}

void frame_clock_loop_init(FrameClockLoop *loop, bool backend, double interval_ms, uint32_t kick_wait_ms) {
    double now = frame_clock_ops.now_ms();
    loop->backend = backend;
    loop->kick_wait_ms = kick_wait_ms;
    loop->schedule.interval_ms = interval_ms;
    loop->schedule.next_due_ms = now;
    loop->flip = FlipStepState{};
    loop->last_gate_ms = now - GATE_INTERVAL_MS;
}

bool frame_clock_iteration(FrameClockLoop *loop) {
    FrameClockOps &o = frame_clock_ops;
    FrameClockStats &st = frame_clock_stats;
    bool slept = false;
    if (loop->backend && poll_presentation(&loop->flip) != 0) {
        o.sleep_ms(1);
        slept = true;
    }

    // Idle: a short spin first, so a kick that is already on its way costs no sleep, then the kick
    // wait, which a guest store to PUT ends at once.
    if (!slept && !loop->flip.in_flip && !loop->flip.pending_seen && loop->kick_wait_ms > 0 && !o.fifo_has_work()) {
        bool work = false;
        for (int i = 0; i < KICK_SPINS && !work; ++i) {
            platform_cpu_relax();
            work = o.fifo_has_work();
        }
        if (!work) {
            double start = o.now_ms();
            o.fifo_kick_wait(loop->kick_wait_ms);
            st.wait_s += (o.now_ms() - start) / 1000.0;
        }
    }

    int ticks = frame_schedule_due(&loop->schedule, o.now_ms());
    st.due += static_cast<uint64_t>(ticks);
    for (int i = 0; i < ticks; ++i) {
        if (loop->backend && !pump_timed()) return false;
        o.tick_vblank();
        o.tick_flip();
        if (loop->backend) {
            drain_timed(flip_step(&loop->flip, false));
            after_drain_gate(loop);
        }
    }
    if (ticks == 0 && loop->backend) {
        drain_timed(flip_step(&loop->flip, false));
        if (!pump_timed()) return false;
        after_drain_gate(loop);
    }

    st.iterations++;
    double now = o.now_ms();
    if (now - st.window_start_ms >= STATS_WINDOW_MS && st.drains > 0) print_frame_stats(now);
    o.checkpoint_poll();
    return true;
}

void frame_clock_thread(void *) {
    FrameClockOps &o = frame_clock_ops;
    frame_clock_stats = FrameClockStats{};
    frame_clock_stats.window_start_ms = o.now_ms();

    const char *title = std::getenv("PS3_TITLE");
    if (title == nullptr || title[0] == '\0') title = "Quorlin: Videzo Vandrels";
    uint32_t width = 0;
    uint32_t height = 0;
    frame_clock_display_size(std::getenv("PS3_INTERNAL"), &width, &height);
    std::fprintf(stderr, "[output] guest display coordinates %ux%u\n", width, height);

    bool backend = backend_init(width, height, title) == 0;
    std::fprintf(stderr, "[rsx] %s backend init %s\n", backend_name(), backend ? "OK -- window open" : "FAILED");
    std::fprintf(stderr, "[frame_clock] host tid=%lu\n", static_cast<unsigned long>(platform_thread_id()));
    if (backend) present_worker_start(frame_pacing);

    // Read once per process; the thread is started once.
    static const double interval_ms = frame_clock_tick_interval_ms(std::getenv("PS3_TICK_HZ"));
    static const long kick_wait = [] {
        const char *v = std::getenv("PS3_KICKWAIT");
        return (v != nullptr && v[0] != '\0') ? std::strtol(v, nullptr, 10) : 1L;
    }();
    FrameClockLoop loop;
    // The largest 32-bit wait would mean "for ever" to the event.
    uint32_t kick_ms = kick_wait <= 0 ? 0u
                       : kick_wait >= PLATFORM_WAIT_INFINITE ? PLATFORM_WAIT_INFINITE - 1u
                                                             : static_cast<uint32_t>(kick_wait);
    frame_clock_loop_init(&loop, backend, interval_ms, kick_ms);

    while (frame_clock_stop.load(std::memory_order_acquire) == 0) {
        if (!frame_clock_iteration(&loop)) {
            // The game may still be running on its threads; the process ends here regardless.
            std::fprintf(stderr, "[shutdown] window closed; shutting down subsystems\n");
            shutdown_once();
            process_end(0);
        }
        // A termination request from outside ends the runner as a closed window does, with or
        // without a renderer, and says so in its exit code.
        if (int sig = platform_stop_signal_pending(); sig != 0) {
            std::fprintf(stderr, "[shutdown] signal %d; shutting down subsystems\n", sig);
            shutdown_once();
            process_end(128 + sig);
        }
    }
    shutdown_once();
}

void shutdown_once() {
    int32_t expected = 0;
    if (!s_shutdown_claimed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
    // A save in flight is finished first: the process ends right after the tear-down. An open save
    // picker would wait for the player for ever: it is answered as cancelled, and a save call that
    // would open it later goes without it.
    savedata_ui_close();
    cellSaveData_finish_flows(SAVE_FINISH_MS);
    movie_shutdown();
    input_shutdown();
    cellAudioQuit();
    backend_shutdown();
    // The host timers already have millisecond resolution: there is no raised resolution to end.
    std::fflush(nullptr);
}
