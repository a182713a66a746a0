// The MFC: transfers by rule (malformed, out of range, the null page, guard pages, the end of local
// store), lists with stall-and-notify, SDCRZ, the repeat guard, and what a PUT does to the rest of the
// system (page generations, reservations of SPUs and PPU threads, the GPU front end's observer).
// Contexts here use a local store of exactly 256 KiB on the heap, so a read or write past its end is
// a sanitizer error.
#include "platform/platform_vm.h"
#include "runtime/ppu/ppu_ops_int.h"
#include "tests/runtime/spu/spu_kernel_util.h"

#include <memory>
#include <string>

namespace {

using namespace spu_kernel;
using spu_test::CtxPtr;

using Spu = spu_kernel::MfcSpu;

struct TransferCase {
    const char *name;
    uint32_t lsa, eah, eal, size, command;
    bool moved;
    const char *message;  // a part of the report, or null
};

TEST(SpuMfc, TransfersFollowTheRules) {
    ASSERT_TRUE(vm_reserve());
    // A guard page: transfers that touch it are refused, the page below it still moves.
    const uint32_t guard = DATA + 0x31000;
    vm_block_mark_no_access(guard);
    ASSERT_TRUE(platform_vm_protect_none(vm_base + guard, 0x1000));
    const TransferCase cases[] = {
        {"16-byte PUT, low bits differ", 0x1004, 0, DATA + 0x108, 16, 0x20, false, "REJECTED malformed"},
        {"7-byte PUT at odd matching bits", 0x1007, 0, DATA + 0x207, 7, 0x20, true, nullptr},
        {"size 0", 0x1000, 0, DATA, 0, 0x20, false, "REJECTED malformed"},
        {"size above 16 KiB", 0x1000, 0, DATA, 16400, 0x40, false, "REJECTED malformed"},
        {"size 20 (not a multiple of 16)", 0x1000, 0, DATA, 20, 0x40, false, "REJECTED malformed"},
        {"PUT into the null page", 0x1000, 0, 0x8000, 16, 0x20, false, "REJECTED malformed"},
        {"SNDSIG into the null page", 0x1000, 0, 0x100, 4, 0xA0, false, "REJECTED malformed"},
        {"GET from the null page", 0x1000, 0, 0x8000, 16, 0x40, true, nullptr},
        {"past the end of local store", 0x3FFF0, 0, DATA, 32, 0x40, false, nullptr},
        {"LSA with high bits", 0xFFF01000, 0, DATA + 0x400, 32, 0x20, true, nullptr},
        {"past 4 GiB", 0x1000, 0, 0xFFFFFFF0u, 32, 0x40, false, "SKIP GET"},
        {"EAH is carried but ignored", 0x1000, 0x77, DATA + 0x500, 64, 0x20, true, nullptr},
        {"onto a guard page", 0x1000, 0, guard + 0x100, 64, 0x20, false, "SKIP PUT"},
        {"the page below a guard page", 0x1000, 0, guard - 0x800, 64, 0x40, true, nullptr},
        {"across into a guard page", 0x1000, 0, guard - 0x20, 64, 0x40, false, "SKIP GET"},
        {"SNDSIG is a PUT", 0x1000, 0, DATA + 0x600, 4, 0xA0, true, nullptr},
        {"BARRIER moves nothing", 0x1000, 0, DATA + 0x700, 16, 0xC0, false, nullptr},
        {"an unknown code with bit 0x20", 0x1000, 0, DATA + 0x800, 16, 0x38, true, nullptr},
    };
    for (const TransferCase &c : cases) {
        SCOPED_TRACE(c.name);
        Spu s;
        for (uint32_t k = 0; k < 64; ++k) s->ls[((c.lsa & SPU_LS_MASK) + k) & SPU_LS_MASK] = static_cast<uint8_t>(0xA0 + k);
        const bool get = (c.command & 0x40) != 0;
        const uint32_t ea = c.eal;
        uint8_t before[64] = {};
        const bool readable = vm_range_accessible(ea, 64);
        if (readable) {
            for (uint32_t k = 0; k < 64; ++k) vm_base[ea + k] = static_cast<uint8_t>(0x10 + k);
            std::memcpy(before, vm_base + ea, 64);
        }
        testing::internal::CaptureStderr();
        s.cmd(c.lsa, c.eah, c.eal, c.size, 3, c.command);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.tags(1u << 3), 1u << 3) << "the tag completes";
        if (c.message != nullptr) {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
        uint32_t n = c.size < 64 ? c.size : 64;
        if ((c.lsa & SPU_LS_MASK) + n > SPU_LS_SIZE) n = SPU_LS_SIZE - (c.lsa & SPU_LS_MASK);
        if (get) {
            const bool same = readable && std::memcmp(s->ls + (c.lsa & SPU_LS_MASK), before, n) == 0;
            EXPECT_EQ(same && n != 0, c.moved);
        } else if (readable) {
            const bool same = std::memcmp(vm_base + ea, s->ls + (c.lsa & SPU_LS_MASK), n) == 0 && n != 0;
            EXPECT_EQ(same, c.moved);
        }
    }
    platform_vm_protect_rw(vm_base + guard, 0x1000);
}

TEST(SpuMfc, ListsStallAndResume) {
    ASSERT_TRUE(vm_reserve());
    Spu s;
    for (uint32_t k = 0; k < 0x100; ++k) s->ls[0x2000 + k] = static_cast<uint8_t>(k);
    // Three elements, the second with stall-and-notify: two move, the tag stays incomplete.
    auto element = [&](uint32_t at, uint32_t w0, uint32_t ea) {
        spu_ls_set_word(s.get(), at, w0);
        spu_ls_set_word(s.get(), at + 4, ea);
    };
    const uint32_t out = DATA + 0x10000;
    std::memset(vm_base + out, 0, 0x200);
    element(0x3000, 32, out);
    element(0x3008, 0x80000000u | 32, out + 0x40);
    element(0x3010, 64, out + 0x80);
    s.cmd(0x2000, 0, 0x3000, 24, 5, 0x24);
    EXPECT_EQ(std::memcmp(vm_base + out, s->ls + 0x2000, 32), 0);
    EXPECT_EQ(std::memcmp(vm_base + out + 0x40, s->ls + 0x2020, 32), 0);
    EXPECT_EQ(vm_peek32(out + 0x80), 0u) << "the third element waits";
    EXPECT_EQ(s.tags(1u << 5), 0u);
    EXPECT_EQ(spu_rchcnt(s.get(), 25), 1u);
    EXPECT_EQ(s.rd(25), 1u << 5);
    EXPECT_EQ(s.rd(25), 0u) << "the stall status reads once";
    EXPECT_EQ(spu_event_status_load(s.get()) & SPU_EVENT_LIST_STALL, SPU_EVENT_LIST_STALL);
    s.wr(26, 5);
    EXPECT_EQ(std::memcmp(vm_base + out + 0x80, s->ls + 0x2040, 64), 0);
    EXPECT_EQ(s.tags(1u << 5), 1u << 5);
    // An acknowledge of a tag that is not parked does nothing but report.
    testing::internal::CaptureStderr();
    s.wr(26, 6);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("StallAck tag=6 but no parked list"), std::string::npos);
    // A stall on the last element parks with nothing left: the acknowledge completes at once.
    element(0x3100, 0x80000000u | 16, out + 0x100);
    s.cmd(0x2000, 0, 0x3100, 8, 7, 0x24);
    EXPECT_EQ(s.tags(1u << 7), 0u);
    s.wr(26, 7);
    EXPECT_EQ(s.tags(1u << 7), 1u << 7);
    // A list at 0x3FFFC is read from 0x3FFF8 on, never past the end of local store.
    element(0x3FFF8, 16, out + 0x180);
    s.cmd(0x2000, 0, 0x3FFFC, 16, 8, 0x24);
    EXPECT_EQ(std::memcmp(vm_base + out + 0x180, s->ls + 0x2000, 16), 0);
    // A failing element drops the rest of the list; the tag completes.
    element(0x3200, 16, 0xFFFFFFF8u);
    element(0x3208, 16, out + 0x1C0);
    vm_poke32(out + 0x1C0, 0xDEAD);
    s.cmd(0x2000, 0, 0x3200, 16, 9, 0x24);
    EXPECT_EQ(vm_peek32(out + 0x1C0), 0xDEADu);
    EXPECT_EQ(s.tags(1u << 9), 1u << 9);
}

