// The milestone log: every distinct key the runtime reaches (system calls, firmware functions, RSX
// draw kinds), written once in first-seen order, with a bucketed counts section now and then.
//
// A known key is counted without the lock: one hash, one probe sequence and one atomic increment.
// A slot is published by a release store of its state after its key and number, so readers that
// see it filled see the whole key. New keys and everything that touches the file take a spin lock,
// an exchanged word, held only for a short insert or a write.
#include "runtime/diag/diag.h"

#include "platform/platform_thread.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr uint32_t MS_CAP = 2048;  // slots; a power of two
constexpr size_t KEY_BYTES = 96;
constexpr size_t KEY_MAX = KEY_BYTES - 1;
constexpr uint32_t SLOT_EMPTY = 0;
constexpr uint32_t SLOT_FILLED = 2;
constexpr uint32_t DUMP_EVERY_MASK = 0x3FF;  // every 1024th call
constexpr int64_t DUMP_MIN_SECONDS = 2;

struct MilestoneSlot {
    std::atomic<uint32_t> state;
    uint32_t number;
    std::atomic<uint32_t> count;
    char key[KEY_BYTES];
};

struct MilestoneState {
    MilestoneSlot slots[MS_CAP];
    std::atomic<uint32_t> calls;
    uint32_t keys;  // numbers given so far; the next key gets keys + 1
    std::atomic<uint32_t> spin;
    FILE *file;
    bool closed;
    int64_t last_dump;
    bool full_warned;
    std::atomic<int> enabled{-1};
};

MilestoneState s_ms;

void spin_lock() {
    while (s_ms.spin.exchange(1, std::memory_order_acquire) != 0) platform_cpu_relax();
}

void spin_unlock() {
    s_ms.spin.store(0, std::memory_order_release);
}

uint16_t key_hash(const char *key, size_t len) {
    uint16_t h = 40389;
    for (size_t i = 0; i < len; i++) {
        h = static_cast<uint16_t>((h ^ static_cast<uint8_t>(key[i])) * 403u);
    }
    return h;
}

// Keys are kept to KEY_MAX characters, so a longer key is compared by what is kept of it; else it
// would never match its own slot and take a new one at every call.
bool key_equal(const MilestoneSlot &slot, const char *key, size_t len) {
    return std::memcmp(slot.key, key, len) == 0 && slot.key[len] == '\0';
}

const char *count_bucket(uint32_t c) {
    if (c == 0) return "0";
    if (c == 1) return "1";
    if (c < 10) return "2-9";
    if (c < 100) return "10-99";
    if (c < 1000) return "100-999";
    if (c < 10000) return "1k-9k";
    if (c < 100000) return "10k-99k";
    return "100k+";
}

bool dump_due() {
    return static_cast<int64_t>(std::time(nullptr)) - s_ms.last_dump >= DUMP_MIN_SECONDS;
}

// Spin lock held, file open.
void write_counts_locked() {
    uint32_t by_number[MS_CAP];
    std::memset(by_number, 0xFF, sizeof by_number);
    for (uint32_t i = 0; i < MS_CAP; i++) {
        const MilestoneSlot &slot = s_ms.slots[i];
        if (slot.state.load(std::memory_order_relaxed) != SLOT_FILLED) continue;
        if (slot.number >= 1 && slot.number <= MS_CAP) by_number[slot.number - 1] = i;
    }
    std::fputs("# counts\n", s_ms.file);
    uint32_t keys = s_ms.keys < MS_CAP ? s_ms.keys : MS_CAP;
    for (uint32_t n = 0; n < keys; n++) {
        if (by_number[n] == 0xFFFFFFFFu) continue;
        const MilestoneSlot &slot = s_ms.slots[by_number[n]];
        std::fprintf(s_ms.file, "count\t%s\t%s\n", slot.key, count_bucket(slot.count.load(std::memory_order_relaxed)));
    }
    std::fflush(s_ms.file);
    s_ms.last_dump = static_cast<int64_t>(std::time(nullptr));
}

