// The sys_fs system calls on host files.
//
// Paths: the guest string is copied out with bounded reads, translated by sys_fs_translate_path and
// reached through the case-insensitive vfs_* host calls. Transfers go straight between the host
// stream and guest memory: reads are cut at the end of the guest window, writes whose source leaves
// it are refused whole. Results are plain big-endian stores, each out address checked first, so a
// call that fails on a bad out address has changed nothing.
//
// Slots: `used` moves free -> opening (claimed by compare-and-swap, lowest first) -> open -> free.
// Every change to or from "open", and every use of a slot's stream or listing, happens under that
// slot's `io` lock; a call that finds a slot not open answers 0x8001002A.
//
// Listings: Windows lists a folder in a stable order, ext4 does not, so opendir reads the whole
// folder once and delivers "." and ".." first, then the names in the Windows build's order
// (vfs_listing_before).
#include "runtime/lv2/lv2_fs.h"

#include "runtime/env_switch.h"
#include "runtime/fs/vfs_path.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t SLOT_FREE = 0;
constexpr uint32_t SLOT_OPENING = 1;
constexpr uint32_t SLOT_OPEN = 2;

// Room for a translated path; the guest string itself is kept to 1023 characters.
constexpr size_t PATH_BUF = 1024;
constexpr int OPEN_RETRIES = 3000;
constexpr uint32_t MODE_FOLDER = 0x41E4;
constexpr uint32_t MODE_FILE = 0x81A4;
constexpr uint64_t STAT_BLOCK_SIZE = 4096;
constexpr uint8_t DIRENT_FOLDER = 1;
constexpr uint8_t DIRENT_OTHER = 2;

struct SysFsFile {
    std::mutex io;
    std::atomic<uint32_t> used{SLOT_FREE};
    FILE *stream = nullptr;
    char host_path[SYS_FS_HOST_PATH_SIZE] = {};
    uint32_t flags = 0;
};

struct SysFsDirEntry {
    std::string name;
    uint8_t type;
};

// The listing read at open stands for the host enumeration; `next` is the entry not yet delivered.
struct SysFsDir {
    std::mutex io;
    std::atomic<uint32_t> used{SLOT_FREE};
    char host_path[SYS_FS_HOST_PATH_SIZE] = {};
    std::vector<SysFsDirEntry> listing;
    size_t next = 0;
};

struct SysFsState {
    SysFsFile files[SYS_FS_FILE_COUNT];
    SysFsDir dirs[SYS_FS_DIR_COUNT];
    std::atomic<uint64_t> stat_reads{0};
    std::atomic<uint64_t> stat_bytes{0};
    std::atomic<uint32_t> trace_count{0};
};

// Never destroyed: guest threads may still be inside a call while the process exits.
SysFsState &fs_state() {
    static SysFsState *s = new SysFsState();
    return *s;
}

std::atomic<int> g_fsstat_switch{-1};
std::atomic<int> g_titleopen_switch{-1};
std::atomic<int> g_titlefix_switch{-1};
// PS3_FSTRACE: -1 unread, 0 off, else every N-th read is traced.
std::atomic<int64_t> g_fstrace_every{-1};

uint32_t lo32(uint64_t v) { return static_cast<uint32_t>(v); }

uint64_t result(uint32_t code) { return lv2_result(code); }

// A guest range the host may touch. Lengths of 2^32 and more never fit, which also keeps the sum
// inside vm_range_ok from wrapping.
bool guest_range_ok(uint32_t a, uint64_t len) {
    return len <= 0x100000000ull && vm_range_ok(a, len);
}

// An out address: 0 means "do not store"; anything else must hold len bytes.
bool out_ok(uint32_t a, uint64_t len) { return a == 0 || guest_range_ok(a, len); }

// End of the guest window: the size limit when one is set, else 4 GiB.
uint64_t window_end() { return vm_size_limit != 0 ? vm_size_limit : 0x100000000ull; }

// How many of size bytes at a fit before the window ends.
uint64_t clamp_to_window(uint32_t a, uint64_t size) {
    if (vm_base == nullptr) return 0;
    uint64_t end = window_end();
    if (a >= end) return 0;
    return std::min(size, end - a);
}

