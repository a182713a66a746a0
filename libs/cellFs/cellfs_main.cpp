// The cellFs rows of the generated main list: value-taking handlers with their own descriptor
// tables, translating through the mount table. The override rows shadow most of them; Truncate,
// Ftruncate, Rename and the cellFsUtil rows are the ones that run. Log lines go to standard output.
//
// Threads: one lock over this family's tables; each row holds it for its whole call (the game
// imports none of these rows, so nothing here is hot).
#include "libs/cellFs/cellfs.h"

#include "libs/cellFs/cellfs_internal.h"
#include "runtime/diag/diag.h"
#include "runtime/fs/vfs_path.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// A path string that cannot be read answers EINVAL from the cellFsUtil rows and EFAULT from the
// other path rows; Exists, GetBlockSize and GetFreeSize report no error for it. Keep that split
// when adding a row, since callers see these numbers in r3, where 0 means success.
constexpr uint32_t CELL_FS_EINVAL = 0x80010002u;
constexpr uint32_t CELL_FS_ESRCH = 0x80010005u;  // a destination that cannot be written
constexpr uint32_t CELL_FS_ENOENT = 0x80010006u;
constexpr uint32_t CELL_FS_EPERM = 0x80010009u;
constexpr uint32_t CELL_FS_EFAULT = 0x8001000Du;
constexpr uint32_t CELL_FS_EEXIST = 0x80010014u;
constexpr uint32_t CELL_FS_EBADF = 0x8001002Au;
constexpr uint32_t CELL_FS_EMFILE = 0x8001002Cu;

// Files and folders are numbered separately here, unlike the override family: files get 3 to 255,
// so 253 can be open at once, and folders get 0 to 63. Number 5 can therefore name an open file
// and an open folder at the same time.
constexpr uint32_t MAIN_FILE_COUNT = 256;
constexpr uint32_t MAIN_DIR_COUNT = 64;

// One file slot. While used is set the slot owns stream; Open fills both under the lock and Close
// closes the stream before the number becomes free again.
struct MainFile {
    uint32_t used;
    char guest_path[1024];
    FILE *stream;
    uint32_t flags;
};

// One folder slot. It owns the listing in find until Closedir frees it. host_path is kept because
// Readdir has to join each name to its folder to learn whether the entry is a folder.
struct MainDir {
    uint32_t used;
    char host_path[1024];
    CellFsDirHandle *find;  // handle, find data and pending entry
    // Set once the listing has run out and cleared only when Opendir takes the slot again.
    uint32_t at_end;
};

// Static storage starts zeroed, so every slot begins free with no set-up call. A slot pointer from
// file_of or dir_of is good only while lock is held, because a close on another thread may empty
// the slot as soon as it is released.
struct MainState {
    std::mutex lock;
    MainFile files[MAIN_FILE_COUNT];
    MainDir dirs[MAIN_DIR_COUNT];
    int reads_logged;
};

MainState s_main;

// Widens without sign extension: 0x80010006 reaches r3 as 0x0000000080010006, not with the upper
// half set.
uint64_t code(uint32_t c) { return c; }

// The guest string at addr into guest (empty when it cannot be read); true when it was read.
bool read_guest_path(uint64_t addr, char (&guest)[1024]) {
    // Only the low 32 bits of the register form the guest address. The buffer is blanked on
    // failure so that callers can log the path before they test the result. Taking the array by
    // reference makes sizeof give the full 1024 bytes instead of a pointer's size.
    if (addr == 0 || vfs_copy_guest_path(static_cast<uint32_t>(addr), guest, sizeof guest) != 0) {
        guest[0] = '\0';
        return false;
    }
    return true;
}

// Empties host first, so it holds a terminated string even if the translation fails without
// writing to it; Stat and Opendir print it in that case.
bool translate(const char *guest, char (&host)[1024]) {
    host[0] = '\0';
    return cellfs_translate_path(guest, host, sizeof host) == 0;
}

// fopen through the case-insensitive host layer; folders are refused (Linux opens them).
FILE *host_fopen(const char *path, const char *mode) {
    // vfs_fopen wants open flags as well as the stdio mode, so the two must agree. "r+b" becomes
    // O_RDWR without O_CREAT and fails on a missing file, while "w+b" becomes O_RDWR with O_CREAT
    // and O_TRUNC.
    int flags;
    bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
    }
    // Tested before the open, and errno is set by hand because Open reads it afterwards to log the
    // reason and choose its error code.
    if (vfs_is_folder(path)) {
        errno = EISDIR;
        return nullptr;
    }
    return vfs_fopen(path, flags, mode);
}

