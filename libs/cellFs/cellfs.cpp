// cellFs override handlers on host files. Guest paths go through the live translator under the game
// folder; reads land straight in guest memory; every log line goes to standard error.
//
// Threads: guest threads call every handler at once, and the game-archive wrappers call them too.
// The descriptor table's entries change only under fd_lock; a stream in use is pinned by a
// reference count, so a close on one thread never frees a stream another thread reads or seeks
// (the close detaches the descriptor, the last user closes the stream). Directory handles are used
// under dir_lock (taken before fd_lock).
#include "libs/cellFs/cellfs.h"

#include "libs/cellFs/cellfs_internal.h"

#include "runtime/diag/diag.h"
#include "runtime/fs/vfs_path.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The descriptor table is global, so its streams, directories and paths are visible outside this
// file. The pin for each open stream is kept apart in s_fs.refs, and a file descriptor is valid
// here only while files[fd] and refs[fd] are both set. Code that fills or clears one must do the
// same to the other under fd_lock.
CellFsFdTable g_cellfs_fd_table;
// Stays null unless something sets it. cellfs_register checks it and calls it once per
// registration, before its own rows, so it must be assigned before cellfs_register runs.
void (*cellfs_overlay_register)() = nullptr;

namespace {

constexpr uint32_t CELL_FS_OK = 0;
constexpr uint32_t CELL_FS_EAGAIN = 0x80010001u;  // descriptor not open, table full, no stream
constexpr uint32_t CELL_FS_ENOSYS = 0x80010003u;
constexpr uint32_t CELL_FS_ENOENT = 0x80010006u;
constexpr uint32_t CELL_FS_EFAULT = 0x8001000Du;
constexpr uint32_t CELL_FS_EISDIR = 0x80010012u;
constexpr uint32_t CELL_FS_EBADF = 0x8001002Au;
constexpr uint32_t CELL_FS_EIO = 0x8001002Bu;

// The sizes fit together: a directory entry holds a 52-byte stat record, then a 258-byte name
// record (type byte, length byte, up to 255 characters and a terminating zero). That makes 310
// bytes, and the stride of 312 leaves two that stay zero.
constexpr uint32_t STAT_SIZE = 52;
constexpr uint32_t DIRENT_SIZE = 258;
constexpr uint32_t DIR_ENTRY_SIZE = 312;
// These are POSIX mode words. 0x41FF is octal 040777, a directory open to everyone, and 0x81B6 is
// octal 0100666, a regular file that everyone may read and write. cellfs_stat and cellfs_fstat
// report these fixed values, not the host's permissions.
constexpr uint32_t MODE_FOLDER = 0x41FF;
constexpr uint32_t MODE_FILE = 0x81B6;

// Process-wide state beside the public table. Where both locks are needed, dir_lock comes first,
// as in cellfs_opendir and cellfs_closedir; the reverse order could deadlock against them. The
// atomic counters ending in reads, fstats and reports are log budgets: each caller adds one and
// prints only while the old value is below its limit.
struct CellFsState {
    std::mutex fd_lock;
    std::mutex dir_lock;
    // Indexed by the same number as T.files. Static storage starts every slot at null, which
    // cellfs_stream_acquire reports as not open.
    CellFsStreamRef *refs[CELLFS_FD_COUNT];
    std::atomic<uint32_t> next_aio_id{1};
    std::atomic<int> fslog_reads{0};
    std::atomic<int> null_buf_reports{0};
    std::atomic<int> fslog_fstats{0};
    std::atomic<int> sdata_by_fd_reports{0};
    std::atomic<int> eof_reported{0};
};

CellFsState s_fs;
CellFsFdTable &T = g_cellfs_fd_table;

// Result codes are sign-extended to the full 64-bit register: 0x80010006 becomes
// 0xFFFFFFFF80010006, while 0 stays 0. A guest that tests the result as a signed number therefore
// sees errors as negative.
void set_r3(PpuContext *ctx, uint32_t code) {
    ctx->gpr[3] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(code)));
}

bool env_set(const char *name) { return std::getenv(name) != nullptr; }

// An unreadable address gives 0 instead of a host fault, so the log and trace code can peek at
// whatever pointer the guest passed. The same holds for guest_word, which checks all four bytes.
uint8_t guest_byte(uint32_t a) { return vm_range_ok(a, 1) ? vm_peek8(a) : 0; }
uint32_t guest_word(uint32_t a) { return vm_range_ok(a, 4) ? vm_peek32(a) : 0; }

// Does no range check: callers pass a number that an acquired pin or an explicit comparison has
// already shown to be below CELLFS_FD_COUNT. The atomic access lets cellfs_read look at the flag
// without fd_lock while another thread opens or closes.
uint8_t movie_flag(uint32_t fd) {
    return std::atomic_ref<uint8_t>(T.movie_flags[fd]).load(std::memory_order_relaxed);
}

// Copies the guest path and translates it. False when the guest string cannot be read (null,
// outside guest memory, longer than 1023 characters) or the translator refuses it; both buffers
// then hold what could be had (possibly empty).
bool copy_translate(uint64_t addr, char (&guest)[1024], char (&host)[CELLFS_HOST_PATH_SIZE]) {
    host[0] = '\0';
    if (vfs_copy_guest_path(static_cast<uint32_t>(addr), guest, sizeof guest) != 0) {
        guest[0] = '\0';
        return false;
    }
    return cellfs_host_path(host, guest) == 0;
}

void describe_caller(char (&who)[64]) { ppu_describe_caller(who, sizeof who); }

}  // namespace

// Writes the 52-byte record: mode at 0, two zero words at 4 and 8, three zero 64-bit times at 12,
// 20 and 28, the size at 36 and a block size of 512 at 44. The 64-bit fields start at offset 12,
// so a naturally aligned host struct would not match this layout. The caller checks addr for zero
// first.
void cellfs_write_stat(uint32_t addr, uint32_t mode, uint64_t size) {
    vm_write32(addr + 0, mode);
    vm_write32(addr + 4, 0);
    vm_write32(addr + 8, 0);
    vm_write64(addr + 12, 0);
    vm_write64(addr + 20, 0);
    vm_write64(addr + 28, 0);
    vm_write64(addr + 36, size);
    vm_write64(addr + 44, 512);
}

