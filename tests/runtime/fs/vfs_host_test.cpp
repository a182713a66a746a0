// Case-insensitive host access: resolution of mixed-case chains, creation over an existing name in
// another case, the listing cache (our own changes, changes behind our back, stale hits), ties and
// concurrent lookups.
#include "runtime/fs/vfs_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A fresh folder for each test, deleted with its contents when the test ends. mkdtemp replaces the
// X characters in place, so tmpl must be a writable array; on failure path stays empty.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/vfs_host_XXXXXX";
        char *p = mkdtemp(tmpl);
        if (p != nullptr) path = p;
    }
    ~TempDir() {
        // The error_code overload does not throw on a file system error, which matters because an
        // exception leaving a destructor ends the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string at(const std::string &rel) const { return path + "/" + rel; }
};

// Writes through the standard library and not through vfs, so the listing cache is not told.
// Missing parent folders are created and an existing file is overwritten.
void write_file(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives the names exactly as stored on disk, without "." and "..". A set makes comparisons
// independent of the order in which the folder lists them.
std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Turns a failed lookup into "<miss>", so hits and misses can be compared in the same way.
std::string resolved(const std::string &path) {
    char out[1100];
    if (vfs_resolve(path.c_str(), out, sizeof out) != 0) return "<miss>";
    return out;
}

// Puts the folder's modification time back: file systems with coarse timestamps often leave it
// unchanged after a quick change, and the cache must not rely on it moving.
struct MtimeKeeper {
    std::string dir;
    // In the order utimensat expects: access time first, then modification time.
    struct timespec times[2];
    explicit MtimeKeeper(const std::string &d) : dir(d) {
        struct stat st;
        stat(d.c_str(), &st);
        times[0] = st.st_atim;
        times[1] = st.st_mtim;
    }
    void restore() const { utimensat(AT_FDCWD, dir.c_str(), times, 0); }
};

// Sets both times to a whole second, which even a file system with coarse timestamps can store
// exactly.
void set_mtime(const std::string &dir, time_t sec) {
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    utimensat(AT_FDCWD, dir.c_str(), times, 0);
}

TEST(VfsHost, ResolvesMixedCaseChains) {
    TempDir t;
    write_file(t.at("Game/PS3_GAME/USRDIR/Data/File.Bin"), "payload");
    write_file(t.at("Game/PS3_GAME/USRDIR/Data/other.dat"), "x");
    const std::string real = t.at("Game/PS3_GAME/USRDIR/Data/File.Bin");
    // Every hit must return the spelling on disk, whatever the query's case. Doubled slashes and a
    // "." inside the path vanish from the result, while one wrong component anywhere makes the
    // whole path a miss.
    struct Case {
        std::string query;
        std::string expect;
    } cases[] = {
        {t.at("Game/PS3_GAME/USRDIR/Data/File.Bin"), real},
        {t.at("game/ps3_game/usrdir/data/file.bin"), real},
        {t.at("GAME/PS3_game/UsrDir/DATA/FILE.BIN"), real},
        {t.at("Game/PS3_GAME/USRDIR/Data/OTHER.DAT"), t.at("Game/PS3_GAME/USRDIR/Data/other.dat")},
        {t.at("game/ps3_game/usrdir"), t.at("Game/PS3_GAME/USRDIR")},
        {t.at("game//ps3_game/./usrdir/data/file.bin"), real},
        {t.at("game/ps3_game/usrdir/data/file.bin2"), "<miss>"},
        {t.at("game/ps3_game/usrdir/file.bin"), "<miss>"},
        {t.at("nothere/ps3_game"), "<miss>"},
    };
    for (const Case &c : cases) EXPECT_EQ(resolved(c.query), c.expect) << c.query;

    EXPECT_TRUE(vfs_exists(t.at("GAME/ps3_game/USRDIR/data/FILE.bin").c_str()));
    // A file cannot have children, so a path that continues below one is missing even though
    // everything before it matches.
    EXPECT_FALSE(vfs_exists(t.at("GAME/ps3_game/USRDIR/data/FILE.bin/x").c_str()));
    struct stat st;
    ASSERT_EQ(vfs_stat(t.at("game/ps3_game/usrdir/data/file.bin").c_str(), &st), 0);
    // The seven bytes of "payload" show that stat reached the real file.
    EXPECT_EQ(st.st_size, 7);
    EXPECT_EQ(vfs_stat(t.at("game/missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);

    int fd = vfs_open(t.at("game/ps3_game/usrdir/data/file.bin").c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "payload");
    close(fd);

    DIR *d = vfs_opendir(t.at("GAME/PS3_GAME/usrdir/DATA").c_str());
    ASSERT_NE(d, nullptr);
    closedir(d);
    EXPECT_EQ(vfs_opendir(t.at("GAME/nope").c_str()), nullptr);
}

TEST(VfsHost, ResolvesRelativePaths) {
    TempDir t;
    write_file(t.at("Work/Sub/A.txt"), "a");
    // Relative queries are looked up from the process's current folder, and their results stay
    // relative.
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    EXPECT_EQ(resolved("work/sub/a.TXT"), "Work/Sub/A.txt");
    EXPECT_EQ(resolved("./WORK/sub/a.txt"), "./Work/Sub/A.txt");
    // A ".." is kept as written and not folded away, and the names on both sides of it are still
    // corrected.
    EXPECT_EQ(resolved("work/../WORK/SUB"), "Work/../Work/Sub");
}

TEST(VfsHost, CreationUsesAnExistingNameInAnotherCase) {
    TempDir t;
    write_file(t.at("Saves/Save.DAT"), "old");
    fs::create_directories(t.at("Saves/Slot"));
    // Resolve once first so the listing is cached before the creations below.
    EXPECT_EQ(resolved(t.at("saves/save.dat")), t.at("Saves/Save.DAT"));

    // Linux would normally create a second file called save.dat here. The existing Save.DAT must
    // be opened and cut to zero length instead.
    int fd = vfs_open(t.at("SAVES/save.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    EXPECT_EQ(read_file(t.at("Saves/Save.DAT")), "new");

    // No name matches in any case, so the file is created with the spelling given, inside the
    // existing Saves folder.
    fd = vfs_open(t.at("saves/Fresh.dat").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    // O_EXCL must also fail on a name that differs only in case. This needs the cached listing to
    // know Fresh.dat, created a moment ago.
    EXPECT_EQ(vfs_open(t.at("saves/FRESH.DAT").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), -1);
    EXPECT_EQ(errno, EEXIST);

    EXPECT_EQ(vfs_mkdir(t.at("saves/SLOT").c_str(), 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    // Only the last component is new. The folders before it are matched to Saves and Slot, and
    // Inner keeps its own spelling.
    EXPECT_EQ(vfs_mkdir(t.at("SAVES/slot/Inner").c_str(), 0755), 0);
    EXPECT_EQ(names_in(t.at("Saves")), (std::set<std::string>{"Save.DAT", "Fresh.dat", "Slot"}));
    EXPECT_EQ(names_in(t.at("Saves/Slot")), (std::set<std::string>{"Inner"}));
    // A folder that does not exist in any case is not made up: the host call fails.
    EXPECT_EQ(vfs_open(t.at("nosuch/x.dat").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(VfsHost, OurOwnChangesInvalidateTheListing) {
    TempDir t;
    write_file(t.at("D/Data.bin"), "d");
    const std::string dir = t.at("D");
    EXPECT_EQ(resolved(t.at("d/data.bin")), t.at("D/Data.bin"));
    // This miss comes from a listing that is now cached, and the rename below makes it wrong.
    EXPECT_EQ(resolved(t.at("d/other.bin")), "<miss>");

    // The time is put back after each change below. A cache that watched only the modification
    // time would then give the old answers, so these checks pass only if the vfs calls drop the
    // listing themselves.
    MtimeKeeper keep(dir);
    ASSERT_EQ(vfs_rename(t.at("d/DATA.BIN").c_str(), t.at("d/Other.bin").c_str()), 0);
    keep.restore();
    EXPECT_EQ(resolved(t.at("d/data.bin")), "<miss>");
    EXPECT_EQ(resolved(t.at("d/other.BIN")), t.at("D/Other.bin"));

    int fd = vfs_open(t.at("d/New.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    keep.restore();
    EXPECT_EQ(resolved(t.at("d/NEW.bin")), t.at("D/New.bin"));

    ASSERT_EQ(vfs_unlink(t.at("d/OTHER.BIN").c_str()), 0);
    keep.restore();
    EXPECT_EQ(resolved(t.at("d/other.bin")), "<miss>");
    // Asks the disk directly, so the miss above cannot be just a cache effect.
    EXPECT_FALSE(fs::exists(t.at("D/Other.bin")));

    ASSERT_EQ(vfs_mkdir(t.at("d/Sub").c_str(), 0755), 0);
    keep.restore();
    EXPECT_EQ(resolved(t.at("d/SUB")), t.at("D/Sub"));
    // The folder was created as Sub, so removal has to match case as well.
    ASSERT_EQ(vfs_rmdir(t.at("d/sub").c_str()), 0);
    keep.restore();
    EXPECT_EQ(resolved(t.at("d/SUB")), "<miss>");
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"New.bin"}));
}

TEST(VfsHost, RenameAcrossFoldersAndChangeOfCase) {
    TempDir t;
    write_file(t.at("A/File.txt"), "f");
    fs::create_directories(t.at("B"));
    MtimeKeeper keep_b(t.at("B"));
    // Caches B's listing before the rename. The source and target folders differ, so the rename
    // must invalidate the target's listing too.
    EXPECT_EQ(resolved(t.at("b/file.txt")), "<miss>");
    ASSERT_EQ(vfs_rename(t.at("a/file.txt").c_str(), t.at("b/Moved.txt").c_str()), 0);
    keep_b.restore();
    EXPECT_EQ(resolved(t.at("b/MOVED.TXT")), t.at("B/Moved.txt"));
    // Renaming onto the same file in another case changes its case.
    ASSERT_EQ(vfs_rename(t.at("b/moved.txt").c_str(), t.at("b/MOVED.TXT").c_str()), 0);
    // One name in the folder shows that the file was renamed in place, neither copied nor left as
    // it was.
    EXPECT_EQ(names_in(t.at("B")), (std::set<std::string>{"MOVED.TXT"}));
    EXPECT_EQ(resolved(t.at("b/moved.txt")), t.at("B/MOVED.TXT"));
    // A rename onto an existing name in another case replaces that file rather than adding one.
    write_file(t.at("B/Target.dat"), "old");
    write_file(t.at("B/src.dat"), "new");
    ASSERT_EQ(vfs_rename(t.at("b/SRC.dat").c_str(), t.at("b/target.DAT").c_str()), 0);
    // The replaced file keeps its own spelling, Target.dat, not the target.DAT that was asked for.
    // Only a rename of a file onto itself takes the new case.
    EXPECT_EQ(names_in(t.at("B")), (std::set<std::string>{"MOVED.TXT", "Target.dat"}));
    EXPECT_EQ(read_file(t.at("B/Target.dat")), "new");
}

// The rule for changes behind our back: a cached miss holds while the folder's modification time
// is the one the listing was taken at; once it differs the folder is listed again. A cached hit is
// always re-checked with stat.
TEST(VfsHost, ChangesBehindOurBack) {
    TempDir t;
    write_file(t.at("D/Keep.bin"), "k");
    write_file(t.at("D/Data.bin"), "d");
    const std::string dir = t.at("D");
    // A fixed time makes the cache's view predictable: the listing taken by the next lookup
    // belongs to second 1000000.
    set_mtime(dir, 1000000);
    EXPECT_EQ(resolved(t.at("d/late.txt")), "<miss>");

    write_file(t.at("D/Late.txt"), "l");
    set_mtime(dir, 1000000);
    EXPECT_EQ(resolved(t.at("d/late.txt")), "<miss>");             // the cached miss holds
    EXPECT_EQ(resolved(t.at("d/Late.txt")), t.at("D/Late.txt"));  // the exact name never needs the cache
    // The new time no longer matches the cached listing, so the folder is read again and the same
    // query now succeeds.
    set_mtime(dir, 2000000);
    EXPECT_EQ(resolved(t.at("d/late.txt")), t.at("D/Late.txt"));

    // A stale hit: the cached name was renamed away behind our back with the time kept.
    EXPECT_EQ(resolved(t.at("d/data.bin")), t.at("D/Data.bin"));
    // The plain rename bypasses vfs, and the time is then set back to the value the listing was
    // taken at. Only the stat of the cached name can reveal the change.
    ASSERT_EQ(rename(t.at("D/Data.bin").c_str(), t.at("D/DATA.BIN2").c_str()), 0);
    set_mtime(dir, 2000000);
    EXPECT_EQ(resolved(t.at("d/data.bin")), "<miss>");
    // This name was not in the cached listing and the time has not moved, so the failed re-check
    // must have led to a new listing.
    EXPECT_EQ(resolved(t.at("d/data.bin2")), t.at("D/DATA.BIN2"));

    // vfs_cache_clear forgets everything.
    write_file(t.at("D/Quiet.txt"), "q");
    set_mtime(dir, 2000000);
    // The file exists, but the unchanged time keeps the old listing valid. That makes the hit
    // after the clear proof that the listing was dropped.
    EXPECT_EQ(resolved(t.at("d/QUIET.TXT")), "<miss>");
    vfs_cache_clear();
    EXPECT_EQ(resolved(t.at("d/QUIET.TXT")), t.at("D/Quiet.txt"));
}

TEST(VfsHost, TiesResolveInByteOrderAndAreLoggedOnce) {
    TempDir t;
    write_file(t.at("T/Name.txt"), "1");
    write_file(t.at("T/NAME.TXT"), "2");
    write_file(t.at("T/name.Txt"), "3");
    testing::internal::CaptureStderr();
    // Upper-case letters have smaller byte values than lower-case ones, so NAME.TXT comes before
    // Name.txt and name.Txt. Neither query matches a file exactly, so both get the first name in
    // that order.
    EXPECT_EQ(resolved(t.at("T/name.txt")), t.at("T/NAME.TXT"));
    EXPECT_EQ(resolved(t.at("T/NAME.txt")), t.at("T/NAME.TXT"));
    std::string err = testing::internal::GetCapturedStderr();
    // Two lookups hit the same tie but just one line is printed. It shows the folded name, which
    // is the same for both queries.
    EXPECT_EQ(err, "[vfs] 3 names in '" + t.at("T") + "' match 'name.txt'; using 'NAME.TXT'\n");
    // Exact names always win.
    EXPECT_EQ(resolved(t.at("T/Name.txt")), t.at("T/Name.txt"));
    EXPECT_EQ(resolved(t.at("T/name.Txt")), t.at("T/name.Txt"));
    // Only ASCII letters fold.
    write_file(t.at("T/\xC3\x89t\xC3\xA9.txt"), "e");
    // The bytes C3 89 and C3 A9 are the UTF-8 forms of an upper-case and a lower-case accented e.
    // This query differs from the file only in ASCII letters and matches; the next one also
    // changes the first accented letter and misses.
    EXPECT_EQ(resolved(t.at("T/\xC3\x89T\xC3\xA9.TXT")), t.at("T/\xC3\x89t\xC3\xA9.txt"));
    EXPECT_EQ(resolved(t.at("T/\xC3\xA9T\xC3\xA9.TXT")), "<miss>");
}

TEST(VfsHost, RefusesBadArguments) {
    char out[8];
    EXPECT_EQ(vfs_resolve(nullptr, out, sizeof out), -1);
    EXPECT_EQ(vfs_resolve("", out, sizeof out), -1);
    EXPECT_EQ(vfs_resolve("/tmp", out, 0), -1);
    // "/tmp" needs five bytes with its terminator, so a size of 4 fails and 5 is the smallest that
    // works. The failed call leaves an empty string in the buffer, not part of a path.
    EXPECT_EQ(vfs_resolve("/tmp", out, 4), -1);  // does not fit: refused, never cut
    EXPECT_STREQ(out, "");
    EXPECT_EQ(vfs_resolve("/tmp", out, 5), 0);
    EXPECT_STREQ(out, "/tmp");
    EXPECT_FALSE(vfs_exists(nullptr));
    EXPECT_EQ(vfs_open(nullptr, O_RDONLY, 0), -1);
    EXPECT_EQ(vfs_opendir(nullptr), nullptr);
    EXPECT_EQ(vfs_rename(nullptr, "/tmp/x"), -1);
}

TEST(VfsHost, ConcurrentLookupsWhileTheFolderChanges) {
    TempDir t;
    write_file(t.at("C/Stable.bin"), "s");
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            // The query's case differs from the disk in both components, so an exact match cannot
            // answer it and each lookup needs the listing. Together the four readers make 1200
            // lookups.
            for (int i = 0; i < 300; ++i)
                if (!vfs_exists(t.at("c/STABLE.BIN").c_str())) failures.fetch_add(1);
        });
    }
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i) {
            // Seven names are reused in turn, so the same entries keep appearing and vanishing.
            // Each create and unlink goes through vfs and changes the folder whose listing the
            // readers are using.
            std::string name = t.at("c/Temp" + std::to_string(i % 7) + ".bin");
            int fd = vfs_open(name.c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd >= 0) close(fd);
            vfs_unlink(name.c_str());
        }
        stop = true;
    });
    for (auto &th : readers) th.join();
    writer.join();
    // Stable.bin exists throughout, so even one miss means that a reader saw a half-built or
    // wrongly dropped listing.
    EXPECT_EQ(failures.load(), 0);
    // Every file the writer created was unlinked again under the same name, so just the stable one
    // is left.
    EXPECT_EQ(names_in(t.at("C")), (std::set<std::string>{"Stable.bin"}));
}

}  // namespace
