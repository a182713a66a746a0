// How host threads start running guest code. Every entry into lifted code drains pending_call after
// the call, and every entry that borrows the thread's current context puts the previous one back
// also when the guest code leaves by a thread exit (PpuThreadExit unwinding through here).
#include "runtime/ppu/guest_call.h"

#include "platform/platform_thread.h"
#include "runtime/loader/ppu_loader.h"
#include "runtime/lv2/lv2_threads.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_func_table.h"

#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>

GuestCallHook guest_call_hook;
void (*g_ppu_thread_entry_trampoline)(PpuContext *ctx);

namespace {

// Thread TLS blocks: carved upwards from the window once, recycled through the free list when their
// thread ends. The block size is fixed by the first claim (the template is fixed once the executable
// is loaded). The window holds at most 256 blocks of the smallest size, the main block among them.
constexpr uint32_t TLS_MAX_BLOCKS = (PPU_TLS_WINDOW_END - PPU_TLS_WINDOW) / 0x1000;

struct PpuTlsPool {
    std::mutex lock;
    uint32_t block_size;
    uint32_t carved;  // the k-th carved block lies at window + (k + 1) * block_size
    uint32_t free_count;
    uint16_t free_list[TLS_MAX_BLOCKS];
    uint8_t claimed[TLS_MAX_BLOCKS];
};
PpuTlsPool tls_pool;
std::atomic<uint32_t> tls_window_full_reported;
char argument_buffer[1024];

uint32_t tls_window_end() {
    return (vm_size_limit != 0 && vm_size_limit < PPU_TLS_WINDOW_END) ? vm_size_limit : PPU_TLS_WINDOW_END;
}

// Fills a TLS block from the executable's template: filesz bytes copied, the rest up to memsz cleared.
void fill_tls_block(uint32_t block) {
    const PpuTlsTemplate &t = g_ppu_tls_template;
    uint32_t copy = t.filesz < t.memsz ? t.filesz : t.memsz;
    if (!vm_range_ok(block, t.memsz)) return;
    if (copy != 0 && vm_range_ok(t.vaddr, copy)) std::memmove(vm_base + block, vm_base + t.vaddr, copy);
    std::memset(vm_base + block + copy, 0, t.memsz - copy);
}

// Restores what a guest call borrowed, on return and on unwinding alike.
struct GuestCallScope {
    PpuContext *saved_context;
    PpuFn saved_pending;
    explicit GuestCallScope(PpuContext *ctx)
        : saved_context(g_host_thread.current_context), saved_pending(g_host_thread.pending_call) {
        g_host_thread.current_context = ctx;
        g_host_thread.pending_call = nullptr;
    }
    ~GuestCallScope() {
        g_host_thread.current_context = saved_context;
        g_host_thread.pending_call = saved_pending;
    }
    GuestCallScope(const GuestCallScope &) = delete;
    GuestCallScope &operator=(const GuestCallScope &) = delete;
};

uint64_t run_guest_call(uint32_t code, uint32_t toc, PpuFn fn, const uint64_t args[8]) {
    PpuContext *cur = g_host_thread.current_context;
    uint32_t sp = 0;
    if (cur != nullptr && cur->gpr[1] >= 256) {
        // Below the interrupted code's frame on the same guest stack.
        sp = (static_cast<uint32_t>(cur->gpr[1]) & ~15u) - 256;
    } else {
        if (g_host_thread.callback_stack_top == 0) g_host_thread.callback_stack_top = ppu_alloc_callback_stack();
        sp = g_host_thread.callback_stack_top;
    }
    if (sp == 0) {
        fprintf(stderr, "[ppu] callback stack allocation failed\n");
        return 0;
    }
    PpuContext call;
    std::memset(&call, 0, sizeof call);
    call.gpr[1] = sp;
    call.gpr[2] = toc;
    for (int i = 0; i < 8; i++) call.gpr[3 + i] = args[i];
    call.cia = code;
    if (cur != nullptr) {
        call.gpr[13] = cur->gpr[13];
        call.tid = cur->tid;
    } else {
        if (g_host_thread.guest_tls_pointer == 0) {
            // A host thread keeps its block for good (it never tells us it ended). Without a free
            // block it shares the main block for this call and tries again on the next one.
            uint32_t tp = ppu_tls_block_claim();
            if (tp != PPU_MAIN_TLS_POINTER && tp != 0) g_host_thread.guest_tls_pointer = tp;
            call.gpr[13] = tp != 0 ? tp : PPU_MAIN_TLS_POINTER;
        } else {
            call.gpr[13] = g_host_thread.guest_tls_pointer;
        }
        call.tid = 0x7FFF0000u | (platform_thread_id() & 0xFFFF);
    }
    GuestCallScope scope(&call);
    fn(&call);
    ppu_drain_pending(&call);
    return call.gpr[3];
}

}  // namespace

