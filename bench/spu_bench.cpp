// What SPU programs do every frame in tight polls, through the runtime's channel calls as lifted code
// makes them: a 16 KiB MFC GET into local store against memcpy, a lock-line increment (GETLLAR, +1,
// PUTLLC) against a host compare-and-swap loop on the same line, and a PPU <-> SPU mailbox round trip
// (system call 190, a blocking read of channel 29, an event send, the PPU's receive) against a host
// condition-variable ping-pong between two threads.
//
// Each benchmark times its counterpart for the same number of iterations after the measured loop
// and reports other_ns (the counterpart per iteration) and ratio (measured / counterpart).
#include "runtime/lv2/lv2.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_lifted.h"
#include "runtime/spu/spu_runtime.h"
#include "runtime/spu/spu_threads.h"

#include "bench/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using bench_ratio::BenchClock;
using bench_ratio::ns_per;
using bench_ratio::report_ratio;

// Guest addresses of the benchmarks' buffers and records.
constexpr uint32_t kRec = 0x00400000;
constexpr uint32_t kSource = 0x00600000;  // two 16 KiB sources, taken in turn
constexpr uint32_t kLine = 0x00700000;

bool boot() {
    static const bool ok = [] {
        if (!vm_reserve()) return false;
        lv2_build_syscall_table(Lv2SyscallTable);
        return true;
    }();
    return ok;
}

uint64_t syscall(uint32_t n, PpuContext &c, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0) {
    c.reservation = PPU_NO_RESERVATION;
    c.gpr[3] = a3;
    c.gpr[4] = a4;
    c.gpr[5] = a5;
    c.gpr[6] = a6;
    c.gpr[11] = n;
    return Lv2SyscallTable[n](&c);
}

struct CtxDeleter {
    void operator()(SpuContext *c) const {
        spu_resv_release_holder(c);
        spu_mfc_engine_release(c);
        spu_context_delete(c);
    }
};
using CtxPtr = std::unique_ptr<SpuContext, CtxDeleter>;

// At the call, with the channel number known, as lifted code makes its channel accesses.
[[gnu::always_inline]] inline void wr(SpuContext *c, uint32_t ch, uint32_t v) {
    SpuReg r{};
    r._u32[0] = v;
    spu_wrch(c, ch, &r);
}
[[gnu::always_inline]] inline uint32_t rd(SpuContext *c, uint32_t ch) {
    SpuReg r;
    return spu_rdch(&r, c, ch)->_u32[0];
}

// ---- 16 KiB GET against memcpy -----------------------------------------------------------------

constexpr uint32_t kGetSize = 0x4000;

// The two sources alternate, as double-buffered streams do (and the same transfer over and over
// would meet the repeat guard).
void BM_SpuMfcGet16KVsMemcpy(benchmark::State &state) {
    if (!boot()) return state.SkipWithError("no guest memory");
    CtxPtr c(spu_context_new());
    for (uint32_t i = 0; i < 2 * kGetSize; ++i) vm_base[kSource + i] = static_cast<uint8_t>(i * 7);
    uint32_t k = 0;
    auto t0 = BenchClock::now();
    for (auto _ : state) {
        wr(c.get(), 16, 0x10000);
        wr(c.get(), 17, 0);
        wr(c.get(), 18, kSource + (k & 1) * kGetSize);
        wr(c.get(), 19, kGetSize);
        wr(c.get(), 20, 3);
        wr(c.get(), 21, 0x40);
        wr(c.get(), 22, 1u << 3);
        wr(c.get(), 23, 2);
        benchmark::DoNotOptimize(rd(c.get(), 24));
        benchmark::ClobberMemory();
        ++k;
    }
    const double get_ns = ns_per(BenchClock::now() - t0, state.iterations());
    auto t1 = BenchClock::now();
    for (int64_t i = 0; i < state.iterations(); ++i) {
        std::memcpy(c->ls + 0x10000, vm_base + kSource + (i & 1) * kGetSize, kGetSize);
        benchmark::ClobberMemory();
    }
    report_ratio(state, get_ns, ns_per(BenchClock::now() - t1, state.iterations()));
    state.SetBytesProcessed(state.iterations() * kGetSize);
}
BENCHMARK(BM_SpuMfcGet16KVsMemcpy);

// ---- lock-line increment against a host CAS loop ------------------------------------------------

