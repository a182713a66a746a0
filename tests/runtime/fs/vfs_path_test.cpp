// Guest path translation: the mount table, the live cellFs translator, the sys_fs translator, the
// layout fallback over real game folders (PS3_GAME/USRDIR, USRDIR-only and root-only layouts),
// confinement of ".." and over-long paths, and the guest-callable main-table rows.
#include "runtime/fs/vfs_path.h"

#include "libs/cellGame/cell_game.h"
#include "runner/startup/startup.h"
#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Stands in for a failed translation, so a refused path and a translated one can be compared
// through the same string in the row tables.
const std::string REFUSED = "<refused>";

// Owns a fresh folder under /tmp for one test and deletes it with its contents when it leaves
// scope. If mkdtemp fails, path stays empty.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/vfs_path_XXXXXX";
        char *p = mkdtemp(tmpl);
        if (p != nullptr) path = p;
    }
    ~TempDir() {
        // The error_code overload reports a failed removal through ec, so the destructor does not
        // throw while a test is unwinding.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string at(const std::string &rel) const { return path + "/" + rel; }
};

// Creates missing parent folders and a one-byte file. The temporary stream closes at the end of
// its statement, so the file is already on disk when a translator next looks for it.
void touch(const std::string &path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << "x";
}

// Runs the mount-table translator with a 1024-byte buffer. The contents are not checked after a
// refusal, because that translator leaves the buffer alone for some refusals and empties it for
// others.
std::string mount(const std::string &guest) {
    char out[1024];
    std::memset(out, 'Z', sizeof out);
    if (cellfs_translate_path(guest.c_str(), out, sizeof out) != 0) return REFUSED;
    return out;
}

// Runs the cellFs translator. Filling the buffer with 'Z' first means the empty string expected
// after a refusal must have been written by the call itself.
std::string host_path(const std::string &guest) {
    char out[CELLFS_HOST_PATH_SIZE];
    std::memset(out, 'Z', sizeof out);
    int r = cellfs_host_path(out, guest.c_str());
    if (r != 0) {
        EXPECT_EQ(out[0], '\0') << guest;
        return REFUSED;
    }
    return out;
}

// Runs the sys_fs translator with a chosen capacity, so callers can test the exact byte at which a
// result stops fitting. The size must be at least 1, since a refusal reads out[0].
std::string sys_fs(const std::string &guest, size_t size = 1024) {
    std::vector<char> out(size, 'Z');
    int r = sys_fs_translate_path(guest.c_str(), out.data(), out.size());
    if (r != 0) {
        EXPECT_EQ(out[0], '\0') << guest;
        return REFUSED;
    }
    return out.data();
}

// One guest path and the host path it must become, or REFUSED.
struct Row {
    std::string guest;
    std::string expect;
};

// ---- Mount table -----------------------------------------------------------------------------------

TEST(VfsMountTable, DefaultMountsUnderTheWorkingFolder) {
    TempDir t;
    // The default mounts are relative to the working folder. Moving into an empty one means no
    // real file can make the layout fallback pick another path.
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    unsetenv("PS3_VFS_ROOT");
    // "./gamedata/dev_hdd0/" is 20 characters, so 1003 more give 1023, which fills the 1024-byte
    // buffer in mount() once the terminator is added.
    std::string long_rest(1003, 'a');
    const Row rows[] = {
        {"/dev_hdd0/home/00000001/save.dat", "./gamedata/dev_hdd0/home/00000001/save.dat"},
        {"/dev_hdd0", "./gamedata/dev_hdd0"},
        {"/dev_hdd0/", "./gamedata/dev_hdd0"},
        {"/dev_hdd0///", "./gamedata/dev_hdd0"},
        {"/dev_bdvd/PS3_GAME//USRDIR/./a.bin", "./gamedata/dev_bdvd/PS3_GAME/USRDIR/a.bin"},
        {"/dev_bdvd/PS3_GAME/USRDIR/sub/", "./gamedata/dev_bdvd/PS3_GAME/USRDIR/sub"},
        {"\\dev_usb000\\save\\a.bin", "./gamedata/dev_usb/save/a.bin"},
        {"/dev_flash/sys/internal/x", "./gamedata/dev_flash/sys/internal/x"},
        {"/app_home/a/../b.txt", "./gamedata/app_home/b.txt"},
        {"/app_home/Data/File.BIN", "./gamedata/app_home/Data/File.BIN"},
        // ".." stays within the guest's own tree: it may cross to another device, never above "/".
        {"/dev_hdd0/../dev_bdvd/x", "./gamedata/dev_bdvd/x"},
        {"/dev_hdd0/../../etc/passwd", REFUSED},
        {"/dev_hdd0/a/../../../x", REFUSED},
        {"\\dev_hdd0\\..\\..\\x", REFUSED},
        {"/dev_hdd0/..", REFUSED},  // "/": no mount covers it
        {"/DEV_HDD0/x", REFUSED},   // guest prefixes are case-sensitive
        {"/dev_hdd1/x", REFUSED},
        {"/dev_hdd00/x", REFUSED},
        {"dev_hdd0/x", REFUSED},
        {"", REFUSED},
        {"/dev_hdd0/" + long_rest, "./gamedata/dev_hdd0/" + long_rest},  // exactly 1023 characters
        {"/dev_hdd0/" + long_rest + "b", REFUSED},                       // one more: refused, not cut
        {"/dev_hdd0/" + std::string(1020, 'c'), REFUSED},                // guest path over the limit
    };
    for (const Row &r : rows) EXPECT_EQ(mount(r.guest), r.expect) << r.guest;
}

