/*
 * Checks the file layer against a real file system: path queries, folder creation, whole-file
 * reads, atomic replacement, temporary files, moves and removal. Each test that touches files
 * works in its own TestFolder, and many end by listing that folder, so a leftover temporary or a
 * lost file fails the test. The largest group covers replace_text, from plain files through
 * symlinks to devices and FIFOs. Some tests change state of the whole process, such as the umask,
 * working folder, user id or file size limit, and put it back before they check results.
 */
#include "platform/platform_file.h"

#include "platform_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Follows links and keeps the permission bits together with setuid, setgid and sticky. When stat
// fails the zeroed struct makes the result 0, besides the recorded failure.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Passes the length explicitly, so empty text and text with NUL bytes reach the replace unchanged.
bool replace_text(const std::string &path, const std::string &text) {
    return platform_file_replace_atomic(path, text.data(), text.size());
}

TEST(PlatformFile, PathStateTellsMissingFromBroken) {
    TestFolder dir;
    test_write_text(dir.join("file"), "x");
    ASSERT_TRUE(platform_create_directories(dir.join("dir")));
    // A relative link text is resolved from the folder that holds the link, so "file" here means
    // the one in the scratch folder, whatever the working folder is.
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
    // The unprivileged user needs search permission on the scratch folder itself; without it the
    // query for "closed" would be denied as well, and the test could not tell the two cases apart.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.join("closed").c_str(), 0), 0);
    // Root is never denied access, so as root the checks run with the effective user "nobody"
    // (the saved user id stays root, so the folder can still be cleaned up afterwards).
    bool dropped = false;
    if (geteuid() == 0) {
        // An argument of -1 leaves the real user id alone, and the saved id of 0 is what lets the
        // process take root back below.
        ASSERT_EQ(setresuid(static_cast<uid_t>(-1), 65534, 0), 0);
        dropped = true;
    }
    PlatformPathState inner = platform_path_state(dir.join("closed/inner"));
    PlatformPathState closed = platform_path_state(dir.join("closed"));
    if (dropped) {
        // Root is restored before the expectations, so a mismatch cannot leave the remaining tests
        // running unprivileged.
        ASSERT_EQ(setresuid(static_cast<uid_t>(-1), 0, 0), 0);
    }
    EXPECT_EQ(inner, PLATFORM_PATH_ERROR);
    // Querying a folder needs search permission on its parent only, so mode 0 on "closed" hides
    // its contents but not the fact that it is a folder.
    EXPECT_EQ(closed, PLATFORM_PATH_DIRECTORY);
    // Gives the owner access again, without which a user other than root could not delete the file
    // inside.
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

// The last separator splits the path, and repeated separators before the name are dropped:
// "/a///b" gives "/a". A trailing separator counts as one before an empty name, so "a/b/" gives
// "a/b". With no separator the parent is ".", and the root is its own parent.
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

// Dots stay in the result because removing "a/.." as text can name a different file when "a" is a
// symlink. An absolute path comes back untouched, and a relative one gets the working folder and a
// slash in front.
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
    // The explicit length of 6 keeps the bytes after the embedded NUL, which the constructor
    // without a length would cut off.
    std::string binary("a\0b\r\n\xff", 6);
    test_write_text(dir.join("bin"), binary);
    test_write_text(dir.join("empty"), "");
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // The bytes run 7, 38, 69 and so on, repeating only every 256, so most misplaced or
        // missing pieces change the content.
        big[i] = static_cast<char>(i * 31 + 7);
    }
    test_write_text(dir.join("big"), big);

    struct Case {
        std::string name;
        std::string content;
    } cases[] = {{"bin", binary}, {"empty", ""}, {"big", big}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts non-empty so that a read which appends to the vector, or leaves it alone for an
        // empty file, is caught.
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

// A new file gets 0644 with the umask bits removed: mask 027 gives 0640, and mask 0 still gives
// 0644, not 0666.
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
        // The umask belongs to the whole process, so it is restored before an assertion can leave
        // the test.
        umask(old_mask);
        ASSERT_TRUE(ok);
        EXPECT_EQ(test_read_text(dir.join("new.ini")), "[a]\nb=1\n");
        EXPECT_EQ(mode_of(dir.join("new.ini")), c.expected);
        EXPECT_EQ(test_list_folder(dir.path), std::vector<std::string>{"new.ini"});
    }
}

