// The cellFs override handlers on a real temporary game folder: open, read, seek, stat and list
// through the handlers with guest buffers checked byte for byte; the guest window's end; AIO with a
// guest callback; threads sharing a descriptor; hostile arguments.
//
// ctest runs every TEST in its own process, so the descriptor table and the cached switches start
// fresh in each.
#include "libs/cellFs/cellfs.h"

#include "runner/startup/startup.h"
#include "runtime/fs/vfs_path.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/ppu/ppu_func_table.h"
#include "tests/libs/cellFs/cellfs_test_util.h"
#include "tests/runtime/fs/listing_order_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;

namespace {

// The codes are 32 bits wide here because most checks look at the low half of the result; the
// argument table at the end of the file adds the upper half itself. A descriptor that is not open
// gives EAGAIN from most of these handlers, not the EBADF of the main list's rows.
constexpr uint32_t K_EAGAIN = 0x80010001u;
constexpr uint32_t K_ENOENT = 0x80010006u;
constexpr uint32_t K_EFAULT = 0x8001000Du;
constexpr uint32_t K_EISDIR = 0x80010012u;
constexpr uint32_t K_EBADF = 0x8001002Au;

// vfs_root holds only a pointer into this string, so the string is global and outlives the fixture
// object.
std::string g_root;

class CellFs : public testing::Test {
protected:
    TempDir tmp;
    std::string usrdir;

    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        ASSERT_TRUE(vm_reserve());
        vm_size_limit = 0;
        vm_fast_read = 1;
        // Assigning to the string may move its buffer, so vfs_root has to be set again after every
        // assignment, as the next line does.
        g_root = tmp.path;
        vfs_root = g_root.c_str();
        usrdir = tmp.path + "/PS3_GAME/USRDIR";
        make_host_dir(usrdir);
        // Cached lookups are dropped once the new root is in place, so that no translation made
        // under an earlier root is reused.
        vfs_cache_clear();
    }

    // cellFsOpen of a guest path; the descriptor into *fd.
    uint32_t open(const std::string &guest, uint32_t flags, uint32_t *fd) {
        guest_string(G_PATH, guest);
        // The marker tells an untouched output word from a stored descriptor: after a refused open
        // the caller finds 0xFFFFFFFF in *fd.
        vm_poke32(G_OUT, 0xFFFFFFFFu);
        uint32_t r = call(cellfs_open, {G_PATH, flags, G_OUT});
        *fd = vm_peek32(G_OUT);
        return r;
    }

    uint32_t read(uint32_t fd, uint32_t buf, uint64_t size, uint64_t *count) {
        // The filler makes a count that the handler never stored show up as a huge number. The
        // count is copied out on failure too, so callers may trust it only when the result is 0.
        vm_poke64(G_OUT2, 0xAAAAAAAAAAAAAAAAull);
        uint32_t r = call(cellfs_read, {fd, buf, size, G_OUT2});
        *count = vm_peek64(G_OUT2);
        return r;
    }
};

TEST_F(CellFs, RegistersItsRowsAfterTheOverlayRows) {
    static bool overlay_ran;
    // The hook is a plain function pointer, which only a lambda without captures converts to; that
    // is why overlay_ran is static.
    cellfs_overlay_register = [] {
        overlay_ran = true;
        ppu_hle_override(nid_from_name("cellFsOpen"), "d00_fs_open", ppu_hle_nop);
    };
    // Rows may already be registered, so every index below is taken relative to this count.
    uint32_t before = ppu_hle_override_count();
    cellfs_register();
    EXPECT_TRUE(overlay_ran);
    // The order matters: row i after the overlay row must carry names[i], and the handler checks
    // at the end address rows 3 and 15 by position.
    const char *names[] = {"cellFsOpen", "cellFsSdataOpen", "cellFsClose", "cellFsRead", "cellFsWrite",
                           "cellFsLseek", "cellFsFGetBlockSize", "cellFsGetBlockSize", "cellFsStat", "cellFsFstat",
                           "cellFsOpendir", "cellFsGetDirectoryEntries", "cellFsReaddir", "cellFsClosedir",
                           "cellFsMkdir", "cellFsRmdir", "cellFsUnlink", "cellFsFsync", "cellFsGetFreeSize",
                           "cellFsChmod", "cellFsUtime", "cellFsSdataOpenByFd",
                           "cellFsAllocateFileAreaWithoutZeroFill", "cellFsAioInit", "cellFsAioFinish",
                           "cellFsAioRead", "cellFsAioCancel"};
    // One row comes from the overlay hook and 27 from cellFs itself. The overlay row must be in
    // front, because a search that takes the first match then finds it before the cellFs row of
    // the same name.
    ASSERT_EQ(ppu_hle_override_count(), before + 1 + 27);
    const HleOverrideEntry *rows = ppu_hle_override_rows();
    EXPECT_STREQ(rows[before].name, "d00_fs_open");
    for (uint32_t i = 0; i < 27; i++) {
        EXPECT_STREQ(rows[before + 1 + i].name, names[i]);
        EXPECT_EQ(rows[before + 1 + i].nid, nid_from_name(names[i])) << names[i];
    }
    EXPECT_EQ(rows[before + 1 + 3].handler, cellfs_read);
    EXPECT_EQ(rows[before + 1 + 15].handler, ppu_hle_return_ok);  // cellFsRmdir
}

