// Lock-line atomics: the command outcomes between SPUs and PPU stores, a store that passed its
// reservation test before GETLLAR marked the line and lands inside a PUTLLC, SPU threads and PPU-style
// compare-and-swap loops on one counter, and lock lines at the edges of local store and of guest
// memory.
#include "platform/platform_vm.h"
#include "runtime/ppu/ppu_ops_int.h"
#include "runtime/spu/spu_mfc.h"
#include "tests/runtime/spu/spu_kernel_util.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace spu_kernel;
using spu_test::CtxPtr;

using Spu = spu_kernel::MfcSpu;

constexpr uint32_t GETLLAR = 0xD0, PUTLLC = 0xB4, PUTLLUC = 0xB0, PUTQLLUC = 0xB8;

TEST(SpuAtomic, CommandOutcomes) {
    ASSERT_TRUE(vm_reserve());
    const uint32_t line = DATA + 0x40000;
    std::memset(vm_base + line, 0, 256);
    Spu a, b;
    // GETLLAR, PUTLLC with nobody in between: 4, then 0; the line is stored; b loses its hold.
    EXPECT_EQ(b.atom(GETLLAR, line), 4u);
    EXPECT_EQ(a.atom(GETLLAR, line), 4u);
    a.ls[0x4000] = 0x11;
    EXPECT_EQ(a.atom(PUTLLC, line), 0u);
    EXPECT_EQ(vm_base[line], 0x11);
    EXPECT_NE(spu_event_status_load(b.get()) & SPU_EVENT_LOST_RESERVATION, 0u);
    EXPECT_EQ(b.atom(PUTLLC, line), 1u);
    // Another SPU's PUTLLUC in between: 1, nothing stored, the event pending.
    EXPECT_EQ(a.atom(GETLLAR, line), 4u);
    b.ls[0x4000] = 0x22;
    EXPECT_EQ(b.atom(PUTLLUC, line), 2u);
    a.ls[0x4000] = 0x33;
    EXPECT_EQ(a.atom(PUTLLC, line), 1u);
    EXPECT_EQ(vm_base[line], 0x22);
    // A PPU store into the line through the store helper: 1.
    EXPECT_EQ(a.atom(GETLLAR, line), 4u);
    vm_write32(line + 64, 0x12345678);
    EXPECT_EQ(a.atom(PUTLLC, line), 1u);
    // No GETLLAR, or one of another line: 1, and no reservation afterwards.
    EXPECT_EQ(a.atom(GETLLAR, line + 128), 4u);
    EXPECT_EQ(a.atom(PUTLLC, line), 1u);
    EXPECT_EQ(a.get()->resv_active, 0u);
    EXPECT_EQ(a.atom(PUTLLC, line), 1u);
    // PUTLLUC on the SPU's own reserved line: stored, 2, and its own event.
    spu_event_status_clear(a.get(), ~0u);
    EXPECT_EQ(a.atom(GETLLAR, line), 4u);
    EXPECT_EQ(a.atom(PUTQLLUC, line), 2u);
    EXPECT_NE(spu_event_status_load(a.get()) & SPU_EVENT_LOST_RESERVATION, 0u);
    // A change undone before the PUTLLC that broke nothing does not fail it (content compare).
    EXPECT_EQ(a.atom(GETLLAR, line), 4u);
    vm_base[line + 3] ^= 1;  // a host write that takes no lock and breaks nothing
    vm_base[line + 3] ^= 1;
    EXPECT_EQ(a.atom(PUTLLC, line), 0u);
    // The reservation-lost poll notices a changed line when event 0x400 is enabled.
    a.wr(1, SPU_EVENT_LOST_RESERVATION);
    spu_event_status_clear(a.get(), ~0u);
    EXPECT_EQ(a.atom(GETLLAR, line), 4u);
    vm_base[line + 5] ^= 0xFF;
    EXPECT_EQ(spu_rchcnt(a.get(), 0), 1u);
    EXPECT_EQ(a.get()->resv_active, 0u);
}

TEST(SpuAtomic, UncommittedNullAndLocalStoreEdges) {
    ASSERT_TRUE(vm_reserve());
    const uint32_t guard = DATA + 0x51000;
    vm_block_mark_no_access(guard);
    ASSERT_TRUE(platform_vm_protect_none(vm_base + guard, 0x1000));
    Spu a;
    std::memset(a.ls.get() + 0x4000, 0x77, 128);
    testing::internal::CaptureStderr();
    EXPECT_EQ(a.atom(GETLLAR, guard), 4u);
    for (uint32_t k = 0; k < 128; ++k) ASSERT_EQ(a.ls[0x4000 + k], 0) << "zero-filled";
    EXPECT_EQ(a.get()->resv_active, 0u);
    EXPECT_EQ(a.atom(PUTLLC, guard), 1u);
    EXPECT_EQ(a.atom(PUTLLUC, guard), 1u);
    // Stores into the null page are refused; a GETLLAR there reads guest memory.
    EXPECT_EQ(a.atom(PUTLLUC, 0x100), 1u);
    EXPECT_EQ(a.atom(GETLLAR, 0x100), 4u);
    EXPECT_EQ(a.get()->resv_active, 1u);
    // Past the top of guest memory.
    EXPECT_EQ(a.atom(GETLLAR, 0xFFFFFFC0u), 4u);
    EXPECT_EQ(a.get()->resv_active, 1u) << "0xFFFFFF80..0xFFFFFFFF is a whole line";
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("uncommitted -- skipped"), std::string::npos);
    // A local-store address in the last line, not 128-aligned: the line at 0x3FF80 is used.
    const uint32_t line = DATA + 0x40000;
    std::memset(vm_base + line, 0x5A, 128);
    EXPECT_EQ(a.atom(GETLLAR, line, 0x3FFF0), 4u);
    EXPECT_EQ(a.ls[0x3FF80], 0x5A);
    EXPECT_EQ(a.ls[SPU_LS_SIZE - 1], 0x5A);
    platform_vm_protect_rw(vm_base + guard, 0x1000);
}

