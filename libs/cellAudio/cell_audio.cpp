// cellAudio's entry points: initialisation and the mixing thread's life, the eight ports and their
// rings at fixed guest windows, block tags and timestamps, and the notification keys.
#include "libs/cellAudio/cell_audio.h"

#include "host/audio/audio_mixer.h"
#include "libs/cellSysutil/sysutil_guest.h"
#include "runtime/env_switch.h"
#include "runtime/lv2/lv2_event.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

inline uint64_t err(uint32_t code) {
    return code;
}

// The acquire load pairs with the release store at the end of Init, so a caller that sees 1 also
// sees start_us and the cleared ports.
bool initialised() {
    return g_audio.initialised.load(std::memory_order_acquire) == 1;
}

uint64_t now_us() {
    uint64_t ns = platform_monotonic_ns();
    // Seconds and remainder are scaled apart: ns * 1000000 would pass 2^64 after about five hours
    // of clock time.
    return (ns / 1000000000ull) * 1000000ull + (ns % 1000000000ull) * 1000000ull / 1000000000ull;
}

// The counter value the mixer will have when it reaches block b, counting the current one as this
// lap.
uint64_t block_tag(const AudioPort &port, uint64_t b) {
    uint64_t c = port.block_counter;
    uint64_t n = port.n_block != 0 ? port.n_block : 1;
    uint64_t d = c % n;
    // With counter 21 and 8 blocks, d is 5 and the lap began at 16: block 5 gives 21, block 6
    // gives 22, and block 2, already passed, gives 26 on the next lap.
    return b >= d ? c - d + b : c - d + b + n;
}

// Leaves the sizes, addresses and counter behind; PortOpen sets them anew. The caller holds
// g_audio.lock.
void close_port(AudioPort *port) {
    port->ring = nullptr;
    port->open = 0;
    port->started = 0;
}

}  // namespace

// Brings the state up in a fixed order: records cleared, mixer and output made, run set, thread
// started, and initialised last, as that is what lets the rows in. A missing output or thread is
// only reported; Init still answers 0, so the guest goes on without sound.
int32_t cellAudioInit() {
    // Returns before anything is set up, so the port rows keep answering NOT_INIT as well.
    if (std::getenv("PS3_NO_AUDIO") != nullptr) {
        std::printf("[cellAudio] PS3_NO_AUDIO -- reporting audio unavailable\n");
        return static_cast<int32_t>(CELL_AUDIO_ERROR_NOT_INIT);
    }
    std::printf("[cellAudio] Init()\n");
    // life keeps Init and Quit apart from start to end; g_audio.lock covers the ports and notify
    // slots and is held only briefly.
    std::lock_guard<std::mutex> life(g_audio.life);
    if (initialised()) return static_cast<int32_t>(CELL_AUDIO_ERROR_ALREADY_INIT);
    {
        std::lock_guard<std::mutex> hold(g_audio.lock);
        // next_key is not reset, so keys handed out before a Quit do not come round again.
        for (AudioPort &p : g_audio.ports) p = AudioPort{};
        for (AudioNotifySlot &s : g_audio.notify) s = AudioNotifySlot{};
        std::memset(g_audio.has_delivered, 0, sizeof g_audio.has_delivered);
        std::memset(g_audio.zero_streak, 0, sizeof g_audio.zero_streak);
    }
    static std::once_flag debug_line;
    std::call_once(debug_line, [] {
        if (audio_debug_on())
            std::fprintf(stderr, "[AUDIO_DEBUG] enabled (underruns, mix clipping/NaN, stall_waits drops)\n");
    });
    // Generation 0 means "no thread may run", so it is skipped when the counter wraps.
    uint32_t generation = ++g_audio.last_generation;
    if (generation == 0) generation = ++g_audio.last_generation;
    AudioMixer *m = audio_mixer_create(generation);
    if (audio_backend_open(m) != 0)
        std::printf("[cellAudio] WARNING: Audio backend init failed, continuing silently\n");
    g_audio.mixer = m;
    g_audio.start_us = now_us();
    // Set before the thread starts, since 0 here means that no thread may run.
    g_audio.run.store(generation, std::memory_order_release);
    if (!platform_thread_start(&g_audio.thread, "audio_mix", 0, audio_mix_thread, m)) {
        g_audio.run.store(0, std::memory_order_release);
        std::printf("[cellAudio] WARNING: Could not start mixing thread\n");
    }
    g_audio.initialised.store(1, std::memory_order_release);
    return 0;
}