bool ends_with(const char *s, const char *suffix) {
    size_t n = std::strlen(s), m = std::strlen(suffix);
    return n >= m && std::memcmp(s + n - m, suffix, m) == 0;
}

// The guest path at addr, translated into host (PATH_BUF bytes). 0 or the CELL code to answer: a
// string that cannot be read at all is a fault; one that is too long or that the translator
// refuses names no host file.
uint32_t guest_host_path(uint32_t addr, char *guest, char *host) {
    if (vfs_copy_guest_path(addr, guest, PATH_BUF) != 0) {
        return guest_range_ok(addr, 1) ? CELL_ENOENT : CELL_EFAULT;
    }
    if (sys_fs_translate_path(guest, host, PATH_BUF) != 0) return CELL_ENOENT;
    return CELL_OK;
}

// Kept for the log lines only; a longer path is cut to 511 characters.
void copy_host_path(char *dst, const char *src) {
    size_t n = std::min(std::strlen(src), static_cast<size_t>(SYS_FS_HOST_PATH_SIZE - 1));
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

SysFsFile *file_slot(uint64_t fd_reg) {
    int32_t fd = static_cast<int32_t>(lo32(fd_reg));
    if (fd < static_cast<int32_t>(SYS_FS_FD_FIRST) ||
        fd >= static_cast<int32_t>(SYS_FS_FD_FIRST + SYS_FS_FILE_COUNT)) {
        return nullptr;
    }
    return &fs_state().files[fd - SYS_FS_FD_FIRST];
}

SysFsDir *dir_slot(uint64_t fd_reg) {
    int32_t fd = static_cast<int32_t>(lo32(fd_reg));
    if (fd < static_cast<int32_t>(SYS_FS_DIR_FIRST) ||
        fd >= static_cast<int32_t>(SYS_FS_DIR_FIRST + SYS_FS_DIR_COUNT)) {
        return nullptr;
    }
    return &fs_state().dirs[fd - SYS_FS_DIR_FIRST];
}

// Claims the lowest free slot (free -> opening); -1 when every slot is taken.
template <typename Slot, size_t N>
int claim_slot(Slot (&slots)[N]) {
    for (size_t i = 0; i < N; ++i) {
        uint32_t expected = SLOT_FREE;
        if (slots[i].used.compare_exchange_strong(expected, SLOT_OPENING, std::memory_order_acq_rel)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The stdio mode for the caller's flags.
const char *stream_mode(uint32_t flags) {
    uint32_t access = flags & SYS_FS_O_ACCMODE;
    if (flags & SYS_FS_O_TRUNC) return access == 2 ? "w+b" : "wb";
    if (flags & SYS_FS_O_APPEND) return access == 2 ? "a+b" : "ab";
    return (access == 0 || access == 3) ? "rb" : "r+b";
}

// fopen's meaning of a mode, through the case-insensitive host open.
FILE *open_stream(const char *path, const char *mode) {
    int oflags;
    if (std::strcmp(mode, "rb") == 0) oflags = O_RDONLY;
    else if (std::strcmp(mode, "r+b") == 0) oflags = O_RDWR;
    else if (std::strcmp(mode, "wb") == 0) oflags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (std::strcmp(mode, "w+b") == 0) oflags = O_RDWR | O_CREAT | O_TRUNC;
    else if (std::strcmp(mode, "ab") == 0) oflags = O_WRONLY | O_CREAT | O_APPEND;
    else oflags = O_RDWR | O_CREAT | O_APPEND;
    return vfs_fopen(path, oflags, mode);
}

uintptr_t module_base() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&module_base), &info) == 0) return 0;
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

void print_title_open(const char *guest, uint64_t lr) {
    size_t len = std::strlen(guest);
    int slash = len > 0 && guest[len - 1] == '/' ? 1 : 0;
    std::fprintf(stderr, "[TITLEOPEN] path='%s' (len=%zu, ends_slash=%d) guest_lr=0x%08X\n", guest,
                 len, slash, lo32(lr));
    std::fflush(stderr);
    void *frames[30];
    int n = backtrace(frames, 30);
    uintptr_t base = module_base();
    std::string line = "[TITLEOPEN-bt] rva:";
    char word[24];
    for (int i = 0; i < n; ++i) {
        std::snprintf(word, sizeof word, " %llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) - base));
        line += word;
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// The game opens ".../Titles/" with no file name and means the English title table. The translator
// drops a final separator, so the guest path's own one counts as well.
void title_fix(const char *guest, char *host) {
    size_t len = std::strlen(host);
    bool ends_sep = ends_with(host, "Titles\\") || ends_with(host, "Titles/");
    size_t glen = std::strlen(guest);
    bool guest_dir = glen > 0 && (guest[glen - 1] == '/' || guest[glen - 1] == '\\');
    const char *name = "Titles_English.xml";
    if (!ends_sep && guest_dir && ends_with(host, "Titles")) name = "/Titles_English.xml";
    else if (!ends_sep) return;
    if (len < 8 || len + 20 > PATH_BUF - 1) return;
    std::strcat(host, name);
    std::fprintf(stderr, "[TITLEFIX] redirected empty-filename title open -> %s\n", host);
}

void write_stat(uint32_t out, const struct stat &st) {
    vm_poke32(out + 0, S_ISDIR(st.st_mode) ? MODE_FOLDER : MODE_FILE);
    vm_poke32(out + 4, 0);
    vm_poke32(out + 8, 0);
    vm_poke64(out + 12, static_cast<uint64_t>(st.st_atime));
    vm_poke64(out + 20, static_cast<uint64_t>(st.st_mtime));
    vm_poke64(out + 28, static_cast<uint64_t>(st.st_ctime));
    vm_poke64(out + 36, static_cast<uint64_t>(st.st_size));
    vm_poke64(out + 44, STAT_BLOCK_SIZE);
}

bool name_less(const SysFsDirEntry &a, const SysFsDirEntry &b) {
    return vfs_listing_before(a.name.c_str(), b.name.c_str());
}

// The whole listing of an open folder, "." and ".." first.
void read_listing(DIR *d, std::vector<SysFsDirEntry> &out) {
    out.clear();
    out.push_back({".", DIRENT_FOLDER});
    out.push_back({"..", DIRENT_FOLDER});
    size_t first = out.size();
    int dfd = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        bool folder;
        if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) {
            folder = e->d_type == DT_DIR;
        } else {
            struct stat st;
            folder = fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({e->d_name, folder ? DIRENT_FOLDER : DIRENT_OTHER});
    }
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), name_less);
}

void fs_note_read(int32_t fd, int32_t pos, uint64_t size, uint64_t count) {
    if (env_switch_present(&g_fsstat_switch, "PS3_FSSTAT")) {
        SysFsState &s = fs_state();
        uint64_t reads = s.stat_reads.fetch_add(1, std::memory_order_relaxed) + 1;
        uint64_t bytes = s.stat_bytes.fetch_add(size, std::memory_order_relaxed) + size;
        if (reads % 64 == 0) {
            std::fprintf(stderr, "[FSSTAT] reads=%llu bytes=%llu MB avg=%llu B%c",
                         static_cast<unsigned long long>(reads),
                         static_cast<unsigned long long>(bytes >> 20),
                         static_cast<unsigned long long>(bytes / reads), '\n');
        }
    }
    int64_t every = g_fstrace_every.load(std::memory_order_relaxed);
    if (every < 0) {
        const char *v = std::getenv("PS3_FSTRACE");
        every = 0;
        if (v != nullptr) {
            long long n = std::strtoll(v, nullptr, 10);
            every = n < 1 ? 200 : n;
        }
        g_fstrace_every.store(every, std::memory_order_relaxed);
    }
    if (every > 0) {
        uint32_t n = fs_state().trace_count.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % static_cast<uint64_t>(every) == 0) {
            std::fprintf(stderr, "[fs] n=%lu fd=%d off=%ld size=%llu -> %llu\n",
                         static_cast<unsigned long>(n), fd, static_cast<long>(pos),
                         static_cast<unsigned long long>(size),
                         static_cast<unsigned long long>(count));
        }
    }
}

}  // namespace

