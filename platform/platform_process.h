// Child processes, started from an argument vector (never through a shell).
// A child inherits only its three standard streams: every descriptor above 2 is closed in the child
// before it runs, whether or not it was opened close-on-exec (libraries such as X11, GL or curl do
// not all ask for that). Waiting never uses SIGCHLD handlers or waits for "any child".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The Windows status of a process killed by an illegal instruction; the programs report an
// unsupported processor with it.
constexpr uint32_t PLATFORM_STATUS_ILLEGAL_INSTRUCTION = 0xC000001Du;

struct PlatformProcess {
    int pid = -1;
    int pidfd = -1;
    int spawn_error = 0;  // the errno value of a failed spawn (0 after a successful one)
};

struct PlatformSpawnOptions {
    std::string stdin_path;    // empty: inherit
    std::string stdout_path;   // empty: inherit; the file is created or truncated
    std::string stderr_path;   // empty: inherit; equal to stdout_path: shares its descriptor
    int stdout_fd = -1;        // >= 0: the child's standard output is this descriptor (before stdout_path)
    int stderr_fd = -1;        // >= 0: the child's standard error is this descriptor (before stderr_path)
    std::string cwd;           // empty: inherit
    const std::vector<std::string> *env = nullptr;  // "NAME=value" entries; null: inherit
};

struct PlatformExitStatus {
    bool signaled = false;
    int signal = 0;
    // The exit code for a normal exit; PLATFORM_STATUS_ILLEGAL_INSTRUCTION for SIGILL; 128 + n for
    // any other signal n.
    uint32_t status = 0;
};

enum PlatformWaitResult {
    PLATFORM_WAIT_EXITED = 0,
    PLATFORM_WAIT_TIMEOUT = 1,
    PLATFORM_WAIT_FAILED = 2,
};

// Starts argv[0] (looked up on PATH when it has no '/') with argv. False with *error set when the
// program cannot be started.
bool platform_process_spawn(PlatformProcess *proc, const std::vector<std::string> &argv,
                            const PlatformSpawnOptions &options, std::string *error);

// Waits up to timeout_ms (0xFFFFFFFF waits for ever). On EXITED the child is reaped and its status
// written; the record can then only be closed.
PlatformWaitResult platform_process_wait(PlatformProcess *proc, uint32_t timeout_ms,
                                         PlatformExitStatus *status);

// Kills the child at once (SIGKILL). False when it has already been reaped.
bool platform_process_kill(PlatformProcess *proc);

// Asks the child to stop (SIGTERM), as a desktop does when a session ends. False when the request
// could not be delivered (already reaped, or gone).
bool platform_process_terminate(PlatformProcess *proc);

// The ways a child is asked to stop from outside: a session's end (SIGTERM), an interrupt from the
// terminal (SIGINT), a lost terminal (SIGHUP).
enum PlatformStopRequest {
    PLATFORM_STOP_TERMINATE = 0,
    PLATFORM_STOP_INTERRUPT = 1,
    PLATFORM_STOP_HANGUP = 2,
};
// Sends the request. False when it could not be delivered (already reaped, or gone).
bool platform_process_request_stop(PlatformProcess *proc, PlatformStopRequest request);

// Releases the record's handles. A child that still runs keeps running.
void platform_process_close(PlatformProcess *proc);

// The 8-bit exit code a shell would report: the low byte of an exit code, 128 + n for signal n.
uint8_t platform_exit_code8(const PlatformExitStatus &status);

// The kind of each standard stream (input, output, error) of this process: the file-type bits of
// fstat shifted down, (st_mode & S_IFMT) >> 12 — 1 pipe, 2 terminal or other character device,
// 4 folder, 8 regular file, 12 socket; 0 when the stream is closed.
void platform_std_stream_types(unsigned long types[3]);

// The process's scheduling priority as the host states it (the nice value, 0 normal, negative
// higher); 0 when it cannot be read.
long platform_process_priority();

// The full path of this process's own executable; empty when the host cannot tell.
std::string platform_self_executable_path();
