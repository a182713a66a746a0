// The mixing thread: block pacing on the clock, the endpoint watch and reopen, the renderer-stall
// hold, the jitter rescue, the pass over the ports, limiting and declicking, the device write, the
// notifications, and the diagnostic switches (AUDIO_DEBUG, AUDIO_RATE, AUDIO_TRACE,
// AUDIO_PRODUCER_TRACE, AUDIO_PEAK, AUDIO_WAV, PS3_MUTE).
#include "host/audio/audio_mixer.h"

#include "host/audio/audio_state.h"
#include "platform/platform_thread.h"
#include "runtime/diag/diag.h"
#include "runtime/diag/perf.h"
#include "runtime/env_switch.h"
#include "runtime/lv2/lv2_event.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

// Little-endian, one per mixed block while tracing; the layout of the "ATRACE01" file.
struct AudioTraceRecord {
    // Clock time in nanoseconds at which the block was due by the pacing. If the backlog was just
    // dropped, it is the time of that pass instead.
    uint64_t target;
    // Taken after the jitter rescue, so time spent waiting for a late port lies between target and
    // mix_start.
    uint64_t mix_start;
    uint64_t mixed;
    uint64_t written;
    uint64_t notified;
    // Free device frames as the pass measured them before mixing, -1 without a usable device.
    int32_t room;
    // Frames still queued in the device when the block was submitted. It stays -1 when the device
    // is closed or the query failed.
    int32_t padding;
    // First the result of the padding query, then overwritten by the result of the write if one
    // was made.
    int32_t result;
    float peak;
    // Below 256 when the device had too little room, and 0 when nothing was written or the write
    // failed.
    uint16_t frames_written;
    // In the three masks bit p stands for port p: the port was mixed, its block held a nonzero
    // word, the slot after it already held one.
    uint8_t mixed_mask;
    uint8_t data_mask;
    uint8_t next_data_mask;
    uint8_t pushed;
    uint8_t push_failed;
    // The ring slot port 1 was read from, cut to 8 bits. It stays 0 if port 1 was not mixed, so
    // check bit 1 of mixed_mask first.
    uint8_t port1_index;
};
// The records go to the file as raw memory, so a changed field changes the file format. The fields
// add up without gaps: 5 x 8 + 4 x 4 + 2 + 6 x 1 = 64.
static_assert(sizeof(AudioTraceRecord) == 64, "the trace file's record is 64 bytes");

namespace {

constexpr uint64_t FREQ = 1000000000ull;  // the clock counts nanoseconds
// 131072 records of 64 bytes take 8 MiB and last about 699 seconds at 187.5 blocks a second. Later
// blocks are mixed as usual but leave no record.
constexpr uint32_t TRACE_CAPACITY = 131072;

}  // namespace

// Diagnostic state of one mixing thread.
struct AudioMixerDiag {
    // AUDIO_TRACE
    AudioTraceRecord *trace;
    // Number of finished records, and at the same time the index of the one being filled.
    size_t trace_count;
    bool trace_open;  // a record is being filled
    bool producer_trace;
    std::string trace_path;
    // AUDIO_RATE
    bool rate;
    // The counters from here to failed_submit cover one reporting window, except last_submit_ns,
    // which lives on across windows.
    uint64_t rate_window_start;
    uint32_t rate_blocks;
    uint32_t rate_silent;
    uint64_t rate_dropped;
    uint64_t max_submit_gap_ms;
    uint64_t last_submit_ns;
    uint32_t empty_padding;
    uint32_t failed_submit;
    // AUDIO_PEAK
    uint32_t peak_blocks;
    uint32_t peak_port_blocks;
    // AUDIO_WAV
    bool wav_checked;
    int wav_fd;
    // AUDIO_DEBUG
    float lim_peak;
    // Time of the last limiter line. Peaks in between are gathered in lim_peak, so a line shows
    // the highest one since the line before.
    uint64_t lim_last_ms;
    uint64_t bad_pcm_last_ms[AUDIO_PORT_COUNT];
    // Unlike rate_dropped this is never reset, and it counts whether or not AUDIO_RATE is set.
    uint64_t dropped_total;
};