TEST_F(CellFs, OpenReadSeekAndStatMatchTheHostFile) {
    std::vector<uint8_t> data = patterned(10000);
    write_host_file(usrdir + "/Data.BIN", data);
    uint32_t fd = 0;
    testing::internal::CaptureStderr();
    // The guest names the file in another case: the host layer resolves it.
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/data.bin", 0, &fd), 0u);
    // Descriptors 0 to 2 are never handed out for files, so the first open gives 3.
    EXPECT_EQ(fd, 3u);
    uint64_t n = 0;
    ASSERT_EQ(read(fd, G_BUF, 4096, &n), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[fs] open '/dev_bdvd/PS3_GAME/USRDIR/data.bin' -> fd 3\n"));
    // The log shows the first four bytes read as the magic and a running byte total, and marks the
    // first read on each descriptor.
    char want[160];
    std::snprintf(want, sizeof want,
                  "[fs] read fd=3 nbytes=4096 -> 4096 (magic=%02X%02X%02X%02X, total=4096)  <= FIRST READ ON THIS FD\n",
                  data[0], data[1], data[2], data[3]);
    EXPECT_THAT(err, HasSubstr(want));
    ASSERT_EQ(n, 4096u);
    EXPECT_EQ(guest_bytes(G_BUF, 4096), std::vector<uint8_t>(data.begin(), data.begin() + 4096));

    struct Seek {
        int64_t offset;
        uint32_t origin;
        uint64_t position;
    };
    // Each seek starts where the one before it ended, so the order counts. From 100, 50 further is
    // 150; 16 before the end of 10000 is 9984; the unknown origin 7 counts from the start and
    // gives 5; 4 back from there is 1.
    const Seek seeks[] = {{100, 0, 100}, {50, 1, 150}, {-16, 2, 9984}, {5, 7, 5}, {-4, 1, 1}};
    for (const Seek &s : seeks) {
        vm_poke64(G_OUT, 0);
        EXPECT_EQ(call(cellfs_lseek, {fd, static_cast<uint64_t>(s.offset), s.origin, G_OUT}), 0u);
        EXPECT_EQ(vm_peek64(G_OUT), s.position) << s.offset << " from " << s.origin;
    }
    call(cellfs_lseek, {fd, static_cast<uint64_t>(-16), 2, G_OUT});
    ASSERT_EQ(read(fd, G_BUF + 8192, 100, &n), 0u);
    // Only 16 bytes are left before the end, so a request for 100 succeeds with a short count.
    ASSERT_EQ(n, 16u);
    EXPECT_EQ(guest_bytes(G_BUF + 8192, 16), std::vector<uint8_t>(data.end() - 16, data.end()));
    // At the end: 0 bytes, success.
    ASSERT_EQ(read(fd, G_BUF, 100, &n), 0u);
    EXPECT_EQ(n, 0u);

    // fstat: the size, and the position stays where it was.
    call(cellfs_lseek, {fd, 1234, 0, G_OUT});
    ASSERT_EQ(call(cellfs_fstat, {fd, G_OUT2}), 0u);
    // 0x81B6 is the regular file type 0x8000 with permissions 0666 in octal. The folder below
    // gives 0x41FF, which is type 0x4000 with 0777.
    EXPECT_EQ(vm_peek32(G_OUT2), 0x81B6u);
    EXPECT_EQ(vm_peek64(G_OUT2 + 36), 10000u);
    EXPECT_EQ(vm_peek64(G_OUT2 + 44), 512u);
    // Reading from 1234 shows that finding the size did not leave the stream at the end of the
    // file.
    ASSERT_EQ(read(fd, G_BUF, 4, &n), 0u);
    EXPECT_EQ(guest_bytes(G_BUF, 4), std::vector<uint8_t>(data.begin() + 1234, data.begin() + 1238));

    // stat of the file and of its folder (written with a trailing separator).
    guest_string(G_PATH, "/dev_bdvd/PS3_GAME/USRDIR/DATA.bin");
    // The record is 52 bytes long. It is filled with a pattern first, so that the zeros expected
    // in bytes 4 to 35 must have been written by the handler.
    std::memset(vm_base + G_OUT2, 0x55, 52);
    ASSERT_EQ(call(cellfs_stat, {G_PATH, G_OUT2}), 0u);
    EXPECT_EQ(vm_peek32(G_OUT2), 0x81B6u);
    for (uint32_t off = 4; off < 36; off += 4) EXPECT_EQ(vm_peek32(G_OUT2 + off), 0u) << off;
    EXPECT_EQ(vm_peek64(G_OUT2 + 36), 10000u);
    EXPECT_EQ(vm_peek64(G_OUT2 + 44), 512u);
    guest_string(G_PATH, "/dev_bdvd/PS3_GAME/USRDIR/");
    ASSERT_EQ(call(cellfs_stat, {G_PATH, G_OUT2}), 0u);
    EXPECT_EQ(vm_peek32(G_OUT2), 0x41FFu);
    guest_string(G_PATH, "/dev_bdvd/PS3_GAME/USRDIR/missing.bin");
    EXPECT_EQ(call(cellfs_stat, {G_PATH, G_OUT2}), K_ENOENT);

    EXPECT_EQ(call(cellfs_close, {fd}), 0u);
    // After the close the number must no longer reach the old stream.
    EXPECT_EQ(read(fd, G_BUF, 4, &n), K_EAGAIN);
}

// The flag bits and what they do to the host file.
TEST_F(CellFs, OpenFlagsMapToHostAccess) {
    // One open with its flags, whether the host file is there beforehand, the expected result, and
    // the content left after the write.
    struct Case {
        uint32_t flags;
        bool exists_before;
        uint32_t result;
        std::string after;  // the host file's content after writing "XY" (when opened)
    };
    // The low bits choose the access: 0 reads, 1 writes, 2 does both. 0x40 creates, 0x200 empties
    // and 0x400 appends. Without 0x200 the two letters replace only the first two of abcdef, which
    // gives XYcdef.
    const Case cases[] = {
        {0x000, true, 0, "abcdef"},         // read only: the write stores nothing
        {0x001, true, 0, "XYcdef"},         // write only, no truncation
        {0x002, true, 0, "XYcdef"},         // read and write
        {0x201, true, 0, "XY"},             // truncate
        {0x401, true, 0, "abcdefXY"},       // append
        {0x402, true, 0, "abcdefXY"},       // append, read and write
        {0x041, false, 0, "XY"},            // create
        {0x001, false, K_ENOENT, ""},         // no create: missing
        {0x080 | 0x001, true, 0, "XYcdef"}, // other bits ignored
    };
    int i = 0;
    for (const Case &c : cases) {
        // Each case gets a file of its own, so no content or cached name carries over from the
        // case before.
        std::string name = "f" + std::to_string(i++) + ".dat";
        std::string host = usrdir + "/" + name;
        if (c.exists_before) write_host_file(host, {'a', 'b', 'c', 'd', 'e', 'f'});
        uint32_t fd = 0;
        testing::internal::CaptureStderr();
        uint32_t r = open("/dev_bdvd/PS3_GAME/USRDIR/" + name, c.flags, &fd);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, c.result) << name;
        // A refused open logs exactly one line with both paths and the flags, and it must not
        // leave a new file behind.
        if (r != 0) {
            char line[256];
            std::snprintf(line, sizeof line, "[fs] open FAIL '/dev_bdvd/PS3_GAME/USRDIR/%s' -> '%s' (flags=0x%X)\n",
                          name.c_str(), host.c_str(), c.flags);
            EXPECT_EQ(err, line);
            EXPECT_FALSE(host_exists(host));
            continue;
        }
        std::memcpy(vm_base + G_BUF, "XY", 2);
        ASSERT_EQ(call(cellfs_write, {fd, G_BUF, 2, G_OUT2}), 0u);
        // Writing through a read-only descriptor still answers 0; only the stored count of 0 tells
        // the guest that nothing was written.
        EXPECT_EQ(vm_peek64(G_OUT2), c.flags == 0 ? 0u : 2u) << name;
        // The descriptor is closed before the host file is read back, so that buffered data has
        // reached it.
        call(cellfs_close, {fd});
        std::vector<uint8_t> got = read_host_file(host);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.after) << name;
    }
}

TEST_F(CellFs, OpenOfAFolderGivesEisdirAndNoDescriptor) {
    make_host_dir(usrdir + "/movies");
    uint32_t fd = 0;
    EXPECT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/movies", 0, &fd), K_EISDIR);
    EXPECT_EQ(fd, 0xFFFFFFFFu);  // nothing written
    write_host_file(usrdir + "/a.bin", {1});
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), 0u);
    // The refused folder took no table slot, so the first real open still gets number 3.
    EXPECT_EQ(fd, 3u);
}

TEST_F(CellFs, TheTableHoldsDescriptors3To255AndAFullTableClosesTheHostFile) {
    write_host_file(usrdir + "/a.bin", {1, 2, 3});
    std::vector<uint32_t> fds;
    testing::internal::CaptureStderr();
    // Numbers 3 to 255 make 255 - 3 + 1 = 253 open descriptors, which fills the table.
    for (int i = 0; i < 253; i++) {
        uint32_t fd = 0;
        ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), 0u) << i;
        fds.push_back(fd);
    }
    // Counted while the table is full. The next open may reach the host file before it finds no
    // free slot, and it must then close that file again, or every refused open would leak a host
    // descriptor.
    int host_before = open_host_fds();
    uint32_t fd = 0;
    EXPECT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), K_EAGAIN);
    EXPECT_EQ(open_host_fds(), host_before);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fds.front(), 3u);
    EXPECT_EQ(fds.back(), 255u);
    // The lowest free number is reused.
    call(cellfs_close, {17});
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), 0u);
    // 17 is the only gap in the full table, so the new descriptor must land there.
    EXPECT_EQ(fd, 17u);
}

