#include "libs/cellFiberPpu/fiber_host.h"

#include <atomic>
#include <cstring>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// Below the stack: a frame that overruns it faults instead of writing into a neighbour mapping.
// Larger than one page because lifted functions can have frames of several pages.
constexpr size_t GUARD_SIZE = 0x10000;

std::atomic<uint32_t> s_live;

#if defined(__SANITIZE_ADDRESS__)
inline void san_start(void **fake, const void *bottom, size_t size) {
    __sanitizer_start_switch_fiber(fake, bottom, size);
}
inline void san_finish(void *fake, const void **old_bottom, size_t *old_size) {
    __sanitizer_finish_switch_fiber(fake, old_bottom, old_size);
}
#else
inline void san_start(void **, const void *, size_t) {}
inline void san_finish(void *, const void **, size_t *) {}
#endif

uint8_t *stack_bottom(const FiberHost *h) { return h->map + GUARD_SIZE; }

}  // namespace

bool fiber_host_create(FiberHost *h, void (*start)(int), int arg) {
    std::memset(h, 0, sizeof *h);
    const size_t size = GUARD_SIZE + FIBER_HOST_STACK_SIZE;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return false;
    uint8_t *map = static_cast<uint8_t *>(p);
    if (mprotect(map, GUARD_SIZE, PROT_NONE) != 0 || getcontext(&h->uc) != 0) {
        munmap(map, size);
        return false;
    }
    h->map = map;
    h->map_size = size;
    h->uc.uc_stack.ss_sp = stack_bottom(h);
    h->uc.uc_stack.ss_size = FIBER_HOST_STACK_SIZE;
    // The start routine never returns, so there is no context to continue with.
    h->uc.uc_link = nullptr;
    makecontext(&h->uc, reinterpret_cast<void (*)()>(start), 1, arg);
    s_live.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void fiber_host_delete(FiberHost *h) {
    if (h->map == nullptr) return;
#if defined(__SANITIZE_ADDRESS__)
    // A fiber deleted while suspended leaves its frames' redzones poisoned; a later mapping at the
    // same addresses would inherit them.
    __asan_unpoison_memory_region(stack_bottom(h), FIBER_HOST_STACK_SIZE);
#endif
    munmap(h->map, h->map_size);
    h->map = nullptr;
    h->map_size = 0;
    s_live.fetch_sub(1, std::memory_order_relaxed);
}

bool fiber_host_exists(const FiberHost *h) { return h->map != nullptr; }

void fiber_host_enter(FiberHostThread *t, FiberHost *h) {
    void *fake = nullptr;
    san_start(&fake, stack_bottom(h), FIBER_HOST_STACK_SIZE);
    swapcontext(&t->uc, &h->uc);
    san_finish(fake, nullptr, nullptr);
}

void fiber_host_started(FiberHost *h) { san_finish(nullptr, &h->back_bottom, &h->back_size); }

void fiber_host_leave(FiberHost *h, FiberHostThread *t) {
    void *fake = nullptr;
    san_start(&fake, h->back_bottom, h->back_size);
    swapcontext(&h->uc, &t->uc);
    san_finish(fake, &h->back_bottom, &h->back_size);
}

void fiber_host_leave_final(FiberHost *h, FiberHostThread *t) {
    // No fake-stack save: the sanitizer may drop this fiber's fake frames for good.
    san_start(nullptr, h->back_bottom, h->back_size);
    swapcontext(&h->uc, &t->uc);
}

uint32_t fiber_host_live_count() { return s_live.load(std::memory_order_relaxed); }
