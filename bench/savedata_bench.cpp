// Save data and system callbacks.
//
// BM_savedata_autosave_vs_plain_files: a 1 MiB save over an existing one through cellSaveData
// (AutoSave2: PARAM.SFO and one funcFile write, kept whole by the copy, flush and rename scheme)
// against the same two files written to temporaries, flushed, renamed over the old ones in the same
// folder and followed by one folder flush. Both on the disk file system under TMPDIR (or /tmp);
// each iteration times both and the ratio is reported.
//
// BM_sysutil_check_idle_vs_empty_call: cellSysutilCheckCallback with four slots registered and
// nothing queued against an empty function call.
#include "libs/cellGame/param_sfo.h"
#include "libs/cellSaveData/cell_save_data.h"
#include "libs/cellSaveData/savedata_internal.h"
#include "libs/cellSysutil/cell_sysutil.h"
#include "platform/platform_file.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The guest buffers sit at fixed addresses far enough apart not to overlap: the 1552 bytes at
// SYS_PARAM end at 0x10101610, below FILE_NAME, and the 1 MiB at DATA ends at 0x10300000.
constexpr uint32_t SAVE_SIZE = 1u << 20;
constexpr uint32_t SET_BUF = 0x10100040u;
constexpr uint32_t DIR_NAME = 0x10100200u;
constexpr uint32_t SYS_PARAM = 0x10101000u;
constexpr uint32_t FILE_NAME = 0x10102000u;
constexpr uint32_t DATA = 0x10200000u;
// These three stand for callbacks but hold no guest code here: bench_hook tells them apart by
// comparing `opd`. FUNC_EVENT matches neither of its branches and just returns 0.
constexpr uint32_t FUNC_STAT = 0xFE000000u;
constexpr uint32_t FUNC_FILE = 0xFE000008u;
constexpr uint32_t FUNC_EVENT = 0xFE000010u;

// Counts funcFile calls within one save, so the hook can ask for the write first and then finish.
uint32_t g_file_step;

// The game's two callbacks: funcStat stores the parameters, funcFile writes DATA.BIN once.
uint64_t bench_hook(uint32_t opd, uint64_t cb, uint64_t, uint64_t set, uint64_t, uint64_t, uint64_t, uint64_t,
                    uint64_t) {
    uint32_t c = static_cast<uint32_t>(cb), s = static_cast<uint32_t>(set);
    if (opd == FUNC_STAT) {
        vm_poke32(s, SYS_PARAM);
        // Each save passes here before its file step. Without the reset, a second save would find
        // the count above 0 and finish without writing DATA.BIN.
        g_file_step = 0;
        vm_poke32(c, 0);
    } else if (opd == FUNC_FILE) {
        // The post-increment makes the first call see 0 and fill in the write request with result
        // 0 (continue); the next sees 1 and answers 1 (last), which ends the file loop.
        if (g_file_step++ == 0) {
            vm_poke32(s, 1);       // write
            vm_poke32(s + 8, 1);   // a normal file
            vm_poke32(s + 28, FILE_NAME);
            // File offset 0, then the file size and the buffer size, both the full 1 MiB, so one
            // request replaces the whole file.
            vm_poke32(s + 32, 0);
            vm_poke32(s + 36, SAVE_SIZE);
            vm_poke32(s + 40, SAVE_SIZE);
            vm_poke32(s + 44, DATA);
            vm_poke32(c, 0);
        } else {
            vm_poke32(c, 1);
        }
    }
    return 0;
}

// `ready` stays false if setup stops early, so callers must test it before using the paths.
struct Bench {
    bool ready = false;
    std::string base, plain;
};

// The setup runs once, on the first call; later calls return the same object.
Bench &bench() {
    static Bench b = [] {
        Bench r;
        if (!vm_reserve()) return r;
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/savedata_bench_XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy.
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) return r;
        r.base = name.data();
        r.plain = r.base + "/plain";
        fs::create_directories(r.plain);
        // Both kinds of save live under `base`, so they are timed on the same file system.
        savedata_set_gamedata_root_for_tests(r.base + "/gamedata");
        guest_call_hook = bench_hook;
        std::memset(vm_base + SET_BUF, 0, 40);
        vm_poke32(SET_BUF + 4, 16);
        std::snprintf(reinterpret_cast<char *>(vm_base + DIR_NAME), 32, "SLOT-00");
        std::snprintf(reinterpret_cast<char *>(vm_base + FILE_NAME), 32, "DATA.BIN");
        std::memset(vm_base + SYS_PARAM, 0, 1552);
        std::snprintf(reinterpret_cast<char *>(vm_base + SYS_PARAM), 128, "Benchmark save");
        // Keeps the top byte of the product modulo 2^32, which gives varied but repeatable data: i
        // = 1 gives 0x9E, i = 2 wraps to 0x3C6EF362 and gives 0x3C.
        for (uint32_t i = 0; i < SAVE_SIZE; ++i) vm_base[DATA + i] = static_cast<uint8_t>(i * 2654435761u >> 24);
        r.ready = true;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(bench().base, ec);
        });
        return r;
    }();
    return b;
}