uint64_t sys_fs_open(PpuContext *ctx) {
    uint32_t path_addr = lo32(ctx->gpr[3]);
    uint32_t flags = lo32(ctx->gpr[4]);
    uint32_t out = lo32(ctx->gpr[5]);
    if (path_addr == 0 || out == 0) return result(CELL_EINVAL);
    if (!guest_range_ok(out, 4)) return result(CELL_EFAULT);
    char guest[PATH_BUF];
    char host[PATH_BUF];
    if (uint32_t rc = guest_host_path(path_addr, guest, host)) return result(rc);

    if (env_switch_present(&g_titleopen_switch, "FLOW_TITLEOPEN") &&
        std::strstr(guest, "Titles") != nullptr) {
        print_title_open(guest, ctx->lr);
    }
    if (env_switch_present(&g_titlefix_switch, "FLOW_TITLEFIX")) title_fix(guest, host);

    SysFsState &s = fs_state();
    int slot = claim_slot(s.files);
    if (slot < 0) return result(CELL_ENOMEM);
    SysFsFile &f = s.files[slot];

    // fopen of a folder succeeds on Linux; the guest must see EISDIR as on the console.
    if (vfs_is_folder(host)) {
        std::fprintf(stderr, "[sys_fs] open -> EISDIR (directory): %s\n", host);
        f.used.store(SLOT_FREE, std::memory_order_release);
        return result(CELL_EISDIR);
    }
    FILE *stream = open_stream(host, stream_mode(flags));
    if (stream == nullptr) {
        int err = errno;
        if (err != ENOENT && (flags & 0x301u) == 0) {
            for (int i = 0; i < OPEN_RETRIES && stream == nullptr; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                stream = open_stream(host, stream_mode(flags));
            }
            if (stream != nullptr) {
                std::fprintf(stderr, "[sys_fs] open recovered after retry: %s\n", host);
            } else {
                err = errno;
            }
        }
        if (stream == nullptr && (flags & SYS_FS_O_CREAT)) {
            stream = open_stream(host, "w+b");
            if (stream == nullptr) err = errno;
        }
        if (stream == nullptr) {
            f.used.store(SLOT_FREE, std::memory_order_release);
            if (vfs_is_folder(host)) {
                std::fprintf(stderr, "[sys_fs] open -> EISDIR (directory): %s\n", host);
                return result(CELL_EISDIR);
            }
            struct stat st;
            bool exists = vfs_stat(host, &st) == 0;
            std::fprintf(stderr, "[sys_fs] open FAILED: %s (errno=%d %s, exists=%d, size=%lld)\n",
                         host, err, std::strerror(err), exists ? 1 : 0,
                         exists ? static_cast<long long>(st.st_size) : -1LL);
            return result(CELL_ENOENT);
        }
    }

    std::fprintf(stderr, "[sys_fs] open OK: %s\n", host);
    {
        std::lock_guard<std::mutex> hold(f.io);
        f.stream = stream;
        f.flags = flags;
        copy_host_path(f.host_path, host);
        f.used.store(SLOT_OPEN, std::memory_order_release);
    }
    vm_poke32(out, static_cast<uint32_t>(slot) + SYS_FS_FD_FIRST);
    return result(CELL_OK);
}

