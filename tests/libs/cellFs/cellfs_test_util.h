// Shared by the cellFs tests: a real temporary game folder, guest memory, and handler calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PpuContext;

// Guest addresses the tests use.
constexpr uint32_t G_PATH = 0x00200000u;   // guest path strings
constexpr uint32_t G_PATH2 = 0x00201000u;
constexpr uint32_t G_OUT = 0x00280000u;    // out words
constexpr uint32_t G_OUT2 = 0x00280100u;
constexpr uint32_t G_BUF = 0x00300000u;    // read and write buffers
constexpr uint32_t G_STACK = 0x00E00000u;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

void write_host_file(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> read_host_file(const std::string &path);
bool host_exists(const std::string &path);
void make_host_dir(const std::string &path);
// Bytes whose value tells their offset: byte i = (i * 131 + i / 251) & 0xFF.
std::vector<uint8_t> patterned(size_t n);

// Writes the NUL-terminated string into guest memory at a.
void guest_string(uint32_t a, const std::string &s);
std::vector<uint8_t> guest_bytes(uint32_t a, size_t n);

using OverrideFn = void (*)(PpuContext *);
// Runs an override handler with r3.. = args on a fresh context; returns r3's low 32 bits.
uint32_t call(OverrideFn fn, std::vector<uint64_t> args);
// The same, returning the full 64-bit r3.
uint64_t call64(OverrideFn fn, std::vector<uint64_t> args);
// The number of open host descriptors of this process.
int open_host_fds();