TEST(SpuMfc, SdcrzZeroesWholeLinesOrNothing) {
    ASSERT_TRUE(vm_reserve());
    Spu a, b;
    const uint32_t at = DATA + 0x20000;
    std::memset(vm_base + at, 0xEE, 0x400);
    // b holds a reservation on the second line: SDCRZ by a breaks it.
    b.cmd(0x4000, 0, at + 128, 0, 0, 0xD0);
    a.cmd(0, 0, at, 256, 2, 0x89);
    EXPECT_EQ(a.tags(1u << 2), 1u << 2);
    for (uint32_t k = 0; k < 256; ++k) ASSERT_EQ(vm_base[at + k], 0);
    EXPECT_EQ(vm_base[at + 256], 0xEE);
    EXPECT_NE(spu_event_status_load(b.get()) & SPU_EVENT_LOST_RESERVATION, 0u);
    const struct {
        uint32_t eah, eal, size;
    } refused[] = {{0, at + 0x40, 128}, {0, at, 200}, {1, at, 128}, {0, 0xFFFFFF80u, 256}, {0, at, 0}};
    for (const auto &r : refused) {
        testing::internal::CaptureStderr();
        a.cmd(0, r.eah, r.eal, r.size, 3, 0x89);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("[mfc] REJECTED SDCRZ range"), std::string::npos);
        EXPECT_EQ(a.tags(1u << 3), 0u) << "a refused SDCRZ leaves its tag incomplete";
        a.cmd(0, 0, at, 128, 3, 0xC0);  // a barrier completes it again
    }
    EXPECT_EQ(vm_base[at + 0x300], 0xEE);
}

