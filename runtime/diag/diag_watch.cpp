// Guest memory watches: what the load slow paths and the store helpers report about chosen guest
// addresses and values, the hot maps of load addresses, the persistent-truncation tracking and the
// forced read. Every watch is silent while its variable is absent.
//
// Threads: watches run on whichever thread made the access. Their caches, counters and tables are
// relaxed atomics or plain words shared without locks; under races a capped report may pass its cap
// by a few and reports of different threads may interleave, which is all a debugging aid needs.

#include "runtime/diag/diag.h"

#include "platform/platform_thread.h"
#include "runtime/memory/vm.h"
#include "runtime/memory/vm_internal.h"
#include "runtime/ppu/ppu_context.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Checks guest loads and stores against addresses and values chosen through environment variables
// and prints matches to stderr with guest function names. At static initialization vm_watch_decide
// settles whether loads may take the fast path and which stores must reach the full path. The
// exported hooks then do the matching. Each switch parses its variable on first use and caches it,
// and most reports stop at a fixed cap. The truncation watch spans both sides: byte stores arm a
// table entry for a word, and a later 32-bit load of that word consumes it and names writer and
// reader.
uint32_t vm_write_watch_flag = 0;
VmSwitch spu_atomic_watch_line{0};

namespace {

constexpr int UNREAD = -1;

// ---- Switch parsing -------------------------------------------------------------------------------

// An unsigned 32-bit number as far as it parses (0 when nothing does); base 16 or 0 (automatic).
uint32_t parse_u32(const char *s, int base, const char **end = nullptr) {
    char *stop = nullptr;
    unsigned long long v = std::strtoull(s, &stop, base);
    if (end != nullptr) *end = stop;
    // Keeps the low 32 bits of the parse, so 0x100000005 becomes 5. Input too large even for 64
    // bits saturates in strtoull and ends up as 0xFFFFFFFF.
    return static_cast<uint32_t>(v);
}

// A cached numeric switch: present flag and value, read once.
struct NumberSwitch {
    // Guards value: a thread that reads 0 or 1 with acquire also sees the value stored before that
    // state was released.
    std::atomic<int> state{UNREAD};  // 0 absent, 1 present
    std::atomic<uint32_t> value{0};
};

// Returns whether the variable is set and writes *value in either case, with 0 when it is absent.
// A variable that is set but holds no number still counts as present with value 0. Threads racing
// on the first call parse the same text and store the same result, so no lock is needed.
bool number_switch(NumberSwitch &sw, const char *name, int base, uint32_t *value) {
    int st = sw.state.load(std::memory_order_acquire);
    if (st == UNREAD) {
        const char *s = std::getenv(name);
        st = s != nullptr ? 1 : 0;
        if (s != nullptr) sw.value.store(parse_u32(s, base), std::memory_order_relaxed);
        // Must stay after the store of value. Published earlier, another thread could take the
        // switch as present while still reading 0.
        sw.state.store(st, std::memory_order_release);
    }
    *value = sw.value.load(std::memory_order_relaxed);
    return st == 1;
}

// ---- Host frame lists -----------------------------------------------------------------------------

// Appends " func_%08X+0x%llX" for each of the first `look` of `capture` host return addresses that
// lies in lifted code at most max_offset bytes after its function's start, while the text fits.
// Returns the number of items appended.
int frames_text(char *text, size_t size, int capture, int look, uint64_t max_offset) {
    // 33 entries hold the clamped maximum of 32 requested frames plus the one for this function
    // itself. The text passed in must already be a terminated string, since items are appended at
    // its end.
    uintptr_t frames[33];
    if (capture > 32) capture = 32;
    // One more than asked: this function's own frame does not count.
    int n = platform_capture_stack(frames, capture + 1);
    if (look + 1 < n) n = look + 1;
    size_t used = std::strlen(text);
    int items = 0;
    for (int i = 1; i < n; ++i) {
        uint32_t fn = 0;
        uint64_t off = 0;
        if (!ppu_generated_func_of_host(frames[i], &fn, &off)) continue;
        if (off > max_offset) continue;
        char item[48];
        int len = std::snprintf(item, sizeof item, " func_%08X+0x%llX", fn, static_cast<unsigned long long>(off));
        // Stops at the first item that would not fit together with its terminator, so the text
        // never ends in half an item and stays terminated.
        if (len <= 0 || used + static_cast<size_t>(len) + 1 > size) break;
        std::memcpy(text + used, item, static_cast<size_t>(len) + 1);
        used += static_cast<size_t>(len);
        ++items;
    }
    return items;
}

// Counts one event against a cap; true while the event is within the first `cap`.
bool under_cap(std::atomic<uint32_t> &count, uint32_t cap) {
    // The plain load keeps the counter from climbing once the cap is reached, so it cannot wrap
    // round and reopen the reports. When threads race for the last place, the previous value from
    // fetch_add decides which of them gets it.
    if (count.load(std::memory_order_relaxed) >= cap) return false;
    return count.fetch_add(1, std::memory_order_relaxed) < cap;
}

// ---- Forced read ----------------------------------------------------------------------------------

NumberSwitch g_force_addr;
NumberSwitch g_force_val;

// ---- Read-range watch (PPU_RWATCH) ----------------------------------------------------------------

struct RangeWatch {
    std::atomic<int> state{UNREAD};  // 0 off, 1 on
    // The window is [low, high) in 64 bits, so one that starts just below 4 GiB keeps an end above
    // its start. Both are plain words, written before state is released and only read afterwards.
    uint64_t low = 0;
    uint64_t high = 0;
    std::atomic<uint64_t> hits{0};
};
RangeWatch g_rwatch;

// Parses "address[,length]", the address in hex and the length with automatic base. "1000,0x20"
// gives [0x1000, 0x1020), while "1000,20" gives a decimal length and ends at 0x1014. A missing,
// zero or unreadable length becomes 16 bytes.
bool rwatch_window(uint64_t *low, uint64_t *high) {
    int st = g_rwatch.state.load(std::memory_order_acquire);
    if (st == UNREAD) {
        st = 0;
        if (const char *s = std::getenv("PPU_RWATCH")) {
            const char *end = nullptr;
            uint32_t addr = parse_u32(s, 16, &end);
            uint32_t len = 0;
            if (end != nullptr && *end == ',') len = parse_u32(end + 1, 0);
            if (len == 0) len = 16;
            g_rwatch.low = addr;
            g_rwatch.high = static_cast<uint64_t>(addr) + len;
            st = 1;
        }
        g_rwatch.state.store(st, std::memory_order_release);
    }
    *low = g_rwatch.low;
    *high = g_rwatch.high;
    return st == 1;
}

// ---- 32- and 64-bit value watches ----------------------------------------------------------------

NumberSwitch g_tqmx_rwatch;
std::atomic<uint32_t> g_tqmx_reports{0};
NumberSwitch g_rval;
std::atomic<uint32_t> g_rval_reports{0};
NumberSwitch g_rval64;
std::atomic<uint32_t> g_rval64_reports{0};

// ---- Hot maps (PPU_HOTMAP) ------------------------------------------------------------------------

struct HotSlot {
    // The address that last claimed the slot; count belongs to it alone and starts again when
    // another address takes over.
    std::atomic<uint32_t> addr;
    std::atomic<uint32_t> count;
};
// Both slot counts must stay powers of two, because the index is made by masking with the count
// minus 1.
constexpr uint32_t HOT_ALL_SLOTS = 4096;
constexpr uint32_t HOT_32_SLOTS = 2048;
constexpr uint64_t HOT_ALL_PERIOD = 8000000;
constexpr uint64_t HOT_32_PERIOD = 20000000;
HotSlot g_hot_all[HOT_ALL_SLOTS];
HotSlot g_hot_32[HOT_32_SLOTS];
std::atomic<uint64_t> g_hot_all_notes{0};
std::atomic<uint64_t> g_hot_32_notes{0};
std::atomic<int> g_hotmap_switch{UNREAD};

bool hotmap_on() {
    int v = g_hotmap_switch.load(std::memory_order_relaxed);
    if (v == UNREAD) {
        v = std::getenv("PPU_HOTMAP") != nullptr ? 1 : 0;
        g_hotmap_switch.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

// A colliding address evicts the previous one and restarts the count at 1. The count is therefore
// the number of hits since the last eviction or report, not a full total. Two addresses that
// alternate in one slot keep each other near 1.
void hot_note(HotSlot &slot, uint32_t a) {
    if (slot.addr.load(std::memory_order_relaxed) == a) {
        slot.count.fetch_add(1, std::memory_order_relaxed);
    } else {
        slot.addr.store(a, std::memory_order_relaxed);
        slot.count.store(1, std::memory_order_relaxed);
    }
}

uint32_t hot_count(const HotSlot *map, uint32_t i) { return map[i].count.load(std::memory_order_relaxed); }

// Prints the two fullest slots and clears the counts. The width printed is that of the load that
// happened to complete the period, not necessarily that of the hottest address.
void hot_all_report(uint32_t width) {
    uint32_t first = 0;
    for (uint32_t i = 1; i < HOT_ALL_SLOTS; ++i)
        if (hot_count(g_hot_all, i) > hot_count(g_hot_all, first)) first = i;
    // Starts the runner-up at a slot other than the winner; otherwise the winner's own count would
    // block every candidate in the loop below.
    uint32_t second = first == 0 ? 1 : 0;
    for (uint32_t i = 0; i < HOT_ALL_SLOTS; ++i)
        if (i != first && hot_count(g_hot_all, i) > hot_count(g_hot_all, second)) second = i;
    std::fprintf(stderr, "[HOTMAP] hottest read: 0x%08X (%ux) | 2nd 0x%08X (%ux) [w=%d]\n",
                 g_hot_all[first].addr.load(std::memory_order_relaxed), hot_count(g_hot_all, first),
                 g_hot_all[second].addr.load(std::memory_order_relaxed), hot_count(g_hot_all, second),
                 static_cast<int>(width));
    // Only the counts are cleared. The addresses stay, so a still-hot address goes on counting
    // from 0 without having to claim its slot again.
    for (HotSlot &s : g_hot_all) s.count.store(0, std::memory_order_relaxed);
}

void hot_32_report() {
    uint32_t first = 0;
    for (uint32_t i = 1; i < HOT_32_SLOTS; ++i)
        if (hot_count(g_hot_32, i) > hot_count(g_hot_32, first)) first = i;
    // The runner-up search starts after the winner and wraps, taking only strictly larger counts.
    uint32_t second = (first + 1) % HOT_32_SLOTS;
    // k starts at 2 because first + 1 is already the initial candidate; running to HOT_32_SLOTS -
    // 1 visits every other slot once and never comes back to the winner.
    for (uint32_t k = 2; k < HOT_32_SLOTS; ++k) {
        uint32_t i = (first + k) % HOT_32_SLOTS;
        if (hot_count(g_hot_32, i) > hot_count(g_hot_32, second)) second = i;
    }
    std::fprintf(stderr, "[HOTMAP] hottest read32: 0x%08X (%ux)  2nd: 0x%08X (%ux)\n",
                 g_hot_32[first].addr.load(std::memory_order_relaxed), hot_count(g_hot_32, first),
                 g_hot_32[second].addr.load(std::memory_order_relaxed), hot_count(g_hot_32, second));
    for (HotSlot &s : g_hot_32) s.count.store(0, std::memory_order_relaxed);
}

// ---- Persistent-truncation watch (PT) -------------------------------------------------------------

constexpr uint32_t TRUNC_ENTRIES = 256;
constexpr size_t TRUNC_TEXT = 300;
struct TruncEntry {
    // Word-aligned guest address being tracked. Entries are never removed: disarming leaves the
    // address in place, so a later truncation of the same word reuses its entry.
    std::atomic<uint32_t> word;
    // 1 from the moment a byte store turns the word into the watched value until a matching read
    // reports it or a later write disarms it.
    std::atomic<uint32_t> armed;
    char writer[TRUNC_TEXT];
};
TruncEntry g_trunc[TRUNC_ENTRIES];
std::atomic<uint32_t> g_trunc_count{0};
NumberSwitch g_trunc_value;
std::atomic<uint32_t> g_trunc_reports{0};

// The frame list of the truncation texts: 20 captured, the first 12 looked at, offsets to 0xFFFF.
void trunc_text(char *text) { ppu_frames_text(text, TRUNC_TEXT); }

// Scans all published entries instead of stopping at the first match. The index is also checked
// against TRUNC_ENTRIES, so the scan stays inside the table whatever the count says.
void trunc_disarm_all(uint32_t e) {
    uint32_t n = g_trunc_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n && i < TRUNC_ENTRIES; ++i)
        if (g_trunc[i].word.load(std::memory_order_relaxed) == e) g_trunc[i].armed.store(0, std::memory_order_relaxed);
}

// The 32-bit read check of the truncation watch: a load that reads the watched value back.
void trunc_hit(uint32_t a, uint32_t v) {
    uint32_t watched;
    if (!number_switch(g_trunc_value, "PT", 16, &watched) || v != watched) return;
    uint32_t n = g_trunc_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n && i < TRUNC_ENTRIES; ++i) {
        TruncEntry &t = g_trunc[i];
        if (t.word.load(std::memory_order_relaxed) != a) continue;
        // The exchange consumes the arming, so when several threads read the value back only one
        // of them reports it. Further reads stay silent until a byte store arms the word again.
        if (t.armed.exchange(0, std::memory_order_relaxed) == 0) continue;
        // The entry is already disarmed here, so a hit beyond the sixth is used up without being
        // printed.
        if (under_cap(g_trunc_reports, 6)) {
            char reader[TRUNC_TEXT];
            trunc_text(reader);
            std::fprintf(stderr, "[PT-HIT] persistent trunc [0x%08X]=0x%08X\n  TRUNCATED-BY:%s\n  READ-BACK-BY:%s\n", a,
                         v, t.writer, reader);
        }
        return;
    }
}

// ---- Write watches --------------------------------------------------------------------------------

struct ValueWatch {
    std::atomic<int> state{UNREAD};  // 0 off, 1 on
    uint32_t value = 0;
    uint32_t low = 0;
    uint32_t high = 0xFFFFFFFFu;
    // Path of a file that must exist for reports to appear, or null for no gate. It points into
    // the environment, so that variable must not be changed while the watch runs.
    const char *gate = nullptr;
    std::atomic<uint32_t> hits{0};
};
ValueWatch g_wval;

struct WindowWatch {
    std::atomic<int> state{UNREAD};  // 0 off, 1 on
    // The exact address asked for. The guard compares against this one, while the window starts at
    // the 16-byte boundary below it.
    uint32_t addr = 0;
    uint32_t low = 0;
    uint64_t high = 0;
    uint32_t max = 64;
    bool guard = false;
    std::atomic<bool> guard_armed{false};
    std::atomic<uint32_t> stores{0};
};
WindowWatch g_wwatch;

// The HLE write-watch window [low, high); empty until PPU_WWATCH is parsed.
std::atomic<uint32_t> g_hle_low{0};
// With both bounds at 0 the half-open window contains no address, so the HLE and SPU checks need
// no separate on/off flag.
std::atomic<uint64_t> g_hle_high{0};
std::atomic<uint32_t> g_hle_reports{0};
std::atomic<uint32_t> g_sync_reports{0};

// Reads the four PPU_WVAL variables once. The numbers use automatic base, so hex needs its 0x
// prefix. Without LO and HI the defaults span the address space, with HI exclusive.
bool wval_config() {
    int st = g_wval.state.load(std::memory_order_acquire);
    if (st == UNREAD) {
        st = 0;
        if (const char *s = std::getenv("PPU_WVAL")) {
            g_wval.value = parse_u32(s, 0);
            if (const char *lo = std::getenv("PPU_WVAL_LO")) g_wval.low = parse_u32(lo, 0);
            if (const char *hi = std::getenv("PPU_WVAL_HI")) g_wval.high = parse_u32(hi, 0);
            g_wval.gate = std::getenv("PPU_WVAL_GATE");
            // Value 0 leaves the watch off, and text that holds no number parses to 0 as well.
            st = g_wval.value != 0 ? 1 : 0;
        }
        g_wval.state.store(st, std::memory_order_release);
    }
    return st == 1;
}

// Sets up the store window and mirrors it into the HLE bounds. PPU_WWATCH=1234 with no length
// gives [0x1230, 0x1250): the start is rounded down to 16 bytes and the length is at least 32. An
// address of 0 leaves the watch off. Every field is written before state is released.
bool wwatch_config() {
    int st = g_wwatch.state.load(std::memory_order_acquire);
    if (st == UNREAD) {
        st = 0;
        if (const char *s = std::getenv("PPU_WWATCH")) {
            uint32_t addr = parse_u32(s, 16);
            if (addr != 0) {
                uint32_t len = 32;
                if (const char *l = std::getenv("PPU_WWATCH_LEN"); l != nullptr && *l != '\0') len = parse_u32(l, 0);
                if (len <= 32) len = 32;
                uint32_t max = 64;
                if (const char *m = std::getenv("PPU_WWATCH_MAX"); m != nullptr && *m != '\0') max = parse_u32(m, 10);
                g_wwatch.addr = addr;
                g_wwatch.low = addr & ~0xFu;
                g_wwatch.high = static_cast<uint64_t>(g_wwatch.low) + len;
                g_wwatch.max = max;
                g_wwatch.guard = std::getenv("PPU_WW_GUARD") != nullptr;
                // The HLE and SPU hooks read only these copies, which is why they call
                // wwatch_config first: until it has run, their window is empty.
                g_hle_low.store(g_wwatch.low, std::memory_order_relaxed);
                g_hle_high.store(g_wwatch.high, std::memory_order_relaxed);
                st = 1;
            }
        }
        g_wwatch.state.store(st, std::memory_order_release);
    }
    return st == 1;
}

uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v); }

