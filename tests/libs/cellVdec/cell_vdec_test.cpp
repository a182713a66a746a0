// cellVdec without a back-end (blank pictures that carry their AU), its output ranges checked whole
// before a byte is written, the DivX entry points, and the back-end mode on a fake back-end: the
// ring of pictures, its messages, a callback that closes its decoder, AUs outside guest memory.
#include "libs/cellVdec/cell_vdec.h"
#include "runtime/memory/vm.h"
#include "tests/libs/cellSysutil/fake_guest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t REC = 0x00300000;  // argument records
constexpr uint32_t PIC = 0x00400000;  // picture output
constexpr uint32_t AUB = 0x00600000;  // AU bytes

void be32(uint32_t a, uint32_t v) {
    for (int k = 0; k < 4; ++k) vm_base[a + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}
void be64(uint32_t a, uint64_t v) {
    be32(a, static_cast<uint32_t>(v >> 32));
    be32(a + 4, static_cast<uint32_t>(v));
}
uint32_t rd32(uint32_t a) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 8 | vm_base[a + k];
    return v;
}
uint64_t rd64(uint32_t a) {
    return static_cast<uint64_t>(rd32(a)) << 32 | rd32(a + 4);
}

using Handler = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t call(Handler fn, uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0, uint64_t r7 = 0,
              uint64_t r8 = 0) {
    return fn(r3, r4, r5, r6, r7, r8, 0, 0);
}

struct Messages {
    std::vector<uint64_t> got;
    uint32_t close_on = 0xFFFFFFFF;  // message that makes the callback close the decoder
};

// Opens a decoder of codec 0 whose callback records every message; the handle.
uint32_t open_decoder(Messages *m) {
    uint32_t cb = fake_guest::add([m](uint64_t handle, uint64_t msg, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t, uint64_t) {
        m->got.push_back(msg);
        if (msg == m->close_on) {
            EXPECT_EQ(call(cellVdecClose_hle, handle), 0u);
        }
        return 0;
    });
    be32(REC, 0);           // codec type
    be32(REC + 0x10, cb);   // callback record: function, argument
    be32(REC + 0x14, 0);
    EXPECT_EQ(call(cellVdecOpen_hle, REC, 0, REC + 0x10, REC + 0x20), 0u);
    return rd32(REC + 0x20);
}

void au_info(uint32_t addr, uint32_t size, uint64_t pts, uint64_t user) {
    be32(REC + 0x40, addr);
    be32(REC + 0x44, size);
    be64(REC + 0x48, pts);
    be64(REC + 0x50, pts);
    be64(REC + 0x58, user);
}

void picture_format(uint32_t type, uint32_t matrix, uint8_t alpha) {
    be32(REC + 0x80, type);
    be32(REC + 0x84, matrix);
    vm_base[REC + 0x88] = alpha;
}

class Vdec : public ::testing::Test {
protected:
    void SetUp() override {
        fake_guest::reserve_and_clear(REC, 0x1000);
        fake_guest::install();
        cellVdec_set_backend_ops(nullptr);
    }
    void TearDown() override {
        guest_call_hook = nullptr;
        cellVdec_set_backend_ops(nullptr);
    }
};