TEST(SpuMfc, APutBreaksOtherReservationsMarksPagesAndTellsTheObserver) {
    ASSERT_TRUE(vm_reserve());
    Spu writer, holder;
    const uint32_t line = DATA + 0x30000;
    std::memset(vm_base + line, 0, 256);
    holder.cmd(0x4000, 0, line, 0, 0, 0xD0);
    writer.cmd(0x4000, 0, line + 128, 0, 0, 0xD0);  // the writer's own reservation, another line
    static uint32_t seen_ea, seen_size;
    SpuPutHook old = spu_put_hook.exchange([](uint32_t ea, uint32_t size) {
        seen_ea = ea;
        seen_size = size;
    });
    const uint64_t snap = vm_gen_snapshot();
    // A PPU thread reserved a word of the line (its stwcx. compares the value it loaded).
    PpuContext ppu{};
    ppu.larx_size = 4;
    ppu.larx_addr = line + 8;
    ppu.larx_value = vm_peek32(line + 8);
    for (uint32_t k = 0; k < 16; ++k) writer->ls[0x1000 + k] = 0x55;
    writer.cmd(0x1000, 0, line, 16, 1, 0x20);
    EXPECT_EQ(seen_ea, line);
    EXPECT_EQ(seen_size, 16u);
    EXPECT_GT(vm_page_gen[line >> 12].load(), snap);
    EXPECT_NE(spu_event_status_load(holder.get()) & SPU_EVENT_LOST_RESERVATION, 0u);
    EXPECT_EQ(holder->resv_active, 0u);
    EXPECT_EQ(writer->resv_active, 1u) << "a PUT keeps the issuing SPU's own reservation";
    EXPECT_FALSE(ppu_stcx32(&ppu, line + 8, 0x1234)) << "the SPU changed the reserved word";
    holder.cmd(0x4000, 0, line, 0, 0, 0xB4);
    EXPECT_EQ(holder.rd(27), 1u);
    spu_put_hook.store(old);
}

TEST(SpuMfc, TheRepeatGuardSlowsThenHaltsIdenticalTransfers) {
    setenv("SPU_DMA_REPEAT_LIMIT", "4", 1);
    setenv("SPU_DMA_REPEAT_SECS", "0", 1);
    ASSERT_TRUE(vm_reserve());
    Spu s;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 8; ++i) s.cmd(0x1000, 0, DATA, 16, 1, 0x40);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("4 identical transfers to ea=0x00500000 -- halting the SPU"), std::string::npos) << log;
    EXPECT_EQ(s.tags(2), 2u) << "without a run to leave the command still completes";
}

TEST(SpuMfc, DiagnosticSwitchesReportTheTransfersTheyWatch) {
    setenv("SPU_MFC_TRACE", "1", 1);
    setenv("SPU_STACKEA_WATCH", "1", 1);
    setenv("SPU_OVL_DIAG", "1", 1);
    setenv("SPU_ROWCOV", "500800", 1);
    ASSERT_TRUE(vm_reserve());
    Spu s;
    vm_poke32(DATA + 0x100, 0x470A1234u);
    testing::internal::CaptureStderr();
    s.cmd(0x1000, 0, 0x01000100u, 16, 1, 0x20);
    s.cmd(0x2000, 0, DATA + 0x100, 16, 1, 0x40);
    s->image = 6;
    s.cmd(0x20000, 0, 0x00900000u, 512, 1, 0x40);
    s->image = 0;
    // Alternating transfers, so the repeat guard never slows them.
    for (uint32_t i = 0; i < 4096; ++i) s.cmd(0x1000 + 16 * (i & 1), 0, DATA + 0x800 + 16 * (i & 1), 16, 1, 0x20);
    const std::string log = testing::internal::GetCapturedStderr();
    for (const char *want :
         {"[ring-PUT] img=0 pc=0x00000 lsa=0x01000 ea=0x01000100 size=0x10\n",
          "[stackea] GET payload img=0 pc=0x00000 ea=0x00500100 size=0x10 word 0x470A1234 at +0x0\n",
          "[ovl-load] pc=0x00000 lsa=0x20000 ea=0x00900000 size=0x200\n",
          "[rowcov] row 0x00500800 writes per 64-byte block: 4096 0 0"})
        EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
}

}  // namespace
