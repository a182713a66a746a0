// Pad recording, replay and scripted test inputs, applied inside cellPadGetData under its lock.
//
// The recording is flushed line by line: the runner leaves by _Exit, so nothing would flush it at
// the end, and scene checkpoints copy the file while it is being written.
#include "libs/cellPad/cell_pad_internal.h"

#include "runtime/env_switch.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

constexpr uint32_t SCRIPT_EVENTS = 256;
// A press lasts this many reads of port 0, not a length of time.
constexpr int32_t SCRIPT_CALLS = 40;
constexpr size_t COMMAND_PATH_MAX = 511;
constexpr uint32_t CAPTURE_TIMES = 16;

// One recording line. Both times count from the start of the recording, and flip_clock decides
// which one is used. The mask holds word 2 in its low byte and word 3 in the next.
struct ReplaySample {
    uint32_t t_ms;
    uint32_t flips;
    uint32_t mask;
    uint8_t lx, ly, rx, ry;
};

// time is in seconds or flips depending on the clock; remaining counts down the reads for which
// the press is still held.
struct ScriptEvent {
    double time;
    uint32_t mask;
    bool started;
    int32_t remaining;
    bool logged;
};

// Each row is lx, ly, rx, ry: first all centred, then one axis at a time at either end.
const uint8_t SWEEP[9][4] = {{128, 128, 128, 128}, {128, 0, 128, 128},   {128, 255, 128, 128},
                             {0, 128, 128, 128},   {255, 128, 128, 128}, {128, 128, 128, 0},
                             {128, 128, 128, 255}, {128, 128, 0, 128},   {128, 128, 255, 128}};

// State of the test inputs. The functions called from cellPadGetData use it under cellPad's lock,
// so it needs none of its own.
struct PadInputs {
    // Clock mode: -1 unread, 0 wall, 1 flips.
    int clock = -1;
    // Replay.
    std::vector<ReplaySample> samples;
    bool replay_active = false;
    size_t current = 0;
    uint32_t hold = 0;
    bool replay_based = false;
    uint32_t base_flip = 0;
    uint64_t base_tick = 0;
    bool done_announced = false;
    // Recording.
    std::FILE *record = nullptr;
    uint64_t record_tick = 0;
    uint32_t record_flip = 0;
    uint64_t lines = 0;
    uint32_t last_t = 0;
    uint32_t last_mask = 0;
    uint8_t last_sticks[4] = {};
    bool exit_handler = false;
    // Script.
    bool script_read = false;
    std::vector<ScriptEvent> events;
    uint64_t script_tick = 0;
    // Command file.
    int file_state = -1;  // -1 unread, 0 off, 1 on
    std::string file_path;
    uint32_t pending_mask = 0;
    int32_t pending_calls = 0;
    // Stick window.
    int stick_state = -1;
    int32_t stick[4] = {128, 128, 128, 128};
    double stick_start = 0.0;
    double stick_end = 1e30;
    bool stick_based = false;
    uint64_t stick_base_tick = 0;
    // Sweep.
    int32_t sweep_seconds = -1;  // -1 unread, 0 off
    bool sweep_started = false;
    uint64_t sweep_start = 0;
    int32_t sweep_logged = -1;
    // Auto-press.
    std::atomic<int> autopress{-1};
    uint32_t autopress_count = 0;
    // Captures.
    bool captures_parsed = false;
    uint32_t capture_times[CAPTURE_TIMES] = {};
    uint32_t capture_count = 0;
    uint32_t capture_next = 0;
    // Injection.
    std::atomic<int> inject{-1};
    uint16_t inject_mask = 0x0008;
    int64_t inject_delay = 3000;
    uint32_t inject_count = 0;
    bool inject_armed = false;
    bool inject_started = false;
    uint64_t inject_start = 0;
};

PadInputs s_in;
// Atomic because cellPad_replay_position reads it without the lock.
std::atomic<int32_t> s_replay_position{-1};

// PAD_CLOCK decides if set, with any value but flips meaning wall time. Without it, the clock is
// flips when PAD_REPLAY is set and wall time when not. The script, the stick window and the replay
// share the answer.
bool flip_clock() {
    if (s_in.clock < 0) {
        const char *c = std::getenv("PAD_CLOCK");
        if (c != nullptr) {
            s_in.clock = std::strcmp(c, "flips") == 0 ? 1 : 0;
        } else {
            s_in.clock = std::getenv("PAD_REPLAY") != nullptr ? 1 : 0;
        }
    }
    return s_in.clock == 1;
}

