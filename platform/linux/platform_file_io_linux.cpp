// Flushes and positioned I/O on POSIX descriptors. The data calls go straight to read(2) and
// write(2) so that a buffer in memory the process may not touch comes back as EFAULT instead of a
// fault inside a library copy.
#include "platform/platform_file.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

int open_eintr(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool fsync_path(const std::string &path, int flags, bool einval_ok) {
    int fd = open_eintr(path.c_str(), flags | O_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0 || (einval_ok && errno == EINVAL);
    close(fd);
    return ok;
}

// close(2) reports a deferred write error on some file systems; EINTR leaves the descriptor closed.
bool close_checked(int fd) {
    return close(fd) == 0 || errno == EINTR;
}

}  // namespace

bool platform_file_flush(const std::string &path) {
    return fsync_path(path, O_RDONLY, false);
}

bool platform_folder_flush(const std::string &path) {
    return fsync_path(path, O_RDONLY | O_DIRECTORY, true);
}

bool platform_files_flush(const std::vector<std::string> &paths) {
    bool ok = true;
    // First pass: every file's dirty pages go to the device without waiting, so their blocks are
    // allocated in the same journal transaction.
    for (const std::string &p : paths) {
        int fd = open_eintr(p.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) {
            ok = false;
            continue;
        }
        sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        close(fd);
    }
    // Second pass: the first fsync commits that transaction; the later ones find little left.
    for (const std::string &p : paths) ok = fsync_path(p, O_RDONLY, false) && ok;
    return ok;
}

long long platform_file_read_at(const std::string &path, unsigned long long offset, void *buf, size_t size,
                                int *err) {
    *err = 0;
    int fd = open_eintr(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    unsigned char *p = static_cast<unsigned char *>(buf);
    size_t done = 0;
    while (done < size) {
        size_t chunk = size - done > static_cast<size_t>(SSIZE_MAX) ? static_cast<size_t>(SSIZE_MAX) : size - done;
        ssize_t n = pread(fd, p + done, chunk, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            close(fd);
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (!close_checked(fd)) {
        *err = errno;
        return -1;
    }
    return static_cast<long long>(done);
}

long long platform_file_write_at(const std::string &path, unsigned long long offset, const void *data,
                                 size_t size, bool truncate, int *err) {
    *err = 0;
    int fd;
    if (truncate) {
        fd = open_eintr(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } else {
        fd = open_eintr(path.c_str(), O_WRONLY | O_CLOEXEC, 0);
        // Only a missing file is made; any other failure to open leaves the path alone.
        if (fd < 0 && errno == ENOENT) fd = open_eintr(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t done = 0;
    while (done < size) {
        size_t chunk = size - done > static_cast<size_t>(SSIZE_MAX) ? static_cast<size_t>(SSIZE_MAX) : size - done;
        ssize_t n = pwrite(fd, p + done, chunk, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            close(fd);
            return -1;
        }
        if (n == 0) {
            *err = EIO;
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    if (!close_checked(fd)) {
        *err = errno;
        return -1;
    }
    return static_cast<long long>(done);
}

bool platform_free_bytes(const std::string &path, unsigned long long *bytes, int *err) {
    *bytes = 0;
    *err = 0;
    std::string p = path.empty() ? std::string(".") : path;
    for (;;) {
        struct statvfs st;
        if (statvfs(p.c_str(), &st) == 0) {
            *bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
            return true;
        }
        if (errno != ENOENT && errno != ENOTDIR) {
            *err = errno;
            return false;
        }
        // Up one component: "a/b" -> "a", "/a" -> "/", "a" -> ".". (assign, not = "...": GCC 12's
        // -O3 reports a false overlap for a literal assigned to this string.)
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) {
            if (p == ".") {
                *err = errno;
                return false;
            }
            p.assign(1, '.');
        } else if (slash == 0) {
            if (p == "/") {
                *err = errno;
                return false;
            }
            p.assign(1, '/');
        } else {
            p.resize(slash);
        }
    }
}

bool platform_path_times(const std::string &path, long long *atime, long long *mtime, long long *ctime) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    *atime = static_cast<long long>(st.st_atime);
    *mtime = static_cast<long long>(st.st_mtime);
    *ctime = static_cast<long long>(st.st_ctime);
    return true;
}

int platform_file_lock_wait(const std::string &path) {
    int fd = open_eintr(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // flock belongs to the open file description, so this descriptor's lock also shuts out other
    // threads of this process (record locks would not).
    int r;
    do {
        r = flock(fd, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void platform_file_lock_release(int handle) {
    if (handle < 0) return;
    flock(handle, LOCK_UN);
    close(handle);
}
