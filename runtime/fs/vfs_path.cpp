// Guest path translation: the mount table, the live cellFs translator, the sys_fs translator and
// the shared layout fallback.
//
// Every translator first normalises the guest path (see vfs_normalise) and then joins what is left
// under the root of the branch it picked. A normalised rest holds no "." or ".." and no empty
// component, so the join cannot climb out of the branch root; each result is still checked against
// its root before it is handed out, and a result that does not fit is refused rather than cut (a
// cut path names another file). Results use '/' only: backslashes in host roots are read as '/'.
//
// Threads: any guest thread. The mount table and the sys_fs root are guarded by small locks; the
// cached environment values are function-local statics (initialised once, thread-safe).

#include "runtime/fs/vfs_path.h"

#include "runtime/memory/vm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

const char *vfs_root = ".";

namespace {

// The HDD game's title id; empty for a disc game.
struct VfsHddTitle {
    std::mutex lock;
    std::string id;
};

VfsHddTitle s_hdd_title;

struct VfsMountState {
    std::mutex lock;
    VfsMount mounts[VFS_MOUNT_COUNT];
    char mount_root[VFS_MOUNT_HOST_SIZE] = ".";
    bool seeded = false;
};

VfsMountState s_mounts;

// The sys_fs root ("." until PS3_VFS_ROOT is seen set); root_refused when that value was too long
// to keep, in which case sys_fs paths are refused instead of landing under the working folder.
struct VfsSysFsState {
    std::mutex lock;
    char root[VFS_SYS_FS_ROOT_SIZE] = ".";
    bool root_refused = false;
};

VfsSysFsState s_sys_fs;

enum VfsStatus { VFS_DONE, VFS_REFUSED_UNTOUCHED, VFS_REFUSED_EMPTIED };

void vfs_slashes(std::string *s) {
    for (char &c : *s)
        if (c == '\\') c = '/';
}

// A host root as the translators join under it: '/' separators, no trailing '/' (a lone "/" stays),
// "." for an empty one (never the host's top folder).
std::string vfs_clean_root(const char *root) {
    std::string r = (root != nullptr && root[0] != '\0') ? root : ".";
    vfs_slashes(&r);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

void vfs_strip_trailing(std::string *s) {
    while (s->size() > 1 && s->back() == '/') s->pop_back();
}

// root + "/" + rest, with no doubled separator at the seam and no trailing '/'.
std::string vfs_join(const std::string &root, const std::string &rest) {
    std::string r = root;
    if (!rest.empty()) {
        if (r.empty() || r.back() != '/') r += '/';
        r += rest;
    }
    vfs_strip_trailing(&r);
    return r;
}

// Whether path is root itself or lies below it, by whole components.
bool vfs_under_root(const std::string &path, const std::string &root) {
    if (root.empty()) return true;
    if (path.compare(0, root.size(), root) != 0) return false;
    if (path.size() == root.size()) return true;
    return root.back() == '/' || path[root.size()] == '/';
}

bool vfs_starts(const std::string &s, const char *prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The guest path with '\\' read as '/', empty and "." components dropped and ".." taking back the
// component before it. A leading '/' is kept, and a trailing '/' when the path named a folder (it
// ended in a separator, "." or ".."), because the device prefixes are matched with their '/'.
// False for a ".." above the start of the path or a result longer than limit characters.
bool vfs_normalise(const char *in, size_t limit, std::string *out) {
    if (in == nullptr) return false;
    size_t n = std::strlen(in);
    if (n > limit) return false;
    bool absolute = n > 0 && (in[0] == '/' || in[0] == '\\');
    std::vector<std::string> parts;
    bool folder = false;
    size_t i = 0;
    while (i < n) {
        while (i < n && (in[i] == '/' || in[i] == '\\')) ++i;
        size_t j = i;
        while (j < n && in[j] != '/' && in[j] != '\\') ++j;
        if (j == i) break;
        std::string part(in + i, j - i);
        folder = part == "." || part == "..";
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (part != ".") {
            parts.push_back(part);
        }
        i = j;
    }
    if (n > 0 && (in[n - 1] == '/' || in[n - 1] == '\\')) folder = true;
    std::string r = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) r += '/';
        r += parts[k];
    }
    if (folder && !parts.empty()) r += '/';
    if (r.size() > limit) return false;
    *out = r;
    return true;
}

bool vfs_copy_out(const std::string &result, char *dst, size_t dst_size) {
    if (result.size() + 1 > dst_size) {
        dst[0] = '\0';
        return false;
    }
    std::memcpy(dst, result.c_str(), result.size() + 1);
    return true;
}

// An environment value read once and kept for the process; null when unset or empty.
const std::string *vfs_env_once(const char *name) {
    const char *v = std::getenv(name);
    if (v == nullptr || v[0] == '\0') return nullptr;
    return new std::string(v);
}

const char *vfs_env_now(const char *name) {
    const char *v = std::getenv(name);
    return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

// The layout fallback on path, whose first root_len characters are the root of its branch: the
// patterns are looked for only below that root, so every candidate stays under it. A candidate
// that would not fit in size - 1 characters is not tried.
void vfs_layout_fallback_under(std::string *path, size_t size, size_t root_len) {
    if (path->empty() || size == 0 || vfs_exists(path->c_str())) return;
    std::string root = path->substr(0, root_len);
    // The separator in front of the first component below the root.
    size_t from = (root_len > 0 && root.back() == '/') ? root_len - 1 : root_len;
    auto take = [&](const std::string &candidate) {
        if (candidate.size() + 1 > size || !vfs_under_root(candidate, root)) return false;
        if (!vfs_exists(candidate.c_str())) return false;
        *path = candidate;
        return true;
    };

    std::string title;
    {
        std::lock_guard<std::mutex> hold(s_hdd_title.lock);
        title = s_hdd_title.id;
    }
    if (!title.empty()) {
        std::string pattern = "/game/" + title + "/";
        size_t at = pattern.size() <= 47 ? path->find(pattern, from) : std::string::npos;
        if (at != std::string::npos) {
            size_t after = path->size() - at - pattern.size();
            if (at + after + 10 <= 1023) {
                std::string candidate = path->substr(0, at) + "/PS3_GAME/" + path->substr(at + pattern.size());
                if (take(candidate)) return;
            }
        }
    }

    size_t game = path->find("/PS3_GAME/", from);
    if (game != std::string::npos) {
        if (game <= 1022) take(path->substr(0, game) + "/" + path->substr(game + 10));
        return;
    }

    size_t usrdir = path->find("/USRDIR/", from);
    if (usrdir != std::string::npos && usrdir + (path->size() - usrdir) + 10 <= 1023)
        take(path->substr(0, usrdir) + "/PS3_GAME" + path->substr(usrdir));
}

}  // namespace

void vfs_set_hdd_title_id(const char *title_id) {
    std::lock_guard<std::mutex> hold(s_hdd_title.lock);
    s_hdd_title.id = title_id != nullptr ? title_id : "";
}

namespace {

// Caller holds the mount lock.
void vfs_add_locked(const char *guest_prefix, const char *host_path) {
    if (std::strlen(host_path) >= VFS_MOUNT_HOST_SIZE || std::strlen(guest_prefix) >= VFS_MOUNT_PREFIX_SIZE) {
        std::fprintf(stderr, "[vfs] mount '%.127s' refused: prefix or host path too long\n", guest_prefix);
        return;
    }
    VfsMount *row = nullptr;
    for (VfsMount &m : s_mounts.mounts)
        if (m.used && std::strcmp(m.guest_prefix, guest_prefix) == 0) {
            row = &m;
            break;
        }
    if (row == nullptr) {
        for (VfsMount &m : s_mounts.mounts)
            if (!m.used) {
                row = &m;
                std::memcpy(row->guest_prefix, guest_prefix, std::strlen(guest_prefix) + 1);
                row->used = 1;
                break;
            }
    }
    if (row == nullptr) return;
    std::memcpy(row->host_path, host_path, std::strlen(host_path) + 1);
}

// Caller holds the mount lock.
void vfs_seed_locked() {
    if (s_mounts.seeded) return;
    s_mounts.seeded = true;
    const char *bdvd = vfs_env_now("PS3_VFS_ROOT");
    vfs_add_locked("/dev_hdd0/", "gamedata/dev_hdd0/");
    vfs_add_locked("/dev_bdvd/", bdvd != nullptr ? bdvd : "gamedata/dev_bdvd/");
    vfs_add_locked("/dev_flash/", "gamedata/dev_flash/");
    vfs_add_locked("/app_home/", "gamedata/app_home/");
    vfs_add_locked("/dev_usb000/", "gamedata/dev_usb/");
}

VfsStatus vfs_mount_translate(const char *guest_path, char *dst, size_t dst_size) {
    if (guest_path == nullptr || dst == nullptr || dst_size == 0) {
        std::lock_guard<std::mutex> guard(s_mounts.lock);
        vfs_seed_locked();
        return VFS_REFUSED_UNTOUCHED;
    }
    std::string guest;
    bool normal = vfs_normalise(guest_path, VFS_MOUNT_HOST_SIZE - 1, &guest);

    std::string host, mount_root;
    size_t best_len = 0;
    {
        std::lock_guard<std::mutex> guard(s_mounts.lock);
        vfs_seed_locked();
        if (!normal) {
            dst[0] = '\0';
            return VFS_REFUSED_EMPTIED;
        }
        const VfsMount *best = nullptr;
        for (const VfsMount &m : s_mounts.mounts) {
            if (!m.used) continue;
            size_t plen = std::strlen(m.guest_prefix);
            size_t len = 0;
            if (guest.compare(0, plen, m.guest_prefix) == 0) {
                len = plen;
            } else if (plen > 1 && m.guest_prefix[plen - 1] == '/' && guest.size() == plen - 1 &&
                       guest.compare(0, plen - 1, m.guest_prefix, plen - 1) == 0) {
                len = plen - 1;
            } else {
                continue;
            }
            if (best == nullptr || len > best_len) {
                best = &m;
                best_len = len;
            }
        }
        if (best == nullptr) return VFS_REFUSED_UNTOUCHED;
        host = best->host_path;
        mount_root = vfs_clean_root(s_mounts.mount_root);
    }
    vfs_slashes(&host);

    std::string rest = guest.substr(best_len);
    std::string joiner = (!rest.empty() && !host.empty() && host.back() != '/') ? "/" : "";
    bool absolute = !host.empty() && host[0] == '/';
    std::string branch = absolute ? host : mount_root + (mount_root == "/" ? "" : "/") + host;
    std::string result = branch + joiner + rest;
    if (result.size() > VFS_MOUNT_HOST_SIZE - 1) {
        dst[0] = '\0';
        return VFS_REFUSED_EMPTIED;
    }
    vfs_strip_trailing(&result);
    vfs_strip_trailing(&branch);
    if (!vfs_under_root(result, branch)) {
        dst[0] = '\0';
        return VFS_REFUSED_EMPTIED;
    }
    vfs_layout_fallback_under(&result, VFS_MOUNT_HOST_SIZE, branch.size());
    if (!vfs_copy_out(result, dst, dst_size)) return VFS_REFUSED_EMPTIED;
    return VFS_DONE;
}

// root + rest into dst (dst_size bytes), refused when the root is missing, the result leaves the
// root or does not fit; with fallback_size the layout fallback runs first.
int vfs_finish(const std::string &root_text, const std::string &rest, char *dst, size_t dst_size,
               size_t fallback_size) {
    std::string root = vfs_clean_root(root_text.c_str());
    std::string result = vfs_join(root, rest);
    if (!vfs_under_root(result, root) || result.size() + 1 > dst_size) {
        dst[0] = '\0';
        return -1;
    }
    if (fallback_size != 0) vfs_layout_fallback_under(&result, fallback_size, root.size());
    return vfs_copy_out(result, dst, dst_size) ? 0 : -1;
}

// The rest after the first device prefix in the list that begins path; npos when none does.
size_t vfs_device_rest(const std::string &path, const char *const *devices, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (vfs_starts(path, devices[i])) return std::strlen(devices[i]);
    return std::string::npos;
}

}  // namespace

int cellfs_translate_path(const char *guest_path, char *dst, size_t dst_size) {
    return vfs_mount_translate(guest_path, dst, dst_size) == VFS_DONE ? 0 : -1;
}

void cellfs_add_path_mapping(const char *guest_prefix, const char *host_path) {
    std::lock_guard<std::mutex> guard(s_mounts.lock);
    vfs_seed_locked();
    if (guest_prefix == nullptr || host_path == nullptr) return;
    vfs_add_locked(guest_prefix, host_path);
}

void cellfs_set_root_path(const char *path) {
    if (path == nullptr) return;
    size_t n = std::strlen(path);
    if (n >= VFS_MOUNT_HOST_SIZE) {
        std::fprintf(stderr, "[vfs] mount root refused: %zu characters\n", n);
        return;
    }
    std::lock_guard<std::mutex> guard(s_mounts.lock);
    std::memcpy(s_mounts.mount_root, path, n + 1);
}

int cellfs_host_path(char *dst, const char *guest_path) {
    static const std::string *hdd0 = vfs_env_once("PS3_HDD0_ROOT");
    static const std::string *hdd1 = vfs_env_once("PS3_HDD1_ROOT");
    if (dst == nullptr) return -1;
    std::string guest;
    if (!vfs_normalise(guest_path, CELLFS_HOST_PATH_SIZE - 1, &guest)) {
        dst[0] = '\0';
        return -1;
    }
    if (hdd0 != nullptr && vfs_starts(guest, "/dev_hdd0/"))
        return vfs_finish(*hdd0, guest.substr(10), dst, CELLFS_HOST_PATH_SIZE, 0);
    if (hdd1 != nullptr && vfs_starts(guest, "/dev_hdd1/"))
        return vfs_finish(*hdd1, guest.substr(10), dst, CELLFS_HOST_PATH_SIZE, 0);
    if (vfs_starts(guest, "/dev_flash/")) {
        const char *flash = vfs_env_now("PS3_DEV_FLASH");
        return vfs_finish(flash != nullptr ? flash : VFS_BUILTIN_DEV_FLASH, guest.substr(11), dst,
                          CELLFS_HOST_PATH_SIZE, 0);
    }
    static const char *const devices[] = {"/dev_bdvd/", "/app_home/", "/dev_hdd0/", "/dev_hdd1/",
                                          "/host_root/", "/dev_usb000/", "/dev_usb/"};
    static const char *const whole[] = {"/dev_bdvd", "/app_home", "/dev_hdd0", "/dev_hdd1",
                                        "/dev_flash", "/host_root", "/dev_usb000", "/dev_usb"};
    std::string rest;
    size_t cut = vfs_device_rest(guest, devices, sizeof devices / sizeof devices[0]);
    if (cut != std::string::npos) {
        rest = guest.substr(cut);
    } else {
        bool is_whole = false;
        for (const char *w : whole) is_whole = is_whole || guest == w;
        if (!is_whole) rest = (!guest.empty() && guest[0] == '/') ? guest.substr(1) : guest;
    }
    return vfs_finish(vfs_root != nullptr ? vfs_root : ".", rest, dst, CELLFS_HOST_PATH_SIZE,
                      CELLFS_HOST_PATH_SIZE);
}

int sys_fs_translate_path(const char *guest_path, char *dst, size_t dst_size) {
    static const std::string *hdd0 = vfs_env_once("PS3_HDD0_ROOT");
    static const std::string *hdd1 = vfs_env_once("PS3_HDD1_ROOT");
    static const std::string *flash = vfs_env_once("PS3_DEV_FLASH");
    if (dst == nullptr || dst_size == 0) return -1;
    std::string guest;
    if (!vfs_normalise(guest_path, VFS_MOUNT_HOST_SIZE - 1, &guest)) {
        dst[0] = '\0';
        return -1;
    }
    std::string root;
    {
        std::lock_guard<std::mutex> guard(s_sys_fs.lock);
        const char *env_root = vfs_env_now("PS3_VFS_ROOT");
        if (!s_sys_fs.root_refused && std::strcmp(s_sys_fs.root, ".") == 0 && env_root != nullptr) {
            size_t n = std::strlen(env_root);
            if (n < sizeof s_sys_fs.root) {
                std::memcpy(s_sys_fs.root, env_root, n + 1);
            } else {
                s_sys_fs.root_refused = true;
                std::fprintf(stderr, "[vfs] PS3_VFS_ROOT too long for the sys_fs root (%zu characters); sys_fs paths refused\n", n);
            }
        }
        if (s_sys_fs.root_refused) {
            dst[0] = '\0';
            return -1;
        }
        root = vfs_clean_root(s_sys_fs.root);
    }

    if (hdd0 != nullptr && vfs_starts(guest, "/dev_hdd0/")) return vfs_finish(*hdd0, guest.substr(10), dst, dst_size, 0);
    if (hdd1 != nullptr && vfs_starts(guest, "/dev_hdd1/")) return vfs_finish(*hdd1, guest.substr(10), dst, dst_size, 0);
    if (flash != nullptr && vfs_starts(guest, "/dev_flash/"))
        return vfs_finish(*flash, guest.substr(11), dst, dst_size, 0);

    std::string rest;
    size_t usrdir = guest.find("USRDIR/");
    if (usrdir != std::string::npos) {
        const char *base = vfs_env_now("PS3_USRDIR_BASE");
        if (base != nullptr) return vfs_finish(base, guest.substr(usrdir), dst, dst_size, 0);
        rest = guest.substr(usrdir);
    } else {
        static const char *const devices[] = {"/dev_bdvd/", "/app_home/", "/dev_hdd0/", "/dev_hdd1/",
                                              "/dev_flash/", "/host_root/", "/dev_usb000/", "/dev_usb/"};
        size_t cut = vfs_device_rest(guest, devices, sizeof devices / sizeof devices[0]);
        size_t app_home = guest.find("app_home/");
        if (cut != std::string::npos)
            rest = guest.substr(cut);
        else if (app_home != std::string::npos)
            rest = guest.substr(app_home + 9);
        else
            rest = (!guest.empty() && guest[0] == '/') ? guest.substr(1) : guest;
    }

    std::string result = vfs_join(root, rest);
    if (!vfs_under_root(result, root) || result.size() + 1 > dst_size) {
        dst[0] = '\0';
        return -1;
    }
    if (!vfs_exists(result.c_str())) {
        size_t at = guest.find("/USRDIR/");
        if (at != std::string::npos) {
            std::string candidate = vfs_join(root, "extracted/USRDIR/" + guest.substr(at + 8));
            if (candidate.size() <= 1023 && candidate.size() + 1 <= dst_size && vfs_exists(candidate.c_str()))
                result = candidate;
        }
    }
    if (!vfs_exists(result.c_str())) {
        std::string candidate = vfs_join(root, "USRDIR/" + rest);
        if (candidate.size() <= 1023 && candidate.size() + 1 <= dst_size && vfs_exists(candidate.c_str()))
            result = candidate;
    }
    vfs_layout_fallback_under(&result, dst_size, root.size());
    return vfs_copy_out(result, dst, dst_size) ? 0 : -1;
}

void vfs_layout_fallback(char *path, size_t size) {
    if (path == nullptr || size == 0) return;
    size_t n = strnlen(path, size);
    if (n >= size) return;
    std::string p(path, n);
    vfs_layout_fallback_under(&p, size, 0);
    std::memcpy(path, p.c_str(), p.size() + 1);
}

int vfs_copy_guest_path(uint32_t addr, char *dst, size_t dst_size) {
    if (dst == nullptr || dst_size == 0) return -1;
    dst[0] = '\0';
    if (addr == 0) return -1;
    for (size_t i = 0; i < dst_size; ++i) {
        uint64_t a = static_cast<uint64_t>(addr) + i;
        if (a > 0xFFFFFFFFull || !vm_range_ok(static_cast<uint32_t>(a), 1)) break;
        char c = static_cast<char>(vm_peek8(static_cast<uint32_t>(a)));
        dst[i] = c;
        if (c == '\0') return 0;
    }
    dst[0] = '\0';
    return -1;
}

// ---- Main-table rows -----------------------------------------------------------------------------

uint64_t cellfs_set_root_path_hle(uint64_t path, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    std::fprintf(stderr, "[vfs] guest cellfs_set_root_path(0x%llX) ignored\n", static_cast<unsigned long long>(path));
    return 0;
}

uint64_t cellfs_add_path_mapping_hle(uint64_t prefix, uint64_t host, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t) {
    std::fprintf(stderr, "[vfs] guest cellfs_add_path_mapping(0x%llX, 0x%llX) ignored\n",
                 static_cast<unsigned long long>(prefix), static_cast<unsigned long long>(host));
    return 0;
}

uint64_t cellfs_translate_path_hle(uint64_t guest_path, uint64_t dst, uint64_t size, uint64_t, uint64_t,
                                   uint64_t, uint64_t, uint64_t) {
    const uint64_t refused = static_cast<uint64_t>(-1);
    char path[VFS_MOUNT_HOST_SIZE];
    if (guest_path > 0xFFFFFFFFull || dst > 0xFFFFFFFFull || dst == 0 || size == 0) return refused;
    if (vfs_copy_guest_path(static_cast<uint32_t>(guest_path), path, sizeof path) != 0) return refused;
    // Nothing longer than the mount table's limit is ever written, so only that much of the
    // guest's buffer has to be valid.
    uint64_t span = size < VFS_MOUNT_HOST_SIZE ? size : VFS_MOUNT_HOST_SIZE;
    uint32_t to = static_cast<uint32_t>(dst);
    if (!vm_range_ok(to, span)) return refused;
    char out[VFS_MOUNT_HOST_SIZE];
    VfsStatus st = vfs_mount_translate(path, out, static_cast<size_t>(span));
    if (st == VFS_REFUSED_UNTOUCHED) return refused;
    size_t len = st == VFS_DONE ? std::strlen(out) + 1 : 1;
    if (st != VFS_DONE) out[0] = '\0';
    for (size_t i = 0; i < len; ++i) vm_poke8(to + static_cast<uint32_t>(i), static_cast<uint8_t>(out[i]));
    vm_note_host_write(to, static_cast<uint32_t>(len));
    return st == VFS_DONE ? 0 : refused;
}
