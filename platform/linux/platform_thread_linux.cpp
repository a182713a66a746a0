#include "platform/platform_thread.h"

#include "platform/linux/platform_wait_linux.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <ctime>
#include <new>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Linux keeps 16 bytes of thread name including the terminator and rejects longer names outright,
// so a long name is cut instead of losing it altogether.
constexpr size_t THREAD_NAME_MAX = 15;

struct ThreadStart {
    PlatformThreadFn fn;
    void *arg;
    char name[THREAD_NAME_MAX + 1];
};

void copy_thread_name(char *dst, const char *name) {
    size_t len = name ? strnlen(name, THREAD_NAME_MAX) : 0;
    memcpy(dst, name ? name : "", len);
    dst[len] = '\0';
}

void *thread_entry(void *raw) {
    ThreadStart start = *static_cast<ThreadStart *>(raw);
    delete static_cast<ThreadStart *>(raw);
    // Named from inside so the name is already in place when fn looks at it or a debugger stops in it.
    if (start.name[0] != '\0') {
        pthread_setname_np(pthread_self(), start.name);
    }
    start.fn(start.arg);
    return nullptr;
}

// pthread_attr_setstacksize fails below PTHREAD_STACK_MIN, and a size that is not a whole number of
// pages is wasted at best, so the request is raised to something the host accepts.
bool usable_stack_size(size_t requested, size_t *out) {
    long page = sysconf(_SC_PAGESIZE);
    size_t page_size = page > 0 ? static_cast<size_t>(page) : 4096;
    size_t minimum = PTHREAD_STACK_MIN;
    size_t size = requested < minimum ? minimum : requested;
    if (size > SIZE_MAX - (page_size - 1)) {
        return false;
    }
    *out = (size + page_size - 1) / page_size * page_size;
    return true;
}

uint64_t timespec_ns(const timespec &ts) {
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

namespace {

// Starts the thread with attributes the caller set up; destroys them either way.
bool start_with_attr(PlatformThread *thread, pthread_attr_t *attr, const char *name, PlatformThreadFn fn,
                     void *arg) {
    ThreadStart *start = new (std::nothrow) ThreadStart;
    if (!start) {
        pthread_attr_destroy(attr);
        return false;
    }
    start->fn = fn;
    start->arg = arg;
    copy_thread_name(start->name, name);

    pthread_t tid;
    int rc = pthread_create(&tid, attr, thread_entry, start);
    pthread_attr_destroy(attr);
    if (rc != 0) {
        delete start;
        return false;
    }
    static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "pthread_t must fit the handle");
    thread->handle = static_cast<uintptr_t>(tid);
    thread->started = true;
    return true;
}

}  // namespace

bool platform_thread_start(PlatformThread *thread, const char *name, size_t stack_size,
                           PlatformThreadFn fn, void *arg) {
    thread->started = false;
    thread->handle = 0;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    if (stack_size != 0) {
        size_t size = 0;
        if (!usable_stack_size(stack_size, &size) || pthread_attr_setstacksize(&attr, size) != 0) {
            pthread_attr_destroy(&attr);
            return false;
        }
    }
    return start_with_attr(thread, &attr, name, fn, arg);
}

bool platform_thread_start_on_stack(PlatformThread *thread, const char *name, void *stack,
                                    size_t stack_size, PlatformThreadFn fn, void *arg) {
    thread->started = false;
    thread->handle = 0;
    if (stack == nullptr || stack_size < static_cast<size_t>(PTHREAD_STACK_MIN)) {
        return false;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    if (pthread_attr_setstack(&attr, stack, stack_size) != 0) {
        pthread_attr_destroy(&attr);
        return false;
    }
    return start_with_attr(thread, &attr, name, fn, arg);
}

void platform_thread_join(PlatformThread *thread) {
    if (!thread->started) {
        return;
    }
    pthread_join(static_cast<pthread_t>(thread->handle), nullptr);
    thread->started = false;
    thread->handle = 0;
}

bool platform_thread_join_timed(PlatformThread *thread, uint32_t timeout_ms) {
    if (!thread->started) {
        return true;
    }
    pthread_t tid = static_cast<pthread_t>(thread->handle);
    int rc = platform_wait_until(platform_deadline_after_ms(timeout_ms), [tid](const timespec *until, bool realtime) {
        return realtime ? pthread_timedjoin_np(tid, nullptr, until)
                        : pthread_clockjoin_np(tid, nullptr, CLOCK_MONOTONIC, until);
    });
    if (rc != 0) {
        // Nobody will join it now: its resources go back to the host when it ends.
        pthread_detach(tid);
    }
    thread->started = false;
    thread->handle = 0;
    return rc == 0;
}

void platform_thread_set_name(const char *name) {
    char buf[THREAD_NAME_MAX + 1];
    copy_thread_name(buf, name);
    pthread_setname_np(pthread_self(), buf);
}

bool platform_thread_get_name(char *buf, size_t size) {
    if (!buf || size <= THREAD_NAME_MAX) {
        return false;
    }
    return pthread_getname_np(pthread_self(), buf, size) == 0;
}

uint64_t platform_monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return timespec_ns(ts);
}

