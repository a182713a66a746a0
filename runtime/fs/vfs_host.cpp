// Host file access with Windows-style case-insensitive names.
//
// The game's data was made on a case-insensitive file system and its code names files in whatever
// case it likes. An exact host path always wins and costs one stat. Only when it does not exist is
// the path walked component by component: a component that exists as written is taken as written,
// otherwise its directory's listing (ASCII-folded names) picks the on-disk name.
//
// Listings are cached per directory, keyed by the directory's device and inode (so every spelling
// of a folder shares one listing). A cached hit is re-checked with stat before use; a cached miss
// is trusted while the directory's modification time is unchanged. Our own create, rename, unlink
// and rmdir drop the listings they change, so they are seen even where the file system's
// timestamps are too coarse to move. A file created behind our back in a listed folder, in a case
// other than the one asked for, is found once the folder's modification time differs from the one
// the listing was taken at (or after vfs_cache_clear).
//
// Threads: any guest thread; one lock guards the cache (the slow path is rare and short).

#include "runtime/fs/vfs_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct VfsDirKey {
    dev_t dev;
    ino_t ino;
    bool operator<(const VfsDirKey &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

struct VfsListing {
    struct timespec mtime;
    // Folded name -> the on-disk names that fold to it, in byte order (std::set keeps it).
    std::map<std::string, std::set<std::string>> names;
};

// More folders than the game has; past it the cache starts over rather than grow without bound.
constexpr size_t VFS_CACHE_MAX_DIRS = 4096;

struct VfsHostState {
    std::mutex lock;
    std::map<VfsDirKey, VfsListing> dirs;
    // "<dir>/<folded name>" of ties already reported.
    std::set<std::string> ties_logged;
};

VfsHostState s_host;

std::string vfs_fold(const std::string &s) {
    std::string f = s;
    for (char &c : f)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return f;
}

bool vfs_same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string vfs_child(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The folder part of path ("" for a bare name, "/" for a name at the top).
std::string vfs_parent(const std::string &path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string vfs_base_name(const std::string &path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, end - begin);
}

// Caller holds the lock. Fills the listing of the folder dir (stat already taken in st).
VfsListing *vfs_listing_for(const std::string &dir, const struct stat &st, bool force_reload) {
    VfsDirKey key{st.st_dev, st.st_ino};
    auto it = s_host.dirs.find(key);
    if (it != s_host.dirs.end() && !force_reload && vfs_same_time(it->second.mtime, st.st_mtim))
        return &it->second;
    if (it == s_host.dirs.end() && s_host.dirs.size() >= VFS_CACHE_MAX_DIRS) s_host.dirs.clear();
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) {
        if (it != s_host.dirs.end()) s_host.dirs.erase(it);
        return nullptr;
    }
    VfsListing listing;
    listing.mtime = st.st_mtim;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        listing.names[vfs_fold(name)].insert(name);
    }
    closedir(d);
    VfsListing &slot = s_host.dirs[key];
    slot = std::move(listing);
    return &slot;
}

