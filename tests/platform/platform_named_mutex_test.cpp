/*
 * Exercises the named mutex through open, wait, release and close, first between two handles in
 * one process and then against a helper process. The fixture points XDG_RUNTIME_DIR at a test
 * folder and start_holder hands the same folder to the helper, so both sides meet on one lock
 * file. The cross-process tests let the helper take the lock first, show with a short wait that it
 * is taken, and then wait long enough to see it freed by release or by death. A mutex has to be
 * opened before a wait on it can succeed.
 */
#include "platform/platform_named_mutex.h"

#include "platform/platform_event.h"
#include "platform/platform_file.h"
#include "platform/platform_process.h"
#include "platform/platform_thread.h"
#include "platform_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const char *const MUTEX_NAME = "Local\\QuorlinVextor.PlayerIniUpgrade";

// Every test gets its own runtime folder, so parallel tests never share a lock file.
struct PlatformNamedMutexTest : testing::Test {
    // Declared before env, so it is destroyed after it: the folder object outlives the one that
    // holds the variable naming it.
    TestFolder dir;
    ScopedEnv env;
    void SetUp() override { env.set("XDG_RUNTIME_DIR", dir.path); }
};

struct Holder {
    PlatformProcess proc;
    // The path of the helper's output file, not the output itself.
    std::string out;
};

// Starts the helper holding the mutex for hold_ms and returns once it reports holding it.
void start_holder(const TestFolder &dir, uint32_t hold_ms, Holder *holder) {
    // The ASSERT macros below need a function that returns void, which is why the result goes out
    // through the pointer.
    holder->out = dir.join("holder.out");
    // This is the child's whole environment, not an addition to ours. The options keep only a
    // pointer to the vector, so it must live until the spawn has returned.
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path};
    PlatformSpawnOptions options;
    options.stdout_path = holder->out;
    options.env = &env;
    std::string error;
    ASSERT_TRUE(platform_process_spawn(
        &holder->proc, {PLATFORM_TEST_CHILD, "hold", MUTEX_NAME, std::to_string(hold_ms)}, options,
        &error))
        << error;
    // A successful spawn does not mean the lock is held yet. Without this wait the test could take
    // the mutex before the helper does.
    ASSERT_TRUE(test_wait_for_text(holder->out, "locked\n", 20000));
}