TEST_F(CellFs, FileAndDirectoryDescriptorsShareOneNumbering) {
    write_host_file(usrdir + "/a.bin", {1});
    guest_string(G_PATH, "/dev_bdvd/PS3_GAME/USRDIR");
    ASSERT_EQ(call(cellfs_opendir, {G_PATH, G_OUT}), 0u);
    EXPECT_EQ(vm_peek32(G_OUT), 3u);
    uint32_t fd = 0;
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), 0u);
    // The folder holds 3, so the file gets 4. Each handler must therefore check the kind of a
    // descriptor as well as its range, which the two calls below confirm.
    EXPECT_EQ(fd, 4u);
    uint64_t n;
    EXPECT_EQ(read(3, G_BUF, 1, &n), K_EAGAIN);  // a directory is no file
    EXPECT_EQ(call(cellfs_readdir, {4, G_BUF, G_OUT2}), K_EAGAIN);  // and a file no directory
}

// "." and ".." first, then the names sorted case-insensitively, whatever order the host lists.
TEST_F(CellFs, ReaddirDeliversDotsThenSortedNamesThenZeroBytes) {
    std::string dir = usrdir + "/list";
    make_host_dir(dir + "/Zeta");
    make_host_dir(dir + "/alpha");
    write_host_file(dir + "/b.txt", {1, 2});
    write_host_file(dir + "/C.TXT", {1, 2, 3});
    write_host_file(dir + "/Beta.dat", {});
    guest_string(G_PATH, "/dev_bdvd/PS3_GAME/USRDIR/list/");
    ASSERT_EQ(call(cellfs_opendir, {G_PATH, G_OUT}), 0u);
    uint32_t fd = vm_peek32(G_OUT);
    struct Want {
        const char *name;
        uint8_t type;
    };
    // Types are 1 for a folder and 2 for a file. Folders are not grouped: they sort among the
    // files by name. b.txt comes before Beta.dat because the dot has a lower character code than
    // the letter E.
    const Want want[] = {{".", 1}, {"..", 1}, {"alpha", 1}, {"b.txt", 2}, {"Beta.dat", 2}, {"C.TXT", 2}, {"Zeta", 1}};
    for (const Want &w : want) {
        // The whole 258-byte record is overwritten with 0x77, so the name comparison only passes
        // if the handler wrote the terminating zero itself.
        std::memset(vm_base + G_BUF, 0x77, 258);
        vm_poke64(G_OUT2, 0);
        ASSERT_EQ(call(cellfs_readdir, {fd, G_BUF, G_OUT2}), 0u);
        EXPECT_EQ(vm_peek64(G_OUT2), 258u);
        EXPECT_EQ(vm_peek8(G_BUF), w.type) << w.name;
        EXPECT_EQ(vm_peek8(G_BUF + 1), std::strlen(w.name));
        EXPECT_STREQ(reinterpret_cast<const char *>(vm_base + G_BUF + 2), w.name);
    }
    // The end of the listing is a successful call with a count of 0, so the count is first set to
    // a value that cannot be mistaken for it.
    vm_poke64(G_OUT2, 99);
    ASSERT_EQ(call(cellfs_readdir, {fd, G_BUF, G_OUT2}), 0u);
    EXPECT_EQ(vm_peek64(G_OUT2), 0u);
    EXPECT_EQ(call(cellfs_closedir, {fd}), 0u);
    EXPECT_EQ(call(cellfs_readdir, {fd, G_BUF, G_OUT2}), K_EAGAIN);
    // Closing a directory descriptor a second time is answered with 0, unlike reading from it.
    EXPECT_EQ(call(cellfs_closedir, {fd}), 0u);
}

// The Windows build lists names folded to upper case: "_" and "[" come after the letters.
TEST_F(CellFs, ListingsFollowTheUpperCaseOrderOfTheWindowsBuild) {
    std::string dir = usrdir + "/order";
    // The helper supplies the names in the expected order, so the same list serves to create the
    // entries and to check them.
    std::vector<std::string> names = listing_order_names();
    make_host_dir(dir);
    // Created in reverse, so that no host order happens to be the right one.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (*it == "Sub") make_host_dir(dir + "/" + *it);
        else write_host_file(dir + "/" + *it, {1});
    }
    std::vector<std::string> want = {".", ".."};
    want.insert(want.end(), names.begin(), names.end());

    guest_string(G_PATH, "/dev_bdvd/PS3_GAME/USRDIR/order");
    ASSERT_EQ(call(cellfs_opendir, {G_PATH, G_OUT}), 0u);
    uint32_t fd = vm_peek32(G_OUT);
    std::vector<std::string> got;
    for (;;) {
        ASSERT_EQ(call(cellfs_readdir, {fd, G_BUF, G_OUT2}), 0u);
        // A count of 0 is the only way out of the loop apart from a failed assertion.
        if (vm_peek64(G_OUT2) == 0) break;
        got.emplace_back(reinterpret_cast<const char *>(vm_base + G_BUF + 2));
    }
    EXPECT_EQ(got, want) << "cellFsReaddir";
    EXPECT_EQ(call(cellfs_closedir, {fd}), 0u);

    // The first listing ran to its end, so the folder is opened again to start from the first
    // entry.
    ASSERT_EQ(call(cellfs_opendir, {G_PATH, G_OUT}), 0u);
    fd = vm_peek32(G_OUT);
    // The buffer has room for 32 records of 312 bytes. The expected list must stay within that,
    // because it is compared against a single call.
    ASSERT_EQ(call64(cellfs_get_directory_entries, {fd, G_BUF, 312 * 32, G_OUT2}), 0u);
    ASSERT_EQ(vm_peek32(G_OUT2), want.size());
    got.clear();
    for (uint32_t i = 0; i < want.size(); i++)
        got.emplace_back(reinterpret_cast<const char *>(vm_base + G_BUF + i * 312 + 54));
    EXPECT_EQ(got, want) << "cellFsGetDirectoryEntries";
    EXPECT_EQ(call(cellfs_closedir, {fd}), 0u);
}

