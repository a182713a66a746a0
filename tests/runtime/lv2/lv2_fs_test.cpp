/*
 * Exercises the guest file system calls by their numbers: each test puts paths and buffers into
 * guest memory, calls a handler from a local table and compares the result register, the guest
 * bytes and the host files with fixed answers. The fixture gives every test a fresh table and an
 * emptied scratch folder that the guest sees as /app_home. Handlers return their status in the
 * result and store descriptors, counts and records at guest addresses, so the helpers preset those
 * places to show whether anything was stored. Tests share the table, the guest addresses and the
 * root folder, and the numbers they expect depend on all descriptors being closed in between.
 */
#include "runtime/lv2/lv2_fs.h"

#include "runtime/fs/vfs_path.h"
#include "runtime/lv2/lv2.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "tests/runtime/fs/listing_order_names.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fsys = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// PATH_A and PATH_B lie 0x1000 apart so that a rename can have both strings in memory at once. The
// thread test also carves its slices out of these areas: eight paths at steps of 0x100 end at
// PATH_A + 0x800, still below PATH_B.
constexpr uint32_t PATH_A = 0x00200000;
constexpr uint32_t PATH_B = 0x00201000;
constexpr uint32_t OUT = 0x00300000;
constexpr uint32_t BUF = 0x00400000;
// Poked into a result slot before a call; if it is still there afterwards, the call stored
// nothing.
constexpr uint64_t SENTINEL = 0x5A5A5A5A5A5A5A5Aull;
// 0xFFFFFF00 + 0x100 is 2^32, so exactly 256 bytes of guest memory remain from here.
constexpr uint32_t WINDOW_END_MINUS_256 = 0xFFFFFF00u;

// Handlers answer with the 64-bit register value, so a bare 32-bit code has to pass through
// lv2_result before the two can be compared.
uint64_t r(uint32_t code) { return lv2_result(code); }

Lv2SyscallHandler g_table[LV2_SYSCALL_COUNT];