namespace {

// ---- Descriptors ----

int fd_alloc_file(FILE *f, const char *guest_path, bool record_path) {
    CellFsStreamRef *ref = new (std::nothrow) CellFsStreamRef{f, 0, false};
    if (ref == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s_fs.fd_lock);
    for (uint32_t fd = CELLFS_FIRST_FD; fd < CELLFS_FD_COUNT; fd++) {
        // Files and directories share one number space, so a slot is free only when both arrays
        // are empty there. Testing files alone could give an open directory's number to a stream.
        if (T.files[fd] != nullptr || T.directories[fd] != nullptr) continue;
        s_fs.refs[fd] = ref;
        T.files[fd] = f;
        if (record_path) {
            std::snprintf(T.guest_paths[fd], sizeof T.guest_paths[fd], "%s", guest_path);
            // The test runs on the whole guest path, not on the stored copy, so a path that
            // snprintf cuts short still gets its flag.
            std::atomic_ref<uint8_t>(T.movie_flags[fd])
                .store(std::strstr(guest_path, ".usm") != nullptr ? 1 : 0, std::memory_order_relaxed);
        }
        return static_cast<int>(fd);
    }
    delete ref;
    return -1;
}

// The caller holds dir_lock, which keeps directory_paths[fd] steady for stat_entry; fd_lock is
// taken here for the slot search. On -1 the caller still owns the handle and must free it.
int fd_alloc_dir(CellFsDirHandle *h, const char *host_path) {
    std::lock_guard<std::mutex> lock(s_fs.fd_lock);
    for (uint32_t fd = CELLFS_FIRST_FD; fd < CELLFS_FD_COUNT; fd++) {
        if (T.files[fd] != nullptr || T.directories[fd] != nullptr) continue;
        T.directories[fd] = h;
        std::snprintf(T.directory_paths[fd], sizeof T.directory_paths[fd], "%s", host_path);
        return static_cast<int>(fd);
    }
    return -1;
}

// The returned pointer outlives fd_lock, so the caller must already hold dir_lock: cellfs_closedir
// frees handles under that lock, and without it the handle could vanish during use.
CellFsDirHandle *dir_of(uint64_t fd) {
    if (fd >= CELLFS_FD_COUNT) return nullptr;
    std::lock_guard<std::mutex> lock(s_fs.fd_lock);
    return T.directories[fd];
}

// ---- Cached switches ----

uint64_t block_size() {
    static const uint64_t size = [] {
        const char *s = std::getenv("PS3_FS_BLOCK_SIZE");
        uint64_t v = s != nullptr ? std::strtoull(s, nullptr, 0) : 0;
        return v != 0 ? v : 4096;
    }();
    return size;
}

struct EofSimulation {
    long fd;
    long size;
};

// The setting has the form descriptor,size: "7,1000" makes descriptor 7 appear to end at byte
// 1000. A plain "7" gives size 0, which cellfs_read takes as no simulation, and the default fd of
// -1 matches no descriptor.
const EofSimulation &eof_simulation() {
    static const EofSimulation sim = [] {
        EofSimulation e{-1, 0};
        const char *s = std::getenv("PS3_FSLOG_EOF");
        if (s != nullptr && *s != '\0') {
            char *end = nullptr;
            e.fd = std::strtol(s, &end, 10);
            e.size = (end != nullptr && *end == ',') ? std::strtol(end + 1, nullptr, 10) : 0;
        }
        return e;
    }();
    return sim;
}

// The variable serves two uses. Its number picks one descriptor for the [fsread] lines, while its
// mere presence turns on the [USMRD] lines for movie streams. The default of -1 never equals an
// open descriptor.
long reads_fd_switch() {
    static const long fd = [] {
        const char *s = std::getenv("PS3_FSLOG_READS");
        return s != nullptr && *s != '\0' ? std::strtol(s, nullptr, 10) : -1L;
    }();
    return fd;
}

// Takes one of the process's first 50 read-log slots; false once they are spent.
bool take_read_log_slot() {
    std::atomic_ref<int32_t> logged(T.logged_reads);
    int32_t n = logged.load(std::memory_order_relaxed);
    // A failed exchange reloads n, so the loop tests the limit again with the current count. The
    // counter stops at exactly 50 however many threads race here, which a plain fetch_add would
    // overshoot.
    while (n < 50) {
        if (logged.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

// Host return addresses of the current call stack as offsets from the runner's module base.
void print_null_buf_backtrace() {
    void *frames[16];
    int n = backtrace(frames, 16);
    std::fprintf(stderr, "[FSBT] null-buf read caller rvas:");
    for (int i = 0; i < n; i++) {
        Dl_info info{};
        uintptr_t base = 0;
        // The base is looked up for each frame, so an address in a shared library prints relative
        // to that library. When dladdr finds no module, base stays 0 and the absolute address is
        // printed.
        if (dladdr(frames[i], &info) != 0) base = reinterpret_cast<uintptr_t>(info.dli_fbase);
        std::fprintf(stderr, " %llX",
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) - base));
    }
    std::fprintf(stderr, "\n");
}

// Guest paths of config-like writes and the guest back chain that wrote them (PS3_FSLOG_BT).
void config_write_trace(PpuContext *ctx, uint32_t buf, uint64_t size) {
    // Capped at 255 so that the terminating zero after the loop always fits in the 256-byte
    // buffer. The copy also ends at the first zero byte, so words after it in a binary write are
    // not searched.
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, 255));
    char text[256];
    uint32_t i = 0;
    for (; i < n; i++) {
        text[i] = static_cast<char>(guest_byte(buf + i));
        if (text[i] == '\0') break;
    }
    text[i] = '\0';
    static const char *const words[] = {"config", "Config", "Mystery", "downsample", "RenderTarget"};
    bool hit = false;
    for (const char *w : words) hit = hit || std::strstr(text, w) != nullptr;
    if (!hit) return;
    uint32_t sp = static_cast<uint32_t>(ctx->gpr[1]);
    std::fprintf(stderr, "[cfgbt] write \"%.60s\" lr=0x%08X sp=0x%08X\n", text, static_cast<uint32_t>(ctx->lr),
                 sp);
    if (sp >= 1 && sp <= 0x0FFFFFFFu) {
        uint32_t frame = sp;
        for (int step = 0; step < 24; step++) {
            uint32_t next = guest_word(frame);
            // Each caller's frame must lie higher in memory than the one before. Stopping at an
            // address that does not rise, or that leaves the accepted range, keeps a damaged or
            // circular chain from being followed; the 24 steps bound the rest.
            if (next <= frame || next > 0x0FFFFFFFu) break;
            std::fprintf(stderr, "[cfgbt]   #%d lr=0x%08X\n", step, guest_word(next + 16));
            frame = next;
        }
    }
    std::fflush(stderr);
}

void toc_read_trace(PpuContext *ctx, uint32_t buf, size_t count) {
    std::fprintf(stderr, "[TOC] data.toc read into buf=0x%08X n=%zu; lr=0x%08llX; guest-stack RAs:\n", buf, count,
                 static_cast<unsigned long long>(ctx->lr));
    uint32_t sp = static_cast<uint32_t>(ctx->gpr[1]);
    // Scans the 128 words above the stack pointer without following frame links. Any word whose
    // value falls in the range below is printed, so a stale or unrelated number can appear among
    // the return addresses.
    for (uint32_t off = 0; off < 512; off += 4) {
        uint32_t a = sp + off;
        if (!vm_range_ok(a, 4)) break;
        uint32_t v = vm_peek32(a);
        if (v >= 0x00010000u && v <= 0x005FFFFFu) std::fprintf(stderr, "[TOC]   ra 0x%08X (@sp+0x%X)\n", v, off);
    }
}

}  // namespace

