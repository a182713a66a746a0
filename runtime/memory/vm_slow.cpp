// The load slow paths with their spin detectors, and the reports and guards of guest memory: null-page
// loads, the null-page store guard and its sweep, and accesses beyond the size limit.
//
// Switches are read on first use and cached; caches and report counters are relaxed atomics, so a
// race can at worst repeat a parse or let a capped report through a few extra times.

#include "platform/platform_thread.h"
#include "runtime/diag/diag.h"
#include "runtime/env_switch.h"
#include "runtime/memory/vm.h"
#include "runtime/memory/vm_internal.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_hooks.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Lies outside the 0 and 1 that a resolved switch holds, so a switch that is off is not parsed
// again on the next load.
constexpr int SWITCH_UNREAD = -1;
// Counts repeats, not loads: the first load of an address starts the run at 0, so the 200001st
// load in a row makes the first report.
constexpr uint32_t SPIN_REPORT_REPEATS = 200000;

// The answer is reduced to 0 or 1 before it is cached, so it cannot collide with SWITCH_UNREAD.
// Changing the environment after the first call has no effect.
bool cached_switch(std::atomic<int> &cache, bool (*read)()) {
    int c = cache.load(std::memory_order_relaxed);
    if (c == SWITCH_UNREAD) {
        c = read() ? 1 : 0;
        cache.store(c, std::memory_order_relaxed);
    }
    return c != 0;
}

std::atomic<int> g_refpoll_switch{SWITCH_UNREAD};
std::atomic<int> g_null_read_switch{SWITCH_UNREAD};
std::atomic<int> g_null_read_stack_switch{SWITCH_UNREAD};
std::atomic<int> g_null_write_switch{SWITCH_UNREAD};
std::atomic<int> g_null_sweep_switch{SWITCH_UNREAD};

bool refpoll_on() {
    return env_switch_default_on(&g_refpoll_switch, "GCM_REFPOLL");
}

// ---- Host frames ----------------------------------------------------------------------------------

// Base of the module that holds the runner's own code (the executable the runtime is linked into).
uintptr_t runner_module_base() {
    // 0 doubles as "not resolved yet": if dladdr fails, 0 is stored and returned, and the next
    // call tries again.
    static std::atomic<uintptr_t> base{0};
    uintptr_t b = base.load(std::memory_order_relaxed);
    if (b == 0) {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&runner_module_base), &info) != 0)
            b = reinterpret_cast<uintptr_t>(info.dli_fbase);
        base.store(b, std::memory_order_relaxed);
    }
    return b;
}

// Compares load bases, so an address in a shared library, or one that dladdr cannot place, gives
// false.
bool in_runner_module(uintptr_t addr) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(addr), &info) == 0) return false;
    return reinterpret_cast<uintptr_t>(info.dli_fbase) == runner_module_base();
}

// ---- Spin detectors -------------------------------------------------------------------------------

// True when this load completes a run of SPIN_REPORT_REPEATS repeats of the same address.
bool spin_note(HostSpinPair &pair, uint32_t a) {
    // Only the last address is remembered, so a loop that polls two addresses in turn with loads
    // of the same width resets the count each time and is not reported.
    if (pair.last_addr != a) {
        pair.last_addr = a;
        pair.count = 0;
        return false;
    }
    if (++pair.count < SPIN_REPORT_REPEATS) return false;
    // last_addr stays, so a spin that goes on is reported again after another 200000 repeats.
    pair.count = 0;
    return true;
}

// PPU_SPINBT: one host backtrace the first time a 32- or 64-bit spin message names that address.
struct SpinBacktrace {
    std::atomic<int> state{SWITCH_UNREAD};  // unread, 0 off, 1 armed
    std::atomic<uint32_t> addr{0};
    // Taken with an exchange, so when several threads spin on the chosen address just one of them
    // prints.
    std::atomic<bool> fired{false};
};
// One instance per width: the same address can give one backtrace from 32-bit loads and another
// from 64-bit loads.
SpinBacktrace g_spinbt32;
SpinBacktrace g_spinbt64;

