/*
 * Turns a base folder and a relative name into a path through vfs_resolve, tests what a path
 * names, and reads regular files whole or by range. D00File opens in its constructor and closes in
 * its destructor; a failed open leaves f null, which read_at refuses. The path helpers report
 * failure as an empty string, which the two type checks and D00File treat as no file.
 */
#include "game/d00_files.h"

#include "platform/platform_process.h"
#include "runtime/fs/vfs_path.h"

#include <sys/stat.h>
#include <vector>

std::string d00_resolve(const std::string &base, const char *rel) {
    if (base.empty() || rel == nullptr) return std::string();
    std::string joined = base;
    if (joined.back() != '/') joined += '/';
    joined += rel;
    std::vector<char> out(joined.size() + 4096);
    if (vfs_resolve(joined.c_str(), out.data(), out.size()) != 0) return std::string();
    return std::string(out.data());
}

bool d00_is_regular_file(const std::string &path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool d00_is_folder(const std::string &path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool read_whole_file(const std::string &path, std::vector<uint8_t> *out, uint64_t limit) {
    out->clear();
    D00File file(path);
    if (!file.open() || file.size == 0 || file.size > limit) return false;
    // Read into a local buffer first, so a failed read leaves out empty, not half filled. An empty
    // file also counts as failure.
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(file.size);
    } catch (...) {
        return false;
    }
    if (!file.read_at(0, bytes.data(), bytes.size())) return false;
    *out = std::move(bytes);
    return true;
}

std::string exe_directory() {
    std::string self = platform_self_executable_path();
    if (self.empty() || self.size() >= 260) return std::string();
    size_t slash = self.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return self.substr(0, slash);
}

std::string d00_parent(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

D00File::D00File(const std::string &path) {
    if (path.empty()) return;
    f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return;
    struct stat st;
    // Asks the open handle, not the path, so type and size belong to the file actually opened.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        f = nullptr;
        return;
    }
    size = static_cast<uint64_t>(st.st_size);
}

D00File::~D00File() {
    if (f != nullptr) std::fclose(f);
}

bool D00File::read_at(uint64_t offset, uint8_t *out, uint64_t n) {
    // Testing offset first keeps size - offset from wrapping, and offset + n is never formed, so
    // it cannot overflow. With size 100 and offset 90, n = 10 passes and 11 fails.
    if (f == nullptr || offset > size || n > size - offset) return false;
    if (n == 0) return true;
    std::clearerr(f);
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return std::fread(out, 1, n, f) == n;
}