TEST_F(PlatformNamedMutexTest, NameMapsToALockFileInTheRuntimeFolder) {
    struct Case {
        const char *name;
        std::string file;
    } cases[] = {
        {"Local\\QuorlinVextor.PlayerIniUpgrade", "QuorlinVextor.PlayerIniUpgrade.lock"},
        {"Global\\QuorlinVextor.Launcher", "QuorlinVextor.Launcher.lock"},
        {"QuorlinVextor.Plain", "QuorlinVextor.Plain.lock"},
        {"Local\\a/b\\c", "a_b_c.lock"},
        // Only one prefix is taken off, and only at the start.
        {"Local\\Global\\x", "Global_x.lock"},
        {"x\\Local\\y", "x_Local_y.lock"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(platform_named_mutex_file(c.name), dir.join(c.file)) << c.name;
    }
}

TEST_F(PlatformNamedMutexTest, LockFileIsPrivateCloseOnExecAndNeverRemoved) {
    // With no mask the 0600 checked below must come from the open itself. Under a mask of 077 even
    // a file created with 0666 would end up as 0600 and pass.
    mode_t old_mask = umask(0);
    PlatformNamedMutex mutex;
    bool opened = platform_named_mutex_open(&mutex, MUTEX_NAME);
    // Put back before the ASSERT, which may leave the test, so the process never carries on with
    // an empty mask.
    umask(old_mask);
    ASSERT_TRUE(opened);
    std::string file = dir.join("QuorlinVextor.PlayerIniUpgrade.lock");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(fcntl(mutex.fd, F_GETFD) & FD_CLOEXEC, 0);

    EXPECT_EQ(platform_named_mutex_wait(&mutex, 0), PLATFORM_NAMED_MUTEX_ACQUIRED);
    EXPECT_TRUE(mutex.held);
    platform_named_mutex_release(&mutex);
    EXPECT_FALSE(mutex.held);
    platform_named_mutex_close(&mutex);
    EXPECT_EQ(mutex.fd, -1);
    // The file must outlive the close. If it were deleted, one process could hold a lock on the
    // removed file while another locks a new one of the same name.
    EXPECT_EQ(platform_path_state(file), PLATFORM_PATH_FILE);

    // Reopening finds the same file rather than needing a fresh one.
    ASSERT_TRUE(platform_named_mutex_open(&mutex, MUTEX_NAME));
    EXPECT_EQ(platform_named_mutex_wait(&mutex, 0), PLATFORM_NAMED_MUTEX_ACQUIRED);
    // Closed while still held, with no release first.
    platform_named_mutex_close(&mutex);
    EXPECT_EQ(test_list_folder(dir.path), std::vector<std::string>{"QuorlinVextor.PlayerIniUpgrade.lock"});
}

TEST_F(PlatformNamedMutexTest, TwoOpensExcludeEachOtherAndTimeOut) {
    // Each open has an open file of its own, so the two handles compete like strangers although
    // they share a process.
    PlatformNamedMutex first, second;
    ASSERT_TRUE(platform_named_mutex_open(&first, MUTEX_NAME));
    ASSERT_TRUE(platform_named_mutex_open(&second, MUTEX_NAME));
    ASSERT_EQ(platform_named_mutex_wait(&first, 0), PLATFORM_NAMED_MUTEX_ACQUIRED);

    EXPECT_EQ(platform_named_mutex_wait(&second, 0), PLATFORM_NAMED_MUTEX_TIMEOUT);
    uint64_t start = platform_monotonic_ns();
    EXPECT_EQ(platform_named_mutex_wait(&second, 80), PLATFORM_NAMED_MUTEX_TIMEOUT);
    uint64_t elapsed = platform_monotonic_ns() - start;
    // 80 ms is 80,000,000 ns: the wait may not give up early. The upper bound of 3 s leaves room
    // for a busy machine.
    EXPECT_GE(elapsed, 80000000u);
    EXPECT_LT(elapsed, 3000000000u);
    EXPECT_FALSE(second.held);

    // Closing the holder releases it as well.
    platform_named_mutex_close(&first);
    EXPECT_EQ(platform_named_mutex_wait(&second, 0), PLATFORM_NAMED_MUTEX_ACQUIRED);
    platform_named_mutex_close(&second);
}

TEST_F(PlatformNamedMutexTest, WaiterGetsTheLockWhenItIsReleasedDuringTheWait) {
    PlatformNamedMutex first, second;
    ASSERT_TRUE(platform_named_mutex_open(&first, MUTEX_NAME));
    ASSERT_TRUE(platform_named_mutex_open(&second, MUTEX_NAME));
    // The same release has to wake both a bounded wait and an endless one.
    for (uint32_t timeout : {20000u, PLATFORM_WAIT_INFINITE}) {
        SCOPED_TRACE(timeout);
        ASSERT_EQ(platform_named_mutex_wait(&first, 0), PLATFORM_NAMED_MUTEX_ACQUIRED);
        // Taken before the thread starts, so its 60 ms sleep lies wholly inside the measured time
        // and the lower bound below holds.
        uint64_t start = platform_monotonic_ns();
        std::thread releaser([&] {
            platform_sleep_ms(60);
            platform_named_mutex_release(&first);
        });
        EXPECT_EQ(platform_named_mutex_wait(&second, timeout), PLATFORM_NAMED_MUTEX_ACQUIRED);
        uint64_t elapsed = platform_monotonic_ns() - start;
        // The thread works on first by reference, and the next round waits on first again, so it
        // must be finished by then.
        releaser.join();
        EXPECT_GE(elapsed, 60000000u);
        EXPECT_LT(elapsed, 10000000000u);
        // Without this the next round's zero wait on first would time out.
        platform_named_mutex_release(&second);
    }
    platform_named_mutex_close(&first);
    platform_named_mutex_close(&second);
}

TEST_F(PlatformNamedMutexTest, ExcludesAnotherProcessUntilItReleases) {
    Holder holder;
    start_holder(dir, 400, &holder);
    PlatformNamedMutex mutex;
    ASSERT_TRUE(platform_named_mutex_open(&mutex, MUTEX_NAME));
    // 50 ms falls well inside the helper's 400 ms hold, while the 20 s of the next wait reach far
    // past it.
    EXPECT_EQ(platform_named_mutex_wait(&mutex, 50), PLATFORM_NAMED_MUTEX_TIMEOUT);
    EXPECT_EQ(platform_named_mutex_wait(&mutex, 20000), PLATFORM_NAMED_MUTEX_ACQUIRED);

    PlatformExitStatus status;
    ASSERT_EQ(platform_process_wait(&holder.proc, 20000, &status), PLATFORM_WAIT_EXITED);
    EXPECT_FALSE(status.signaled);
    EXPECT_EQ(status.status, 0u);
    platform_process_close(&holder.proc);
    platform_named_mutex_close(&mutex);
}

TEST_F(PlatformNamedMutexTest, AHolderKilledMidHoldLeavesTheLockFree) {
    Holder holder;
    // The hold of 60 s is longer than the 20 s wait below, so only the kill can explain getting
    // the lock.
    start_holder(dir, 60000, &holder);
    PlatformNamedMutex mutex;
    ASSERT_TRUE(platform_named_mutex_open(&mutex, MUTEX_NAME));
    EXPECT_EQ(platform_named_mutex_wait(&mutex, 50), PLATFORM_NAMED_MUTEX_TIMEOUT);

    ASSERT_TRUE(platform_process_kill(&holder.proc));
    // Comes before the helper is reaped: the kernel closes a dead process's descriptors, and the
    // lock with them, without waiting for its parent.
    EXPECT_EQ(platform_named_mutex_wait(&mutex, 20000), PLATFORM_NAMED_MUTEX_ACQUIRED);
    PlatformExitStatus status;
    ASSERT_EQ(platform_process_wait(&holder.proc, 20000, &status), PLATFORM_WAIT_EXITED);
    EXPECT_TRUE(status.signaled);
    EXPECT_EQ(status.signal, SIGKILL);
    platform_process_close(&holder.proc);
    platform_named_mutex_close(&mutex);
    EXPECT_EQ(platform_path_state(platform_named_mutex_file(MUTEX_NAME)), PLATFORM_PATH_FILE);
}

TEST_F(PlatformNamedMutexTest, AChildOutlivingAHolderThatDiedDoesNotKeepTheLock) {
    // The lock belongs to the open file, so a child that inherited the descriptor would go on
    // holding it once we are gone.
    PlatformNamedMutex mutex;
    ASSERT_TRUE(platform_named_mutex_open(&mutex, MUTEX_NAME));
    ASSERT_EQ(platform_named_mutex_wait(&mutex, 0), PLATFORM_NAMED_MUTEX_ACQUIRED);
    PlatformProcess child;
    std::string error;
    // Spawned while the lock is held, since only then is there a locked descriptor to inherit. It
    // sleeps for 30 s, to be alive still when the lock is tried again.
    ASSERT_TRUE(platform_process_spawn(&child, {PLATFORM_TEST_CHILD, "sleep", "30000"},
                                       PlatformSpawnOptions{}, &error))
        << error;
    // Gone the way a crash goes: the descriptor closes without an unlock.
    close(mutex.fd);
    // Forgets the closed descriptor's number, which the kernel may hand out again at the next
    // open.
    mutex = PlatformNamedMutex{};

    PlatformNamedMutex again;
    ASSERT_TRUE(platform_named_mutex_open(&again, MUTEX_NAME));
    // A zero wait, so the lock has to be free already and not just become free later.
    EXPECT_EQ(platform_named_mutex_wait(&again, 0), PLATFORM_NAMED_MUTEX_ACQUIRED);
    platform_named_mutex_close(&again);

    EXPECT_TRUE(platform_process_kill(&child));
    PlatformExitStatus status;
    EXPECT_EQ(platform_process_wait(&child, 20000, &status), PLATFORM_WAIT_EXITED);
    platform_process_close(&child);
}

TEST_F(PlatformNamedMutexTest, FailsWithoutAUsableFolder) {
    env.set("XDG_RUNTIME_DIR", dir.join("missing"));
    PlatformNamedMutex mutex;
    EXPECT_FALSE(platform_named_mutex_open(&mutex, MUTEX_NAME));
    EXPECT_EQ(mutex.fd, -1);
    // A mutex that never opened reports FAILED, not TIMEOUT, so a caller can tell a broken setup
    // from a busy lock.
    EXPECT_EQ(platform_named_mutex_wait(&mutex, 0), PLATFORM_NAMED_MUTEX_FAILED);
    platform_named_mutex_close(&mutex);
}

}  // namespace
