// cellAdec: the callback protocol around silent PCM, the PCM item, the side doors, and threads
// opening handles at once.
#include "libs/cellAdec/cell_adec.h"

#include "runtime/memory/vm.h"
#include "tests/libs/cellSysutil/fake_guest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t MEM = 0x10050000u;
// The item for handle 0 is expected here, with its attribute block at +0x40 and its PCM at +0x100.
constexpr uint32_t ITEM0 = 0x20040000u;

using Row = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

uint64_t call(Row row, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0,
              uint64_t f = 0) {
    // Every function takes eight registers; the ones a test leaves out are passed as zero.
    return row(a, b, c, d, e, f, 0, 0);
}

class Adec : public ::testing::Test {
protected:
    void SetUp() override {
        // The reservation must come first, since the clearing below writes through vm_base.
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + MEM, 0, 0x10000);
        cellAdec_reset_for_tests();
        fake_guest::install();
    }
    void TearDown() override {
        cellAdec_reset_for_tests();
        // Unhooked so that a later test cannot call into lambdas whose captured locals are gone.
        guest_call_hook = nullptr;
    }
};

TEST_F(Adec, EachAccessUnitIsReportedAsSilentPcmThroughTheCallback) {
    struct Msg {
        uint64_t handle, msg, data, arg;
    };
    std::vector<Msg> seen;
    // Records the four arguments of each call. The second is the message number and the fourth is
    // the word stored after the callback address, here 0xABCD.
    uint32_t cb = fake_guest::add([&](uint64_t h, uint64_t m, uint64_t d, uint64_t a, uint64_t, uint64_t, uint64_t, uint64_t) {
        seen.push_back({h, m, d, a});
        return uint64_t{0};
    });
    vm_poke32(MEM, 11);          // codec type
    vm_poke32(MEM + 8, cb);      // callback record
    vm_poke32(MEM + 12, 0xABCD);
    ASSERT_EQ(call(cellAdecOpen_hle, MEM, 0, MEM + 8, MEM + 16), 0u);
    EXPECT_EQ(vm_peek32(MEM + 16), 0u);
    EXPECT_EQ(call(cellAdecStartSeq_hle, 0), 0u);
    // The access unit: 24 bytes, copied verbatim into the item.
    for (uint32_t i = 0; i < 24; ++i) vm_poke8(MEM + 0x40 + i, static_cast<uint8_t>(0xA0 + i));
    std::memset(vm_base + ITEM0 + 0x100, 0x77, 8192);
    std::memset(vm_base + MEM + 0x1000, 0x77, 8192);
    // Nothing has been decoded yet, so there is no PCM to fetch.
    EXPECT_EQ(call(cellAdecGetPcm_hle, 0, MEM + 0x1000), 0x80610005u);
    ASSERT_EQ(call(cellAdecDecodeAu_hle, 0, MEM + 0x40), 0u);
    // Both messages arrive before the decode call returns, so the list can be read without
    // waiting: first 0 with the unit's address, then 1 for the PCM.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].msg, 0u);
    EXPECT_EQ(seen[0].data, MEM + 0x40);
    EXPECT_EQ(seen[0].arg, 0xABCDu);
    EXPECT_EQ(seen[1].msg, 1u);
    EXPECT_EQ(seen[1].data, 0u);
    // The item, its attribute block and the PCM buffer.
    EXPECT_EQ(vm_peek32(ITEM0), 0u);
    EXPECT_EQ(vm_peek32(ITEM0 + 8), ITEM0 + 0x100);
    EXPECT_EQ(vm_peek32(ITEM0 + 12), 8192u);
    EXPECT_EQ(vm_peek32(ITEM0 + 16), ITEM0 + 0x40);
    EXPECT_EQ(std::memcmp(vm_base + ITEM0 + 24, vm_base + MEM + 0x40, 24), 0);
    EXPECT_EQ(vm_peek32(ITEM0 + 0x40 + 0x14), 8192u);
    for (uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(vm_base[ITEM0 + 0x100 + i], 0) << i;
    // Asking for the item does not use it up: the PCM fetch after it still succeeds. That fetch
    // does, and both calls then answer 0x80610005.
    ASSERT_EQ(call(cellAdecGetPcmItem_hle, 0, MEM + 0x20), 0u);
    EXPECT_EQ(vm_peek32(MEM + 0x20), ITEM0);
    ASSERT_EQ(call(cellAdecGetPcm_hle, 0, MEM + 0x1000), 0u);
    for (uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(vm_base[MEM + 0x1000 + i], 0) << i;
    EXPECT_EQ(call(cellAdecGetPcm_hle, 0, MEM + 0x1000), 0x80610005u);
    EXPECT_EQ(call(cellAdecGetPcmItem_hle, 0, MEM + 0x20), 0x80610005u);
    ASSERT_EQ(call(cellAdecEndSeq_hle, 0), 0u);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].msg, 3u);
    EXPECT_EQ(call(cellAdecClose_hle, 0), 0u);
    EXPECT_EQ(call(cellAdecClose_hle, 0), 0x80610003u);
    // Without a callback record the unit still decodes, and nothing is called.
    ASSERT_EQ(call(cellAdecOpen_hle, MEM, 0, 0, MEM + 16), 0u);
    ASSERT_EQ(call(cellAdecDecodeAu_hle, 0, MEM + 0x40), 0u);
    EXPECT_EQ(seen.size(), 3u);
    // A destination of 0 is accepted when PCM is ready.
    EXPECT_EQ(call(cellAdecGetPcm_hle, 0, 0), 0u);
}