// The range test uses all 64 bits before indexing, so 0x100000003 is refused instead of being
// taken for 3. The caller must hold the lock for as long as it uses the result.
MainFile *file_of(uint64_t fd) {
    if (fd < 3 || fd >= MAIN_FILE_COUNT || !s_main.files[fd].used) return nullptr;
    return &s_main.files[fd];
}

// Has no lower bound besides the unsigned type, since folder numbers start at 0. It needs the lock
// in the same way as file_of.
MainDir *dir_of(uint64_t fd) {
    if (fd >= MAIN_DIR_COUNT || !s_main.dirs[fd].used) return nullptr;
    return &s_main.dirs[fd];
}

// Treats the output as optional: address 0, or one where eight bytes do not fit, is skipped
// silently and the row still answers 0. The two store_seq helpers below follow the same rule
// through guest_store32 and guest_store64.
void store_plain_u64(uint32_t a, uint64_t v) {
    if (a != 0 && vm_range_ok(a, 8)) vm_poke64(a, v);
}

void store_seq_u32(uint32_t a, uint32_t v) {
    if (a != 0 && vm_range_ok(a, 4)) guest_store32(a, v);
}

void store_seq_u64(uint32_t a, uint64_t v) {
    if (a != 0 && vm_range_ok(a, 8)) guest_store64(a, v);
}

// The main family's stat record, with plain stores; false for address 0 or a record that does not
// fit in guest memory.
bool poke_stat(uint32_t a, const struct stat *st, bool failed) {
    // The record is packed: mode at 0, two ids at 4 and 8, three times at 12, 20 and 28, size at
    // 36 and block size at 44, which ends at 52. The 64-bit fields are not on 8-byte boundaries,
    // so a plain host struct would not match this layout.
    if (a == 0 || !vm_range_ok(a, 52)) return false;
    // The mode used when the host call failed: a regular file (0x8000) with octal 0600. In that
    // case st was never filled in, so nothing below may read it.
    uint32_t mode = 0x8180;
    if (!failed) {
        mode = S_ISDIR(st->st_mode) ? 0x4000 : 0x8000;
        // Only the host owner's bits count, and each is widened to owner, group and others. A host
        // file with mode 0640 has owner read and write, so it is reported as 0666, giving 0x81B6
        // with the file bit.
        if (st->st_mode & S_IRUSR) mode |= 0444;
        if (st->st_mode & S_IWUSR) mode |= 0222;
        if (st->st_mode & S_IXUSR) mode |= 0111;
    }
    vm_poke32(a + 0, mode);
    vm_poke32(a + 4, 0);
    vm_poke32(a + 8, 0);
    vm_poke64(a + 12, failed ? 0 : static_cast<uint64_t>(st->st_atime));
    vm_poke64(a + 20, failed ? 0 : static_cast<uint64_t>(st->st_mtime));
    vm_poke64(a + 28, failed ? 0 : static_cast<uint64_t>(st->st_ctime));
    vm_poke64(a + 36, failed ? 0 : static_cast<uint64_t>(st->st_size));
    vm_poke64(a + 44, failed ? 0 : 4096);
    return true;
}

bool fsbt_on() {
    // The variable is read once, on the first call, so a later change has no effect. Unset, empty
    // or starting with '0' means off.
    static const bool on = [] {
        const char *s = std::getenv("PS3_FSLOG_BT");
        return s != nullptr && *s != '\0' && *s != '0';
    }();
    return on;
}

void print_guest_callers() {
    void *frames[24];
    // Walks at most 24 host frames and prints the guest function each belongs to. Frames with no
    // guest function are skipped, and repeats of the last printed one are folded: A, host, A, B
    // prints A B, while A, B, A prints all three.
    int n = backtrace(frames, 24);
    std::printf("[FSBT]");
    uint32_t last = 0;
    for (int i = 0; i < n; i++) {
        uint32_t g = ppu_guest_func_of_host(reinterpret_cast<uintptr_t>(frames[i]));
        if (g == 0 || g == last) continue;
        std::printf(" %08X", g);
        last = g;
    }
    std::printf("\n");
}