bool autosave() {
    return cellSaveDataAutoSave2_hle(0, DIR_NAME, 0, SET_BUF, FUNC_STAT, FUNC_FILE, 0, 0) == 0;
}

// The same two files the plain way: temporaries written, both flushed, renamed over the old files,
// then one folder flush.
bool plain_save(const Bench &b) {
    // Takes the same guest parameters that funcStat hands to the library, so both saves start from
    // the same input.
    SaveParamInfo info;
    std::memcpy(&info, vm_base + SYS_PARAM, sizeof info);
    uint8_t image[PARAM_SFO_SAVE_SIZE];
    paramsfo_build_save("SLOT-00", info, image);
    std::string sfo = b.plain + "/PARAM.SFO", data = b.plain + "/DATA.BIN";
    int err = 0;
    bool ok = platform_file_write_at(sfo + ".tmp", 0, image, sizeof image, true, &err) == sizeof image;
    ok = ok && platform_file_write_at(data + ".tmp", 0, vm_base + DATA, SAVE_SIZE, true, &err) == SAVE_SIZE;
    // The flush comes before the renames, so a final name does not come to point at data that has
    // not reached the disk.
    ok = ok && platform_files_flush({sfo + ".tmp", data + ".tmp"});
    std::error_code ec;
    fs::rename(sfo + ".tmp", sfo, ec);
    // Runs only if the first rename worked, which also keeps that rename's error in `ec`.
    if (!ec) fs::rename(data + ".tmp", data, ec);
    return ok && !ec && platform_folder_flush(b.plain);
}

void BM_savedata_autosave_vs_plain_files(benchmark::State &state) {
    Bench &b = bench();
    // One untimed save of each kind creates the files, so every timed save replaces existing ones.
    if (!b.ready || !autosave() || !plain_save(b)) {
        state.SkipWithError("could not set up the saves");
        return;
    }
    double lib = 0, plain = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = autosave();
        auto t1 = std::chrono::steady_clock::now();
        // plain_save stands left of && so that it runs even when the autosave failed.
        ok = plain_save(b) && ok;
        auto t2 = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("a save failed");
            return;
        }
        lib += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
    }
    double n = static_cast<double>(state.iterations());
    state.counters["savedata_ms"] = 1000 * lib / n;
    state.counters["plain_ms"] = 1000 * plain / n;
    state.counters["ratio"] = lib / plain;
}
// Real time is used because waiting for the disk hardly shows in CPU time.
BENCHMARK(BM_savedata_autosave_vs_plain_files)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// noinline and the empty asm keep the compiler from removing the call; the signature matches the
// checked function, so both pay for the same eight arguments.
__attribute__((noinline)) uint64_t empty_call(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t) {
    asm volatile("");
    return 0;
}

void BM_sysutil_check_idle_vs_empty_call(benchmark::State &state) {
    if (!vm_reserve()) {
        state.SkipWithError("no guest memory");
        return;
    }
    guest_call_hook = bench_hook;
    for (uint32_t slot = 0; slot < 4; ++slot) cellSysutilRegisterCallback_hle(slot, FUNC_EVENT, slot, 0, 0, 0, 0, 0);
    cellSysutilCheckCallback_hle(0, 0, 0, 0, 0, 0, 0, 0);  // the first check prints once
    using Row = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
    // Volatile pointers are reloaded for each call, so neither call can be made direct or inlined
    // and both carry the same overhead.
    volatile Row check = cellSysutilCheckCallback_hle;
    volatile Row empty = empty_call;
    // Each clock reading covers 1000 calls, which spreads its cost thin against calls this short.
    constexpr int BATCH = 1000;
    double t_check = 0, t_empty = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < BATCH; ++i) benchmark::DoNotOptimize(check(0, 0, 0, 0, 0, 0, 0, 0));
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < BATCH; ++i) benchmark::DoNotOptimize(empty(0, 0, 0, 0, 0, 0, 0, 0));
        auto t2 = std::chrono::steady_clock::now();
        t_check += std::chrono::duration<double>(t1 - t0).count();
        t_empty += std::chrono::duration<double>(t2 - t1).count();
    }
    // Totals are divided by all calls, not iterations: 100 iterations make 100000 calls, so 0.0002
    // s in total is 2 ns per call.
    double calls = static_cast<double>(state.iterations()) * BATCH;
    state.counters["check_ns"] = 1e9 * t_check / calls;
    state.counters["empty_ns"] = 1e9 * t_empty / calls;
    state.counters["ratio"] = t_check / t_empty;
}
BENCHMARK(BM_sysutil_check_idle_vs_empty_call)->UseRealTime();

}  // namespace