// Separates two kinds of refusal: bad arguments or an unmatched device leave the buffer as it was,
// while a result that does not fit or a path climbing above "/" sets its first byte to NUL.
TEST(VfsMountTable, RefusalsLeaveOrEmptyTheDestination) {
    char out[64];
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(cellfs_translate_path("/dev_hdd1/x", out, sizeof out), -1);
    EXPECT_EQ(out[0], 'Z');  // no mount: untouched
    EXPECT_EQ(cellfs_translate_path(nullptr, out, sizeof out), -1);
    EXPECT_EQ(cellfs_translate_path("/dev_hdd0/x", nullptr, 64), -1);
    EXPECT_EQ(cellfs_translate_path("/dev_hdd0/x", out, 0), -1);
    EXPECT_EQ(out[0], 'Z');
    // "./gamedata/dev_hdd0/abc" is 23 characters: 24 bytes fit, 23 do not.
    EXPECT_EQ(cellfs_translate_path("/dev_hdd0/abc", out, 23), -1);
    EXPECT_EQ(out[0], '\0');
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(cellfs_translate_path("/dev_hdd0/abc", out, 24), 0);
    EXPECT_STREQ(out, "./gamedata/dev_hdd0/abc");
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(cellfs_translate_path("/dev_hdd0/../../abc", out, sizeof out), -1);
    EXPECT_EQ(out[0], '\0');
}

TEST(VfsMountTable, DiscMountFollowsTheVfsRootAndItsLayout) {
    TempDir t;
    // Each file exists in just one of the two layouts, so a row asking through the other layout
    // passes only if the fallback finds it. missing.bin is in neither and keeps the path as the
    // guest spelled it.
    std::string root = t.at("Game");
    touch(root + "/USRDIR/data.bin");  // USRDIR-only layout
    touch(root + "/PS3_GAME/USRDIR/only_here.bin");
    // The trailing slash is deliberate input: the expected paths hold a single separator after the
    // root.
    setenv("PS3_VFS_ROOT", (root + "/").c_str(), 1);
    const Row rows[] = {
        {"/dev_bdvd/PS3_GAME/USRDIR/data.bin", root + "/USRDIR/data.bin"},
        {"/dev_bdvd/USRDIR/only_here.bin", root + "/PS3_GAME/USRDIR/only_here.bin"},
        {"/dev_bdvd/PS3_GAME/USRDIR/missing.bin", root + "/PS3_GAME/USRDIR/missing.bin"},
        {"/dev_bdvd", root},
        {"/dev_bdvd/..", REFUSED},
        {"/dev_bdvd/x/../../y", REFUSED},  // "/y": no mount covers it
    };
    for (const Row &r : rows) EXPECT_EQ(mount(r.guest), r.expect) << r.guest;
}

// The steps build on one another, because mappings stay in the table once added. The row count
// further down depends on the test starting with nothing but the default mounts.
TEST(VfsMountTable, AddingMappingsAndTheMountRoot) {
    TempDir t;
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    cellfs_add_path_mapping("/dev_hdd0/game/", "/srv/games");
    EXPECT_EQ(mount("/dev_hdd0/game/BLES1/x"), "/srv/games/BLES1/x");  // the longer prefix wins
    // A prefix added with a trailing slash also covers the bare folder name.
    EXPECT_EQ(mount("/dev_hdd0/game"), "/srv/games");
    // Prefixes match whole components, so "gamex" is not taken by the "game" mapping and falls to
    // the shorter /dev_hdd0 one.
    EXPECT_EQ(mount("/dev_hdd0/gamex"), "./gamedata/dev_hdd0/gamex");
    cellfs_add_path_mapping("/dev_hdd0/", "/srv/hdd0/");  // re-adding replaces the host path
    EXPECT_EQ(mount("/dev_hdd0/x"), "/srv/hdd0/x");
    EXPECT_EQ(mount("/dev_hdd0"), "/srv/hdd0");
    cellfs_add_path_mapping("/dev_usb000/", "C:\\usb");  // backslashes in host roots read as '/'
    // "C:/usb" does not start with '/', so it counts as relative and is placed under the mount
    // root, which is still ".".
    EXPECT_EQ(mount("/dev_usb000/a"), "./C:/usb/a");
    cellfs_add_path_mapping(nullptr, "/x");
    cellfs_add_path_mapping("/n/", nullptr);
    // A null argument on either side adds no row.
    EXPECT_EQ(mount("/n/x"), REFUSED);
    cellfs_add_path_mapping("/long/", std::string(1024, 'h').c_str());  // too long: refused, not cut
    EXPECT_EQ(mount("/long/x"), REFUSED);
    // Six rows used; ten more fill the table, the seventeenth distinct prefix is ignored.
    for (int i = 7; i <= 17; ++i)
        cellfs_add_path_mapping(("/m" + std::to_string(i) + "/").c_str(), ("/srv/m" + std::to_string(i)).c_str());
    // Five default mounts plus /dev_hdd0/game/ make the six rows. Replacing /dev_hdd0/ and
    // /dev_usb000/ used no new row, nor did the refused additions, so m7 to m16 bring the table to
    // 16 and m17 finds it full.
    EXPECT_EQ(mount("/m16/x"), "/srv/m16/x");
    EXPECT_EQ(mount("/m17/x"), REFUSED);
    cellfs_set_root_path("/base/");
    // /app_home still has its default relative host path, so it follows the new root. The trailing
    // slash of "/base/" is not doubled.
    EXPECT_EQ(mount("/app_home/a"), "/base/gamedata/app_home/a");
    cellfs_set_root_path(std::string(1024, 'r').c_str());  // refused: the root stays
    EXPECT_EQ(mount("/app_home/a"), "/base/gamedata/app_home/a");
}