// Turns the guest's open flags into a stdio mode. The low two bits are the access: 0x241 is access
// 1 with create and truncate and gives "wb", while plain 2 gives "r+b", which needs an existing
// file.
const char *open_mode(uint32_t flags) {
    uint32_t access = flags & 3;
    bool create = flags & 0x40, trunc = flags & 0x200, append = flags & 0x400;
    if (access == 1) return append ? "ab" : (create || trunc) ? "wb" : "r+b";
    if (access == 2) {
        if (append) return "a+b";
        if (create && trunc) return "w+b";
        // Create without truncate must keep what an existing file holds; "w+b" would empty it,
        // while "a+b" still creates a missing one.
        if (create) return "a+b";
        if (trunc) return "w+b";
        return "r+b";
    }
    return "rb";
}

}  // namespace

// ---- Rows that run ----

uint64_t cellFsTruncate_hle(uint64_t path, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    char guest[1024];
    char host[1024];
    bool have = read_guest_path(path, guest);
    std::printf("[cellFs] Truncate(path='%s', size=%llu)\n", guest, static_cast<unsigned long long>(size));
    if (path == 0 || !have) return code(CELL_FS_EFAULT);
    if (!translate(guest, host)) return code(CELL_FS_ENOENT);
    if (vfs_is_folder(host)) return code(CELL_FS_ENOENT);
    // Opened without O_CREAT, so truncating a missing file answers ENOENT and leaves no new file
    // behind. The row works on its own host descriptor and touches no table, hence no lock.
    int fd = vfs_open(host, O_WRONLY | O_CLOEXEC, 0);
    if (fd < 0) return code(CELL_FS_ENOENT);
    // A size above INT64_MAX would turn negative as off_t, so it counts as a failure without
    // reaching the host. A size beyond the current end is valid and extends the file with zeros.
    int r = size <= static_cast<uint64_t>(INT64_MAX) ? ftruncate(fd, static_cast<off_t>(size)) : -1;
    close(fd);
    return r == 0 ? 0 : code(CELL_FS_ENOENT);
}

uint64_t cellFsFtruncate_hle(uint64_t fd, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    std::printf("[cellFs] Ftruncate(fd=%d, size=%llu)\n", static_cast<int>(fd), static_cast<unsigned long long>(size));
    std::lock_guard<std::mutex> lock(s_main.lock);
    MainFile *f = file_of(fd);
    if (f == nullptr) return code(CELL_FS_EBADF);
    // Bytes still in the stdio buffer must reach the file before the cut. Flushed later, they
    // would be written after it and could make the file grow again.
    std::fflush(f->stream);
    if (size > static_cast<uint64_t>(INT64_MAX) || ftruncate(fileno(f->stream), static_cast<off_t>(size)) != 0)
        return code(CELL_FS_ENOENT);
    return 0;
}

uint64_t cellFsRename_hle(uint64_t from, uint64_t to, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    char gfrom[1024], gto[1024], hfrom[1024], hto[1024];
    bool have_from = read_guest_path(from, gfrom);
    bool have_to = read_guest_path(to, gto);
    std::printf("[cellFs] Rename(from='%s', to='%s')\n", gfrom, gto);
    if (!have_from || !have_to) return code(CELL_FS_EFAULT);
    if (!translate(gfrom, hfrom) || !translate(gto, hto)) return code(CELL_FS_ENOENT);
    // Lets a rename move a file into a folder that does not exist yet. It runs only after both
    // paths have translated, so a pair with a bad half creates nothing; if the rename itself
    // fails, the new folders stay.
    cellfs_make_ancestors(hto);
    if (vfs_rename(hfrom, hto) != 0) {
        std::printf("[cellFs] Rename: rename('%s', '%s') failed: %s\n", hfrom, hto, std::strerror(errno));
        return code(CELL_FS_ENOENT);
    }
    return 0;
}

uint64_t cellFsUtilMkdirAll_hle(uint64_t path, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    char guest[1024], host[1024];
    if (!read_guest_path(path, guest)) return code(CELL_FS_EINVAL);
    if (!translate(guest, host)) return code(CELL_FS_ENOENT);
    cellfs_make_ancestors(host);
    // cellfs_make_ancestors stops short of the last component, so that one is created here. The
    // result is not looked at: a folder that already exists is success for this row, where Mkdir
    // answers EEXIST.
    vfs_mkdir(host, 0777);
    return 0;
}