TEST_F(CellFs, GetDirectoryEntriesWritesStatAndDirentRecords) {
    std::string dir = usrdir + "/list";
    make_host_dir(dir + "/sub");
    write_host_file(dir + "/file.bin", patterned(777));
    guest_string(G_PATH, "/dev_bdvd/PS3_GAME/USRDIR/list");
    ASSERT_EQ(call(cellfs_opendir, {G_PATH, G_OUT}), 0u);
    uint32_t fd = vm_peek32(G_OUT);
    // 311 bytes hold no entry.
    vm_poke32(G_OUT2, 99);
    // A record takes 312 bytes, so 311 leave no room for one. The call still succeeds and replaces
    // the 99 with 0.
    ASSERT_EQ(call64(cellfs_get_directory_entries, {fd, G_BUF, 311, G_OUT2}), 0u);
    EXPECT_EQ(vm_peek32(G_OUT2), 0u);
    // Room for three: ".", "..", "file.bin".
    std::memset(vm_base + G_BUF, 0x77, 312 * 4);
    // 312 * 3 + 100 = 1036 bytes hold three whole records; the 100 left over are not used for a
    // partial one.
    ASSERT_EQ(call64(cellfs_get_directory_entries, {fd, G_BUF, 312 * 3 + 100, G_OUT2}), 0u);
    ASSERT_EQ(vm_peek32(G_OUT2), 3u);
    // The two dot entries fill records 0 and 1, so file.bin is at index 2. A record is a 52-byte
    // stat block, then the type at 52, the name length at 53 and the name from 54.
    uint32_t e = G_BUF + 2 * 312;
    EXPECT_EQ(vm_peek32(e) & 0xF000u, 0x8000u);
    EXPECT_EQ(vm_peek64(e + 36), 777u);
    EXPECT_EQ(vm_peek64(e + 44), 512u);
    EXPECT_NE(vm_peek64(e + 20), 0u);  // modification time
    EXPECT_EQ(vm_peek8(e + 52), 2u);
    EXPECT_EQ(vm_peek8(e + 53), 8u);
    EXPECT_STREQ(reinterpret_cast<const char *>(vm_base + e + 54), "file.bin");
    // The stat block and the directory record take 52 + 258 = 310 bytes, which leaves two bytes of
    // padding up to 312.
    EXPECT_EQ(vm_peek16(e + 310), 0u);  // padding cleared
    EXPECT_EQ(vm_peek8(G_BUF + 312 * 3), 0x77u);  // nothing past the count
    EXPECT_EQ(vm_peek32(G_BUF) & 0xF000u, 0x4000u);  // "."
    // Then the folder, then the end.
    ASSERT_EQ(call64(cellfs_get_directory_entries, {fd, G_BUF, 312 * 4, G_OUT2}), 0u);
    // The descriptor remembers its place: this call continues after file.bin and returns the one
    // remaining entry, although there is room for four.
    ASSERT_EQ(vm_peek32(G_OUT2), 1u);
    EXPECT_EQ(vm_peek32(G_BUF) & 0xF000u, 0x4000u);
    EXPECT_EQ(vm_peek8(G_BUF + 52), 1u);
    EXPECT_STREQ(reinterpret_cast<const char *>(vm_base + G_BUF + 54), "sub");
    ASSERT_EQ(call64(cellfs_get_directory_entries, {fd, G_BUF, 312 * 4, G_OUT2}), 0u);
    EXPECT_EQ(vm_peek32(G_OUT2), 0u);
}

// A folder whose host path is longer than the table keeps (1023 characters) is refused: kept cut,
// its entries would be stat'ed in another folder.
TEST_F(CellFs, OpendirRefusesAFolderWhoseHostPathDoesNotFit) {
    // The path grows by 200 characters at a time, a separator and 199 letters, and the last piece
    // fills the remainder. With a 20-character temporary folder the host path starts at 36 and
    // reaches 836 after four rounds; a separator and 186 letters then make 1023. No single name
    // exceeds 199 characters, which stays within the usual host limit of 255.
    std::string rel = "PS3_GAME/USRDIR";
    while (tmp.path.size() + 1 + rel.size() + 1 + 200 <= 1023) rel += "/" + std::string(199, 'd');
    rel += "/" + std::string(1023 - tmp.path.size() - 1 - rel.size() - 1, 'e');  // host path: 1023 characters
    std::string fits = tmp.path + "/" + rel;
    ASSERT_EQ(fits.size(), 1023u);
    make_host_dir(fits + "/f");
    write_host_file(fits + "/f/x.bin", {1});
    // The guest path itself must stay within 1023 characters, so that the refusal below comes from
    // the length of the host path.
    ASSERT_LE(("/dev_bdvd/" + rel + "/f").size(), 1023u);

    // 1023 characters: listed, and the entries are typed from the right folder.
    guest_string(G_PATH, "/dev_bdvd/" + rel);
    ASSERT_EQ(call(cellfs_opendir, {G_PATH, G_OUT}), 0u);
    uint32_t fd = vm_peek32(G_OUT);
    ASSERT_EQ(call64(cellfs_get_directory_entries, {fd, G_BUF, 312 * 4, G_OUT2}), 0u);
    ASSERT_EQ(vm_peek32(G_OUT2), 3u);
    // The type needs a stat by full host path. A cut path would look in the wrong folder and could
    // not report f as a folder.
    EXPECT_EQ(vm_peek8(G_BUF + 2 * 312 + 52), 1u);  // "f" is a folder
    call(cellfs_closedir, {fd});

    // 1025 characters: refused, no descriptor.
    guest_string(G_PATH, "/dev_bdvd/" + rel + "/f");
    vm_poke32(G_OUT, 0xFFFFFFFFu);
    // The separator and the f add two characters to the 1023.
    EXPECT_EQ(call(cellfs_opendir, {G_PATH, G_OUT}), K_ENOENT);
    EXPECT_EQ(vm_peek32(G_OUT), 0xFFFFFFFFu);
    // 3 is the number this open would have received, so it must still be unused.
    EXPECT_EQ(call(cellfs_readdir, {3, G_BUF, G_OUT2}), K_EAGAIN);
}

TEST_F(CellFs, ReadsStopAtTheEndOfTheGuestWindow) {
    std::vector<uint8_t> data = patterned(0x3000);
    write_host_file(usrdir + "/a.bin", data);
    uint32_t fd = 0;
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), 0u);
    uint64_t n = 0;
    // 8 KiB asked at 4 KiB below the top of the 32-bit space: 4 KiB read, the rest left in the file.
    ASSERT_EQ(read(fd, 0xFFFFF000u, 0x2000, &n), 0u);
    // From 0xFFFFF000 to the end of the 32-bit space there are 0x1000 bytes, half of what was
    // asked.
    EXPECT_EQ(n, 0x1000u);
    EXPECT_EQ(guest_bytes(0xFFFFF000u, 0x1000), std::vector<uint8_t>(data.begin(), data.begin() + 0x1000));
    // A size near 2^64 is shortened, never wrapped.
    call(cellfs_lseek, {fd, 0, 0, G_OUT});
    // Added to the address, this size would wrap past 2^64 and seem to end inside guest memory, so
    // the room left has to be computed first and the size cut to it.
    ASSERT_EQ(read(fd, 0xFFFFFF00u, ~0ull, &n), 0u);
    EXPECT_EQ(n, 0x100u);
    // With a size limit set, the limit is the end.
    vm_size_limit = 0x01000000u;
    // The stream goes back to the start, so the bytes can be compared with the beginning of the
    // data.
    call(cellfs_lseek, {fd, 0, 0, G_OUT});
    ASSERT_EQ(read(fd, 0x00FFF800u, 0x2000, &n), 0u);
    // 0x01000000 - 0x00FFF800 = 0x800 bytes are left below the limit.
    EXPECT_EQ(n, 0x800u);
    EXPECT_EQ(guest_bytes(0x00FFF800u, 0x800), std::vector<uint8_t>(data.begin(), data.begin() + 0x800));
    // A buffer that starts exactly at the limit has no room at all, which is still a successful
    // read of 0 bytes.
    ASSERT_EQ(read(fd, 0x01000000u, 0x10, &n), 0u);
    EXPECT_EQ(n, 0u);
    vm_size_limit = 0;
}

