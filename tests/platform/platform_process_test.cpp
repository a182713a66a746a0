#include "platform/platform_process.h"

#include "platform/platform_event.h"
#include "platform/platform_file.h"
#include "platform/platform_named_mutex.h"
#include "platform/platform_thread.h"
#include "platform_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Present only where LeakSanitizer runs (the AddressSanitizer build).
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace {

const std::string CHILD = PLATFORM_TEST_CHILD;

struct ChildRun {
    bool spawned = false;
    std::string error;
    PlatformWaitResult wait = PLATFORM_WAIT_FAILED;
    PlatformExitStatus status;
};

// Spawns, waits for the end and closes; the usual life of a child in these tests.
ChildRun run_child(const std::vector<std::string> &args, const PlatformSpawnOptions &options = {}) {
    ChildRun run;
    std::vector<std::string> argv = {CHILD};
    argv.insert(argv.end(), args.begin(), args.end());
    PlatformProcess proc;
    run.spawned = platform_process_spawn(&proc, argv, options, &run.error);
    if (run.spawned) {
        run.wait = platform_process_wait(&proc, 30000, &run.status);
        if (run.wait != PLATFORM_WAIT_EXITED) {
            platform_process_kill(&proc);
            platform_process_wait(&proc, 30000, nullptr);
        }
        platform_process_close(&proc);
    }
    return run;
}

// A run whose standard output and error go to files, read back after its end.
struct CapturedRun {
    ChildRun run;
    std::string out;
    std::string err;
};

CapturedRun run_child_captured(const std::vector<std::string> &args) {
    TestFolder dir;
    PlatformSpawnOptions options;
    options.stdout_path = dir.join("out.txt");
    options.stderr_path = dir.join("err.txt");
    CapturedRun c;
    c.run = run_child(args, options);
    c.out = test_read_text(dir.join("out.txt"));
    c.err = test_read_text(dir.join("err.txt"));
    return c;
}

std::set<int> parse_fds(const std::string &text) {
    std::set<int> fds;
    std::istringstream in(text);
    int fd;
    while (in >> fd) {
        fds.insert(fd);
    }
    return fds;
}

TEST(PlatformProcess, ExitCodesComeBackUnchanged) {
    for (int code : {0, 1, 42, 255}) {
        SCOPED_TRACE(code);
        ChildRun run = run_child({"exit", std::to_string(code)});
        ASSERT_TRUE(run.spawned) << run.error;
        ASSERT_EQ(run.wait, PLATFORM_WAIT_EXITED);
        EXPECT_FALSE(run.status.signaled);
        EXPECT_EQ(run.status.signal, 0);
        EXPECT_EQ(run.status.status, static_cast<uint32_t>(code));
        EXPECT_EQ(platform_exit_code8(run.status), code);
    }
}

TEST(PlatformProcess, IllegalInstructionReportsTheWindowsStatus) {
    ChildRun run = run_child({"sigill"});
    ASSERT_TRUE(run.spawned) << run.error;
    ASSERT_EQ(run.wait, PLATFORM_WAIT_EXITED);
    EXPECT_TRUE(run.status.signaled);
    EXPECT_EQ(run.status.signal, SIGILL);
    EXPECT_EQ(run.status.status, PLATFORM_STATUS_ILLEGAL_INSTRUCTION);
    // What a shell prints for it, not the low byte of the Windows status (0x1D).
    EXPECT_EQ(platform_exit_code8(run.status), 128 + SIGILL);
}

TEST(PlatformProcess, ExitCode8OfStatusesThatDoNotComeFromThisHost) {
    struct Case {
        PlatformExitStatus status;
        uint8_t code8;
    } cases[] = {
        {{false, 0, 0x1FFu}, 0xFF},
        {{false, 0, 0xC0000005u}, 0x05},
        {{true, SIGSEGV, 128u + SIGSEGV}, 128 + SIGSEGV},
        {{true, SIGILL, PLATFORM_STATUS_ILLEGAL_INSTRUCTION}, 128 + SIGILL},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(platform_exit_code8(c.status), c.code8) << c.status.status;
    }
}

TEST(PlatformProcess, KillEndsTheChildWithSigkill) {
    PlatformProcess proc;
    std::string error;
    ASSERT_TRUE(platform_process_spawn(&proc, {CHILD, "sleep", "60000"}, {}, &error)) << error;
    EXPECT_GT(proc.pid, 0);
    ASSERT_TRUE(platform_process_kill(&proc));
    PlatformExitStatus status;
    ASSERT_EQ(platform_process_wait(&proc, 20000, &status), PLATFORM_WAIT_EXITED);
    EXPECT_TRUE(status.signaled);
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_EQ(status.status, 128u + SIGKILL);
    EXPECT_EQ(platform_exit_code8(status), 137);
    // Reaped: its pid may already belong to somebody else, so nothing may be sent to it.
    EXPECT_FALSE(platform_process_kill(&proc));
    EXPECT_EQ(platform_process_wait(&proc, 0, &status), PLATFORM_WAIT_FAILED);
    platform_process_close(&proc);
}

// The runner's own handling of termination requests: each is recorded for the program to act on
// (the child ends with 128 + its number after its own tear-down), and a second one during that
// tear-down ends the child at once.
TEST(PlatformProcess, StopRequestsAreRecordedAndASecondEndsAtOnce) {
    const struct {
        PlatformStopRequest first;
        int first_number;
        bool second;  // a SIGINT during the tear-down
    } rows[] = {
        {PLATFORM_STOP_TERMINATE, SIGTERM, false},
        {PLATFORM_STOP_INTERRUPT, SIGINT, false},
        {PLATFORM_STOP_HANGUP, SIGHUP, false},
        {PLATFORM_STOP_TERMINATE, SIGTERM, true},
    };
    TestFolder dir;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first_number);
        PlatformSpawnOptions options;
        options.stdout_path = dir.join("out.txt");
        PlatformProcess proc;
        std::string error;
        ASSERT_TRUE(platform_process_spawn(&proc, {CHILD, "stop"}, options, &error)) << error;
        auto wait_line = [&](const std::string &line) {
            for (int i = 0; i < 3000; ++i) {
                if (test_read_text(options.stdout_path).find(line) != std::string::npos) return true;
                platform_sleep_ms(10);
            }
            return false;
        };
        ASSERT_TRUE(wait_line("ready\n"));
        ASSERT_TRUE(platform_process_request_stop(&proc, row.first));
        ASSERT_TRUE(wait_line("stop " + std::to_string(row.first_number) + "\n"));
        uint64_t start = platform_monotonic_ns();
        if (row.second) {
            ASSERT_TRUE(platform_process_request_stop(&proc, PLATFORM_STOP_INTERRUPT));
        }
        PlatformExitStatus status;
        ASSERT_EQ(platform_process_wait(&proc, 30000, &status), PLATFORM_WAIT_EXITED);
        platform_process_close(&proc);
        EXPECT_FALSE(status.signaled);
        EXPECT_EQ(status.status, 128u + static_cast<uint32_t>(row.second ? SIGINT : row.first_number));
        // At once: well before the 5 s tear-down would have ended.
        if (row.second) {
            EXPECT_LT(platform_monotonic_ns() - start, 4000000000u);
        }
    }
}