const char *nonempty_env(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

void load_replay(const char *path) {
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "[cellPad] PAD_REPLAY: cannot open %s\n", path);
        return;
    }
    s_in.samples.reserve(4096);
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (line[0] == '#' || line[0] == '\r' || line[0] == '\n') continue;
        unsigned int v[7];
        if (std::sscanf(line, "%u %u %u %u %u %u %u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) != 7) continue;
        ReplaySample s{v[0], v[1], v[2], static_cast<uint8_t>(v[3]), static_cast<uint8_t>(v[4]),
                       static_cast<uint8_t>(v[5]), static_cast<uint8_t>(v[6])};
        s_in.samples.push_back(s);
    }
    std::fclose(f);
    // Returning here leaves replay_active false, so pad_inputs_setup_once can still open a
    // recording.
    if (s_in.samples.empty()) {
        std::fprintf(stderr, "[cellPad] PAD_REPLAY: no samples in %s\n", path);
        return;
    }
    s_in.replay_active = true;
    s_replay_position.store(0);
    std::printf("[cellPad] PAD_REPLAY: %d sample(s) from %s (clock=%s)\n", static_cast<int>(s_in.samples.size()), path,
                flip_clock() ? "flips" : "wall");
    std::fflush(stdout);
}

void open_recording(const char *path) {
    std::FILE *f = std::fopen(path, "wb");
    // The two header lines are written and flushed before the recording counts as open, so a path
    // that cannot be written is reported at once and leaves recording off.
    if (f == nullptr || std::fputs("# ps3vextor pad recording v1\n", f) < 0 ||
        std::fputs("# t_ms flips mask lx ly rx ry\n", f) < 0 || std::fflush(f) != 0) {
        if (f != nullptr) std::fclose(f);
        std::fprintf(stderr, "[cellPad] PAD_RECORD: cannot write %s\n", path);
        return;
    }
    s_in.record = f;
    s_in.record_tick = cellpad_host_ops.tick_ms();
    s_in.record_flip = cellpad_host_ops.flip_count();
    s_in.lines = 0;
    if (!s_in.exit_handler) {
        s_in.exit_handler = true;
        std::atexit(cellPad_close_recording);
    }
    std::printf("[cellPad] PAD_RECORD -> %s\n", path);
    std::fflush(stdout);
}

// Reads time:mask pairs separated by commas, spaces or tabs, where a 0x prefix makes the mask
// hexadecimal: 2.5:0x4000,10:8 gives a press of 0x4000 at 2.5 and one of 8 at 10.
void parse_script(const char *text) {
    const char *p = text;
    while (*p != '\0' && s_in.events.size() < SCRIPT_EVENTS) {
        char *end = nullptr;
        double t = std::strtod(p, &end);
        p = end;
        if (*p == ':') p++;
        unsigned long mask = std::strtoul(p, &end, 0);
        p = end;
        while (*p == ',' || *p == ' ' || *p == '\t') p++;
        s_in.events.push_back(ScriptEvent{t, static_cast<uint32_t>(mask), false, 0, false});
    }
    std::printf("[cellPad] PAD_SCRIPT: %d event(s)%s\n", static_cast<int>(s_in.events.size()),
                *p != '\0' ? " -- TRUNCATED at 256, the rest are ignored" : "");
}

// Adds buttons and never releases one: 0x4008 sets 0x08 in word 2 and 0x40 in word 3.
void or_mask(PadDataImage *img, uint32_t mask) {
    img->words[2] = static_cast<uint16_t>(img->words[2] | (mask & 0xFF));
    img->words[3] = static_cast<uint16_t>(img->words[3] | ((mask >> 8) & 0xFF));
}

void apply_script(PadDataImage *img) {
    if (!s_in.script_read) {
        s_in.script_read = true;
        const char *text = std::getenv("PAD_SCRIPT");
        if (text != nullptr) {
            s_in.script_tick = cellpad_host_ops.tick_ms();
            parse_script(text);
        }
    }
    if (s_in.events.empty()) return;
    // Wall time counts from the first call that read the script, but on the flip clock event times
    // are compared with the absolute flip count.
    double now = flip_clock() ? static_cast<double>(cellpad_host_ops.flip_count())
                              : static_cast<double>(cellpad_host_ops.tick_ms() - s_in.script_tick) / 1000.0;
    for (ScriptEvent &e : s_in.events) {
        // An event starts at the first read at or after its time, so a late read delays a press
        // but does not lose it. The started flag keeps it from firing again.
        if (!e.started && e.time <= now) {
            e.started = true;
            e.remaining = SCRIPT_CALLS;
        }
        if (e.remaining <= 0) continue;
        e.remaining--;
        or_mask(img, e.mask);
        if (!e.logged) {
            e.logged = true;
            std::printf("[cellPad] PAD_SCRIPT t=%.1fs press 0x%04X\n", e.time, e.mask);
        }
    }
}