uint64_t cellFsUtilGetFileSize_hle(uint64_t path, uint64_t size_out, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    char guest[1024], host[1024];
    // Here the output address is required, unlike the optional counts of the read and write rows.
    if (size_out == 0 || !read_guest_path(path, guest)) return code(CELL_FS_EINVAL);
    struct stat st;
    if (!translate(guest, host) || vfs_stat(host, &st) != 0) return code(CELL_FS_ENOENT);
    store_seq_u64(static_cast<uint32_t>(size_out), static_cast<uint64_t>(st.st_size));
    return 0;
}

uint64_t cellFsUtilReadFile_hle(uint64_t path, uint64_t buf, uint64_t size, uint64_t count_out, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    char guest[1024], host[1024];
    if (buf == 0 || !read_guest_path(path, guest)) return code(CELL_FS_EINVAL);
    if (!translate(guest, host)) return code(CELL_FS_ENOENT);
    FILE *f = host_fopen(host, "rb");
    if (f == nullptr) return code(CELL_FS_ENOENT);
    uint32_t b = static_cast<uint32_t>(buf);
    // A request running past the guest window is shortened, not refused, and the caller learns the
    // real length from count_out. A short file is handled the same way: the row answers 0 and
    // count_out holds what was read.
    uint64_t n = cellfs_clamp_to_window(b, size);
    size_t got = n != 0 && vm_base != nullptr ? std::fread(vm_base + b, 1, n, f) : 0;
    std::fclose(f);
    // The renderer re-reads pages by their write generation; a silent host write would be missed.
    if (got != 0) cellfs_note_host_write(b, got);
    store_seq_u64(static_cast<uint32_t>(count_out), got);
    return 0;
}

uint64_t cellFsUtilWriteFile_hle(uint64_t path, uint64_t buf, uint64_t size, uint64_t count_out, uint64_t,
                                 uint64_t, uint64_t, uint64_t) {
    char guest[1024], host[1024];
    if (buf == 0 || !read_guest_path(path, guest)) return code(CELL_FS_EINVAL);
    uint32_t b = static_cast<uint32_t>(buf);
    // Must come before the open, because "wb" empties the file at once: a bad source range leaves
    // the old contents untouched. The range is not clamped as for reads, since that would write a
    // cut-off file.
    if (!vm_range_ok(b, size)) return code(CELL_FS_EFAULT);
    if (!translate(guest, host)) return code(CELL_FS_ENOENT);
    FILE *f = host_fopen(host, "wb");
    if (f == nullptr) return code(CELL_FS_ESRCH);
    // Size 0 skips the write, but the open above has already created or emptied the file, so the
    // result is an empty file.
    size_t put = size != 0 ? std::fwrite(vm_base + b, 1, size, f) : 0;
    std::fclose(f);
    store_seq_u64(static_cast<uint32_t>(count_out), put);
    return 0;
}

uint64_t cellFsUtilCopyFile_hle(uint64_t src, uint64_t dst, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    char gsrc[1024], gdst[1024], hsrc[1024], hdst[1024];
    if (!read_guest_path(src, gsrc) || !read_guest_path(dst, gdst)) return code(CELL_FS_EINVAL);
    if (!translate(gsrc, hsrc) || !translate(gdst, hdst)) return code(CELL_FS_ENOENT);
    // The source is opened before the destination, so a missing source neither creates nor empties
    // the destination.
    FILE *in = host_fopen(hsrc, "rb");
    if (in == nullptr) return code(CELL_FS_ENOENT);
    // Opening the destination truncates it: a destination that is the source itself (the same
    // name, another case of it, a link) would lose the file. It already holds the copy.
    struct stat sst, dst_st;
    // Device and inode together identify a host file whatever name led to it. When the destination
    // does not exist, vfs_stat fails and the copy goes ahead.
    if (fstat(fileno(in), &sst) == 0 && vfs_stat(hdst, &dst_st) == 0 && sst.st_dev == dst_st.st_dev &&
        sst.st_ino == dst_st.st_ino) {
        std::fclose(in);
        return 0;
    }
    FILE *out = host_fopen(hdst, "wb");
    if (out == nullptr) {
        std::fclose(in);
        return code(CELL_FS_ESRCH);
    }
    uint32_t result = 0;
    char block[8192];
    for (;;) {
        // A file of 20000 bytes passes as 8192, 8192 and 3616 bytes, and the next read returns 0
        // and ends the loop.
        size_t n = std::fread(block, 1, sizeof block, in);
        if (n == 0) break;
        if (std::fwrite(block, 1, n, out) != n) {
            result = CELL_FS_ESRCH;
            break;
        }
    }
    std::fclose(in);
    // fclose writes out the last buffered bytes, so a full disk may show up only here. An error
    // already found in the loop is kept.
    if (std::fclose(out) != 0 && result == 0) result = CELL_FS_ESRCH;
    return code(result);
}

