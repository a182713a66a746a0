// sys_ppu_thread_once, sys_get_random_number and sys_lwmutex_reset_all.
//
// Once words: the guest word goes 0 -> 1 under the library lock, and the caller that flipped it runs
// the init function. Until that call has finished (init returned, was skipped, or its thread left
// guest code by a thread exit), later callers of the same word wait on a host wait keyed by the
// word's address, outside the library lock; a nested call from the init thread itself returns at
// once, as it must not wait for itself.
#include "libs/sysPrxForUser/sys_prx.h"
#include "libs/sysPrxForUser/sys_prx_internal.h"

#include "platform/platform_random.h"
#include "runtime/ppu/guest_call.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr uint32_t ONCE_SLOTS = 256;  // calls in progress at once (each thread holds a few at most)
constexpr uint32_t ONCE_LOG_LINES = 8;

struct OnceRun {
    uint32_t word;          // 0: slot free
    uint64_t serial;        // tells this run from a later one on the same word
    std::thread::id owner;  // the thread running the init function
};

struct OnceTable {
    std::mutex lock;
    std::condition_variable done;
    OnceRun runs[ONCE_SLOTS];
    uint64_t next_serial;
};
OnceTable s_once;
std::atomic<uint32_t> s_once_lines;
std::atomic<uint32_t> s_once_full_reported;

// Called with g_sysprx_lock held, right after the word flipped, so a caller that sees 1 finds the
// run. Answers the slot, or -1 when the table is full (later callers then do not wait).
int once_begin(uint32_t word) {
    std::lock_guard<std::mutex> hold(s_once.lock);
    for (uint32_t i = 0; i < ONCE_SLOTS; ++i) {
        if (s_once.runs[i].word != 0) continue;
        s_once.runs[i].word = word;
        s_once.runs[i].serial = ++s_once.next_serial;
        s_once.runs[i].owner = std::this_thread::get_id();
        return static_cast<int>(i);
    }
    if (s_once_full_reported.exchange(1) == 0)
        std::fprintf(stderr, "[sysPrxForUser] sys_ppu_thread_once: %u calls in progress, not waiting\n",
                     ONCE_SLOTS);
    return -1;
}

void once_end(int slot) {
    if (slot < 0) return;
    {
        std::lock_guard<std::mutex> hold(s_once.lock);
        s_once.runs[slot].word = 0;
    }
    s_once.done.notify_all();
}

// Ends the run however the init call is left, also by PpuThreadExit unwinding through here.
struct OnceRunGuard {
    int slot;
    ~OnceRunGuard() { once_end(slot); }
};

// Waits while another thread runs the init function of word.
void once_wait(uint32_t word) {
    std::unique_lock<std::mutex> hold(s_once.lock);
    std::thread::id self = std::this_thread::get_id();
    for (uint32_t i = 0; i < ONCE_SLOTS; ++i) {
        OnceRun &run = s_once.runs[i];
        if (run.word != word) continue;
        if (run.owner == self) return;  // nested call from inside the init function
        uint64_t serial = run.serial;
        s_once.done.wait(hold, [&] { return run.word != word || run.serial != serial; });
        return;
    }
}

}  // namespace

uint64_t sys_ppu_thread_once(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    uint32_t word = hle_lo32(r3);
    uint32_t init = hle_lo32(r4);
    if (!sysprx_addr_ok(word) || !vm_range_ok(word, 4)) return SYSPRX_EINVAL;
    bool first = false;
    int slot = -1;
    {
        std::lock_guard<std::mutex> hold(g_sysprx_lock);
        if (vm_peek32(word) == 0) {
            guest_store32(word, 1);
            first = true;
            slot = once_begin(word);
        }
    }
    if (!first) {
        once_wait(word);
        return 0;
    }
    OnceRunGuard guard{slot};
    if (guest_call_hook != nullptr && init != 0) {
        if (s_once_lines.fetch_add(1, std::memory_order_relaxed) < ONCE_LOG_LINES)
            std::printf("[sysPrxForUser] sys_ppu_thread_once: running init 0x%08X (ctrl 0x%08X)\n", init,
                        word);
        guest_call_hook(init, 0, 0, 0, 0, 0, 0, 0, 0);
    }
    return 0;
}

// Random bytes straight into the guest buffer; the host's pseudo-random generator stands in when
// the cryptographic source fails.
uint64_t sys_get_random_number(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    uint32_t buf = hle_lo32(r3), size = hle_lo32(r4);
    if (!sysprx_addr_ok(buf) || size == 0 || !vm_range_ok(buf, size)) return SYSPRX_EFAULT;
    vm_bulk_write(buf, size, [&](uint8_t *p) {
        if (platform_random_bytes(p, size)) return;
        for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(std::rand());
    });
    return 0;
}

// The lightweight mutexes live on host semaphores of the runtime's override rows; nothing here
// could reset them without breaking their owners.
uint64_t sys_lwmutex_reset_all(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    return 0;
}