// ---- The live cellFs translator ------------------------------------------------------------------

TEST(VfsHostPath, GameFolderWithPs3Game) {
    TempDir t;
    std::string root = t.at("game");
    touch(root + "/PS3_GAME/USRDIR/a.dat");
    touch(root + "/PS3_GAME/USRDIR/Data/Mixed.Bin");
    vfs_root = root.c_str();
    // Without this variable, paths below /dev_flash go to ./gamedata, while the bare device name
    // maps to the game root. The /dev_hdd0 and /dev_hdd1 rows likewise expect no hard disk roots
    // in the environment.
    unsetenv("PS3_DEV_FLASH");
    // A known device name is dropped and the rest is put under vfs_root; an unknown first
    // component such as /somewhere is kept. In the long rows the root, a '/' and SIZE - root - 2
    // letters make SIZE - 1 characters, leaving room for just the terminator, so one more letter
    // is refused.
    const Row rows[] = {
        {"/dev_bdvd/PS3_GAME/USRDIR/a.dat", root + "/PS3_GAME/USRDIR/a.dat"},
        {"/dev_bdvd\\PS3_GAME\\USRDIR\\a.dat", root + "/PS3_GAME/USRDIR/a.dat"},
        {"/app_home/USRDIR/a.dat", root + "/PS3_GAME/USRDIR/a.dat"},  // gains PS3_GAME before USRDIR
        {"/app_home/usrdir/a.dat", root + "/usrdir/a.dat"},  // the fallback's patterns are case-sensitive
        {"/dev_bdvd/ps3_game/usrdir/data/mixed.bin", root + "/ps3_game/usrdir/data/mixed.bin"},
        {"/dev_bdvd", root},
        {"/dev_bdvd/", root},
        {"/dev_flash", root},
        {"/host_root/x", root + "/x"},
        {"/dev_usb000/s", root + "/s"},
        {"/dev_usb/s", root + "/s"},
        {"/dev_hdd0/home/x", root + "/home/x"},
        {"/dev_hdd1/cache", root + "/cache"},
        {"/somewhere/x", root + "/somewhere/x"},
        {"relative/x", root + "/relative/x"},
        {"/", root},
        {"/dev_bdvd/../../x", REFUSED},
        {"/dev_bdvd/PS3_GAME/../../..", REFUSED},
        {"..", REFUSED},
        {"/dev_flash/x", "./gamedata/dev_flash/x"},
        {"/dev_flash/../../x", REFUSED},
        {"/dev_bdvd/" + std::string(CELLFS_HOST_PATH_SIZE - root.size() - 2, 'n'),
         root + "/" + std::string(CELLFS_HOST_PATH_SIZE - root.size() - 2, 'n')},
        {"/dev_bdvd/" + std::string(CELLFS_HOST_PATH_SIZE - root.size() - 1, 'n'), REFUSED},
    };
    for (const Row &r : rows) EXPECT_EQ(host_path(r.guest), r.expect) << r.guest;
    // The case-insensitive test sees the mixed-case path as existing, so no fallback rewrites it.
    EXPECT_TRUE(vfs_exists(host_path("/dev_bdvd/ps3_game/usrdir/data/mixed.bin").c_str()));
    // The doubled trailing slash must not show up in the result.
    setenv("PS3_DEV_FLASH", (t.path + "/flash//").c_str(), 1);  // read on every call
    EXPECT_EQ(host_path("/dev_flash/sys/x"), t.path + "/flash/sys/x");
    EXPECT_EQ(host_path("/dev_flash/.."), root);  // the guest's "/", not the flash folder's parent
    EXPECT_EQ(host_path("/dev_flash/../.."), REFUSED);
    EXPECT_EQ(cellfs_host_path(nullptr, "/x"), -1);
    // An empty guest path is taken as the top folder and not as an error, unlike in the mount
    // table, which refuses it.
    EXPECT_EQ(host_path(std::string()), root);
}

// Covers a game folder that starts at USRDIR and one with its files at the top. The fallback drops
// PS3_GAME only if the shorter path exists: a.dat is found in usr_only/USRDIR, while b.dat exists
// nowhere and keeps its full path.
TEST(VfsHostPath, LayoutsWithoutPs3Game) {
    TempDir t;
    std::string usr = t.at("usr_only");
    std::string flat = t.at("root_only");
    touch(usr + "/USRDIR/a.dat");
    touch(flat + "/a.dat");
    vfs_root = usr.c_str();
    EXPECT_EQ(host_path("/dev_bdvd/PS3_GAME/USRDIR/a.dat"), usr + "/USRDIR/a.dat");
    EXPECT_EQ(host_path("/dev_bdvd/PS3_GAME/USRDIR/b.dat"), usr + "/PS3_GAME/USRDIR/b.dat");
    vfs_root = flat.c_str();
    EXPECT_EQ(host_path("/dev_bdvd/a.dat"), flat + "/a.dat");
    EXPECT_EQ(host_path("/dev_bdvd/PS3_GAME/a.dat"), flat + "/a.dat");
    // The fallback removes only one folder level: PS3_GAME/USRDIR/a.dat becomes USRDIR/a.dat.
    EXPECT_EQ(host_path("/dev_bdvd/PS3_GAME/USRDIR/a.dat"), flat + "/PS3_GAME/USRDIR/a.dat");
}