// Answers 1 or 0, never an error code. A path that cannot be read or translated counts as absent,
// and a folder counts as present.
uint64_t cellFsUtilExists_hle(uint64_t path, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    char guest[1024], host[1024];
    struct stat st;
    if (!read_guest_path(path, guest) || !translate(guest, host)) return 0;
    return vfs_stat(host, &st) == 0 ? 1 : 0;
}

// ---- Rows the override table shadows ----

uint64_t cellFsOpen_hle(uint64_t path, uint64_t flags64, uint64_t fd_out, uint64_t, uint64_t, uint64_t, uint64_t,
                        uint64_t) {
    char guest[1024], host[1024];
    uint32_t flags = static_cast<uint32_t>(flags64);
    bool have = read_guest_path(path, guest);
    std::printf("[cellFs] Open(path='%s', flags=0x%X)\n", guest, flags);
    if (fsbt_on()) print_guest_callers();
    uint32_t out = static_cast<uint32_t>(fd_out);
    // Checked before any host work: otherwise a call that could not return its descriptor might
    // already have created or emptied a file. It also makes the later vm_poke32 to out valid.
    if (!have || out == 0 || !vm_range_ok(out, 4)) return code(CELL_FS_EFAULT);
    if (!translate(guest, host)) {
        std::printf("[cellFs] Open: no path mapping for '%s'\n", guest);
        return code(CELL_FS_ENOENT);
    }
    if (flags & 0x40) cellfs_make_ancestors(host);
    const char *mode = open_mode(flags);
    FILE *f = host_fopen(host, mode);
    // Covers modes that do not create: flags 0x40 alone give "rb", which fails on a missing file,
    // and this second try creates it. mode is updated too, so the log line below names the mode
    // tried last.
    if (f == nullptr && (flags & 0x40)) {
        mode = "w+b";
        f = host_fopen(host, mode);
    }
    if (f == nullptr) {
        // Saved at once, because the printf that follows may change errno before the error code is
        // chosen.
        int e = errno;
        std::printf("[cellFs] Open: fopen('%s', '%s') failed: %s\n", host, mode, std::strerror(e));
        return code(e == EACCES || e == EPERM ? CELL_FS_EPERM : CELL_FS_ENOENT);
    }
    // Taken only now, so host opens do not hold up the other rows. The scan hands out the lowest
    // free number, and the slot is filled and the number stored before the lock is released.
    std::lock_guard<std::mutex> lock(s_main.lock);
    for (uint32_t fd = 3; fd < MAIN_FILE_COUNT; fd++) {
        MainFile &e = s_main.files[fd];
        if (e.used) continue;
        e.used = 1;
        std::snprintf(e.guest_path, sizeof e.guest_path, "%s", guest);
        e.stream = f;
        e.flags = flags;
        vm_poke32(out, fd);
        std::printf("[cellFs] Open: fd=%d -> '%s'\n", static_cast<int>(fd), host);
        return 0;
    }
    // No slot took the stream, so it still belongs to this call and has to be closed here.
    std::fclose(f);
    return code(CELL_FS_EMFILE);
}

uint64_t cellFsClose_hle(uint64_t fd, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellFs] Close(fd=%d)\n", static_cast<int>(fd));
    std::lock_guard<std::mutex> lock(s_main.lock);
    MainFile *f = file_of(fd);
    if (f == nullptr) return code(CELL_FS_EBADF);
    // Closing under the lock means no other row can be in the middle of using this stream. Once
    // used is 0, a second close of the number answers EBADF, until Open hands it out again.
    std::fclose(f->stream);
    f->stream = nullptr;
    f->used = 0;
    return 0;
}