// The old text is longer than "new", so overwriting in place without truncating would leave a
// visible tail. The big content is 3 MiB plus 17 bytes, which makes the last piece of a block-wise
// write a partial one. Modes such as 0755 and 0604 differ from the default for new files, so they
// must come from the old file.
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
    // The working folder is put back before the result is asserted, because a failed assertion
    // returns at once and later tests would run in the scratch folder.
    ASSERT_EQ(chdir(old_cwd), 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(test_read_text(dir.join("bare.ini")), "x=1\n");
    EXPECT_EQ(test_list_folder(dir.path), std::vector<std::string>{"bare.ini"});
}

TEST(PlatformFile, ReplaceAtomicFailureLeavesTheTargetAlone) {
    TestFolder dir;
    // A folder is never replaced, whatever the bytes.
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
    // Only the soft limit drops; the hard limit stays, so the old value can be restored without
    // privileges.
    small.rlim_cur = 4096;
    // Going over the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored, the write reports an error instead.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // At 64 KiB against a limit of 4096 bytes, the write can start but cannot finish.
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
    // Sets the access and modification times back by the given number of seconds, which makes a
    // file just written look abandoned.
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
    // The young file keeps its fresh time. The others are aged well back, so what spares them is
    // their name or the lock and not their age.
    for (const std::string &n : kept)
        if (n != ".player.ini.zyxwvuts") age(dir.join(n), 3600);
    // An flock lock belongs to the open file description, so this separate open conflicts with one
    // made by the code under test even within the same process.
    int held = open(dir.join(".player.ini.lockedxx").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    ASSERT_TRUE(replace_text(path, "new"));
    // The lock must outlast the replace, since closing the descriptor releases it and the file
    // would then count as stale.
    close(held);

    EXPECT_EQ(test_read_text(path), "new");
    std::vector<std::string> want = kept;
    want.push_back("player.ini");
    // The listing is compared as an ordered vector, so the expected names have to be sorted too.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(test_list_folder(dir.path), want);
}

// readlink does not end its result with a NUL, so the string is built from the returned length. A
// path that is no link gives "(no link)", which makes a replaced link readable in the failure
// message.
std::string link_text(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("(no link)") : std::string(buf, static_cast<size_t>(n));
}

// Uses lstat so that a link reports S_IFLNK instead of the type of its target; 0 means that
// nothing could be examined at that path.
mode_t type_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

void make_old(const std::string &path) {
    test_write_text(path, "half");
    struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A player's player.ini linked elsewhere stays linked: the file at the end of the links gets the
// bytes, its temporary lives and is swept beside it, and no link is replaced by a file.
TEST(PlatformFile, ReplaceAtomicThroughSymlinksReplacesTheFileTheyName) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> links;  // name -> link text ("@" = the folder)
        std::string final_file;                                  // where the bytes must land
        bool final_exists;
    } cases[] = {
        {"a link to a file", {{"player.ini", "real/final.ini"}}, "real/final.ini", true},
        {"a chain of two, each relative to its own folder",
         {{"player.ini", "links/mid.ini"}, {"links/mid.ini", "../real/final.ini"}}, "real/final.ini", true},
        {"an absolute link", {{"player.ini", "@/real/final.ini"}}, "real/final.ini", true},
        {"a dangling link into a folder that exists", {{"player.ini", "real/final.ini"}}, "real/final.ini", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestFolder dir;
        ASSERT_TRUE(platform_create_directories(dir.join("real")));
        ASSERT_TRUE(platform_create_directories(dir.join("links")));
        std::vector<std::pair<std::string, std::string>> links;
        for (const auto &l : c.links) {
            // A leading "@" becomes the scratch folder, whose path is known only at run time:
            // "@/real/final.ini" turns into that path followed by "/real/final.ini".
            std::string text = l.second[0] == '@' ? dir.path + l.second.substr(1) : l.second;
            ASSERT_EQ(symlink(text.c_str(), dir.join(l.first).c_str()), 0) << l.first;
            links.emplace_back(l.first, text);
        }
        const std::string final_path = dir.join(c.final_file);
        if (c.final_exists) {
            test_write_text(final_path, "old content");
            ASSERT_EQ(chmod(final_path.c_str(), 0600), 0);
        }
        // Named after the final file and placed beside it, so the later listing of "real" proves
        // that the sweep followed the links and did not look next to player.ini.
        make_old(dir.join("real/.final.ini.abcdefgh"));

        ASSERT_TRUE(replace_text(dir.join("player.ini"), "[pad]\nrumble=1\n"));

        for (const auto &l : links) {
            EXPECT_EQ(type_of(dir.join(l.first)), static_cast<mode_t>(S_IFLNK)) << l.first;
            EXPECT_EQ(link_text(dir.join(l.first)), l.second) << l.first;
        }
        EXPECT_EQ(type_of(final_path), static_cast<mode_t>(S_IFREG));
        EXPECT_EQ(test_read_text(final_path), "[pad]\nrumble=1\n");
        EXPECT_EQ(test_read_text(dir.join("player.ini")), "[pad]\nrumble=1\n");
        if (c.final_exists) {
            EXPECT_EQ(mode_of(final_path), 0600u);
        }
        EXPECT_EQ(test_list_folder(dir.join("real")), std::vector<std::string>{"final.ini"});
        std::vector<std::string> top = {"links", "player.ini", "real"};
        EXPECT_EQ(test_list_folder(dir.path), top);

        // The sweep a reader runs before it loads the file looks where the temporaries are made.
        make_old(dir.join("real/.final.ini.22334455"));
        // Called with the link's path, yet the file to remove lies in "real" under the final
        // file's name.
        platform_file_remove_stale_temporaries(dir.join("player.ini"));
        EXPECT_EQ(test_list_folder(dir.join("real")), std::vector<std::string>{"final.ini"});
    }
}

// Links that end nowhere writable fail and leave every link and folder as it was.
TEST(PlatformFile, ReplaceAtomicThroughSymlinksFailsWhereTheyEndInNoFile) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> links;
        int error;
    } cases[] = {
        {"a dangling link into a missing folder", {{"out.bin", "missing/out.bin"}}, ENOENT},
        {"a link to a folder", {{"out.bin", "folder"}}, EISDIR},
        {"a link to a name ending in a separator", {{"out.bin", "gone/"}}, EISDIR},
        {"a loop", {{"out.bin", "other"}, {"other", "out.bin"}}, ELOOP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestFolder dir;
        ASSERT_TRUE(platform_create_directories(dir.join("folder")));
        std::vector<std::string> want = {"folder"};
        for (const auto &l : c.links) {
            ASSERT_EQ(symlink(l.second.c_str(), dir.join(l.first).c_str()), 0) << l.first;
            want.push_back(l.first);
        }
        std::sort(want.begin(), want.end());
        // Cleared first so that a value left by the setup calls cannot pass for the expected
        // error.
        errno = 0;
        EXPECT_FALSE(replace_text(dir.join("out.bin"), "bytes"));
        EXPECT_EQ(errno, c.error);
        // Compares each link's text and not just its presence, so a link that was removed and made
        // again with another target also fails.
        for (const auto &l : c.links) EXPECT_EQ(link_text(dir.join(l.first)), l.second) << l.first;
        EXPECT_EQ(test_list_folder(dir.path), want);
        EXPECT_EQ(test_list_folder(dir.join("folder")), std::vector<std::string>{});
    }
}