void platform_sleep_ns(uint64_t ns) {
    if constexpr (VEXTOR_TSAN) {
        // ThreadSanitizer does not intercept clock_nanosleep: a signal that comes to a thread
        // sleeping there waits until the sleep is over before its handler runs. nanosleep it sees
        // (the handler runs at once), on the same monotonic deadline.
        uint64_t start = platform_monotonic_ns();
        uint64_t deadline = ns > UINT64_MAX - start ? UINT64_MAX : start + ns;
        for (uint64_t now = start; now < deadline; now = platform_monotonic_ns()) {
            uint64_t left = deadline - now;
            timespec span{static_cast<time_t>(left / 1000000000ull), static_cast<long>(left % 1000000000ull)};
            nanosleep(&span, nullptr);
        }
        return;
    }
    // An absolute deadline lets a sleep cut short by a signal resume for exactly the time left.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t start = timespec_ns(now);
    uint64_t deadline = ns > UINT64_MAX - start ? UINT64_MAX : start + ns;
    timespec until;
    uint64_t max_sec = static_cast<uint64_t>(std::numeric_limits<time_t>::max());
    uint64_t sec = deadline / 1000000000ull;
    until.tv_sec = static_cast<time_t>(sec > max_sec ? max_sec : sec);
    until.tv_nsec = static_cast<long>(deadline % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void platform_sleep_ms(uint32_t ms) {
    platform_sleep_ns(static_cast<uint64_t>(ms) * 1000000ull);
}

void platform_thread_yield() {
    sched_yield();
}

// The first thread's stack grows on demand up to the soft stack limit, which the kernel reads at
// each growth: raising it here is enough.
bool platform_main_stack_reserve(size_t bytes) {
    struct rlimit lim {};
    if (getrlimit(RLIMIT_STACK, &lim) != 0) return false;
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= bytes) return true;
    rlim_t want = static_cast<rlim_t>(bytes);
    if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max) want = lim.rlim_max;
    if (want <= lim.rlim_cur) return false;
    lim.rlim_cur = want;
    return setrlimit(RLIMIT_STACK, &lim) == 0 && want >= bytes;
}

bool platform_thread_raise_priority_self() {
    // Linux threads of the normal policy differ only by nice value; one step up is one nice lower.
    // The step is taken from the main thread's value (its id is the process id), not from our own:
    // a new thread inherits its creator's nice value, so stepping from there would raise every
    // generation of threads made by raised threads once more.
    errno = 0;
    int nice_normal = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (nice_normal == -1 && errno != 0) {
        return false;
    }
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice_normal - 1) == 0;
}

uint64_t platform_thread_cpu_time_us(const PlatformThread *thread) {
    if (thread == nullptr || !thread->started) {
        return 0;
    }
    clockid_t clock;
    if (pthread_getcpuclockid(static_cast<pthread_t>(thread->handle), &clock) != 0) {
        return 0;
    }
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return timespec_ns(ts) / 1000;
}

uint64_t platform_thread_self_cpu_time_us() {
    timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) {
        return 0;
    }
    return timespec_ns(ts) / 1000;
}

bool platform_thread_cpu_clock_open_self(PlatformThreadCpuClock *clock) {
    clock->handle = 0;
    clock->open = false;
    clockid_t id;
    if (pthread_getcpuclockid(pthread_self(), &id) != 0) return false;
    timespec ts;
    if (clock_gettime(id, &ts) != 0) return false;
    clock->handle = static_cast<uintptr_t>(static_cast<intptr_t>(id));
    clock->open = true;
    return true;
}

uint64_t platform_thread_cpu_clock_us(const PlatformThreadCpuClock *clock) {
    if (clock == nullptr || !clock->open) return 0;
    timespec ts;
    if (clock_gettime(static_cast<clockid_t>(static_cast<intptr_t>(clock->handle)), &ts) != 0) return 0;
    return timespec_ns(ts) / 1000;
}

void platform_thread_cpu_clock_close(PlatformThreadCpuClock *clock) {
    clock->handle = 0;
    clock->open = false;
}

bool platform_thread_alt_stack_set(void *mem, size_t size, PlatformAltStack *saved) {
    stack_t now{};
    now.ss_sp = mem;
    now.ss_size = size;
    now.ss_flags = 0;
    stack_t old{};
    if (sigaltstack(&now, &old) != 0) {
        return false;
    }
    saved->sp = old.ss_sp;
    saved->size = old.ss_size;
    saved->flags = old.ss_flags & SS_DISABLE;
    return true;
}

void platform_thread_alt_stack_restore(const PlatformAltStack *saved) {
    stack_t old{};
    old.ss_sp = saved->sp;
    old.ss_size = saved->size;
    old.ss_flags = saved->flags;
    sigaltstack(&old, nullptr);
}

uint64_t platform_thread_id() {
    return static_cast<uint64_t>(gettid());
}

int platform_capture_stack(uintptr_t *frames, int max) {
    if (max <= 0) return 0;
    void *raw[128];
    int want = max + 1 < 128 ? max + 1 : 128;
    int n = backtrace(raw, want);
    int out = 0;
    for (int i = 1; i < n && out < max; i++) frames[out++] = reinterpret_cast<uintptr_t>(raw[i]);
    return out;
}

uintptr_t platform_module_base() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&platform_module_base), &info) == 0) return 0;
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
}
