// The runtime's override rows; the small rows live here, the lightweight mutexes and spinlocks, the
// SPU image import and the offline network answers in their own files. The runner registers them
// with the rows of the libraries (ppu_hle_register_overrides).
//
// The guest bump allocator and the TLS cursor are shared by every guest thread (and by the online
// socket library), so both are locked and both stop at the end of their window instead of growing
// into the next one: TLS blocks into the bump window, the bump window into the main thread's stack.
#include "runtime/hle/hle_overrides.h"

#include "platform/platform_thread.h"
#include "runtime/hle/hle.h"
#include "runtime/hle/hle_overrides_internal.h"
#include "runtime/lv2/lv2_threads.h"
#include "runtime/memory/vm.h"
#include "runtime/syscall/ppu_syscall.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_bump_lock;
uint32_t g_bump_cursor = GUEST_BUMP_START;  // guarded by g_bump_lock
bool g_bump_spent_reported = false;         // guarded by g_bump_lock

std::mutex g_tls_lock;
uint32_t g_tls_cursor = HLE_TLS_START;  // guarded by g_tls_lock

// Memory ids of the mmapper overrides; their sizes go to the system-call entry's table.
std::atomic<uint32_t> g_mmapper_next_id{0x1000};

uint64_t align_up(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}

}  // namespace

uint32_t guest_bump_alloc(uint32_t size, uint32_t alignment) {
    uint64_t a = alignment <= 16 ? 16 : alignment;
    std::lock_guard<std::mutex> hold(g_bump_lock);
    uint64_t result = align_up(g_bump_cursor, a);
    uint64_t end = result + align_up(size, 16);
    if (end > GUEST_BUMP_END) {
        if (!g_bump_spent_reported) {
            g_bump_spent_reported = true;
            std::fprintf(stderr,
                         "[HLE] guest bump allocator spent: 0x%X bytes (align 0x%X) do not fit below 0x%08X\n",
                         size, alignment, GUEST_BUMP_END);
        }
        return 0;
    }
    g_bump_cursor = static_cast<uint32_t>(end);
    return static_cast<uint32_t>(result);
}

void guest_store32_callback(uint32_t addr, uint32_t value) {
    vm_write32(addr, value);
}

void hle_sys_initialize_tls(PpuContext *ctx) {
    uint32_t image = hle_lo32(ctx->gpr[4]);
    uint32_t file_size = hle_lo32(ctx->gpr[5]);
    uint32_t mem_size = hle_lo32(ctx->gpr[6]);
    uint64_t span = align_up(static_cast<uint64_t>(mem_size) + 0x8000u, 0x1000u);
    uint32_t block;
    {
        std::lock_guard<std::mutex> hold(g_tls_lock);
        if (g_tls_cursor + span > HLE_TLS_END) {
            std::fprintf(stderr, "[crt] sys_initialize_tls: no room for a block of 0x%llX bytes below 0x%08X\n",
                         static_cast<unsigned long long>(span), HLE_TLS_END);
            ctx->gpr[3] = hle_code(0x80010004u);  // CELL_ENOMEM; r13 stays as it was
            return;
        }
        block = g_tls_cursor;
        g_tls_cursor = static_cast<uint32_t>(g_tls_cursor + span);
    }
    // The block lies inside the TLS window, so only the source needs checking. A source outside
    // guest memory counts as no image: the block is zeroed instead.
    uint32_t copied = 0;
    if (image != 0 && file_size != 0) {
        uint32_t n = std::min(file_size, mem_size);
        if (vm_range_ok(image, n)) {
            std::memmove(vm_base + block, vm_base + image, n);
            copied = n;
        }
    }
    if (mem_size > copied) std::memset(vm_base + block + copied, 0, mem_size - copied);
    if (mem_size != 0) vm_note_host_write(block, mem_size);
    ctx->gpr[13] = static_cast<uint64_t>(block) + 0x7000u;
    ctx->gpr[3] = 0;
    std::printf("[crt] sys_initialize_tls: block 0x%08X, r13=0x%08X (seg 0x%X+%u, mem %u)\n", block,
                block + 0x7000u, image, file_size, mem_size);
}

void hle_sys_time_get_system_time(PpuContext *ctx) {
    // The origin is the first call (thread-safe static initialisation).
    static const uint64_t origin_ns = platform_monotonic_ns();
    ctx->gpr[3] = (platform_monotonic_ns() - origin_ns) / 1000u;
}

void hle_sys_process_is_stack(PpuContext *ctx) {
    uint32_t a = hle_lo32(ctx->gpr[3]);
    // The primordial stack and TLS window, and the arena the thread and callback stacks come from.
    bool stack = (a >= 0x0E000000u && a < 0x10000000u) || (a >= PPU_STACK_ARENA_START && a < PPU_STACK_ARENA_END);
    ctx->gpr[3] = stack ? 1 : 0;
}