bool file_writable() {
    return s_ms.file != nullptr && !s_ms.closed;
}

}  // namespace

bool milestone_log_open() {
    int e = s_ms.enabled.load(std::memory_order_acquire);
    if (e >= 0) return e != 0;
    spin_lock();
    e = s_ms.enabled.load(std::memory_order_relaxed);
    if (e < 0) {
        e = 0;
        const char *path = std::getenv("PS3_MILESTONE_OUT");
        if (path != nullptr && path[0] != '\0') {
            FILE *f = std::fopen(path, "w");
            if (f != nullptr) {
                std::fputs("# ps3vextor milestone log v1\n", f);
                std::fflush(f);
                s_ms.file = f;
                std::atexit(milestone_log_close);
                e = 1;
            } else {
                std::fprintf(stderr, "[milestone] cannot open %s -- log disabled\n", path);
            }
        }
        s_ms.enabled.store(e, std::memory_order_release);
    }
    spin_unlock();
    return e != 0;
}

void milestone_note(const char *key) {
    if (key == nullptr || key[0] == '\0') return;
    if (!milestone_log_open()) return;
    uint32_t prev = s_ms.calls.fetch_add(1, std::memory_order_relaxed);
    if ((prev & DUMP_EVERY_MASK) == DUMP_EVERY_MASK) {
        spin_lock();
        if (file_writable() && dump_due()) write_counts_locked();
        spin_unlock();
    }
    size_t len = strnlen(key, KEY_MAX);
    uint32_t h = key_hash(key, len);
    for (uint32_t i = 0; i < MS_CAP; i++) {
        MilestoneSlot &slot = s_ms.slots[(h + i) & (MS_CAP - 1)];
        if (slot.state.load(std::memory_order_acquire) == SLOT_EMPTY) break;
        if (key_equal(slot, key, len)) {
            slot.count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    spin_lock();
    for (uint32_t i = 0; i < MS_CAP; i++) {
        MilestoneSlot &slot = s_ms.slots[(h + i) & (MS_CAP - 1)];
        if (slot.state.load(std::memory_order_relaxed) == SLOT_FILLED) {
            if (key_equal(slot, key, len)) {
                slot.count.fetch_add(1, std::memory_order_relaxed);
                spin_unlock();
                return;
            }
            continue;
        }
        std::memcpy(slot.key, key, len);
        slot.key[len] = '\0';
        slot.number = ++s_ms.keys;
        slot.count.store(1, std::memory_order_relaxed);
        slot.state.store(SLOT_FILLED, std::memory_order_release);
        if (s_ms.file != nullptr) {
            std::fprintf(s_ms.file, "%u\t%s\n", slot.number, slot.key);
            std::fflush(s_ms.file);
            if (!s_ms.closed && dump_due()) write_counts_locked();
        }
        spin_unlock();
        return;
    }
    if (!s_ms.full_warned) {
        s_ms.full_warned = true;
        std::fprintf(stderr, "[milestone] table full at %u keys -- dropping this key and later ones; raise MS_CAP\n",
                     MS_CAP);
    }
    spin_unlock();
}

void milestone(const char *fmt, ...) {
    if (!milestone_log_open()) return;
    char key[KEY_BYTES];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(key, sizeof key, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    milestone_note(key);
}

void milestone_write_counts() {
    if (!milestone_log_open()) return;
    spin_lock();
    if (file_writable()) write_counts_locked();
    spin_unlock();
}

void milestone_log_close() {
    if (s_ms.enabled.load(std::memory_order_acquire) != 1) return;
    spin_lock();
    if (!s_ms.closed && s_ms.file != nullptr) {
        s_ms.closed = true;
        write_counts_locked();
        std::fputs("# end\n", s_ms.file);
        std::fflush(s_ms.file);
        std::fclose(s_ms.file);
        s_ms.file = nullptr;
    }
    spin_unlock();
}