// ---- Guest window and listings ----

// The end of the guest window reads may fill: the size limit when set, else the top of the 32-bit
// space. A request running past it is shortened to end there.
uint64_t cellfs_clamp_to_window(uint32_t buf, uint64_t size) {
    uint64_t end = vm_size_limit != 0 ? vm_size_limit : 0x100000000ull;
    if (buf >= end) return 0;
    return std::min<uint64_t>(size, end - buf);
}

// The length is passed on as 32 bits, so a large count goes in pieces of at most 2 GiB. A full
// 0x100000000 bytes becomes two calls of 0x80000000; cast in one piece it would become 0.
void cellfs_note_host_write(uint32_t buf, uint64_t count) {
    while (count != 0) {
        uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(count, 0x80000000ull));
        vm_note_host_write(buf, part);
        buf += part;
        count -= part;
    }
}

// Also used on a handle that cellfs_dir_open has only partly filled: count covers just the names
// already copied, so no unset entry is touched. The caller must have taken the handle out of the
// table, or never put it there.
void cellfs_dir_free(CellFsDirHandle *h) {
    if (h == nullptr) return;
    if (h->find != nullptr) closedir(h->find);
    for (uint32_t i = 0; i < h->count; i++) std::free(h->names[i]);
    std::free(h->names);
    std::free(h);
}

// Reads the whole folder at once and sorts it, so the guest sees a stable order whatever order the
// host returns, and changes made afterwards do not show in the names. Returns null on any failure,
// with the directory stream and partial allocations released.
CellFsDirHandle *cellfs_dir_open(const char *host_path) {
    DIR *d = vfs_opendir(host_path);
    if (d == nullptr) return nullptr;
    std::vector<std::string> names;
    try {
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
        }
        std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
            return vfs_listing_before(a.c_str(), b.c_str());
        });
        // The dot entries are skipped while reading and put in front after the sort, so they
        // always come first. This also means names is never empty, which the use of names[0] below
        // relies on.
        names.insert(names.begin(), {".", ".."});
    } catch (...) {
        closedir(d);
        return nullptr;
    }
    auto *h = static_cast<CellFsDirHandle *>(std::calloc(1, sizeof(CellFsDirHandle)));
    char **list = static_cast<char **>(std::calloc(names.size(), sizeof(char *)));
    if (h == nullptr || list == nullptr) {
        std::free(h);
        std::free(list);
        closedir(d);
        return nullptr;
    }
    // From here the handle owns the directory stream, so a failed copy below needs only
    // cellfs_dir_free. The stream is not read again; it is kept so that it is closed with the
    // handle, and the listing handlers take a null find as the end.
    h->find = d;
    h->names = list;
    for (const std::string &n : names) {
        char *copy = strdup(n.c_str());
        if (copy == nullptr) {
            cellfs_dir_free(h);
            return nullptr;
        }
        h->names[h->count++] = copy;
    }
    std::snprintf(h->find_data.name, sizeof h->find_data.name, "%s", h->names[0]);
    // The first name is already loaded in find_data, so the first fetch must hand it out without
    // advancing. For a folder holding a and b, the fetches give ".", "..", "a" and "b", then
    // false.
    h->pending = 1;
    h->next = 1;
    return h;
}

// Moves the cursor even if the caller then fails to use the entry; nothing here steps back. The
// caller holds dir_lock, since the cursor and h->name are shared by all threads using this
// descriptor.
bool cellfs_dir_fetch(CellFsDirHandle *h) {
    if (h->pending) {
        h->pending = 0;
    } else {
        if (h->next >= h->count) return false;
        std::snprintf(h->find_data.name, sizeof h->find_data.name, "%s", h->names[h->next++]);
    }
    std::snprintf(h->name, sizeof h->name, "%s", h->find_data.name);
    return true;
}

// ---- Stream pins ----

CellFsStreamRef *cellfs_stream_acquire(uint64_t fd) {
    if (fd >= CELLFS_FD_COUNT) return nullptr;
    std::lock_guard<std::mutex> lock(s_fs.fd_lock);
    CellFsStreamRef *ref = s_fs.refs[fd];
    if (ref != nullptr) ref->users++;
    return ref;
}

void cellfs_stream_release(CellFsStreamRef *ref) {
    if (ref == nullptr) return;
    FILE *done = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_fs.fd_lock);
        // Reaching zero users is not enough to free: while the descriptor is open, detached is
        // false and the pin waits for its next user. Only when cellfs_close has detached it does
        // the last user end the stream.
        if (--ref->users == 0 && ref->detached) {
            done = ref->file;
            delete ref;
        }
    }
    // Closed after the lock is released, because fclose may have to write out buffered data and
    // would hold up every other descriptor operation meanwhile.
    if (done != nullptr) std::fclose(done);
}

namespace {

// RAII pin for the handlers.
struct StreamPin {
    CellFsStreamRef *ref;
    explicit StreamPin(uint64_t fd) : ref(cellfs_stream_acquire(fd)) {}
    ~StreamPin() { cellfs_stream_release(ref); }
    StreamPin(const StreamPin &) = delete;
    StreamPin &operator=(const StreamPin &) = delete;
    // Valid only after the handler has seen that ref is not null. The destructor needs no such
    // test, since releasing a null pin does nothing.
    FILE *file() const { return ref->file; }
};

}  // namespace

// ---- Handlers ----

