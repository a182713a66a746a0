// Host fibers for cellFiberPpu: a ucontext with a stack of its own, entered from and left back to
// the host thread that runs its scheduler. Lifted guest code runs on the host stack of the fiber it
// belongs to, so each stack is a large reservation committed on touch, below a guard region.
//
// A fiber runs only on the host thread that first entered it: thread-local state (the HostThreadState
// record among it) is addressed per thread, and code suspended on a fiber may have cached it. The
// callers keep that rule; nothing here checks it.
//
// Under AddressSanitizer every switch tells the sanitizer which stack it lands on, so that its
// stack bookkeeping (and exception unwinding, which unpoisons "the current stack") stays right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ucontext.h>

// The scheduler thread's side of a switch: where it waits while one of its fibers runs.
struct FiberHostThread {
    ucontext_t uc;
};

struct FiberHost {
    ucontext_t uc;
    uint8_t *map;             // guard + stack; null when there is no host fiber
    size_t map_size;
    const void *back_bottom;  // the stack the fiber was last entered from (sanitizer bookkeeping)
    size_t back_size;
};

// Host stack each fiber reserves (committed on use).
constexpr size_t FIBER_HOST_STACK_SIZE = 0x400000;

// Maps the stack and prepares the context so that the first enter runs start(arg). makecontext
// passes int arguments only, which is why the start routine gets a small number, not a pointer.
// False (and nothing mapped) when the host refuses.
bool fiber_host_create(FiberHost *h, void (*start)(int), int arg);
// Unmaps the stack of a fiber that is not running. Does nothing when there is none.
void fiber_host_delete(FiberHost *h);
bool fiber_host_exists(const FiberHost *h);

// On the scheduler thread: runs the fiber until it leaves; returns then.
void fiber_host_enter(FiberHostThread *t, FiberHost *h);
// First call of a start routine, before anything else runs on the new stack.
void fiber_host_started(FiberHost *h);
// On the fiber: back to the thread that entered it; returns when the fiber is entered again.
void fiber_host_leave(FiberHost *h, FiberHostThread *t);
// On the fiber, for the last time: the fiber's frames are dead from here on. Returns only if the
// fiber is entered again, which its owner treats as fatal.
void fiber_host_leave_final(FiberHost *h, FiberHostThread *t);

// Host fibers that currently have a stack (for tests and reports).
uint32_t fiber_host_live_count();
