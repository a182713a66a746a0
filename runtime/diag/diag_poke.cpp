// The helpers that hold chosen guest bytes at fixed values (PPU_POKE8, PPU_POKE, PPU_KEEP_EA): host
// threads started by the loader that rewrite their bytes every 2 ms for the rest of the process,
// concurrently with guest code and without synchronisation (that is the point of them).
//
// The byte pokes and the keep snapshot write straight through vm_base: no watches, no page write
// generations, no reservation breaks, so the renderer does not notice them. The word pokes go
// through the store helpers. Every range is checked against guest memory before each pass, whatever
// the loader's parsing let through.
#include "runtime/diag/diag.h"

#include "platform/platform_thread.h"
#include "runtime/memory/vm.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

PpuPokeEntry g_ppu_poke8_table[PPU_POKE_TABLE_SIZE];
int g_ppu_poke8_count;
PpuPokeEntry g_ppu_poke_table[PPU_POKE_TABLE_SIZE];
int g_ppu_poke_count;
uint8_t *g_ppu_keep_buffer;
uint32_t g_ppu_keep_addr;
uint32_t g_ppu_keep_len;

namespace {

constexpr uint32_t POKE_PERIOD_MS = 2;
constexpr uint32_t KEEP_REPORTS = 8;

// The loader may arm the tables again (a second load); one thread per table serves all entries.
std::atomic<int> s_poke8_started{0};
std::atomic<int> s_poke_started{0};

// The keep record a thread was started with: a later arming starts its own thread on its own
// snapshot, so a thread never sees a buffer and a length of different armings.
struct KeepRecord {
    uint8_t *buffer;
    uint32_t addr;
    uint32_t len;
};

int table_count(const int *count) {
    int n = __atomic_load_n(count, __ATOMIC_ACQUIRE);
    return n < 0 ? 0 : (n > PPU_POKE_TABLE_SIZE ? PPU_POKE_TABLE_SIZE : n);
}

void poke8_thread(void *) {
    const char *after = std::getenv("PPU_POKE_AFTER_MS");
    if (after != nullptr && after[0] != '\0')
        platform_sleep_ms(static_cast<uint32_t>(std::strtoul(after, nullptr, 0)));
    for (;;) {
        int n = table_count(&g_ppu_poke8_count);
        for (int i = 0; i < n; i++) {
            uint32_t a = g_ppu_poke8_table[i].addr;
            if (vm_size_limit != 0 && a >= vm_size_limit) continue;
            vm_base[a] = static_cast<uint8_t>(g_ppu_poke8_table[i].value);
        }
        platform_sleep_ms(POKE_PERIOD_MS);
    }
}

void poke_thread(void *) {
    for (;;) {
        int n = table_count(&g_ppu_poke_count);
        for (int i = 0; i < n; i++) {
            uint32_t a = g_ppu_poke_table[i].addr;
            if (!vm_range_ok(a, 4)) continue;
            vm_write32(a, g_ppu_poke_table[i].value);
        }
        platform_sleep_ms(POKE_PERIOD_MS);
    }
}

void keep_thread(void *arg) {
    const KeepRecord k = *static_cast<const KeepRecord *>(arg);
    delete static_cast<KeepRecord *>(arg);
    uint32_t restored = 0;
    for (;;) {
        if (vm_range_ok(k.addr, k.len) && std::memcmp(vm_base + k.addr, k.buffer, k.len) != 0) {
            std::memcpy(vm_base + k.addr, k.buffer, k.len);
            if (restored < KEEP_REPORTS) {
                restored++;
                std::fprintf(stderr, "[keep] restored 0x%08X%c", k.addr, '\n');
            }
        }
        platform_sleep_ms(POKE_PERIOD_MS);
    }
}

// Threads that run until the process ends: nobody joins them.
void start_forever(const char *name, PlatformThreadFn fn, void *arg) {
    PlatformThread t{};
    if (!platform_thread_start(&t, name, 0, fn, arg))
        std::fprintf(stderr, "[diag] %s thread creation failed\n", name);
}

}  // namespace

void ppu_poke8_thread_start() {
    if (vm_base == nullptr || s_poke8_started.exchange(1) != 0) return;
    start_forever("ppu_poke8", poke8_thread, nullptr);
}

void ppu_poke_thread_start() {
    if (vm_base == nullptr || s_poke_started.exchange(1) != 0) return;
    start_forever("ppu_poke", poke_thread, nullptr);
}

void ppu_keep_thread_start() {
    // The snapshot is compared and copied straight through the reservation: it must lie in guest
    // memory, whatever set the record.
    if (g_ppu_keep_buffer == nullptr || g_ppu_keep_len == 0 || !vm_range_ok(g_ppu_keep_addr, g_ppu_keep_len)) return;
    KeepRecord *k = new (std::nothrow) KeepRecord{g_ppu_keep_buffer, g_ppu_keep_addr, g_ppu_keep_len};
    if (k == nullptr) return;
    PlatformThread t{};
    if (!platform_thread_start(&t, "ppu_keep", 0, keep_thread, k)) {
        delete k;
        std::fprintf(stderr, "[diag] ppu_keep thread creation failed\n");
    }
}