void apply_command_file(PadDataImage *img) {
    if (s_in.file_state < 0) {
        const char *path = std::getenv("PAD_FILE");
        s_in.file_state = path != nullptr && path[0] != '\0' && std::strlen(path) <= COMMAND_PATH_MAX ? 1 : 0;
        if (s_in.file_state == 1) s_in.file_path = path;
    }
    if (s_in.file_state == 0) return;
    // The file is not opened while a press is still being held, so a new command waits its turn.
    if (s_in.pending_calls > 0) {
        s_in.pending_calls--;
        or_mask(img, s_in.pending_mask);
        return;
    }
    std::FILE *f = std::fopen(s_in.file_path.c_str(), "rb");
    if (f == nullptr) return;
    char line[64];
    bool pending = false;
    if (std::fgets(line, sizeof line, f) != nullptr) {
        char *end = nullptr;
        unsigned long mask = std::strtoul(line, &end, 0);
        long count = std::strtol(end, nullptr, 0);
        // A zero mask is no command and leaves the file as it is. A missing or non-positive count
        // means 40 reads; a line of 0x4000 10 holds for 10, this one included.
        if (mask != 0) {
            s_in.pending_mask = static_cast<uint32_t>(mask);
            s_in.pending_calls = count <= 0 ? SCRIPT_CALLS : static_cast<int32_t>(count > 0x7FFFFFFF ? 0x7FFFFFFF : count);
            pending = true;
            std::printf("[cellPad] PAD_FILE press 0x%04X\n", s_in.pending_mask);
            std::fflush(stdout);
        }
    }
    std::fclose(f);
    if (!pending) return;
    // Consumed: the next command can be dropped in.
    std::FILE *t = std::fopen(s_in.file_path.c_str(), "wb");
    if (t != nullptr) std::fclose(t);
    s_in.pending_calls--;
    or_mask(img, s_in.pending_mask);
}

void capture_requests(uint32_t now) {
    const char *flips = std::getenv("RSX_CAP_FLIP");
    const char *trigger = std::getenv("RSX_CAP_TRIGGER");
    if (flips == nullptr || trigger == nullptr) return;
    if (!s_in.captures_parsed) {
        s_in.captures_parsed = true;
        const char *p = flips;
        while (s_in.capture_count < CAPTURE_TIMES) {
            while (*p == ',' || *p == ' ' || *p == '\t') p++;
            if (*p < '0' || *p > '9') break;
            char *end = nullptr;
            unsigned long v = std::strtoul(p, &end, 10);
            s_in.capture_times[s_in.capture_count++] = static_cast<uint32_t>(v);
            p = end;
        }
    }
    // Times are taken in the order listed, at most one per call, so they should ascend: after 500,
    // a listed 200 waits until 500 has passed.
    if (s_in.capture_next >= s_in.capture_count || now < s_in.capture_times[s_in.capture_next]) return;
    std::error_code ec;
    if (std::filesystem::exists(trigger, ec)) return;  // the last request has not been taken yet
    std::FILE *f = std::fopen(trigger, "wb");
    if (f != nullptr) {
        std::fwrite("capture", 1, 7, f);
        std::fclose(f);
    }
    s_in.capture_next++;
}

}  // namespace

void cellPad_close_recording() {
    if (s_in.record != nullptr) {
        std::fclose(s_in.record);
        // Clearing the pointer makes a second call harmless and stops pad_inputs_record from
        // writing to a closed file.
        s_in.record = nullptr;
    }
}

int32_t cellPad_replay_position() {
    return s_replay_position.load();
}

void pad_inputs_setup_once() {
    // The replay is loaded first because a replay that loads keeps PAD_RECORD from being opened.
    if (const char *replay = nonempty_env("PAD_REPLAY")) load_replay(replay);
    const char *record = nonempty_env("PAD_RECORD");
    if (record != nullptr && !s_in.replay_active) open_recording(record);
}