void hle_sys_ppu_thread_get_id(PpuContext *ctx) {
    uint32_t out = hle_lo32(ctx->gpr[3]);
    if (out != 0) vm_write64(out, hle_thread_id(ctx));
    ctx->gpr[3] = 0;
}

void hle_sys_ppu_thread_create(PpuContext *ctx) {
    ctx->gpr[3] = sys_ppu_thread_create(ctx);
}

void hle_sys_ppu_thread_exit(PpuContext *ctx) {
    ctx->gpr[3] = sys_ppu_thread_exit(ctx);
}

namespace {

// The id is only recorded; no memory is committed (the map calls are no-ops too).
void mmapper_allocate(PpuContext *ctx, uint32_t size, uint32_t id_out, bool from_container) {
    uint32_t id = g_mmapper_next_id.fetch_add(1, std::memory_order_relaxed);
    mmapper_mem_size_record(id, size);
    if (std::getenv("PS3_MEMTRACE") != nullptr) {
        if (from_container) {
            std::printf("[mmapper] alloc_from_container(size=0x%X cid=0x%X flags=0x%llX id_ptr=0x%X) -> id 0x%X\n",
                        size, hle_lo32(ctx->gpr[4]), static_cast<unsigned long long>(ctx->gpr[5]), id_out, id);
        } else {
            std::printf("[mmapper] allocate_memory(size=0x%X flags=0x%llX id_ptr=0x%X) -> id 0x%X\n", size,
                        static_cast<unsigned long long>(ctx->gpr[4]), id_out, id);
        }
    }
    if (id_out != 0) vm_write32(id_out, id);
    ctx->gpr[3] = 0;
}

}  // namespace

void hle_sys_mmapper_allocate_memory(PpuContext *ctx) {
    mmapper_allocate(ctx, hle_lo32(ctx->gpr[3]), hle_lo32(ctx->gpr[5]), false);
}

void hle_sys_mmapper_allocate_memory_from_container(PpuContext *ctx) {
    mmapper_allocate(ctx, hle_lo32(ctx->gpr[3]), hle_lo32(ctx->gpr[6]), true);
}

namespace {

struct NamedOverride {
    const char *name;
    HleOverrideHandler handler;
};

// Registered by name, in this order.
const NamedOverride k_named_overrides[] = {
    {"sys_initialize_tls", hle_sys_initialize_tls},
    {"sys_time_get_system_time", hle_sys_time_get_system_time},
    {"sys_process_is_stack", hle_sys_process_is_stack},
    {"_sys_process_atexitspawn", ppu_hle_return_ok},
    {"_sys_process_at_Exitspawn", ppu_hle_return_ok},
    {"sys_lwmutex_create", hle_sys_lwmutex_create},
    {"sys_lwmutex_destroy", hle_sys_lwmutex_destroy},
    {"sys_lwmutex_lock", hle_sys_lwmutex_lock},
    {"sys_lwmutex_unlock", hle_sys_lwmutex_unlock},
    {"sys_lwmutex_trylock", hle_sys_lwmutex_trylock},
    {"sys_spinlock_initialize", hle_sys_spinlock_initialize},
    {"sys_spinlock_lock", hle_sys_spinlock_lock},
    {"sys_spinlock_trylock", hle_sys_spinlock_trylock},
    {"sys_spinlock_unlock", hle_sys_spinlock_unlock},
    {"sys_lwcond_create", hle_sys_lwcond_create},
    {"sys_lwcond_destroy", ppu_hle_return_ok},
    // The game's waiters never wait for a signal (see sys_lwcond_wait), so signals have nothing to do.
    {"sys_lwcond_signal", ppu_hle_return_ok},
    {"sys_lwcond_signal_all", ppu_hle_return_ok},
    {"sys_lwcond_signal_to", ppu_hle_return_ok},
    {"sys_lwcond_wait", hle_sys_lwcond_wait},
    {"sys_ppu_thread_get_id", hle_sys_ppu_thread_get_id},
    {"sys_ppu_thread_create", hle_sys_ppu_thread_create},
    {"sys_ppu_thread_exit", hle_sys_ppu_thread_exit},
    {"sys_mmapper_allocate_memory", hle_sys_mmapper_allocate_memory},
    {"sys_mmapper_allocate_memory_from_container", hle_sys_mmapper_allocate_memory_from_container},
    {"sys_mmapper_map_memory", ppu_hle_return_ok},
    {"sys_mmapper_unmap_memory", ppu_hle_return_ok},
    {"sys_mmapper_free_memory", ppu_hle_return_ok},
};

}  // namespace

void hle_register_named_overrides() {
    for (const NamedOverride &row : k_named_overrides) ppu_hle_override(nid_from_name(row.name), row.name, row.handler);
}
