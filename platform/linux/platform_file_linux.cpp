#include "platform/platform_file.h"

#include "platform/platform_random.h"
#include "platform/platform_thread.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

int open_retry(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool write_all(int fd, const unsigned char *data, size_t size) {
    while (size > 0) {
        size_t chunk = size > static_cast<size_t>(SSIZE_MAX) ? static_cast<size_t>(SSIZE_MAX) : size;
        ssize_t n = write(fd, data, chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Some file systems cannot flush a folder and say EINVAL; the rename is then as durable as the host
// can make it, which is not an error of ours.
bool sync_folder(const std::string &folder) {
    int fd = open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool ok = fsync(fd) == 0 || errno == EINVAL;
    close(fd);
    return ok;
}

std::string path_name(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr size_t SUFFIX_LENGTH = 8;
const char SUFFIX_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz234567";

// Eight characters from a 32-letter alphabet; the random source makes collisions with other
// processes unlikely, and the counter keeps this process from repeating itself if that source fails.
std::string unique_suffix() {
    static std::atomic<uint64_t> counter{0};
    uint64_t bits = 0;
    if (!platform_random_bytes(&bits, sizeof bits)) {
        bits = platform_monotonic_ns() ^ (static_cast<uint64_t>(getpid()) << 40);
    }
    bits ^= counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
    std::string out;
    for (size_t i = 0; i < SUFFIX_LENGTH; ++i) {
        out += SUFFIX_ALPHABET[bits & 31];
        bits >>= 5;
    }
    return out;
}

// The name stem of the temporaries replace_atomic makes for path: ".<name>.". Built by appends: GCC
// 12's -O3 reports a false overlap for "." + name + ".".
std::string temporary_stem(const std::string &path) {
    std::string stem(1, '.');
    stem += path_name(path);
    stem += '.';
    return stem;
}

bool is_temporary_of(const std::string &entry, const std::string &stem) {
    if (entry.size() != stem.size() + SUFFIX_LENGTH || entry.compare(0, stem.size(), stem) != 0) {
        return false;
    }
    for (size_t i = stem.size(); i < entry.size(); ++i) {
        if (std::strchr(SUFFIX_ALPHABET, entry[i]) == nullptr || entry[i] == '\0') {
            return false;
        }
    }
    return true;
}

// Creates a new file named stem + suffix + tail that did not exist before. Opened with O_EXCL so
// a name somebody else just took is never shared, and the kernel applies the umask to mode.
int create_unique(const std::string &stem, const char *tail, mode_t mode, std::string *out_path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = stem + unique_suffix() + tail;
        int fd = open_retry(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            *out_path = candidate;
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// Linux itself gives up on a path after 40 links.
constexpr int MAX_LINK_HOPS = 40;

// The name a write to path lands on: path itself, or, when it is a symlink, the end of its chain of
// links (which need not exist yet: a dangling link names the file to create). Replacing that name
// keeps a player's linked file linked; renaming over the link would cut it loose from its target.
// A relative link is read from the link's own folder. False with errno set for a link that cannot
// be read and for a chain that does not end.
bool resolve_links(const std::string &path, std::string *out) {
    std::string current = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *out = current;
            return true;
        }
        if (hops == MAX_LINK_HOPS) {
            errno = ELOOP;
            return false;
        }
        char target[PATH_MAX];
        ssize_t n = readlink(current.c_str(), target, sizeof target);
        if (n < 0) {
            return false;
        }
        if (n == 0 || static_cast<size_t>(n) == sizeof target) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string next(target, static_cast<size_t>(n));
        if (next[0] != '/') {
            std::string folder = platform_path_parent(current);
            next = (folder == "/" ? folder : folder + "/") + next;
        }
        current = next;
    }
}

// A device or a FIFO at the output's name is where the bytes are meant to go (-o /dev/null, a pipe
// to another program); a file renamed over it would take its place for every later writer. There is
// nothing to replace in one step, so the bytes are written through. The open does not block, so a
// FIFO without a reader fails (ENXIO) instead of holding the writer for ever; the writes then block
// as usual while the reader takes the bytes. A reader that leaves mid-way would raise SIGPIPE and
// end the whole program over one output; the signal is held back for the writes, which then fail
// with EPIPE, and the one they raised is taken back before the mask is restored.
bool write_through(const std::string &target, const void *data, size_t size) {
    int fd = open_retry(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    bool ok = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    sigset_t pipe_only, old_mask, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ok = ok && write_all(fd, static_cast<const unsigned char *>(data), size);
    if (!ok && errno == EPIPE && !was_pending) {
        int saved = errno;
        struct timespec none = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
        }
        errno = saved;
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    // Character devices and FIFOs keep nothing to flush and say EINVAL.
    ok = ok && (fsync(fd) == 0 || errno == EINVAL);
    if (close(fd) != 0) {
        ok = false;
    }
    return ok;
}

}  // namespace

PlatformPathState platform_path_state(const std::string &path) {
    if (path.empty()) {
        return PLATFORM_PATH_ABSENT;
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? PLATFORM_PATH_DIRECTORY : PLATFORM_PATH_FILE;
    }
    switch (errno) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
        return PLATFORM_PATH_ABSENT;
    default:
        return PLATFORM_PATH_ERROR;
    }
}

bool platform_create_directories(const std::string &path) {
    if (path.empty()) {
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return platform_path_state(path) == PLATFORM_PATH_DIRECTORY;
}

std::string platform_path_parent(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    size_t end = slash;
    while (end > 0 && path[end - 1] == '/') {
        --end;
    }
    // Everything before the name was separators: the parent is the root.
    if (end == 0) {
        return "/";
    }
    return path.substr(0, end);
}

std::string platform_path_absolute(const std::string &path) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    std::string cwd;
    std::vector<char> buf(256);
    for (;;) {
        if (getcwd(buf.data(), buf.size())) {
            cwd = buf.data();
            break;
        }
        if (errno != ERANGE) {
            return std::string();
        }
        buf.resize(buf.size() * 2);
    }
    if (cwd.empty() || cwd.back() != '/') {
        cwd += '/';
    }
    return cwd + path;
}

bool platform_file_read_all(const std::string &path, std::vector<unsigned char> *out) {
    out->clear();
    int fd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return false;
    }
    // The size is only a hint: files under /proc report 0 and others may grow while read.
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        out->reserve(static_cast<size_t>(st.st_size));
    }
    unsigned char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            close(fd);
            out->clear();
            return false;
        }
        if (n == 0) {
            break;
        }
        out->insert(out->end(), chunk, chunk + n);
    }
    close(fd);
    return true;
}