// Takes things down in the reverse order of Init: rows are turned away first, then the thread is
// told to stop and waited for, and only then are the mixer and the ports released.
int32_t cellAudioQuit() {
    std::printf("[cellAudio] Quit()\n");
    std::lock_guard<std::mutex> life(g_audio.life);
    if (!initialised()) return static_cast<int32_t>(CELL_AUDIO_ERROR_NOT_INIT);
    g_audio.initialised.store(0, std::memory_order_release);
    g_audio.run.store(0, std::memory_order_release);
    AudioMixer *m = g_audio.mixer;
    g_audio.mixer = nullptr;
    // Read before the join. Without a thread there is nobody to share the mixer with, so it is
    // destroyed whatever the join answers.
    bool had_thread = g_audio.thread.started;
    if (platform_thread_join_timed(&g_audio.thread, 2000) || !had_thread) {
        audio_mixer_destroy(m);
    } else {
        // The thread is still inside a pass (a device call that hangs). It was let go; whoever of
        // us two comes second releases the output and the record.
        std::fprintf(stderr, "[cellAudio] mixing thread did not stop within 2000 ms; it releases its output itself\n");
        // One atomic exchange both leaves this side's mark and reads the other's, so exactly one
        // of the two destroys m. Unless it was destroyed here, m may be gone at any moment
        // afterwards and must not be touched.
        if (m->owner.exchange(AUDIO_MIXER_ABANDONED) == AUDIO_MIXER_EXITED) audio_mixer_destroy(m);
    }
    // Taken only after the join: a mixing thread waiting for this lock would otherwise hold up the
    // join until it timed out.
    std::lock_guard<std::mutex> hold(g_audio.lock);
    for (AudioPort &p : g_audio.ports) close_port(&p);
    for (AudioNotifySlot &s : g_audio.notify) s = AudioNotifySlot{};
    return 0;
}

// ---- Rows ---------------------------------------------------------------------------------------------