void spin_backtrace(SpinBacktrace &bt, uint32_t a, bool wide) {
    int s = bt.state.load(std::memory_order_relaxed);
    if (s == SWITCH_UNREAD) {
        const char *v = std::getenv("PPU_SPINBT");
        s = 0;
        if (v != nullptr) {
            // Base 0 lets the variable be written in hex or decimal: "0x10000" and "65536" name
            // the same address. Text that is not a number parses as 0 and so selects address 0.
            bt.addr.store(static_cast<uint32_t>(std::strtoul(v, nullptr, 0)), std::memory_order_relaxed);
            s = 1;
        }
        bt.state.store(s, std::memory_order_relaxed);
    }
    if (s != 1 || bt.addr.load(std::memory_order_relaxed) != a) return;
    // Comes after the address test, so spins on other addresses do not use up the single shot.
    if (bt.fired.exchange(true, std::memory_order_relaxed)) return;
    void *frames[28];
    int n = backtrace(frames, 28);
    // Subtracting the load base gives offsets that stay the same wherever the executable is
    // loaded. They are meaningful for frames inside that module.
    uintptr_t base = runner_module_base();
    std::fprintf(stderr, wide ? "[SPINBT 0x%08X] rva:" : "[SPINBT32 0x%08X] rva:", a);
    for (int i = 0; i < n; ++i)
        std::fprintf(stderr, " %llX",
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) - base));
    std::fputc('\n', stderr);
    if (!wide) std::fflush(stderr);
}

void spin8(uint32_t a, uintptr_t caller) {
    if (!spin_note(g_host_thread.spin8, a)) return;
    std::fprintf(stderr, "[HOTREAD8] spinning on 0x%08X val=0x%02X tid=%lu guest-fn=0x%08X\n", a,
                 vm_base[a], static_cast<unsigned long>(platform_thread_id()),
                 ppu_guest_func_of_host(caller));
}

void spin16(uint32_t a) {
    if (!spin_note(g_host_thread.spin16, a)) return;
    std::fprintf(stderr, "[HOTREAD16] spinning on 0x%08X\n", a);
}

void spin32(uint32_t a, uint32_t v) {
    if (!spin_note(g_host_thread.spin32, a)) return;
    // GCM_CONTROL_PUT is itself page aligned, so this matches the whole control page: REF at
    // 0x20002008 masks to 0x20002000, and its words are then read at offsets 0, 4 and 8.
    uint32_t page = a & ~0xFFFu;
    if (page == GCM_CONTROL_PUT) {
        uint32_t put = 0, get = 0, ref = 0;
        // Acquire loads, as the runner's own stores of these words are release stores.
        if (vm_base != nullptr) {
            put = vm_load32_acquire(page);
            get = vm_load32_acquire(page + 4);
            ref = vm_load32_acquire(page + 8);
        }
        std::fprintf(stderr,
                     "[HOTREAD] GCM control spin: put=0x%08X get=0x%08X ref=0x%08X (addr 0x%08X)\n",
                     put, get, ref, a);
    } else {
        // A thread without a guest context still gets its message, with cia and lr printed as 0.
        const PpuContext *ctx = g_host_thread.current_context;
        uint32_t cia = ctx ? static_cast<uint32_t>(ctx->cia) : 0;
        uint32_t lr = ctx ? static_cast<uint32_t>(ctx->lr) : 0;
        std::fprintf(stderr, "[HOTREAD] spinning on 0x%08X (=0x%08X) guest cia=0x%08X lr=0x%08X\n", a,
                     v, cia, lr);
    }
    spin_backtrace(g_spinbt32, a, false);
}