void write_value_watch(uint32_t a, uint32_t v, uint32_t size, uintptr_t caller) {
    if (!wval_config() || v != g_wval.value || a < g_wval.low || a >= g_wval.high) return;
    // Tested at each matching store, not cached, so creating or deleting the file switches the
    // reports on and off while the program runs. Stores hidden by the gate do not use up the 24
    // reports.
    if (g_wval.gate != nullptr && access(g_wval.gate, F_OK) != 0) return;
    uint32_t n = g_wval.hits.fetch_add(1, std::memory_order_relaxed);
    if (n >= 24) return;
    std::fprintf(stderr, "[wv] 0x%08X <- 0x%X (w%d) guest-fn=0x%08X\n", a, v, static_cast<int>(size),
                 ppu_guest_func_of_host(caller));
    PpuContext *ctx = g_host_thread.current_context;
    // The first three reports also dump the guest stack; later ones give only the function. A host
    // thread without a current guest context gets no dump.
    if (n < 3 && ctx != nullptr) ppu_dump_guest_stack(ctx, "wv");
    std::fflush(stderr);
}

// Reports stores whose start address lies in the window; one that begins below it and reaches in
// is not matched. The guard is handled before the print cap, so it can still arm after the cap has
// silenced the lines.
void write_window_watch(uint32_t a, uint32_t v, uint32_t size, uintptr_t caller) {
    if (!wwatch_config() || a < g_wwatch.low || a >= g_wwatch.high) return;
    // The exchange comes last in the condition, so only a non-zero store to the exact address uses
    // up the single arming, and ppu_guard_arm is called once at most.
    if (g_wwatch.guard && v != 0 && a == g_wwatch.addr && !g_wwatch.guard_armed.exchange(true)) {
        std::fprintf(stderr, "[GUARD] arming after first set of 0x%08X = 0x%X\n", a, v);
        ppu_guard_arm(a);
    }
    uint32_t m = g_wwatch.stores.fetch_add(1, std::memory_order_relaxed);
    uint32_t max = g_wwatch.max;
    // With a cap of 64, stores 0 to 63 are printed and store 64 prints the notice below. The sum
    // is 64-bit because m + 1 would wrap to 0 at the top of the 32-bit range.
    if (max == 0 || static_cast<uint64_t>(m) + 1 <= max) {
        PpuContext *ctx = g_host_thread.current_context;
        std::fprintf(stderr, "[ww] 0x%08X <- 0x%X (w%d) guest-fn=0x%08X lr=0x%08X tid=%u\n", a, v,
                     static_cast<int>(size), ppu_guest_func_of_host(caller), ctx ? low32(ctx->lr) : 0,
                     ctx ? low32(ctx->tid) : 0);
        if (m == 0 && ctx != nullptr) ppu_dump_guest_stack(ctx, "ww");
    } else if (m == max) {
        // max is non-zero here: an unlimited window has no cap to announce.
        std::fprintf(stderr,
                     "[ww] --- print cap %ld reached; further writes to this window are NOT shown (raise "
                     "PPU_WWATCH_MAX, 0 = unlimited) ---\n",
                     static_cast<long>(max));
        std::fflush(stderr);
    }
}