// The store tested the line before GETLLAR marked it, so it takes no lock: it lands while the PUTLLC
// holds the spin lock between its compare and its stores, as an unlocked store can.
std::atomic<uint32_t> g_store_word{0};
std::atomic<int> g_store_state{0};  // 1 the PUTLLC is paused, 2 the store is done

TEST(SpuAtomic, AStoreLandingInsideAPutllcIsNeverLost) {
    ASSERT_TRUE(vm_reserve());
    const uint32_t line = DATA + 0x60000;
    struct Case {
        const char *name;
        uint32_t store_at;  // offset of the racing 8-byte store
        uint32_t spu_at;    // offset the SPU changes
        uint32_t status;
    } cases[] = {
        {"another doubleword", 64, 0, 0},
        {"the doubleword the SPU changes", 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(vm_base + line, 0, 128);
        Spu a;
        g_store_word.store(c.store_at);
        g_store_state.store(0);
        std::thread store([&] {
            while (g_store_state.load() != 1) std::this_thread::yield();
            uint64_t *w = reinterpret_cast<uint64_t *>(vm_base + line + g_store_word.load());
            __atomic_store_n(w, 0xABABABABABABABABull, __ATOMIC_SEQ_CST);
            g_store_state.store(2);
        });
        spu_putllc_test_pause.store([](SpuContext *) {
            g_store_state.store(1);
            while (g_store_state.load() != 2) std::this_thread::yield();
        });
        EXPECT_EQ(a.atom(GETLLAR, line), 4u);
        a.ls[0x4000 + c.spu_at] = 0x01;
        EXPECT_EQ(a.atom(PUTLLC, line), c.status);
        spu_putllc_test_pause.store(nullptr);
        store.join();
        EXPECT_EQ(vm_peek64(line + c.store_at), 0xABABABABABABABABull) << "the racing store survives";
        if (c.status == 0) {
            EXPECT_EQ(vm_base[line + c.spu_at], 0x01);
        }
    }
}

// SPU threads running the atomic image and host threads doing PPU compare-and-swap loops increment
// one 128-aligned counter; the total is exact.
TEST(SpuAtomic, SpuAndPpuIncrementsOfOneCounterAddUp) {
    ASSERT_TRUE(vm_reserve());
    constexpr uint32_t LINE = DATA + 0x70000;
    constexpr uint32_t SPUS = 4, PPUS = 3, N = 3000;
    vm_poke32(LINE, 0);
    std::vector<std::thread> threads;
    for (uint32_t k = 0; k < SPUS; ++k) {
        threads.emplace_back([&] {
            CtxPtr c = spu_test::image_ctx(spu_test_atomic_elf, spu_test_atomic_elf_size, SPU_TEST_ATOMIC);
            c->group_id = 0x1000;
            c->regs[3]._u32[0] = LINE;
            c->regs[4]._u32[0] = 0;
            c->regs[5]._u32[0] = N;
            spu_test::run_lifted(c.get(), spu_test_atomic_entry);
            EXPECT_EQ(c->stop_code, 0x102u);
            spu_resv_release_holder(c.get());
            spu_mfc_engine_release(c.get());
        });
    }
    for (uint32_t k = 0; k < PPUS; ++k) {
        threads.emplace_back([&] {
            PpuContext ppu{};
            ppu.reservation = PPU_NO_RESERVATION;
            ppu_resv_register(&ppu);
            for (uint32_t i = 0; i < N; ++i) {
                for (;;) {
                    const uint32_t v = static_cast<uint32_t>(ppu_load_reserve(&ppu, LINE, 4));  // lwarx
                    if (ppu_stcx32(&ppu, LINE, v + 1)) break;
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(vm_peek32(LINE), (SPUS + PPUS) * N);
}

TEST(SpuAtomic, TheAtomEaSwitchSetsTheWatchLine) {
    setenv("SPU_ATOM_EA", "0x5000F7", 1);
    ASSERT_TRUE(vm_reserve());
    Spu a;
    testing::internal::CaptureStderr();
    a.atom(GETLLAR, DATA + 0x1000);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(spu_atomic_watch_line, 0x500080u);
    EXPECT_EQ(spu_sync_object_line(), 0x500080u);
    spu_atomic_watch_line = 0;
}

}  // namespace