void cellfs_open(PpuContext *ctx) {
    char guest[1024];
    char host[CELLFS_HOST_PATH_SIZE];
    uint32_t flags = static_cast<uint32_t>(ctx->gpr[4]);
    uint32_t out = static_cast<uint32_t>(ctx->gpr[5]);
    bool translated = copy_translate(ctx->gpr[3], guest, host);

    // Opening a folder succeeds on Linux; the console refuses it.
    struct stat st;
    if (translated && vfs_stat(host, &st) == 0 && S_ISDIR(st.st_mode)) {
        set_r3(ctx, CELL_FS_EISDIR);
        return;
    }
    uint32_t access = flags & 3;
    // The low two bits choose the access: 1 is write only, 2 is read and write, and both 0 and 3
    // end up read only. The mode string for fdopen below follows the same choice, because fdopen
    // may reject a mode that the descriptor does not allow.
    int oflags = access == 1 ? O_WRONLY : access == 2 ? O_RDWR : O_RDONLY;
    if (flags & 0x40) oflags |= O_CREAT;
    if (flags & 0x200) oflags |= O_TRUNC;
    if (flags & 0x400) oflags |= O_APPEND;
    int hfd = translated ? vfs_open(host, oflags | O_CLOEXEC, 0666) : -1;
    if (hfd < 0) {
        std::fprintf(stderr, "[fs] open FAIL '%s' -> '%s' (flags=0x%X)\n", guest, host, flags);
        set_r3(ctx, CELL_FS_ENOENT);
        return;
    }
    bool append = (flags & 0x400) != 0;
    // On an existing descriptor "wb" does not truncate, unlike fopen. Whether the file is emptied
    // was already settled by O_TRUNC in the open call, so a write-only open without flag 0x200
    // keeps the old contents.
    const char *mode = access == 2 ? (append ? "ab+" : "rb+") : access == 1 ? (append ? "ab" : "wb") : "rb";
    FILE *f = fdopen(hfd, mode);
    if (f == nullptr) {
        // A failed fdopen leaves the host descriptor open, so it must be closed here. After
        // success the stream owns it, and the later failure path calls fclose instead.
        close(hfd);
        set_r3(ctx, CELL_FS_EAGAIN);
        return;
    }
    int fd = fd_alloc_file(f, guest, true);
    if (fd < 0) {
        std::fclose(f);
        set_r3(ctx, CELL_FS_EAGAIN);
        return;
    }
    if (out != 0) vm_write32(out, static_cast<uint32_t>(fd));
    if (env_set("FS_CALLER")) {
        char who[64];
        describe_caller(who);
        std::fprintf(stderr, "[fs] open '%s' -> fd %d  (opened by %s)\n", guest, fd, who);
        const char *stack = std::getenv("FS_STACK");
        if (stack != nullptr && *stack != '\0' && std::strstr(guest, stack) != nullptr)
            ppu_dump_host_backtrace("fs-open");
    } else {
        std::fprintf(stderr, "[fs] open '%s' -> fd %d\n", guest, fd);
    }
    if (env_set("PS3_FSLOG_BT") && std::strstr(guest, ".usm") != nullptr) {
        std::fprintf(stderr, "[USMBT] open '%s' -> fd %d\n", guest, fd);
        std::fflush(stderr);
        ppu_dump_host_backtrace("usm-open");
    }
    set_r3(ctx, CELL_FS_OK);
}

void cellfs_sdata_open(PpuContext *ctx) {
    char guest[1024];
    char host[CELLFS_HOST_PATH_SIZE];
    uint32_t out = static_cast<uint32_t>(ctx->gpr[5]);
    bool translated = copy_translate(ctx->gpr[3], guest, host);
    struct stat st;
    // A folder is folded into the general failure and answers ENOENT here, whereas cellfs_open
    // answers EISDIR.
    bool folder = translated && vfs_stat(host, &st) == 0 && S_ISDIR(st.st_mode);
    int hfd = translated && !folder ? vfs_open(host, O_RDONLY | O_CLOEXEC, 0) : -1;
    if (hfd < 0) {
        std::fprintf(stderr, "[fs] SdataOpen FAIL '%s' -> '%s'\n", guest, host);
        set_r3(ctx, CELL_FS_ENOENT);
        return;
    }
    FILE *f = fdopen(hfd, "rb");
    if (f == nullptr) {
        close(hfd);
        set_r3(ctx, CELL_FS_EAGAIN);
        return;
    }
    unsigned char magic[4] = {0, 0, 0, 0};
    // The first four bytes are read only for the log line, where zero bytes show as question
    // marks. The rewind puts the position back to 0, so the guest's first read still starts at the
    // beginning.
    size_t got = std::fread(magic, 1, 4, f);
    (void)got;  // bytes missing from a shorter file stay zero
    std::rewind(f);
    int fd = fd_alloc_file(f, nullptr, false);
    if (fd < 0) {
        std::fclose(f);
        set_r3(ctx, CELL_FS_EAGAIN);
        return;
    }
    if (out != 0) vm_write32(out, static_cast<uint32_t>(fd));
    char shown[4];
    for (int i = 0; i < 4; i++) shown[i] = magic[i] != 0 ? static_cast<char>(magic[i]) : '?';
    std::fprintf(stderr, "[fs] SdataOpen '%s' -> fd %d (magic %c%c%c%c)\n", guest, fd, shown[0], shown[1], shown[2],
                 shown[3]);
    set_r3(ctx, CELL_FS_OK);
}

void cellfs_close(PpuContext *ctx) {
    uint64_t fd = ctx->gpr[3];
    if (env_set("FS_CALLER")) {
        char who[64];
        describe_caller(who);
        std::fprintf(stderr, "[fs] close fd=%d  (by %s)\n", static_cast<int>(fd), who);
    }
    // An out-of-range number, a descriptor that is not open and one that holds a directory all
    // fall through and answer OK without change.
    if (fd < CELLFS_FD_COUNT) {
        FILE *done = nullptr;
        bool movie = false;
        {
            std::lock_guard<std::mutex> lock(s_fs.fd_lock);
            CellFsStreamRef *ref = s_fs.refs[fd];
            if (ref != nullptr) {
                movie = movie_flag(static_cast<uint32_t>(fd)) != 0;
                s_fs.refs[fd] = nullptr;
                T.files[fd] = nullptr;
                std::atomic_ref<uint8_t>(T.movie_flags[fd]).store(0, std::memory_order_relaxed);
                // Clearing the slot stops new pins, and detached passes the duty of closing to the
                // last current user. With no users the stream is closed here instead; since both
                // this and the count are handled under fd_lock, exactly one side does it.
                ref->detached = true;
                if (ref->users == 0) {
                    done = ref->file;
                    delete ref;
                }
            }
        }
        if (movie && env_set("PS3_FSLOG_READS")) std::fprintf(stderr, "[USMRD] CLOSE usm fd=%d\n", static_cast<int>(fd));
        if (done != nullptr) std::fclose(done);
    }
    set_r3(ctx, CELL_FS_OK);
}