namespace {

// ---- Operation tables ------------------------------------------------------------------------------

uint64_t host_now_ns() {
    return platform_monotonic_ns();
}

void host_sleep_ms(uint32_t ms) {
    platform_sleep_ms(ms);
}

const AudioClockOps s_host_clock = {host_now_ns, host_sleep_ms, busy_span_depth, busy_span_start};

// Null selects the built-in table. The pointers are loaded anew for each use, so a replacement
// takes effect at the next call.
std::atomic<const AudioOutputOps *> s_output_ops{nullptr};
std::atomic<const AudioClockOps *> s_clock_ops{nullptr};

const AudioOutputOps *output_ops() {
    const AudioOutputOps *o = s_output_ops.load(std::memory_order_acquire);
    return o != nullptr ? o : audio_sdl_output_ops();
}

const AudioClockOps *clock_ops() {
    const AudioClockOps *c = s_clock_ops.load(std::memory_order_acquire);
    return c != nullptr ? c : &s_host_clock;
}

uint64_t now_ns() {
    return clock_ops()->now_ns();
}

uint64_t now_ms() {
    return now_ns() / 1000000ull;
}

void sleep_ms(uint32_t ms) {
    clock_ops()->sleep_ms(ms);
}

// ---- Switches ----------------------------------------------------------------------------------------

std::atomic<int> s_mute{-1};
std::atomic<int> s_peak{-1};

bool mute_on() {
    return env_switch_present(&s_mute, "PS3_MUTE");
}

bool peak_on() {
    return env_switch_present(&s_peak, "AUDIO_PEAK");
}

bool env_set(const char *name) {
    // A variable that is set but empty counts as not set.
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// "t=" of the debug lines: milliseconds since the first of them.
uint64_t debug_t() {
    static std::atomic<uint64_t> first{0};
    uint64_t n = now_ms() + 1;  // never 0, which marks "unset"
    uint64_t expected = 0;
    // Only the first caller finds 0 here and stores its time. For everyone after it the exchange
    // fails and the stored start stays, so the first line prints t=0.
    first.compare_exchange_strong(expected, n);
    return n - first.load();
}

std::atomic<uint32_t> s_padding_failures{0};

// The pacing target: origin + produced blocks of 256 frames at 48 kHz. 128-bit, since the
// nanosecond clock would wrap the 64-bit product after some hundred hours.
uint64_t block_offset(uint64_t produced) {
    // Multiplying before dividing keeps rounding from adding up over the blocks: one block is
    // 5333333 ns, but three are exactly 16000000 ns, not 15999999.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(produced) * FREQ * AUDIO_MIX_FRAMES / 48000u);
}

// The readers of a port's ring, which lies in guest memory, are functions of their own (never
// inlined), so the sanitizer's suppressions can name them.
[[gnu::noinline]] bool block_has_word(const uint8_t *block, uint32_t bytes, uint32_t stride_words) {
    // The stride counts 32-bit words: 1 checks the whole block, 64 looks at one word in every 256
    // bytes. A stride above 1 is cheaper but can miss data, so the decisions about empty blocks
    // use 1.
    for (uint32_t i = 0; i < bytes / 4; i += stride_words) {
        uint32_t w;
        std::memcpy(&w, block + 4 * i, 4);
        if (w != 0) return true;
    }
    return false;
}

// Word by word, each an atomic store: a library fill would stand as the innermost frame, above this
// function's name.
[[gnu::noinline]] void ring_block_clear(uint8_t *block, uint32_t bytes) {
    // A tail shorter than one word would be left alone. Ring blocks are multiples of 1024 bytes,
    // so none occurs.
    for (uint32_t i = 0; i + 4 <= bytes; i += 4)
        __atomic_store_n(reinterpret_cast<uint32_t *>(block + i), 0u, __ATOMIC_RELAXED);
}

bool generation_current(const AudioMixer *m) {
    // Once the run number differs, this mixer has been replaced or stopped. The thread checks it
    // again after sleeps, after device calls and under the audio lock before it touches a port.
    return g_audio.run.load(std::memory_order_acquire) == m->generation;
}

// ---- Output -------------------------------------------------------------------------------------------

void endpoint_lines_after_open(AudioMixer *m) {
    // AUDIO_RATE turns the lines on even with an empty value, whereas AUDIO_TRACE needs a path.
    const char *trace = std::getenv("AUDIO_TRACE");
    bool verbose = std::getenv("AUDIO_RATE") != nullptr || (trace != nullptr && *trace != '\0');
    if (!verbose) return;
    std::fprintf(stderr, "[audio-endpoint] role=console id=%s\n", m->out.endpoint);
    std::fprintf(stderr,
                 "[audio-endpoint] WASAPI shared event=%d buffer=%u period_100ns=%lld mix=%luHz/%uch "
                 "stream=%uHz/2ch start=0x%08lX\n",
                 0, m->out.buffer_frames, static_cast<long long>(m->out.period_frames),
                 static_cast<unsigned long>(m->out.mix_rate), m->out.mix_channels, 48000u,
                 static_cast<unsigned long>(static_cast<uint32_t>(m->out.start_result)));
}

void rate_reset(AudioMixerDiag *d) {
    // last_submit_ns is left out on purpose of the window: a gap that spans the end of one window
    // still counts in the next.
    d->rate_window_start = now_ns();
    d->rate_blocks = 0;
    d->rate_silent = 0;
    d->rate_dropped = 0;
    d->max_submit_gap_ms = 0;
    d->empty_padding = 0;
    d->failed_submit = 0;
}

void output_release(AudioMixer *m) {
    // The open flag makes a second release harmless, so reopening and destroying may both call
    // this whatever state the output is in.
    if (m->out.open) output_ops()->close(&m->out);
    m->out.open = false;
    // An empty id also switches off the comparison with the default device in the endpoint watch.
    m->out.endpoint[0] = '\0';
}

// ---- Tracing --------------------------------------------------------------------------------------------

AudioTraceRecord *trace_current(AudioMixer *m) {
    AudioMixerDiag *d = m->diag;
    // Null also while no record is open, as for the silent block of a renderer stall, so that
    // block cannot overwrite the fields of a record.
    if (d->trace == nullptr || !d->trace_open) return nullptr;
    return &d->trace[d->trace_count];
}

void trace_close(AudioMixer *m) {
    AudioMixerDiag *d = m->diag;
    if (d->trace == nullptr || !d->trace_open) return;
    // Closing is what makes the record count. Until trace_count moves on, the same slot would be
    // filled again.
    d->trace_open = false;
    if (d->trace_count < TRACE_CAPACITY) ++d->trace_count;
}

bool write_all(int fd, const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        // A write may take only part of the data, so the loop goes on from where it stopped. An
        // interrupted call is repeated, any other error gives up with part of the data possibly
        // written.
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void trace_write_files(AudioMixer *m) {
    AudioMixerDiag *d = m->diag;
    if (d->trace == nullptr) return;
    bool producer_was_on = d->producer_trace;
    // Recording stops before the event ring is copied out below, and it is not switched on again
    // here.
    if (producer_was_on) trace_ring_set_recording(false);
    int opened = 0;
    int fd = ::open(d->trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        opened = 1;
        // The file starts with 24 bytes: the 8 character tag, the clock ticks per second and the
        // record size, both as 64-bit numbers. The finished records follow directly.
        uint64_t head[2] = {FREQ, sizeof(AudioTraceRecord)};
        bool ok = write_all(fd, "ATRACE01", 8) && write_all(fd, head, sizeof head) &&
                  write_all(fd, d->trace, d->trace_count * sizeof(AudioTraceRecord));
        (void)ok;
        ::close(fd);
    }
    // The 7 is the length of ".events". A path of 252 characters still gets its events file, one
    // of 253 does not.
    if (producer_was_on && d->trace_path.size() + 7 < 260) {
        std::string events_path = d->trace_path + ".events";
        // Without memory for the copy the events file is skipped, and the block trace already
        // written is unaffected.
        TraceRingRecord *records = new (std::nothrow) TraceRingRecord[TRACE_RING_CAPACITY];
        if (records != nullptr) {
            uint64_t events = 0;
            uint32_t n = trace_ring_read(records, &events);
            int efd = ::open(events_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (efd >= 0) {
                static_assert(sizeof(TraceRingRecord) == 24, "the events file's record is 24 bytes");
                (void)write_all(efd, records, n * sizeof(TraceRingRecord));
                ::close(efd);
            }
            std::fprintf(stderr, "[audio-trace] producer events=%ld capacity=%u\n", static_cast<long>(events),
                         TRACE_RING_CAPACITY);
            delete[] records;
        }
    }
    std::fprintf(stderr, "[audio-trace] blocks=%zu capacity=%u file=%s opened=%d\n", d->trace_count, TRACE_CAPACITY,
                 d->trace_path.c_str(), opened);
    delete[] d->trace;
    // Clearing the pointer makes a second call return at once and leaves nothing for
    // audio_mixer_destroy to free twice.
    d->trace = nullptr;
}

// ---- One block ------------------------------------------------------------------------------------------

void wav_append(AudioMixer *m) {
    AudioMixerDiag *d = m->diag;
    if (!d->wav_checked) {
        // Set before the attempt, so the variable is read and the file opened once per mixer. A
        // path that cannot be opened is not tried again for each block.
        d->wav_checked = true;
        const char *path = std::getenv("AUDIO_WAV");
        if (path != nullptr && *path != '\0') {
            d->wav_fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
    }
    if (d->wav_fd < 0) return;
    // One write(2) per block: the runner may end by _Exit, which flushes no stream.
    if (!write_all(d->wav_fd, m->mix, sizeof m->mix)) {
        ::close(d->wav_fd);
        // A failed write ends the recording for good, since wav_checked stays set. What the file
        // holds is the bare interleaved float samples, without a header.
        d->wav_fd = -1;
    }
}

// The port pass under the audio lock (step 6 of a block).
void port_pass(AudioMixer *m, AudioTraceRecord *tr) {
    bool debug = audio_debug_on();
    bool peak = peak_on();
    for (uint32_t p = 0; p < AUDIO_PORT_COUNT; ++p) {
        AudioPort &port = g_audio.ports[p];
        if (port.ring == nullptr || port.open == 0) continue;
        // 256 frames of 4-byte samples make 1024 bytes per channel: 2048 for a stereo block, 8192
        // for eight channels.
        uint32_t block_bytes = static_cast<uint32_t>(port.n_channel) * 1024u;
        if (port.started == 0) {
            // The whole ring is sampled sparsely, one word in 64, because this runs at every block
            // until the warning was given. The port is then skipped with its counter and ring
            // untouched.
            if (g_audio.never_started_warned[p] == 0 && block_has_word(port.ring, port.ring_bytes, 64)) {
                std::fprintf(stderr, "[cellAudio] port %d HAS DATA but never started -- game withheld PortStart\n",
                             static_cast<int>(p));
                g_audio.never_started_warned[p] = 1;
            }
            continue;
        }
        // A count of 0 is treated as 1, which keeps the remainders below from dividing by zero.
        uint64_t n_block = port.n_block != 0 ? port.n_block : 1;
        // The counter runs on without wrapping and the slot is its remainder: in a ring of 8,
        // counter 19 reads slot 3.
        uint32_t index = static_cast<uint32_t>(port.block_counter % n_block);
        uint8_t *block = port.ring + static_cast<uint64_t>(index) * block_bytes;
        uint32_t next = static_cast<uint32_t>((index + 1) % n_block);
        // Adding n_block - 1 instead of subtracting 1 keeps the unsigned value from going below
        // zero: slot 0 of 8 has 7 before it.
        uint32_t prev = static_cast<uint32_t>((index + n_block - 1) % n_block);
        if (tr != nullptr) {
            tr->mixed_mask |= static_cast<uint8_t>(1u << p);
            if (block_has_word(port.ring + static_cast<uint64_t>(next) * block_bytes, block_bytes, 1))
                tr->next_data_mask |= static_cast<uint8_t>(1u << p);
            if (p == 1) tr->port1_index = static_cast<uint8_t>(index);
        }
        if (peak) {
            AudioMixerDiag *d = m->diag;
            // The ports share this counter, so with several running the port shown is the one that
            // happens to reach a multiple of 400.
            if (++d->peak_port_blocks % 400 == 0) {
                char map[33];
                // The map has room for 32 slots and the terminator, so of a larger ring the first
                // 32 are shown.
                uint32_t shown = n_block < 32 ? static_cast<uint32_t>(n_block) : 32;
                for (uint32_t b = 0; b < shown; ++b)
                    map[b] = block_has_word(port.ring + static_cast<uint64_t>(b) * block_bytes, block_bytes, 16) ? '#'
                                                                                                                : '.';
                map[shown] = '\0';
                std::fprintf(stderr, "[audio-ring] port %d ridx=%llu blk=%u ring=[%s]\n", static_cast<int>(p),
                             static_cast<unsigned long long>(port.block_counter), index, map);
            }
        }
        // A level of 0 or less means full volume here, not silence, and anything above 1 is held
        // at 1.
        float level = port.level <= 0.0f ? 1.0f : (port.level > 1.0f ? 1.0f : port.level);
        // The samples are added to the mix, so the ports sum up and the caller must have cleared
        // the buffer first.
        bool data = audio_mix_block(m->mix, block, static_cast<uint32_t>(port.n_channel), level);
        // From the read that was mixed: a game still writing the block may have added to it since
        // any earlier look.
        if (tr != nullptr && data) tr->data_mask |= static_cast<uint8_t>(1u << p);
        AudioPcmStats stats{};
        if (debug) audio_pcm_stats_be(block, block_bytes / 4, &stats);
        if (data) {
            if (debug && g_audio.zero_streak[p] > 0) {
                std::fprintf(stderr,
                             "[AUDIO_DEBUG] t=%llums blk=%llu port=%d ring_underrun RECOVERED after %u zero blocks "
                             "(%.1fms) slot=%u/%u ridx=%llu\n",
                             static_cast<unsigned long long>(debug_t()),
                             static_cast<unsigned long long>(m->global_block), static_cast<int>(p),
                             g_audio.zero_streak[p], g_audio.zero_streak[p] * 5.333333333333333, index,
                             static_cast<uint32_t>(n_block), static_cast<unsigned long long>(port.block_counter));
            }
            // From here on an empty block of this port is an underrun. Before its first data it is
            // merely a port that has not begun to play.
            g_audio.has_delivered[p] = 1;
            g_audio.zero_streak[p] = 0;
        } else if (g_audio.has_delivered[p] != 0) {
            // The streak also tells jitter_rescue to stop waiting for this port until it delivers
            // again.
            uint32_t streak = ++g_audio.zero_streak[p];
            // True for powers of two, so a long underrun is logged at streaks 1, 2, 4, 8 and so
            // on: 4 & 3 is 0, but 6 & 5 is 4.
            if (debug && (streak & (streak - 1)) == 0) {
                int next_ready = block_has_word(port.ring + static_cast<uint64_t>(next) * block_bytes, block_bytes, 1);
                // Each block is cleared after it was mixed, so data found in the previous slot was
                // written after its turn had passed: the game was late rather than idle.
                int prev_late = block_has_word(port.ring + static_cast<uint64_t>(prev) * block_bytes, block_bytes, 1);
                std::fprintf(stderr,
                             "[AUDIO_DEBUG] t=%llums blk=%llu port=%d ring_UNDERRUN streak=%u slot=%u/%u ridx=%llu "
                             "next_ready=%d prev_late=%d\n",
                             static_cast<unsigned long long>(debug_t()),
                             static_cast<unsigned long long>(m->global_block), static_cast<int>(p), streak, index,
                             static_cast<uint32_t>(n_block), static_cast<unsigned long long>(port.block_counter),
                             next_ready, prev_late);
            }
        }
        if (debug) {
            uint64_t t = now_ms();
            // Very loud samples are reported at most every 50 ms per port, while NaN and infinity
            // are reported for each block that has them.
            bool extreme_due = stats.extreme > 0 && t - m->diag->bad_pcm_last_ms[p] >= 50;
            if (stats.nan > 0 || stats.inf > 0 || extreme_due) {
                if (stats.extreme > 0) m->diag->bad_pcm_last_ms[p] = t;
                std::fprintf(stderr,
                             "[AUDIO_DEBUG] t=%llums blk=%llu port=%d slot=%u/%u guest_BAD_PCM nan=%u inf=%u "
                             "extreme=%u max=%.4f\n",
                             static_cast<unsigned long long>(debug_t()),
                             static_cast<unsigned long long>(m->global_block), static_cast<int>(p), index,
                             static_cast<uint32_t>(n_block), stats.nan, stats.inf, stats.extreme,
                             static_cast<double>(stats.max));
            }
        }
        // The clearing is how later passes tell fresh data from old, and without it a stalled game
        // would hear its ring repeat. It comes before the read index moves, so a game that waits
        // for the index does not have new samples wiped.
        ring_block_clear(block, block_bytes);
        ++port.block_counter;
        // The game sees the slot to be read next, not the running counter: after slot 7 of 8 the
        // counter is 8 and 0 is stored.
        guest_store64(port.read_index_ea, port.block_counter % n_block);
    }
}

// Step 3: a started port whose current block is still empty although it has been delivering is
// given up to n short waits to fill it when the device has enough queued to bridge them.
void jitter_rescue(AudioMixer *m, int room) {
    // Without a device nothing is queued that could cover the wait.
    if (room < 0) return;
    uint32_t queued = m->out.buffer_frames > static_cast<uint32_t>(room) ? m->out.buffer_frames - room : 0;
    // The wait must fit into what the device still has to play: 320 frames last 6.7 ms and allow
    // four waits of 1 ms, 192 last 4 ms and allow two. With less the block is mixed at once.
    uint32_t n = queued >= 320 ? 4 : (queued >= 192 ? 2 : 0);
    if (n == 0) return;
    uint32_t tries = 0;
    int last_port = -1;
    // One more check than there are waits: with n = 2 the ring is looked at three times, with a
    // sleep after the first and the second look.
    for (uint32_t attempt = 0; attempt <= n; ++attempt) {
        int empty = -1;
        {
            // The lock covers one look and is released for the sleep. Ports may close or change
            // meanwhile, so each look starts from the port table again.
            std::lock_guard<std::mutex> hold(g_audio.lock);
            if (!generation_current(m)) return;
            for (uint32_t p = 0; p < AUDIO_PORT_COUNT; ++p) {
                const AudioPort &port = g_audio.ports[p];
                if (port.open == 0 || port.started == 0 || port.ring == nullptr) continue;
                // A port already in an underrun is not waited for, otherwise a silent port would
                // delay every block.
                if (g_audio.has_delivered[p] == 0 || g_audio.zero_streak[p] != 0) continue;
                uint64_t n_block = port.n_block != 0 ? port.n_block : 1;
                uint32_t block_bytes = static_cast<uint32_t>(port.n_channel) * 1024u;
                const uint8_t *block = port.ring + (port.block_counter % n_block) * block_bytes;
                if (!block_has_word(block, block_bytes, 1)) {
                    empty = static_cast<int>(p);
                    break;
                }
            }
        }
        if (empty < 0) break;
        last_port = empty;
        ++tries;
        if (attempt < n) sleep_ms(1);
        // The run may have ended during the sleep. The caller goes on, and audio_mix_ports checks
        // again before it touches a port.
        if (!generation_current(m)) return;
    }
    // Tries counts the passes that still found an empty block; the last one mixes regardless.
    if (tries == 0) return;
    // A count of n + 1 means that even the last look found an empty block, so the wait achieved
    // nothing and the pacing stays as it is.
    bool rescued = tries <= n;
    if (!rescued) return;
    // Half a millisecond per wait is moved into the origin, so all later blocks fall due that much
    // later: two waits shift it by 1000000 ns. This is done when at least one whole block is
    // queued.
    if (queued >= 256) m->origin += static_cast<uint64_t>(tries) * FREQ / 2000;
    if (audio_debug_on()) {
        std::fprintf(stderr,
                     "[AUDIO_DEBUG] t=%llums blk=%llu port=%d JITTER_RESCUED count=%u wait_ms=%u queued=%u\n",
                     static_cast<unsigned long long>(debug_t()), static_cast<unsigned long long>(m->global_block),
                     last_port, 1u, tries, queued);
    }
}

void notify_all(AudioMixer *m, AudioTraceRecord *tr) {
    uint64_t keys[AUDIO_NOTIFY_COUNT];
    uint32_t n = 0;
    {
        // The keys are copied under the lock and the events pushed after it is released, so the
        // event queues are never entered with the audio lock held.
        std::lock_guard<std::mutex> hold(g_audio.lock);
        if (!generation_current(m)) return;
        for (uint32_t i = 0; i < AUDIO_NOTIFY_COUNT; ++i) {
            if (g_audio.notify[i].used != 0) keys[n++] = g_audio.notify[i].key;
        }
    }
    uint32_t ok = 0;
    uint32_t failed = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t id = evt_queue_find_by_key(keys[i]);
        // A key without a queue counts neither as pushed nor as failed.
        if (id == 0) continue;
        if (evt_queue_push(id, keys[i], 0, 0, 0) == 0) {
            ++ok;
        } else {
            ++failed;
        }
    }
    if (tr != nullptr) {
        tr->pushed = static_cast<uint8_t>(ok);
        tr->push_failed = static_cast<uint8_t>(failed);
        tr->notified = now_ns();
    }
}

void rate_block(AudioMixer *m) {
    AudioMixerDiag *d = m->diag;
    if (!d->rate) return;
    ++d->rate_blocks;
    bool all_zero = true;
    // This looks at the finished block, after limiter and declick, so a block that only fades out
    // is not silent.
    for (float s : m->mix) {
        if (s != 0.0f) {
            all_zero = false;
            break;
        }
    }
    if (all_zero) ++d->rate_silent;
    uint64_t t = now_ns();
    uint64_t span = t - d->rate_window_start;
    // A line appears about every five seconds. The real span is divided by, so a late report still
    // gives a true rate; 48000 / 256 = 187.5 is the expected one.
    if (span < 5000ull * 1000000ull) return;
    double secs = static_cast<double>(span) / 1e9;
    std::fprintf(stderr, "[audio-rate] %.1f blocks/s (real time 187.5), silent %.1f%%, dropped %.0f frames/s, device buf %u%c",
                 d->rate_blocks / secs, d->rate_blocks != 0 ? 100.0 * d->rate_silent / d->rate_blocks : 0.0,
                 static_cast<double>(d->rate_dropped) / secs, m->out.buffer_frames, '\n');
    std::fprintf(stderr, "[audio-device] max_submit_gap=%llu ms empty_padding=%u failed_submit=%u\n",
                 static_cast<unsigned long long>(d->max_submit_gap_ms), d->empty_padding, d->failed_submit);
    rate_reset(d);
}

void produce_block(AudioMixer *m, int room, uint64_t target, uint64_t now) {
    AudioMixerDiag *d = m->diag;
    bool debug = audio_debug_on();
    if (debug && m->waits > 0) {
        double lag = static_cast<double>(static_cast<int64_t>(now - target)) / 1e6;
        if (room >= static_cast<int>(AUDIO_MIX_FRAMES)) {
            // One wait that ends within 10 ms of the due time is ordinary and gives no line.
            if (!(m->waits == 1 && lag <= 10.0))
                std::fprintf(stderr, "[AUDIO_DEBUG] t=%llums blk=%llu STALL_WAIT_RECOVERED waits=%u room=%d lag=%.2fms\n",
                             static_cast<unsigned long long>(debug_t()),
                             static_cast<unsigned long long>(m->global_block), m->waits, room, lag);
        } else {
            std::fprintf(stderr,
                         "[AUDIO_DEBUG] t=%llums blk=%llu STALL_WAITS_EXHAUSTED waits=%u room=%d lag=%.2fms -> forcing "
                         "mix/read_index advance\n",
                         static_cast<unsigned long long>(debug_t()), static_cast<unsigned long long>(m->global_block),
                         m->waits, room, lag);
        }
    }

    // While the renderer is inside one long blocking operation the game cannot refill its rings:
    // play silence and hold the ports and their notifications still instead of draining them.
    const AudioClockOps *clock = clock_ops();
    // A stall is acted on from about 33 ms up to 10 seconds. A shorter one is left to the queued
    // audio, and after a longer one the ports are drained as usual again.
    if (clock->busy_depth() >= 1) {
        int64_t start = clock->busy_start();
        uint64_t age = now - static_cast<uint64_t>(start);
        // The start must be positive and in the past before the age counts, since the unsigned
        // difference would otherwise be a huge number.
        if (start > 0 && static_cast<uint64_t>(start) < now && age >= FREQ / 30 && age <= 10 * FREQ) {
            std::memset(m->mix, 0, sizeof m->mix);
            // The buffer was just cleared, so the declick puts a short fade from the last samples
            // played into it instead of a hard stop.
            audio_declick(m->mix, true, &m->declick);
            audio_submit_block(m);
            // The pacing moves on by one block, but global_block does not, so the blk numbers in
            // the log leave out these silent blocks.
            ++m->produced;
            return;
        }
    }

    // This must come before the mix, which clears the block it read: data that arrives later lands
    // in a slot already passed.
    jitter_rescue(m, room);

    AudioTraceRecord *tr = nullptr;
    // With a full trace tr stays null, and every step below that fills a field checks for that.
    if (d->trace != nullptr && d->trace_count < TRACE_CAPACITY) {
        d->trace_open = true;
        tr = &d->trace[d->trace_count];
        *tr = AudioTraceRecord{};
        tr->target = target;
        tr->room = room;
        tr->padding = -1;
        tr->mix_start = now_ns();
    }

    ++m->produced;
    ++m->global_block;
    // The ports add to the buffer. If no port plays, or the run ended meanwhile, this silence is
    // what gets played.
    std::memset(m->mix, 0, sizeof m->mix);
    audio_mix_ports(m, tr);
    float pre_peak = 0.0f;
    if (debug) {
        AudioPcmStats s{};
        // Measured before the limiter, which replaces NaN and infinity by zero and scales peaks
        // down. 512 is 256 frames of two samples.
        audio_pcm_stats(m->mix, 512, &s);
        pre_peak = s.max;
        if (s.nan > 0 || s.inf > 0 || s.extreme > 0)
            std::fprintf(stderr, "[AUDIO_DEBUG] t=%llums blk=%llu mix_BAD_OUT nan=%u inf=%u extreme=%u pre_peak=%.4f\n",
                         static_cast<unsigned long long>(debug_t()), static_cast<unsigned long long>(m->global_block),
                         s.nan, s.inf, s.extreme, static_cast<double>(s.max));
    }
    // The gain carries over from block to block, so the limiter recovers smoothly across block
    // borders.
    bool silent = audio_limit(m->mix, &m->gain);
    if (debug && pre_peak > 1.25f) {
        if (pre_peak > d->lim_peak) d->lim_peak = pre_peak;
        uint64_t t = now_ms();
        if (t - d->lim_last_ms >= 500) {
            std::fprintf(stderr, "[AUDIO_DEBUG] t=%llums blk=%llu LIM_ACTIVE pre_peak=%.4f gain=%.3f\n",
                         static_cast<unsigned long long>(debug_t()), static_cast<unsigned long long>(m->global_block),
                         static_cast<double>(d->lim_peak), static_cast<double>(m->gain));
            d->lim_peak = 0.0f;
            d->lim_last_ms = t;
        }
    }
    // The declick comes last because it remembers the final samples as the start of a later fade.
    // Before the limiter it would remember a level that was never played.
    audio_declick(m->mix, silent, &m->declick);

    float out_peak = 0.0f;
    for (float s : m->mix) out_peak = std::fmax(out_peak, std::fabs(s));
    if (tr != nullptr) {
        tr->mixed = now_ns();
        tr->peak = out_peak;
    }
    if (peak_on()) {
        uint32_t b = ++d->peak_blocks;
        // Every 200th block is reported, and of the first 39 also each one that is audible, which
        // shows when sound begins.
        if (b % 200 == 0 || (b >= 1 && b <= 39 && out_peak > 0.001f))
            std::fprintf(stderr, "[audio-peak] block#%u peak=%.4f\n", b, static_cast<double>(out_peak));
    }
    wav_append(m);

    audio_submit_block(m);
    // Includes the time of reopening the device if the write failed.
    if (tr != nullptr) tr->written = now_ns();
    rate_block(m);
    // The game is told after its blocks were consumed and the read indexes moved, so a thread
    // woken by the event finds the new positions.
    notify_all(m, tr);
    trace_close(m);
}

}  // namespace

// ---- Interface ------------------------------------------------------------------------------------------

void audio_mix_ports(AudioMixer *m, AudioTraceRecord *trace) {
    std::lock_guard<std::mutex> hold(g_audio.lock);
    // The check is made with the lock held, so a thread left over from an earlier run cannot
    // consume blocks that belong to the current one.
    if (generation_current(m)) port_pass(m, trace);
}

void audio_set_ops(const AudioOutputOps *output, const AudioClockOps *clock) {
    // The tables are kept by pointer and must outlive their use; null brings the built-in one
    // back. The two stores are separate, so a running mixer may briefly see one new and one old
    // table.
    s_output_ops.store(output, std::memory_order_release);
    s_clock_ops.store(clock, std::memory_order_release);
}

AudioMixer *audio_mixer_create(uint32_t generation) {
    AudioMixer *m = new AudioMixer{};
    m->generation = generation;
    // Starting from 0 would fade the sound in slowly, since the limiter raises its gain by a very
    // small step per frame.
    m->gain = 1.0f;
    m->diag = new AudioMixerDiag{};
    // 0 is a valid descriptor, so the zeroed field would make the mixer write to, and finally
    // close, a file it does not own.
    m->diag->wav_fd = -1;
    m->owner.store(AUDIO_MIXER_RUNNING);
    return m;
}

void audio_mixer_destroy(AudioMixer *m) {
    if (m == nullptr) return;
    // The output is closed while the record still exists, because the close call works on m->out.
    output_release(m);
    if (m->diag != nullptr) {
        if (m->diag->wav_fd >= 0) ::close(m->diag->wav_fd);
        delete[] m->diag->trace;
        delete m->diag;
    }
    delete m;
}

int audio_backend_open(AudioMixer *m) {
    // The output is opened into a fresh record and copied over after success. After a failure
    // m->out is empty and not left half filled.
    AudioOutput fresh{};
    if (output_ops()->open(&fresh) != 0) {
        m->out = AudioOutput{};
        return -1;
    }
    m->out = fresh;
    char id[AUDIO_ENDPOINT_ID_SIZE];
    if (output_ops()->default_endpoint(id, sizeof id) == 0) std::snprintf(m->out.endpoint, sizeof m->out.endpoint, "%s", id);
    // The first look for a changed default device then comes 500 ms after opening.
    m->last_check_ms = now_ms();
    rate_reset(m->diag);
    m->diag->rate = std::getenv("AUDIO_RATE") != nullptr;
    endpoint_lines_after_open(m);
    return 0;
}

int audio_endpoint_reopen(AudioMixer *m, const char *reason) {
    output_release(m);
    if (audio_backend_open(m) != 0) {
        // The output stays closed, and audio_mix_pass tries again once this time has come. Mixing
        // goes on meanwhile, so the game's rings keep moving.
        m->reconnect_ms = now_ms() + 500;
        return -1;
    }
    m->reconnect_ms = 0;
    std::fprintf(stderr, "[cellAudio] reopened WASAPI endpoint (%s)\n", reason);
    return 0;
}

void audio_submit_block(AudioMixer *m) {
    AudioMixerDiag *d = m->diag;
    AudioTraceRecord *tr = trace_current(m);
    // Without a device the block is discarded, and these frames are not counted as dropped.
    if (!m->out.open) return;
    uint32_t padding = 0;
    int pr = output_ops()->padding(&m->out, &padding);
    uint32_t buffer = m->out.buffer_frames;
    // A failed query is treated like a full device, which also avoids an unsigned underflow when
    // more is queued than the buffer size.
    uint32_t room = (pr != 0 || padding >= buffer) ? 0 : buffer - padding;
    if (tr != nullptr) {
        tr->padding = pr == 0 ? static_cast<int32_t>(padding) : -1;
        tr->result = pr;
    }
    if (d->rate && pr != 0) ++d->failed_submit;
    uint32_t frames = AUDIO_MIX_FRAMES;
    if (room < AUDIO_MIX_FRAMES) {
        // With room for 100 frames the first 100 of the block are played and the other 156 are
        // lost. They are not kept for the next block.
        uint32_t dropped = AUDIO_MIX_FRAMES - room;
        d->dropped_total += dropped;
        d->rate_dropped += dropped;
        if (audio_debug_on()) {
            std::fprintf(stderr, "[AUDIO_DEBUG] t=%llums blk=%llu WASAPI_DROP dropped=%u/%u avail=%u pad=%u buf=%u hr_pad=0x%08lX\n",
                         static_cast<unsigned long long>(debug_t()), static_cast<unsigned long long>(m->global_block),
                         dropped, AUDIO_MIX_FRAMES, room, padding, buffer,
                         static_cast<unsigned long>(static_cast<uint32_t>(pr)));
        }
        if (room == 0) return;
        frames = room;
    }
    static const float zeros[512] = {};
    // Muting writes zeros instead of skipping the write, so the device fills and drains at the
    // same pace as with sound.
    int wr = output_ops()->write(&m->out, mute_on() ? zeros : m->mix, frames);
    if (tr != nullptr) {
        tr->result = wr;
        if (wr == 0) tr->frames_written = static_cast<uint16_t>(frames);
    }
    if (wr != 0) {
        if (d->rate) ++d->failed_submit;
        if (audio_debug_on()) {
            std::fprintf(stderr, "[AUDIO_DEBUG] t=%llums blk=%llu WASAPI_GETBUF_ERR hr=0x%08lX buf=%d req=%u\n",
                         static_cast<unsigned long long>(debug_t()), static_cast<unsigned long long>(m->global_block),
                         static_cast<unsigned long>(static_cast<uint32_t>(wr)), 0, frames);
        }
        // The failed block is not written again; the next one goes to the reopened device.
        audio_endpoint_reopen(m, "GetBuffer failed");
        return;
    }
    if (d->rate) {
        uint64_t t = now_ns();
        // The first submission has no predecessor to measure a gap from.
        if (d->last_submit_ns != 0) {
            uint64_t gap = (t - d->last_submit_ns) / 1000000ull;
            if (gap > d->max_submit_gap_ms) d->max_submit_gap_ms = gap;
        }
        d->last_submit_ns = t;
        // Nothing was queued when this block arrived, so the device had run out of sound.
        if (padding == 0) ++d->empty_padding;
    }
}

void audio_mix_pass(AudioMixer *m) {
    const AudioOutputOps *ops = output_ops();
    uint64_t ms = now_ms();
    // 1. The endpoint watch: follow a new default output, or retry a lost one.
    if (m->out.open) {
        // Asking for the default device is limited to twice a second, as a pass may run about
        // every millisecond.
        if (ms - m->last_check_ms >= 500) {
            m->last_check_ms = ms;
            char id[AUDIO_ENDPOINT_ID_SIZE];
            // The ids are compared if both are known. If the id was not found at opening, the
            // output is kept until it fails.
            if (ops->default_endpoint(id, sizeof id) == 0 && m->out.endpoint[0] != '\0' &&
                std::strcmp(id, m->out.endpoint) != 0)
                audio_endpoint_reopen(m, "default device changed");
        }
    } else if (ms >= m->reconnect_ms) {
        audio_endpoint_reopen(m, "reconnect");
    }

    // 2. Room on the device; -1 when there is no usable device.
    int room = -1;
    if (m->out.open) {
        uint32_t padding = 0;
        int pr = ops->padding(&m->out, &padding);
        if (pr != 0) {
            // The counter is shared by all mixers of the process, so no more than four such lines
            // are printed in all.
            if (s_padding_failures.fetch_add(1) < 4)
                std::fprintf(stderr, "[cellAudio] GetCurrentPadding failed 0x%08lX -- reopening%c",
                             static_cast<unsigned long>(static_cast<uint32_t>(pr)), '\n');
            // The reopened device is asked again. If the reopening fails, pr keeps the error and
            // room stays -1.
            if (audio_endpoint_reopen(m, "device invalidated") == 0) pr = ops->padding(&m->out, &padding);
        }
        if (pr == 0 && m->out.open)
            room = padding > m->out.buffer_frames ? 0 : static_cast<int>(m->out.buffer_frames - padding);
    }

    // A thread cellAudioQuit gave up on may come back from a device call after a new
    // initialisation: it leaves here, never producing beside the new thread.
    if (!generation_current(m)) return;
    // 3. Pacing against the origin, so the average stays at 187.5 blocks a second.
    uint64_t now = now_ns();
    uint64_t target = m->origin + block_offset(m->produced);
    // Compared as a signed difference, since an early pass would otherwise look far overdue. The
    // sleep is short and the whole pass is repeated, so the endpoint watch goes on while waiting.
    if (static_cast<int64_t>(now - target) < 0) {
        sleep_ms(1);
        return;
    }
    // 4. Far behind (a host stall): drop the backlog instead of catching up.
    if (now - target > FREQ / 20) {
        // More than 50 ms, over nine blocks, is given up by moving the origin so that the current
        // block is due now. The produced count stays, and the next block is due 5.33 ms later.
        m->origin = now - block_offset(m->produced);
        target = now;
    }
    // 5. The device is full: wait a little for it, at most four times per block.
    if (room >= 0 && room < static_cast<int>(AUDIO_MIX_FRAMES) && m->waits < 4) {
        // After four waits the block is produced anyway and what does not fit is dropped, so a
        // stuck device cannot stop the ports. With room at -1 there is no waiting, as the clock
        // alone sets the pace.
        ++m->waits;
        sleep_ms(1);
        return;
    }
    produce_block(m, room, target, now);
    // Reset after producing, because produce_block reports the number of waits.
    m->waits = 0;
}

uint64_t audio_mixer_dropped_frames(const AudioMixer *m) {
    return m->diag->dropped_total;
}

void audio_mix_thread(void *arg) {
    AudioMixer *m = static_cast<AudioMixer *>(arg);
    std::fprintf(stderr, "[PORTTID] audio_mix=%lu\n", static_cast<unsigned long>(platform_thread_id()));
    platform_thread_raise_priority_self();
    std::printf("[cellAudio] Mixing thread started\n");
    // The first block is due at once, as its offset from the origin is 0.
    m->origin = now_ns();
    const char *trace = std::getenv("AUDIO_TRACE");
    if (trace != nullptr && *trace != '\0') {
        // If the memory is not available the mixer runs without a trace.
        m->diag->trace = new (std::nothrow) AudioTraceRecord[TRACE_CAPACITY];
        if (m->diag->trace != nullptr) {
            m->diag->trace_path = trace;
            // The producer events are recorded together with the block trace or not at all, since
            // their file name is derived from its path.
            if (env_set("AUDIO_PRODUCER_TRACE")) {
                m->diag->producer_trace = true;
                trace_ring_set_recording(true);
            }
        }
    }
    while (generation_current(m)) audio_mix_pass(m);
    // Must come before the ownership exchange below, after which m may be gone.
    trace_write_files(m);
    std::printf("[cellAudio] Mixing thread stopped\n");
    const AudioOutputOps *ops = output_ops();
    // cellAudioQuit stopped waiting for us: nobody else will release the output or the record.
    if (m->owner.exchange(AUDIO_MIXER_EXITED) == AUDIO_MIXER_ABANDONED) audio_mixer_destroy(m);
    // Runs after the output may have been closed on this thread, and uses the table pointer
    // fetched above, not m.
    if (ops->thread_done != nullptr) ops->thread_done();
}