TEST_F(CellFs, AWriteWhoseSourceLeavesGuestMemoryWritesNothing) {
    write_host_file(usrdir + "/out.bin", {});
    uint32_t fd = 0;
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/out.bin", 1, &fd), 0u);
    vm_poke64(G_OUT2, 77);
    EXPECT_EQ(call(cellfs_write, {fd, 0xFFFFF000u, 0x2000, G_OUT2}), K_EFAULT);
    // The refused call must leave the guest's count word alone, so the 77 is still there.
    EXPECT_EQ(vm_peek64(G_OUT2), 77u);
    EXPECT_EQ(call(cellfs_write, {fd, G_BUF, ~0ull, G_OUT2}), K_EFAULT);
    std::vector<uint8_t> data = patterned(5000);
    std::memcpy(vm_base + G_BUF, data.data(), data.size());
    ASSERT_EQ(call(cellfs_write, {fd, G_BUF, data.size(), G_OUT2}), 0u);
    EXPECT_EQ(vm_peek64(G_OUT2), 5000u);
    // The descriptor stays open while the host file is read back, so the data has to be flushed
    // first.
    ASSERT_EQ(call(cellfs_fsync, {fd}), 0u);
    // The file holds the 5000 bytes and nothing else, which shows that the two refused writes
    // stored no partial data and did not move the position.
    EXPECT_EQ(read_host_file(usrdir + "/out.bin"), data);
    call(cellfs_close, {fd});
}

// The callback is registered as a plain function without a user pointer, so it leaves its
// arguments and a call count in globals.
uint64_t g_aio_args[4];
int g_aio_calls;

// Stands in for guest code: the four arguments arrive in r3 to r6, and the return value goes back
// in r3.
void aio_done(PpuContext *ctx) {
    for (int i = 0; i < 4; i++) g_aio_args[i] = ctx->gpr[3 + i];
    g_aio_calls++;
    ctx->gpr[3] = 0;
}

TEST_F(CellFs, AioReadRunsTheGuestCallbackAndKeepsTheStreamPosition) {
    // Three separate guest addresses, for the callback's code, its function descriptor and the
    // request block.
    constexpr uint32_t CODE = 0x00400000u, DESC = 0x00410000u, REQ = 0x00420000u;
    ppu_func_register(CODE, aio_done);
    // A guest function pointer refers to a descriptor and not to code: the first word is the code
    // address and the second is the TOC value. The handler is given DESC and has to read CODE from
    // it.
    vm_poke32(DESC, CODE);
    vm_poke32(DESC + 4, 0x00500000u);
    // Calls into guest code go through this hook, so it has to be set before the first request
    // with a callback.
    guest_call_hook = guest_call_forward;

    std::vector<uint8_t> data = patterned(4096);
    write_host_file(usrdir + "/a.bin", data);
    uint32_t fd = 0;
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), 0u);
    uint64_t n;
    // Moves the sequential position to 10, so that a changed position can be noticed after the
    // request.
    ASSERT_EQ(read(fd, G_BUF, 10, &n), 0u);

    std::memset(vm_base + REQ, 0, 40);
    // In the request block the descriptor is at offset 0, the 64-bit file offset at 8, the buffer
    // address at 16 and the 64-bit size at 24.
    vm_poke32(REQ, fd);
    vm_poke64(REQ + 8, 1000);
    vm_poke32(REQ + 16, G_BUF + 0x1000);
    vm_poke64(REQ + 24, 64);
    ASSERT_EQ(call(cellfs_aio_read, {REQ, G_OUT, DESC}), 0u);
    // The count is checked with no wait, because the callback has already run when cellfs_aio_read
    // returns.
    ASSERT_EQ(g_aio_calls, 1);
    uint32_t id = vm_peek32(G_OUT);
    // The callback receives the request address, the result code, the request id and the number of
    // bytes read.
    EXPECT_EQ(g_aio_args[0], REQ);
    EXPECT_EQ(static_cast<uint32_t>(g_aio_args[1]), 0u);
    EXPECT_EQ(g_aio_args[2], id);
    EXPECT_EQ(g_aio_args[3], 64u);
    EXPECT_EQ(guest_bytes(G_BUF + 0x1000, 64), std::vector<uint8_t>(data.begin() + 1000, data.begin() + 1064));
    // The sequential position is where the plain read left it.
    ASSERT_EQ(read(fd, G_BUF, 4, &n), 0u);
    EXPECT_EQ(guest_bytes(G_BUF, 4), std::vector<uint8_t>(data.begin() + 10, data.begin() + 14));

    // A descriptor that is not open: success, a fresh id, the error in the callback.
    vm_poke32(REQ, 200);
    ASSERT_EQ(call(cellfs_aio_read, {REQ, G_OUT, DESC}), 0u);
    ASSERT_EQ(g_aio_calls, 2);
    // A request that fails uses up an id as well, so the guest can still match its callback to the
    // request.
    EXPECT_EQ(vm_peek32(G_OUT), id + 1);
    EXPECT_EQ(static_cast<uint32_t>(g_aio_args[1]), K_ENOENT);
    EXPECT_EQ(g_aio_args[2], id + 1);
    EXPECT_EQ(g_aio_args[3], 0u);
    // No completion function: no call.
    ASSERT_EQ(call(cellfs_aio_read, {REQ, G_OUT, 0}), 0u);
    EXPECT_EQ(g_aio_calls, 2);
}

// Two threads read one descriptor in 4 KiB pieces: every piece is a contiguous run of the file and
// together they are the whole file once.
TEST_F(CellFs, TwoThreadsReadingOneDescriptorShareItsPosition) {
    // 2^18 words of 4 bytes make 1 MiB, which is 256 pieces of 4096 bytes.
    constexpr uint32_t WORDS = 1u << 18;  // 1 MiB
    std::vector<uint8_t> data(WORDS * 4);
    // Every word holds its own index, so any piece read later tells which part of the file it came
    // from.
    for (uint32_t i = 0; i < WORDS; i++) std::memcpy(&data[i * 4], &i, 4);
    write_host_file(usrdir + "/big.bin", data);
    uint32_t fd = 0;
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/big.bin", 0, &fd), 0u);
    std::atomic<uint64_t> total{0};
    // One counter for each 4 KiB piece: 262144 / 1024 = 256.
    std::vector<uint8_t> seen(WORDS / 1024, 0);
    std::atomic<int> bad{0};
    auto reader = [&](uint32_t buf, uint32_t out) {
        for (;;) {
            // Each call gets a context on its own thread's stack, so the descriptor's stream is
            // the only guest state that the two readers share.
            PpuContext ctx;
            std::memset(&ctx, 0, sizeof ctx);
            ctx.gpr[3] = fd;
            ctx.gpr[4] = buf;
            ctx.gpr[5] = 4096;
            ctx.gpr[6] = out;
            cellfs_read(&ctx);
            uint64_t n = vm_peek64(out);
            if (ctx.gpr[3] != 0) bad++;
            // A count of 0 is the end of the file and finishes the thread; an error finishes it
            // too, after being counted.
            if (ctx.gpr[3] != 0 || n == 0) return;
            total += n;
            uint32_t first;
            // The words were written to the file in host byte order, and the read copies raw
            // bytes, so they are compared without a swap.
            std::memcpy(&first, vm_base + buf, 4);
            // Every read must deliver a whole piece that starts on a 1024-word boundary. A seek or
            // read of the other thread slipping in between would break one of the two conditions.
            if (n != 4096 || first % 1024 != 0) bad++;
            // Consecutive indices prove that the piece is one unbroken run and not a mix of two
            // reads.
            for (uint32_t k = 1; k < n / 4; k++) {
                uint32_t w;
                std::memcpy(&w, vm_base + buf + k * 4, 4);
                if (w != first + k) {
                    bad++;
                    break;
                }
            }
            if (first / 1024 < seen.size()) seen[first / 1024]++;
        }
    };
    std::thread a(reader, G_BUF, G_OUT);
    // The second thread has its own buffer 64 KiB further on and its own 8-byte count word, so
    // neither thread overwrites what the other is checking.
    std::thread b(reader, G_BUF + 0x10000, G_OUT + 8);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(total.load(), data.size());
    // A 0 would be a piece that nobody received, a 2 a piece that was delivered twice.
    for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i], 1) << i;
}