// The hard disk roots are kept from their first use, so this test needs a process in which no
// earlier translation has read them. Both variables are set before the first host_path call for
// that reason.
TEST(VfsHostPath, HddRootsAreReadOnce) {
    TempDir t;
    setenv("PS3_HDD0_ROOT", (t.path + "/hdd0").c_str(), 1);
    setenv("PS3_HDD1_ROOT", (t.path + "/hdd1/").c_str(), 1);
    vfs_root = t.path.c_str();
    // ".." is resolved on the guest path before a root is chosen. "/dev_hdd0/a/../.." first
    // returns to /dev_hdd0 and then to "/", which is vfs_root; one more ".." would climb above it
    // and is refused.
    const Row rows[] = {
        {"/dev_hdd0/home/00000001/x", t.path + "/hdd0/home/00000001/x"},
        {"/dev_hdd0/", t.path + "/hdd0"},
        {"/dev_hdd0/a/../..", t.path},  // "/" itself
        {"/dev_hdd0/a/../../..", REFUSED},
        {"/dev_hdd0/../dev_hdd1/c", t.path + "/hdd1/c"},
        {"/dev_hdd1/cache/y", t.path + "/hdd1/cache/y"},
        {"/dev_hdd1/../../y", REFUSED},
        {"/dev_hdd0", t.path},  // the whole name is not the prefix: it takes the device route
    };
    for (const Row &r : rows) EXPECT_EQ(host_path(r.guest), r.expect) << r.guest;
    // A later change has no effect, in contrast to PS3_DEV_FLASH, which is looked up on each call.
    setenv("PS3_HDD0_ROOT", "/elsewhere", 1);
    EXPECT_EQ(host_path("/dev_hdd0/x"), t.path + "/hdd0/x");
}

// With an empty value /dev_hdd0 takes the same route as with none: the device name is dropped and
// the rest goes under vfs_root. This too needs a process where the root has not been read yet.
TEST(VfsHostPath, EmptyHdd0RootCountsAsUnset) {
    TempDir t;
    setenv("PS3_HDD0_ROOT", "", 1);
    vfs_root = t.path.c_str();
    // An empty root must not put guest paths under the host's top folder.
    EXPECT_EQ(host_path("/dev_hdd0/etc/passwd"), t.path + "/etc/passwd");
}