uint64_t cellFsRead_hle(uint64_t fd, uint64_t buf, uint64_t size, uint64_t count_out, uint64_t, uint64_t, uint64_t,
                        uint64_t) {
    std::lock_guard<std::mutex> lock(s_main.lock);
    MainFile *f = file_of(fd);
    if (f == nullptr) return code(CELL_FS_EBADF);
    if (buf == 0 || vm_base == nullptr) return code(CELL_FS_EFAULT);
    uint32_t b = static_cast<uint32_t>(buf);
    uint64_t n = cellfs_clamp_to_window(b, size);
    // At the end of the file this reads 0 bytes and the row still answers 0; the caller recognises
    // the end by the count stored below.
    size_t got = n != 0 ? std::fread(vm_base + b, 1, n, f->stream) : 0;
    if (got != 0) cellfs_note_host_write(b, got);
    // Only the first 32 reads are logged, counted over all descriptors together. The counter needs
    // no atomic because the lock is held.
    if (s_main.reads_logged < 32) {
        s_main.reads_logged++;
        std::printf("[cellFs] Read(fd=%d, buf=0x%08X, %llu bytes) -> %llu", static_cast<int>(fd), b,
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(got));
        std::printf("  guest[0..15]:");
        for (size_t i = 0; i < got && i < 16; i++) std::printf(" %02X", vm_peek8(static_cast<uint32_t>(b + i)));
        std::printf("\n");
    }
    store_plain_u64(static_cast<uint32_t>(count_out), got);
    return 0;
}

uint64_t cellFsWrite_hle(uint64_t fd, uint64_t buf, uint64_t size, uint64_t count_out, uint64_t, uint64_t, uint64_t,
                         uint64_t) {
    std::lock_guard<std::mutex> lock(s_main.lock);
    MainFile *f = file_of(fd);
    if (f == nullptr) return code(CELL_FS_EBADF);
    uint32_t b = static_cast<uint32_t>(buf);
    if (buf == 0 || !vm_range_ok(b, size)) return code(CELL_FS_EFAULT);
    size_t put = size != 0 ? std::fwrite(vm_base + b, 1, size, f->stream) : 0;
    // Every write reaches the host file at once, so rows that go by path, such as Stat or
    // UtilReadFile, see it. On a stream opened for update, C also demands a flush or a seek
    // between a write and a following read.
    std::fflush(f->stream);
    store_plain_u64(static_cast<uint32_t>(count_out), put);
    return 0;
}

uint64_t cellFsLseek_hle(uint64_t fd, uint64_t offset, uint64_t origin, uint64_t pos_out, uint64_t, uint64_t,
                         uint64_t, uint64_t) {
    std::lock_guard<std::mutex> lock(s_main.lock);
    MainFile *f = file_of(fd);
    if (f == nullptr) return code(CELL_FS_EBADF);
    uint32_t o = static_cast<uint32_t>(origin);
    // 1 counts from the current position, 2 from the end, and every other value from the start.
    // The offset is signed: 0xFFFFFFFFFFFFFFF0 with origin 2 means 16 bytes before the end.
    int whence = o == 1 ? SEEK_CUR : o == 2 ? SEEK_END : SEEK_SET;
    (void)fseeko(f->stream, static_cast<off_t>(static_cast<int64_t>(offset)), whence);
    // The position is asked for afresh and not computed. A seek the host refuses leaves the stream
    // where it was, and that unchanged position is reported with result 0.
    store_plain_u64(static_cast<uint32_t>(pos_out), static_cast<uint64_t>(ftello(f->stream)));
    return 0;
}

uint64_t cellFsStat_hle(uint64_t path, uint64_t stat_out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                        uint64_t) {
    char guest[1024], host[1024];
    bool have = read_guest_path(path, guest);
    std::printf("[cellFs] Stat(path='%s')\n", guest);
    if (!have) return code(CELL_FS_EFAULT);
    struct stat st;
    if (!translate(guest, host) || vfs_stat(host, &st) != 0) {
        std::printf("[cellFs] Stat: host stat('%s') failed: %s\n", host, std::strerror(errno));
        return code(CELL_FS_ENOENT);
    }
    // The output address is tested last, so a missing file answers ENOENT even when stat_out is
    // bad as well.
    if (!poke_stat(static_cast<uint32_t>(stat_out), &st, false)) return code(CELL_FS_EFAULT);
    return 0;
}