// A close while other threads read, seek and stat the descriptor: they see it open or not open, and
// the stream is closed once, by its last user (the sanitizer build catches a stream used after free).
TEST_F(CellFs, ACloseWhileOthersUseTheDescriptorNeverFreesTheirStream) {
    // One reader takes at most 400 * 256 = 102400 bytes, less than the 131072 in the file, and the
    // seeks only go back to the start. A short count can therefore not be caused by the end of the
    // file.
    constexpr uint64_t SIZE = 1 << 17;  // more than the reads take, so each one gets its 256 bytes
    write_host_file(usrdir + "/a.bin", patterned(SIZE));
    // The moment at which the close meets the other calls differs from run to run, so the test
    // repeats it on a fresh descriptor each time.
    for (int round = 0; round < 20; round++) {
        uint32_t fd = 0;
        ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), 0u);
        std::atomic<int> started{0};
        std::atomic<int> unexpected{0};
        auto user = [&](int kind, uint32_t buf) {
            for (int i = 0; i < 400; i++) {
                // Counted at the start of the second pass, so each thread has finished one full
                // call before the close is allowed.
                if (i == 1) started++;
                PpuContext ctx;
                std::memset(&ctx, 0, sizeof ctx);
                ctx.gpr[3] = fd;
                if (kind == 0) {
                    ctx.gpr[4] = buf;
                    ctx.gpr[5] = 256;
                    // The count goes well past the 256 data bytes of the same thread's buffer
                    // area.
                    ctx.gpr[6] = buf + 0x800;
                    cellfs_read(&ctx);
                } else if (kind == 1) {
                    ctx.gpr[4] = 0;
                    ctx.gpr[5] = 0;
                    cellfs_lseek(&ctx);
                } else {
                    ctx.gpr[4] = buf;
                    cellfs_fstat(&ctx);
                }
                uint32_t r = static_cast<uint32_t>(ctx.gpr[3]);
                // Once the descriptor is closed the only acceptable failure is EAGAIN, the answer
                // for a number that is not open.
                if (r != 0 && r != K_EAGAIN) unexpected++;
                // A call that answered 0 worked on the live stream: a closed one reads nothing and
                // has no size.
                if (r == 0 && kind == 0 && vm_peek64(buf + 0x800) != 256) unexpected++;
                // The size is at offset 36 of the stat record and must be the full file size
                // whenever the call reports success.
                if (r == 0 && kind == 2 && vm_peek64(buf + 36) != SIZE) unexpected++;
            }
        };
        std::thread t1(user, 0, G_BUF);
        // The buffers are 0x1000 apart, which keeps each thread's data, count word and stat record
        // away from those of the others.
        std::thread t2(user, 1, G_BUF + 0x1000);
        std::thread t3(user, 2, G_BUF + 0x2000);
        // Close while all three are inside their loops.
        while (started.load() < 3) std::this_thread::yield();
        EXPECT_EQ(call(cellfs_close, {fd}), 0u);
        t1.join();
        t2.join();
        t3.join();
        EXPECT_EQ(unexpected.load(), 0);
    }
}

// Returns the handler of the first override row with this name, or null when there is none. The
// rows exist only after cellfs_register, so a test has to call that first.
HleOverrideHandler registered_handler(const char *name) {
    const HleOverrideEntry *rows = ppu_hle_override_rows();
    for (uint32_t i = 0; i < ppu_hle_override_count(); i++)
        if (std::strcmp(rows[i].name, name) == 0) return rows[i].handler;
    return nullptr;
}

TEST_F(CellFs, UnlinkRmdirAndChmodLeaveTheGameFolderAlone) {
    write_host_file(usrdir + "/save.dat", {1, 2, 3});
    make_host_dir(usrdir + "/old");
    cellfs_register();
    guest_string(G_PATH, "/dev_bdvd/PS3_GAME/USRDIR/save.dat");
    // The handlers are taken from the table and not called by name, because what matters is the
    // row the guest would reach; the Rmdir row, for example, uses the shared ppu_hle_return_ok.
    EXPECT_EQ(call(registered_handler("cellFsUnlink"), {G_PATH}), 0u);
    EXPECT_EQ(call(registered_handler("cellFsChmod"), {G_PATH, 0}), 0u);
    guest_string(G_PATH, "/dev_bdvd/PS3_GAME/USRDIR/old");
    EXPECT_EQ(call(registered_handler("cellFsRmdir"), {G_PATH}), 0u);
    // The guest was told that the calls succeeded, so only the host folder can show that nothing
    // was removed.
    EXPECT_TRUE(host_exists(usrdir + "/save.dat"));
    EXPECT_TRUE(host_exists(usrdir + "/old"));
}

