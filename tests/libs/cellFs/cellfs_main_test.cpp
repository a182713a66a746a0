// The cellFs rows of the main list, through the mount table on a real temporary disc folder: the
// rows that run (Truncate, Ftruncate, Rename, the cellFsUtil family) and the shadowed rows with
// their own descriptor tables.
#include "libs/cellFs/cellfs.h"

#include "runtime/fs/vfs_path.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"
#include "tests/libs/cellFs/cellfs_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using testing::HasSubstr;

namespace {

// The list handlers return the whole 64-bit result register, so these codes are 64-bit with a zero
// upper half. A handler that sign-extended its code to 0xFFFFFFFF80010002 would fail the
// comparison.
constexpr uint64_t K_EINVAL = 0x80010002u;
constexpr uint64_t K_ESRCH = 0x80010005u;
constexpr uint64_t K_ENOENT = 0x80010006u;
constexpr uint64_t K_EFAULT = 0x8001000Du;
constexpr uint64_t K_EEXIST = 0x80010014u;
constexpr uint64_t K_EBADF = 0x8001002Au;

using Row = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// The handlers take eight register arguments, and the tests need at most four. The rest go in as
// 0, so a handler that reads further sees a null value and not leftovers.
uint64_t run(Row row, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return row(a, b, c, d, 0, 0, 0, 0);
}

class CellFsMain : public testing::Test {
protected:
    TempDir tmp;

    // Guest memory has to be reserved before a test can place a string or buffer in it. With a
    // size limit of 0 the guest window ends at the top of the 32-bit space, which the reads at
    // 0xFFFFFF00 below depend on. A failed assertion here keeps the test body from running.
    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        ASSERT_TRUE(vm_reserve());
        vm_size_limit = 0;
        vm_fast_read = 1;
        // The disc mount is seeded from this on the first translation of the process.
        setenv("PS3_VFS_ROOT", tmp.path.c_str(), 1);
        vfs_cache_clear();
    }

    // Returns the address so that the call can stand directly in an argument list. The evaluation
    // order of arguments is unspecified, so two paths in one call must use different addresses,
    // G_PATH and G_PATH2. The string stays in guest memory, and later calls reuse it by passing
    // the bare address.
    uint32_t path(uint32_t a, const std::string &guest) {
        guest_string(a, guest);
        return a;
    }
    std::string host(const std::string &rel) { return tmp.path + "/" + rel; }
};

TEST_F(CellFsMain, TheRowsAreInTheMainList) {
    ppu_hle_init();
    const HleMainEntry *rows = ppu_hle_main_rows();
    struct Want {
        const char *name;
        Row handler;
    };
    const Want want[] = {{"cellFsTruncate", cellFsTruncate_hle},       {"cellFsRename", cellFsRename_hle},
                         {"cellFsUtilExists", cellFsUtilExists_hle},   {"cellFsOpen", cellFsOpen_hle},
                         {"cellFsUtilCopyFile", cellFsUtilCopyFile_hle}, {"cellFsFtruncate", cellFsFtruncate_hle}};
    // The inner scan does not stop at the first match, so a second row of the same name with
    // another handler fails the test too.
    for (const Want &w : want) {
        bool found = false;
        for (uint32_t i = 0; i < ppu_hle_main_count(); i++) {
            if (std::strcmp(rows[i].name, w.name) != 0) continue;
            found = true;
            EXPECT_EQ(rows[i].handler, w.handler) << w.name;
        }
        EXPECT_TRUE(found) << w.name;
    }
}