// Pins the stream, reads directly into guest memory, reports the written range and then does the
// logging. The end of the file is not an error: the call answers OK with a short or zero 64-bit
// count.
void cellfs_read(PpuContext *ctx) {
    uint64_t fd64 = ctx->gpr[3];
    uint32_t buf = static_cast<uint32_t>(ctx->gpr[4]);
    uint64_t raw_size = ctx->gpr[5];
    uint32_t out = static_cast<uint32_t>(ctx->gpr[6]);
    StreamPin pin(fd64);
    if (pin.ref == nullptr) {
        set_r3(ctx, CELL_FS_EAGAIN);
        return;
    }
    int fd = static_cast<int>(fd64);
    FILE *f = pin.file();
    long pos_before = static_cast<int32_t>(ftello(f));
    uint64_t size = cellfs_clamp_to_window(buf, raw_size);
    size_t count = 0;
    if (size != 0 && vm_base != nullptr) count = std::fread(vm_base + buf, 1, size, f);
    // Only the bytes actually read are reported, and only after they are in place. A new path that
    // fills guest memory directly must make the same call, as cellfs_aio_read does.
    if (count != 0) cellfs_note_host_write(buf, count);

    const EofSimulation &eof = eof_simulation();
    // The simulation changes only the reported count: the bytes are already in guest memory and
    // the stream has moved on. A read that starts below the limit is left whole, even where it
    // runs across it.
    if (eof.fd == fd && eof.size > 0 && pos_before >= eof.size) {
        count = 0;
        if (s_fs.eof_reported.exchange(1) == 0)
            std::fprintf(stderr, "[fs] PS3_FSLOG_EOF: fd=%d truncated at %ld bytes\n", fd, eof.size);
    }

    unsigned m0 = guest_byte(buf), m1 = guest_byte(buf + 1), m2 = guest_byte(buf + 2), m3 = guest_byte(buf + 3);
    unsigned long long nbytes = size;
    if (env_set("PS3_FSLOG_READS") && movie_flag(static_cast<uint32_t>(fd)) != 0)
        std::fprintf(stderr, "[USMRD] READ usm fd=%d nbytes=%llu -> %zu magic=%02X%02X%02X%02X pos=%ld lr=0x%08X\n", fd,
                     nbytes, count, m0, m1, m2, m3, pos_before, static_cast<uint32_t>(ctx->lr));
    if (reads_fd_switch() == fd)
        std::fprintf(stderr, "[fsread] fd=%d want=%llu got=%zu pos=%ld\n", fd, nbytes, count, pos_before);
    if (env_set("PS3_FSLOG")) {
        if (s_fs.fslog_reads.fetch_add(1, std::memory_order_relaxed) < 20)
            std::fprintf(stderr,
                         "[FSDBG] fd=%d raw_nbytes=0x%llX clamped=0x%llX buf=0x%08X fpos_before=%ld n=%zu eof=%d "
                         "err=%d\n",
                         fd, static_cast<unsigned long long>(raw_size), nbytes, buf, pos_before, count,
                         std::feof(f) != 0 ? 1 : 0, std::ferror(f) != 0 ? 1 : 0);
        if (buf == 0 && raw_size > 0x10000 && s_fs.null_buf_reports.fetch_add(1, std::memory_order_relaxed) < 2)
            print_null_buf_backtrace();
    }

    unsigned long long total =
        std::atomic_ref<uint64_t>(T.total_bytes_read).fetch_add(count, std::memory_order_relaxed) + count;
    bool first = false;
    if (fd < 64) first = std::atomic_ref<uint32_t>(T.read_counts[fd]).fetch_add(1, std::memory_order_relaxed) == 0;

    // The slot is tried first, so a first read also uses one up. Once the 50 are gone, first reads
    // are still logged, and FS_READ_ALL logs everything.
    bool logged = take_read_log_slot() || first || env_set("FS_READ_ALL");
    if (logged)
        std::fprintf(stderr, "[fs] read fd=%d nbytes=%llu -> %zu (magic=%02X%02X%02X%02X, total=%llu)%s\n", fd, nbytes,
                     count, m0, m1, m2, m3, total, first ? "  <= FIRST READ ON THIS FD" : "");
    if (fd < 64 && env_set("FS_READ_PATH")) {
        char path[192];
        {
            std::lock_guard<std::mutex> lock(s_fs.fd_lock);
            // Copied under the lock and printed afterwards: the pin keeps the stream alive but not
            // the path, since another thread may close this number and open a new file in its
            // slot.
            std::memcpy(path, T.guest_paths[fd], sizeof path);
        }
        path[sizeof path - 1] = '\0';
        if (path[0] != '\0') std::fprintf(stderr, "        from %s\n", path);
    }
    if (env_set("PS3_FSLOG_TOC") && size >= 50000) toc_read_trace(ctx, buf, count);

    if (out != 0) vm_write64(out, count);
    set_r3(ctx, CELL_FS_OK);
}

void cellfs_write(PpuContext *ctx) {
    uint32_t fd = static_cast<uint32_t>(ctx->gpr[3]);
    uint32_t buf = static_cast<uint32_t>(ctx->gpr[4]);
    uint64_t size = ctx->gpr[5];
    uint32_t out = static_cast<uint32_t>(ctx->gpr[6]);
    StreamPin pin(fd);
    if (pin.ref == nullptr) {
        set_r3(ctx, CELL_FS_EAGAIN);
        return;
    }
    // A source that leaves guest memory is refused whole: the host would read past the guest space.
    if (!vm_range_ok(buf, size)) {
        set_r3(ctx, CELL_FS_EFAULT);
        return;
    }
    // The data goes to the stream's buffer, so a count equal to size does not mean it has reached
    // the host file. cellfs_fsync or the closing of the stream pushes it out.
    size_t count = size != 0 ? std::fwrite(vm_base + buf, 1, size, pin.file()) : 0;
    if (env_set("PS3_FSLOG_BT") && buf != 0 && size >= 1 && size <= 4095) config_write_trace(ctx, buf, size);
    if (out != 0) vm_write64(out, count);
    set_r3(ctx, CELL_FS_OK);
}

void cellfs_lseek(PpuContext *ctx) {
    uint64_t fd = ctx->gpr[3];
    int64_t offset = static_cast<int64_t>(ctx->gpr[4]);
    uint32_t origin = static_cast<uint32_t>(ctx->gpr[5]);
    uint32_t out = static_cast<uint32_t>(ctx->gpr[6]);
    StreamPin pin(fd);
    if (pin.ref == nullptr) {
        set_r3(ctx, CELL_FS_EAGAIN);
        return;
    }
    if (env_set("FS_CALLER")) {
        char who[64];
        describe_caller(who);
        std::fprintf(stderr, "[fs] lseek fd=%d off=%lld whence=%u  (by %s)\n", static_cast<int>(fd),
                     static_cast<long long>(offset), origin, who);
    }
    // Origin 1 is relative to the current position and 2 to the end; any other value counts from
    // the start.
    int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    (void)fseeko(pin.file(), static_cast<off_t>(offset), whence);
    int64_t pos = ftello(pin.file());
    if (out != 0) vm_write64(out, static_cast<uint64_t>(pos));
    set_r3(ctx, CELL_FS_OK);
}

void cellfs_fget_block_size(PpuContext *ctx) {
    StreamPin pin(ctx->gpr[3]);
    if (pin.ref == nullptr) {
        set_r3(ctx, CELL_FS_EAGAIN);
        return;
    }
    uint32_t sector_out = static_cast<uint32_t>(ctx->gpr[4]);
    // Both outputs are 64-bit and get the same number, and either pointer may be zero to skip it.
    // Unlike cellfs_get_block_size, which ignores its path argument, this call needs an open file.
    uint32_t block_out = static_cast<uint32_t>(ctx->gpr[5]);
    if (sector_out != 0) vm_write64(sector_out, block_size());
    if (block_out != 0) vm_write64(block_out, block_size());
    set_r3(ctx, CELL_FS_OK);
}

void cellfs_get_block_size(PpuContext *ctx) {
    uint32_t sector_out = static_cast<uint32_t>(ctx->gpr[4]);
    uint32_t block_out = static_cast<uint32_t>(ctx->gpr[5]);
    if (sector_out != 0) vm_write64(sector_out, block_size());
    if (block_out != 0) vm_write64(block_out, block_size());
    set_r3(ctx, CELL_FS_OK);
}