// cellFsMkdir creates the folder with every missing ancestor, answers 0 whatever happens and says
// OK or FAIL by whether the folder exists afterwards; what it creates stays inside the translator's
// root. A game that makes a folder then creates a file in it.
TEST_F(CellFs, MkdirCreatesTheFolderAndItsAncestorsInsideTheRoot) {
    write_host_file(usrdir + "/save.dat", {1, 2, 3});
    make_host_dir(usrdir + "/old");
    cellfs_register();
    HleOverrideHandler mkdir_row = registered_handler("cellFsMkdir");
    ASSERT_EQ(mkdir_row, cellfs_mkdir);
    // Turns on the file system log, whose mkdir line is the only place where the outcome appears,
    // since the guest gets 0 in every case.
    setenv("PS3_FSLOG", "1", 1);
    struct Case {
        const char *guest;
        const char *host;  // relative to the game folder; null when the translator refuses
        const char *outcome;
    } cases[] = {
        {"/dev_bdvd/PS3_GAME/USRDIR/new/deeper/", "PS3_GAME/USRDIR/new/deeper", "OK"},
        {"/dev_bdvd/PS3_GAME/USRDIR/old", "PS3_GAME/USRDIR/old", "OK"},
        // Another case of an existing folder is that folder.
        {"/dev_bdvd/PS3_GAME/usrdir/OLD", "PS3_GAME/usrdir/OLD", "OK"},
        {"/dev_bdvd/PS3_GAME/USRDIR/save.dat/sub", "PS3_GAME/USRDIR/save.dat/sub", "FAIL"},
        {"/dev_bdvd/../../escape/x", nullptr, "FAIL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.guest);
        guest_string(G_PATH, c.guest);
        testing::internal::CaptureStderr();
        // The full 64-bit result is compared, so the FAIL cases too must answer a plain 0.
        EXPECT_EQ(call64(mkdir_row, {G_PATH, 0777}), 0u);
        std::string err = testing::internal::GetCapturedStderr();
        // When the translator refuses the path there is no host path, and the log shows an empty
        // pair of quotes.
        std::string host = c.host != nullptr ? tmp.path + "/" + c.host : "";
        EXPECT_EQ(err, "[fs] mkdir '" + std::string(c.guest) + "' -> '" + host + "' (" + c.outcome + ")\n");
    }
    unsetenv("PS3_FSLOG");
    EXPECT_TRUE(vfs_is_folder((usrdir + "/new/deeper").c_str()));
    // Creating OLD must find the existing folder old and not add a second one beside it.
    EXPECT_FALSE(host_exists(usrdir + "/OLD"));
    EXPECT_FALSE(host_exists(tmp.path + "/../escape"));
    EXPECT_FALSE(host_exists(tmp.path + "/escape"));

    // A new file inside the new folder.
    uint32_t fd = 0;
    // 0x41 is create plus write only. The open does not create folders here; it relies on the ones
    // made above.
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/new/deeper/made.bin", 0x41, &fd), 0u);
    ASSERT_EQ(call(cellfs_close, {fd}), 0u);
    EXPECT_TRUE(host_exists(usrdir + "/new/deeper/made.bin"));
}

// A device root of its own that does not exist yet is made along with the folder: the game's save
// folders may live outside the game folder.
TEST_F(CellFs, MkdirUnderAMissingDeviceRootCreatesTheRootToo) {
    std::string hdd0 = tmp.path + "/hdd0";
    // Gives /dev_hdd0 a host folder that nobody has created yet, so the handler has to make the
    // root before game and the folders below it.
    setenv("PS3_HDD0_ROOT", hdd0.c_str(), 1);
    guest_string(G_PATH, "/dev_hdd0/game/VXTEST001/USRDIR/saves");
    EXPECT_EQ(call64(cellfs_mkdir, {G_PATH, 0777}), 0u);
    EXPECT_TRUE(vfs_is_folder((hdd0 + "/game/VXTEST001/USRDIR/saves").c_str()));
    guest_string(G_PATH, "/dev_hdd0/../../up");
    // The refused path is answered with 0 as well, so the checks on the host are what show that
    // nothing was created.
    EXPECT_EQ(call64(cellfs_mkdir, {G_PATH, 0777}), 0u);
    EXPECT_FALSE(host_exists(tmp.path + "/up"));
    EXPECT_FALSE(host_exists(tmp.path + "/../up"));
    unsetenv("PS3_HDD0_ROOT");
}

TEST_F(CellFs, SdataOpenReportsTheMagicAndSizesAreFixed) {
    write_host_file(usrdir + "/s.sdat", {'S', 0});
    guest_string(G_PATH, "/dev_bdvd/PS3_GAME/USRDIR/s.sdat");
    testing::internal::CaptureStderr();
    ASSERT_EQ(call(cellfs_sdata_open, {G_PATH, 0, G_OUT}), 0u);
    EXPECT_EQ(call(cellfs_sdata_open_by_fd, {3}), 0x80010003u);
    std::string err = testing::internal::GetCapturedStderr();
    // The file has only two bytes. The log prints S for the first and a question mark each for the
    // zero byte and the two bytes that are not there. The backslashes keep the sequence from being
    // taken for a trigraph.
    EXPECT_EQ(err, "[fs] SdataOpen '/dev_bdvd/PS3_GAME/USRDIR/s.sdat' -> fd 3 (magic S?\?\?)\n"
                   "[fs] cellFsSdataOpenByFd(fd=3) not implemented -> CELL_ENOSYS\n");
    uint64_t n;
    ASSERT_EQ(read(3, G_BUF, 16, &n), 0u);  // rewound after the magic
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(vm_peek8(G_BUF), 'S');

    ASSERT_EQ(call(cellfs_get_free_size, {0, G_OUT, G_OUT2}), 0u);
    EXPECT_EQ(vm_peek32(G_OUT), 4096u);
    // 0x800000 free blocks of 4096 bytes amount to 32 GiB. The block size is a 32-bit output and
    // the block count a 64-bit one.
    EXPECT_EQ(vm_peek64(G_OUT2), 0x800000u);
    ASSERT_EQ(call(cellfs_get_block_size, {0, G_OUT, G_OUT2}), 0u);
    EXPECT_EQ(vm_peek64(G_OUT), 4096u);
    EXPECT_EQ(vm_peek64(G_OUT2), 4096u);
    EXPECT_EQ(call(cellfs_fget_block_size, {3, G_OUT, G_OUT2}), 0u);
    // The sizes are fixed, but the descriptor is still checked: 3 is open from the call above and
    // 9 is not.
    EXPECT_EQ(call(cellfs_fget_block_size, {9, G_OUT, G_OUT2}), K_EAGAIN);
}

TEST_F(CellFs, BlockSizeComesFromTheSwitchWithAutomaticBase) {
    // The value is given in hexadecimal and must be read as 512. The switch is kept after its
    // first use, so this test depends on no earlier call in the process having asked for the block
    // size.
    setenv("PS3_FS_BLOCK_SIZE", "0x200", 1);
    // The second output address is null, which the handler has to accept without storing anything
    // there.
    ASSERT_EQ(call(cellfs_get_block_size, {0, G_OUT, 0}), 0u);
    EXPECT_EQ(vm_peek64(G_OUT), 0x200u);
    setenv("PS3_FS_BLOCK_SIZE", "64", 1);  // read once and kept
    ASSERT_EQ(call(cellfs_get_block_size, {0, G_OUT, 0}), 0u);
    EXPECT_EQ(vm_peek64(G_OUT), 0x200u);
}

// The first 50 reads of the process are logged, then only a descriptor's first read (or every read
// with FS_READ_ALL); FS_READ_PATH names the file; PS3_FSLOG_EOF reports a shorter file.
TEST_F(CellFs, TheReadLogRuleAndTheReadSwitches) {
    // The value names descriptor 4 and a length of 100 bytes: reads on that descriptor behave as
    // if the file ended there, while descriptor 3 sees all of it.
    setenv("PS3_FSLOG_EOF", "4,100", 1);
    write_host_file(usrdir + "/a.bin", patterned(4096));
    uint32_t fd3 = 0, fd4 = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd3), 0u);
    // The same host file under another spelling gets its own descriptor and position, and the log
    // later repeats the guest's spelling A.BIN.
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/A.BIN", 0, &fd4), 0u);
    ASSERT_EQ(fd4, 4u);
    uint64_t n;
    for (int i = 0; i < 50; i++) ASSERT_EQ(read(fd3, G_BUF, 1, &n), 0u);
    std::string first = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t p = first.find("[fs] read fd=3 "); p != std::string::npos; p = first.find("[fs] read fd=3 ", p + 1))
        lines++;
    EXPECT_EQ(lines, 50u);
    EXPECT_THAT(first, HasSubstr("(magic="));
    // The total adds up the bytes of all reads in the process: 50 reads of 1 byte.
    EXPECT_THAT(first, HasSubstr("total=50)\n"));

    testing::internal::CaptureStderr();
    ASSERT_EQ(read(fd3, G_BUF, 1, &n), 0u);  // 51st: not logged
    setenv("FS_READ_PATH", "1", 1);
    ASSERT_EQ(read(fd4, G_BUF, 100, &n), 0u);  // first on fd 4: logged, and at 0 < 100 not cut
    EXPECT_EQ(n, 100u);
    // The file has 4096 bytes, but the switch ends it at 100 for this descriptor, so the read
    // succeeds with nothing delivered.
    ASSERT_EQ(read(fd4, G_BUF, 10, &n), 0u);  // at 100: reported as the end
    EXPECT_EQ(n, 0u);
    // Repeats the read at the cut: the truncation is reported once, while the path line is printed
    // for each read.
    ASSERT_EQ(read(fd4, G_BUF, 10, &n), 0u);
    EXPECT_EQ(n, 0u);
    setenv("FS_READ_ALL", "1", 1);
    ASSERT_EQ(read(fd3, G_BUF, 1, &n), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("FS_READ_ALL");
    unsetenv("FS_READ_PATH");
    const std::string from = "        from /dev_bdvd/PS3_GAME/USRDIR/";
    char want[512];
    std::vector<uint8_t> data = patterned(4096);
    // The totals continue across descriptors and count the unlogged read too: 50 + 1 + 100 = 151,
    // then 152. The magic is taken from four bytes of guest memory even when one byte was read, so
    // the last line is built from what the buffer holds now.
    std::snprintf(want, sizeof want,
                  "[fs] read fd=4 nbytes=100 -> 100 (magic=%02X%02X%02X%02X, total=151)  <= FIRST READ ON THIS FD\n"
                  "%sA.BIN\n"
                  "[fs] PS3_FSLOG_EOF: fd=4 truncated at 100 bytes\n"
                  "%sA.BIN\n%sA.BIN\n"
                  "[fs] read fd=3 nbytes=1 -> 1 (magic=%02X%02X%02X%02X, total=152)\n"
                  "%sa.bin\n",
                  data[0], data[1], data[2], data[3], from.c_str(), from.c_str(), from.c_str(), vm_peek8(G_BUF), vm_peek8(G_BUF + 1), vm_peek8(G_BUF + 2),
                  vm_peek8(G_BUF + 3), from.c_str());
    EXPECT_EQ(err, want);
}