uint64_t sys_fs_read(PpuContext *ctx) {
    int32_t fd = static_cast<int32_t>(lo32(ctx->gpr[3]));
    uint32_t buf = lo32(ctx->gpr[4]);
    uint64_t size = ctx->gpr[5];
    uint32_t out = lo32(ctx->gpr[6]);
    SysFsFile *f = file_slot(ctx->gpr[3]);
    if (f == nullptr) return result(CELL_EBADF);
    std::lock_guard<std::mutex> hold(f->io);
    if (f->used.load(std::memory_order_acquire) != SLOT_OPEN || f->stream == nullptr) {
        return result(CELL_EBADF);
    }
    if (!out_ok(out, 8)) return result(CELL_EFAULT);

    int32_t pos = static_cast<int32_t>(std::ftell(f->stream));
    uint64_t want = clamp_to_window(buf, size);
    // glibc keeps end-of-file sticky; a file that grew since the last read must still be read.
    std::clearerr(f->stream);
    size_t got = want != 0 ? std::fread(vm_base + buf, 1, want, f->stream) : 0;
    // got <= 2^32 - buf, so only a read of all 4 GiB at 0 needs the cap; it still marks every page.
    if (got != 0) vm_note_host_write(buf, static_cast<uint32_t>(std::min<uint64_t>(got, 0xFFFFFFFFu)));

    fs_note_read(fd, pos, size, got);
    if (out != 0) vm_poke64(out, got);

    if (std::getenv("FLOW_FSDBG") != nullptr) {
        uint8_t head[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < 4 && i < got; ++i) head[i] = vm_peek8(buf + static_cast<uint32_t>(i));
        std::fprintf(stderr,
                     "[FSDBG] read fd=%d '%s' pos=%ld want=%llu got=%zu head=%02X%02X%02X%02X "
                     "lr=0x%08X\n",
                     fd, f->host_path, static_cast<long>(pos), static_cast<unsigned long long>(size),
                     got, head[0], head[1], head[2], head[3], lo32(ctx->lr));
    }
    return result(CELL_OK);
}

