// Host threads with a name and a stack size, the monotonic clock and sleeping.
// Any thread may call these functions.
#pragma once

#include <cstddef>
#include <cstdint>

using PlatformThreadFn = void (*)(void *arg);

// One started host thread. `handle` is backend data; `started` is set by a successful start and
// cleared by the join.
struct PlatformThread {
    uintptr_t handle;
    bool started;
};

// Starts fn(arg) on a new thread. The name is cut to the 15 bytes the host allows; a stack size of 0
// means the host's default, other sizes are rounded up to the host's page and minimum sizes.
// Returns false (and leaves *thread unstarted) when the host refuses.
bool platform_thread_start(PlatformThread *thread, const char *name, size_t stack_size,
                           PlatformThreadFn fn, void *arg);

// Starts fn(arg) on a new thread that runs on [stack, stack + stack_size), memory the caller owns
// and keeps until the thread has been joined (the host adds no guard page of its own).
bool platform_thread_start_on_stack(PlatformThread *thread, const char *name, void *stack,
                                    size_t stack_size, PlatformThreadFn fn, void *arg);

// Waits for the thread to end. Joining an unstarted record does nothing.
void platform_thread_join(PlatformThread *thread);

// Waits at most timeout_ms for the thread to end. True when it ended (or the record was unstarted);
// false when it is still running, in which case it is let go: it runs on, nobody can join it any
// more, and the host reclaims it when it ends. The record is unstarted afterwards either way.
bool platform_thread_join_timed(PlatformThread *thread, uint32_t timeout_ms);

// Names the calling thread (cut to 15 bytes).
void platform_thread_set_name(const char *name);

// Reads the calling thread's name into buf (at least 16 bytes); returns false when the host cannot.
bool platform_thread_get_name(char *buf, size_t size);

// Nanoseconds of a monotonic clock with an arbitrary origin; never goes back.
uint64_t platform_monotonic_ns();

// Sleeps at least the given time; a signal does not cut the sleep short.
void platform_sleep_ns(uint64_t ns);
void platform_sleep_ms(uint32_t ms);

// Gives the processor to another ready thread.
void platform_thread_yield();

// Raises the calling thread's scheduling priority one step above the process's normal one (whatever
// it inherited from its creator); false when the host refuses (callers ignore that).
bool platform_thread_raise_priority_self();

// User plus kernel time of a started, not yet joined thread, or of the calling thread, in
// microseconds; 0 when the host cannot tell.
uint64_t platform_thread_cpu_time_us(const PlatformThread *thread);
uint64_t platform_thread_self_cpu_time_us();

// A way for any thread to read the CPU time of the thread that opened it (user plus kernel). Close
// before the thread may end: the host can reuse its id afterwards.
struct PlatformThreadCpuClock {
    uintptr_t handle;
    bool open;
};
// Opens the calling thread's clock; false when the host cannot (the record stays closed).
bool platform_thread_cpu_clock_open_self(PlatformThreadCpuClock *clock);
// Microseconds of CPU time; 0 for a closed clock or when the host cannot tell.
uint64_t platform_thread_cpu_clock_us(const PlatformThreadCpuClock *clock);
void platform_thread_cpu_clock_close(PlatformThreadCpuClock *clock);

// The calling thread's signal stack: set installs [mem, mem + size) and saves the one in force;
// restore puts the saved one back (do so before the memory is reused or the thread ends, since the
// host may release whatever stack is installed when the thread ends).
struct PlatformAltStack {
    void *sp;
    size_t size;
    int flags;
};
bool platform_thread_alt_stack_set(void *mem, size_t size, PlatformAltStack *saved);
void platform_thread_alt_stack_restore(const PlatformAltStack *saved);

// Lets the stack of the process's first thread grow to at least `bytes` (up to the host's hard
// limit; the host may place other mappings closer). Threads this process starts keep the stack
// sizes they are given. False when the host refuses.
bool platform_main_stack_reserve(size_t bytes);

// The host's id of the calling thread (what debuggers and logs show).
uint64_t platform_thread_id();

// A spin-wait hint to the processor.
inline void platform_cpu_relax() {
    __builtin_ia32_pause();
}

// Captures up to max return addresses of the calling thread's host stack (innermost first, this
// function's own frame skipped). Returns how many were captured.
int platform_capture_stack(uintptr_t *frames, int max);

// The load address of the program's executable module (for offsets in reports).
uintptr_t platform_module_base();
