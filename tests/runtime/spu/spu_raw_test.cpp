// Raw SPUs through the guest store and load paths and their system calls: create and its limits, a
// program loaded by proxy GETs and started by RunCntl, mailboxes, signals and the mailbox status,
// the stop status and interrupt status, interrupt tags and a handler thread's waits, destroy of a
// running SPU, windows of raw SPUs never created, and proxy transfers that leave guest memory.
#include "runtime/hle/hle.h"
#include "tests/runtime/spu/spu_kernel_util.h"

#include <atomic>
#include <string>
#include <thread>

namespace {

using namespace spu_kernel;

constexpr uint32_t W0 = 0xE0000000u;  // raw SPU 0's window
constexpr uint32_t MFC_LSA = 0x43004, MFC_EAH = 0x43008, MFC_EAL = 0x4300C, MFC_SIZE_TAG = 0x43010,
                   MFC_CMD = 0x43014, MFC_QSTATUS = 0x43104, PRXY_QUERY_MASK = 0x4321C, PRXY_TAG_STATUS = 0x4322C,
                   OUT_MBOX = 0x44004, IN_MBOX = 0x4400C, MBOX_STAT = 0x44014, RUN_CNTL = 0x4401C,
                   STATUS = 0x44024, NPC = 0x44034, SIG1 = 0x5400C, SIG2 = 0x5C00C;

uint32_t rd(uint32_t w, uint32_t off) {
    return vm_read32(w + off);
}
void wr(uint32_t w, uint32_t off, uint32_t v) {
    vm_write32(w + off, v);
}

uint32_t create() {
    EXPECT_EQ(sc(160, REC), 0u);
    return vm_peek32(REC);
}

// The raw image's code block into the window by proxy GETs of the ELF in guest memory, in two parts
// that form one proxy-loaded range.
void proxy_load(uint32_t w) {
    std::memcpy(vm_base + ELFS, spu_test_raw_elf, spu_test_raw_elf_size);
    const uint32_t src = ELFS + spu_test_raw_text_offset, size = spu_test_raw_text_size;
    const uint32_t half = (size / 2) & ~15u;
    wr(w, MFC_LSA, spu_test_raw_text_ls);
    wr(w, MFC_EAH, 0);
    wr(w, MFC_EAL, src);
    wr(w, MFC_SIZE_TAG, half << 16);
    wr(w, MFC_CMD, 0x40);
    EXPECT_EQ(rd(w, MFC_CMD), 0u);
    wr(w, MFC_LSA, spu_test_raw_text_ls + half);
    wr(w, MFC_EAL, src + half);
    wr(w, MFC_SIZE_TAG, (size - half) << 16);
    wr(w, MFC_CMD, 0x40);
}

uint32_t out_word(uint32_t w) {
    EXPECT_TRUE(eventually([&] { return (rd(w, MBOX_STAT) & 0xFF) != 0; }));
    return rd(w, OUT_MBOX);
}

TEST(SpuRaw, ProxyLoadedProgramMailboxesSignalsAndStop) {
    boot();
    const uint32_t n = create();
    EXPECT_EQ(n, 0u);
    // Before the first start the registers are memory; Mbox_Stat was set by the create.
    EXPECT_EQ(rd(W0, MBOX_STAT), 0x100u);
    EXPECT_EQ(rd(W0, MFC_QSTATUS), 0x80000010u);
    wr(W0, PRXY_QUERY_MASK, 0x55);
    EXPECT_EQ(rd(W0, PRXY_TAG_STATUS), 0x55u);
    proxy_load(W0);
    wr(W0, NPC, spu_test_raw_entry);
    testing::internal::CaptureStderr();
    wr(W0, RUN_CNTL, 1);
    EXPECT_TRUE(eventually([&] { return (rd(W0, STATUS) & 0xFF) == SPU_STATUS_WAITING; }));
    EXPECT_EQ(rd(W0, MBOX_STAT), 0x400u) << "four free inbound entries, nothing outbound";
    wr(W0, IN_MBOX, 41);
    EXPECT_EQ(out_word(W0), 42u);
    // An empty outbound mailbox reads its last word again.
    EXPECT_EQ(rd(W0, OUT_MBOX), 42u);
    wr(W0, SIG1, 100);
    wr(W0, SIG2, 23);
    EXPECT_EQ(out_word(W0), 123u);
    EXPECT_TRUE(eventually([&] { return rd(W0, STATUS) == 0x00030002u; }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("-> lifted entry registered"), std::string::npos) << log;
    // The interrupt mailbox word and the stop raised interrupt status bits 1 and 2.
    EXPECT_EQ(sc(151, 0, 2, 0xFF), 0u);
    EXPECT_EQ(sc(154, 0, 2, REC + 8), 0u);
    EXPECT_EQ(vm_peek64(REC + 8), 0x3u);
    EXPECT_EQ(sc(163, 0, REC + 16), 0u);
    EXPECT_EQ(vm_peek32(REC + 16), 0xA0000042u);
    EXPECT_EQ(sc(153, 0, 2, 1), 0u);
    EXPECT_EQ(sc(154, 0, 2, REC + 8), 0u);
    EXPECT_EQ(vm_peek64(REC + 8), 0x2u);
    EXPECT_EQ(sc(152, 0, 2, REC + 24), 0u);
    EXPECT_EQ(vm_peek64(REC + 24), 0xFFu);
    // A second start runs the program again (the proxy-loaded image stays the pending one).
    wr(W0, RUN_CNTL, 1);
    wr(W0, IN_MBOX, 7);
    EXPECT_EQ(out_word(W0), 8u);
    wr(W0, SIG1, 1);
    wr(W0, SIG2, 1);
    EXPECT_EQ(out_word(W0), 2u);
    EXPECT_TRUE(eventually([&] { return rd(W0, STATUS) == 0x00030002u; }));
}

TEST(SpuRaw, CreateLimitsTagsAndUncreatedWindows) {
    boot();
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(create(), i);
    EXPECT_EQ(sc(160, REC), static_cast<uint64_t>(CELL_ENOMEM)) << "zero-extended";
    EXPECT_EQ(sc(161, 5), 0u);
    EXPECT_EQ(create(), 5u) << "a destroyed record is free again";
    EXPECT_EQ(sc(150, 2, 2, 0, REC + 4), 0u);
    EXPECT_EQ(vm_peek32(REC + 4), 0x52000202u);
    EXPECT_EQ(sc(150, 6, 2, 0, REC + 4), static_cast<uint64_t>(CELL_EINVAL));
    EXPECT_EQ(sc(163, 6, REC), static_cast<uint64_t>(CELL_EINVAL));
    EXPECT_EQ(sc(163, 1, REC), static_cast<uint64_t>(CELL_EINVAL)) << "never started";
    EXPECT_EQ(sc(160, 0xFFFFFFFE), static_cast<uint64_t>(CELL_EFAULT));
    // A window whose raw SPU was destroyed is plain memory again.
    EXPECT_EQ(sc(161, 4), 0u);
    const uint32_t w4 = W0 + 4 * 0x100000;
    wr(w4, IN_MBOX, 0x1234);
    EXPECT_EQ(rd(w4, IN_MBOX), 0x1234u);
    wr(w4, RUN_CNTL, 1);
    EXPECT_EQ(rd(w4, RUN_CNTL), 1u);
    EXPECT_EQ(rd(w4, MFC_QSTATUS), 0u) << "not served";
    // A start without a lifted image is refused with the message.
    const uint32_t w3 = W0 + 3 * 0x100000;
    testing::internal::CaptureStderr();
    wr(w3, RUN_CNTL, 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "no lifted image is registered -- the SPU cannot run. Lift the image and register it (see "
                  "src/spu_images).\n"),
              std::string::npos);
    // Proxy transfers that leave guest memory move nothing and never fault.
    for (uint32_t ea : {0xFFFFFF00u, 0xFFFFFFF8u}) {
        wr(w3, MFC_LSA, 0x3FF80);
        wr(w3, MFC_EAL, ea);
        wr(w3, MFC_SIZE_TAG, 0x100u << 16);
        wr(w3, MFC_CMD, 0x40);
        wr(w3, MFC_CMD, 0x20);
    }
    // A proxy GET of 0x100 bytes at 0x3FF80 copies only 0x80.
    std::memset(vm_base + DATA, 0x6B, 0x100);
    std::memset(vm_base + w3 + 0x3FF00, 0, 0x100);
    wr(w3, MFC_EAL, DATA);
    wr(w3, MFC_CMD, 0x40);
    EXPECT_EQ(vm_base[w3 + 0x3FF80], 0x6B);
    EXPECT_EQ(vm_base[w3 + 0x3FFFF], 0x6B);
    EXPECT_EQ(vm_peek32(w3 + 0x40000), 0u) << "the register area after the local store is untouched";
}

TEST(SpuRaw, AHandlerThreadWaitsForItsInterruptsUntilReleased) {
    boot();
    create();
    EXPECT_EQ(sc(150, 0, 2, 0, REC + 4), 0u);
    const uint32_t tag = vm_peek32(REC + 4);
    EXPECT_EQ(sc(84, REC + 16, tag, 77), 0u);
    EXPECT_EQ(vm_peek64(REC + 16), tag);
    EXPECT_EQ(intr_thread_is_bound(77), 1);
    EXPECT_EQ(intr_thread_is_bound(78), 0);
    EXPECT_EQ(intr_wait_tag(78), 0) << "bound to no slot";
    std::atomic<int> delivered{0};
    std::thread handler([&] {
        while (intr_wait_tag(77) != 0) {
            delivered.fetch_add(1);
            sc(153, 0, 2, 0xFFFFFFFF);  // the handler clears what it served
        }
    });
    EXPECT_EQ(sc(151, 0, 2, 0x1), 0u);
    proxy_load(W0);
    wr(W0, NPC, spu_test_raw_entry);
    wr(W0, RUN_CNTL, 1);
    wr(W0, IN_MBOX, 1);
    EXPECT_EQ(out_word(W0), 2u);
    wr(W0, SIG1, 1);
    wr(W0, SIG2, 1);
    EXPECT_EQ(out_word(W0), 2u);
    EXPECT_TRUE(eventually([&] { return delivered.load() >= 1; })) << "the interrupt mailbox word";
    // Releasing the slot ends the handler's wait.
    EXPECT_EQ(sc(89, tag, REC + 24), 0u);
    handler.join();
    EXPECT_EQ(intr_thread_is_bound(77), 0);
    // Eight slots, then EAGAIN.
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(sc(84, 0, 0x52000000u + k, 100 + k), 0u);
    EXPECT_EQ(sc(84, 0, 0x520000FFu, 200), static_cast<uint64_t>(CELL_EAGAIN));
    EXPECT_EQ(sc(84, 0, 0x52000003u, 300), 0u) << "an established tag takes the new thread";
    EXPECT_EQ(intr_thread_is_bound(300), 1);
}

TEST(SpuRaw, DestroyStopsARunningSpuAndImageLoadChecksItsSegments) {
    boot();
    create();
    proxy_load(W0);
    wr(W0, NPC, spu_test_raw_entry);
    wr(W0, RUN_CNTL, 1);
    EXPECT_TRUE(eventually([&] { return (rd(W0, STATUS) & 0xFF) == SPU_STATUS_WAITING; }));
    EXPECT_EQ(sc(161, 0), 0u);
    // The SPU's thread ends (its last status lands in the window's memory); a new raw SPU in the same
    // window starts afresh.
    EXPECT_TRUE(eventually([&] { return (rd(W0, STATUS) & 0xFF) == SPU_STATUS_STOPPED; }));
    EXPECT_EQ(create(), 0u);
    EXPECT_TRUE(eventually([&] {
        wr(W0, RUN_CNTL, 1);
        return (rd(W0, STATUS) & 0xFF) == SPU_STATUS_WAITING;
    }));
    wr(W0, IN_MBOX, 9);
    EXPECT_EQ(out_word(W0), 10u);
    // sys_raw_spu_image_load: a segment whose source leaves guest memory is skipped.
    const uint32_t img = IMAGES, table = IMAGES + 0x100;
    vm_poke32(img + 4, 0x1100);
    vm_poke32(img + 8, table);
    vm_poke32(img + 12, 2);
    const uint32_t rows[2][6] = {{1, 0x2000, 0x100, 0, 0xFFFFFF80u, 0xFFFFFF80u}, {1, 0x3000, 0x10, 0, DATA, DATA}};
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 6; ++k) vm_poke32(table + 24 * r + 4 * k, rows[r][k]);
    std::memset(vm_base + DATA, 0x3C, 0x10);
    PpuContext c{};
    c.gpr[3] = 1;
    c.gpr[4] = img;
    const uint32_t nid = nid_from_name("sys_raw_spu_image_load");
    HleOverrideHandler load = nullptr;
    for (uint32_t i = 0; i < ppu_hle_override_count(); ++i)
        if (ppu_hle_override_rows()[i].nid == nid) load = ppu_hle_override_rows()[i].handler;
    ASSERT_NE(load, nullptr);
    testing::internal::CaptureStderr();
    load(&c);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("leaves guest memory -- skipped"), std::string::npos);
    EXPECT_EQ(c.gpr[3], 0u);
    EXPECT_EQ(vm_base[W0 + 0x100000 + 0x3000], 0x3C);
    EXPECT_EQ(vm_peek32(W0 + 0x100000 + NPC), 0x1100u);
    c.gpr[3] = 6;
    load(&c);
    EXPECT_EQ(c.gpr[3], static_cast<uint64_t>(CELL_EINVAL));
}

}  // namespace