TEST_F(Vdec, WithoutBackEndEachAuIsOneBlankPictureThatCarriesIt) {
    Messages m;
    uint32_t h = open_decoder(&m);
    ASSERT_EQ(call(cellVdecStartSeq_hle, h), 0u);
    au_info(AUB, 1234, 9000, 0xABCD);
    ASSERT_EQ(call(cellVdecDecodeAu_hle, h, 0, REC + 0x40), 0u);
    EXPECT_EQ(m.got, (std::vector<uint64_t>{VDEC_MSG_AU_DONE, VDEC_MSG_PICTURE_OUT}));
    ASSERT_EQ(call(cellVdecGetPicItem_hle, h, REC + 0x30), 0u);
    uint32_t item = rd32(REC + 0x30);
    EXPECT_EQ(rd32(item + 4), AUB);
    EXPECT_EQ(rd32(item + 8), 1234u);
    EXPECT_EQ(rd64(item + 0x10), 9000u);
    EXPECT_EQ(rd64(item + 0x30), 0xABCDu);
    // Formats 0 and 1 (ARGB, RGBA with the requested alpha), 3 (planar black).
    picture_format(1, 0, 0x80);
    std::memset(vm_base + PIC, 0xEE, 1280 * 720 * 4 + 16);
    ASSERT_EQ(call(cellVdecGetPicture_hle, h, REC + 0x80, PIC), 0u);
    EXPECT_EQ(vm_base[PIC], 0);
    EXPECT_EQ(vm_base[PIC + 3], 0x80);
    EXPECT_EQ(vm_base[PIC + 1280 * 720 * 4 - 1], 0x80);
    EXPECT_EQ(vm_base[PIC + 1280 * 720 * 4], 0xEE) << "nothing past the picture";
    EXPECT_EQ(call(cellVdecGetPicture_hle, h, REC + 0x80, PIC), CELL_VDEC_ERROR_EMPTY);
    ASSERT_EQ(call(cellVdecDecodeAu_hle, h, 0, REC + 0x40), 0u);
    picture_format(3, 0, 0);
    ASSERT_EQ(call(cellVdecGetPicture_hle, h, REC + 0x80, PIC), 0u);
    EXPECT_EQ(vm_base[PIC], 16);
    EXPECT_EQ(vm_base[PIC + 1280 * 720], 128);
    ASSERT_EQ(call(cellVdecEndSeq_hle, h), 0u);
    EXPECT_EQ(m.got.back(), VDEC_MSG_SEQUENCE_DONE);
    EXPECT_EQ(call(cellVdecClose_hle, h), 0u);
    EXPECT_EQ(call(cellVdecClose_hle, h), CELL_VDEC_ERROR_ARG);
}

TEST_F(Vdec, APictureThatDoesNotFitIsRefusedAndKept) {
    Messages m;
    uint32_t h = open_decoder(&m);
    au_info(AUB, 16, 0, 0);
    ASSERT_EQ(call(cellVdecDecodeAu_hle, h, 0, REC + 0x40), 0u);
    picture_format(0, 0, 0xFF);
    // 720 rows of 5120 bytes from 0xFFF00000 leave guest memory; so does an address near the top.
    for (uint64_t out : {0xFFF00000ull, 0xFFFFFFF0ull, 0x1FFFFFFFFull})
        EXPECT_EQ(call(cellVdecGetPicture_hle, h, REC + 0x80, out), CELL_VDEC_ERROR_ARG) << out;
    EXPECT_EQ(call(cellVdecGetPicture_hle, h, 0xFFFFFFFCu, PIC), CELL_VDEC_ERROR_ARG) << "format record straddles";
    // The picture is still there.
    EXPECT_EQ(call(cellVdecGetPicture_hle, h, REC + 0x80, PIC), 0u);
    EXPECT_EQ(call(cellVdecDecodeAu_hle, h, 0, 0xFFFFFFF0u), CELL_VDEC_ERROR_ARG);
    EXPECT_EQ(call(cellVdecDecodeAu_hle, h + 7, 0, REC + 0x40), CELL_VDEC_ERROR_ARG);
    EXPECT_EQ(call(cellVdecGetPicItem_hle, h, 0xFFFFFFFEu), CELL_VDEC_ERROR_ARG);
    EXPECT_EQ(call(cellVdecClose_hle, h), 0u);
}