// Watches the 128 bytes that start 64 bytes past spu_atomic_watch_line and prints offsets from
// that line, so they run from +0x40 to +0xBF. It does not depend on vm_write_watch_flag, and a
// line of 0 turns it off.
void write_sync_watch(uint32_t a, uint32_t v, uint32_t size, uintptr_t caller) {
    uint32_t s = spu_atomic_watch_line;
    if (s == 0) return;
    uint64_t lo = static_cast<uint64_t>(s) + 64;
    uint64_t hi = static_cast<uint64_t>(s) + 192;
    if (a < lo || a >= hi) return;
    if (!under_cap(g_sync_reports, 48)) return;
    std::fprintf(stderr, "[sync-write] +0x%02X <- 0x%X (w%d) guest-fn=0x%08X\n", a - s, v, static_cast<int>(size),
                 ppu_guest_func_of_host(caller));
}

// The start-up decision: before main, so before the program's entry runs.
struct WatchDecision {
    // vm_write_watch_flag has a constant initializer and so already holds its 0 when this
    // constructor runs; the decision made here is not overwritten later.
    WatchDecision() { vm_watch_decide(); }
};
WatchDecision g_watch_decision;

}  // namespace

void vm_watch_decide() {
    static const char *const read_switches[] = {"PPU_RWATCH", "PPU_FORCE_READ_ADDR", "TQMX_RWATCH", "PPU_RVAL",
                                                "PPU_RVAL64", "PPU_HOTMAP",          "PPU_HOTREAD", "PPU_SPINBT"};
    // The mere presence of one of these variables turns the fast path off, whatever its value,
    // even an empty one. Fast loads would otherwise go round the hooks below.
    uint32_t fast = 1;
    for (const char *name : read_switches)
        if (std::getenv(name) != nullptr) fast = 0;
    vm_fast_read = fast;
    vm_write_watch_flag = (std::getenv("PPU_WVAL") != nullptr || std::getenv("PPU_WWATCH") != nullptr) ? 1 : 0;
    // The store helpers' short path runs no store hook: send every store to the full path while a
    // write watch or the persistent-truncation watch (read there on first use) may act.
    vm_store_gate_set(VM_GATE_WRITE_WATCH, vm_write_watch_flag != 0);
    vm_store_gate_set(VM_GATE_TRUNC, std::getenv("PT") != nullptr);
}