uint32_t ppu_tls_block_claim() {
    const PpuTlsTemplate &t = g_ppu_tls_template;
    if (t.memsz == 0) return PPU_MAIN_TLS_POINTER;
    uint64_t size = (static_cast<uint64_t>(t.memsz) + 0xFFF) & ~0xFFFull;
    uint32_t block = 0;
    {
        std::lock_guard<std::mutex> hold(tls_pool.lock);
        if (tls_pool.carved == 0 && size <= PPU_TLS_WINDOW_END - PPU_TLS_WINDOW)
            tls_pool.block_size = static_cast<uint32_t>(size);
        uint64_t bsize = tls_pool.block_size;
        if (bsize == 0 || size > bsize) return 0;
        uint32_t index = 0;
        if (tls_pool.free_count != 0) {
            index = tls_pool.free_list[--tls_pool.free_count];
        } else {
            uint64_t end = static_cast<uint64_t>(PPU_TLS_WINDOW) + (tls_pool.carved + 2ull) * bsize;
            if (end > tls_window_end() || tls_pool.carved >= TLS_MAX_BLOCKS) {
                if (tls_window_full_reported.exchange(1) == 0)
                    fprintf(stderr,
                            "[ppu] TLS window full after %u thread blocks: later threads share the main thread's TLS\n",
                            tls_pool.carved);
                return 0;
            }
            index = tls_pool.carved++;
        }
        tls_pool.claimed[index] = 1;
        block = PPU_TLS_WINDOW + (index + 1) * static_cast<uint32_t>(bsize);
    }
    // The block is ours alone now; a recycled one starts from the template again.
    fill_tls_block(block);
    return block + 0x7000;
}

void ppu_tls_block_release(uint32_t r13) {
    if (r13 == 0 || r13 == PPU_MAIN_TLS_POINTER || r13 < PPU_TLS_WINDOW + 0x7000) return;
    uint32_t block = r13 - 0x7000;
    std::lock_guard<std::mutex> hold(tls_pool.lock);
    uint32_t bsize = tls_pool.block_size;
    if (bsize == 0 || block < PPU_TLS_WINDOW + bsize || (block - PPU_TLS_WINDOW) % bsize != 0) return;
    uint32_t index = (block - PPU_TLS_WINDOW) / bsize - 1;
    // A value that is no claimed block (twice released, never handed out) must not enter the list.
    if (index >= tls_pool.carved || tls_pool.claimed[index] == 0) return;
    tls_pool.claimed[index] = 0;
    tls_pool.free_list[tls_pool.free_count++] = static_cast<uint16_t>(index);
}