TEST_F(Vdec, DivxDecodeChecksBothRangesFirst) {
    be32(REC + 0x100, 0);
    be32(REC + 0x104, 640);
    be32(REC + 0x108, 480);
    ASSERT_EQ(call(cellVdecDivxOpen_hle, REC + 0x100, REC + 0x110), 0u);
    uint32_t h = rd32(REC + 0x110);
    std::memset(vm_base + PIC, 0xEE, 64);
    be32(REC + 0x200, 0xEEEEEEEEu);
    // Zeroing past the window, or an info record straddling it: nothing is written.
    EXPECT_EQ(call(cellVdecDivxDecode_hle, h, 0, 0, 0xFFFFFF00u, 0x200, REC + 0x200), CELL_VDEC_DIVX_ERROR_ARG);
    EXPECT_EQ(call(cellVdecDivxDecode_hle, h, 0, 0, PIC, 64, 0xFFFFFFF0u), CELL_VDEC_DIVX_ERROR_ARG);
    EXPECT_EQ(vm_base[PIC], 0xEE);
    EXPECT_EQ(rd32(REC + 0x200), 0xEEEEEEEEu);
    ASSERT_EQ(call(cellVdecDivxDecode_hle, h, 0, 0, PIC, 64, REC + 0x200), 0u);
    EXPECT_EQ(vm_base[PIC + 63], 0);
    EXPECT_EQ(rd32(REC + 0x200), 640u);
    EXPECT_EQ(rd32(REC + 0x204), 480u);
    EXPECT_EQ(call(cellVdecDivxDecode_hle, h + 9, 0, 0, PIC, 64, 0), CELL_VDEC_DIVX_ERROR_ARG);
    EXPECT_EQ(call(cellVdecDivxClose_hle, h), 0u);
    EXPECT_EQ(call(cellVdecDivxReset_hle, h), CELL_VDEC_DIVX_ERROR_ARG);
}

// ---- Back-end mode ----------------------------------------------------------------------------------

// A fake back-end: every AU of n bytes yields its first byte's count of 4x2 pictures whose Y plane is
// the AU's first byte (U = 100, V = 200); flush yields one more.
struct FakeBackend {
    int decodes = 0, resets = 0, flushes = 0;
    bool destroyed = false;
};
FakeBackend *g_last = nullptr;

void emit(FakeBackend *, uint8_t y, uint32_t index, VdecPictureFn pic, void *slot) {
    VdecBackendPicture p{};
    p.width = 4;
    p.height = 2;
    p.buffer = static_cast<uint8_t *>(std::malloc(4 * 2 + 2 * 2));
    std::memset(p.buffer, y, 8);
    std::memset(p.buffer + 8, 100, 2);
    std::memset(p.buffer + 10, 200, 2);
    p.au_index = index;
    p.duration = 3003;
    pic(slot, &p);
}

const VdecBackendOps kFakeOps = {
    [](uint32_t) -> void * { return g_last = new FakeBackend(); },
    [](void *b, const uint8_t *au, uint32_t, uint32_t index, VdecPictureFn pic, void *slot) {
        auto *f = static_cast<FakeBackend *>(b);
        f->decodes++;
        for (int k = 0; k < au[0]; ++k) emit(f, au[1], index, pic, slot);
        return 0;
    },
    [](void *b) { static_cast<FakeBackend *>(b)->resets++; },
    [](void *b, VdecPictureFn pic, void *slot) {
        auto *f = static_cast<FakeBackend *>(b);
        f->flushes++;
        emit(f, 50, 0, pic, slot);
    },
    [](void *b) { delete static_cast<FakeBackend *>(b); g_last = nullptr; },
};