// A path under /dev_hdd0/game/ followed by the running title's id may be served from PS3_GAME if
// the first location has no such file. The id comes from cellGame, so the test first feeds it a
// small PARAM.SFO built in memory.
TEST(VfsHostPath, HardDiskGameFolderFallsBackToPs3Game) {
    TempDir t;
    std::string sfo;
    {
        // A PARAM.SFO with TITLE_ID and CATEGORY "HG".
        auto le16 = [](uint32_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; };
        // Writes the low half first, giving four little-endian bytes whatever the host's byte
        // order.
        auto le32 = [&](uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
        std::vector<std::pair<std::string, std::string>> texts = {{"CATEGORY", "HG"}, {"TITLE_ID", "NPEB01234"}};
        std::string keys, data, index;
        for (const auto &[key, value] : texts) {
            // Space for the value and its NUL, rounded up to a multiple of four: "HG" needs 3
            // bytes and gets 4, "NPEB01234" needs 10 and gets 12.
            uint32_t max = static_cast<uint32_t>((value.size() + 1 + 3) & ~3u);
            // Each index entry is 16 bytes: key offset, format, used length, reserved length and
            // data offset. The offsets are the current sizes of keys and data, so the entry must
            // be built before the two appends that follow.
            index += le16(static_cast<uint32_t>(keys.size())) + le16(0x0204) + le32(static_cast<uint32_t>(value.size() + 1)) +
                     le32(max) + le32(static_cast<uint32_t>(data.size()));
            keys += key + '\0';
            data += value + std::string(max - value.size(), '\0');
        }
        // The key table comes after the 20-byte header and two 16-byte entries, at 52. The keys
        // take 9 bytes each with their NULs, so the data table starts at 70.
        uint32_t key_table = 20 + 16 * 2;
        uint32_t data_table = key_table + static_cast<uint32_t>(keys.size());
        // The explicit length 4 is needed because the magic begins with a NUL; without it the
        // string would be built empty and each later offset would be wrong.
        sfo = std::string("\0PSF", 4) + le32(0x101) + le32(key_table) + le32(data_table) + le32(2) + index + keys + data;
    }
    fs::create_directories(t.at("x"));
    std::ofstream(t.at("x/PARAM.SFO"), std::ios::binary) << sfo;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    cellGame_init_from_paramsfo(t.at("x/PARAM.SFO").c_str());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // The fallback checks below need a title id, so the test stops here if the file was not
    // accepted.
    ASSERT_NE(cellGame_get_hdd_title_id(), nullptr);

    std::string root = t.at("game");
    // a.dat exists only in PS3_GAME and shows the fallback at work. both.dat exists in both places
    // and shows that the hard disk copy wins.
    touch(root + "/PS3_GAME/USRDIR/a.dat");
    touch(root + "/game/NPEB01234/USRDIR/both.dat");
    touch(root + "/PS3_GAME/USRDIR/both.dat");
    vfs_root = root.c_str();
    EXPECT_EQ(host_path("/dev_hdd0/game/NPEB01234/USRDIR/a.dat"), root + "/PS3_GAME/USRDIR/a.dat");
    EXPECT_EQ(host_path("/dev_hdd0/game/NPEB01234/USRDIR/both.dat"), root + "/game/NPEB01234/USRDIR/both.dat");
    // PS3_GAME holds this file too, but another title's id does not match, so its path is left
    // alone.
    EXPECT_EQ(host_path("/dev_hdd0/game/NPEB09999/USRDIR/a.dat"), root + "/game/NPEB09999/USRDIR/a.dat");

    // A title id the game sets itself (cellGameSetParamString, TITLE_ID) moves the fallback with it.
    ASSERT_TRUE(vm_reserve());
    // The call reads its text from guest memory, so the new id is placed at guest address 0x10000,
    // which is then passed as the second argument.
    std::strcpy(reinterpret_cast<char *>(vm_base + 0x10000), "NPEB09999");
    testing::internal::CaptureStdout();
    EXPECT_EQ(cellGameSetParamString_hle(100, 0x10000, 0, 0, 0, 0, 0, 0), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(host_path("/dev_hdd0/game/NPEB09999/USRDIR/a.dat"), root + "/PS3_GAME/USRDIR/a.dat");
    // The earlier id is no longer the current one and has lost its fallback.
    EXPECT_EQ(host_path("/dev_hdd0/game/NPEB01234/USRDIR/a.dat"), root + "/game/NPEB01234/USRDIR/a.dat");

    // The pattern inside the root itself is not rewritten: the candidate would leave the root.
    std::string inner = t.at("game/NPEB01234");
    touch(t.at("PS3_GAME/secret.dat"));
    vfs_root = inner.c_str();
    EXPECT_EQ(host_path("/dev_bdvd/secret.dat"), inner + "/secret.dat");
}

// ---- The sys_fs translator -----------------------------------------------------------------------

TEST(VfsSysFs, UsrdirFallbacksInOrder) {
    TempDir t;
    // Each file below exists in a single place, so each row shows one candidate being reached:
    // USRDIR, extracted/USRDIR, USRDIR/USRDIR, then PS3_GAME/USRDIR.
    std::string root = t.at("g");
    touch(root + "/USRDIR/x");
    touch(root + "/extracted/USRDIR/y");
    touch(root + "/USRDIR/USRDIR/z");
    touch(root + "/PS3_GAME/USRDIR/w");
    touch(root + "/PS3_GAME/data/f");
    setenv("PS3_VFS_ROOT", root.c_str(), 1);
    unsetenv("PS3_USRDIR_BASE");
    unsetenv("PS3_DEV_FLASH");
    // For a path through USRDIR, the part from USRDIR onward is tried under the root first. When
    // no candidate exists, as for "none", that first form is returned.
    const Row rows[] = {
        {"/dev_bdvd/PS3_GAME/USRDIR/x", root + "/USRDIR/x"},
        {"/dev_bdvd/PS3_GAME/USRDIR/y", root + "/extracted/USRDIR/y"},
        {"/dev_bdvd/PS3_GAME/USRDIR/z", root + "/USRDIR/USRDIR/z"},
        {"/dev_bdvd/PS3_GAME/USRDIR/w", root + "/PS3_GAME/USRDIR/w"},  // gains PS3_GAME
        {"/dev_bdvd/PS3_GAME/USRDIR/none", root + "/USRDIR/none"},
        {"\\dev_bdvd\\PS3_GAME\\USRDIR\\x", root + "/USRDIR/x"},
        {"/app_home/data/f", root + "/data/f"},
        {"/foo/app_home/data/f", root + "/data/f"},
        {"/dev_bdvd/PS3_GAME/data/f", root + "/PS3_GAME/data/f"},
        {"/dev_bdvd/PS3_GAME/USRDIR/../../../x", root + "/USRDIR/x"},  // "/x", then the USRDIR fallback
        {"/dev_bdvd/PS3_GAME/USRDIR/../../../../x", REFUSED},
        {"/dev_flash/f", root + "/f"},
        {"plain", root + "/plain"},
        {"/dev_bdvd/" + std::string(1024, 'q'), REFUSED},
    };
    for (const Row &r : rows) EXPECT_EQ(sys_fs(r.guest), r.expect) << r.guest;
    EXPECT_EQ(sys_fs("/dev_bdvd/PS3_GAME/USRDIR/x", root.size() + 9), REFUSED);  // one byte short
    // "/USRDIR/x" adds 9 characters to the root and the terminator makes 10, so this is the
    // smallest buffer that works.
    EXPECT_EQ(sys_fs("/dev_bdvd/PS3_GAME/USRDIR/x", root.size() + 10), root + "/USRDIR/x");
    EXPECT_EQ(sys_fs_translate_path("/x", nullptr, 10), -1);

    setenv("PS3_USRDIR_BASE", (t.path + "/base").c_str(), 1);  // read on every call
    // The base replaces the root for paths through USRDIR, even though nothing exists there.
    EXPECT_EQ(sys_fs("/dev_bdvd/PS3_GAME/USRDIR/sub/x"), t.path + "/base/USRDIR/sub/x");
    // The ".." parts are resolved first, and no USRDIR is left in "/dev_bdvd/x", so the base does
    // not apply.
    EXPECT_EQ(sys_fs("/dev_bdvd/PS3_GAME/USRDIR/../../x"), root + "/USRDIR/x");  // "/dev_bdvd/x"
    EXPECT_EQ(sys_fs("/dev_bdvd/USRDIR/a/../../../../x"), REFUSED);
}

// While PS3_VFS_ROOT is unset the root is "." and that default is not kept. The first value seen
// is kept, so "first" takes effect and "second" does not. This needs a process where no root has
// been taken yet.
TEST(VfsSysFs, RootIsTakenOnceAndEnvRoots) {
    TempDir t;
    unsetenv("PS3_VFS_ROOT");
    setenv("PS3_HDD0_ROOT", (t.path + "/h0").c_str(), 1);
    setenv("PS3_DEV_FLASH", (t.path + "/fl").c_str(), 1);
    EXPECT_EQ(sys_fs("/data/x"), "./data/x");
    setenv("PS3_VFS_ROOT", (t.path + "/first").c_str(), 1);
    EXPECT_EQ(sys_fs("/data/x"), t.path + "/first/data/x");
    setenv("PS3_VFS_ROOT", (t.path + "/second").c_str(), 1);
    EXPECT_EQ(sys_fs("/data/x"), t.path + "/first/data/x");
    // USRDIR inside a hard disk path gets no special treatment: the whole remainder goes under the
    // hard disk root.
    EXPECT_EQ(sys_fs("/dev_hdd0/home/USRDIR/s"), t.path + "/h0/home/USRDIR/s");
    EXPECT_EQ(sys_fs("/dev_hdd0/../../s"), REFUSED);
    EXPECT_EQ(sys_fs("/dev_flash/sys/x"), t.path + "/fl/sys/x");
    EXPECT_EQ(sys_fs("/dev_hdd1/x"), t.path + "/first/x");
}

TEST(VfsSysFs, OverLongRootIsRefusedNotCut) {
    setenv("PS3_VFS_ROOT", ("/tmp/" + std::string(600, 'r')).c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sys_fs("/dev_bdvd/x"), REFUSED);
    EXPECT_EQ(sys_fs("/dev_bdvd/y"), REFUSED);
    std::string err = testing::internal::GetCapturedStderr();
    // The exact comparison also proves that two refused calls print the message once. The 605 is 5
    // characters of "/tmp/" plus 600.
    EXPECT_EQ(err, "[vfs] PS3_VFS_ROOT too long for the sys_fs root (605 characters); sys_fs paths refused\n");
}

// Guest paths built at random from device names, "..", ".", empty components and both separators:
// whatever each translator makes of them stays below one of the roots it may use, by whole
// components, and never holds a ".." component.
TEST(VfsConfinement, RandomGuestPathsStayUnderTheirRoots) {
    TempDir t;
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    // The roots are separate sibling folders, so a result that lands in a tree its translator may
    // not use fails the check.
    const std::string vroot = t.at("vroot"), sroot = t.at("sroot"), hdd0 = t.at("hdd0"),
                      hdd1 = t.at("hdd1"), flash = t.at("flash");
    touch(vroot + "/PS3_GAME/USRDIR/a");  // gives the layout fallback something to find
    touch(sroot + "/USRDIR/a");
    setenv("PS3_VFS_ROOT", sroot.c_str(), 1);
    setenv("PS3_HDD0_ROOT", hdd0.c_str(), 1);
    setenv("PS3_HDD1_ROOT", hdd1.c_str(), 1);
    setenv("PS3_DEV_FLASH", flash.c_str(), 1);
    unsetenv("PS3_USRDIR_BASE");
    vfs_root = vroot.c_str();
    const char *const tokens[] = {"dev_hdd0", "dev_hdd1", "dev_bdvd", "dev_flash", "app_home", "host_root",
                                  "dev_usb000", "dev_usb", "..", ".", "a", "USRDIR", "PS3_GAME", "", "game"};
    auto below = [](const std::string &path, const std::vector<std::string> &roots) {
        // The added slashes let one search find ".." at the start, in the middle or at the end,
        // without matching a name that merely contains two dots.
        if (("/" + path + "/").find("/../") != std::string::npos) return false;
        // The character after the root must be a '/' or the end; otherwise a sibling such as
        // "hdd0x" would pass as being inside "hdd0".
        for (const std::string &r : roots)
            if (path.compare(0, r.size(), r) == 0 && (path.size() == r.size() || path[r.size()] == '/')) return true;
        return false;
    };
    const std::vector<std::string> host_roots = {vroot, hdd0, hdd1, flash};
    const std::vector<std::string> sys_roots = {sroot, hdd0, hdd1, flash};
    // The disc mount leads to PS3_VFS_ROOT, so sroot takes the place of a ./gamedata/dev_bdvd
    // entry.
    const std::vector<std::string> mount_roots = {"./gamedata/dev_hdd0", sroot, "./gamedata/dev_flash",
                                                  "./gamedata/app_home", "./gamedata/dev_usb"};
    // A fixed seed gives the same paths on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed] {
        // Unsigned arithmetic wraps by definition. The upper half is returned because the low bits
        // of such a generator repeat after short cycles.
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    int translated = 0;
    for (int i = 0; i < 6000; ++i) {
        // About one path in four starts without a separator, to cover relative input.
        std::string guest = next() % 4 != 0 ? "/" : "";
        int parts = 1 + static_cast<int>(next() % 6);
        for (int k = 0; k < parts; ++k) {
            guest += tokens[next() % (sizeof tokens / sizeof tokens[0])];
            // A separator is written between parts and, about half the time, after the last one;
            // roughly one in three is a backslash. The empty token yields doubled separators.
            if (k + 1 < parts || next() % 2 != 0) guest += next() % 3 != 0 ? "/" : "\\";
        }
        std::string r = host_path(guest);
        if (r != REFUSED) {
            ++translated;
            EXPECT_TRUE(below(r, host_roots)) << guest << " -> " << r;
        }
        r = sys_fs(guest);
        if (r != REFUSED) {
            EXPECT_TRUE(below(r, sys_roots)) << guest << " -> " << r;
        }
        r = mount(guest);
        if (r != REFUSED) {
            EXPECT_TRUE(below(r, mount_roots)) << guest << " -> " << r;
        }
        // One failing path is enough to go on, so the loop ends instead of printing thousands of
        // similar failures.
        if (HasFailure()) break;
    }
    // Guards against a translator that passes by refusing nearly everything; only host_path
    // results are counted.
    EXPECT_GT(translated, 300);
}

// ---- The layout fallback on its own ----------------------------------------------------------------

TEST(VfsLayoutFallback, RewritesOnlyToExistingVariantsThatFit) {
    TempDir t;
    touch(t.at("a/USRDIR/f"));
    touch(t.at("b/PS3_GAME/USRDIR/f"));
    // size is the capacity told to the fallback. In the tight case it holds the input and its NUL
    // only, while the PS3_GAME variant is 9 characters longer and so cannot replace it.
    struct Case {
        std::string in;
        size_t size;
        std::string expect;
    } cases[] = {
        {t.at("a/PS3_GAME/USRDIR/f"), 1024, t.at("a/USRDIR/f")},
        {t.at("b/USRDIR/f"), 1024, t.at("b/PS3_GAME/USRDIR/f")},
        {t.at("b/PS3_GAME/USRDIR/f"), 1024, t.at("b/PS3_GAME/USRDIR/f")},  // exists: unchanged
        {t.at("c/USRDIR/f"), 1024, t.at("c/USRDIR/f")},                    // no variant: unchanged
        {t.at("b/USRDIR/f"), t.at("b/USRDIR/f").size() + 1, t.at("b/USRDIR/f")},  // variant does not fit
        {"", 16, ""},
    };
    for (const Case &c : cases) {
        // The buffer has room for the whole input and its terminator, so the copy below stays in
        // bounds whatever size a case names.
        std::vector<char> buf(std::max<size_t>(c.size, c.in.size() + 1), 'Z');
        std::memcpy(buf.data(), c.in.c_str(), c.in.size() + 1);
        vfs_layout_fallback(buf.data(), c.size);
        EXPECT_EQ(std::string(buf.data()), c.expect) << c.in;
    }
}

// ---- Guest memory: the path copy and the main-table rows -------------------------------------------

constexpr uint32_t PATH_AT = 0x10000000;
// Lies 64 KiB above PATH_AT, so the longest path written here cannot run into the output area.
constexpr uint32_t OUT_AT = 0x10010000;

// Copies the text with its terminator straight into guest memory, which must have been reserved
// first.
void guest_text(uint32_t at, const std::string &s) { std::memcpy(vm_base + at, s.c_str(), s.size() + 1); }

uint64_t translate_row(uint64_t path, uint64_t out, uint64_t size) {
    return cellfs_translate_path_hle(path, out, size, 0, 0, 0, 0, 0);
}

// Reserves guest memory and marks the output area with 0xAA, so a test can tell bytes that were
// written from bytes left alone. A fatal failure in SetUp keeps the test body from running.
class VfsGuest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + OUT_AT, 0xAA, 2048);
    }
};

