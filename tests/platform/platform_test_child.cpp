// The other end of the process and named mutex tests: a small program whose behaviour is chosen by
// its arguments, so each test can check one effect of spawning from the outside.
//
//   exit N            exit with code N
//   sleep MS          sleep, then exit 0
//   sigill            die of SIGILL
//   print OUT ERR     write OUT to stdout, then ERR to stderr
//   fds               list the open descriptors, one a line
//   hold NAME MS      take the named mutex, print "locked", hold it MS ms, release, exit 0
//   cwd               print the working folder
//   env NAME          print the variable's value, or "<unset>"
//   cat               copy stdin to stdout
//   leak              lose a block on a thread, run platform_leak_check, print "checked", then
//                     end through _Exit (which skips the sanitizer's own check at exit)
//   report            unlock a mutex nobody holds, which ThreadSanitizer reports, then end through
//                     _Exit(0) with the code platform_sanitizer_exit_code gives
//   stop              take termination requests (platform_stop_signals_install), print "ready",
//                     wait for one, print "stop N", take 5 s to end (a tear-down), exit 128 + N
//   captured KIND     while GoogleTest captures stderr (its text then dropped), make what a
//                     sanitizer reports: "race" (two threads store to one word, ThreadSanitizer),
//                     "overflow" (a store past a heap block, AddressSanitizer) or "undefined" (a
//                     signed overflow, UndefinedBehaviorSanitizer); exit 0 where nothing stops it

#include "platform/platform_named_mutex.h"
#include "platform/platform_sanitizer.h"
#include "platform/platform_signal.h"
#include "platform/platform_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

bool write_text(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int list_fds() {
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) {
        return 3;
    }
    // The listing's own descriptor is an artefact of looking, not something we inherited; nor is
    // one this program opened close-on-exec as it started (a sanitizer build's report stream), since
    // no descriptor that has the flag survives the exec.
    int own = dirfd(dir);
    std::string out;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        int fd = atoi(entry->d_name);
        if (fd != own && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            out += std::to_string(fd) + "\n";
        }
    }
    closedir(dir);
    return write_text(1, out) ? 0 : 3;
}

int hold(const char *name, uint32_t ms) {
    PlatformNamedMutex mutex;
    if (!platform_named_mutex_open(&mutex, name)) {
        return 4;
    }
    if (platform_named_mutex_wait(&mutex, 10000) != PLATFORM_NAMED_MUTEX_ACQUIRED) {
        return 5;
    }
    write_text(1, "locked\n");
    platform_sleep_ms(ms);
    platform_named_mutex_release(&mutex);
    platform_named_mutex_close(&mutex);
    return 0;
}

int copy_stdin() {
    char buf[4096];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return 3;
        }
        if (n == 0) {
            return 0;
        }
        if (!write_text(1, std::string(buf, static_cast<size_t>(n)))) {
            return 3;
        }
    }
}

// The two sides of a race: each a frame of its own, named in the report's two stacks. The thread's
// store comes first (the flag is relaxed, which orders nothing for the sanitizer).
volatile int g_raced;  // volatile: stored and never read, which the compiler would drop
std::atomic<int> g_raced_first{0};
__attribute__((noinline)) void racing_store_on_thread() {
    g_raced = 1;
}
__attribute__((noinline)) void racing_store_on_main() {
    g_raced = 2;
}

__attribute__((noinline)) void overflowing_store(char *block, int at) {
    block[at] = 1;
}

__attribute__((noinline)) int overflowing_sum(int a, int b) {
    return a + b;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHILD_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(CHILD_ASAN)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

int sanitizer_report_while_captured(const std::string &kind) {
    testing::internal::CaptureStderr();
    if (kind == "race") {
        pthread_t t;
        pthread_create(&t, nullptr, [](void *) -> void * {
            racing_store_on_thread();
            g_raced_first.store(1, std::memory_order_relaxed);
            return nullptr;
        }, nullptr);
        while (g_raced_first.load(std::memory_order_relaxed) == 0) platform_sleep_ms(1);
        racing_store_on_main();
        pthread_join(t, nullptr);
    } else if (kind == "overflow") {
        if (!kAddressSanitizer) {
            testing::internal::GetCapturedStderr();
            return 2;  // nothing would stop the store
        }
        char *block = new char[16];
        volatile int at = 16;
        overflowing_store(block, at);
        delete[] block;
    } else if (kind == "undefined") {
        volatile int a = INT_MAX, b = 1;
        volatile int sum = overflowing_sum(a, b);
        (void)sum;
    } else {
        testing::internal::GetCapturedStderr();
        return 2;
    }
    testing::internal::GetCapturedStderr();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "exit" && argc == 3) {
        return atoi(argv[2]);
    }
    if (mode == "sleep" && argc == 3) {
        platform_sleep_ms(static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)));
        return 0;
    }
    if (mode == "sigill") {
        // Restored to the default first: a sanitizer runtime may have installed its own handler.
        signal(SIGILL, SIG_DFL);
        raise(SIGILL);
        return 3;
    }
    if (mode == "print" && argc == 4) {
        bool ok = write_text(1, argv[2]) && write_text(2, argv[3]);
        return ok ? 0 : 3;
    }
    if (mode == "fds") {
        return list_fds();
    }
    if (mode == "captured" && argc == 3) {
        return sanitizer_report_while_captured(argv[2]);
    }
    if (mode == "leak") {
        // On a thread of its own, so that no stack of a live thread still holds the pointer.
        PlatformThread t{};
        static char *volatile lost;
        platform_thread_start(&t, "leaker", 0, [](void *) {
            lost = new char[4096];
            lost = nullptr;
        }, nullptr);
        platform_thread_join(&t);
        platform_leak_check();
        write_text(1, lost == nullptr ? "checked\n" : "kept\n");
        std::_Exit(0);
    }
    if (mode == "report") {
        // An error-checking mutex refuses the unlock in every build; ThreadSanitizer also reports it,
        // every time, which a race between threads does not promise.
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_t m;
        pthread_mutex_init(&m, &attr);
        const int refused = pthread_mutex_unlock(&m);
        pthread_mutex_destroy(&m);
        pthread_mutexattr_destroy(&attr);
        std::_Exit(platform_sanitizer_exit_code(refused != 0 ? 0 : 3));
    }
    if (mode == "stop") {
        if (!platform_stop_signals_install() || !write_text(1, "ready\n")) return 3;
        int sig = 0;
        while ((sig = platform_stop_signal_pending()) == 0) platform_sleep_ms(1);
        write_text(1, "stop " + std::to_string(sig) + "\n");
        platform_sleep_ms(5000);
        return 128 + sig;
    }
    if (mode == "hold" && argc == 4) {
        return hold(argv[2], static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)));
    }
    if (mode == "cwd") {
        char buf[4096];
        if (!getcwd(buf, sizeof buf)) {
            return 3;
        }
        return write_text(1, std::string(buf) + "\n") ? 0 : 3;
    }
    if (mode == "env" && argc == 3) {
        const char *value = getenv(argv[2]);
        return write_text(1, std::string(value ? value : "<unset>") + "\n") ? 0 : 3;
    }
    if (mode == "cat") {
        return copy_stdin();
    }
    return 2;
}