uint64_t guest_call(uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                    uint64_t a7, uint64_t a8) {
    if (opd == 0) return 0;
    uint32_t code = vm_read32(opd);
    uint32_t toc = vm_read32(static_cast<uint64_t>(opd) + 4);
    PpuFn fn = ppu_func_lookup(code);
    if (fn == nullptr) {
        fprintf(stderr, "[ppu] guest_call: OPD 0x%08X -> code 0x%08X not registered (opd: %08X %08X %08X %08X)\n", opd,
                code, code, toc, vm_read32(static_cast<uint64_t>(opd) + 8), vm_read32(static_cast<uint64_t>(opd) + 12));
        return 0;
    }
    const uint64_t args[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    return run_guest_call(code, toc, fn, args);
}

uint64_t guest_call_ct(uint32_t code, uint32_t toc, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                       uint64_t a6, uint64_t a7, uint64_t a8) {
    if (code == 0) return 0;
    PpuFn fn = ppu_func_lookup(code);
    if (fn == nullptr) {
        fprintf(stderr, "[ppu] guest_call_ct: code 0x%08X not registered\n", code);
        return 0;
    }
    const uint64_t args[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    return run_guest_call(code, toc, fn, args);
}

uint64_t guest_call_forward(uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                            uint64_t a7, uint64_t a8) {
    return guest_call(opd, a1, a2, a3, a4, a5, a6, a7, a8);
}

void ppu_thread_entry_trampoline(PpuContext *ctx) {
    uint32_t cia = static_cast<uint32_t>(ctx->cia);
    uint32_t code = vm_read32(cia);
    uint32_t toc = vm_read32(static_cast<uint64_t>(cia) + 4);
    if (toc != 0) ctx->gpr[2] = toc;
    // Thread creation claims the thread's block; a context made elsewhere shares the main block.
    if (ctx->gpr[13] == 0) ctx->gpr[13] = PPU_MAIN_TLS_POINTER;
    PpuFn fn = ppu_func_lookup(code);
    if (fn == nullptr) {
        fprintf(stderr, "[ppu] thread entry 0x%08X (cia=0x%08X) not registered\n", code, cia);
        return;
    }
    g_host_thread.current_context = ctx;
    fn(ctx);
    ppu_drain_pending(ctx);
}

constexpr size_t MAIN_HOST_STACK = size_t{256} << 20;

int ppu_run(uint32_t entry_opd, uint32_t stack_top) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    g_ppu_thread_entry_trampoline = ppu_thread_entry_trampoline;

    uint32_t code = vm_read32(entry_opd);
    uint32_t toc = vm_read32(static_cast<uint64_t>(entry_opd) + 4);
    PpuFn fn = ppu_func_lookup(code);
    if (fn == nullptr) {
        fprintf(stderr, "[ppu] entry code 0x%08X not registered\n", code);
        return -1;
    }

    // Lifted functions keep guest registers in their host frames, so a deep guest call chain needs
    // more host stack than the host's default for the first thread: the room other guest threads get.
    if (!platform_main_stack_reserve(MAIN_HOST_STACK))
        fprintf(stderr, "[ppu] the host keeps the main thread's stack below %zu MiB\n", MAIN_HOST_STACK >> 20);

    // The main context lives on this stack until ppu_run returns; the process ends soon after.
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    const PpuTlsTemplate &t = g_ppu_tls_template;
    ctx.gpr[2] = toc;
    ctx.tid = ppu_thread_register_main();
    ctx.gpr[7] = 1;
    ctx.gpr[8] = t.vaddr;
    ctx.gpr[9] = t.filesz;
    ctx.gpr[10] = t.memsz;
    ctx.gpr[12] = 0x100000;

    uint64_t limit = vm_size_limit != 0 ? vm_size_limit : PPU_TLS_WINDOW_END;
    if (t.memsz != 0 && static_cast<uint64_t>(PPU_TLS_WINDOW) + t.memsz < limit) {
        fill_tls_block(PPU_TLS_WINDOW);
        ctx.gpr[13] = PPU_MAIN_TLS_POINTER;
        fprintf(stderr, "[ppu] TLS image 0x%08X (r13/TP=0x%08X)\n", PPU_TLS_WINDOW, PPU_MAIN_TLS_POINTER);
    }

    // The argument vector: argv[0], then PS3_ARGV split at ';' (at most 31 arguments in all).
    const char *argv[31];
    uint32_t argc = 0;
    const char *boot = std::getenv("PS3_BOOT_PATH");
    argv[argc++] = (boot != nullptr && *boot != '\0') ? boot : "/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN";
    const char *extra = std::getenv("PS3_ARGV");
    if (extra != nullptr && *extra != '\0') {
        snprintf(argument_buffer, sizeof argument_buffer, "%s", extra);
        char *p = argument_buffer;
        argv[argc++] = p;
        for (; *p != '\0'; p++) {
            if (*p != ';') continue;
            *p = '\0';
            if (p[1] == '\0' || argc >= 31) break;
            argv[argc++] = p + 1;
        }
    }

    uint32_t d = (argc * 8 + 47) & ~31u;
    uint64_t total = d;
    for (uint32_t i = 0; i < argc; i++) total += (std::strlen(argv[i]) & ~static_cast<size_t>(15)) + 16;
    uint64_t g = (total + 159) & ~31ull;
    uint32_t sp = stack_top & ~31u;
    if (g > 0x10000 || (vm_size_limit != 0 && sp > vm_size_limit) || sp < g + 0x10000) {
        fprintf(stderr, "[ppu] invalid entry argument stack reservation\n");
        return -1;
    }
    uint32_t base = sp - static_cast<uint32_t>(g);
    for (const PpuLoadedSegment &seg : ppu_loaded_segments) {
        if (base < seg.end && sp > seg.start) {
            fprintf(stderr, "[ppu] entry argument stack overlaps loaded image\n");
            return -1;
        }
    }

    for (uint32_t i = 0; i < 16; i++) vm_write64(base + i * 8, 0);
    uint32_t argv_at = base + 0x80;
    uint32_t str = argv_at + d;
    for (uint32_t i = 0; i < argc; i++) {
        vm_write64(argv_at + i * 8, str);
        size_t len = std::strlen(argv[i]);
        for (size_t k = 0; k < len; k++) vm_write8(str + k, static_cast<uint8_t>(argv[i][k]));
        vm_write8(str + len, 0);
        str = ((str + static_cast<uint32_t>(len)) & ~15u) + 16;
    }
    vm_write64(argv_at + argc * 8, 0);
    vm_write64(argv_at + argc * 8 + 8, 0);

    ctx.gpr[1] = base;
    ctx.gpr[3] = argc;
    ctx.gpr[4] = argv_at;
    ctx.gpr[5] = argv_at + argc * 8 + 8;
    ctx.gpr[6] = 0;

    for (uint32_t i = 0; i < argc; i++) {
        uint32_t at = vm_read32(argv_at + i * 8 + 4);
        char shown[80];
        size_t k = 0;
        for (; k < 79; k++) {
            shown[k] = static_cast<char>(vm_read8(at + k));
            if (shown[k] == '\0') break;
        }
        shown[k] = '\0';
        fprintf(stderr, "[ppu] argv[%u] @0x%08X = \"%s\"\n", i, at, shown);
    }
    fprintf(stderr, "[ppu] argc=%u argv=0x%08X\n", argc, argv_at);
    fprintf(stderr, "[ppu] run: code 0x%08X, toc 0x%08X, sp 0x%08X\n", code, toc, static_cast<uint32_t>(ctx.gpr[1]));

    g_host_thread.current_context = &ctx;
    ppu_resv_register(&ctx);
    try {
        fn(&ctx);
        ppu_drain_pending(&ctx);
    } catch (const PpuThreadExit &) {
        // The main thread left guest code by a thread exit: the entry function is over.
        g_host_thread.pending_call = nullptr;
    }
    g_host_thread.current_context = nullptr;
    return 0;
}