TEST_F(CellFsMain, TruncateExtendsShortensAndRefusesMissingFiles) {
    write_host_file(host("t.bin"), patterned(100));
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(cellFsTruncate_hle, path(G_PATH, "/dev_bdvd/t.bin"), 300), 0u);
    std::string out = testing::internal::GetCapturedStdout();
    // The whole captured output is compared, so one extra line from a successful call would fail
    // here.
    EXPECT_EQ(out, "[cellFs] Truncate(path='/dev_bdvd/t.bin', size=300)\n");
    std::vector<uint8_t> got = read_host_file(host("t.bin"));
    ASSERT_EQ(got.size(), 300u);
    std::vector<uint8_t> want = patterned(100);
    // The expected content is the 100 original bytes followed by 200 zeros: growing a file must
    // neither disturb the old bytes nor leave the new ones undefined.
    want.resize(300, 0);
    EXPECT_EQ(got, want);
    // G_PATH still names t.bin from the call above, so this empties the file that was just grown
    // to 300 bytes.
    EXPECT_EQ(run(cellFsTruncate_hle, G_PATH, 0), 0u);
    EXPECT_EQ(read_host_file(host("t.bin")).size(), 0u);
    EXPECT_EQ(run(cellFsTruncate_hle, path(G_PATH, "/dev_bdvd/none.bin"), 0), K_ENOENT);
    // A failed truncate must not create the file as a side effect.
    EXPECT_FALSE(host_exists(host("none.bin")));
    EXPECT_EQ(run(cellFsTruncate_hle, 0, 0), K_EFAULT);
    EXPECT_EQ(run(cellFsTruncate_hle, path(G_PATH, "/dev_hdd1/t.bin"), 0), K_ENOENT);  // no mount
    // Nothing is open in this test. 3 is the number that the first successful Open hands out, so
    // it must be refused until then.
    EXPECT_EQ(run(cellFsFtruncate_hle, 3, 0), K_EBADF);
    EXPECT_EQ(run(cellFsFtruncate_hle, 300, 0), K_EBADF);
}

TEST_F(CellFsMain, RenameCreatesTheDestinationFolder) {
    write_host_file(host("a.bin"), {1, 2, 3});
    // Neither new nor new/dir exists on the host yet; the handler has to make both before it moves
    // the file.
    EXPECT_EQ(run(cellFsRename_hle, path(G_PATH, "/dev_bdvd/a.bin"), path(G_PATH2, "/dev_bdvd/new/dir/b.bin")), 0u);
    EXPECT_FALSE(host_exists(host("a.bin")));
    EXPECT_EQ(read_host_file(host("new/dir/b.bin")), (std::vector<uint8_t>{1, 2, 3}));
    testing::internal::CaptureStdout();
    // a.bin was moved away above, so this source is missing. The log check ends after "failed: "
    // and leaves the wording of the reason open.
    EXPECT_EQ(run(cellFsRename_hle, path(G_PATH, "/dev_bdvd/a.bin"), path(G_PATH2, "/dev_bdvd/c.bin")), K_ENOENT);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[cellFs] Rename: rename('" + host("a.bin") + "', '" + host("c.bin") + "') failed: "));
    EXPECT_EQ(run(cellFsRename_hle, 0, G_PATH2), K_EFAULT);
    // Either side leaving the mount's root is refused.
    EXPECT_EQ(run(cellFsRename_hle, path(G_PATH, "/dev_bdvd/new/dir/b.bin"), path(G_PATH2, "/dev_bdvd/../stolen.bin")),
              K_ENOENT);
    // The refused rename must leave its source in place.
    EXPECT_TRUE(host_exists(host("new/dir/b.bin")));
}