void BM_SpuLockLineIncrementVsHostCas(benchmark::State &state) {
    if (!boot()) return state.SkipWithError("no guest memory");
    CtxPtr c(spu_context_new());
    std::memset(vm_base + kLine, 0, 128);
    constexpr uint32_t lsa = 0x4000;
    uint64_t failures = 0;
    auto t0 = BenchClock::now();
    for (auto _ : state) {
        for (;;) {
            wr(c.get(), 16, lsa);
            wr(c.get(), 18, kLine);
            wr(c.get(), 21, 0xD0);  // GETLLAR
            rd(c.get(), 27);
            // lqd, a, stqd: the program works on the line's first quadword.
            SpuReg q;
            std::memcpy(&q, c->ls + lsa, 16);
            q._u32[0] = __builtin_bswap32(__builtin_bswap32(q._u32[0]) + 1);
            std::memcpy(c->ls + lsa, &q, 16);
            wr(c.get(), 21, 0xB4);  // PUTLLC
            if (rd(c.get(), 27) == 0) break;
            ++failures;
        }
    }
    const double spu_ns = ns_per(BenchClock::now() - t0, state.iterations());
    const uint32_t spu_total = vm_peek32(kLine);
    // The host side: the same word of the same line, a compare-and-swap per increment.
    std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t *>(vm_base + kLine));
    auto t1 = BenchClock::now();
    for (int64_t i = 0; i < state.iterations(); ++i) {
        uint32_t old = word.load(std::memory_order_relaxed);
        while (!word.compare_exchange_weak(old, __builtin_bswap32(__builtin_bswap32(old) + 1),
                                           std::memory_order_acq_rel, std::memory_order_relaxed)) {
        }
    }
    report_ratio(state, spu_ns, ns_per(BenchClock::now() - t1, state.iterations()));
    if (spu_total != static_cast<uint32_t>(state.iterations()) || failures != 0)
        state.SkipWithError("the line did not count every increment");
}
BENCHMARK(BM_SpuLockLineIncrementVsHostCas);

// ---- mailbox round trip against a condition-variable ping-pong ----------------------------------

constexpr uint32_t kQuit = 0xFFFFFFFFu;

// The SPU side, as a lifted program makes it: wait for an inbound word, send it back as an event on
// port 1 (data in the outbound mailbox, the port and code through the interrupt mailbox), read the
// send's answer.
void spu_echo(SpuContext *c) {
    for (;;) {
        const uint32_t v = rd(c, 29);
        if (v == kQuit) return;
        wr(c, 28, v);
        wr(c, 30, 1u << 24 | 0x123);
        rd(c, 29);
    }
}

struct Echo {
    uint32_t queue = 0, group = 0, tid = 0;
    CtxPtr ctx;
};

// A group with one thread whose published context is driven by a host thread of the benchmark, a
// PPU event queue connected to its port 1.
bool make_echo(Echo &e) {
    PpuContext c{};
    const uint32_t attr = kRec + 0x100;
    vm_poke32(attr, 2);
    vm_poke32(attr + 4, 1);
    vm_poke64(attr + 8, 0);
    static uint64_t key = 0x5B000000;
    if (syscall(128, c, kRec + 0x40, attr, ++key, 64) != 0) return false;
    e.queue = vm_peek32(kRec + 0x40);
    if (syscall(170, c, kRec, 1, 100, 0) != 0) return false;
    e.group = vm_peek32(kRec);
    if (syscall(172, c, kRec + 4, e.group, 0, 0) != 0) return false;
    e.tid = vm_peek32(kRec + 4);
    if (syscall(191, c, e.tid, e.queue, 1, 1) != 0) return false;
    e.ctx.reset(spu_context_new());
    e.ctx->thread_id = e.tid;
    e.ctx->group_id = e.group;  // a thread of a group blocks in its channel reads
    spu_slot_publish_ctx(e.tid, e.ctx.get());
    return true;
}

void end_echo(Echo &e) {
    PpuContext c{};
    spu_slot_publish_ctx(e.tid, nullptr);
    syscall(171, c, e.group);
    syscall(129, c, e.queue, 1);
}

void BM_SpuMailboxRoundTripVsCondvar(benchmark::State &state) {
    if (!boot()) return state.SkipWithError("no guest memory");
    Echo e;
    if (!make_echo(e)) return state.SkipWithError("could not build the thread and its queue");
    std::thread spu(spu_echo, e.ctx.get());
    PpuContext ppu{};
    uint32_t value = 0;
    bool lost = false;
    auto t0 = BenchClock::now();
    for (auto _ : state) {
        ++value;
        syscall(190, ppu, e.tid, value);
        ppu.gpr[5] = 0;
        syscall(130, ppu, e.queue, 0, 0);
        lost |= ppu.gpr[7] != value;
    }
    const double spu_ns = ns_per(BenchClock::now() - t0, state.iterations());
    syscall(190, ppu, e.tid, kQuit);
    spu.join();
    end_echo(e);

    // Two host threads handing a word to and fro under one lock.
    std::mutex m;
    std::condition_variable cv;
    uint32_t to_peer = 0, to_main = 0;
    bool have_peer = false, have_main = false;
    std::thread peer([&] {
        for (;;) {
            std::unique_lock<std::mutex> hold(m);
            cv.wait(hold, [&] { return have_peer; });
            have_peer = false;
            if (to_peer == kQuit) return;
            to_main = to_peer;
            have_main = true;
            cv.notify_all();
        }
    });
    auto t1 = BenchClock::now();
    for (int64_t i = 0; i < state.iterations(); ++i) {
        std::unique_lock<std::mutex> hold(m);
        to_peer = static_cast<uint32_t>(i);
        have_peer = true;
        cv.notify_all();
        cv.wait(hold, [&] { return have_main; });
        have_main = false;
        benchmark::DoNotOptimize(to_main);
    }
    report_ratio(state, spu_ns, ns_per(BenchClock::now() - t1, state.iterations()));
    {
        std::lock_guard<std::mutex> hold(m);
        to_peer = kQuit;
        have_peer = true;
    }
    cv.notify_all();
    peer.join();
    if (lost) state.SkipWithError("an event carried another word");
}
BENCHMARK(BM_SpuMailboxRoundTripVsCondvar)->UseRealTime();

}  // namespace