namespace {

// platform_file_remove_stale_temporaries for a name whose links are already followed.
void remove_stale_beside(const std::string &target) {
    std::string folder = platform_path_parent(target);
    std::string stem = temporary_stem(target);
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) {
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::vector<std::string> stale;
    while (struct dirent *e = readdir(d)) {
        if (!is_temporary_of(e->d_name, stem)) {
            continue;
        }
        std::string candidate = folder + "/" + e->d_name;
        struct stat st;
        if (lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // Young ones may belong to a write that is still running (it touches the file as it goes).
        if (now.tv_sec - st.st_mtim.tv_sec < PLATFORM_STALE_TEMPORARY_SECONDS) {
            continue;
        }
        stale.push_back(candidate);
    }
    closedir(d);
    for (const std::string &candidate : stale) {
        // A running write holds its temporary locked from creation to rename; a killed one's lock
        // went with its process.
        int fd = open_retry(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            unlink(candidate.c_str());
        }
        close(fd);
    }
}

}  // namespace

void platform_file_remove_stale_temporaries(const std::string &path) {
    std::string target;
    if (path.empty() || path.back() == '/' || !resolve_links(path, &target) || target.back() == '/') {
        return;
    }
    remove_stale_beside(target);
}

bool platform_file_replace_atomic(const std::string &path, const void *data, size_t size) {
    std::string target;
    if (path.empty() || path.back() == '/' || !resolve_links(path, &target)) {
        return false;
    }
    struct stat old_st;
    bool exists = lstat(target.c_str(), &old_st) == 0;
    if ((exists && S_ISDIR(old_st.st_mode)) || target.back() == '/') {
        errno = EISDIR;
        return false;
    }
    if (exists && !S_ISREG(old_st.st_mode)) {
        return write_through(target, data, size);
    }
    remove_stale_beside(target);
    std::string folder = platform_path_parent(target);
    std::string temp;
    // A temporary in the same folder is on the same file system, which rename needs to be atomic.
    int fd = create_unique(folder + "/" + temporary_stem(target), "", 0644, &temp);
    if (fd < 0) {
        return false;
    }
    // Marks the temporary as in use for the stale sweep of another writer (best effort: a file
    // system without locks leaves only the age test).
    (void)flock(fd, LOCK_EX | LOCK_NB);

    bool ok = true;
    if (exists) {
        ok = fchmod(fd, old_st.st_mode & 07777) == 0;
    }
    ok = ok && write_all(fd, static_cast<const unsigned char *>(data), size);
    ok = ok && fsync(fd) == 0;
    // close can report a delayed write error (NFS, quotas), so it counts like the writes.
    if (close(fd) != 0) {
        ok = false;
    }
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    return sync_folder(folder);
}

bool platform_temp_file_create(const std::string &folder, const char *prefix, std::string *out_path) {
    std::string dir = folder.empty() ? std::string(".") : folder;
    if (dir.back() != '/') {
        dir += '/';
    }
    std::string path;
    int fd = create_unique(dir + (prefix ? prefix : ""), ".tmp", 0600, &path);
    if (fd < 0) {
        return false;
    }
    close(fd);
    *out_path = path;
    return true;
}

bool platform_file_move_replace(const std::string &from, const std::string &to) {
    if (rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    return sync_folder(platform_path_parent(to));
}

bool platform_file_remove(const std::string &path) {
    return unlink(path.c_str()) == 0;
}