void cellfs_stat(PpuContext *ctx) {
    char guest[1024];
    char host[CELLFS_HOST_PATH_SIZE];
    uint32_t out = static_cast<uint32_t>(ctx->gpr[4]);
    bool translated = copy_translate(ctx->gpr[3], guest, host);
    // Trailing separators are removed before the lookup, so "/a/b//" is looked up as "/a/b". A
    // lone "/" is kept by the length test, and a separator right after a colon is kept too.
    size_t len = std::strlen(host);
    while (len > 1 && (host[len - 1] == '/' || host[len - 1] == '\\') && host[len - 2] != ':') host[--len] = '\0';
    struct stat st;
    if (!translated || vfs_stat(host, &st) != 0) {
        if (env_set("PS3_FSLOG")) std::fprintf(stderr, "[fs] stat '%s' -> ENOENT\n", guest);
        set_r3(ctx, CELL_FS_ENOENT);
        return;
    }
    bool fslog = env_set("PS3_FSLOG");
    if (fslog) std::fprintf(stderr, "[fs] stat '%s' -> OK (size=%lld)\n", guest, static_cast<long long>(st.st_size));
    if (out != 0) cellfs_write_stat(out, S_ISDIR(st.st_mode) ? MODE_FOLDER : MODE_FILE, static_cast<uint64_t>(st.st_size));
    if (fslog && std::strstr(guest, ".toc") != nullptr)
        std::fprintf(stderr, "[FSDBG] cellFsStat('%s') -> size=0x%llX\n", guest,
                     static_cast<unsigned long long>(st.st_size));
    set_r3(ctx, CELL_FS_OK);
}

void cellfs_fstat(PpuContext *ctx) {
    uint64_t fd64 = ctx->gpr[3];
    uint32_t out = static_cast<uint32_t>(ctx->gpr[4]);
    StreamPin pin(fd64);
    if (pin.ref == nullptr) {
        set_r3(ctx, CELL_FS_EAGAIN);
        return;
    }
    int fd = static_cast<int>(fd64);
    if (env_set("FS_CALLER")) {
        char who[64];
        describe_caller(who);
        std::fprintf(stderr, "[fs] fstat fd=%d  (by %s)\n", fd, who);
    }
    FILE *f = pin.file();
    // Seek to the end and back as one step, so a sequential reader never sees the end position.
    flockfile(f);
    int64_t pos = ftello(f);
    (void)fseeko(f, 0, SEEK_END);
    // Measured through the stream and not by a host stat: seeking first writes out buffered data,
    // so bytes the guest has written but not flushed are counted.
    int64_t size = ftello(f);
    if (pos >= 0) (void)fseeko(f, pos, SEEK_SET);
    funlockfile(f);

    const char *cap_text = std::getenv("FS_FSTAT_CAP");
    if (cap_text != nullptr) {
        const char *cap_path = std::getenv("FS_FSTAT_CAP_PATH");
        bool applies = cap_path == nullptr || *cap_path == '\0';
        if (!applies) {
            char path[192];
            {
                std::lock_guard<std::mutex> lock(s_fs.fd_lock);
                std::memcpy(path, T.guest_paths[fd], sizeof path);
            }
            path[sizeof path - 1] = '\0';
            applies = path[0] != '\0' && std::strstr(path, cap_path) != nullptr;
        }
        long long cap = std::strtoll(cap_text, nullptr, 0);
        // The cap can only lower the reported size; one of zero, below zero or above the real size
        // is ignored. Reads are not limited by it. An unset or empty FS_FSTAT_CAP_PATH applies it
        // to every file, otherwise the recorded path must contain that text.
        if (applies && cap > 0 && cap < size) {
            std::fprintf(stderr, "[fs] fstat fd=%d size %lld -> capped %lld (FS_FSTAT_CAP)\n", fd,
                         static_cast<long long>(size), cap);
            size = cap;
        }
    }
    if (out != 0) cellfs_write_stat(out, MODE_FILE, static_cast<uint64_t>(size));
    if (env_set("PS3_FSLOG") && s_fs.fslog_fstats.fetch_add(1, std::memory_order_relaxed) < 12)
        std::fprintf(stderr, "[FSDBG] cellFsFstat(fd=%d) -> size=0x%llX\n", fd, static_cast<unsigned long long>(size));
    set_r3(ctx, CELL_FS_OK);
}

void cellfs_opendir(PpuContext *ctx) {
    char guest[1024];
    char host[CELLFS_HOST_PATH_SIZE];
    uint32_t out = static_cast<uint32_t>(ctx->gpr[4]);
    bool translated = copy_translate(ctx->gpr[3], guest, host);
    // The listing's entries are stat'ed below the folder's path as the table keeps it (1023
    // characters); a longer path would be kept cut and name another folder, so it is refused.
    bool fits = std::strlen(host) < sizeof T.directory_paths[0];
    CellFsDirHandle *h = translated && fits && host[0] != '\0' ? cellfs_dir_open(host) : nullptr;
    if (env_set("PS3_FSLOG")) std::fprintf(stderr, "[fs] opendir '%s' -> %s\n", guest, h != nullptr ? "OK" : "ENOENT");
    if (h == nullptr) {
        set_r3(ctx, CELL_FS_ENOENT);
        return;
    }
    int fd;
    {
        // fd_alloc_dir writes the folder's path, which stat_entry reads under dir_lock alone, so
        // the slot must be filled with dir_lock held. The listing itself is built before, keeping
        // slow host calls outside the lock.
        std::lock_guard<std::mutex> lock(s_fs.dir_lock);
        fd = fd_alloc_dir(h, host);
    }
    if (fd < 0) {
        cellfs_dir_free(h);
        set_r3(ctx, CELL_FS_EAGAIN);
        return;
    }
    if (out != 0) vm_write32(out, static_cast<uint32_t>(fd));
    set_r3(ctx, CELL_FS_OK);
}

namespace {

// Stats directory path + "/" + the handle's current name.
int stat_entry(uint32_t fd, const CellFsDirHandle *h, struct stat *st) {
    std::string path;
    try {
        // Reads the path without fd_lock; the callers' dir_lock protects it. Running out of memory
        // counts as a failed stat.
        path = std::string(T.directory_paths[fd]) + "/" + h->name;
    } catch (...) {
        return -1;
    }
    return vfs_stat(path.c_str(), st);
}

// Fills the record from its second byte: length at a + 1, text from a + 2, then a zero. The type
// byte at a is left to the caller. With the longest name of 255 the zero lands at a + 257, the
// last of the 258 bytes the caller must have checked.
void poke_name(uint32_t a, const char *name) {
    size_t len = std::min<size_t>(std::strlen(name), 255);
    vm_poke8(a + 1, static_cast<uint8_t>(len));
    std::memcpy(vm_base + a + 2, name, len);
    vm_poke8(static_cast<uint32_t>(a + 2 + len), 0);
}

}  // namespace

