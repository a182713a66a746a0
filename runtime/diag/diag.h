// Hooks of the runner's diagnostics that the core calls: milestones and the event trace ring,
// guest memory watches, and the reports that name guest functions and dump stacks. Until the
// diagnostics land these are quiet: each does nothing, or answers "nothing found".
#pragma once

#include "runtime/memory/vm.h"

#include <cstddef>
#include <cstdint>

struct PpuContext;

// ---- Milestones and the event trace ring ----
// The milestone log (PS3_MILESTONE_OUT): every distinct key once, in first-seen order, with
// periodic bucketed counts. milestone() formats (96 bytes) only when the log is on.
void milestone(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void milestone_note(const char *key);
// Decides once whether the log is on (opening the file); later calls return the decision.
bool milestone_log_open();
// Appends one counts section.
void milestone_write_counts();
// Writes the last counts and "# end" and closes the file; only the first call does anything.
void milestone_log_close();

// Event trace ring: time-stamped events from several producers, recorded only while recording is
// on. Types: 1 bulk host write into guest memory, 2 event-queue receive, 3 event-queue try-receive,
// 4 SPU system call, 5 SPU channel read.
struct TraceRingRecord {
    int64_t counter;
    uint32_t type;
    uint32_t thread_id;
    uint32_t a;
    uint32_t b;
};
constexpr uint32_t TRACE_RING_CAPACITY = 0x20000;
void trace_ring_event(uint32_t type, uint32_t a, uint32_t b);
// Turning recording on empties the ring; events past the capacity are counted but not stored.
void trace_ring_set_recording(bool on);
// Copies the stored records (at most TRACE_RING_CAPACITY) into out, in slot order; returns how many.
// events, when not null, receives every event counted since recording began.
uint32_t trace_ring_read(TraceRingRecord *out, uint64_t *events);

// ---- Guest memory watches ----
// 1 when PPU_WVAL or PPU_WWATCH is present; fixed with vm_fast_read before the program's entry.
extern uint32_t vm_write_watch_flag;
// The SPU runtime's atomic watch line: spu_atomic_watch_line, declared in vm.h (a switch the store
// helpers' short path tests through the store threshold).
// Decides vm_fast_read and vm_write_watch_flag from the environment. Runs once before main; tests
// that set the switches later call it again.
void vm_watch_decide();
// The write watches of the store helpers (4 bytes for each half of a 64-bit store). While no write
// watch is on, a store pays this one test.
void vm_write_watch_slow(uint32_t a, uint32_t value, uint32_t size, uintptr_t caller);
inline void vm_write_watch(uint32_t a, uint32_t value, uint32_t size, uintptr_t caller) {
    if ((vm_write_watch_flag | spu_atomic_watch_line) != 0) vm_write_watch_slow(a, value, size, caller);
}
// The HLE write-watch window of the guest store sequence (empty unless PPU_WWATCH is set).
bool vm_hle_write_watch_window(uint32_t a);
void vm_hle_write_watch(uint32_t a, uint64_t value, uint32_t size);
// An SPU DMA write of [a, a + len): one test against the write-watch window, a report when it meets
// it (the write itself is never changed).
void vm_spu_write_watch(uint32_t a, uint32_t len, int32_t image, uint32_t pc);
// Load-side watches of the slow paths.
void vm_read_hot_map(uint32_t a, uint32_t size);
bool vm_forced_read(uint32_t a, uint32_t *value);
void vm_read_range_watch(uint32_t a, uint32_t size, uintptr_t caller);
void vm_read_value_watch32(uint32_t a, uint32_t v);
void vm_read_value_watch64(uint32_t a, uint64_t v);
void vm_trunc_track8(uint32_t a, uint8_t v);
void vm_trunc_clear32(uint32_t a);
bool vm_trunc_watch_on();
// Debug switches of the loader that act on the loaded image: the byte and word poke tables (held
// by their threads) and the keep snapshot (restored by its thread).
struct PpuPokeEntry {
    uint32_t addr;
    uint32_t value;
};
constexpr int PPU_POKE_TABLE_SIZE = 8;
extern PpuPokeEntry g_ppu_poke8_table[PPU_POKE_TABLE_SIZE];
extern int g_ppu_poke8_count;
extern PpuPokeEntry g_ppu_poke_table[PPU_POKE_TABLE_SIZE];
extern int g_ppu_poke_count;
extern uint8_t *g_ppu_keep_buffer;
extern uint32_t g_ppu_keep_addr;
extern uint32_t g_ppu_keep_len;
void ppu_poke8_thread_start();
void ppu_poke_thread_start();
void ppu_keep_thread_start();
// Arms the write guard on a guest address (once; a second arming is ignored).
void ppu_guard_arm(uint32_t a);
// Installs the guard's fault handler (once), which also reports stores into the guard pages below
// guest stacks; the thread module calls it when it makes the first such page.
void ppu_fault_handler_install();

// ---- Guest-code reports ----
// The host->guest lookups read sorted copies of the function table and of the generated rows.
// Start-up builds them once after its last registration (later registrations are not in them);
// a lookup before that builds them under a lock, so never call the plain forms from a signal
// handler.
void ppu_diag_lookup_prebuild();
// The guest function whose lifted (or hooked) code contains a host code address, or 0; no distance
// limit. Every firmware call asks it for its caller, from a few hot call sites per thread: once the
// sorted copy is published it never changes, so each thread keeps the answers it got there in a
// small direct-mapped cache of its own (host address 0 marks an empty entry), exact and without the
// binary search. Only answers of the published copy are kept, so a hit needs no look at the copy.
struct PpuCallerCacheEntry {
    uintptr_t host;
    uint32_t guest;
};
constexpr uint32_t PPU_CALLER_CACHE_BITS = 6;
extern __thread PpuCallerCacheEntry g_ppu_caller_cache[1u << PPU_CALLER_CACHE_BITS];
uint32_t ppu_guest_func_of_host_fill(uintptr_t host_addr);

inline PpuCallerCacheEntry &ppu_caller_cache_entry(uintptr_t host_addr) {
    return g_ppu_caller_cache[(static_cast<uint64_t>(host_addr) * 0x9E3779B97F4A7C15ull) >> (64 - PPU_CALLER_CACHE_BITS)];
}

inline uint32_t ppu_guest_func_of_host(uintptr_t host_addr) {
    const PpuCallerCacheEntry &e = ppu_caller_cache_entry(host_addr);
    if (e.host == host_addr && host_addr != 0) [[likely]]
        return e.guest;
    return ppu_guest_func_of_host_fill(host_addr);
}
// The generated row whose host start is the greatest at or below the address: its guest function
// and the address's offset from that start; false when none or the row's guest address is 0.
// Callers apply their own distance limits.
bool ppu_generated_func_of_host(uintptr_t host_addr, uint32_t *guest_func, uint64_t *offset);
// Async-signal-safe forms for fault handlers: they only read copies already built by
// ppu_diag_lookup_prebuild (0 / false before), never lock, build or allocate.
uint32_t ppu_guest_func_of_host_prebuilt(uintptr_t host_addr);
bool ppu_generated_func_of_host_prebuilt(uintptr_t host_addr, uint32_t *guest_func, uint64_t *offset);
// Registers, raw stack words, two object probes, the back chain and a stack scan of a guest
// thread, as "[GSTACK:<tag>]" lines on standard error. Reads guest memory raw; changes nothing.
void ppu_dump_guest_stack(PpuContext *ctx, const char *tag);
// "[CHAIN:<tag>]" and the guest functions of the lifted frames on the host stack.
void ppu_dump_host_chain(const char *tag);
// The last (up to 512) indirect-call targets of the context's thread ring, oldest first, to the
// file BCTRL_RING names (two characters or more) or standard error.
void ppu_bctrl_ring_dump(PpuContext *ctx, const char *tag);
// The nearest lifted caller on the host stack as "func_%08X+0x%llX" into text (size bytes), or "?".
void ppu_describe_caller(char *text, size_t size);
// The lifted host frames as " func_%08X+0x%llX" items (text cleared first, cut to size bytes).
void ppu_frames_text(char *text, size_t size);
// The entries of the generated PPU functions the caller's host frames lie in (at most max_offset
// bytes past an entry), innermost first; how many were written (at most max).
int ppu_guest_frames(uint32_t *out, int max, uint64_t max_offset);
// Prints the host stack's lifted frames as one "[HOSTBT <tag>]" line on standard error.
void ppu_dump_host_backtrace(const char *tag);
// "[GCS:<tag>] host rva:" and "[GCS:<tag>] host-bt->guest:" lines on standard error.
void ppu_dump_guest_call_stack(const char *tag);
// The same two lines for a fault handler: formatted on the stack without stdio and written with
// write(2); names functions only from the prebuilt copies.
void ppu_dump_guest_call_stack_raw(const char *tag);
// Indirect-call recording (BCTRL_RING, PS3_BREADCRUMB), by guest thread id.
void ppu_bctrl_ring_record(uint64_t tid, uint32_t target);
void ppu_breadcrumb_record(uint64_t tid, uint32_t target);
// "[BC:<tag>]:" and each thread's last indirect-call target and call count.
void ppu_dump_breadcrumbs(const char *tag);

// ---- Function trace (PS3_FTRACE) ----
// Recorder state: 0 not configured, 1 being configured, 2 recording, 3 off (final).
int ftrace_state();
// 1 while the recorder records, else 0; configures the recorder on its first call.
int ftrace_active();
// The recorder's name for a guest thread id below 256 (kept to 27 characters).
void ftrace_thread_name(uint64_t tid, const char *name);
// The recording window in ns of platform_monotonic_ns; false unless recording.
bool ftrace_window(uint64_t *start_ns, uint64_t *end_ns);
// Appends one span (kind 1 to 9) or counts it dropped when the array is full. Components call it
// only while recording, after applying their own window rules.
void ftrace_append(uint64_t start_ns, uint64_t end_ns, uint32_t a, uint32_t b, uint32_t tid, uint32_t kind);
// The system-call entry's span of call n (kind 1), or for the sleep call its per-thread run of
// merged sleeps (kind 2); writes the file when the span starts after the window.
void ftrace_syscall_span(uint64_t n, uint64_t start_ns, uint64_t end_ns, uint32_t glr, uint64_t tid);
// Writes the trace file once (later calls return at once) and ends the recording; nothing when the
// recorder never recorded.
void ftrace_write();
// Closes the diagnostics' log files before the process ends (the process ends by _Exit, which runs
// no exit handlers).
void diag_close_logs();
