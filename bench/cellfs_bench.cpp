// cellFsRead straight into guest memory against a host read() of the same file: 64 MiB read
// sequentially in 1 MiB requests, warm page cache. Both land in the same 64 MiB of guest memory,
// touched beforehand, so the ratio is the cost of the cellFs route alone (the destination's pages
// change copy speed by several times on their own). BM_cellfs_read_vs_host_read times both in each
// iteration and reports their ratio.
#include "libs/cellFs/cellfs.h"

#include "runner/startup/startup.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t FILE_SIZE = 64ull << 20;
constexpr uint64_t CHUNK = 1ull << 20;
constexpr uint32_t GUEST_DEST = 0x30000000u;
constexpr uint32_t GUEST_OUT = 0x2FFF0000u;
constexpr uint32_t GUEST_PATH = 0x2FFF1000u;

struct BenchFile {
    std::string root;  // the game folder the guest path resolves under
    std::string host_path;
    bool ready = false;
};

BenchFile &bench_file() {
    static BenchFile f = [] {
        BenchFile b;
        if (!vm_reserve()) return b;
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/cellfs_bench_XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) return b;
        b.root = name.data();
        b.host_path = b.root + "/bench.bin";
        FILE *out = std::fopen(b.host_path.c_str(), "wb");
        if (out == nullptr) return b;
        std::vector<uint8_t> block(CHUNK);
        for (uint64_t off = 0; off < FILE_SIZE; off += CHUNK) {
            for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>((off + i) * 2654435761u >> 24);
            std::fwrite(block.data(), 1, block.size(), out);
        }
        std::fclose(out);
        std::memset(vm_base + GUEST_DEST, 1, FILE_SIZE);
        vfs_root = strdup(b.root.c_str());
        std::snprintf(reinterpret_cast<char *>(vm_base + GUEST_PATH), 256, "/dev_bdvd/bench.bin");
        b.ready = true;
        std::atexit([] {
            BenchFile &self = bench_file();
            unlink(self.host_path.c_str());
            rmdir(self.root.c_str());
        });
        return b;
    }();
    return f;
}

PpuContext fresh_context() {
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.gpr[1] = 0x00E00000;
    return ctx;
}

// Opens, reads the whole file in CHUNK requests, closes; the bytes read.
uint64_t cellfs_read_all() {
    PpuContext ctx = fresh_context();
    ctx.gpr[3] = GUEST_PATH;
    ctx.gpr[4] = 0;
    ctx.gpr[5] = GUEST_OUT;
    cellfs_open(&ctx);
    if (ctx.gpr[3] != 0) return 0;
    uint32_t fd = vm_peek32(GUEST_OUT);
    uint64_t total = 0;
    for (uint64_t off = 0; off < FILE_SIZE; off += CHUNK) {
        ctx = fresh_context();
        ctx.gpr[3] = fd;
        ctx.gpr[4] = GUEST_DEST + off;
        ctx.gpr[5] = CHUNK;
        ctx.gpr[6] = GUEST_OUT;
        cellfs_read(&ctx);
        total += vm_peek64(GUEST_OUT);
    }
    ctx = fresh_context();
    ctx.gpr[3] = fd;
    cellfs_close(&ctx);
    return total;
}

uint64_t host_read_all(BenchFile &b) {
    int fd = open(b.host_path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    uint64_t total = 0;
    for (uint64_t off = 0; off < FILE_SIZE; off += CHUNK) {
        ssize_t n = read(fd, vm_base + GUEST_DEST + off, CHUNK);
        if (n <= 0) break;
        total += static_cast<uint64_t>(n);
    }
    close(fd);
    return total;
}

bool prepare(benchmark::State &state, BenchFile &b) {
    if (!b.ready) {
        state.SkipWithError("could not set up guest memory or the bench file");
        return false;
    }
    // Warm the page cache, and make sure both routes read the whole file.
    if (host_read_all(b) != FILE_SIZE || cellfs_read_all() != FILE_SIZE) {
        state.SkipWithError("a route did not read the whole file");
        return false;
    }
    return true;
}

void BM_cellfs_read_64MiB(benchmark::State &state) {
    BenchFile &b = bench_file();
    if (!prepare(state, b)) return;
    for (auto _ : state) benchmark::DoNotOptimize(cellfs_read_all());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_SIZE));
}

void BM_host_read_64MiB(benchmark::State &state) {
    BenchFile &b = bench_file();
    if (!prepare(state, b)) return;
    for (auto _ : state) benchmark::DoNotOptimize(host_read_all(b));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_SIZE));
}

void BM_cellfs_read_vs_host_read(benchmark::State &state) {
    BenchFile &b = bench_file();
    if (!prepare(state, b)) return;
    double cellfs_s = 0, host_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(cellfs_read_all());
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(host_read_all(b));
        auto t2 = std::chrono::steady_clock::now();
        cellfs_s += std::chrono::duration<double>(t1 - t0).count();
        host_s += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["cellfs_over_host"] = host_s > 0 ? cellfs_s / host_s : 0;
}

}  // namespace

BENCHMARK(BM_cellfs_read_64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_read_64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cellfs_read_vs_host_read)->Unit(benchmark::kMillisecond);