// A program that ends through _Exit skips the leak check a sanitizer build makes at exit;
// platform_leak_check runs it there: in the AddressSanitizer build a lost block ends the program with
// the sanitizer's report, in the others it does nothing.
TEST(PlatformProcess, LeakCheckBeforeTheProgramsOwnEndReportsALostBlock) {
    CapturedRun c = run_child_captured({"leak"});
    ASSERT_TRUE(c.run.spawned) << c.run.error;
    ASSERT_EQ(c.run.wait, PLATFORM_WAIT_EXITED);
    if (&__lsan_do_leak_check != nullptr) {
        EXPECT_TRUE(c.run.status.signaled || c.run.status.status != 0);
        EXPECT_NE(c.err.find("LeakSanitizer: detected memory leaks"), std::string::npos) << c.err;
        EXPECT_EQ(c.out, "");
    } else {
        EXPECT_FALSE(c.run.status.signaled);
        EXPECT_EQ(c.run.status.status, 0u) << c.err;
        EXPECT_EQ(c.out, "checked\n");
    }
}

// _Exit also skips ThreadSanitizer's exit step that fails a run which made reports; the code the
// program's own ends pass to _Exit does it instead, so a race in a runner fails its test.
TEST(PlatformProcess, ASanitizerReportBeforeTheProgramsOwnEndFailsItsExitCode) {
    CapturedRun c = run_child_captured({"report"});
    ASSERT_TRUE(c.run.spawned) << c.run.error;
    ASSERT_EQ(c.run.wait, PLATFORM_WAIT_EXITED);
    EXPECT_FALSE(c.run.status.signaled);
#ifdef __SANITIZE_THREAD__
    EXPECT_NE(c.err.find("WARNING: ThreadSanitizer: unlock of an unlocked mutex"), std::string::npos) << c.err;
    EXPECT_EQ(c.run.status.status, 66u) << c.err;
#else
    EXPECT_EQ(c.run.status.status, 0u) << c.err;
#endif
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TEST_TSAN 1
#endif

// The value of a sanitizer's options variable with one more option.
std::string options_with(const char *variable, const std::string &option) {
    const char *now = std::getenv(variable);
    return now != nullptr && *now != '\0' ? std::string(now) + ":" + option : option;
}

// A report the sanitizer makes while the program has a temporary file in place of its stderr (as
// GoogleTest's CaptureStderr does, for a test to read log lines, whose text it then drops) reaches
// the stream the program started with, whole: its head line and every stack. A run that asks for
// report files still gets them there (GCC's UndefinedBehaviorSanitizer writes none: its reports
// reach the stream then too).
TEST(PlatformProcess, ASanitizerReportMadeWhileStderrIsCapturedReachesTheStreamItStartedWith) {
    struct Case {
        const char *kind;
        const char *options;              // the runtime's options variable
        bool files;                       // its log_path gives report files
        std::vector<const char *> lines;  // in this order: the head line, then each stack's head and a frame
    };
    std::vector<Case> cases;
#if defined(TEST_TSAN)
    cases.push_back({"race", "TSAN_OPTIONS", true,
                     {"WARNING: ThreadSanitizer: data race", "by main thread:", "racing_store_on_main",
                      "Previous write of size 4", "racing_store_on_thread", "ThreadSanitizer: reported 1 warnings"}});
#elif defined(TEST_ASAN)
    cases.push_back({"overflow", "ASAN_OPTIONS", true,
                     {"ERROR: AddressSanitizer: heap-buffer-overflow", "WRITE of size 1", "overflowing_store",
                      "allocated by thread T0 here:", "sanitizer_report_while_captured",
                      "SUMMARY: AddressSanitizer: heap-buffer-overflow"}});
#if defined(__clang__)
    const bool undefined_files = true;
#else
    const bool undefined_files = false;
#endif
    cases.push_back({"undefined", "UBSAN_OPTIONS", undefined_files,
                     {"runtime error: signed integer overflow", "overflowing_sum"}});
#else
    GTEST_SKIP() << "no sanitizer in this build";
#endif
    // The captures' temporary files (a child that a report ends leaves its own behind) go here.
    TestFolder temp;
    ScopedEnv env;
    env.set("TEST_TMPDIR", temp.path + "/");
    // The stack of the undefined-behaviour report is printed only on request.
    env.set("UBSAN_OPTIONS", options_with("UBSAN_OPTIONS", "print_stacktrace=1"));
    auto find_in_order = [](const std::string &text, const std::vector<const char *> &lines) {
        size_t at = 0;
        for (const char *line : lines) {
            at = text.find(line, at);
            if (at == std::string::npos) return std::string(line);
        }
        return std::string();
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        CapturedRun run = run_child_captured({"captured", c.kind});
        ASSERT_TRUE(run.run.spawned) << run.run.error;
        EXPECT_TRUE(run.run.status.signaled || run.run.status.status != 0) << "the report fails the program";
        EXPECT_EQ(find_in_order(run.err, c.lines), "") << "is missing, in its place\n" << run.err;
        // Asked for files, the runtime writes the report to one named after the program's id (or,
        // writing none, to the stream again).
        TestFolder logs;
        {
            ScopedEnv file_env;
            file_env.set(c.options, options_with(c.options, "log_path=" + logs.join("report")));
            run = run_child_captured({"captured", c.kind});
        }
        ASSERT_TRUE(run.run.spawned) << run.run.error;
        std::string file;
        for (const std::string &name : test_list_folder(logs.path))
            if (name.rfind("report.", 0) == 0) file += test_read_text(logs.join(name));
        if (c.files) {
            EXPECT_EQ(find_in_order(file, c.lines), "") << "is missing from the report file, in its place\n" << file;
            EXPECT_EQ(run.err.find(c.lines[0]), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(find_in_order(run.err, c.lines), "") << "is missing with log_path asked, in its place\n" << run.err;
        }
    }
}

TEST(PlatformProcess, WaitTimesOutThenSeesTheExit) {
    // Without a pidfd the wait falls back to polling, as it does on kernels that lack them.
    for (bool keep_pidfd : {true, false}) {
        SCOPED_TRACE(keep_pidfd ? "pidfd" : "polling");
        PlatformProcess proc;
        std::string error;
        ASSERT_TRUE(platform_process_spawn(&proc, {CHILD, "sleep", "1500"}, {}, &error)) << error;
        ASSERT_GE(proc.pidfd, 0);
        if (!keep_pidfd) {
            close(proc.pidfd);
            proc.pidfd = -1;
        }
        PlatformExitStatus status;
        status.status = 99;
        EXPECT_EQ(platform_process_wait(&proc, 0, &status), PLATFORM_WAIT_TIMEOUT);
        uint64_t start = platform_monotonic_ns();
        EXPECT_EQ(platform_process_wait(&proc, 80, &status), PLATFORM_WAIT_TIMEOUT);
        uint64_t elapsed = platform_monotonic_ns() - start;
        EXPECT_GE(elapsed, 80000000u);
        EXPECT_LT(elapsed, 1000000000u);
        EXPECT_EQ(status.status, 99u);
        ASSERT_EQ(platform_process_wait(&proc, 30000, &status), PLATFORM_WAIT_EXITED);
        EXPECT_FALSE(status.signaled);
        EXPECT_EQ(status.status, 0u);
        platform_process_close(&proc);

        ASSERT_TRUE(platform_process_spawn(&proc, {CHILD, "exit", "7"}, {}, &error)) << error;
        if (!keep_pidfd) {
            close(proc.pidfd);
            proc.pidfd = -1;
        }
        ASSERT_EQ(platform_process_wait(&proc, PLATFORM_WAIT_INFINITE, &status), PLATFORM_WAIT_EXITED);
        EXPECT_EQ(status.status, 7u);
        platform_process_close(&proc);
    }
}

TEST(PlatformProcess, StandardStreamsGoToTheGivenFiles) {
    TestFolder dir;
    test_write_text(dir.join("in.txt"), std::string("line one\nline two\0end", 22));
    // Longer than anything the child writes: the redirection must truncate.
    std::string stale(1000, '#');
    test_write_text(dir.join("out.txt"), stale);
    test_write_text(dir.join("both.txt"), stale);

    PlatformSpawnOptions separate;
    separate.stdout_path = dir.join("out.txt");
    separate.stderr_path = dir.join("err.txt");
    ChildRun run = run_child({"print", "to stdout\n", "to stderr\n"}, separate);
    ASSERT_TRUE(run.spawned) << run.error;
    EXPECT_EQ(run.status.status, 0u);
    EXPECT_EQ(test_read_text(dir.join("out.txt")), "to stdout\n");
    EXPECT_EQ(test_read_text(dir.join("err.txt")), "to stderr\n");

    // Two opens of one file would each write from offset 0 and the second would overwrite.
    PlatformSpawnOptions shared;
    shared.stdout_path = dir.join("both.txt");
    shared.stderr_path = dir.join("both.txt");
    run = run_child({"print", "first\n", "second\n"}, shared);
    ASSERT_TRUE(run.spawned) << run.error;
    EXPECT_EQ(test_read_text(dir.join("both.txt")), "first\nsecond\n");

    PlatformSpawnOptions piped;
    piped.stdin_path = dir.join("in.txt");
    piped.stdout_path = dir.join("copy.txt");
    run = run_child({"cat"}, piped);
    ASSERT_TRUE(run.spawned) << run.error;
    EXPECT_EQ(run.status.status, 0u);
    EXPECT_EQ(test_read_text(dir.join("copy.txt")), test_read_text(dir.join("in.txt")));
}

TEST(PlatformProcess, WorkingFolderIsHonouredAfterTheRedirections) {
    TestFolder here;
    TestFolder there;
    char real[PATH_MAX];
    ASSERT_NE(realpath(there.path.c_str(), real), nullptr);
    char old_cwd[PATH_MAX];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(here.path.c_str()), 0);

    // A relative output path names a file in our folder, not in the child's new one.
    PlatformSpawnOptions options;
    options.cwd = there.path;
    options.stdout_path = "cwd.txt";
    ChildRun run = run_child({"cwd"}, options);
    ASSERT_EQ(chdir(old_cwd), 0);
    ASSERT_TRUE(run.spawned) << run.error;
    EXPECT_EQ(run.status.status, 0u);
    EXPECT_EQ(test_read_text(here.join("cwd.txt")), std::string(real) + "\n");
    EXPECT_EQ(test_list_folder(there.path), std::vector<std::string>{});
}

TEST(PlatformProcess, EnvironmentIsTheGivenVectorOrInherited) {
    TestFolder dir;
    ScopedEnv env;
    env.set("VEXTOR_PLATFORM_PROBE", std::string("from parent"));
    struct Case {
        std::optional<std::vector<std::string>> vector;
        const char *variable;
        std::string expected;
    } cases[] = {
        {std::nullopt, "VEXTOR_PLATFORM_PROBE", "from parent\n"},
        {std::vector<std::string>{"VEXTOR_PLATFORM_PROBE=given value", "OTHER=1"},
         "VEXTOR_PLATFORM_PROBE", "given value\n"},
        {std::vector<std::string>{"OTHER=1"}, "VEXTOR_PLATFORM_PROBE", "<unset>\n"},
        {std::vector<std::string>{}, "OTHER", "<unset>\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        PlatformSpawnOptions options;
        options.stdout_path = dir.join("env.txt");
        options.env = c.vector ? &*c.vector : nullptr;
        ChildRun run = run_child({"env", c.variable}, options);
        ASSERT_TRUE(run.spawned) << run.error;
        EXPECT_EQ(test_read_text(dir.join("env.txt")), c.expected);
    }
}

TEST(PlatformProcess, BareProgramNameIsLookedUpOnPath) {
    std::string folder = platform_path_parent(CHILD);
    std::string name = CHILD.substr(folder.size() + 1);
    ScopedEnv env;
    env.set("PATH", "/nonexistent-vextor-bin:" + folder);
    PlatformProcess proc;
    std::string error;
    ASSERT_TRUE(platform_process_spawn(&proc, {name, "exit", "5"}, {}, &error)) << error;
    PlatformExitStatus status;
    ASSERT_EQ(platform_process_wait(&proc, 30000, &status), PLATFORM_WAIT_EXITED);
    EXPECT_EQ(status.status, 5u);
    platform_process_close(&proc);
}

TEST(PlatformProcess, SpawnFailuresExplainThemselves) {
    TestFolder dir;
    test_write_text(dir.join("not-a-program"), "just text\n");
    chmod(dir.join("not-a-program").c_str(), 0644);
    // A PATH entry we may not search would turn "not found" into "permission denied".
    ScopedEnv env;
    env.set("PATH", dir.path);
    const std::string no_entry = strerror(ENOENT);
    struct Case {
        std::vector<std::string> argv;
        std::string cwd;
        std::string stdout_path;
        std::string expected_text;  // empty: any message
    } cases[] = {
        {{dir.join("missing-program")}, "", "", no_entry},
        {{"vextor-no-such-program-anywhere"}, "", "", no_entry},
        {{dir.join("not-a-program")}, "", "", strerror(EACCES)},
        {{CHILD, "exit", "0"}, dir.join("missing-folder"), "", no_entry},
        {{CHILD, "exit", "0"}, "", dir.join("missing-folder/out.txt"), no_entry},
        {{}, "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv.empty() ? "<empty argv>" : c.argv[0]);
        PlatformSpawnOptions options;
        options.cwd = c.cwd;
        options.stdout_path = c.stdout_path;
        PlatformProcess proc;
        std::string error;
        EXPECT_FALSE(platform_process_spawn(&proc, c.argv, options, &error));
        EXPECT_EQ(proc.pid, -1);
        EXPECT_EQ(proc.pidfd, -1);
        EXPECT_FALSE(error.empty());
        EXPECT_NE(error.find(c.expected_text), std::string::npos) << error;
    }
}

TEST(PlatformProcess, ChildInheritsNoneOfOurDescriptors) {
    TestFolder dir;
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", dir.path);
    PlatformNamedMutex mutex;
    ASSERT_TRUE(platform_named_mutex_open(&mutex, "Local\\QuorlinVextor.FdProbe"));
    ASSERT_EQ(platform_named_mutex_wait(&mutex, 0), PLATFORM_NAMED_MUTEX_ACQUIRED);
    PlatformProcess sleeper;
    std::string error;
    ASSERT_TRUE(platform_process_spawn(&sleeper, {CHILD, "sleep", "30000"}, {}, &error)) << error;
    ASSERT_GE(sleeper.pidfd, 0);

    // Whatever the test runner handed us without close-on-exec passes on as well; that is its
    // business. Everything this program opened must stay behind.
    std::set<int> allowed = {0, 1, 2};
    DIR *self = opendir("/proc/self/fd");
    ASSERT_NE(self, nullptr);
    while (dirent *entry = readdir(self)) {
        int fd = atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd != dirfd(self) && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            allowed.insert(fd);
        }
    }
    closedir(self);
    EXPECT_EQ(allowed.count(mutex.fd), 0u);
    EXPECT_EQ(allowed.count(sleeper.pidfd), 0u);

    PlatformSpawnOptions options;
    options.stdout_path = dir.join("fds.txt");
    ChildRun run = run_child({"fds"}, options);
    ASSERT_TRUE(run.spawned) << run.error;
    EXPECT_EQ(run.status.status, 0u);
    std::set<int> seen = parse_fds(test_read_text(dir.join("fds.txt")));
    EXPECT_TRUE(seen.count(0) && seen.count(1) && seen.count(2));
    for (int fd : seen) {
        EXPECT_EQ(allowed.count(fd), 1u) << "child inherited descriptor " << fd;
    }

    platform_process_kill(&sleeper);
    platform_process_wait(&sleeper, 20000, nullptr);
    platform_process_close(&sleeper);
    platform_named_mutex_close(&mutex);
}

TEST(PlatformProcess, GivenDescriptorsBecomeTheStreamsAndNoOtherLeaks) {
    // One end opened without close-on-exec, as some libraries do: the child must not get it, or a
    // reader of the pipe would wait for end of file for as long as the child lives.
    int out_pipe[2];
    ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    int leaky = dup(out_pipe[1]);
    ASSERT_GE(leaky, 3);
    PlatformSpawnOptions options;
    options.stdout_fd = out_pipe[1];
    options.stderr_fd = out_pipe[1];
    ChildRun run = run_child({"print", "out\n", "err\n"}, options);
    ASSERT_TRUE(run.spawned) << run.error;
    close(out_pipe[1]);
    close(leaky);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
    }
    close(out_pipe[0]);
    EXPECT_EQ(got, "out\nerr\n");

    TestFolder dir;
    int keep_open = open(dir.join("held.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(keep_open, 3);
    PlatformSpawnOptions listing;
    listing.stdout_path = dir.join("fds.txt");
    run = run_child({"fds"}, listing);
    close(keep_open);
    ASSERT_TRUE(run.spawned) << run.error;
    std::set<int> seen = parse_fds(test_read_text(dir.join("fds.txt")));
    EXPECT_EQ(seen.count(keep_open), 0u);
}

TEST(PlatformProcess, CloseLeavesARunningChildRunning) {
    PlatformProcess proc;
    std::string error;
    ASSERT_TRUE(platform_process_spawn(&proc, {CHILD, "sleep", "30000"}, {}, &error)) << error;
    pid_t pid = proc.pid;
    platform_process_close(&proc);
    EXPECT_EQ(proc.pidfd, -1);
    EXPECT_FALSE(platform_process_kill(&proc));
    platform_sleep_ms(20);
    int raw = 0;
    EXPECT_EQ(waitpid(pid, &raw, WNOHANG), 0) << "the child ended when its record was closed";
    // Tidy up by hand: the record no longer knows the child.
    kill(pid, SIGKILL);
    EXPECT_EQ(waitpid(pid, &raw, 0), pid);
}

}  // namespace
