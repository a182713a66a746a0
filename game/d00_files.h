// Host file helpers of the game archive code: names resolved without regard to case (as the game's
// cellFs resolves them), whole-file reads and the runner's own folder. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// base + "/" + rel, with every component of rel matched case-insensitively on disk; empty when
// nothing by that name exists.
std::string d00_resolve(const std::string &base, const char *rel);
bool d00_is_regular_file(const std::string &path);
bool d00_is_folder(const std::string &path);
// False when the file cannot be opened, is empty, is larger than limit or cannot be read whole.
bool read_whole_file(const std::string &path, std::vector<uint8_t> *out, uint64_t limit = UINT64_MAX);
// The folder of the running executable; empty when its path cannot be had or is 260 characters or
// longer.
std::string exe_directory();
// The folder above path ("" above a top-level name).
std::string d00_parent(const std::string &path);

// An archive file open for reading, with its real size.
struct D00File {
    FILE *f = nullptr;
    uint64_t size = 0;
    D00File() = default;
    explicit D00File(const std::string &path);
    ~D00File();
    D00File(const D00File &) = delete;
    D00File &operator=(const D00File &) = delete;
    bool open() const { return f != nullptr; }
    // Reads exactly n bytes at offset into out; false (out unchanged past what arrived) when the
    // range passes the file's size or the read comes up short.
    bool read_at(uint64_t offset, uint8_t *out, uint64_t n);
};

// Big-endian words of a byte image, 0 past its end.
inline uint32_t be32_at(const std::vector<uint8_t> &v, uint64_t off) {
    if (off > v.size() || v.size() - off < 4) return 0;
    return static_cast<uint32_t>(v[off]) << 24 | static_cast<uint32_t>(v[off + 1]) << 16 |
           static_cast<uint32_t>(v[off + 2]) << 8 | v[off + 3];
}
inline uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
