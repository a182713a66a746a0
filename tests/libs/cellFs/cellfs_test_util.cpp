/*
 * Gives tests real files on the host and a hand-built guest call. A test puts files in a temporary
 * folder, writes argument strings into guest memory, runs a handler through call, then reads the
 * results back from guest memory or the host files. The guest helpers index vm_base directly with
 * no bounds check, so the addresses must be mapped first.
 */
#include "tests/libs/cellFs/cellfs_test_util.h"

#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/cellfs_test_XXXXXX";
    // mkdtemp rewrites the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char *made = mkdtemp(buf.data());
    // An empty path marks failure, and the destructor then removes nothing.
    path = made != nullptr ? made : "";
}

TempDir::~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void write_host_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
}

std::vector<uint8_t> read_host_file(const std::string &path) {
    std::vector<uint8_t> out;
    FILE *f = std::fopen(path.c_str(), "rb");
    // A file that can't be opened reads as empty; host_exists tells the two apart.
    if (f == nullptr) return out;
    uint8_t block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) != 0) out.insert(out.end(), block, block + n);
    std::fclose(f);
    return out;
}

bool host_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void make_host_dir(const std::string &path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    ASSERT_FALSE(ec) << path;
}

std::vector<uint8_t> patterned(size_t n) {
    std::vector<uint8_t> v(n);
    // 131 * i alone repeats every 256 bytes; i / 251 breaks that, so byte 0 is 0 but byte 256 is
    // 1.
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * 131 + i / 251) & 0xFF);
    return v;
}

void guest_string(uint32_t a, const std::string &s) {
    std::memcpy(vm_base + a, s.c_str(), s.size() + 1);
}

std::vector<uint8_t> guest_bytes(uint32_t a, size_t n) {
    return std::vector<uint8_t>(vm_base + a, vm_base + a + n);
}

uint64_t call64(OverrideFn fn, std::vector<uint64_t> args) {
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.gpr[1] = G_STACK;
    ctx.tid = 1;
    ctx.reservation = PPU_NO_RESERVATION;
    // With no arguments, this marker comes back if the handler never sets r3.
    ctx.gpr[3] = 0xDEADDEADDEADDEADull;
    for (size_t i = 0; i < args.size() && i < 8; i++) ctx.gpr[3 + i] = args[i];
    PpuContext *saved = g_host_thread.current_context;
    g_host_thread.current_context = &ctx;
    fn(&ctx);
    g_host_thread.current_context = saved;
    return ctx.gpr[3];
}

uint32_t call(OverrideFn fn, std::vector<uint64_t> args) {
    return static_cast<uint32_t>(call64(fn, std::move(args)));
}

int open_host_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    // The count includes the descriptor opendir holds, so compare two counts.
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}