// ---- Load-side hooks ------------------------------------------------------------------------------

bool vm_forced_read(uint32_t a, uint32_t *value) {
    // Replaces the result only for a load whose address is exactly the chosen one; a wider load
    // that merely covers it is left alone. On false, *value is not touched.
    uint32_t addr;
    if (!number_switch(g_force_addr, "PPU_FORCE_READ_ADDR", 16, &addr) || a != addr) return false;
    uint32_t v = 0;
    // The return value is ignored on purpose: without PPU_FORCE_READ_VAL the load is forced to 0.
    number_switch(g_force_val, "PPU_FORCE_READ_VAL", 16, &v);
    *value = v;
    return true;
}

void vm_read_range_watch(uint32_t a, uint32_t size, uintptr_t caller) {
    uint64_t low, high;
    if (!rwatch_window(&low, &high) || a < low || a >= high) return;
    uint64_t n = g_rwatch.hits.fetch_add(1, std::memory_order_relaxed) + 1;
    // The first 24 hits are printed, then every 4096th, so a polled address keeps showing signs of
    // life without flooding stderr.
    if (n > 24 && n % 4096 != 0) return;
    uint64_t value = 0;
    // The sum is 64-bit so that an access near the top of the address space cannot wrap below the
    // limit. An access past the limit is reported, and its value is printed as 0 without touching
    // memory.
    if (vm_size_limit != 0 && static_cast<uint64_t>(a) + size > vm_size_limit) {
        vm_oob_report(a, size);
    } else if (vm_base != nullptr) {
        // Builds the value with the lowest address as the most significant byte, the guest's
        // big-endian order. Bytes 12 34 at a become 0x1234.
        for (uint32_t i = 0; i < size; ++i) value = (value << 8) | vm_base[static_cast<uint32_t>(a + i)];
    }
    std::fprintf(stderr, "[rwatch] n=%lu read%d 0x%08X = 0x%X guest-fn=0x%08X\n", static_cast<unsigned long>(n),
                 static_cast<int>(size), a, static_cast<uint32_t>(value), ppu_guest_func_of_host(caller));
    PpuContext *ctx = g_host_thread.current_context;
    if (n == 1 && ctx != nullptr) ppu_dump_guest_stack(ctx, "rw");
}