TEST_F(CellFsMain, UtilRowsWorkThroughTheMountTable) {
    make_host_dir(host("dir"));
    write_host_file(host("dir/src.bin"), patterned(20000));
    struct Exists {
        const char *guest;
        uint64_t want;
    };
    // Exists answers a plain 1 or 0 and no error code, so an unmounted device and a path that
    // leaves the root both read as "not there".
    const Exists exists[] = {{"/dev_bdvd/dir", 1},          {"/dev_bdvd/dir/src.bin", 1}, {"/dev_bdvd/dir/no", 0},
                             {"/dev_hdd1/dir", 0},          {"/dev_bdvd/../", 0}};
    for (const Exists &e : exists) EXPECT_EQ(run(cellFsUtilExists_hle, path(G_PATH, e.guest)), e.want) << e.guest;
    EXPECT_EQ(run(cellFsUtilExists_hle, 0), 0u);

    // Cleared first, so that the 20000 checked below can only come from the handler.
    vm_poke64(G_OUT, 0);
    EXPECT_EQ(run(cellFsUtilGetFileSize_hle, path(G_PATH, "/dev_bdvd/dir/src.bin"), G_OUT), 0u);
    EXPECT_EQ(vm_peek64(G_OUT), 20000u);
    EXPECT_EQ(run(cellFsUtilGetFileSize_hle, path(G_PATH, "/dev_bdvd/dir/none"), G_OUT), K_ENOENT);
    // The Util rows that return a code answer EINVAL for a null path, where Truncate and Rename
    // answer EFAULT.
    EXPECT_EQ(run(cellFsUtilGetFileSize_hle, 0, G_OUT), K_EINVAL);

    // The buffer size is larger than the file, so the count must report the 20000 bytes present
    // and not the 30000 asked for.
    EXPECT_EQ(run(cellFsUtilReadFile_hle, path(G_PATH, "/dev_bdvd/dir/src.bin"), G_BUF, 30000, G_OUT), 0u);
    EXPECT_EQ(vm_peek64(G_OUT), 20000u);
    EXPECT_EQ(guest_bytes(G_BUF, 20000), patterned(20000));
    // Near the top of memory only what fits is read.
    EXPECT_EQ(run(cellFsUtilReadFile_hle, G_PATH, 0xFFFFFF00u, 20000, G_OUT), 0u);
    // From 0xFFFFFF00 to the end of the 32-bit space there are 0x100 bytes, so 256 of the 20000
    // are delivered and the call still succeeds.
    EXPECT_EQ(vm_peek64(G_OUT), 0x100u);
    EXPECT_EQ(run(cellFsUtilReadFile_hle, G_PATH, 0, 10, G_OUT), K_EINVAL);
    EXPECT_EQ(run(cellFsUtilReadFile_hle, path(G_PATH, "/dev_bdvd/dir"), G_BUF, 10, G_OUT), K_ENOENT);

    std::memcpy(vm_base + G_BUF, "hello", 5);
    EXPECT_EQ(run(cellFsUtilWriteFile_hle, path(G_PATH, "/dev_bdvd/dir/w.txt"), G_BUF, 5, G_OUT), 0u);
    EXPECT_EQ(vm_peek64(G_OUT), 5u);
    EXPECT_EQ(read_host_file(host("dir/w.txt")), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    // Only 0x100 of the 0x200 source bytes lie inside guest memory. A read is shortened in that
    // case, but a write is refused whole, and before the file is emptied: w.txt keeps its 5 bytes.
    EXPECT_EQ(run(cellFsUtilWriteFile_hle, G_PATH, 0xFFFFFF00u, 0x200, G_OUT), K_EFAULT);
    EXPECT_EQ(read_host_file(host("dir/w.txt")).size(), 5u);
    // A missing parent folder gives ESRCH, while a path without a mount gives ENOENT. WriteFile
    // does not create folders as Rename does.
    EXPECT_EQ(run(cellFsUtilWriteFile_hle, path(G_PATH, "/dev_bdvd/nofolder/x/w.txt"), G_BUF, 5, G_OUT), K_ESRCH);
    EXPECT_EQ(run(cellFsUtilWriteFile_hle, path(G_PATH, "/dev_hdd1/w.txt"), G_BUF, 5, G_OUT), K_ENOENT);

    EXPECT_EQ(run(cellFsUtilCopyFile_hle, path(G_PATH, "/dev_bdvd/dir/src.bin"), path(G_PATH2, "/dev_bdvd/dir/copy.bin")),
              0u);
    EXPECT_EQ(read_host_file(host("dir/copy.bin")), patterned(20000));
    EXPECT_EQ(run(cellFsUtilCopyFile_hle, path(G_PATH, "/dev_bdvd/dir/none"), path(G_PATH2, "/dev_bdvd/dir/c2.bin")),
              K_ENOENT);
    // The source has to be opened before the destination is created, or a failed copy would leave
    // an empty c2.bin behind.
    EXPECT_FALSE(host_exists(host("dir/c2.bin")));
    EXPECT_EQ(run(cellFsUtilCopyFile_hle, 0, G_PATH2), K_EINVAL);

    EXPECT_EQ(run(cellFsUtilMkdirAll_hle, path(G_PATH, "/dev_bdvd/m/n/o")), 0u);
    EXPECT_TRUE(host_exists(host("m/n/o")));
    // The guest path is 10 + 1100 = 1110 characters long and is refused as an argument error, not
    // as a missing file.
    EXPECT_EQ(run(cellFsUtilMkdirAll_hle, path(G_PATH, "/dev_bdvd/" + std::string(1100, 'x'))), K_EINVAL);
    EXPECT_EQ(run(cellFsUtilMkdirAll_hle, path(G_PATH, "/dev_hdd1/m")), K_ENOENT);
}

// A destination that is the source itself keeps the file whole (opening it for writing would empty
// it first).
TEST_F(CellFsMain, UtilCopyFileOntoItsOwnSourceKeepsTheFile) {
    make_host_dir(host("dir"));
    write_host_file(host("dir/Src.bin"), patterned(20000));
    // The three spellings are the same name, another letter case and a detour through "..".
    // Comparing guest strings would catch only the first, so the check has to work on the resolved
    // file.
    const char *same[] = {"/dev_bdvd/dir/Src.bin", "/dev_bdvd/dir/SRC.BIN", "/dev_bdvd/dir/../dir/src.bin"};
    for (const char *dst : same) {
        EXPECT_EQ(run(cellFsUtilCopyFile_hle, path(G_PATH, "/dev_bdvd/dir/Src.bin"), path(G_PATH2, dst)), 0u) << dst;
        EXPECT_EQ(read_host_file(host("dir/Src.bin")), patterned(20000)) << dst;
    }
    // Another file is still overwritten with the copy.
    write_host_file(host("dir/other.bin"), {1, 2, 3});
    EXPECT_EQ(run(cellFsUtilCopyFile_hle, path(G_PATH, "/dev_bdvd/dir/Src.bin"), path(G_PATH2, "/dev_bdvd/dir/other.bin")),
              0u);
    EXPECT_EQ(read_host_file(host("dir/other.bin")), patterned(20000));
}

TEST_F(CellFsMain, ShadowedRowsKeepTheirOwnDescriptorTables) {
    write_host_file(host("f.bin"), patterned(64));
    make_host_dir(host("d/Sub"));
    write_host_file(host("d/b.txt"), {1});
    testing::internal::CaptureStdout();
    // Flag value 2 opens for reading and writing, which the Ftruncate on this descriptor needs
    // further down.
    ASSERT_EQ(run(cellFsOpen_hle, path(G_PATH, "/dev_bdvd/f.bin"), 2, G_OUT), 0u);
    uint32_t fd = vm_peek32(G_OUT);
    EXPECT_EQ(fd, 3u);
    ASSERT_EQ(run(cellFsRead_hle, fd, G_BUF, 16, G_OUT2), 0u);
    EXPECT_EQ(vm_peek64(G_OUT2), 16u);
    EXPECT_EQ(guest_bytes(G_BUF, 16), std::vector<uint8_t>(patterned(16)));
    ASSERT_EQ(run(cellFsLseek_hle, fd, static_cast<uint64_t>(-4), 2, G_OUT2), 0u);
    // Origin 2 counts from the end: 64 - 4 = 60.
    EXPECT_EQ(vm_peek64(G_OUT2), 60u);
    ASSERT_EQ(run(cellFsFstat_hle, fd, G_BUF), 0u);
    EXPECT_EQ(vm_peek32(G_BUF) & 0xF000u, 0x8000u);
    EXPECT_EQ(vm_peek64(G_BUF + 36), 64u);
    // These rows report a block size of 4096 in the stat record, where the override handlers
    // report 512.
    EXPECT_EQ(vm_peek64(G_BUF + 44), 4096u);
    ASSERT_EQ(run(cellFsFtruncate_hle, fd, 10), 0u);
    EXPECT_EQ(read_host_file(host("f.bin")).size(), 10u);
    EXPECT_EQ(run(cellFsClose_hle, fd), 0u);
    // Closing twice is an error in this table. The override handler answers 0 for the same call.
    EXPECT_EQ(run(cellFsClose_hle, fd), K_EBADF);
    EXPECT_EQ(run(cellFsRead_hle, fd, G_BUF, 1, G_OUT2), K_EBADF);

    ASSERT_EQ(run(cellFsOpendir_hle, path(G_PATH, "/dev_bdvd/d"), G_OUT), 0u);
    uint32_t dfd = vm_peek32(G_OUT);
    // Directory descriptors start at 0 while files start at 3, which shows that the two kinds are
    // numbered in separate tables.
    EXPECT_EQ(dfd, 0u);
    std::vector<std::string> names;
    for (;;) {
        ASSERT_EQ(run(cellFsReaddir_hle, dfd, G_BUF, G_OUT2), 0u);
        if (vm_peek64(G_OUT2) == 0) break;
        // In a directory record byte 0 is the type, 1 for a folder and 2 for a file, byte 1 is the
        // name length, and the name starts at byte 2.
        names.emplace_back(reinterpret_cast<const char *>(vm_base + G_BUF + 2));
        EXPECT_EQ(vm_peek8(G_BUF), names.back() == "b.txt" ? 2u : 1u) << names.back();
    }
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "b.txt", "Sub"}));
    EXPECT_EQ(run(cellFsClosedir_hle, dfd), 0u);
    EXPECT_EQ(run(cellFsClosedir_hle, dfd), K_EBADF);
    EXPECT_EQ(run(cellFsReaddir_hle, 64, G_BUF, G_OUT2), K_EBADF);

    // Unlink and Chmod answer 0 and change nothing.
    EXPECT_EQ(run(cellFsUnlink_hle, path(G_PATH, "/dev_bdvd/f.bin")), 0u);
    EXPECT_EQ(run(cellFsChmod_hle, G_PATH, 0), 0u);
    EXPECT_EQ(run(cellFsUnlink_hle, 0), K_EFAULT);
    // Mkdir creates the folder with its ancestors inside the mount's root.
    EXPECT_EQ(run(cellFsMkdir_hle, path(G_PATH, "/dev_bdvd/made"), 0777), 0u);
    EXPECT_EQ(run(cellFsMkdir_hle, path(G_PATH, "/dev_bdvd/made/a/b/"), 0777), 0u);
    // The name is matched without regard to case, so MADE is the existing folder made: the guest
    // gets EEXIST and no second folder appears.
    EXPECT_EQ(run(cellFsMkdir_hle, path(G_PATH, "/dev_bdvd/MADE"), 0777), K_EEXIST);
    // f.bin is a file and cannot hold a folder. The guest sees ENOENT, and the host's own reason
    // appears only in the log line checked below.
    EXPECT_EQ(run(cellFsMkdir_hle, path(G_PATH, "/dev_bdvd/f.bin/x"), 0777), K_ENOENT);
    EXPECT_EQ(run(cellFsMkdir_hle, path(G_PATH, "/dev_bdvd/../../up"), 0777), K_ENOENT);
    EXPECT_EQ(run(cellFsMkdir_hle, path(G_PATH, "/nowhere/x"), 0777), K_ENOENT);
    EXPECT_EQ(run(cellFsMkdir_hle, 0, 0777), K_EFAULT);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(host_exists(host("made/a/b")));
    EXPECT_FALSE(host_exists(host("MADE")));
    EXPECT_FALSE(host_exists(tmp.path + "/../up"));
    EXPECT_TRUE(host_exists(host("f.bin")));
    EXPECT_THAT(out, HasSubstr("[cellFs] Mkdir: mkdir('" + host("f.bin/x") + "') failed: Not a directory\n"));
    // Neither the two successful calls nor the EEXIST answer may print a failure line for made.
    EXPECT_EQ(out.find("[cellFs] Mkdir: mkdir('" + host("made")), std::string::npos) << out;
    EXPECT_THAT(out, HasSubstr("[cellFs] Open(path='/dev_bdvd/f.bin', flags=0x2)\n"));
    EXPECT_THAT(out, HasSubstr("[cellFs] Open: fd=3 -> '" + host("f.bin") + "'\n"));
    EXPECT_THAT(out, HasSubstr("[cellFs] Mkdir(path='/dev_bdvd/made', mode=0777)\n"));
    EXPECT_THAT(out, HasSubstr("[cellFs] Unlink(path='/dev_bdvd/f.bin')\n"));
    EXPECT_THAT(out, HasSubstr("[cellFs] Opendir: dir_fd=0 -> '" + host("d") + "'\n"));
}

}  // namespace