uint64_t cellFsFstat_hle(uint64_t fd, uint64_t stat_out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t) {
    std::printf("[cellFs] Fstat(fd=%d)\n", static_cast<int>(fd));
    std::lock_guard<std::mutex> lock(s_main.lock);
    MainFile *f = file_of(fd);
    if (f == nullptr) return code(CELL_FS_EBADF);
    // fstat sees only what has reached the host file, so buffered bytes must be flushed first to
    // be counted in the size.
    std::fflush(f->stream);
    struct stat st;
    // A failure here is not an error to the caller: poke_stat writes its fixed regular-file record
    // with zero size, and the row answers 0.
    bool failed = fstat(fileno(f->stream), &st) != 0;
    if (!poke_stat(static_cast<uint32_t>(stat_out), &st, failed)) return code(CELL_FS_EFAULT);
    return 0;
}

uint64_t cellFsGetBlockSize_hle(uint64_t path, uint64_t sector_out, uint64_t block_out, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    char guest[1024];
    read_guest_path(path, guest);
    std::printf("[cellFs] GetBlockSize(path='%s')\n", guest);
    // Both sizes are constants, so the path serves only the log line and an unreadable one still
    // succeeds.
    store_seq_u64(static_cast<uint32_t>(sector_out), 512);
    store_seq_u64(static_cast<uint32_t>(block_out), 4096);
    return 0;
}

uint64_t cellFsGetFreeSize_hle(uint64_t path, uint64_t block_out, uint64_t count_out, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t) {
    char guest[1024], host[1024], real[1024];
    bool have = read_guest_path(path, guest);
    std::printf("[cellFs] GetFreeSize(path='%s')\n", guest);
    // Reported when the host cannot be asked: 0x40000 blocks of 4096 bytes are 1 GiB. The row
    // therefore answers 0 even for a path that does not translate.
    uint64_t blocks = 0x40000;
    struct statvfs fs;
    // Free space is converted from host fragments to the 4096-byte blocks reported below,
    // multiplying before dividing: 1000 fragments of 1024 bytes become 250 blocks. Dividing first
    // would give 0 for such small fragments.
    if (have && translate(guest, host) && vfs_resolve(host, real, sizeof real) == 0 && statvfs(real, &fs) == 0)
        blocks = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize / 4096;
    // The two outputs differ in width: the block size is a 32-bit store, the block count a 64-bit
    // one.
    store_seq_u32(static_cast<uint32_t>(block_out), 4096);
    store_seq_u64(static_cast<uint32_t>(count_out), blocks);
    return 0;
}

// Chmod and Unlink leave the host alone: every device maps into the player's game folder.
uint64_t cellFsChmod_hle(uint64_t path, uint64_t mode, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    char guest[1024];
    bool have = read_guest_path(path, guest);
    std::printf("[cellFs] Chmod(path='%s', mode=0%o)\n", guest, static_cast<unsigned>(mode));
    // A readable path string is enough for success; it is never translated, so a file that does
    // not exist also answers 0. Unlink below behaves the same way.
    return have ? 0 : code(CELL_FS_EFAULT);
}

// Creates the folder and its ancestors inside the mount's root; an existing folder is EEXIST.
uint64_t cellFsMkdir_hle(uint64_t path, uint64_t mode, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    char guest[1024], host[1024];
    bool have = read_guest_path(path, guest);
    std::printf("[cellFs] Mkdir(path='%s', mode=0%o)\n", guest, static_cast<unsigned>(mode));
    if (!have) return code(CELL_FS_EFAULT);
    if (!translate(guest, host)) return code(CELL_FS_ENOENT);
    cellfs_make_ancestors(host);
    if (vfs_mkdir(host, 0777) == 0) return 0;
    // Kept for the log line, because the folder test that follows may overwrite errno. Creating
    // first and asking afterwards leaves no gap in which another thread could add the folder
    // between test and creation.
    int e = errno;
    if (vfs_is_folder(host)) return code(CELL_FS_EEXIST);
    std::printf("[cellFs] Mkdir: mkdir('%s') failed: %s\n", host, std::strerror(e));
    return code(CELL_FS_ENOENT);
}