void vm_read_hot_map(uint32_t a, uint32_t size) {
    if (!hotmap_on()) return;
    // Indexed by word address modulo 4096, so addresses 0x4000 apart share a slot: 0x1000 and
    // 0x5000 both fall into slot 0x400.
    hot_note(g_hot_all[(a >> 2) & (HOT_ALL_SLOTS - 1)], a);
    if ((g_hot_all_notes.fetch_add(1, std::memory_order_relaxed) + 1) % HOT_ALL_PERIOD == 0) hot_all_report(size);
}

void vm_read_value_watch32(uint32_t a, uint32_t v) {
    trunc_hit(a, v);
    uint32_t tq;
    // The window is the 128 bytes from the given address, with its end computed in 64 bits. The
    // counter is looked at before the stack is captured, so loads no longer pay for a capture once
    // 40 reports are out.
    if (number_switch(g_tqmx_rwatch, "TQMX_RWATCH", 0, &tq) && a >= tq && a < static_cast<uint64_t>(tq) + 128 &&
        g_tqmx_reports.load(std::memory_order_relaxed) < 40) {
        char line[512];
        std::snprintf(line, sizeof line, "[RWATCH] read32 0x%08X = 0x%08X guest:", a, v);
        // Printed, and counted, only when some lifted frame was found.
        if (frames_text(line, sizeof line - 1, 24, 24, 0x1FFF) > 0 && under_cap(g_tqmx_reports, 40))
            std::fprintf(stderr, "%s\n", line);
    }
    uint32_t rv;
    // under_cap stands last so that only loads of the watched value count towards the 8 reports.
    if (number_switch(g_rval, "PPU_RVAL", 16, &rv) && v == rv && under_cap(g_rval_reports, 8)) {
        char line[512];
        std::snprintf(line, sizeof line, "[RVAL] read 0x%08X = 0x%08X guest:", a, v);
        frames_text(line, sizeof line - 1, 20, 10, 0x13FF);
        std::fprintf(stderr, "%s\n", line);
    }
    if (hotmap_on()) {
        hot_note(g_hot_32[(a >> 2) & (HOT_32_SLOTS - 1)], a);
        if ((g_hot_32_notes.fetch_add(1, std::memory_order_relaxed) + 1) % HOT_32_PERIOD == 0) hot_32_report();
    }
}

