#include "platform/platform_file.h"

#include "platform_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

mode_t mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool replace_text(const std::string &path, const std::string &text) {
    return platform_file_replace_atomic(path, text.data(), text.size());
}

TEST(PlatformFile, PathStateTellsMissingFromBroken) {
    TestFolder dir;
    test_write_text(dir.join("file"), "x");
    ASSERT_TRUE(platform_create_directories(dir.join("dir")));
    ASSERT_EQ(symlink("file", dir.join("link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.join("dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop-b", dir.join("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", dir.join("loop-b").c_str()), 0);

    struct Case {
        std::string path;
        PlatformPathState expected;
    } cases[] = {
        {"", PLATFORM_PATH_ABSENT},
        {dir.join("missing"), PLATFORM_PATH_ABSENT},
        {dir.join("missing/child"), PLATFORM_PATH_ABSENT},
        {dir.join("file/child"), PLATFORM_PATH_ABSENT},  // ENOTDIR
        {dir.join(std::string(300, 'n')), PLATFORM_PATH_ABSENT},  // ENAMETOOLONG
        {dir.join("dangling"), PLATFORM_PATH_ABSENT},
        {dir.join("file"), PLATFORM_PATH_FILE},
        {dir.join("link-to-file"), PLATFORM_PATH_FILE},
        {"/dev/null", PLATFORM_PATH_FILE},
        {dir.join("dir"), PLATFORM_PATH_DIRECTORY},
        {dir.join("dir/"), PLATFORM_PATH_DIRECTORY},
        {dir.path, PLATFORM_PATH_DIRECTORY},
        {dir.join("loop-a"), PLATFORM_PATH_ERROR},  // ELOOP
    };
    for (const Case &c : cases) {
        EXPECT_EQ(platform_path_state(c.path), c.expected) << c.path;
    }
}

TEST(PlatformFile, PathStateReportsAccessDeniedAsError) {
    TestFolder dir;
    ASSERT_TRUE(platform_create_directories(dir.join("closed")));
    test_write_text(dir.join("closed/inner"), "x");
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.join("closed").c_str(), 0), 0);
    // Root is never denied access, so as root the checks run with the effective user "nobody"
    // (the saved user id stays root, so the folder can still be cleaned up afterwards).
    bool dropped = false;
    if (geteuid() == 0) {
        ASSERT_EQ(setresuid(static_cast<uid_t>(-1), 65534, 0), 0);
        dropped = true;
    }
    PlatformPathState inner = platform_path_state(dir.join("closed/inner"));
    PlatformPathState closed = platform_path_state(dir.join("closed"));
    if (dropped) {
        ASSERT_EQ(setresuid(static_cast<uid_t>(-1), 0, 0), 0);
    }
    EXPECT_EQ(inner, PLATFORM_PATH_ERROR);
    EXPECT_EQ(closed, PLATFORM_PATH_DIRECTORY);
    chmod(dir.join("closed").c_str(), 0700);
}

TEST(PlatformFile, CreateDirectoriesMakesTheWholeChain) {
    TestFolder dir;
    std::string deep = dir.join("a/b/c/d/e/f");
    EXPECT_TRUE(platform_create_directories(deep));
    EXPECT_EQ(platform_path_state(deep), PLATFORM_PATH_DIRECTORY);
    // Already there is success too.
    EXPECT_TRUE(platform_create_directories(deep));
    EXPECT_TRUE(platform_create_directories(dir.join("a/b/")));
}

TEST(PlatformFile, CreateDirectoriesFailsWhenAFileIsInTheWay) {
    TestFolder dir;
    test_write_text(dir.join("file"), "keep");
    struct Case {
        std::string path;
    } cases[] = {{dir.join("file")}, {dir.join("file/sub")}, {dir.join("file/sub/deeper")}, {""}};
    for (const Case &c : cases) {
        EXPECT_FALSE(platform_create_directories(c.path)) << c.path;
    }
    EXPECT_EQ(test_read_text(dir.join("file")), "keep");
}

TEST(PlatformFile, PathParentTable) {
    struct Case {
        const char *path;
        const char *parent;
    } cases[] = {
        {"name.ini", "."},       {"", "."},
        {"a/b", "a"},            {"a//b", "a"},
        {"/a/b/c.ini", "/a/b"},  {"/a///b", "/a"},
        {"/a", "/"},             {"//a", "/"},
        {"/", "/"},              {"a/b/", "a/b"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(platform_path_parent(c.path), c.parent) << "path: " << c.path;
    }
}

TEST(PlatformFile, PathAbsoluteJoinsWithoutResolving) {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    std::string cwd = buf;
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"/etc/x.ini", "/etc/x.ini"},
        {"/a/../b", "/a/../b"},
        {"x.ini", cwd + "/x.ini"},
        {"../up/./x", cwd + "/../up/./x"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(platform_path_absolute(c.path), c.expected) << c.path;
    }
}

TEST(PlatformFile, ReadAllReturnsExactBytes) {
    TestFolder dir;
    std::string binary("a\0b\r\n\xff", 6);
    test_write_text(dir.join("bin"), binary);
    test_write_text(dir.join("empty"), "");
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 31 + 7);
    }
    test_write_text(dir.join("big"), big);

    struct Case {
        std::string name;
        std::string content;
    } cases[] = {{"bin", binary}, {"empty", ""}, {"big", big}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> out{1, 2, 3};
        ASSERT_TRUE(platform_file_read_all(dir.join(c.name), &out));
        EXPECT_EQ(std::string(out.begin(), out.end()), c.content);
    }

    // Reported as size 0, yet it has content: the size must not limit the read.
    std::vector<unsigned char> status;
    ASSERT_TRUE(platform_file_read_all("/proc/self/status", &status));
    EXPECT_NE(std::string(status.begin(), status.end()).find("Pid:"), std::string::npos);
}