void cellfs_get_directory_entries(PpuContext *ctx) {
    uint64_t fd = ctx->gpr[3];
    uint32_t entries = static_cast<uint32_t>(ctx->gpr[4]);
    uint64_t bytes = ctx->gpr[5];
    uint32_t count_out = static_cast<uint32_t>(ctx->gpr[6]);
    auto answer = [ctx](uint32_t code) { ctx->gpr[3] = code; };
    uint64_t limit = vm_size_limit != 0 ? vm_size_limit : 0x100000000ull;
    if (entries == 0 || count_out == 0 || vm_base == nullptr) return answer(CELL_FS_EFAULT);
    // The copies below go straight through vm_base, so the whole output range is checked here
    // first. The sums are done in 64 bits; in 32 bits, 0xFFFFFF00 plus 0x200 would wrap to 0x100
    // and pass.
    if (bytes > limit || static_cast<uint64_t>(entries) + bytes > limit || static_cast<uint64_t>(count_out) + 4 > limit)
        return answer(CELL_FS_EFAULT);
    if (fd < CELLFS_FIRST_FD || fd >= CELLFS_FD_COUNT) return answer(CELL_FS_EBADF);
    std::lock_guard<std::mutex> lock(s_fs.dir_lock);
    CellFsDirHandle *h = dir_of(fd);
    if (h == nullptr) return answer(CELL_FS_EBADF);
    uint32_t code = CELL_FS_OK;
    // Only whole entries are counted: 1000 bytes hold 3 entries of 312. A buffer smaller than one
    // entry gives capacity 0, so the call answers OK with a count of 0 and does not move the
    // cursor.
    uint64_t capacity = bytes / DIR_ENTRY_SIZE;
    uint32_t n = 0;
    bool stopped_early = false;
    while (n < capacity) {
        errno = 0;
        if (h->find == nullptr || !cellfs_dir_fetch(h)) {
            stopped_early = true;
            break;
        }
        struct stat st;
        // A name whose stat fails, for example because the file has since been deleted, ends the
        // call with EIO. The entries already written stay and are counted, and the failed name has
        // been consumed, so the next call goes on after it.
        if (stat_entry(static_cast<uint32_t>(fd), h, &st) != 0) {
            ctx->gpr[3] = CELL_FS_EIO;
            vm_write32(count_out, n);
            return;
        }
        uint32_t a = entries + n * DIR_ENTRY_SIZE;
        std::memset(vm_base + a, 0, DIR_ENTRY_SIZE);
        bool folder = S_ISDIR(st.st_mode);
        // Unlike cellfs_stat, this keeps the host's nine permission bits: a folder with 0755
        // becomes 0x41ED and a file with 0644 becomes 0x81A4.
        vm_write32(a + 0, (folder ? 0x4000u : 0x8000u) | (st.st_mode & 0x1FF));
        vm_write32(a + 4, 0);
        vm_write32(a + 8, 0);
        vm_write64(a + 12, static_cast<uint64_t>(st.st_atime));
        vm_write64(a + 20, static_cast<uint64_t>(st.st_mtime));
        vm_write64(a + 28, static_cast<uint64_t>(st.st_ctime));
        vm_write64(a + 36, static_cast<uint64_t>(st.st_size));
        vm_write64(a + 44, 512);
        vm_poke8(a + STAT_SIZE, folder ? 1 : 2);
        poke_name(a + STAT_SIZE, h->name);
        n++;
    }
    if (stopped_early && errno != 0) code = CELL_FS_EIO;
    ctx->gpr[3] = code;
    vm_write32(count_out, n);
}

void cellfs_readdir(PpuContext *ctx) {
    uint32_t fd = static_cast<uint32_t>(ctx->gpr[3]);
    uint32_t out = static_cast<uint32_t>(ctx->gpr[4]);
    uint32_t bytes_out = static_cast<uint32_t>(ctx->gpr[5]);
    std::lock_guard<std::mutex> lock(s_fs.dir_lock);
    CellFsDirHandle *h = dir_of(fd);
    if (h == nullptr) {
        set_r3(ctx, CELL_FS_EAGAIN);
        return;
    }
    // The record is written with plain stores, so its whole range is checked first.
    if (!vm_range_ok(out, DIRENT_SIZE)) {
        set_r3(ctx, CELL_FS_EFAULT);
        return;
    }
    if (h->find == nullptr || !cellfs_dir_fetch(h)) {
        // The end of the listing answers OK with a byte count of 0 and leaves the record
        // untouched, so the count is what tells the guest to stop.
        if (bytes_out != 0) vm_write64(bytes_out, 0);
        set_r3(ctx, CELL_FS_OK);
        return;
    }
    struct stat st;
    // A failed stat does not end the listing here, as it does in cellfs_get_directory_entries; the
    // name is returned with type 2, as a file.
    bool folder = stat_entry(fd, h, &st) == 0 && S_ISDIR(st.st_mode);
    vm_poke8(out, folder ? 1 : 2);
    poke_name(out, h->name);
    if (bytes_out != 0) vm_write64(bytes_out, DIRENT_SIZE);
    set_r3(ctx, CELL_FS_OK);
}

void cellfs_closedir(PpuContext *ctx) {
    uint32_t fd = static_cast<uint32_t>(ctx->gpr[3]);
    if (fd < CELLFS_FD_COUNT) {
        CellFsDirHandle *h = nullptr;
        // Held until the handle is freed, so a thread listing this folder finishes first and later
        // ones find an empty slot. A number with no directory gives null, which cellfs_dir_free
        // accepts.
        std::lock_guard<std::mutex> dir_lock(s_fs.dir_lock);
        {
            std::lock_guard<std::mutex> lock(s_fs.fd_lock);
            h = T.directories[fd];
            T.directories[fd] = nullptr;
        }
        cellfs_dir_free(h);
    }
    set_r3(ctx, CELL_FS_OK);
}

void cellfs_make_ancestors(const char *host_path) {
    std::string path;
    try {
        path = host_path;
    } catch (...) {
        return;
    }
    // For "/a/b/c" this makes "/a" and then "/a/b"; the last part is left to the caller. Starting
    // at 1 skips the leading slash. Results are ignored because most ancestors usually exist
    // already, and a real failure shows when the caller uses the path.
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] != '/' && path[i] != '\\') continue;
        vfs_mkdir(path.substr(0, i).c_str(), 0777);
        // Done after the folder is made, so a backslash that has been passed appears as a slash in
        // all longer prefixes.
        path[i] = '/';
    }
}

