// Inline fixed-point operations against native code: a word hash over an array run as the lifter
// would emit it (one ppu_op_* call per guest instruction on a context, loads from guest memory)
// against the same loop compiled natively over a host array; and a guest atomic increment
// (lwarx/addi/stwcx.) against a host fetch-add. The ratio of each pair is the cost of the semantics.
#include "runtime/ppu/ppu_ops_int.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t HASH_BASE = 0x10400000;
constexpr uint32_t HASH_WORDS = 4096;  // 16 KiB, resident in cache
constexpr uint32_t FNV_PRIME = 16777619u;
constexpr uint32_t FNV_BASIS = 2166136261u;
constexpr uint32_t ATOMIC_WORD = 0x10500000;

uint32_t g_host_words[HASH_WORDS];

bool need_guest_memory(benchmark::State &state) {
    if (!vm_reserve()) {
        state.SkipWithError("could not allocate the guest address space");
        return false;
    }
    static std::once_flag filled;
    std::call_once(filled, [] {
        vm_fast_read = 1;
        for (uint32_t i = 0; i < HASH_WORDS; ++i) {
            uint32_t v = i * 0x9E3779B9u;
            g_host_words[i] = v;
            vm_poke32(HASH_BASE + 4 * i, v);
        }
    });
    return true;
}

// The guest loop: r3 array, r9 offset, r5 hash, r6 index, r7 prime, CTR count.
//   loop: lwzx r8,r3,r9 ; xor r5,r5,r8 ; mullw r5,r5,r7 ; rlwinm r5,r5,5,0,31 ; add r5,r5,r6
//         addi r6,r6,1 ; addi r9,r9,4 ; bdnz loop
// mullw leaves a 64-bit product; the rlwinm takes its low word, as in the native loop.
__attribute__((noinline)) uint32_t guest_hash(PpuContext *ctx) {
    ppu_op_addis(ctx, 3, 0, HASH_BASE >> 16);
    ppu_op_addi(ctx, 9, 0, 0);
    ppu_op_addis(ctx, 5, 0, static_cast<int16_t>(FNV_BASIS >> 16));
    ppu_op_ori(ctx, 5, 5, FNV_BASIS & 0xFFFF);
    ppu_op_rldicl(ctx, 5, 5, 0, 32);
    ppu_op_addi(ctx, 6, 0, 0);
    ppu_op_addis(ctx, 7, 0, FNV_PRIME >> 16);
    ppu_op_ori(ctx, 7, 7, FNV_PRIME & 0xFFFF);
    ppu_op_addi(ctx, 10, 0, HASH_WORDS);
    ppu_op_mtspr(ctx, PPU_SPR_CTR, 10);
    do {
        ppu_op_lwzx(ctx, 8, 3, 9);
        ppu_op_xor(ctx, 5, 5, 8);
        ppu_op_mullw(ctx, 5, 5, 7);
        ppu_op_rlwinm(ctx, 5, 5, 5, 0, 31);
        ppu_op_add(ctx, 5, 5, 6);
        ppu_op_addi(ctx, 6, 6, 1);
        ppu_op_addi(ctx, 9, 9, 4);
    } while (ppu_op_bc_test(ctx, 16, 0));
    return static_cast<uint32_t>(ctx->gpr[5]);
}

__attribute__((noinline)) uint32_t native_hash(const uint32_t *words) {
    uint32_t h = FNV_BASIS;
    for (uint32_t i = 0; i < HASH_WORDS; ++i) {
        h ^= words[i];
        h *= FNV_PRIME;
        h = (h << 5) | (h >> 27);
        h += i;
    }
    return h;
}

void BM_hash_inline_ops(benchmark::State &state) {
    if (!need_guest_memory(state)) return;
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    if (guest_hash(&ctx) != native_hash(g_host_words)) {
        state.SkipWithError("the guest loop and the native loop disagree");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(guest_hash(&ctx));
    state.SetItemsProcessed(state.iterations() * HASH_WORDS);
}
BENCHMARK(BM_hash_inline_ops);

void BM_hash_native(benchmark::State &state) {
    const uint32_t *words = g_host_words;
    for (auto _ : state) {
        benchmark::DoNotOptimize(words);
        benchmark::DoNotOptimize(native_hash(words));
    }
    state.SetItemsProcessed(state.iterations() * HASH_WORDS);
}
BENCHMARK(BM_hash_native);

// lwarx r10,0,r9 ; addi r10,r10,1 ; stwcx. r10,0,r9 ; bne- retry (uncontended).
void BM_guest_atomic_increment(benchmark::State &state) {
    if (!need_guest_memory(state)) return;
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.gpr[9] = ATOMIC_WORD;
    for (auto _ : state) {
        do {
            ppu_op_lwarx(&ctx, 10, 0, 9);
            ppu_op_addi(&ctx, 10, 10, 1);
            ppu_op_stwcx_rc(&ctx, 10, 0, 9);
        } while (!ppu_op_bc_test(&ctx, 12, 2));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_guest_atomic_increment);

void BM_host_atomic_increment(benchmark::State &state) {
    static std::atomic<uint32_t> word{0};
    for (auto _ : state) word.fetch_add(1, std::memory_order_seq_cst);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_host_atomic_increment);

}  // namespace