void spin64(uint32_t a, uint64_t v, uintptr_t caller) {
    if (!spin_note(g_host_thread.spin64, a)) return;
    std::fprintf(stderr, "[HOTREAD64] spinning on 0x%08X (=0x%016llX) guest-fn=0x%08X\n", a,
                 static_cast<unsigned long long>(v), ppu_guest_func_of_host(caller));
    spin_backtrace(g_spinbt64, a, true);
}

bool over_limit(uint32_t a, uint32_t size) {
    // The sum is taken in 64 bits so that it cannot wrap: 0xFFFFFFFF + 4 is 0x100000003, not 3. An
    // access that ends exactly at the limit passes: with a limit of 0x20000, four bytes at 0x1FFFC
    // are allowed and at 0x1FFFD refused.
    return vm_size_limit != 0 && static_cast<uint64_t>(a) + size > vm_size_limit;
}

}  // namespace

// ---- Load slow paths ------------------------------------------------------------------------------

uint8_t vm_read8_slow(uint64_t ea) {
    // The load helper is always inlined, so this return address lies in the code that made the
    // load. It must be taken here, in the out-of-line function, for ppu_guest_func_of_host to map
    // it to the guest function.
    uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    uint32_t a = static_cast<uint32_t>(ea);
    // A load past the limit returns 0 without touching memory, and none of the hooks below sees
    // it.
    if (over_limit(a, 1)) {
        vm_oob_report(a, 1);
        return 0;
    }
    vm_read_hot_map(a, 1);
    if (a <= 0xFFFFu) vm_null_read_report(a, 1, caller);
    uint32_t forced;
    // A forced value ends the load here, so neither the range watch nor the spin detector sees it.
    if (vm_forced_read(a, &forced)) return static_cast<uint8_t>(forced);
    vm_read_range_watch(a, 1, caller);
    spin8(a, caller);
    return vm_base[a];
}

uint16_t vm_read16_slow(uint64_t ea) {
    uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    uint32_t a = static_cast<uint32_t>(ea);
    if (over_limit(a, 2)) {
        vm_oob_report(a, 2);
        return 0;
    }
    vm_read_range_watch(a, 2, caller);
    vm_read_hot_map(a, 2);
    uint16_t v = vm_peek16(a);
    spin16(a);
    return v;
}

uint32_t vm_read32_slow(uint64_t ea) {
    uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    uint32_t a = static_cast<uint32_t>(ea);
    if (over_limit(a, 4)) {
        vm_oob_report(a, 4);
        return 0;
    }
    vm_read_range_watch(a, 4, caller);
    uint32_t v;
    // The null range is the first 64 KiB, the same bound below which the inline fast path refuses
    // a load, so every 32-bit helper load there arrives here. The report does not stop it: it goes
    // on to read memory.
    if (a <= 0xFFFFu) {
        vm_null_read_report(a, 4, caller);
    } else if (spu_raw_register_area(a)) {
        // Non-zero means v already holds the register's value. That ends the load, because the
        // memory behind the register is not what the guest asked for; on zero the load carries on
        // as an ordinary one.
        if (spu_raw_mmio_read(a, &v) != 0) return v;
    }
    if (vm_forced_read(a, &v)) return v;
    // The address is tested first, so other loads do not consult the switch. The poll has to run
    // before the load below, or this load would miss the value the poll publishes.
    if (a == GCM_CONTROL_REF && refpoll_on()) {
        if (auto poll = vm_hooks.ref_polled.load(std::memory_order_acquire)) poll();
    }
    // REF is published by a release store of the RSX side (gcm_control_store): its load takes it with
    // acquire order, so what the RSX side wrote before the value is seen with it.
    v = a == GCM_CONTROL_REF ? vm_load32_acquire(a) : vm_peek32(a);
    // Truncation hit, TQMX_RWATCH, PPU_RVAL and the 32-bit hot map, in that order.
    vm_read_value_watch32(a, v);
    spin32(a, v);
    return v;
}