TEST_F(Vdec, BackEndPicturesQueueInTheRingAndConvertWhenTaken) {
    cellVdec_set_backend_ops(&kFakeOps);
    Messages m;
    uint32_t h = open_decoder(&m);
    ASSERT_NE(g_last, nullptr);
    ASSERT_EQ(call(cellVdecStartSeq_hle, h), 0u);
    EXPECT_EQ(g_last->resets, 1);
    vm_base[AUB] = 2;     // two pictures
    vm_base[AUB + 1] = 235;
    au_info(AUB, 2, 0, 0x55);
    ASSERT_EQ(call(cellVdecDecodeAu_hle, h, 0, REC + 0x40), 0u);
    EXPECT_EQ(m.got, (std::vector<uint64_t>{VDEC_MSG_AU_DONE, VDEC_MSG_PICTURE_OUT, VDEC_MSG_PICTURE_OUT}));
    // Pictures without a time count on from the last one.
    ASSERT_EQ(call(cellVdecGetPicItem_hle, h, REC + 0x30), 0u);
    uint32_t item = rd32(REC + 0x30);
    EXPECT_EQ(rd64(item + 0x30), 0x55u);
    EXPECT_EQ(vm_base[item + 0x80] << 8 | vm_base[item + 0x81], 4);
    // Format 3: the planes as the back-end made them.
    picture_format(3, 0, 0);
    ASSERT_EQ(call(cellVdecGetPicture_hle, h, REC + 0x80, PIC), 0u);
    EXPECT_EQ(vm_base[PIC], 235);
    EXPECT_EQ(vm_base[PIC + 8], 100);
    EXPECT_EQ(vm_base[PIC + 10], 200);
    // Format 1 (RGBA), BT.601: Y 235, U 100, V 200 by the integer formulas.
    picture_format(1, 0, 0x7F);
    ASSERT_EQ(call(cellVdecGetPicture_hle, h, REC + 0x80, PIC), 0u);
    auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    int y1 = 76309 * 235, u = 100 - 128, v = 200 - 128;
    EXPECT_EQ(vm_base[PIC], clamp((y1 + 104597 * v - 1188176) >> 16));
    EXPECT_EQ(vm_base[PIC + 1], clamp((y1 - 53279 * v - 25675 * u - 1188176) >> 16));
    EXPECT_EQ(vm_base[PIC + 2], clamp((y1 + 132201 * u - 1188176) >> 16));
    EXPECT_EQ(vm_base[PIC + 3], 0x7F);
    EXPECT_EQ(call(cellVdecGetPicture_hle, h, REC + 0x80, PIC), CELL_VDEC_ERROR_EMPTY);
    // More than the ring holds: the oldest go, the ring keeps 32.
    vm_base[AUB] = 40;
    ASSERT_EQ(call(cellVdecDecodeAu_hle, h, 0, REC + 0x40), 0u);
    int taken = 0;
    while (call(cellVdecGetPicture_hle, h, REC + 0x80, 0) == 0) ++taken;
    EXPECT_EQ(taken, static_cast<int>(VDEC_RING_SIZE));
    // An AU outside guest memory never reaches the back-end.
    int decodes = g_last->decodes;
    au_info(0xFFFFFFF0u, 0x100, 0, 0);
    EXPECT_EQ(call(cellVdecDecodeAu_hle, h, 0, REC + 0x40), CELL_VDEC_ERROR_ARG);
    EXPECT_EQ(g_last->decodes, decodes);
    // The end of the sequence flushes one more picture.
    m.got.clear();
    ASSERT_EQ(call(cellVdecEndSeq_hle, h), 0u);
    EXPECT_EQ(m.got, (std::vector<uint64_t>{VDEC_MSG_PICTURE_OUT, VDEC_MSG_SEQUENCE_DONE}));
    EXPECT_EQ(call(cellVdecClose_hle, h), 0u);
    EXPECT_EQ(g_last, nullptr) << "closing destroys the back-end and frees its pictures";
}

TEST_F(Vdec, ACallbackThatClosesItsDecoderEndsTheMessages) {
    cellVdec_set_backend_ops(&kFakeOps);
    Messages m;
    m.close_on = VDEC_MSG_PICTURE_OUT;
    uint32_t h = open_decoder(&m);
    vm_base[AUB] = 5;
    au_info(AUB, 2, 0, 0);
    ASSERT_EQ(call(cellVdecDecodeAu_hle, h, 0, REC + 0x40), 0u);
    EXPECT_EQ(m.got, (std::vector<uint64_t>{VDEC_MSG_AU_DONE, VDEC_MSG_PICTURE_OUT}));
    EXPECT_EQ(call(cellVdecGetPicture_hle, h, REC + 0x80, 0), CELL_VDEC_ERROR_ARG);
    // Without back-end too.
    cellVdec_set_backend_ops(nullptr);
    m.got.clear();
    m.close_on = VDEC_MSG_AU_DONE;
    h = open_decoder(&m);
    ASSERT_EQ(call(cellVdecDecodeAu_hle, h, 0, REC + 0x40), 0u);
    EXPECT_EQ(m.got, (std::vector<uint64_t>{VDEC_MSG_AU_DONE}));
}

}  // namespace