// Guest values that must end in a cellFs code, never in a host fault.
TEST_F(CellFs, HostileArgumentsGetCodes) {
    write_host_file(usrdir + "/a.bin", {1, 2, 3, 4});
    write_host_file(tmp.path + "/outside.bin", {9});
    uint32_t fd = 0;
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), 0u);
    guest_string(G_PATH, "/dev_bdvd/PS3_GAME/USRDIR");
    ASSERT_EQ(call(cellfs_opendir, {G_PATH, G_OUT}), 0u);
    uint32_t dfd = vm_peek32(G_OUT);
    // No NUL before the end of guest memory; too long; leaving the root.
    std::memset(vm_base + 0xFFFFFFF0u, 'a', 16);
    // The path is 10 + 2000 characters long, past the 1023 that the path handling accepts.
    guest_string(G_PATH2, "/dev_bdvd/" + std::string(2000, 'x'));
    guest_string(0x00202000u, "/dev_bdvd/PS3_GAME/../../../etc/passwd");

    struct Case {
        const char *what;
        OverrideFn fn;
        std::vector<uint64_t> args;
        uint64_t r3;
    };
    // The upper half of a sign-extended error code. Guest code may test the whole register for a
    // negative value, so the full 64 bits are part of the result.
    const uint64_t sx = 0xFFFFFFFF00000000ull;
    // Most handlers sign-extend their codes, but cellfs_get_directory_entries returns them with a
    // zero upper half and answers EBADF for a wrong descriptor. A descriptor with bit 32 set is
    // refused although its low half is valid, so the range check must use all 64 bits. At the end
    // of memory a read is shortened and succeeds, while a write is refused.
    const std::vector<Case> cases = {
        {"open null path", cellfs_open, {0, 0, G_OUT}, sx | K_ENOENT},
        {"open unterminated path", cellfs_open, {0xFFFFFFF0u, 0, G_OUT}, sx | K_ENOENT},
        {"open over-long path", cellfs_open, {G_PATH2, 0, G_OUT}, sx | K_ENOENT},
        {"open escaping path", cellfs_open, {0x00202000u, 0, G_OUT}, sx | K_ENOENT},
        {"stat null path", cellfs_stat, {0, G_OUT}, sx | K_ENOENT},
        {"stat over-long path", cellfs_stat, {G_PATH2, G_OUT}, sx | K_ENOENT},
        {"opendir null path", cellfs_opendir, {0, G_OUT}, sx | K_ENOENT},
        {"sdata open null path", cellfs_sdata_open, {0, 0, G_OUT}, sx | K_ENOENT},
        {"mkdir null path", cellfs_mkdir, {0, 0}, 0},
        {"read fd 256", cellfs_read, {256, G_BUF, 4, G_OUT}, sx | K_EAGAIN},
        {"read fd with high bits", cellfs_read, {0x100000000ull | fd, G_BUF, 4, G_OUT}, sx | K_EAGAIN},
        {"read fd 2", cellfs_read, {2, G_BUF, 4, G_OUT}, sx | K_EAGAIN},
        {"read at the top of memory", cellfs_read, {fd, 0xFFFFFFFFu, 100, G_OUT}, 0},
        {"write fd 256", cellfs_write, {256, G_BUF, 4, G_OUT}, sx | K_EAGAIN},
        {"write source past memory", cellfs_write, {fd, 0xFFFFFFFEu, 4, G_OUT}, sx | K_EFAULT},
        {"lseek fd 1000", cellfs_lseek, {1000, 0, 0, G_OUT}, sx | K_EAGAIN},
        {"fstat fd 999", cellfs_fstat, {999, G_OUT}, sx | K_EAGAIN},
        {"fsync fd 999", cellfs_fsync, {999}, 0},
        {"close fd 256", cellfs_close, {256}, 0},
        {"close fd -1", cellfs_close, {~0ull}, 0},
        {"closedir fd 999", cellfs_closedir, {999}, 0},
        {"readdir fd 2", cellfs_readdir, {2, G_BUF, G_OUT}, sx | K_EAGAIN},
        {"readdir record past memory", cellfs_readdir, {dfd, 0xFFFFFF80u, G_OUT}, sx | K_EFAULT},
        {"entries null array", cellfs_get_directory_entries, {dfd, 0, 312, G_OUT}, K_EFAULT},
        {"entries null count", cellfs_get_directory_entries, {dfd, G_BUF, 312, 0}, K_EFAULT},
        {"entries array past memory", cellfs_get_directory_entries, {dfd, 0xFFFFF000u, 0x2000, G_OUT}, K_EFAULT},
        {"entries size near 2^64", cellfs_get_directory_entries, {dfd, G_BUF, ~0ull - 0x1000, G_OUT}, K_EFAULT},
        {"write size near 2^64", cellfs_write, {fd, G_BUF, ~0ull, G_OUT}, sx | K_EFAULT},
        {"entries count past memory", cellfs_get_directory_entries, {dfd, G_BUF, 312, 0xFFFFFFFEu}, K_EFAULT},
        {"entries fd 2", cellfs_get_directory_entries, {2, G_BUF, 312, G_OUT}, K_EBADF},
        {"entries file fd", cellfs_get_directory_entries, {fd, G_BUF, 312, G_OUT}, K_EBADF},
        {"aio null request", cellfs_aio_read, {0, G_OUT, 0}, 0},
    };
    testing::internal::CaptureStderr();
    // All cases run in order on the same two open descriptors, so damage done by one of them would
    // show in those that follow or in the read below.
    for (const Case &c : cases) EXPECT_EQ(call64(c.fn, c.args), c.r3) << c.what;
    testing::internal::GetCapturedStderr();
    // The descriptors still work afterwards.
    uint64_t n;
    // The case that reads at the top of memory may have moved the position, so the stream is set
    // back to the start first.
    call(cellfs_lseek, {fd, 0, 0, G_OUT});
    ASSERT_EQ(read(fd, G_BUF, 4, &n), 0u);
    // All four bytes are still there, so none of the refused writes reached the file.
    EXPECT_EQ(n, 4u);
}

}  // namespace