// Caller holds the lock. The on-disk name in dir that folds to name; false when none does.
bool vfs_lookup_folded(const std::string &dir, const std::string &name, std::string *found) {
    struct stat dst;
    if (stat(dir.empty() ? "." : dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return false;
    std::string folded = vfs_fold(name);
    for (int attempt = 0; attempt < 2; ++attempt) {
        VfsListing *listing = vfs_listing_for(dir, dst, attempt > 0);
        if (listing == nullptr) return false;
        auto it = listing->names.find(folded);
        if (it == listing->names.end()) return false;
        const std::string &pick = *it->second.begin();
        if (it->second.size() > 1) {
            std::string tie = vfs_child(dir, folded);
            if (s_host.ties_logged.insert(tie).second)
                std::fprintf(stderr, "[vfs] %zu names in '%s' match '%s'; using '%s'\n", it->second.size(),
                             dir.empty() ? "." : dir.c_str(), name.c_str(), pick.c_str());
        }
        struct stat st;
        if (lstat(vfs_child(dir, pick).c_str(), &st) == 0) {
            *found = pick;
            return true;
        }
        // The cached name is gone: list the folder again once.
    }
    return false;
}

// Caller holds the lock. Walks path; on success out holds the on-disk spelling. With for_create
// the final component may be missing (it is then kept as written) but its folder must exist.
bool vfs_walk(const std::string &path, bool for_create, std::string *out) {
    std::string cur;
    if (!path.empty() && path[0] == '/') cur = "/";
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j;
    }
    if (parts.empty()) {
        struct stat st;
        if (cur.empty() || stat(cur.c_str(), &st) != 0) return false;
        *out = cur;
        return true;
    }
    for (size_t k = 0; k < parts.size(); ++k) {
        const std::string &name = parts[k];
        bool last = k + 1 == parts.size();
        std::string exact = vfs_child(cur, name);
        struct stat st;
        if (name == "." && k > 0) continue;
        if (name == "." || name == ".." || lstat(exact.c_str(), &st) == 0) {
            cur = exact;
            continue;
        }
        std::string found;
        if (vfs_lookup_folded(cur, name, &found)) {
            cur = vfs_child(cur, found);
            continue;
        }
        if (last && for_create) {
            cur = exact;
            continue;
        }
        return false;
    }
    *out = cur;
    return true;
}

bool vfs_resolve_string(const char *path, bool for_create, std::string *out) {
    if (path == nullptr || path[0] == '\0') return false;
    struct stat st;
    if (lstat(path, &st) == 0) {
        *out = path;
        return true;
    }
    std::lock_guard<std::mutex> guard(s_host.lock);
    return vfs_walk(path, for_create, out);
}

// The host path to hand to the host call: the on-disk spelling when one exists, else as given (so
// the host call reports its own error).
std::string vfs_host_name(const char *path, bool for_create) {
    std::string resolved;
    if (vfs_resolve_string(path, for_create, &resolved)) return resolved;
    return path != nullptr ? std::string(path) : std::string();
}

// Drops the listing of the folder that holds path (after we changed that folder).
void vfs_forget_parent(const std::string &path) {
    std::string parent = vfs_parent(path);
    struct stat st;
    if (stat(parent.empty() ? "." : parent.c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> guard(s_host.lock);
    s_host.dirs.erase(VfsDirKey{st.st_dev, st.st_ino});
}

void vfs_forget_key(const VfsDirKey &key) {
    std::lock_guard<std::mutex> guard(s_host.lock);
    s_host.dirs.erase(key);
}

}  // namespace

int vfs_resolve(const char *path, char *out, size_t out_size) {
    std::string resolved;
    if (out == nullptr || out_size == 0) return -1;
    out[0] = '\0';
    if (!vfs_resolve_string(path, false, &resolved)) return -1;
    if (resolved.size() + 1 > out_size) return -1;
    std::memcpy(out, resolved.c_str(), resolved.size() + 1);
    return 0;
}

bool vfs_exists(const char *path) {
    struct stat st;
    if (path != nullptr && path[0] != '\0' && stat(path, &st) == 0) return true;
    std::string resolved;
    if (!vfs_resolve_string(path, false, &resolved)) return false;
    return stat(resolved.c_str(), &st) == 0;
}

bool vfs_is_folder(const char *path) {
    struct stat st;
    return vfs_stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

FILE *vfs_fopen(const char *path, int flags, const char *mode) {
    int fd = vfs_open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, mode);
    if (f == nullptr) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

int vfs_stat(const char *path, struct stat *st) {
    if (path == nullptr || st == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return stat(vfs_host_name(path, false).c_str(), st);
}

int vfs_open(const char *path, int flags, int mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    bool create = (flags & O_CREAT) != 0;
    std::string host = vfs_host_name(path, create);
    if (!create) return open(host.c_str(), flags);
    struct stat before;
    bool existed = lstat(host.c_str(), &before) == 0;
    int fd = open(host.c_str(), flags, mode);
    if (fd >= 0 && !existed) vfs_forget_parent(host);
    return fd;
}

DIR *vfs_opendir(const char *path) {
    if (path == nullptr) {
        errno = EFAULT;
        return nullptr;
    }
    return opendir(vfs_host_name(path, false).c_str());
}

int vfs_mkdir(const char *path, int mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::string host = vfs_host_name(path, true);
    int r = mkdir(host.c_str(), static_cast<mode_t>(mode));
    if (r == 0) vfs_forget_parent(host);
    return r;
}

int vfs_rename(const char *from, const char *to) {
    if (from == nullptr || to == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::string host_from = vfs_host_name(from, false);
    std::string host_to = vfs_host_name(to, true);
    // Renaming a name onto itself in another case is a change of case: keep the new spelling.
    if (host_to == host_from && std::strcmp(from, to) != 0) {
        host_to = vfs_child(vfs_parent(host_from), vfs_base_name(to));
    }
    int r = rename(host_from.c_str(), host_to.c_str());
    if (r == 0) {
        vfs_forget_parent(host_from);
        vfs_forget_parent(host_to);
    }
    return r;
}

int vfs_unlink(const char *path) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::string host = vfs_host_name(path, false);
    int r = unlink(host.c_str());
    if (r == 0) vfs_forget_parent(host);
    return r;
}

int vfs_rmdir(const char *path) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::string host = vfs_host_name(path, false);
    struct stat st;
    bool known = stat(host.c_str(), &st) == 0;
    int r = rmdir(host.c_str());
    if (r == 0) {
        // The folder's inode may be reused by a new folder: its listing must not outlive it.
        if (known) vfs_forget_key(VfsDirKey{st.st_dev, st.st_ino});
        vfs_forget_parent(host);
    }
    return r;
}

bool vfs_listing_before(const char *a, const char *b) {
    auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    size_t i = 0;
    for (; x[i] != 0 && upper(x[i]) == upper(y[i]); i++) {
    }
    if (upper(x[i]) != upper(y[i])) return upper(x[i]) < upper(y[i]);
    return std::strcmp(a, b) < 0;
}

void vfs_cache_clear() {
    std::lock_guard<std::mutex> guard(s_host.lock);
    s_host.dirs.clear();
}