// "-o /dev/null" and its kin: a character device is written through and stays a device, also when
// reached through a link. The device is a copy of /dev/null made in the scratch folder (the real one
// is never a test's target), which needs the right to make devices.
TEST(PlatformFile, ReplaceAtomicWritesThroughACharacterDevice) {
    TestFolder dir;
    const std::string device = dir.join("null");
    // Making a device node usually takes root, so being refused skips the test instead of failing
    // it.
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device here: " << std::strerror(errno);
    }
    ASSERT_EQ(symlink("null", dir.join("lifted.cpp").c_str()), 0);
    for (const std::string &name : {std::string("null"), std::string("lifted.cpp")}) {
        SCOPED_TRACE(name);
        std::string big(300 * 1024, 'c');
        ASSERT_TRUE(replace_text(dir.join(name), big));
        struct stat st {};
        ASSERT_EQ(lstat(device.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        // The type alone would not reveal a device swapped for another one, so the device number
        // is compared too.
        EXPECT_EQ(st.st_rdev, makedev(1, 3));
        EXPECT_EQ(link_text(dir.join("lifted.cpp")), "null");
        EXPECT_EQ(test_list_folder(dir.path), (std::vector<std::string>{"lifted.cpp", "null"}));
    }
}

// A FIFO with a reader gets every byte through it, more than a pipe holds at once; one without a
// reader fails at once instead of holding the writer. Either way it stays a FIFO.
TEST(PlatformFile, ReplaceAtomicWritesThroughAFifo) {
    TestFolder dir;
    const std::string fifo = dir.join("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    errno = 0;
    EXPECT_FALSE(replace_text(fifo, "nobody reads this"));
    // ENXIO is what a non-blocking open for writing gives on a FIFO that nobody has open for
    // reading; a blocking open would hang here.
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(type_of(fifo), static_cast<mode_t>(S_IFIFO));
    EXPECT_EQ(test_list_folder(dir.path), std::vector<std::string>{"pipe"});

    // Read and write: the open neither waits for a writer nor sees the end when the writer closes.
    int reader = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // One MiB plus 7 bytes is far above the usual pipe capacity of 64 KiB on Linux, so the write
    // can finish only while the drain thread keeps reading.
    std::string sent(1024 * 1024 + 7, '\0');
    // A period of 23 does not divide the power-of-two sizes in which pipes move data, so a
    // dropped, repeated or swapped chunk changes the text.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
    std::string got;
    // The reading needs its own thread because replace_text does not return until the bytes are
    // taken. The main thread looks at the received text only after the join.
    std::thread drain([&] {
        char chunk[65536];
        while (got.size() < sent.size()) {
            struct pollfd p = {reader, POLLIN, 0};
            // Only a guard for a write that never comes: the bytes arrive as fast as the writer runs.
            if (poll(&p, 1, 30000) <= 0) return;
            ssize_t n = read(reader, chunk, sizeof chunk);
            if (n <= 0) return;
            got.append(chunk, static_cast<size_t>(n));
        }
    });
    bool ok = replace_text(fifo, sent);
    drain.join();
    close(reader);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes came through";
    EXPECT_EQ(type_of(fifo), static_cast<mode_t>(S_IFIFO));
    EXPECT_EQ(test_list_folder(dir.path), std::vector<std::string>{"pipe"});

    // A reader that leaves after the first bytes: the write fails, and the process lives on.
    reader = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Takes at most 16 bytes and then closes the only read end, which makes the writer's remaining
    // output fail with EPIPE.
    std::thread leave([&] {
        struct pollfd p = {reader, POLLIN, 0};
        char chunk[16];
        if (poll(&p, 1, 30000) > 0) (void)read(reader, chunk, sizeof chunk);
        close(reader);
    });
    errno = 0;
    ok = replace_text(fifo, sent);
    // Saved at once, because the join that follows may change errno.
    int error = errno;
    leave.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, EPIPE);
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    // A write to a pipe without readers also raises SIGPIPE. If it were merely blocked during the
    // write, it would stay pending and strike once unblocked, so none may be left.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE left for later";
    EXPECT_EQ(type_of(fifo), static_cast<mode_t>(S_IFIFO));
}

TEST(PlatformFile, TempFileCreateMakesDistinctEmptyFiles) {
    TestFolder dir;
    std::vector<std::string> made;
    for (int i = 0; i < 20; ++i) {
        std::string path;
        ASSERT_TRUE(platform_temp_file_create(dir.path, "vxt", &path));
        EXPECT_EQ(platform_path_parent(path), dir.path);
        // The prefix is four characters longer than the folder path: a slash and the three letters
        // of "vxt".
        EXPECT_EQ(path.compare(0, dir.path.size() + 4, dir.path + "/vxt"), 0) << path;
        EXPECT_EQ(platform_path_state(path), PLATFORM_PATH_FILE);
        EXPECT_EQ(test_read_text(path), "");
        // Drops the folder and the slash, leaving the bare name that the listing is compared with.
        // A name handed out twice would make the two lists differ.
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

    // The first move consumed the source, so this one has nothing to move and must fail without
    // touching the destination.
    EXPECT_FALSE(platform_file_move_replace(dir.join("from"), dir.join("to")));
    EXPECT_EQ(test_read_text(dir.join("to")), "fresh");
}

TEST(PlatformFile, RemoveDeletesFilesOnly) {
    TestFolder dir;
    test_write_text(dir.join("file"), "x");
    ASSERT_TRUE(platform_create_directories(dir.join("dir")));
    EXPECT_TRUE(platform_file_remove(dir.join("file")));
    EXPECT_EQ(platform_path_state(dir.join("file")), PLATFORM_PATH_ABSENT);
    // Removing a file that is already gone counts as failure, unlike creating a folder that
    // already exists.
    EXPECT_FALSE(platform_file_remove(dir.join("file")));
    EXPECT_FALSE(platform_file_remove(dir.join("dir")));
    EXPECT_EQ(platform_path_state(dir.join("dir")), PLATFORM_PATH_DIRECTORY);
}

}  // namespace