TEST_F(VfsGuest, CopiesGuestPathsWithinBounds) {
    char out[16];
    guest_text(PATH_AT, "/dev_hdd0/a");
    EXPECT_EQ(vfs_copy_guest_path(PATH_AT, out, sizeof out), 0);
    EXPECT_STREQ(out, "/dev_hdd0/a");
    guest_text(PATH_AT, std::string(15, 'a'));
    EXPECT_EQ(vfs_copy_guest_path(PATH_AT, out, 16), 0);
    // The same 15 letters with a capacity of 15 leave no place for the NUL; the copy is refused
    // and emptied, not shortened.
    EXPECT_EQ(vfs_copy_guest_path(PATH_AT, out, 15), -1);  // no NUL within 14 characters
    EXPECT_STREQ(out, "");
    EXPECT_EQ(vfs_copy_guest_path(0, out, sizeof out), -1);
    EXPECT_EQ(vfs_copy_guest_path(PATH_AT, out, 0), -1);
    // A string running into the end of the guest window.
    std::memset(vm_base + 0xFFFFFFF8u, 'a', 8);
    // Eight letters fill the window up to its last byte. The 16-byte buffer still has room, so it
    // is the end of guest memory that stops the copy.
    EXPECT_EQ(vfs_copy_guest_path(0xFFFFFFF8u, out, sizeof out), -1);
    // Turning the last byte into a NUL ends the string inside the window, leaving seven letters.
    vm_base[0xFFFFFFFFu] = 0;
    EXPECT_EQ(vfs_copy_guest_path(0xFFFFFFF8u, out, sizeof out), 0);
    EXPECT_STREQ(out, "aaaaaaa");
}