void vm_read_value_watch64(uint32_t a, uint64_t v) {
    uint32_t rv;
    if (!number_switch(g_rval64, "PPU_RVAL64", 16, &rv)) return;
    // Matches when either 32-bit half equals the watched value. With 0x1234 watched, both
    // 0x0000123400000000 and 0x0000000000001234 match.
    if (static_cast<uint32_t>(v >> 32) != rv && static_cast<uint32_t>(v) != rv) return;
    if (!under_cap(g_rval64_reports, 12)) return;
    char line[512];
    std::snprintf(line, sizeof line, "[RVAL64] read64 0x%08X = 0x%016llX guest:", a, static_cast<unsigned long long>(v));
    frames_text(line, sizeof line - 1, 24, 10, 0x13FF);
    std::fprintf(stderr, "%s\n", line);
}

// ---- Persistent-truncation tracking ---------------------------------------------------------------

bool vm_trunc_watch_on() {
    uint32_t v;
    // Shares the cached PT switch with the tracking functions, so they all agree on whether the
    // watch is on. Any PT counts as on, even one that parses to 0.
    return number_switch(g_trunc_value, "PT", 16, &v);
}

// Works out what the word will hold after this byte store and arms its entry when the store turns
// it into the watched value. It must run before the byte reaches memory: afterwards old and now
// would be equal and nothing would arm.
void vm_trunc_track8(uint32_t p, uint8_t b) {
    uint32_t watched;
    if (!number_switch(g_trunc_value, "PT", 16, &watched) || vm_base == nullptr) return;
    uint32_t e = p & ~3u;
    uint32_t old = vm_peek32(e);
    // The lowest address holds the most significant byte. A store at offset 0 gets shift 24, one
    // at offset 3 gets shift 0.
    uint32_t shift = (3 - (p & 3)) * 8;
    uint32_t now = (old & ~(0xFFu << shift)) | (static_cast<uint32_t>(b) << shift);
    // Requires a change into the watched value. Rewriting a byte of a word that already holds it
    // neither arms the entry again nor replaces the recorded writer.
    if (old != watched && now == watched) {
        uint32_t n = g_trunc_count.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < n && i < TRUNC_ENTRIES; ++i) {
            TruncEntry &t = g_trunc[i];
            if (t.word.load(std::memory_order_relaxed) != e) continue;
            trunc_text(t.writer);
            t.armed.store(1, std::memory_order_relaxed);
            return;
        }
        // With all 256 entries taken, new words go untracked, while words already in the table can
        // still be armed again.
        if (n >= TRUNC_ENTRIES) return;
        // The slot is filled before the count publishes it; two racing appends may both take the
        // same slot, which costs one word's tracking and nothing else.
        TruncEntry &t = g_trunc[n];
        t.word.store(e, std::memory_order_relaxed);
        trunc_text(t.writer);
        t.armed.store(1, std::memory_order_relaxed);
        g_trunc_count.store(n + 1, std::memory_order_release);
    } else if ((p & 3) == 0 && b != 0) {
        // A non-zero byte stored at the word's first address gives it a new top byte, so the
        // earlier truncation no longer counts as persisting.
        trunc_disarm_all(e);
    }
}