TEST_F(Adec, HandlesAreFourAndBadArgumentsGetTheirCodes) {
    for (uint32_t h = 0; h < 4; ++h) {
        ASSERT_EQ(call(cellAdecOpen_hle, MEM, 0, 0, MEM + 16), 0u);
        EXPECT_EQ(vm_peek32(MEM + 16), h);
    }
    // Handles are given out in order from 0, and a fifth open is refused with its own code.
    EXPECT_EQ(call(cellAdecOpen_hle, MEM, 0, 0, MEM + 16), 0x80610004u);
    // Null, an address with only two bytes left below 4 GiB, and one that would become null if cut
    // to 32 bits.
    for (uint64_t bad : {0ull, 0xFFFFFFFEull, 0x100000000ull}) {
        // All four handles are open here, yet the answer is the argument code and not the "no
        // handle left" code, so addresses must be checked before a slot is looked for.
        EXPECT_EQ(call(cellAdecOpen_hle, bad, 0, 0, MEM + 16), 0x80610003u);
        EXPECT_EQ(call(cellAdecOpen_hle, MEM, 0, 0, bad), 0x80610003u);
        EXPECT_EQ(call(cellAdecQueryAttr_hle, MEM, bad), 0x80610003u);
        EXPECT_EQ(call(cellAdecDecodeAu_hle, 0, bad), 0x80610003u);
        if (bad != 0) {
            EXPECT_EQ(call(cellAdecGetPcmItem_hle, 9, bad), 0x80610003u);
        }
    }
    // The callback record is two words; at this address only the first one fits.
    EXPECT_EQ(call(cellAdecOpen_hle, MEM, 0, 0xFFFFFFFCu, MEM + 16), 0x80610003u);  // callback record
    // A unit must be decoded first, or the fetch below would report missing PCM instead of the bad
    // address.
    ASSERT_EQ(call(cellAdecDecodeAu_hle, 1, MEM + 0x40), 0u);
    EXPECT_EQ(call(cellAdecGetPcm_hle, 1, 0xFFFFF000u), 0x80610003u);  // 8192 bytes do not fit
    // This also shows that the refused fetch above left the item in place.
    EXPECT_EQ(call(cellAdecGetPcmItem_hle, 1, 0), 0u);                 // no address: nothing written
    EXPECT_EQ(call(cellAdecQueryAttr_hle, MEM, MEM + 0x20), 0u);
    EXPECT_EQ(vm_peek32(MEM + 0x20), 0x40000u);
    // Cut to 32 bits, 0x100000000 would name handle 0, which is open, so the handle must be
    // checked at its full width.
    for (uint64_t h : {4ull, 0x100000000ull, ~0ull}) {
        EXPECT_EQ(call(cellAdecClose_hle, h), 0x80610003u);
        EXPECT_EQ(call(cellAdecStartSeq_hle, h), 0x80610003u);
        EXPECT_EQ(call(cellAdecEndSeq_hle, h), 0x80610003u);
        EXPECT_EQ(call(cellAdecDecodeAu_hle, h, MEM + 0x40), 0x80610003u);
        EXPECT_EQ(call(cellAdecGetPcm_hle, h, MEM), 0x80610003u);
    }
}