uint64_t cellFsUnlink_hle(uint64_t path, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    char guest[1024];
    bool have = read_guest_path(path, guest);
    std::printf("[cellFs] Unlink(path='%s')\n", guest);
    return have ? 0 : code(CELL_FS_EFAULT);
}

uint64_t cellFsOpendir_hle(uint64_t path, uint64_t fd_out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    char guest[1024], host[1024];
    bool have = read_guest_path(path, guest);
    std::printf("[cellFs] Opendir(path='%s')\n", guest);
    uint32_t out = static_cast<uint32_t>(fd_out);
    if (!have || out == 0 || !vm_range_ok(out, 4)) return code(CELL_FS_EFAULT);
    // The whole listing is read before the lock is taken, so a large folder does not block the
    // other rows. From here h belongs to this call until a slot takes it.
    CellFsDirHandle *h = translate(guest, host) ? cellfs_dir_open(host) : nullptr;
    if (h == nullptr) {
        std::printf("[cellFs] Opendir: FindFirstFile('%s') failed\n", host);
        return code(CELL_FS_ENOENT);
    }
    std::lock_guard<std::mutex> lock(s_main.lock);
    for (uint32_t fd = 0; fd < MAIN_DIR_COUNT; fd++) {
        MainDir &d = s_main.dirs[fd];
        if (d.used) continue;
        d.used = 1;
        std::snprintf(d.host_path, sizeof d.host_path, "%s", host);
        d.find = h;
        d.at_end = 0;
        vm_poke32(out, fd);
        std::printf("[cellFs] Opendir: dir_fd=%d -> '%s'\n", static_cast<int>(fd), host);
        return 0;
    }
    // All 64 slots are taken, so the listing has no owner and is freed here.
    cellfs_dir_free(h);
    return code(CELL_FS_EMFILE);
}

uint64_t cellFsReaddir_hle(uint64_t fd, uint64_t dirent_out, uint64_t bytes_out, uint64_t, uint64_t, uint64_t,
                           uint64_t, uint64_t) {
    std::lock_guard<std::mutex> lock(s_main.lock);
    MainDir *d = dir_of(fd);
    if (d == nullptr) return code(CELL_FS_EBADF);
    uint32_t out = static_cast<uint32_t>(dirent_out);
    // The record is 258 bytes: a type byte, a length byte, up to 255 name bytes and a terminator.
    // Testing the address before the fetch means a bad one does not use up an entry.
    if (!vm_range_ok(out, 258)) return code(CELL_FS_EFAULT);
    // The end of the listing is a success with 0 bytes stored, not an error. at_end makes every
    // later call answer the same without fetching again.
    if (d->at_end || !cellfs_dir_fetch(d->find)) {
        d->at_end = 1;
        store_plain_u64(static_cast<uint32_t>(bytes_out), 0);
        return 0;
    }
    char path[1400];
    std::snprintf(path, sizeof path, "%s/%s", d->host_path, d->find->name);
    struct stat st;
    // An entry that cannot be examined is reported as a file (2), so one bad name does not stop
    // the listing.
    bool folder = vfs_stat(path, &st) == 0 && S_ISDIR(st.st_mode);
    // The length has to fit one byte, and 255 also puts the terminator at offset 2 + 255 = 257,
    // the last byte of the range checked above.
    size_t len = std::min<size_t>(std::strlen(d->find->name), 255);
    vm_poke8(out, folder ? 1 : 2);
    vm_poke8(out + 1, static_cast<uint8_t>(len));
    std::memcpy(vm_base + out + 2, d->find->name, len);
    vm_poke8(static_cast<uint32_t>(out + 2 + len), 0);
    // The full record size is reported whatever the name's length. Bytes after the terminator are
    // not cleared and keep what guest memory held before.
    store_plain_u64(static_cast<uint32_t>(bytes_out), 258);
    return 0;
}

uint64_t cellFsClosedir_hle(uint64_t fd, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellFs] Closedir(fd=%d)\n", static_cast<int>(fd));
    std::lock_guard<std::mutex> lock(s_main.lock);
    MainDir *d = dir_of(fd);
    if (d == nullptr) return code(CELL_FS_EBADF);
    // Frees the listing that Opendir handed to the slot. Clearing used afterwards makes the number
    // free for the next Opendir.
    cellfs_dir_free(d->find);
    d->find = nullptr;
    d->used = 0;
    return 0;
}