// Holds back until a delay has passed, then presses inject_mask for part of each 180 calls. The
// call counter is shared by all ports below CELL_PAD_PORTS.
void pad_inputs_inject(uint32_t port, PadPortRecord records[CELL_PAD_PORTS]) {
    if (!env_switch_present(&s_in.inject, "TQMX_INJECT_PAD") || port >= CELL_PAD_PORTS) return;
    if (s_in.inject_count == 0) {
        s_in.inject_mask = static_cast<uint16_t>(env_number("TQMX_PAD_BTN", 0x0008));
        s_in.inject_delay = static_cast<int64_t>(env_number("TQMX_PAD_DELAY", 3000));
    }
    uint32_t n = ++s_in.inject_count;
    if (!s_in.inject_armed) {
        // The clock is looked at on each 256th call only. The first such look sets the start, so
        // the delay, in seconds, runs from call 256 and ends on a later multiple of 256.
        if (n % 256 != 0) return;
        uint64_t now = cellpad_host_ops.process_ms();
        if (!s_in.inject_started) {
            s_in.inject_started = true;
            s_in.inject_start = now;
        } else if (static_cast<int64_t>((now - s_in.inject_start) / 1000) >= s_in.inject_delay) {
            s_in.inject_armed = true;
        }
        return;
    }
    PadPortRecord &r = records[port];
    // Pressed for 15 calls in each 180, remainders 0 to 14. For the other 165 the masked buttons
    // are cleared, even if the host is holding them.
    if (n % 180 <= 14) {
        r.buttons = static_cast<uint16_t>(r.buttons | s_in.inject_mask);
    } else {
        r.buttons = static_cast<uint16_t>(r.buttons & ~s_in.inject_mask);
    }
    r.connected = 1;
}

void pad_inputs_buttons(uint32_t port, PadDataImage *img) {
    if (port != 0) return;
    if (env_switch_present(&s_in.autopress, "PAD_AUTOPRESS")) {
        // A cycle of 240 reads: 0x40 in word 3 for reads 0 to 11, then 0x08 in word 2 for reads
        // 120 to 131.
        uint32_t n = s_in.autopress_count++ % 240;
        if (n <= 11) img->words[3] = static_cast<uint16_t>(img->words[3] | 0x40);
        if (n >= 120 && n <= 131) img->words[2] = static_cast<uint16_t>(img->words[2] | 0x08);
    }
    apply_script(img);
    apply_command_file(img);
}

// The fixed stick window is applied first and the sweep second, so the sweep wins when both are
// on. No port is passed in, so they act on whichever port is being read.
void pad_inputs_sticks(PadSticks *sticks) {
    if (s_in.stick_state < 0) {
        s_in.stick_state = 0;
        const char *v = std::getenv("PAD_STICK");
        if (v != nullptr) {
            s_in.stick_state = 1;
            // Fields left out keep their defaults: centred sticks, a start of 0 and an end of
            // 1e30. So 0,128 alone holds the left stick fully left for the whole run.
            std::sscanf(v, "%d,%d,%d,%d,%lf,%lf", &s_in.stick[0], &s_in.stick[1], &s_in.stick[2], &s_in.stick[3],
                        &s_in.stick_start, &s_in.stick_end);
        }
    }
    if (s_in.stick_state == 1) {
        if (!s_in.stick_based) {
            s_in.stick_based = true;
            s_in.stick_base_tick = cellpad_host_ops.tick_ms();
        }
        double now = flip_clock() ? static_cast<double>(cellpad_host_ops.flip_count())
                                  : static_cast<double>(cellpad_host_ops.tick_ms() - s_in.stick_base_tick) / 1000.0;
        if (s_in.stick_start <= now && now < s_in.stick_end) {
            sticks->lx = static_cast<uint8_t>(s_in.stick[0]);
            sticks->ly = static_cast<uint8_t>(s_in.stick[1]);
            sticks->rx = static_cast<uint8_t>(s_in.stick[2]);
            sticks->ry = static_cast<uint8_t>(s_in.stick[3]);
        }
    }
    if (s_in.sweep_seconds < 0) {
        const char *v = std::getenv("PAD_SWEEP");
        int32_t seconds = v != nullptr ? std::atoi(v) : 0;
        s_in.sweep_seconds = seconds < 1 ? 0 : seconds;
    }
    if (s_in.sweep_seconds > 0) {
        uint64_t now = cellpad_host_ops.process_ms();
        if (!s_in.sweep_started) {
            s_in.sweep_started = true;
            s_in.sweep_start = now;
        }
        // Integer division picks the step and % 9 starts over. With 5 seconds a step, 12 s is step
        // 2, the left stick's y at 255, and 47 s is back at step 0.
        int32_t step = static_cast<int32_t>(((now - s_in.sweep_start) / 1000) / static_cast<uint64_t>(s_in.sweep_seconds) % 9);
        const uint8_t *row = SWEEP[step];
        sticks->lx = row[0];
        sticks->ly = row[1];
        sticks->rx = row[2];
        sticks->ry = row[3];
        if (step != s_in.sweep_logged) {
            s_in.sweep_logged = step;
            std::fprintf(stderr, "[PADSWEEP] step %d: l=(%u,%u) r=(%u,%u)%c", step, row[0], row[1], row[2], row[3], '\n');
        }
    }
}