#define AUDIO_ROW(name)                                                                                 \
    uint64_t name([[maybe_unused]] uint64_t r3, [[maybe_unused]] uint64_t r4, [[maybe_unused]] uint64_t r5, \
                  uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

AUDIO_ROW(cellAudioInit_hle) {
    // A code with its top bit set is a negative int32_t; without the cast it would be
    // sign-extended and fill the upper half of the result.
    return static_cast<uint32_t>(cellAudioInit());
}

AUDIO_ROW(cellAudioQuit_hle) {
    return static_cast<uint32_t>(cellAudioQuit());
}

// Takes the lowest free port, sizes and clears its ring and hands back the port number. The port
// is open but not started until PortStart.
AUDIO_ROW(cellAudioPortOpen_hle) {
    if (!initialised()) return err(CELL_AUDIO_ERROR_NOT_INIT);
    uint32_t param = hle_lo32(r3);
    uint32_t port_ea = hle_lo32(r4);
    if (!su_range_ok(param, 16) || !su_range_ok(port_ea, 4)) return err(CELL_AUDIO_ERROR_PARAM);
    uint64_t n_channel = vm_peek64(param);
    uint64_t n_block = vm_peek64(param + 8);
    std::printf("[cellAudio] PortOpen(nChannel=%llu, nBlock=%llu)\n", static_cast<unsigned long long>(n_channel),
                static_cast<unsigned long long>(n_block));
    if ((n_channel != 2 && n_channel != 8) || (n_block != 8 && n_block != 16 && n_block != 32))
        return err(CELL_AUDIO_ERROR_PARAM);
    std::lock_guard<std::mutex> hold(g_audio.lock);
    uint32_t p = 0;
    while (p < AUDIO_PORT_COUNT && g_audio.ports[p].open != 0) ++p;
    if (p == AUDIO_PORT_COUNT) return err(CELL_AUDIO_ERROR_PORT_FULL);
    AudioPort &port = g_audio.ports[p];
    port.open = 1;
    port.started = 0;
    g_audio.has_delivered[p] = 0;
    g_audio.zero_streak[p] = 0;
    port.level = 0.0f;
    port.block_counter = 0;
    port.n_channel = n_channel;
    port.n_block = n_block;
    // A block is 256 samples of 4 bytes per channel, hence 1024. 8 blocks of stereo take 16384
    // bytes; 32 blocks of 8 channels take 262144, the largest ring, which has to end before
    // AUDIO_READ_INDEX_OFFSET.
    port.ring_bytes = static_cast<uint32_t>(n_block * n_channel * 1024u);
    // Linux commits the window's pages on first touch; only missing guest memory fails here.
    if (vm_base == nullptr) {
        port.open = 0;
        return err(CELL_AUDIO_ERROR_AUDIOSYSTEM);
    }
    uint32_t base = AUDIO_PORT_WINDOW_BASE + p * AUDIO_PORT_WINDOW_SIZE;
    port.ring = vm_base + base;
    // The window is fixed per port, so it may still hold the sound of an earlier opening.
    std::memset(port.ring, 0, port.ring_bytes);
    port.ring_ea = base;
    port.read_index_ea = base + AUDIO_READ_INDEX_OFFSET;
    guest_store64(port.read_index_ea, 0);
    guest_store32(port_ea, p);
    return 0;
}

AUDIO_ROW(cellAudioPortClose_hle) {
    uint32_t p = hle_lo32(r3);
    std::printf("[cellAudio] PortClose(port=%u)\n", p);
    if (!initialised()) return err(CELL_AUDIO_ERROR_NOT_INIT);
    std::lock_guard<std::mutex> hold(g_audio.lock);
    // The whole of r3 is compared, not p: 0x100000000 would otherwise pass as port 0. The range
    // test must come first, as p is used as an index.
    if (r3 >= AUDIO_PORT_COUNT || g_audio.ports[p].open == 0) return err(CELL_AUDIO_ERROR_PORT_NOT_OPEN);
    close_port(&g_audio.ports[p]);
    return 0;
}

AUDIO_ROW(cellAudioPortStart_hle) {
    uint32_t p = hle_lo32(r3);
    std::printf("[cellAudio] PortStart(port=%u)\n", p);
    if (!initialised()) return err(CELL_AUDIO_ERROR_NOT_INIT);
    std::lock_guard<std::mutex> hold(g_audio.lock);
    if (r3 >= AUDIO_PORT_COUNT || g_audio.ports[p].open == 0) return err(CELL_AUDIO_ERROR_PORT_NOT_OPEN);
    if (g_audio.ports[p].started != 0) return err(CELL_AUDIO_ERROR_PORT_ALREADY_RUN);
    g_audio.ports[p].started = 1;
    return 0;
}

AUDIO_ROW(cellAudioPortStop_hle) {
    uint32_t p = hle_lo32(r3);
    std::printf("[cellAudio] PortStop(port=%u)\n", p);
    if (!initialised()) return err(CELL_AUDIO_ERROR_NOT_INIT);
    std::lock_guard<std::mutex> hold(g_audio.lock);
    if (r3 >= AUDIO_PORT_COUNT || g_audio.ports[p].open == 0) return err(CELL_AUDIO_ERROR_PORT_NOT_OPEN);
    if (g_audio.ports[p].started == 0) return err(CELL_AUDIO_ERROR_PORT_NOT_RUN);
    // The port stays open with its ring and block counter, so PortStart can follow without a new
    // PortOpen.
    g_audio.ports[p].started = 0;
    return 0;
}

namespace {

// The shared checks of the block tag and the timestamp: the tag of block r4, or a code.
uint64_t tag_of(uint64_t r3, uint64_t b, uint32_t out, bool timestamp, uint64_t *tag, uint64_t *counter) {
    if (!initialised()) return err(CELL_AUDIO_ERROR_NOT_INIT);
    if (r3 >= AUDIO_PORT_COUNT || !su_range_ok(out, 8)) return err(CELL_AUDIO_ERROR_PARAM);
    std::lock_guard<std::mutex> hold(g_audio.lock);
    // Asked again under the lock, as Quit may have run while this call waited for it.
    if (!initialised()) return err(CELL_AUDIO_ERROR_NOT_INIT);
    const AudioPort &port = g_audio.ports[r3];
    if (port.open == 0) return err(CELL_AUDIO_ERROR_PORT_NOT_OPEN);
    *counter = port.block_counter;
    // For a timestamp b is a tag, not a block index, so it has no n_block limit; the caller
    // compares it with counter.
    if (timestamp) {
        *tag = b;
        return 0;
    }
    if (b >= port.n_block) return err(CELL_AUDIO_ERROR_PARAM);
    *tag = block_tag(port, b);
    return 0;
}

}  // namespace

AUDIO_ROW(cellAudioGetPortBlockTag_hle) {
    uint64_t tag = 0;
    uint64_t counter = 0;
    uint64_t rc = tag_of(r3, r4, hle_lo32(r5), false, &tag, &counter);
    if (rc != 0) return rc;
    guest_store64(hle_lo32(r5), tag);
    return 0;
}

AUDIO_ROW(cellAudioGetPortTimestamp_hle) {
    uint64_t tag = 0;
    uint64_t counter = 0;
    uint64_t rc = tag_of(r3, r4, hle_lo32(r5), true, &tag, &counter);
    if (rc != 0) return rc;
    // A tag above the counter belongs to a block not yet reached, so it has no time.
    if (tag > counter) return err(CELL_AUDIO_ERROR_TAG_NOT_FOUND);
    // A block of 256 samples at 48000 Hz lasts 5333.3 us. Multiplying before dividing keeps the
    // rounding from adding up: tag 3 gives 16000, not 15999.
    guest_store64(hle_lo32(r5), g_audio.start_us + (tag * 256000000ull) / 48000u);
    return 0;
}

// Works in three steps: reserve a slot under the lock, create the queue with the lock released,
// then take the lock again to publish the key or give the slot back.
AUDIO_ROW(cellAudioCreateNotifyEventQueue_hle) {
    uint32_t id_ea = hle_lo32(r3);
    uint32_t key_ea = hle_lo32(r4);
    std::printf("[cellAudio] CreateNotifyEventQueue(id_ea=0x%08X key_ea=0x%08X)\n", id_ea, key_ea);
    if (!initialised()) return err(CELL_AUDIO_ERROR_NOT_INIT);
    if (!su_range_ok(id_ea, 4) || !su_range_ok(key_ea, 8)) return err(CELL_AUDIO_ERROR_PARAM);
    uint32_t slot = AUDIO_NOTIFY_COUNT;
    uint64_t key;
    {
        std::lock_guard<std::mutex> hold(g_audio.lock);
        // The key is used up even when no slot is free or the queue cannot be made.
        key = g_audio.next_key++;
        for (uint32_t i = 0; i < AUDIO_NOTIFY_COUNT; ++i) {
            if (g_audio.notify[i].used == 0) {
                slot = i;
                break;
            }
        }
        if (slot == AUDIO_NOTIFY_COUNT) return err(CELL_AUDIO_ERROR_PARAM);
        g_audio.notify[slot].used = 1;
        g_audio.notify[slot].key = 0;
    }
    uint32_t id = evt_queue_create_direct(key, 8);
    std::lock_guard<std::mutex> hold(g_audio.lock);
    if (id == 0) {
        g_audio.notify[slot] = AudioNotifySlot{};
        return err(CELL_AUDIO_ERROR_EVENT_QUEUE);
    }
    g_audio.notify[slot].key = key;
    guest_store32(id_ea, id);
    guest_store64(key_ea, key);
    std::printf("[cellAudio] CreateNotifyEventQueue -> id=%u key=0x%llX\n", id, static_cast<unsigned long long>(key));
    return 0;
}

AUDIO_ROW(cellAudioSetNotifyEventQueue_hle) {
    std::printf("[cellAudio] SetNotifyEventQueue(key=0x%llX)\n", static_cast<unsigned long long>(r3));
    if (!initialised()) return err(CELL_AUDIO_ERROR_NOT_INIT);
    std::lock_guard<std::mutex> hold(g_audio.lock);
    // A key already registered answers success without taking a second slot, so Remove has just
    // one to clear.
    for (const AudioNotifySlot &s : g_audio.notify) {
        if (s.used != 0 && s.key == r3) return 0;
    }
    for (AudioNotifySlot &s : g_audio.notify) {
        if (s.used == 0) {
            s.used = 1;
            s.key = r3;
            return 0;
        }
    }
    return err(CELL_AUDIO_ERROR_PARAM);
}

AUDIO_ROW(cellAudioRemoveNotifyEventQueue_hle) {
    std::printf("[cellAudio] RemoveNotifyEventQueue(key=0x%llX)\n", static_cast<unsigned long long>(r3));
    if (!initialised()) return err(CELL_AUDIO_ERROR_NOT_INIT);
    std::lock_guard<std::mutex> hold(g_audio.lock);
    for (AudioNotifySlot &s : g_audio.notify) {
        if (s.used != 0 && s.key == r3) {
            // Only the slot is released; the event queue itself is not destroyed here.
            s = AudioNotifySlot{};
            return 0;
        }
    }
    return err(CELL_AUDIO_ERROR_PARAM);
}

AUDIO_ROW(cellAudioGetPortConfig_hle) {
    uint32_t out = hle_lo32(r4);
    if (!initialised()) return err(CELL_AUDIO_ERROR_NOT_INIT);
    if (r3 >= AUDIO_PORT_COUNT || !su_range_ok(out, 32)) return err(CELL_AUDIO_ERROR_PARAM);
    std::lock_guard<std::mutex> hold(g_audio.lock);
    const AudioPort &port = g_audio.ports[r3];
    // A closed port is an error here, while PortGetStatus answers it with status 0.
    if (port.open == 0) return err(CELL_AUDIO_ERROR_PORT_NOT_OPEN);
    uint32_t status = port.started != 0 ? 2 : 1;
    guest_store32(out, port.read_index_ea);
    guest_store32(out + 4, status);
    guest_store64(out + 8, port.n_channel);
    guest_store64(out + 16, port.n_block);
    guest_store32(out + 24, port.ring_bytes);
    guest_store32(out + 28, port.ring_ea);
    // Init leaves config_logs alone, so the limit of 24 lines spans restarts of the library.
    if (g_audio.config_logs < 24) {
        ++g_audio.config_logs;
        std::fprintf(stderr, "[cellAudio] GetPortConfig(port=%u) status=%s bufEA=0x%08X ridxEA=0x%08X\n",
                     hle_lo32(r3), status == 2 ? "RUN" : "READY", port.ring_ea, port.read_index_ea);
    }
    return 0;
}

AUDIO_ROW(cellAudioPortGetStatus_hle) {
    uint32_t out = hle_lo32(r4);
    if (!initialised()) return err(CELL_AUDIO_ERROR_NOT_INIT);
    if (r3 >= AUDIO_PORT_COUNT || !su_range_ok(out, 4)) return err(CELL_AUDIO_ERROR_PARAM);
    uint32_t status;
    {
        std::lock_guard<std::mutex> hold(g_audio.lock);
        const AudioPort &port = g_audio.ports[r3];
        status = port.open == 0 ? 0 : (port.started != 0 ? 2 : 1);
    }
    guest_store32(out, status);
    return 0;
}

// Accepted with no effect, before Init as well.
AUDIO_ROW(cellAudioSetPersonalDevice_hle) {
    std::printf("[cellAudio] SetPersonalDevice(stream=%d, device=%d) - stub\n", static_cast<int>(hle_lo32(r3)),
                static_cast<int>(hle_lo32(r4)));
    return 0;
}

AUDIO_ROW(cellAudioUnsetPersonalDevice_hle) {
    std::printf("[cellAudio] UnsetPersonalDevice(stream=%d) - stub\n", static_cast<int>(hle_lo32(r3)));
    return 0;
}
