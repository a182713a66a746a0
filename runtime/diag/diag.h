// Hooks of the runner's diagnostics that the core calls: milestones and the event trace ring,
// guest memory watches, and the reports that name guest functions and dump stacks. Until the
// diagnostics land these are quiet: each does nothing, or answers "nothing found".
#pragma once

#include <cstddef>
#include <cstdint>

struct PpuContext;

// ---- Milestones and the event trace ring ----
void milestone(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void trace_ring_event(uint32_t type, uint32_t a, uint32_t b);

// ---- Guest memory watches ----
// The write-watch hook of the store helpers; non-zero would drop the store (never, today).
void vm_write_watch(uint32_t a, uint32_t value, uint32_t size, uintptr_t caller);
// The HLE write-watch window of the guest store sequence (empty unless PPU_WWATCH is set).
bool vm_hle_write_watch_window(uint32_t a);
void vm_hle_write_watch(uint32_t a, uint64_t value, uint32_t size);
// Load-side watches of the slow paths.
void vm_read_hot_map(uint32_t a, uint32_t size);
bool vm_forced_read(uint32_t a, uint32_t *value);
void vm_read_range_watch(uint32_t a, uint32_t size);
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

// ---- Guest-code reports ----
// The guest function whose lifted code contains a host code address, or 0.
uint32_t ppu_guest_func_of_host(uintptr_t host_addr);
// The same, with the offset of the address from the lifted function's start; false when none.
bool ppu_generated_func_of_host(uintptr_t host_addr, uint32_t *guest_func, uint64_t *offset);
void ppu_dump_guest_stack(PpuContext *ctx, const char *tag);
void ppu_dump_host_chain(const char *tag);
void ppu_bctrl_ring_dump(PpuContext *ctx, const char *tag);
// The nearest lifted caller on the host stack as "func_%08X+0x%llX" into text (size bytes), or "?".
void ppu_describe_caller(char *text, size_t size);
// Prints the host stack's lifted frames as one "[HOSTBT <tag>]" line on standard error.
void ppu_dump_host_backtrace(const char *tag);
// Indirect-call recording (BCTRL_RING, PS3_BREADCRUMB).
void ppu_bctrl_ring_record(uint64_t tid, uint32_t target);
void ppu_breadcrumb_record(uint64_t tid, uint32_t target);
// Function-trace recorder state: 0 not decided, 1 off, 2 recording.
int ftrace_state();
// 1 while the recorder records, else 0; decides (configures the recorder) on its first call.
int ftrace_active();
// The recorder's name for a guest thread id (kept to 27 characters).
void ftrace_thread_name(uint64_t tid, const char *name);
// Closes the diagnostics' log files before the process ends (the process ends by _Exit, which runs
// no exit handlers).
void diag_close_logs();
