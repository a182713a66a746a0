#include "platform/platform_process.h"

#include "platform/platform_event.h"
#include "platform/platform_thread.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// Called through syscall() so that building against C library headers older than the kernel
// feature still works; the numbers are the same on every architecture that has these calls.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace {

int pidfd_open_raw(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal_raw(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::vector<char *> c_strings(const std::vector<std::string> &items) {
    std::vector<char *> out;
    out.reserve(items.size() + 1);
    for (const std::string &item : items) {
        out.push_back(const_cast<char *>(item.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

void fill_status(int raw, PlatformExitStatus *status) {
    PlatformExitStatus result;
    if (WIFSIGNALED(raw)) {
        result.signaled = true;
        result.signal = WTERMSIG(raw);
        // The Windows builds report an unsupported processor with this status, and the launcher
        // checks for it rather than for a signal number.
        result.status = result.signal == SIGILL ? PLATFORM_STATUS_ILLEGAL_INSTRUCTION
                                                : 128u + static_cast<uint32_t>(result.signal);
    } else {
        result.status = static_cast<uint32_t>(WEXITSTATUS(raw));
    }
    if (status) {
        *status = result;
    }
}

// Only ever reaps our own pid: waiting for any child would steal the exit of children that other
// parts of the program are waiting for.
PlatformWaitResult reap(PlatformProcess *proc, int flags, PlatformExitStatus *status) {
    int raw = 0;
    pid_t got;
    do {
        got = waitpid(proc->pid, &raw, flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return PLATFORM_WAIT_FAILED;
    }
    if (got == 0) {
        return PLATFORM_WAIT_TIMEOUT;
    }
    fill_status(raw, status);
    if (proc->pidfd >= 0) {
        close(proc->pidfd);
    }
    proc->pidfd = -1;
    proc->pid = -1;
    return PLATFORM_WAIT_EXITED;
}

uint64_t remaining_ns(uint64_t start, uint64_t limit_ns) {
    uint64_t waited = platform_monotonic_ns() - start;
    return waited >= limit_ns ? 0 : limit_ns - waited;
}

PlatformWaitResult wait_pidfd(PlatformProcess *proc, uint32_t timeout_ms, PlatformExitStatus *status) {
    uint64_t start = platform_monotonic_ns();
    uint64_t limit_ns = static_cast<uint64_t>(timeout_ms) * 1000000ull;
    for (;;) {
        int poll_ms = -1;
        if (timeout_ms != PLATFORM_WAIT_INFINITE) {
            // Rounded up so a poll never returns a hair early and costs an extra loop.
            uint64_t left_ms = (remaining_ns(start, limit_ns) + 999999ull) / 1000000ull;
            poll_ms = left_ms > 0x7FFFFFFFull ? 0x7FFFFFFF : static_cast<int>(left_ms);
        }
        pollfd pfd{proc->pidfd, POLLIN, 0};
        int rc = poll(&pfd, 1, poll_ms);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return PLATFORM_WAIT_FAILED;
        }
        if (rc > 0) {
            if (pfd.revents & POLLNVAL) {
                return PLATFORM_WAIT_FAILED;
            }
            // Readable means the child has ended; it is a zombie now, so this does not block.
            return reap(proc, 0, status);
        }
        if (timeout_ms != PLATFORM_WAIT_INFINITE && remaining_ns(start, limit_ns) == 0) {
            return PLATFORM_WAIT_TIMEOUT;
        }
    }
}

PlatformWaitResult wait_polling(PlatformProcess *proc, uint32_t timeout_ms, PlatformExitStatus *status) {
    if (timeout_ms == PLATFORM_WAIT_INFINITE) {
        return reap(proc, 0, status);
    }
    uint64_t start = platform_monotonic_ns();
    uint64_t limit_ns = static_cast<uint64_t>(timeout_ms) * 1000000ull;
    uint32_t nap_ms = 1;
    for (;;) {
        PlatformWaitResult r = reap(proc, WNOHANG, status);
        if (r != PLATFORM_WAIT_TIMEOUT) {
            return r;
        }
        uint64_t left = remaining_ns(start, limit_ns);
        if (left == 0) {
            return PLATFORM_WAIT_TIMEOUT;
        }
        uint64_t nap_ns = static_cast<uint64_t>(nap_ms) * 1000000ull;
        platform_sleep_ns(nap_ns < left ? nap_ns : left);
        if (nap_ms < 8) {
            nap_ms *= 2;
        }
    }
}

std::string spawn_error(const std::string &program, const char *what, int err) {
    return "cannot start " + program + ": " + what + ": " + strerror(err);
}

}  // namespace

bool platform_process_spawn(PlatformProcess *proc, const std::vector<std::string> &argv,
                            const PlatformSpawnOptions &options, std::string *error) {
    proc->pid = -1;
    proc->pidfd = -1;
    proc->spawn_error = 0;
    auto fail = [error](const std::string &text) {
        if (error) {
            *error = text;
        }
        return false;
    };
    if (argv.empty() || argv[0].empty()) {
        return fail("cannot start a process: empty argument vector");
    }
    const std::string &program = argv[0];

    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        return fail(spawn_error(program, "file actions", rc));
    }
    posix_spawnattr_t attr;
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return fail(spawn_error(program, "attributes", rc));
    }

    // The redirections run in the child in this order, so the working folder change comes last:
    // relative redirection paths mean the caller's folder, as they would for the caller itself.
    if (rc == 0 && !options.stdin_path.empty()) {
        rc = posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path.c_str(), O_RDONLY, 0);
    }
    // Descriptors the caller hands over are dup2'd first, so a given path still wins.
    if (rc == 0 && options.stdout_fd >= 0) {
        rc = posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
    }
    if (rc == 0 && options.stderr_fd >= 0) {
        rc = posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, 2);
    }
    if (rc == 0 && !options.stdout_path.empty()) {
        rc = posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(),
                                              O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (rc == 0 && !options.stderr_path.empty()) {
        // One shared descriptor keeps the two streams in the order they were written; two opens
        // would each start at offset 0 and overwrite each other.
        if (options.stderr_path == options.stdout_path) {
            rc = posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else {
            rc = posix_spawn_file_actions_addopen(&actions, 2, options.stderr_path.c_str(),
                                                  O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
    }
    // Not every library marks its descriptors close-on-exec; a pipe whose write end leaks into a
    // child would never see end of file.
    if (rc == 0) {
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    if (rc == 0 && !options.cwd.empty()) {
        rc = posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    }

    // A child should not start with the signal mask of whichever thread spawned it, nor with
    // signals this program chose to ignore (SIGPIPE in particular).
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) {
        rc = posix_spawnattr_setsigmask(&attr, &none);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (rc != 0) {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        return fail(spawn_error(program, "setting up the child", rc));
    }

    std::vector<char *> child_argv = c_strings(argv);
    std::vector<char *> child_env;
    char **envp = environ;
    if (options.env) {
        child_env = c_strings(*options.env);
        envp = child_env.data();
    }

    pid_t pid = -1;
    if (program.find('/') != std::string::npos) {
        rc = posix_spawn(&pid, program.c_str(), &actions, &attr, child_argv.data(), envp);
    } else {
        rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, child_argv.data(), envp);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        proc->spawn_error = rc;
        return fail(spawn_error(program, "spawn", rc));
    }

    proc->pid = pid;
    // pidfds come close-on-exec. Without one (kernels before 5.3) waits fall back to polling and
    // kills to the pid, which is safe enough while the child is unreaped.
    proc->pidfd = pidfd_open_raw(pid);
    if (proc->pidfd < 0) {
        proc->pidfd = -1;
    }
    return true;
}

PlatformWaitResult platform_process_wait(PlatformProcess *proc, uint32_t timeout_ms,
                                         PlatformExitStatus *status) {
    if (proc->pid <= 0) {
        return PLATFORM_WAIT_FAILED;
    }
    if (proc->pidfd >= 0) {
        return wait_pidfd(proc, timeout_ms, status);
    }
    return wait_polling(proc, timeout_ms, status);
}

namespace {

// Through the pidfd when there is one: the pid alone could name a recycled process.
int send_signal(PlatformProcess *proc, int sig) {
    int rc;
    if (proc->pidfd >= 0) {
        rc = pidfd_send_signal_raw(proc->pidfd, sig);
        if (rc != 0 && errno == ENOSYS) {
            rc = kill(proc->pid, sig);
        }
    } else {
        rc = kill(proc->pid, sig);
    }
    return rc;
}

}  // namespace

bool platform_process_kill(PlatformProcess *proc) {
    if (proc->pid <= 0) {
        return false;
    }
    int rc = send_signal(proc, SIGKILL);
    // ESRCH while still unreaped means the child has already ended on its own: it is dead, which
    // is all a kill promises.
    return rc == 0 || errno == ESRCH;
}

bool platform_process_terminate(PlatformProcess *proc) {
    return platform_process_request_stop(proc, PLATFORM_STOP_TERMINATE);
}

bool platform_process_request_stop(PlatformProcess *proc, PlatformStopRequest request) {
    if (proc->pid <= 0) {
        return false;
    }
    int sig = request == PLATFORM_STOP_INTERRUPT ? SIGINT : request == PLATFORM_STOP_HANGUP ? SIGHUP : SIGTERM;
    return send_signal(proc, sig) == 0;
}

void platform_std_stream_types(unsigned long types[3]) {
    for (int fd = 0; fd < 3; ++fd) {
        struct stat st;
        types[fd] = fstat(fd, &st) == 0 ? static_cast<unsigned long>((st.st_mode & S_IFMT) >> 12) : 0;
    }
}

long platform_process_priority() {
    // -1 is also a valid nice value, so failure is told apart through errno.
    errno = 0;
    int value = getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? value : 0;
}

std::string platform_self_executable_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // A full buffer may be a cut path: better no path than a wrong one.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

void platform_process_close(PlatformProcess *proc) {
    if (proc->pidfd >= 0) {
        close(proc->pidfd);
    }
    proc->pidfd = -1;
    proc->pid = -1;
}

uint8_t platform_exit_code8(const PlatformExitStatus &status) {
    if (status.signaled) {
        return static_cast<uint8_t>(128 + status.signal);
    }
    return static_cast<uint8_t>(status.status & 0xFFu);
}