TEST_F(VfsGuest, TranslateRowWritesOnlyTheResult) {
    const uint64_t refused = static_cast<uint64_t>(-1);
    TempDir t;
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    guest_text(PATH_AT, "/dev_hdd0/x");
    // Taken before the call, so the later comparison shows that the write raised the generation of
    // the 4 KiB page holding OUT_AT.
    uint64_t gen = vm_gen_snapshot();
    EXPECT_EQ(translate_row(PATH_AT, OUT_AT, 1024), 0u);
    const char expect[] = "./gamedata/dev_hdd0/x";
    EXPECT_EQ(std::memcmp(vm_base + OUT_AT, expect, sizeof expect), 0);
    // The byte after the terminator keeps its marker: the rest of the 1024 bytes offered is not
    // padded or cleared.
    EXPECT_EQ(vm_base[OUT_AT + sizeof expect], 0xAA);
    EXPECT_GT(vm_page_gen[OUT_AT >> 12].load(), gen);

    std::memset(vm_base + OUT_AT, 0xAA, 2048);
    EXPECT_EQ(translate_row(PATH_AT, OUT_AT, sizeof expect - 1), refused);  // too small: emptied
    EXPECT_EQ(vm_base[OUT_AT], 0);
    EXPECT_EQ(vm_base[OUT_AT + 1], 0xAA);

    std::memset(vm_base + OUT_AT, 0xAA, 2048);
    guest_text(PATH_AT, "/dev_hdd1/x");
    EXPECT_EQ(translate_row(PATH_AT, OUT_AT, 1024), refused);  // no mount: untouched
    EXPECT_EQ(vm_base[OUT_AT], 0xAA);
    guest_text(PATH_AT, "/dev_hdd0/../../x");
    EXPECT_EQ(translate_row(PATH_AT, OUT_AT, 1024), refused);
    EXPECT_EQ(vm_base[OUT_AT], 0);

    std::memset(vm_base + OUT_AT, 0xAA, 2048);
    guest_text(PATH_AT, "/dev_hdd0/x");
    EXPECT_EQ(translate_row(0, OUT_AT, 1024), refused);
    EXPECT_EQ(translate_row(PATH_AT, 0, 1024), refused);
    EXPECT_EQ(translate_row(PATH_AT, OUT_AT, 0), refused);
    // The low 32 bits equal OUT_AT, so an address cut to 32 bits would write there; the marker
    // check below shows that it did not.
    EXPECT_EQ(translate_row(PATH_AT, 0x1'0000'0000ull + OUT_AT, 1024), refused);  // not a guest address
    // Only 256 bytes remain from this address, so 1024 do not fit, although the short result
    // itself would.
    EXPECT_EQ(translate_row(PATH_AT, 0xFFFFFF00u, 1024), refused);                // range leaves the window
    EXPECT_EQ(vm_base[OUT_AT], 0xAA);
    EXPECT_EQ(vm_base[0xFFFFFF00u], 0);
    // A huge size only needs the bytes that can ever be written to be valid.
    EXPECT_EQ(translate_row(PATH_AT, 0xFFFFFB00u, 0xFFFFFFFFFFull), 0u);
    // From 0xFFFFFB00 there are 1280 bytes to the end of the window, enough for the longest
    // result, so the huge size is accepted.
    EXPECT_STREQ(reinterpret_cast<const char *>(vm_base + 0xFFFFFB00u), expect);
    // A guest path longer than any guest path may be is refused before translation.
    std::string longer(1100, 'p');
    guest_text(PATH_AT, "/dev_hdd0/" + longer);
    std::memset(vm_base + OUT_AT, 0xAA, 2048);
    EXPECT_EQ(translate_row(PATH_AT, OUT_AT, 1024), refused);
    // The marker survives because this refusal comes before the output is touched, unlike a path
    // that climbs above "/".
    EXPECT_EQ(vm_base[OUT_AT], 0xAA);
}

// The guest-callable forms return 0, so the guest sees success, but they only log the call. Had
// the mapping to "/" taken effect, the last line would yield "/x".
TEST_F(VfsGuest, GuestCannotChangeTheMounts) {
    TempDir t;
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    guest_text(PATH_AT, "/dev_hdd0/");
    guest_text(PATH_AT + 0x100, "/");
    testing::internal::CaptureStderr();
    EXPECT_EQ(cellfs_add_path_mapping_hle(PATH_AT, PATH_AT + 0x100, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cellfs_set_root_path_hle(PATH_AT + 0x100, 0, 0, 0, 0, 0, 0, 0), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[vfs] guest cellfs_add_path_mapping(0x10000000, 0x10000100) ignored\n"), std::string::npos);
    EXPECT_NE(err.find("[vfs] guest cellfs_set_root_path(0x10000100) ignored\n"), std::string::npos);
    EXPECT_EQ(mount("/dev_hdd0/x"), "./gamedata/dev_hdd0/x");
}

}  // namespace