uint64_t vm_read64_slow(uint64_t ea) {
    uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    uint32_t a = static_cast<uint32_t>(ea);
    if (over_limit(a, 8)) {
        vm_oob_report(a, 8);
        return 0;
    }
    vm_read_hot_map(a, 8);
    if (a <= 0xFFFFu) vm_null_read_report(a, 8, caller);
    uint64_t v = vm_peek64(a);
    spin64(a, v, caller);
    vm_read_value_watch64(a, v);
    return v;
}

// ---- Reports and guards -----------------------------------------------------------------------------

void vm_null_read_report(uint32_t a, uint32_t width, uintptr_t caller) {
    static std::atomic<uint32_t> reports{0};
    static std::atomic<uint32_t> dumped[4];
    // Guest functions whose stack has been dumped, at most four, so that one function loading from
    // null in a loop does not fill the log with the same stack.
    static std::atomic<uint32_t> dumped_count{0};
    if (!env_switch_default_on(&g_null_read_switch, "PS3_NULL_READ"))
        return;
    // This plain load stops the shared counter from being written once the cap is reached; the
    // test after the increment catches threads that passed here together.
    if (reports.load(std::memory_order_relaxed) >= 16) return;
    uint32_t n = reports.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n > 16) return;
    uint32_t fn = ppu_guest_func_of_host(caller);
    // For example, a 4-byte load at 0x10 prints "read32 from 0x00000010 (NULL+0x10)". n starts at
    // 1, so the sixteenth report carries the closing note.
    std::fprintf(stderr, "[null-read] guest read%d from 0x%08X (NULL+0x%X) by guest-fn=0x%08X%s\n",
                 static_cast<int>(width * 8), a, a, fn,
                 n == 16 ? "  [further NULL reads not reported]" : "");
    bool stack = cached_switch(g_null_read_stack_switch, [] {
        const char *v = std::getenv("PS3_NULL_READ_STACK");
        // Unset, empty or starting with '0' means off, so "01" is off too.
        return v != nullptr && v[0] != '\0' && v[0] != '0';
    });
    PpuContext *ctx = g_host_thread.current_context;
    if (stack && ctx != nullptr) {
        uint32_t have = dumped_count.load(std::memory_order_relaxed);
        bool seen = false;
        for (uint32_t i = 0; i < have && i < 4; ++i)
            if (dumped[i].load(std::memory_order_relaxed) == fn) seen = true;
        if (!seen && have < 4) {
            dumped[have].store(fn, std::memory_order_relaxed);
            dumped_count.store(have + 1, std::memory_order_relaxed);
            ppu_dump_guest_stack(ctx, "null-read");
        }
    }
    std::fflush(stderr);
}

namespace {
std::atomic<uint32_t> g_null_write_calls{0};
std::atomic<uint32_t> g_null_write_last_dumped{0};
// The highest address dropped since the last null-page store set it; vm_null_sweep_check measures
// later stores against it.
std::atomic<uint32_t> g_sweep_position{0};
std::atomic<uint64_t> g_sweep_thread{0};
// Limits the closing message to once per process; the gate itself is cleared at the end of every
// sweep.
std::atomic<bool> g_sweep_end_reported{false};
}  // namespace