uint64_t sys_fs_write(PpuContext *ctx) {
    int32_t fd = static_cast<int32_t>(lo32(ctx->gpr[3]));
    uint32_t buf = lo32(ctx->gpr[4]);
    uint64_t size = ctx->gpr[5];
    uint32_t out = lo32(ctx->gpr[6]);
    if (!out_ok(out, 8)) return result(CELL_EFAULT);
    // The console's standard output and error: accepted whole and dropped, as the game expects.
    if (fd == 1 || fd == 2) {
        if (out != 0) vm_poke64(out, size);
        return result(CELL_OK);
    }
    SysFsFile *f = file_slot(ctx->gpr[3]);
    if (f == nullptr) return result(CELL_EBADF);
    std::lock_guard<std::mutex> hold(f->io);
    if (f->used.load(std::memory_order_acquire) != SLOT_OPEN || f->stream == nullptr) {
        return result(CELL_EBADF);
    }
    if (!guest_range_ok(buf, size)) return result(CELL_EFAULT);
    // A stream that was last read must be repositioned before it may be written.
    std::fseek(f->stream, 0, SEEK_CUR);
    size_t written = size != 0 ? std::fwrite(vm_base + buf, 1, size, f->stream) : 0;
    std::fflush(f->stream);
    if (out != 0) vm_poke64(out, written);
    return result(CELL_OK);
}

uint64_t sys_fs_close(PpuContext *ctx) {
    SysFsFile *f = file_slot(ctx->gpr[3]);
    if (f == nullptr) return result(CELL_EBADF);
    std::lock_guard<std::mutex> hold(f->io);
    if (f->used.load(std::memory_order_acquire) != SLOT_OPEN) return result(CELL_EBADF);
    if (f->stream != nullptr) std::fclose(f->stream);
    f->stream = nullptr;
    f->host_path[0] = '\0';
    f->flags = 0;
    f->used.store(SLOT_FREE, std::memory_order_release);
    return result(CELL_OK);
}

uint64_t sys_fs_opendir(PpuContext *ctx) {
    uint32_t path_addr = lo32(ctx->gpr[3]);
    uint32_t out = lo32(ctx->gpr[4]);
    if (path_addr == 0 || out == 0) return result(CELL_EINVAL);
    if (!guest_range_ok(out, 4)) return result(CELL_EFAULT);
    char guest[PATH_BUF];
    char host[PATH_BUF];
    if (uint32_t rc = guest_host_path(path_addr, guest, host)) return result(rc);

    SysFsState &s = fs_state();
    int slot = claim_slot(s.dirs);
    if (slot < 0) return result(CELL_ENOMEM);
    SysFsDir &d = s.dirs[slot];
    DIR *h = vfs_opendir(host);
    if (h == nullptr) {
        d.used.store(SLOT_FREE, std::memory_order_release);
        return result(CELL_ENOENT);
    }
    {
        std::lock_guard<std::mutex> hold(d.io);
        read_listing(h, d.listing);
        d.next = 0;
        copy_host_path(d.host_path, host);
        d.used.store(SLOT_OPEN, std::memory_order_release);
    }
    closedir(h);
    vm_poke32(out, static_cast<uint32_t>(slot) + SYS_FS_DIR_FIRST);
    return result(CELL_OK);
}

