// Guest memory costs against their plain host counterparts: a 32-bit load on the inline fast path
// against a byte-swapped host load (alone, and with memory clobbered after each load as the calls of
// lifted code do), and a store helper against a byte-swapped host store, on one thread, with 8 threads
// storing into pages of their own, with 8 threads storing into one page and with a thread taking
// snapshots beside the stores. store_time is the time of one store on one thread (wall time, averaged
// over the threads).
#include "runtime/memory/vm.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr uint32_t BENCH_BASE = 0x10000000;
constexpr uint32_t SPAN_MASK = 0xFFFC;  // 64 KiB of words, resident in cache

alignas(64) uint8_t g_host_buffer[16][0x10000 + 8];

void need_guest_memory(benchmark::State &state) {
    if (!vm_reserve()) {
        state.SkipWithError("could not allocate the guest address space");
        return;
    }
    static std::once_flag filled;
    std::call_once(filled, [] {
        vm_fast_read = 1;
        for (uint32_t off = 0; off < 0x10000 * 16; off += 4) vm_poke32(BENCH_BASE + off, off);
    });
}

// CLOBBER: as lifted code sees it, something may have changed memory between two loads (a call, a
// store), so the guest helper reads its globals again each time; the host load keeps its base in a
// register.
template <bool CLOBBER>
void guest_load32(benchmark::State &state) {
    need_guest_memory(state);
    uint32_t off = 0;
    uint32_t sum = 0;
    for (auto _ : state) {
        sum += vm_read32(BENCH_BASE + off);
        off = (off + 4) & SPAN_MASK;
        if (CLOBBER) benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

template <bool CLOBBER>
void host_load32(benchmark::State &state) {
    uint8_t *buf = g_host_buffer[0];
    benchmark::DoNotOptimize(buf);
    uint32_t off = 0;
    uint32_t sum = 0;
    for (auto _ : state) {
        uint32_t v;
        std::memcpy(&v, buf + off, 4);
        sum += __builtin_bswap32(v);
        off = (off + 4) & SPAN_MASK;
        if (CLOBBER) benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void BM_guest_load32_fast(benchmark::State &state) { guest_load32<false>(state); }
void BM_host_load32_bswap(benchmark::State &state) { host_load32<false>(state); }
void BM_guest_load32_fast_clobbered(benchmark::State &state) { guest_load32<true>(state); }
void BM_host_load32_bswap_clobbered(benchmark::State &state) { host_load32<true>(state); }
BENCHMARK(BM_guest_load32_fast);
BENCHMARK(BM_host_load32_bswap);
BENCHMARK(BM_guest_load32_fast_clobbered);
BENCHMARK(BM_host_load32_bswap_clobbered);

void count_stores(benchmark::State &state) {
    state.SetItemsProcessed(state.iterations());
    state.counters["store_time"] = benchmark::Counter(
        static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert | benchmark::Counter::kAvgThreads);
}

// Stores into [base, base + span) of guest memory, word after word.
void guest_stores(benchmark::State &state, uint32_t base, uint32_t span_mask) {
    need_guest_memory(state);
    uint32_t off = 0;
    uint32_t v = 0;
    for (auto _ : state) {
        vm_write32(base + off, v++);
        off = (off + 4) & span_mask;
    }
    count_stores(state);
}

// Each thread stores into its own 64 KiB of guest memory (16 pages of its own).
void BM_vm_write32(benchmark::State &state) {
    guest_stores(state, BENCH_BASE + static_cast<uint32_t>(state.thread_index()) * 0x10000, SPAN_MASK);
}
BENCHMARK(BM_vm_write32);
BENCHMARK(BM_vm_write32)->Threads(8)->UseRealTime();

// Eight threads storing into one page, each into 512 bytes of its own: the page's words are shared
// by all of them, the data lines are not.
void BM_vm_write32_one_page(benchmark::State &state) {
    guest_stores(state, BENCH_BASE + 0x100000 + static_cast<uint32_t>(state.thread_index()) * 0x200, 0x1FC);
}
BENCHMARK(BM_vm_write32_one_page)->Threads(8)->UseRealTime();

// The same stores while another thread takes a snapshot every 10 microseconds, as the renderer does
// per draw record: each snapshot re-arms every page, so the first store after it takes the full path.
void BM_vm_write32_under_snapshots(benchmark::State &state) {
    need_guest_memory(state);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> snapshots{0};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            vm_gen_snapshot();
            snapshots.fetch_add(1, std::memory_order_relaxed);
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
    });
    guest_stores(state, BENCH_BASE, SPAN_MASK);
    stop.store(true);
    reader.join();
    state.counters["snapshots"] = static_cast<double>(snapshots.load());
}
BENCHMARK(BM_vm_write32_under_snapshots)->UseRealTime();

void BM_host_store32_bswap(benchmark::State &state) {
    uint8_t *buf = g_host_buffer[state.thread_index() % 16];
    uint32_t off = 0;
    uint32_t v = 0;
    for (auto _ : state) {
        uint32_t be = __builtin_bswap32(v++);
        std::memcpy(buf + off, &be, 4);
        benchmark::ClobberMemory();
        off = (off + 4) & SPAN_MASK;
    }
    count_stores(state);
}
BENCHMARK(BM_host_store32_bswap);
BENCHMARK(BM_host_store32_bswap)->Threads(8)->UseRealTime();

}  // namespace