// With the guard switched off the store lands and no sweep starts. Otherwise it is dropped,
// whether or not anything is printed.
int vm_null_write(uint32_t a, uint32_t value, uint32_t width, uintptr_t caller) {
    if (!env_switch_default_on(&g_null_write_switch, "PS3_NULL_WRITE"))
        return 0;
    PpuContext *ctx = g_host_thread.current_context;
    if (env_switch_present(&g_null_sweep_switch, "PS3_NULL_SWEEP")) {
        // Position and thread are set before the gate goes on, because the gate is what sends the
        // following stores to the full path and its sweep check. Each further null-page store
        // restarts the window at its own address.
        g_sweep_position.store(a, std::memory_order_relaxed);
        g_sweep_thread.store(ctx ? ctx->tid : 0, std::memory_order_relaxed);
        vm_store_gate_set(VM_GATE_NULL_SWEEP, true);
    }
    // n starts at 0: stores 0 to 7 are described, store 8 prints the closing note, and later ones
    // are dropped silently.
    uint32_t n = g_null_write_calls.fetch_add(1, std::memory_order_relaxed);
    if (n <= 7) {
        uint32_t fn = ppu_guest_func_of_host(caller);
        std::fprintf(stderr,
                     "[null-write] guest wrote%d 0x%X to 0x%08X (NULL+0x%X) by guest-fn=0x%08X -- "
                     "DROPPED\n",
                     static_cast<int>(width * 8), value, a, a, fn);
        // Only the last dumped function is remembered: stores by A, A, B, A dump A, B and A again.
        if (ctx != nullptr && fn != g_null_write_last_dumped.load(std::memory_order_relaxed)) {
            g_null_write_last_dumped.store(fn, std::memory_order_relaxed);
            ppu_dump_guest_stack(ctx, "nw");
        }
    } else if (n == 8) {
        std::fputs("[null-write] further stores into the null page are dropped without a word\n",
                   stderr);
    }
    if (n <= 8) std::fflush(stderr);
    return 1;
}

int vm_null_sweep_check(uint32_t a) {
    PpuContext *ctx = g_host_thread.current_context;
    // Stores of other threads pass through the check untouched, even next to the sweep position.
    if (ctx == nullptr || ctx->tid != g_sweep_thread.load(std::memory_order_relaxed)) return 0;
    uint32_t pos = g_sweep_position.load(std::memory_order_relaxed);
    // Taken in 64 bits: with the position at 0x10, a store to 0xFFFFFFF0 is almost 4 GiB away,
    // where a 32-bit difference would wrap to -32 and drop it.
    int64_t distance = static_cast<int64_t>(a) - static_cast<int64_t>(pos);
    if (distance <= 4096 && distance >= -4096) {
        // The window climbs with the sweep and can leave the null page: a store at 0x1000 after
        // position 0xFFC is dropped and moves the position to 0x1000, so 0x2000 is still dropped
        // while 0x2001 ends the sweep. A store below the position is dropped without moving it.
        if (a > pos) g_sweep_position.store(a, std::memory_order_relaxed);
        return 1;
    }
    // The thread has gone elsewhere: this store lands, and with the gate off the short store path
    // is open again.
    vm_store_gate_set(VM_GATE_NULL_SWEEP, false);
    if (!g_sweep_end_reported.exchange(true, std::memory_order_relaxed)) {
        // Prints the last position of the sweep, not the address of the store that ended it.
        std::fprintf(stderr, "[null-write] sweep contained, ended at 0x%08X\n", pos);
        std::fflush(stderr);
    }
    return 0;
}

int vm_oob_report(uint32_t a, uint32_t size) {
    static std::atomic<uint32_t> reports{0};
    // Once 40 lines are out, the counter is no longer written, so it cannot wrap round and start
    // the reports again.
    if (reports.load(std::memory_order_relaxed) >= 40) return 1;
    uint32_t n = reports.fetch_add(1, std::memory_order_relaxed);
    if (n >= 40) return 1;
    std::fprintf(stderr, "[vm] OOB access 0x%08X (+%u)\n", a, size);
    // Only the first three reports carry a backtrace.
    if (n < 3) {
        void *frames[20];
        int count = backtrace(frames, 20);
        uintptr_t base = runner_module_base();
        for (int i = 0; i < count; ++i) {
            uintptr_t f = reinterpret_cast<uintptr_t>(frames[i]);
            // An offset from the runner's base means nothing for a frame in another module. The
            // index is kept, so gaps in the printed numbers show where frames were skipped.
            if (!in_runner_module(f)) continue;
            std::fprintf(stderr, "[vm-oob]   #%-2u rva=0x%llX\n", static_cast<unsigned>(i),
                         static_cast<unsigned long long>(f - base));
        }
    }
    return 1;
}