bool pad_inputs_replay_active() {
    return s_in.replay_active;
}

// Overwrites the button and stick words with the current sample and returns true, or returns false
// with the image untouched once the replay has ended, so the host's input stands.
bool pad_inputs_replay(PadDataImage *img) {
    if (!s_in.replay_active) return false;
    bool flips = flip_clock();
    if (!s_in.replay_based) {
        // Time 0 is the first replayed read, not the moment the file was loaded.
        s_in.replay_based = true;
        s_in.base_flip = cellpad_host_ops.flip_count();
        s_in.base_tick = cellpad_host_ops.tick_ms();
    }
    uint32_t now = flips ? cellpad_host_ops.flip_count() - s_in.base_flip
                         : static_cast<uint32_t>(cellpad_host_ops.tick_ms()) - static_cast<uint32_t>(s_in.base_tick);
    auto time_of = [&](const ReplaySample &s) { return flips ? s.flips : s.t_ms; };
    capture_requests(now);
    // Moves on by at most one sample per read, and only once the current one has been delivered,
    // so short presses survive a game that reads slowly. With samples at 10, 11 and 12 and now
    // already 12, three reads in a row give one each.
    if (s_in.current + 1 < s_in.samples.size() && s_in.hold >= 1 && time_of(s_in.samples[s_in.current + 1]) <= now) {
        s_in.current++;
        s_in.hold = 0;
        s_replay_position.store(static_cast<int32_t>(s_in.current));
    }
    s_in.hold++;
    const ReplaySample &cur = s_in.samples[s_in.current];
    // The last sample is held for 30 flips or 1000 ms past its time before the host pad takes
    // over.
    uint64_t end = static_cast<uint64_t>(time_of(cur)) + (flips ? 30u : 1000u);
    if (s_in.current + 1 == s_in.samples.size() && now > end) {
        if (!s_in.done_announced) {
            s_in.done_announced = true;
            std::printf("[cellPad] PAD_REPLAY done: %d sample(s) played, host pad takes over\n",
                        static_cast<int>(s_in.samples.size()));
            std::fflush(stdout);
        }
        s_in.replay_active = false;
        s_replay_position.store(-1);
        return false;
    }
    img->words[2] = static_cast<uint16_t>(cur.mask & 0xFF);
    img->words[3] = static_cast<uint16_t>((cur.mask >> 8) & 0xFF);
    img->words[4] = cur.rx;
    img->words[5] = cur.ry;
    img->words[6] = cur.lx;
    img->words[7] = cur.ly;
    return true;
}

void pad_inputs_record(const PadDataImage *img) {
    if (s_in.record == nullptr) return;
    uint32_t t = static_cast<uint32_t>(cellpad_host_ops.tick_ms()) - static_cast<uint32_t>(s_in.record_tick);
    uint32_t flips = cellpad_host_ops.flip_count() - s_in.record_flip;
    uint32_t mask = static_cast<uint32_t>(img->words[2] | (img->words[3] << 8));
    // Reordered to lx, ly, rx, ry, as the words keep the right stick first.
    uint8_t sticks[4] = {static_cast<uint8_t>(img->words[6]), static_cast<uint8_t>(img->words[7]),
                         static_cast<uint8_t>(img->words[4]), static_cast<uint8_t>(img->words[5])};
    // A line is written for the first read, on any change, and otherwise once 250 ms have passed
    // since the last line, so an idle pad still leaves a trace of time.
    bool write = s_in.lines == 0 || mask != s_in.last_mask || std::memcmp(sticks, s_in.last_sticks, 4) != 0 ||
                 t - s_in.last_t >= 250;
    if (!write) return;
    // The field order must match the sscanf in load_replay.
    std::fprintf(s_in.record, "%u %u %u %u %u %u %u\n", t, flips, mask, sticks[0], sticks[1], sticks[2], sticks[3]);
    std::fflush(s_in.record);
    s_in.lines++;
    s_in.last_t = t;
    s_in.last_mask = mask;
    std::memcpy(s_in.last_sticks, sticks, 4);
}