// Reads through a stream of its own, so it sees only bytes that have reached the host file, not
// those still held in a descriptor's buffer. A missing file gives the same empty string as an
// empty one.
std::string read_host(const fsys::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream closes on return, so the data is on the host before the next guest call looks for it.
void write_host(const fsys::path &p, const std::string &data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// 300 bytes whose every byte tells its offset.
std::string pattern(size_t n = 300) {
    // As 7 is odd, the values repeat only after 256 bytes: offset 0 gives 3, offset 1 gives 10,
    // offset 256 gives 3 again. Data shifted by less than 256 bytes therefore never matches.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return s;
}

// The sys_fs root is taken from the environment on the first translation of a process, so one
// folder serves every test the process runs; it is emptied after each and removed at exit.
struct ScratchRoot {
    fsys::path path;
    ScratchRoot() {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal. If it fails, path stays empty and SetUp stops the test.
        char tmpl[] = "/tmp/vextor_sysfs_XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~ScratchRoot() {
        // The error_code overload reports a failed removal without throwing, which would end the
        // process if it happened in a destructor.
        std::error_code ec;
        if (!path.empty()) fsys::remove_all(path, ec);
    }
};

const fsys::path &scratch_root() {
    // Built on the first call and destroyed at process exit, so the folder outlives every fixture
    // object.
    static ScratchRoot root;
    return root.path;
}

class SysFs : public testing::Test {
protected:
    fsys::path root;

    // Guest memory must be reserved before a test touches vm_base, and the root must be in the
    // environment before the first path is translated. Clearing the table first lets the
    // registration test tell slots that were filled now from leftovers of an earlier test.
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        vm_size_limit = 0;
        root = scratch_root();
        ASSERT_FALSE(root.empty());
        setenv("PS3_VFS_ROOT", root.c_str(), 1);
        vfs_cache_clear();
        for (Lv2SyscallHandler &h : g_table) h = nullptr;
        sys_fs_register(g_table);
    }

    // Descriptors are closed before their files are deleted. Only the children of the root go,
    // because the process keeps using the same root, and the path cache is cleared last so that
    // the next test does not start with it filled from deleted files.
    void TearDown() override {
        sys_fs_register(g_table);  // closes what a test left open
        vm_size_limit = 0;
        std::error_code ec;
        for (const fsys::directory_entry &e : fsys::directory_iterator(root, ec)) {
            fsys::remove_all(e.path(), ec);
        }
        vfs_cache_clear();
    }

    // Makes one system call as guest code would: arguments in r3 to r6, the number in r11. The
    // context is new for each call, so threads can use this at the same time. The fixed lr is the
    // value that the trace tests look for in the log lines.
    static uint64_t sc(uint32_t n, uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0,
                       uint64_t r6 = 0) {
        PpuContext ctx{};
        ctx.gpr[3] = r3;
        ctx.gpr[4] = r4;
        ctx.gpr[5] = r5;
        ctx.gpr[6] = r6;
        ctx.gpr[11] = n;
        ctx.lr = 0x00012345;
        EXPECT_NE(g_table[n], nullptr) << n;
        return g_table[n](&ctx);
    }

    // Copies the text with its NUL and returns the address, so it can stand directly in an
    // argument list. Two strings for one call need different addresses, since both are written
    // before the call runs.
    static uint32_t gstr(uint32_t at, const std::string &s) {
        std::memcpy(vm_base + at, s.c_str(), s.size() + 1);
        return at;
    }

    // Asks the same translation that the calls use, so expected log lines can be built without
    // knowing the scratch folder's random name.
    static std::string host_of(const std::string &guest) {
        char out[1024];
        EXPECT_EQ(sys_fs_translate_path(guest.c_str(), out, sizeof out), 0) << guest;
        return out;
    }

    // sys_fs_open; the descriptor, or 0 when the call answered something else (then in *rc).
    static uint32_t open(const std::string &guest, uint32_t flags = 0, uint64_t *rc = nullptr) {
        // File descriptors start at 3, which leaves 0 free to mean failure. Each call overwrites
        // the string at PATH_A and the word at OUT.
        vm_poke32(OUT, 0);
        uint64_t res = sc(801, gstr(PATH_A, guest), flags, OUT);
        if (rc) *rc = res;
        return res == 0 ? vm_peek32(OUT) : 0;
    }

    // Works like open, but the number comes from the folder table, which starts at 1, so the same
    // number can also be an open file.
    static uint32_t opendir(const std::string &guest, uint64_t *rc = nullptr) {
        vm_poke32(OUT, 0);
        uint64_t res = sc(805, gstr(PATH_A, guest), OUT);
        if (rc) *rc = res;
        return res == 0 ? vm_peek32(OUT) : 0;
    }

    // sys_fs_read into BUF; the count, or ~0 on failure.
    static uint64_t read(uint32_t fd, uint64_t size, uint32_t buf = BUF) {
        // If a call succeeded without storing its count, the sentinel would come back and fail the
        // comparison in the test.
        vm_poke64(OUT, SENTINEL);
        uint64_t res = sc(802, fd, buf, size, OUT);
        return res == 0 ? vm_peek64(OUT) : ~0ull;
    }

    // A negative offset travels as its two's complement in the 64-bit register. Origin 0 counts
    // from the start, 1 from the current position and 2 from the end, so seek(fd, 0, 1) asks for
    // the position without moving it.
    static uint64_t seek(uint32_t fd, int64_t off, uint32_t origin) {
        vm_poke64(OUT, SENTINEL);
        uint64_t res = sc(818, fd, static_cast<uint64_t>(off), origin, OUT);
        return res == 0 ? vm_peek64(OUT) : ~0ull;
    }

    static std::string guest_bytes(uint32_t at, size_t n) {
        return std::string(reinterpret_cast<const char *>(vm_base + at), n);
    }
};

// ---- registration -----------------------------------------------------------------------------

TEST_F(SysFs, RegisterFillsExactlyItsSlots) {
    const std::vector<uint32_t> filled = {801, 802, 803, 804, 805, 806, 807, 808,
                                          809, 811, 812, 813, 814, 818, 820};
    // The range is wider than the list, so a handler put into a gap such as 810 or 819, or just
    // past 820, also fails the test.
    for (uint32_t n = 800; n <= 840; ++n) {
        bool want = std::find(filled.begin(), filled.end(), n) != filled.end();
        EXPECT_EQ(g_table[n] != nullptr, want) << n;
    }
}

// ---- files ------------------------------------------------------------------------------------

TEST_F(SysFs, OpenReadSeekFstatCloseRoundTrip) {
    const std::string data = pattern();
    write_host(root / "data.bin", data);
    CaptureStderr();
    uint32_t fd = open("/app_home/data.bin");
    EXPECT_EQ(GetCapturedStderr(), "[sys_fs] open OK: " + host_of("/app_home/data.bin") + "\n");
    ASSERT_EQ(fd, 3u);

    std::memset(vm_base + BUF, 0xEE, 0x200);
    EXPECT_EQ(read(fd, 100), 100u);
    EXPECT_EQ(guest_bytes(BUF, 100), data.substr(0, 100));
    EXPECT_EQ(vm_peek8(BUF + 100), 0xEE);  // nothing past the count
    EXPECT_EQ(read(fd, 1000), 200u);        // short read at the end is not an error
    EXPECT_EQ(guest_bytes(BUF, 200), data.substr(100, 200));
    EXPECT_EQ(read(fd, 10), 0u);

    struct Seek {
        int64_t off;
        uint32_t origin;
        uint64_t pos;
    };
    // The rows build on each other: 10, then 10 + 5 = 15, then 300 - 20 = 280. Stepping back 300
    // from 280 would land before the start; the call still answers success and reports the
    // unchanged 280. The last row goes far past the end of the file, which is allowed.
    const Seek seeks[] = {{10, 0, 10}, {5, 1, 15}, {-20, 2, 280}, {-300, 1, 280}, {0, 0, 0},
                          {0x140000000ll, 0, 0x140000000ull}};  // 5 GiB: positions are 64-bit
    for (const Seek &s : seeks) EXPECT_EQ(seek(fd, s.off, s.origin), s.pos) << s.off;
    EXPECT_EQ(seek(fd, 40, 0), 40u);
    EXPECT_EQ(read(fd, 4), 4u);
    EXPECT_EQ(guest_bytes(BUF, 4), data.substr(40, 4));

    // The record is packed: three 32-bit words, then 64-bit values from offset 12 with no padding.
    // The last one starts at 44 and ends at 52, so the 0xEE at 52 must survive.
    std::memset(vm_base + OUT, 0xEE, 64);
    ASSERT_EQ(sc(809, fd, OUT), 0u);
    struct stat st;
    ASSERT_EQ(stat((root / "data.bin").c_str(), &st), 0);
    // 0x81A4 is octal 100644, a regular file with rw-r--r--.
    EXPECT_EQ(vm_peek32(OUT + 0), 0x81A4u);
    EXPECT_EQ(vm_peek32(OUT + 4), 0u);
    EXPECT_EQ(vm_peek32(OUT + 8), 0u);
    EXPECT_EQ(vm_peek64(OUT + 12), static_cast<uint64_t>(st.st_atime));
    EXPECT_EQ(vm_peek64(OUT + 20), static_cast<uint64_t>(st.st_mtime));
    EXPECT_EQ(vm_peek64(OUT + 28), static_cast<uint64_t>(st.st_ctime));
    EXPECT_EQ(vm_peek64(OUT + 36), 300u);
    EXPECT_EQ(vm_peek64(OUT + 44), 4096u);
    EXPECT_EQ(vm_peek8(OUT + 52), 0xEE);

    EXPECT_EQ(sc(804, fd), 0u);
    EXPECT_EQ(sc(804, fd), r(CELL_EBADF));
    EXPECT_EQ(read(fd, 4), ~0ull);
    EXPECT_EQ(open("/app_home/data.bin"), 3u);  // the lowest slot again
}

TEST_F(SysFs, StreamModesFollowTheFlags) {
    struct Case {
        uint32_t flags;
        const char *after;  // the file after writing "XY" at the position the open leaves
        uint64_t written;
    };
    // The low two bits choose the access, 0x200 truncates and 0x2000 appends. Without either, the
    // position is 0 and only the first two of the five bytes change, giving "XYllo".
    const Case cases[] = {
        {0x0, "hello", 0},         // read only: the write stores nothing and reports 0 bytes
        {0x3, "hello", 0},         // access bits 3 read only as well
        {0x1, "XYllo", 2},         // r+b
        {0x2, "XYllo", 2},         // r+b
        {0x201, "XY", 2},          // wb truncates
        {0x202, "XY", 2},          // w+b
        {0x2001, "helloXY", 2},    // ab
        {0x2002, "helloXY", 2},    // a+b
        {0x2201, "XY", 2},         // truncate wins over append
    };
    for (const Case &c : cases) {
        write_host(root / "m.txt", "hello");
        uint64_t rc = 0;
        uint32_t fd = open("/app_home/m.txt", c.flags, &rc);
        ASSERT_NE(fd, 0u) << std::hex << c.flags << " rc " << rc;
        gstr(BUF, "XY");
        vm_poke64(OUT, SENTINEL);
        EXPECT_EQ(sc(803, fd, BUF, 2, OUT), 0u) << std::hex << c.flags;
        EXPECT_EQ(vm_peek64(OUT), c.written) << std::hex << c.flags;
        // Checked before the close: the written bytes must already be on the host, not waiting in
        // a buffer.
        EXPECT_EQ(read_host(root / "m.txt"), c.after) << std::hex << c.flags;
        EXPECT_EQ(sc(804, fd), 0u);
    }
}

// Changes direction twice on one descriptor, where a C update stream needs a flush or a reposition
// in between. Reading 3 bytes leaves position 3, "ab" replaces offsets 3 and 4, and the next read
// must continue at 5 with "56".
TEST_F(SysFs, WriteThenReadBackThroughOneDescriptor) {
    write_host(root / "rw.bin", "0123456789");
    uint32_t fd = open("/app_home/rw.bin", 2);
    ASSERT_EQ(fd, 3u);
    EXPECT_EQ(read(fd, 3), 3u);  // the write must land at 3 after a read
    gstr(BUF + 0x100, "ab");
    vm_poke64(OUT, 0);
    EXPECT_EQ(sc(803, fd, BUF + 0x100, 2, OUT), 0u);
    EXPECT_EQ(vm_peek64(OUT), 2u);
    EXPECT_EQ(read(fd, 2), 2u);
    EXPECT_EQ(guest_bytes(BUF, 2), "56");
    EXPECT_EQ(read_host(root / "rw.bin"), "012ab56789");
}

TEST_F(SysFs, ReadSeesWhatWasAppendedAfterTheEnd) {
    write_host(root / "grow.log", "abc");
    uint32_t fd = open("/app_home/grow.log");
    ASSERT_EQ(fd, 3u);
    EXPECT_EQ(read(fd, 10), 3u);
    // This read meets the end of the file. A C stream remembers that state, so the later read
    // finds the new bytes only if the state does not stick.
    EXPECT_EQ(read(fd, 10), 0u);
    {
        // The inner block closes the stream, which flushes "defg" to the host before the next
        // read.
        std::ofstream more(root / "grow.log", std::ios::binary | std::ios::app);
        more << "defg";
    }
    EXPECT_EQ(read(fd, 10), 4u);
    EXPECT_EQ(guest_bytes(BUF, 4), "defg");
}

TEST_F(SysFs, OpenFailuresAndCreation) {
    fsys::create_directory(root / "folder");
    write_host(root / "plain", "x");
    uint64_t rc = 0;

    CaptureStderr();
    EXPECT_EQ(open("/app_home/missing.bin", 0, &rc), 0u);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(rc, r(CELL_ENOENT));
    EXPECT_EQ(err, "[sys_fs] open FAILED: " + host_of("/app_home/missing.bin") +
                       " (errno=2 No such file or directory, exists=0, size=-1)\n");

    CaptureStderr();
    EXPECT_EQ(open("/app_home/folder", 0, &rc), 0u);
    EXPECT_EQ(rc, r(CELL_EISDIR));
    EXPECT_EQ(GetCapturedStderr(),
              "[sys_fs] open -> EISDIR (directory): " + host_of("/app_home/folder") + "\n");
    EXPECT_EQ(open("/app_home/folder", 0x202, &rc), 0u);  // never truncates or creates a folder
    EXPECT_EQ(rc, r(CELL_EISDIR));
    EXPECT_TRUE(fsys::is_directory(root / "folder"));

    // Create: flags 0x100 with read access makes the missing file.
    uint32_t fd = open("/app_home/made.bin", 0x100, &rc);
    EXPECT_EQ(fd, 3u) << rc;
    EXPECT_TRUE(fsys::exists(root / "made.bin"));

    // A path through a file fails for a reason other than "missing"; flag 1 means no retries.
    CaptureStderr();
    // The host fails because "plain" is not a folder, yet the guest is told CELL_ENOENT, the same
    // as for a missing file.
    EXPECT_EQ(open("/app_home/plain/x", 1, &rc), 0u);
    err = GetCapturedStderr();
    EXPECT_EQ(rc, r(CELL_ENOENT));
    EXPECT_EQ(err.find("recovered"), std::string::npos);
    EXPECT_NE(err.find("[sys_fs] open FAILED: "), std::string::npos);
}

TEST_F(SysFs, ReadOnlyOpenRetriesWhileTheFileIsNotThereYet) {
    // "late" is a file while the open starts, so the open fails with something other than
    // "missing"; another thread then puts the real folder and file in place.
    // The fix comes well after the first attempt and well inside the three seconds of retries.
    write_host(root / "late", "not yet");
    std::atomic<bool> opening{false};
    // The thread waits for the flag, so its 200 ms count from the moment the open is about to
    // start and not from the thread's creation. Otherwise a slow start of the main thread could
    // let the file appear before the first attempt.
    std::thread fixer([&] {
        while (!opening.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fsys::remove(root / "late");
        fsys::create_directory(root / "late");
        write_host(root / "late" / "x.bin", "here");
    });
    CaptureStderr();
    uint64_t rc = 0;
    opening.store(true);
    uint32_t fd = open("/app_home/late/x.bin", 0, &rc);
    std::string err = GetCapturedStderr();
    // Joined before the assertion below, because a failed ASSERT returns from the test and
    // destroying a thread that is still joinable ends the process.
    fixer.join();
    ASSERT_EQ(fd, 3u) << rc << err;
    EXPECT_EQ(err, "[sys_fs] open recovered after retry: " + host_of("/app_home/late/x.bin") +
                       "\n[sys_fs] open OK: " + host_of("/app_home/late/x.bin") + "\n");
    EXPECT_EQ(read(fd, 10), 4u);
}

TEST_F(SysFs, OpenRejectsHostileArguments) {
    write_host(root / "a", "a");
    // A path that runs into the end of guest memory without a NUL.
    std::memset(vm_base + 0xFFFFFFF0u, 'a', 16);
    struct Case {
        uint64_t path, flags, out;
        uint32_t code;
    };
    // A descriptor takes 4 bytes, and 0xFFFFFFFE + 4 runs past 2^32. The path is a good one in
    // that row, so the bad result address alone must refuse the open.
    const Case cases[] = {
        {0, 0, OUT, CELL_EINVAL},
        {PATH_A, 0, 0, CELL_EINVAL},
        {PATH_A, 0, 0xFFFFFFFEu, CELL_EFAULT},  // the descriptor would not fit
        {0xFFFFFFF0u, 0, OUT, CELL_ENOENT},
    };
    for (const Case &c : cases) {
        gstr(PATH_A, "/app_home/a");
        vm_poke32(OUT, 0x77777777);
        EXPECT_EQ(sc(801, c.path, c.flags, c.out), r(c.code)) << std::hex << c.path << " " << c.out;
        EXPECT_EQ(vm_peek32(OUT), 0x77777777u);
    }
    // No failure above left a slot taken.
    EXPECT_EQ(open("/app_home/a"), 3u);
}

TEST_F(SysFs, DescriptorTablesFillUpAndAreSeparate) {
    write_host(root / "f", "f");
    fsys::create_directory(root / "d");
    EXPECT_EQ(opendir("/app_home/d"), 1u);  // directories count from 1 whatever files are open
    for (uint32_t i = 0; i < SYS_FS_FILE_COUNT; ++i) ASSERT_EQ(open("/app_home/f"), 3u + i);
    uint64_t rc = 0;
    EXPECT_EQ(open("/app_home/f", 0, &rc), 0u);
    EXPECT_EQ(rc, r(CELL_ENOMEM));
    for (uint32_t i = 1; i < SYS_FS_DIR_COUNT; ++i) ASSERT_EQ(opendir("/app_home/d"), 1u + i);
    EXPECT_EQ(opendir("/app_home/d", &rc), 0u);
    EXPECT_EQ(rc, r(CELL_ENOMEM));
    // A directory descriptor is not a file descriptor and the other way round.
    EXPECT_EQ(sc(804, 1), r(CELL_EBADF));
    EXPECT_EQ(sc(807, 100), r(CELL_EBADF));
    // With both tables full, freeing one slot in each leaves one possible answer: the next file
    // must get 100 and the next folder 5.
    EXPECT_EQ(sc(804, 100), 0u);
    EXPECT_EQ(sc(807, 5), 0u);
    EXPECT_EQ(open("/app_home/f"), 100u);
    EXPECT_EQ(opendir("/app_home/d"), 5u);
}

// ---- the mended answers, as a table of hostile arguments ----------------------------------------

TEST_F(SysFs, HostileDescriptorsAndRangesStoreNothing) {
    write_host(root / "h.bin", pattern());
    uint32_t fd = open("/app_home/h.bin", 2);
    ASSERT_EQ(fd, 3u);
    struct Case {
        const char *what;
        uint32_t call;
        uint64_t r3, r4, r5, r6;
        uint32_t code;
    };
    // Rows that expect anything but CELL_EBADF use descriptor 3, which is open, so only the other
    // argument can be at fault. In the wrapping row, 0x1000 + (2^64 - 1 - 0x800) comes out as
    // 0x7FF in 64 bits, which a plain check of the sum would accept. A count at 0xFFFFFFFC needs 8
    // bytes where 4 remain.
    const Case cases[] = {
        {"write to a descriptor not open", 803, 4, BUF, 4, OUT, CELL_EBADF},
        {"write to descriptor 0", 803, 0, BUF, 4, OUT, CELL_EBADF},
        {"write to descriptor 259", 803, 259, BUF, 4, OUT, CELL_EBADF},
        {"write to descriptor -1", 803, 0xFFFFFFFFu, BUF, 4, OUT, CELL_EBADF},
        {"write source past the window", 803, 3, 0xFFFFFF00u, 0x200, OUT, CELL_EFAULT},
        {"write of 2^63 bytes", 803, 3, BUF, 1ull << 63, OUT, CELL_EFAULT},
        {"write size that wraps the sum", 803, 3, 0x1000, ~0ull - 0x800, OUT, CELL_EFAULT},
        {"write count out of range", 803, 3, BUF, 4, 0xFFFFFFFCu, CELL_EFAULT},
        {"seek a descriptor not open", 818, 9, 0, 0, OUT, CELL_EBADF},
        {"seek descriptor 2", 818, 2, 0, 0, OUT, CELL_EBADF},
        {"seek with origin 3", 818, 3, 5, 3, OUT, CELL_EINVAL},
        {"seek position out of range", 818, 3, 5, 0, 0xFFFFFFFCu, CELL_EFAULT},
        {"read a descriptor not open", 802, 4, BUF, 4, OUT, CELL_EBADF},
        {"read count out of range", 802, 3, BUF, 4, 0xFFFFFFFCu, CELL_EFAULT},
        {"fstat to address 0", 809, 3, 0, 0, 0, CELL_EFAULT},
        {"fstat record past the window", 809, 3, 0xFFFFFFF0u, 0, 0, CELL_EFAULT},
        {"fstat a descriptor not open", 809, 4, OUT, 0, 0, CELL_EBADF},
        {"flush a descriptor not open", 820, 4, 0, 0, 0, CELL_EBADF},
        {"readdir a descriptor not open", 806, 1, BUF, OUT, 0, CELL_EBADF},
        {"readdir descriptor 65", 806, 65, BUF, OUT, 0, CELL_EBADF},
        {"closedir descriptor 0", 807, 0, 0, 0, 0, CELL_EBADF},
    };
    const std::string before = read_host(root / "h.bin");
    for (const Case &c : cases) {
        vm_poke64(OUT, SENTINEL);
        std::memset(vm_base + BUF, 0xEE, 16);
        EXPECT_EQ(sc(c.call, c.r3, c.r4, c.r5, c.r6), r(c.code)) << c.what;
        EXPECT_EQ(vm_peek64(OUT), SENTINEL) << c.what;
        EXPECT_EQ(vm_peek8(BUF), 0xEE) << c.what;
        // This must follow the sentinel check, since the seek helper itself writes to OUT. Nothing
        // has moved the descriptor since the open, so the position is still 0.
        EXPECT_EQ(seek(fd, 0, 1), 0u) << c.what;  // the position did not move
    }
    EXPECT_EQ(read_host(root / "h.bin"), before);
}

// Descriptors 1 and 2 take writes without having been opened: the full size is reported as
// written, and a count address of 0 is accepted too. A seek on 2 still answers CELL_EBADF, as the
// table of bad arguments shows.
TEST_F(SysFs, ConsoleDescriptorsSwallowWrites) {
    for (uint32_t fd : {1u, 2u}) {
        vm_poke64(OUT, SENTINEL);
        EXPECT_EQ(sc(803, fd, BUF, 1234, OUT), 0u);
        EXPECT_EQ(vm_peek64(OUT), 1234u);
        EXPECT_EQ(sc(803, fd, BUF, 1234, 0), 0u);
    }
}

TEST_F(SysFs, ReadsStopAtTheGuestWindowEnd) {
    const std::string data = pattern(1000);
    write_host(root / "w.bin", data);
    uint32_t fd = open("/app_home/w.bin");
    ASSERT_EQ(fd, 3u);
    // A read that would cross the end of guest memory is shortened, whereas a write source
    // crossing it is refused with CELL_EFAULT. The position moves only by the 256 bytes delivered,
    // so the next read continues there without a gap.
    EXPECT_EQ(read(fd, 0x1000, WINDOW_END_MINUS_256), 256u);
    EXPECT_EQ(guest_bytes(WINDOW_END_MINUS_256, 256), data.substr(0, 256));
    EXPECT_EQ(seek(fd, 0, 1), 256u);

    // A set size limit is the window's end.
    vm_size_limit = 0x00500000;
    // 0x00500000 - 0x004FFF80 is 0x80, so 128 of the 4096 requested bytes fit.
    EXPECT_EQ(read(fd, 0x1000, 0x004FFF80), 0x80u);
    EXPECT_EQ(guest_bytes(0x004FFF80, 0x80), data.substr(256, 0x80));
    EXPECT_EQ(read(fd, 16, 0x00500000), 0u);  // a buffer at the limit takes nothing
    EXPECT_EQ(seek(fd, 0, 1), 256u + 0x80u);
    vm_size_limit = 0;

    // 1000 - 256 - 128 leaves 616 bytes in the file.
    EXPECT_EQ(read(fd, 1ull << 63), 1000u - 256u - 0x80u);  // a 64-bit size reads what is there
}

TEST_F(SysFs, FlushNeverChangesTheLength) {
    uint32_t fd = open("/app_home/t.bin", 0x202);
    ASSERT_EQ(fd, 3u);
    std::memset(vm_base + BUF, 'q', 100);
    EXPECT_EQ(sc(803, fd, BUF, 100, OUT), 0u);
    // The stray value arrives in r4, which a flush must ignore. Taken as a length, 0 and 5 would
    // cut the 100-byte file and 0x10000000 would extend it.
    for (uint64_t stray : {0ull, 5ull, 0x10000000ull}) {
        EXPECT_EQ(sc(820, fd, stray), 0u);
        EXPECT_EQ(fsys::file_size(root / "t.bin"), 100u) << stray;
    }
}

// ---- folders ----------------------------------------------------------------------------------

TEST_F(SysFs, ReaddirListsDotsFirstThenNamesCaseInsensitively) {
    fsys::create_directory(root / "list");
    for (const char *name : {"b.txt", "B2", "a.BIN", "Zeta", "c0123"}) write_host(root / "list" / name, "x");
    fsys::create_directory(root / "list" / "Cdir");
    uint32_t d = opendir("/app_home/list");
    ASSERT_EQ(d, 1u);
    struct Want {
        const char *name;
        uint8_t type;
    };
    // Byte order would put "B2" and "Cdir" before "a.BIN". With case ignored, "b.txt" precedes
    // "B2" because '.' sorts before '2', and "c0123" precedes "Cdir" because '0' sorts before 'D'.
    const Want want[] = {{".", 1},     {"..", 1},    {"a.BIN", 2}, {"b.txt", 2},
                         {"B2", 2},    {"c0123", 2}, {"Cdir", 1},  {"Zeta", 2}};
    for (const Want &w : want) {
        std::memset(vm_base + BUF, 0xEE, SYS_FS_DIRENT_SIZE + 2);
        vm_poke64(OUT, SENTINEL);
        ASSERT_EQ(sc(806, d, BUF, OUT), 0u) << w.name;
        size_t n = std::strlen(w.name);
        // The count covers the type byte, the length byte and the name, but not the NUL: "a.BIN"
        // gives 5 + 2 = 7, although 8 bytes are stored.
        EXPECT_EQ(vm_peek64(OUT), n + 2) << w.name;
        EXPECT_EQ(vm_peek8(BUF), w.type) << w.name;
        EXPECT_EQ(vm_peek8(BUF + 1), n) << w.name;
        EXPECT_EQ(guest_bytes(BUF + 2, n + 1), std::string(w.name, n + 1)) << w.name;
        EXPECT_EQ(vm_peek8(BUF + 2 + static_cast<uint32_t>(n) + 1), 0xEE) << w.name;
    }
    // The end of a listing is a success with a count of 0, not an error, and asking again changes
    // nothing.
    for (int i = 0; i < 2; ++i) {  // the end, and the end again
        vm_poke64(OUT, SENTINEL);
        EXPECT_EQ(sc(806, d, BUF, OUT), 0u);
        EXPECT_EQ(vm_peek64(OUT), 0u);
    }
    EXPECT_EQ(sc(807, d), 0u);
    EXPECT_EQ(sc(807, d), r(CELL_EBADF));
    EXPECT_EQ(sc(806, d, BUF, OUT), r(CELL_EBADF));
}

// The Windows build lists names folded to upper case: "_" and "[" come after the letters.
TEST_F(SysFs, ReaddirFollowsTheUpperCaseOrderOfTheWindowsBuild) {
    fsys::create_directory(root / "order");
    std::vector<std::string> names = listing_order_names();
    // Entries are made in the reverse of the wanted order, so a listing that merely followed
    // creation order would fail.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (*it == "Sub") fsys::create_directory(root / "order" / *it);
        else write_host(root / "order" / *it, "x");
    }
    std::vector<std::string> want = {".", ".."};
    want.insert(want.end(), names.begin(), names.end());
    uint32_t d = opendir("/app_home/order");
    ASSERT_NE(d, 0u);
    std::vector<std::string> got;
    for (;;) {
        ASSERT_EQ(sc(806, d, BUF, OUT), 0u);
        if (vm_peek64(OUT) == 0) break;
        got.emplace_back(reinterpret_cast<const char *>(vm_base + BUF + 2));
        // Type 1 is a folder and 2 a file. Any name starting with a dot is expected to be a
        // folder, so the shared name list must not contain a dot file.
        EXPECT_EQ(vm_peek8(BUF), got.back() == "Sub" || got.back()[0] == '.' ? 1u : 2u) << got.back();
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(sc(807, d), 0u);
}

TEST_F(SysFs, ReaddirEntryOutOfRangeKeepsTheEntry) {
    fsys::create_directory(root / "one");
    write_host(root / "one" / "hello", "x");
    uint32_t d = opendir("/app_home/one");
    ASSERT_EQ(d, 1u);
    EXPECT_EQ(sc(806, d, 0, OUT), 0u);  // no entry address: "." is taken, its count reported
    EXPECT_EQ(vm_peek64(OUT), 3u);
    EXPECT_EQ(sc(806, d, BUF, 0), 0u);  // no count address: ".." is taken
    EXPECT_EQ(vm_peek8(BUF + 1), 2u);
    // "hello" needs 8 bytes; only 5 remain before the end of guest memory.
    vm_poke64(OUT, SENTINEL);
    EXPECT_EQ(sc(806, d, 0xFFFFFFFBu, OUT), r(CELL_EFAULT));
    EXPECT_EQ(vm_peek64(OUT), SENTINEL);
    // The refused call did not use up the entry: the same "hello" comes now that 16 bytes remain.
    // Its name starts 2 bytes in, at 0xFFFFFFF2.
    EXPECT_EQ(sc(806, d, 0xFFFFFFF0u, OUT), 0u);
    EXPECT_EQ(guest_bytes(0xFFFFFFF2u, 6), std::string("hello", 6));
    EXPECT_EQ(vm_peek64(OUT), 7u);
}

TEST_F(SysFs, OpendirFailures) {
    write_host(root / "file", "x");
    uint64_t rc = 0;
    EXPECT_EQ(opendir("/app_home/nowhere", &rc), 0u);
    EXPECT_EQ(rc, r(CELL_ENOENT));
    // Opening a plain file as a folder gives the same answer as a missing name.
    EXPECT_EQ(opendir("/app_home/file", &rc), 0u);
    EXPECT_EQ(rc, r(CELL_ENOENT));
    EXPECT_EQ(sc(805, 0, OUT), r(CELL_EINVAL));
    EXPECT_EQ(sc(805, gstr(PATH_A, "/app_home"), 0), r(CELL_EINVAL));
    EXPECT_EQ(sc(805, gstr(PATH_A, "/app_home"), 0xFFFFFFFEu), r(CELL_EFAULT));
    EXPECT_EQ(opendir("/app_home/"), 1u);  // none of the failures kept a slot
}

TEST_F(SysFs, StatOfFilesAndFolders) {
    write_host(root / "s.bin", std::string(1234, 's'));
    fsys::create_directory(root / "sd");
    struct Case {
        const char *guest;
        uint32_t mode;
        const char *host;
    };
    // 0x41E4 is octal 40744, a folder with rwxr--r--. The sizes are compared with the host's own
    // stat, because the size of a folder depends on the host file system.
    const Case cases[] = {{"/app_home/s.bin", 0x81A4, "s.bin"}, {"/app_home/sd", 0x41E4, "sd"}};
    for (const Case &c : cases) {
        std::memset(vm_base + OUT, 0xEE, 64);
        ASSERT_EQ(sc(808, gstr(PATH_A, c.guest), OUT), 0u) << c.guest;
        struct stat st;
        ASSERT_EQ(stat((root / c.host).c_str(), &st), 0);
        EXPECT_EQ(vm_peek32(OUT), c.mode);
        EXPECT_EQ(vm_peek64(OUT + 20), static_cast<uint64_t>(st.st_mtime));
        EXPECT_EQ(vm_peek64(OUT + 36), static_cast<uint64_t>(st.st_size));
        EXPECT_EQ(vm_peek64(OUT + 44), 4096u);
        EXPECT_EQ(vm_peek8(OUT + 52), 0xEE);
    }
    EXPECT_EQ(sc(808, gstr(PATH_A, "/app_home/none"), OUT), r(CELL_ENOENT));
    EXPECT_EQ(sc(808, 0, OUT), r(CELL_EINVAL));
    EXPECT_EQ(sc(808, gstr(PATH_A, "/app_home/s.bin"), 0), r(CELL_EINVAL));
    EXPECT_EQ(sc(808, gstr(PATH_A, "/app_home/s.bin"), 0xFFFFFFF0u), r(CELL_EFAULT));
}

TEST_F(SysFs, MkdirRenameRmdirUnlink) {
    write_host(root / "u", "u");
    struct Case {
        uint32_t call;
        const char *a;
        const char *b;
        uint32_t code;
    };
    // The rows run in order on the same files: "nd" is made, receives "u" as "u2", is emptied and
    // then removed. Each repeated row meets the state left by the one before, so making "nd" twice
    // gives CELL_EEXIST and moving "u" twice finds no source.
    const Case cases[] = {
        {811, "/app_home/nd", nullptr, CELL_OK},
        {811, "/app_home/nd", nullptr, CELL_EEXIST},
        {811, "/app_home/no/parent", nullptr, CELL_ENOENT},
        {811, "/app_home/u", nullptr, CELL_ENOENT},  // a file is in the way, not a folder
        {812, "/app_home/u", "/app_home/nd/u2", CELL_OK},
        {812, "/app_home/u", "/app_home/u3", CELL_ENOENT},
        {814, "/app_home/nd/u2", nullptr, CELL_OK},
        {814, "/app_home/nd/u2", nullptr, CELL_ENOENT},
        {813, "/app_home/nd", nullptr, CELL_OK},
        {813, "/app_home/nd", nullptr, CELL_ENOENT},
    };
    for (const Case &c : cases) {
        uint64_t a = gstr(PATH_A, c.a);
        uint64_t b = c.b ? gstr(PATH_B, c.b) : 0;
        EXPECT_EQ(sc(c.call, a, b), r(c.code)) << c.call << " " << c.a;
    }
    EXPECT_FALSE(fsys::exists(root / "nd"));
    EXPECT_FALSE(fsys::exists(root / "u"));
    for (uint32_t call : {811u, 813u, 814u}) EXPECT_EQ(sc(call, 0), r(CELL_EINVAL)) << call;
    EXPECT_EQ(sc(812, 0, gstr(PATH_B, "/app_home/x")), r(CELL_EINVAL));
    EXPECT_EQ(sc(812, gstr(PATH_A, "/app_home/x"), 0), r(CELL_EINVAL));
}

// The game's data was made on a case-insensitive file system: every call finds a name written in
// another case, and a name made through one spelling is the same file through the others.
TEST_F(SysFs, CallsFindNamesInAnyCase) {
    fsys::create_directories(root / "Data" / "Sub");
    write_host(root / "Data" / "Sub" / "File.Bin", "case");
    uint32_t fd = open("/app_home/DATA/sub/file.bin");
    ASSERT_EQ(fd, 3u);
    EXPECT_EQ(read(fd, 16), 4u);
    EXPECT_EQ(guest_bytes(BUF, 4), "case");
    EXPECT_EQ(sc(804, fd), 0u);

    std::memset(vm_base + OUT, 0xEE, 64);
    ASSERT_EQ(sc(808, gstr(PATH_A, "/app_home/data/SUB/FILE.BIN"), OUT), 0u);
    EXPECT_EQ(vm_peek64(OUT + 36), 4u);
    uint32_t d = opendir("/app_home/dAtA/sUb");
    ASSERT_EQ(d, 1u);
    EXPECT_EQ(sc(807, d), 0u);

    // Creating through another spelling writes the existing file, not a second one.
    fd = open("/app_home/data/sub/FILE.bin", 0x202);
    ASSERT_EQ(fd, 3u);
    gstr(BUF, "new");
    EXPECT_EQ(sc(803, fd, BUF, 3, OUT), 0u);
    EXPECT_EQ(sc(804, fd), 0u);
    EXPECT_EQ(read_host(root / "Data" / "Sub" / "File.Bin"), "new");
    // Counts the entries of the folder: a second file under the other spelling would make it 2.
    EXPECT_EQ(std::distance(fsys::directory_iterator(root / "Data" / "Sub"), fsys::directory_iterator()), 1);

    EXPECT_EQ(sc(811, gstr(PATH_A, "/app_home/DATA/SUB")), r(CELL_EEXIST));
    EXPECT_EQ(sc(811, gstr(PATH_A, "/app_home/data/NewDir")), 0u);
    EXPECT_TRUE(fsys::is_directory(root / "Data" / "NewDir"));
    // The source and the target's parent folder are both spelled in another case. They must
    // resolve to "Data/Sub" and "Data/NewDir", while the new last name keeps the spelling given,
    // "Moved.bin".
    EXPECT_EQ(sc(812, gstr(PATH_A, "/app_home/DATA/SUB/file.bin"),
                 gstr(PATH_B, "/app_home/data/newdir/Moved.bin")),
              0u);
    EXPECT_EQ(read_host(root / "Data" / "NewDir" / "Moved.bin"), "new");
    EXPECT_EQ(sc(814, gstr(PATH_A, "/app_home/data/NEWDIR/moved.BIN")), 0u);
    EXPECT_EQ(sc(813, gstr(PATH_A, "/app_home/DATA/newDIR")), 0u);
    EXPECT_FALSE(fsys::exists(root / "Data" / "NewDir"));
}

// ---- switches ---------------------------------------------------------------------------------
// Most switches are read once per process: these tests rely on running in a process of their own,
// as ctest runs every test.

TEST_F(SysFs, ReadStatisticsAndTraceLines) {
    // Set before the first open and read, because a switch that is read once would miss a later
    // change.
    setenv("PS3_FSSTAT", "1", 1);
    setenv("PS3_FSTRACE", "3", 1);
    setenv("FLOW_FSDBG", "1", 1);
    write_host(root / "st.bin", "ABCDEFGH");
    uint32_t fd = open("/app_home/st.bin");
    ASSERT_EQ(fd, 3u);
    CaptureStderr();
    EXPECT_EQ(read(fd, 2), 2u);
    EXPECT_EQ(read(fd, 2), 2u);
    EXPECT_EQ(read(fd, 10), 4u);
    std::string err = GetCapturedStderr();
    const std::string host = host_of("/app_home/st.bin");
    // The positions follow from the reads: 0, then 2, then 4. The head is the data in hex, so
    // 45464748 is "EFGH". Of these three reads, only the third also writes an "[fs]" line.
    EXPECT_EQ(err,
              "[FSDBG] read fd=3 '" + host + "' pos=0 want=2 got=2 head=41420000 lr=0x00012345\n" +
                  "[FSDBG] read fd=3 '" + host + "' pos=2 want=2 got=2 head=43440000 lr=0x00012345\n" +
                  "[fs] n=3 fd=3 off=4 size=10 -> 4\n" + "[FSDBG] read fd=3 '" + host +
                  "' pos=4 want=10 got=4 head=45464748 lr=0x00012345\n");
    unsetenv("FLOW_FSDBG");  // read on every call
    CaptureStderr();
    // 61 more reads bring the total to 64, where the summary line appears. All of them are at the
    // end of the file and return nothing, so the average shows that requested bytes are counted:
    // 61014 / 64 is 953.
    for (int i = 3; i < 64; ++i) read(fd, 1000);
    err = GetCapturedStderr();
    // reads=64, requested bytes 14 + 61 * 1000.
    EXPECT_NE(err.find("[FSSTAT] reads=64 bytes=0 MB avg=953 B\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("[FSDBG]"), std::string::npos);
}

TEST_F(SysFs, TitleSwitches) {
    setenv("FLOW_TITLEOPEN", "1", 1);
    setenv("FLOW_TITLEFIX", "1", 1);
    fsys::create_directory(root / "Titles");
    write_host(root / "Titles" / "Titles_English.xml", "<t/>");
    CaptureStderr();
    // The path names a folder, which would normally answer CELL_EISDIR; with the switch set, the
    // open lands on Titles_English.xml inside it.
    uint32_t fd = open("/app_home/Titles/");
    std::string err = GetCapturedStderr();
    EXPECT_EQ(fd, 3u) << err;
    // rfind with position 0 tests for a prefix. The text after "rva:" is left out of the
    // comparison.
    EXPECT_EQ(err.rfind("[TITLEOPEN] path='/app_home/Titles/' (len=17, ends_slash=1) "
                        "guest_lr=0x00012345\n[TITLEOPEN-bt] rva:",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("[TITLEFIX] redirected empty-filename title open -> "), std::string::npos);
    EXPECT_NE(err.find("Titles_English.xml\n[sys_fs] open OK: "), std::string::npos) << err;
    EXPECT_EQ(read(fd, 8), 4u);
    EXPECT_EQ(guest_bytes(BUF, 4), "<t/>");
}

// ---- threads ----------------------------------------------------------------------------------

TEST_F(SysFs, ThreadsOpeningAndClosingNeverShareADescriptor) {
    write_host(root / "c.bin", pattern());
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 150;
    // Indexed by the descriptor itself, so it needs room for the unused numbers below the first
    // one as well. 0 means free; otherwise it holds the thread's number plus 1.
    std::atomic<int> owner[SYS_FS_FILE_COUNT + SYS_FS_FD_FIRST] = {};
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own slices of guest memory, so a wrong byte points to the calls
            // and not to another thread's buffer. The slot number t is captured by value because
            // the loop goes on changing it.
            uint32_t path = PATH_A + 0x100 * t;
            uint32_t out = OUT + 0x100 * t;
            uint32_t buf = BUF + 0x1000 * t;
            gstr(path, "/app_home/c.bin");
            for (int i = 0; i < ROUNDS; ++i) {
                if (sc(801, path, 0, out) != 0) {
                    faults++;
                    continue;
                }
                uint32_t fd = vm_peek32(out);
                // The exchange returns the previous owner; anything but 0 means that two threads
                // hold the same descriptor at once.
                if (owner[fd].exchange(t + 1) != 0) faults++;
                if (sc(802, fd, buf, 300, out + 8) != 0 || vm_peek64(out + 8) != 300 ||
                    std::memcmp(vm_base + buf, pattern().data(), 300) != 0) {
                    faults++;
                }
                // The mark is cleared before the close. The number can be given out again as soon
                // as it is closed, and a mark still standing then would count as a false fault.
                owner[fd].store(0);
                if (sc(804, fd) != 0) faults++;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(faults.load(), 0);
    // Getting 3 again shows that the lowest slot was free once all threads had finished.
    EXPECT_EQ(open("/app_home/c.bin"), 3u);
}

TEST_F(SysFs, CloseWhileAnotherThreadReads) {
    write_host(root / "big.bin", std::string(1 << 20, 'b'));
    uint32_t fd = open("/app_home/big.bin");
    ASSERT_EQ(fd, 3u);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // The reader and the seeker store their results at different addresses. A call may
            // finish normally or find the descriptor closed, and any other result counts as bad.
            // Nothing opens a file during the test, so the closed number cannot come back to life.
            uint64_t res = sc(802, fd, BUF, 4096, OUT + 0x80);
            if (res != 0 && res != r(CELL_EBADF)) bad++;
            if (res == r(CELL_EBADF)) break;
        }
    });
    std::thread seeker([&] {
        while (!stop.load()) {
            uint64_t res = sc(818, fd, 0, 0, OUT + 0x100);
            if (res != 0 && res != r(CELL_EBADF)) bad++;
            if (res == r(CELL_EBADF)) break;
        }
    });
    // Gives both threads a chance to be inside a call when the close comes, though the timing is
    // not guaranteed.
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    EXPECT_EQ(sc(804, fd), 0u);
    stop.store(true);
    reader.join();
    seeker.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
