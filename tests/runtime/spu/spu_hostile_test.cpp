// Hostile input for the SPU runtime, meant for the sanitizer build: ELF images with wild headers,
// image records near the top of guest memory, and random words through the interpreter, the
// microstep and the dispatcher. Nothing may fault, read outside the local store or hang.
#include "tests/runtime/spu/spu_test_util.h"

#include <random>
#include <vector>

using namespace spu_test;

namespace {

TEST(SpuHostile, ElfImagesWithWildHeaders) {
    std::mt19937 rng(0xE1F);
    std::vector<uint8_t> ls(SPU_LS_SIZE);
    const std::vector<uint8_t> base(spu_test_flow_elf, spu_test_flow_elf + spu_test_flow_elf_size);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> e = base;
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < flips; ++i) {
            // Mostly the header and the tables, where the offsets and counts live.
            const size_t at = rng() % 4 == 0 ? rng() % e.size() : rng() % 200;
            e[at] = static_cast<uint8_t>(rng());
        }
        if (round % 5 == 0) {
            for (size_t at : {28u, 32u}) {  // table offsets near 2^32
                e[at] = 0xFF;
                e[at + 1] = 0xFF;
            }
        }
        const size_t avail = rng() % 3 == 0 ? rng() % e.size() : e.size();
        EXPECT_LE(spu_elf_extent(e.data(), avail), avail);
        uint32_t entry = 0;
        spu_elf_load_ls(e.data(), avail, ls.data(), &entry);
    }
}

// Random words interpreted one step at a time from random addresses: every field of every form,
// local-store addresses from random registers, channels, branches and the interrupt bits.
TEST(SpuHostile, RandomWordsThroughTheInterpreter) {
    std::mt19937 rng(0x1A7);
    CtxPtr c = new_ctx();
    for (uint32_t a = 0; a < SPU_LS_SIZE; a += 4) spu_ls_set_word(c.get(), a, rng());
    for (SpuReg &r : c->regs)
        for (uint32_t &w : r._u32) w = rng();
    c->image = -1;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 300000; ++i) {
        if (i % 64 == 0) c->pc = rng() | 0xFFFC0000u;  // high bits too
        c->status = SPU_STATUS_RUNNING;
        if (spu_interp_step(c.get()) != 0)
            c->pc = rng();
        else
            ASSERT_EQ(c->pc & ~SPU_LS_MASK, 0u);
    }
    testing::internal::GetCapturedStderr();
}

// Random code reached through the dispatcher: the microstep, its hand-over to the interpreter and the
// unresolved target. The test drains at most 1000 hops per start itself (random code may loop for
// ever, as SPU programs may), and the step cap bounds each interpreter run.
TEST(SpuHostile, RandomCodeThroughTheDispatcher) {
    setenv("TQMX_SPU_TRACE", "100000000", 1);
    setenv("SPU_STEPCAP", "2000", 1);
    setenv("SPU_INTERP_UNLIFTED", "1", 1);
    setenv("SPU_MISS_DUMP_IMG", "999", 1);
    std::mt19937 rng(0xD15);
    CtxPtr c = new_ctx();
    c->image = 77;  // no image lifted anything for it
    testing::internal::CaptureStderr();
    for (int round = 0; round < 400; ++round) {
        for (uint32_t a = 0; a < SPU_LS_SIZE; a += 4) {
            // Most words from the microstep's own set, so that it runs long stretches.
            static const uint32_t ops11[] = {0x1A8, 0x1A9, 0x1AA, 0x1AB, 0x128, 0x129, 0x0C0, 0x040, 0x201, 0x1AC};
            uint32_t w = rng();
            if (rng() % 2 == 0) w = (ops11[rng() % 10] << 21) | (w & 0x1FFFFF);
            spu_ls_set_word(c.get(), a, w);
        }
        for (SpuReg &r : c->regs)
            for (uint32_t &w : r._u32) w = rng();
        c->event_mask = rng();
        c->event_status = rng() & 3;
        c->int_enabled = rng() & 1;
        c->srr0 = rng();
        c->pm_mode = static_cast<int32_t>(rng() % 4 == 0);
        c->pc = rng();
        c->status = SPU_STATUS_RUNNING;
        for (int hop = 0; hop < 1000; ++hop) {
            g_host_thread.spu_pending_call = nullptr;
            spu_dispatch(c.get());
            if (g_host_thread.spu_pending_call == nullptr) break;
            ASSERT_EQ(g_host_thread.spu_pending_call, spu_dispatch);
        }
        g_host_thread.spu_pending_call = nullptr;
    }
    testing::internal::GetCapturedStderr();
}

// Random image records and segment tables, including ones that reach past 2^32.
TEST(SpuHostile, ThreadContextsFromRandomRecords) {
    ASSERT_TRUE(vm_reserve());
    std::mt19937 rng(0x5E6);
    CtxPtr c = new_ctx();
    const uint32_t rec = 0x00500000;
    testing::internal::CaptureStderr();
    for (int round = 0; round < 300; ++round) {
        const uint32_t table = rng() % 2 == 0 ? 0x00500100u : (0xFFFFFFFFu - (rng() % 0x400));
        vm_poke32(rec + 8, table);
        vm_poke32(rec + 12, rng() % 40);
        if (table < 0xFFFFF000u) {
            for (uint32_t i = 0; i < 40 * 6; ++i) vm_poke32(table + 4 * i, rng() % 3 == 0 ? rng() : rng() % 4);
            for (uint32_t i = 0; i < 40; ++i) vm_poke32(table + 24 * i + 16, rng() % 2 == 0 ? 0xFFFFFF00u + rng() % 256 : 0x00600000);
        }
        SpuThreadInit init{1, 2, static_cast<uint32_t>(rng()), rec, {rng(), rng(), rng(), rng()},
                           static_cast<int32_t>(rng() % 3) - 1};
        spu_thread_ctx_init(c.get(), &init);
        ASSERT_EQ(c->ls, c->ls_mem);
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