// Entries hold word-aligned addresses, so an address that is not a multiple of 4 disarms nothing.
void vm_trunc_clear32(uint32_t a) { trunc_disarm_all(a); }

// ---- Store-side hooks -----------------------------------------------------------------------------

void vm_write_watch_slow(uint32_t a, uint32_t value, uint32_t size, uintptr_t caller) {
    // The sync watch below stays outside this test because it is switched by spu_atomic_watch_line
    // and not by an environment variable.
    if (vm_write_watch_flag != 0) {
        write_value_watch(a, value, size, caller);
        write_window_watch(a, value, size, caller);
    }
    write_sync_watch(a, value, size, caller);
}

bool vm_hle_write_watch_window(uint32_t a) {
    if (vm_write_watch_flag == 0) return false;
    // Called for its side effect of filling the HLE bounds on first use. When only PPU_WVAL is
    // set, they stay empty and the answer is false.
    wwatch_config();
    return a >= g_hle_low.load(std::memory_order_relaxed) && a < g_hle_high.load(std::memory_order_relaxed);
}

void vm_spu_write_watch(uint32_t a, uint32_t len, int32_t image, uint32_t pc) {
    if (vm_write_watch_flag == 0) return;
    wwatch_config();
    const uint64_t lo = g_hle_low.load(std::memory_order_relaxed), hi = g_hle_high.load(std::memory_order_relaxed);
    // Overlap test on half-open ranges. For a window [0x1230, 0x1250), a transfer of 0x30 bytes at
    // 0x1200 ends right at the start and is ignored, while one of 0x40 bytes is reported. An empty
    // window returns at a >= hi.
    if (static_cast<uint64_t>(a) + len <= lo || a >= hi || !under_cap(g_hle_reports, 64)) return;
    std::fprintf(stderr, "[ww-spu] 0x%08X+0x%X <- SPU DMA (img=%d pc=0x%05X)\n", a, len, image, pc);
    std::fflush(stderr);
}

void vm_hle_write_watch(uint32_t a, uint64_t value, uint32_t size) {
    // Tests neither window nor flag, so callers should ask vm_hle_write_watch_window first. The 64
    // reports are shared with the SPU transfers, and a busy source can use them up for both.
    if (!under_cap(g_hle_reports, 64)) return;
    std::fprintf(stderr, "[ww-hle] 0x%08X <- 0x%llX (w%d) from an HLE (libs/)\n", a,
                 static_cast<unsigned long long>(value), static_cast<int>(size));
    std::fflush(stderr);
}
