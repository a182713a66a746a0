// The diagnostics' hooks before the diagnostics exist: watches see nothing, reports find no guest
// function, dumps print nothing. Each keeps the signature the real one will have.
#include "runtime/diag/diag.h"

#include "runtime/ppu/ppu_context.h"

void milestone(const char *, ...) {}
void trace_ring_event(uint32_t, uint32_t, uint32_t) {}

void vm_write_watch(uint32_t, uint32_t, uint32_t, uintptr_t) {}
bool vm_hle_write_watch_window(uint32_t) { return false; }
void vm_hle_write_watch(uint32_t, uint64_t, uint32_t) {}
void vm_read_hot_map(uint32_t, uint32_t) {}
bool vm_forced_read(uint32_t, uint32_t *) { return false; }
void vm_read_range_watch(uint32_t, uint32_t) {}
void vm_read_value_watch32(uint32_t, uint32_t) {}
void vm_read_value_watch64(uint32_t, uint64_t) {}
void vm_trunc_track8(uint32_t, uint8_t) {}
void vm_trunc_clear32(uint32_t) {}
bool vm_trunc_watch_on() { return false; }
void ppu_guard_arm(uint32_t) {}

PpuPokeEntry g_ppu_poke8_table[PPU_POKE_TABLE_SIZE];
int g_ppu_poke8_count;
PpuPokeEntry g_ppu_poke_table[PPU_POKE_TABLE_SIZE];
int g_ppu_poke_count;
uint8_t *g_ppu_keep_buffer;
uint32_t g_ppu_keep_addr;
uint32_t g_ppu_keep_len;
void ppu_poke8_thread_start() {}
void ppu_poke_thread_start() {}
void ppu_keep_thread_start() {}

uint32_t ppu_guest_func_of_host(uintptr_t) { return 0; }
bool ppu_generated_func_of_host(uintptr_t, uint32_t *, uint64_t *) { return false; }
void ppu_dump_guest_stack(PpuContext *, const char *) {}
void ppu_dump_host_chain(const char *) {}
void ppu_bctrl_ring_dump(PpuContext *, const char *) {}
void ppu_describe_caller(char *text, size_t size) {
    if (text != nullptr && size >= 2) {
        text[0] = '?';
        text[1] = '\0';
    } else if (text != nullptr && size == 1) {
        text[0] = '\0';
    }
}
void ppu_dump_host_backtrace(const char *) {}
void ppu_bctrl_ring_record(uint64_t, uint32_t) {}
void ppu_breadcrumb_record(uint64_t, uint32_t) {}
int ftrace_state() { return 1; }
int ftrace_active() { return 0; }
void ftrace_thread_name(uint64_t, const char *) {}
void diag_close_logs() {}