TEST(PlatformFile, ReadAllFailsOnMissingFilesAndFolders) {
    TestFolder dir;
    std::vector<unsigned char> out;
    EXPECT_FALSE(platform_file_read_all(dir.join("missing"), &out));
    EXPECT_FALSE(platform_file_read_all(dir.path, &out));
}

TEST(PlatformFile, ReplaceAtomicCreatesWithUmaskedDefaultMode) {
    struct Case {
        mode_t mask;
        mode_t expected;
    } cases[] = {{022, 0644}, {077, 0600}, {0, 0644}, {027, 0640}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.mask);
        TestFolder dir;
        mode_t old_mask = umask(c.mask);
        bool ok = replace_text(dir.join("new.ini"), "[a]\nb=1\n");
        umask(old_mask);
        ASSERT_TRUE(ok);
        EXPECT_EQ(test_read_text(dir.join("new.ini")), "[a]\nb=1\n");
        EXPECT_EQ(mode_of(dir.join("new.ini")), c.expected);
        EXPECT_EQ(test_list_folder(dir.path), std::vector<std::string>{"new.ini"});
    }
}

TEST(PlatformFile, ReplaceAtomicKeepsContentModeAndLeavesNoTemporary) {
    std::string big(3 * 1024 * 1024 + 17, 'q');
    struct Case {
        mode_t mode;
        std::string content;
    } cases[] = {{0600, "new"}, {0755, "new"}, {0640, big}, {0604, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        TestFolder dir;
        std::string path = dir.join("player.ini");
        test_write_text(path, "old content that is longer than the new one");
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        ASSERT_TRUE(replace_text(path, c.content));
        EXPECT_EQ(test_read_text(path), c.content);
        EXPECT_EQ(mode_of(path), c.mode);
        EXPECT_EQ(test_list_folder(dir.path), std::vector<std::string>{"player.ini"});
    }
}

TEST(PlatformFile, ReplaceAtomicWorksForABareNameInTheWorkingFolder) {
    TestFolder dir;
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    bool ok = replace_text("bare.ini", "x=1\n");
    ASSERT_EQ(chdir(old_cwd), 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(test_read_text(dir.join("bare.ini")), "x=1\n");
    EXPECT_EQ(test_list_folder(dir.path), std::vector<std::string>{"bare.ini"});
}

TEST(PlatformFile, ReplaceAtomicFailureLeavesTheTargetAlone) {
    TestFolder dir;
    // A folder cannot be renamed over, so everything up to the rename succeeds first.
    ASSERT_TRUE(platform_create_directories(dir.join("target")));
    test_write_text(dir.join("target/inside"), "keep");
    EXPECT_FALSE(replace_text(dir.join("target"), "data"));
    EXPECT_EQ(platform_path_state(dir.join("target")), PLATFORM_PATH_DIRECTORY);
    EXPECT_EQ(test_read_text(dir.join("target/inside")), "keep");
    EXPECT_EQ(test_list_folder(dir.path), std::vector<std::string>{"target"});

    EXPECT_FALSE(replace_text(dir.join("missing/x.ini"), "data"));
    EXPECT_EQ(test_list_folder(dir.path), std::vector<std::string>{"target"});
}

TEST(PlatformFile, ReplaceAtomicWriteFailureKeepsTheOldFile) {
    TestFolder dir;
    std::string path = dir.join("player.ini");
    test_write_text(path, "old");
    // A file size limit makes the write itself fail part way, as a full disk would.
    struct rlimit old_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 4096;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string big(64 * 1024, 'z');
    bool ok = replace_text(path, big);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(ok);
    EXPECT_EQ(test_read_text(path), "old");
    EXPECT_EQ(test_list_folder(dir.path), std::vector<std::string>{"player.ini"});
}

// Writes killed mid-way leave hidden temporaries; the next replace of the same file removes those
// that are old and that no running write holds locked, and nothing else.
TEST(PlatformFile, ReplaceAtomicRemovesStaleTemporariesOfTheSameFile) {
    TestFolder dir;
    const std::string path = dir.join("player.ini");
    test_write_text(path, "old");
    auto age = [](const std::string &p, time_t seconds) {
        struct timespec times[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
    };
    const std::vector<std::string> stale = {".player.ini.abcdefgh", ".player.ini.22334455"};
    const std::vector<std::string> kept = {
        ".player.ini.zyxwvuts",      // young: its save may still be running
        ".player.ini.lockedxx",      // old, but a running save holds it
        ".player.ini.ABCDEFGH",      // not a name this layer makes
        ".player.ini.abcdefg",       // too short
        ".player.ini.bak.abcdefgh",  // another file's temporary
        ".other.ini.abcdefgh",
        "player.ini.abcdefgh",
    };
    for (const std::string &n : stale) test_write_text(dir.join(n), "half");
    for (const std::string &n : kept) test_write_text(dir.join(n), "half");
    for (const std::string &n : stale) age(dir.join(n), PLATFORM_STALE_TEMPORARY_SECONDS + 60);
    for (const std::string &n : kept)
        if (n != ".player.ini.zyxwvuts") age(dir.join(n), 3600);
    int held = open(dir.join(".player.ini.lockedxx").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    ASSERT_TRUE(replace_text(path, "new"));
    close(held);

    EXPECT_EQ(test_read_text(path), "new");
    std::vector<std::string> want = kept;
    want.push_back("player.ini");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(test_list_folder(dir.path), want);
}

TEST(PlatformFile, TempFileCreateMakesDistinctEmptyFiles) {
    TestFolder dir;
    std::vector<std::string> made;
    for (int i = 0; i < 20; ++i) {
        std::string path;
        ASSERT_TRUE(platform_temp_file_create(dir.path, "vxt", &path));
        EXPECT_EQ(platform_path_parent(path), dir.path);
        EXPECT_EQ(path.compare(0, dir.path.size() + 4, dir.path + "/vxt"), 0) << path;
        EXPECT_EQ(platform_path_state(path), PLATFORM_PATH_FILE);
        EXPECT_EQ(test_read_text(path), "");
        made.push_back(path.substr(dir.path.size() + 1));
    }
    std::sort(made.begin(), made.end());
    EXPECT_EQ(test_list_folder(dir.path), made);

    std::string path;
    EXPECT_FALSE(platform_temp_file_create(dir.join("missing"), "vxt", &path));
}

TEST(PlatformFile, MoveReplaceOverwritesTheDestination) {
    TestFolder dir;
    test_write_text(dir.join("from"), "fresh");
    test_write_text(dir.join("to"), "stale");
    ASSERT_TRUE(platform_file_move_replace(dir.join("from"), dir.join("to")));
    EXPECT_EQ(test_read_text(dir.join("to")), "fresh");
    EXPECT_EQ(test_list_folder(dir.path), std::vector<std::string>{"to"});

    EXPECT_FALSE(platform_file_move_replace(dir.join("from"), dir.join("to")));
    EXPECT_EQ(test_read_text(dir.join("to")), "fresh");
}

TEST(PlatformFile, RemoveDeletesFilesOnly) {
    TestFolder dir;
    test_write_text(dir.join("file"), "x");
    ASSERT_TRUE(platform_create_directories(dir.join("dir")));
    EXPECT_TRUE(platform_file_remove(dir.join("file")));
    EXPECT_EQ(platform_path_state(dir.join("file")), PLATFORM_PATH_ABSENT);
    EXPECT_FALSE(platform_file_remove(dir.join("file")));
    EXPECT_FALSE(platform_file_remove(dir.join("dir")));
    EXPECT_EQ(platform_path_state(dir.join("dir")), PLATFORM_PATH_DIRECTORY);
}

}  // namespace