// Creates the folder and its ancestors below the translated path, which the translator has kept
// inside its root. Answers 0 whatever happened, as the game expects; the log tells.
void cellfs_mkdir(PpuContext *ctx) {
    char guest[1024];
    char host[CELLFS_HOST_PATH_SIZE];
    bool translated = copy_translate(ctx->gpr[3], guest, host);
    size_t len = std::strlen(host);
    while (len > 1 && (host[len - 1] == '/' || host[len - 1] == '\\')) host[--len] = '\0';
    bool made = false;
    if (translated && host[0] != '\0') {
        cellfs_make_ancestors(host);
        // mkdir fails when the folder already exists, so an existing folder also counts as made.
        // The result reaches only the log.
        made = vfs_mkdir(host, 0777) == 0 || vfs_is_folder(host);
    }
    if (env_set("PS3_FSLOG")) std::fprintf(stderr, "[fs] mkdir '%s' -> '%s' (%s)\n", guest, host, made ? "OK" : "FAIL");
    set_r3(ctx, CELL_FS_OK);
}

void cellfs_fsync(PpuContext *ctx) {
    StreamPin pin(static_cast<uint32_t>(ctx->gpr[3]));
    // Hands the stdio buffer to the host system; it does not ask for the data to be forced to
    // disk. A number that is not open still answers OK.
    if (pin.ref != nullptr) std::fflush(pin.file());
    set_r3(ctx, CELL_FS_OK);
}

void cellfs_get_free_size(PpuContext *ctx) {
    uint32_t block_out = static_cast<uint32_t>(ctx->gpr[4]);
    uint32_t count_out = static_cast<uint32_t>(ctx->gpr[5]);
    // A fixed answer that does not look at the host disk: 0x800000 blocks of 4096 bytes make 32
    // GiB. The block size is written as 32 bits and the count as 64.
    if (block_out != 0) vm_write32(block_out, 4096);
    if (count_out != 0) vm_write64(count_out, 0x800000);
    set_r3(ctx, CELL_FS_OK);
}

void cellfs_sdata_open_by_fd(PpuContext *ctx) {
    if (s_fs.sdata_by_fd_reports.fetch_add(1, std::memory_order_relaxed) < 4)
        std::fprintf(stderr, "[fs] cellFsSdataOpenByFd(fd=%d) not implemented -> CELL_ENOSYS\n",
                     static_cast<int>(ctx->gpr[3]));
    set_r3(ctx, CELL_FS_ENOSYS);
}

void cellfs_aio_read(PpuContext *ctx) {
    uint32_t req = static_cast<uint32_t>(ctx->gpr[3]);
    uint32_t id_out = static_cast<uint32_t>(ctx->gpr[4]);
    uint32_t done_fn = static_cast<uint32_t>(ctx->gpr[5]);
    // The request is read word by word: descriptor at 0, 64-bit offset at 8, buffer at 16 and
    // 64-bit size at 24. Each 64-bit value is joined from its high word and low word, so words 1
    // and 0 give 0x100000000.
    uint32_t fd = guest_word(req);
    uint64_t offset = (static_cast<uint64_t>(guest_word(req + 8)) << 32) | guest_word(req + 12);
    uint32_t buf = guest_word(req + 16);
    uint64_t size = (static_cast<uint64_t>(guest_word(req + 24)) << 32) | guest_word(req + 28);

    uint32_t id = s_fs.next_aio_id.fetch_add(1);
    if (id_out != 0) vm_write32(id_out, id);

    // Stays in place when the descriptor is not open. The call itself still answers OK, and the
    // guest learns of this error only through the completion function.
    uint32_t error = CELL_FS_ENOENT;
    size_t count = 0;
    {
        // The block ends the pin before the completion function runs, so a callback that closes
        // this descriptor is not held up by this request's own pin.
        StreamPin pin(fd);
        if (pin.ref != nullptr) {
            FILE *f = pin.file();
            size = cellfs_clamp_to_window(buf, size);
            // Positioned read under the stream lock: sequential readers never see the moved position.
            flockfile(f);
            int64_t pos = ftello(f);
            // The unsigned offset is compared with INT64_MAX first, since a larger one would turn
            // negative in the cast to off_t.
            if (offset <= static_cast<uint64_t>(INT64_MAX) && fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0) {
                if (size != 0 && vm_base != nullptr) count = std::fread(vm_base + buf, 1, size, f);
                if (count != 0) cellfs_note_host_write(buf, count);
            }
            if (pos >= 0) (void)fseeko(f, pos, SEEK_SET);
            funlockfile(f);
            error = CELL_FS_OK;
        }
    }
    if (env_set("PS3_FSLOG"))
        std::fprintf(stderr, "[fs] aio read id=%d fd=%d off=%llu size=%llu -> %zu\n", static_cast<int>(id),
                     static_cast<int>(fd), static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(size), count);
    set_r3(ctx, CELL_FS_OK);
    // The read is already finished, so completion is reported on this same thread, before the
    // handler returns. The function receives the request address, the sign-extended error, the
    // request id and the byte count.
    if (done_fn != 0 && guest_call_hook != nullptr)
        guest_call_hook(done_fn, req, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(error))), id,
                        count, 0, 0, 0, 0);
}

void cellfs_register() {
    if (cellfs_overlay_register != nullptr) cellfs_overlay_register();
    struct Row {
        const char *name;
        HleOverrideHandler handler;
    };
    // Calls bound to ppu_hle_return_ok do nothing on the host: removing or unlinking a file
    // reports success and leaves it there. To give one an effect, replace its handler in this
    // table.
    static const Row rows[] = {
        {"cellFsOpen", cellfs_open},
        {"cellFsSdataOpen", cellfs_sdata_open},
        {"cellFsClose", cellfs_close},
        {"cellFsRead", cellfs_read},
        {"cellFsWrite", cellfs_write},
        {"cellFsLseek", cellfs_lseek},
        {"cellFsFGetBlockSize", cellfs_fget_block_size},
        {"cellFsGetBlockSize", cellfs_get_block_size},
        {"cellFsStat", cellfs_stat},
        {"cellFsFstat", cellfs_fstat},
        {"cellFsOpendir", cellfs_opendir},
        {"cellFsGetDirectoryEntries", cellfs_get_directory_entries},
        {"cellFsReaddir", cellfs_readdir},
        {"cellFsClosedir", cellfs_closedir},
        {"cellFsMkdir", cellfs_mkdir},
        {"cellFsRmdir", ppu_hle_return_ok},
        {"cellFsUnlink", ppu_hle_return_ok},
        {"cellFsFsync", cellfs_fsync},
        {"cellFsGetFreeSize", cellfs_get_free_size},
        {"cellFsChmod", ppu_hle_return_ok},
        {"cellFsUtime", ppu_hle_return_ok},
        {"cellFsSdataOpenByFd", cellfs_sdata_open_by_fd},
        {"cellFsAllocateFileAreaWithoutZeroFill", ppu_hle_return_ok},
        {"cellFsAioInit", ppu_hle_return_ok},
        {"cellFsAioFinish", ppu_hle_return_ok},
        {"cellFsAioRead", cellfs_aio_read},
        {"cellFsAioCancel", ppu_hle_return_ok},
    };
    for (const Row &row : rows) ppu_hle_override(nid_from_name(row.name), row.name, row.handler);
}