uint64_t sys_fs_readdir(PpuContext *ctx) {
    uint32_t entry = lo32(ctx->gpr[4]);
    uint32_t out = lo32(ctx->gpr[5]);
    SysFsDir *d = dir_slot(ctx->gpr[3]);
    if (d == nullptr) return result(CELL_EBADF);
    std::lock_guard<std::mutex> hold(d->io);
    if (d->used.load(std::memory_order_acquire) != SLOT_OPEN) return result(CELL_EBADF);
    if (!out_ok(out, 8)) return result(CELL_EFAULT);
    if (d->next >= d->listing.size()) {
        if (out != 0) vm_poke64(out, 0);
        return result(CELL_OK);
    }
    const SysFsDirEntry &e = d->listing[d->next];
    // The guest field holds 255 bytes and a NUL; a longer name is cut there.
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(e.name.size(), SYS_FS_NAME_MAX));
    if (entry != 0) {
        if (!guest_range_ok(entry, 2u + n + 1u)) return result(CELL_EFAULT);
        vm_poke8(entry, e.type);
        vm_poke8(entry + 1, static_cast<uint8_t>(n));
        std::memcpy(vm_base + entry + 2, e.name.data(), n);
        vm_poke8(entry + 2 + n, 0);
    }
    d->next++;
    if (out != 0) vm_poke64(out, n + 2u);
    return result(CELL_OK);
}

uint64_t sys_fs_closedir(PpuContext *ctx) {
    SysFsDir *d = dir_slot(ctx->gpr[3]);
    if (d == nullptr) return result(CELL_EBADF);
    std::lock_guard<std::mutex> hold(d->io);
    if (d->used.load(std::memory_order_acquire) != SLOT_OPEN) return result(CELL_EBADF);
    std::vector<SysFsDirEntry>().swap(d->listing);
    d->next = 0;
    d->host_path[0] = '\0';
    d->used.store(SLOT_FREE, std::memory_order_release);
    return result(CELL_OK);
}

uint64_t sys_fs_stat(PpuContext *ctx) {
    uint32_t path_addr = lo32(ctx->gpr[3]);
    uint32_t out = lo32(ctx->gpr[4]);
    if (path_addr == 0 || out == 0) return result(CELL_EINVAL);
    if (!guest_range_ok(out, SYS_FS_STAT_SIZE)) return result(CELL_EFAULT);
    char guest[PATH_BUF];
    char host[PATH_BUF];
    if (uint32_t rc = guest_host_path(path_addr, guest, host)) return result(rc);
    struct stat st;
    if (vfs_stat(host, &st) != 0) return result(CELL_ENOENT);
    write_stat(out, st);
    return result(CELL_OK);
}

uint64_t sys_fs_fstat(PpuContext *ctx) {
    uint32_t out = lo32(ctx->gpr[4]);
    SysFsFile *f = file_slot(ctx->gpr[3]);
    if (f == nullptr) return result(CELL_EBADF);
    std::lock_guard<std::mutex> hold(f->io);
    if (f->used.load(std::memory_order_acquire) != SLOT_OPEN || f->stream == nullptr) {
        return result(CELL_EBADF);
    }
    // No record at guest address 0: that would overwrite the guest's null page.
    if (out == 0 || !guest_range_ok(out, SYS_FS_STAT_SIZE)) return result(CELL_EFAULT);
    struct stat st;
    if (fstat(fileno(f->stream), &st) != 0) return result(CELL_EBADF);
    write_stat(out, st);
    return result(CELL_OK);
}

uint64_t sys_fs_mkdir(PpuContext *ctx) {
    uint32_t path_addr = lo32(ctx->gpr[3]);
    if (path_addr == 0) return result(CELL_EINVAL);
    char guest[PATH_BUF];
    char host[PATH_BUF];
    if (uint32_t rc = guest_host_path(path_addr, guest, host)) return result(rc);
    if (vfs_mkdir(host, 0777) == 0) return result(CELL_OK);
    return result(vfs_is_folder(host) ? CELL_EEXIST : CELL_ENOENT);
}

uint64_t sys_fs_rename(PpuContext *ctx) {
    uint32_t from_addr = lo32(ctx->gpr[3]);
    uint32_t to_addr = lo32(ctx->gpr[4]);
    if (from_addr == 0 || to_addr == 0) return result(CELL_EINVAL);
    char guest[PATH_BUF];
    char from[PATH_BUF];
    char to[PATH_BUF];
    if (uint32_t rc = guest_host_path(from_addr, guest, from)) return result(rc);
    if (uint32_t rc = guest_host_path(to_addr, guest, to)) return result(rc);
    return result(vfs_rename(from, to) == 0 ? CELL_OK : CELL_ENOENT);
}