TEST_F(Adec, TheSideDoorsHandBackZeroedPcm) {
    // The record holds the channel count and then the sample rate. Without a record the handle
    // gets 2 channels at 48000, as the second open shows.
    vm_poke32(MEM, 1);
    vm_poke32(MEM + 4, 44100);
    ASSERT_EQ(call(cellAdecAtrac3pOpen_hle, MEM, MEM + 16), 0u);
    EXPECT_EQ(vm_peek32(MEM + 16), 0u);
    ASSERT_EQ(call(cellAdecAtrac3pOpen_hle, 0, MEM + 16), 0u);
    EXPECT_EQ(vm_peek32(MEM + 16), 1u);
    std::memset(vm_base + MEM + 0x1000, 0x77, 8200);
    // One channel of 2048 16-bit samples needs 4096 bytes: 4095 is too small, and with 4096 the
    // byte just after stays 0x77.
    EXPECT_EQ(call(cellAdecAtrac3pDecode_hle, 0, 0, 0, MEM + 0x1000, 4095, MEM + 0x20), 0x80612103u);
    ASSERT_EQ(call(cellAdecAtrac3pDecode_hle, 0, 0, 0, MEM + 0x1000, 4096, MEM + 0x20), 0u);
    EXPECT_EQ(vm_base[MEM + 0x1000 + 4095], 0);
    EXPECT_EQ(vm_base[MEM + 0x1000 + 4096], 0x77);
    EXPECT_EQ(vm_peek32(MEM + 0x20), 1u);
    EXPECT_EQ(vm_peek32(MEM + 0x24), 44100u);
    EXPECT_EQ(vm_peek32(MEM + 0x28), 2048u);
    EXPECT_EQ(vm_peek32(MEM + 0x2C), 16u);
    ASSERT_EQ(call(cellAdecAtrac3pGetPcmInfo_hle, 1, MEM + 0x20), 0u);
    EXPECT_EQ(vm_peek32(MEM + 0x20), 2u);
    EXPECT_EQ(vm_peek32(MEM + 0x24), 48000u);
    // Channels from a hostile record: the fill would pass the window, so nothing is written.
    vm_poke32(MEM, 0x00100000u);
    ASSERT_EQ(call(cellAdecAtrac3pOpen_hle, MEM, MEM + 16), 0u);
    // 0x100000 channels times 4096 bytes is exactly 2^32, which would wrap to 0 in 32 bits and
    // pass for a size that fits.
    EXPECT_EQ(call(cellAdecAtrac3pDecode_hle, 2, 0, 0, MEM + 0x1000, 0xFFFFFFFFu, 0), 0x80612103u);
    EXPECT_EQ(call(cellAdecAtrac3pReset_hle, 2), 0u);
    EXPECT_EQ(call(cellAdecAtrac3pClose_hle, 2), 0u);
    EXPECT_EQ(call(cellAdecAtrac3pReset_hle, 2), 0x80612103u);
    EXPECT_EQ(call(cellAdecAtrac3pOpen_hle, MEM, 0), 0x80612103u);
    // Handles 0 and 1 are still open and 2 was closed, so six more make eight, and the next open
    // is refused.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(call(cellAdecAtrac3pOpen_hle, 0, MEM + 16), 0u);
    EXPECT_EQ(call(cellAdecAtrac3pOpen_hle, 0, MEM + 16), 0x80612104u);
    // CELP8.
    ASSERT_EQ(call(cellAdecCelp8Open_hle, 0, MEM + 16), 0u);
    std::memset(vm_base + MEM + 0x1000, 0x77, 400);
    ASSERT_EQ(call(cellAdecCelp8Decode_hle, 0, 0, 0, MEM + 0x1000, MEM + 0x20), 0u);
    // 160 samples of two bytes are 320 bytes, so byte 319 is cleared and byte 320 is not touched.
    EXPECT_EQ(vm_base[MEM + 0x1000 + 319], 0);
    EXPECT_EQ(vm_base[MEM + 0x1000 + 320], 0x77);
    EXPECT_EQ(vm_peek32(MEM + 0x20), 160u);
    // Only 256 bytes are left below 4 GiB, fewer than the 320 needed.
    EXPECT_EQ(call(cellAdecCelp8Decode_hle, 0, 0, 0, 0xFFFFFF00u, 0), 0x80612203u);
    EXPECT_EQ(call(cellAdecCelp8Decode_hle, 8, 0, 0, MEM, 0), 0x80612203u);
    EXPECT_EQ(call(cellAdecCelp8Reset_hle, 0), 0u);
    EXPECT_EQ(call(cellAdecCelp8Close_hle, 0), 0u);
    EXPECT_EQ(call(cellAdecCelp8Close_hle, 0), 0x80612203u);
}

TEST_F(Adec, ThreadsOpeningAtOnceGetDistinctHandles) {
    // Repeated so that the opens overlap in different ways; each thread writes its handle to its
    // own word.
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                if (call(cellAdecOpen_hle, MEM, 0, 0, MEM + 0x100 + 4 * t) == 0) ++ok;
            });
        }
        for (std::thread &t : threads) t.join();
        // Four opens fill the table exactly, so a lost slot shows as a failed open and a shared
        // one as a repeated handle.
        ASSERT_EQ(ok.load(), 4);
        std::set<uint32_t> handles;
        for (uint32_t t = 0; t < 4; ++t) handles.insert(vm_peek32(MEM + 0x100 + 4 * t));
        ASSERT_EQ(handles.size(), 4u);
        // Every handle must be closed again, or the next round would find the table full.
        for (uint32_t h = 0; h < 4; ++h) ASSERT_EQ(call(cellAdecClose_hle, h), 0u);
    }
}

}  // namespace
