// The table of self-mapped host stacks (see host_stacks.h).
#include "runtime/lv2/host_stacks.h"

#include "platform/platform_vm.h"
#include "runtime/lv2/lv2_threads.h"

#include <mutex>

namespace {

// Guest threads: at most one per record is running guest code, and a record may be reused while
// the host thread that freed it is still on its way out, so twice the records cover every moment.
// "spu_async" threads: a table of 256, and as many again on their way out.
constexpr uint32_t HOST_STACK_SLOTS = 2 * PPU_THREAD_COUNT + 2 * 256;
constexpr size_t HOST_MAP_SIZE = HOST_STACK_GUARD + HOST_STACK_ALT_SIZE + HOST_STACK_GUARD + HOST_STACK_SIZE;
constexpr size_t HOST_STACK_OFFSET = HOST_MAP_SIZE - HOST_STACK_SIZE;

constexpr uint32_t HOST_UNMAPPED = 0;
constexpr uint32_t HOST_IDLE = 1;      // mapped, no thread on it
constexpr uint32_t HOST_TAKEN = 2;     // a taker holds it or its thread runs on it
constexpr uint32_t HOST_FINISHED = 3;  // its thread has left our code; join before reuse

struct HostStack {
    uint8_t *map;
    uint32_t state;
    PlatformThread thread;
};

// Never destroyed: threads may still be on their way out when the process ends.
struct HostStackTable {
    std::mutex lock;
    HostStack slots[HOST_STACK_SLOTS];
};
HostStackTable &g_host_stacks = *new HostStackTable();

bool slot_ok(int slot) {
    return slot >= 0 && static_cast<uint32_t>(slot) < HOST_STACK_SLOTS;
}

void set_state(int slot, uint32_t state) {
    if (!slot_ok(slot)) return;
    std::lock_guard<std::mutex> hold(g_host_stacks.lock);
    g_host_stacks.slots[slot].state = state;
}

}  // namespace

int host_stack_take() {
    int pick = -1;
    bool must_join = false;
    {
        std::lock_guard<std::mutex> hold(g_host_stacks.lock);
        for (uint32_t pass = 0; pass < 3 && pick < 0; ++pass) {
            const uint32_t want = pass == 0 ? HOST_IDLE : pass == 1 ? HOST_FINISHED : HOST_UNMAPPED;
            for (uint32_t i = 0; i < HOST_STACK_SLOTS; ++i) {
                if (g_host_stacks.slots[i].state == want) {
                    pick = static_cast<int>(i);
                    break;
                }
            }
        }
        if (pick < 0) return -1;
        HostStack &hs = g_host_stacks.slots[pick];
        must_join = hs.state == HOST_FINISHED;
        if (hs.state == HOST_UNMAPPED) {
            hs.map = platform_vm_reserve(HOST_MAP_SIZE);
            if (hs.map == nullptr) return -1;
            platform_vm_protect_none(hs.map, HOST_STACK_GUARD);
            platform_vm_protect_none(hs.map + HOST_STACK_GUARD + HOST_STACK_ALT_SIZE, HOST_STACK_GUARD);
        }
        hs.state = HOST_TAKEN;
    }
    // The thread has already left our code; this only collects it.
    if (must_join) platform_thread_join(&g_host_stacks.slots[pick].thread);
    return pick;
}

void host_stack_give_back(int slot) {
    set_state(slot, HOST_IDLE);
}

bool host_stack_start(int slot, const char *name, PlatformThreadFn fn, void *arg) {
    if (!slot_ok(slot)) return false;
    HostStack &hs = g_host_stacks.slots[slot];
    return platform_thread_start_on_stack(&hs.thread, name, hs.map + HOST_STACK_OFFSET, HOST_STACK_SIZE, fn, arg);
}

void host_stack_finish(int slot) {
    set_state(slot, HOST_FINISHED);
}

uint8_t *host_stack_map(int slot) {
    return slot_ok(slot) ? g_host_stacks.slots[slot].map : nullptr;
}

const PlatformThread *host_stack_thread(int slot) {
    return slot_ok(slot) ? &g_host_stacks.slots[slot].thread : nullptr;
}

void host_stack_bounds(int slot, uintptr_t *low, uintptr_t *high) {
    const uint8_t *map = host_stack_map(slot);
    *low = map != nullptr ? reinterpret_cast<uintptr_t>(map + HOST_STACK_OFFSET) : 0;
    *high = map != nullptr ? *low + HOST_STACK_SIZE : 0;
}

int host_stack_slot_of(uintptr_t a) {
    std::lock_guard<std::mutex> hold(g_host_stacks.lock);
    for (uint32_t i = 0; i < HOST_STACK_SLOTS; ++i) {
        const uintptr_t low = reinterpret_cast<uintptr_t>(g_host_stacks.slots[i].map) + HOST_STACK_OFFSET;
        if (g_host_stacks.slots[i].map != nullptr && a >= low && a - low < HOST_STACK_SIZE) return static_cast<int>(i);
    }
    return -1;
}

HostStackAltScope::HostStackAltScope(int slot) {
    if (uint8_t *map = host_stack_map(slot))
        installed = platform_thread_alt_stack_set(map + HOST_STACK_GUARD, HOST_STACK_ALT_SIZE, &saved);
}

HostStackAltScope::~HostStackAltScope() {
    if (installed) platform_thread_alt_stack_restore(&saved);
}