uint64_t sys_fs_rmdir(PpuContext *ctx) {
    uint32_t path_addr = lo32(ctx->gpr[3]);
    if (path_addr == 0) return result(CELL_EINVAL);
    char guest[PATH_BUF];
    char host[PATH_BUF];
    if (uint32_t rc = guest_host_path(path_addr, guest, host)) return result(rc);
    return result(vfs_rmdir(host) == 0 ? CELL_OK : CELL_ENOENT);
}

uint64_t sys_fs_unlink(PpuContext *ctx) {
    uint32_t path_addr = lo32(ctx->gpr[3]);
    if (path_addr == 0) return result(CELL_EINVAL);
    char guest[PATH_BUF];
    char host[PATH_BUF];
    if (uint32_t rc = guest_host_path(path_addr, guest, host)) return result(rc);
    return result(vfs_unlink(host) == 0 ? CELL_OK : CELL_ENOENT);
}

uint64_t sys_fs_lseek(PpuContext *ctx) {
    int64_t offset = static_cast<int64_t>(ctx->gpr[4]);
    uint32_t origin = lo32(ctx->gpr[5]);
    uint32_t out = lo32(ctx->gpr[6]);
    SysFsFile *f = file_slot(ctx->gpr[3]);
    if (f == nullptr) return result(CELL_EBADF);
    std::lock_guard<std::mutex> hold(f->io);
    if (f->used.load(std::memory_order_acquire) != SLOT_OPEN || f->stream == nullptr) {
        return result(CELL_EBADF);
    }
    if (origin > 2) return result(CELL_EINVAL);
    if (!out_ok(out, 8)) return result(CELL_EFAULT);
    static const int whence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    fseeko(f->stream, static_cast<off_t>(offset), whence[origin]);
    off_t pos = ftello(f->stream);
    if (out != 0) vm_poke64(out, static_cast<uint64_t>(pos));
    return result(CELL_OK);
}

uint64_t sys_fs_fsync(PpuContext *ctx) {
    SysFsFile *f = file_slot(ctx->gpr[3]);
    if (f == nullptr) return result(CELL_EBADF);
    std::lock_guard<std::mutex> hold(f->io);
    if (f->used.load(std::memory_order_acquire) != SLOT_OPEN || f->stream == nullptr) {
        return result(CELL_EBADF);
    }
    std::fflush(f->stream);
    return result(CELL_OK);
}

void sys_fs_register(Lv2SyscallHandler *table) {
    SysFsState &s = fs_state();
    for (SysFsFile &f : s.files) {
        std::lock_guard<std::mutex> hold(f.io);
        if (f.stream != nullptr) std::fclose(f.stream);
        f.stream = nullptr;
        f.host_path[0] = '\0';
        f.flags = 0;
        f.used.store(SLOT_FREE, std::memory_order_release);
    }
    for (SysFsDir &d : s.dirs) {
        std::lock_guard<std::mutex> hold(d.io);
        std::vector<SysFsDirEntry>().swap(d.listing);
        d.next = 0;
        d.host_path[0] = '\0';
        d.used.store(SLOT_FREE, std::memory_order_release);
    }
    s.stat_reads.store(0, std::memory_order_relaxed);
    s.stat_bytes.store(0, std::memory_order_relaxed);
    s.trace_count.store(0, std::memory_order_relaxed);

    table[801] = sys_fs_open;
    table[802] = sys_fs_read;
    table[803] = sys_fs_write;
    table[804] = sys_fs_close;
    table[805] = sys_fs_opendir;
    table[806] = sys_fs_readdir;
    table[807] = sys_fs_closedir;
    table[808] = sys_fs_stat;
    table[809] = sys_fs_fstat;
    table[811] = sys_fs_mkdir;
    table[812] = sys_fs_rename;
    table[813] = sys_fs_rmdir;
    table[814] = sys_fs_unlink;
    table[818] = sys_fs_lseek;
    table[820] = sys_fs_fsync;
}
