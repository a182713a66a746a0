// cellVdec's back-end mode on a real decoder: a test back-end on libavcodec's H.264 decodes the AUs
// that libavcodec's parser cuts from an elementary stream the ffmpeg tool made; the pictures taken
// in the planar format equal the tool's yuv420p frames, those taken in the other formats a Python
// computation of the conversion formulas (make_movies.py), and the frames the decoder still holds
// at the end of the stream come out at the end of the sequence.
#include "libs/cellVdec/cell_vdec.h"
#include "runtime/memory/vm.h"
#include "tests/libs/cellSysutil/fake_guest.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// REC holds the small guest records the test writes or reads: 0x00 and 0x10 for the open, 0x20 for
// the returned handle, 0x40 for the AU and 0x80 for the picture format.
constexpr uint32_t REC = 0x00300000;
constexpr uint32_t PIC = 0x00400000;
constexpr uint32_t AUB = 0x00600000;
constexpr uint32_t W = 64, H = 48;
// Frame k is taken as row k % 5: type, colour matrix, alpha (as make_movies.py's VDEC_FORMATS).
constexpr uint32_t FORMATS[5][3] = {{3, 0, 0}, {0, 0, 0x40}, {1, 0, 0xFF}, {1, 1, 0x80}, {2, 0, 0}};

std::string fixture(const std::string &name) {
    const char *dir = std::getenv("VX_MOVIE_FIXTURES");
    return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

// A file that cannot be opened gives an empty vector rather than an error; the size checks in the
// test then fail on it.
std::vector<uint8_t> file_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Guest memory is big-endian, so the top byte goes first: 0x00600000 is stored as 00 60 00 00.
void be32(uint32_t a, uint32_t v) {
    for (int k = 0; k < 4; ++k) vm_base[a + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

uint32_t rd32(uint32_t a) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 8 | vm_base[a + k];
    return v;
}

using Handler = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t call(Handler fn, uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0) {
    return fn(r3, r4, r5, r6, 0, 0, 0, 0);
}

// ---- The back-end ----------------------------------------------------------------------------

struct AvBackend {
    AVCodecContext *ctx;
    AVPacket *packet;
    AVFrame *frame;
};

// Every frame the decoder has ready, as a tight 4:2:0 buffer.
void drain(AvBackend *b, VdecPictureFn picture, void *slot) {
    // One AU may release no picture or several, because H.264 reorders frames. The loop ends on
    // any nonzero answer, which covers both a decoder that wants more input and one that is fully
    // drained.
    while (avcodec_receive_frame(b->ctx, b->frame) == 0) {
        AVFrame *f = b->frame;
        uint32_t w = static_cast<uint32_t>(f->width), h = static_cast<uint32_t>(f->height);
        // Chroma sizes round up so that an odd luma size keeps its last column and row; 64x48
        // gives 32x24.
        uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        VdecBackendPicture p{};
        // For 64x48 this is 3072 + 2 * 32 * 24 = 4608 bytes. It is not freed here: the buffer goes
        // out with the picture through the callback.
        p.buffer = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(w) * h + 2 * cw * ch));
        uint8_t *dst = p.buffer;
        // The decoder's rows may be padded beyond the picture width, so the rows are copied one by
        // one, stepping linesize in the source and w in the target.
        for (uint32_t i = 0; i < h; ++i, dst += w) std::memcpy(dst, f->data[0] + i * f->linesize[0], w);
        for (int plane = 1; plane <= 2; ++plane)
            for (uint32_t i = 0; i < ch; ++i, dst += cw) std::memcpy(dst, f->data[plane] + i * f->linesize[plane], cw);
        p.width = static_cast<uint16_t>(w);
        p.height = static_cast<uint16_t>(h);
        // The AU index was put into the packet's pts, and libavcodec carries it to the frame
        // decoded from that packet, so a picture still names its own AU after reordering.
        p.au_index = static_cast<uint32_t>(f->pts);
        p.duration = 3003;
        // The pixels are already copied, so the frame can be released before the callback runs and
        // reused by the next receive.
        av_frame_unref(f);
        picture(slot, &p);
    }
}

// The lambdas fill the table by position, so their order matters: create, decode one AU, drop what
// is buffered, bring out the remaining frames, destroy. They capture nothing; their state travels
// in the raw pointer that the first one returns.
const VdecBackendOps kAvOps = {
    [](uint32_t) -> void * {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        auto *b = new AvBackend{avcodec_alloc_context3(codec), av_packet_alloc(), av_frame_alloc()};
        // Frame threading would add a delay that depends on the thread count; with one thread the
        // frames held back are those of the stream's own reordering.
        b->ctx->thread_count = 1;
        if (avcodec_open2(b->ctx, codec, nullptr) != 0) {
            avcodec_free_context(&b->ctx);
            av_packet_free(&b->packet);
            av_frame_free(&b->frame);
            delete b;
            return nullptr;
        }
        return b;
    },
    [](void *raw, const uint8_t *au, uint32_t size, uint32_t index, VdecPictureFn picture, void *slot) {
        auto *b = static_cast<AvBackend *>(raw);
        // The packet is reused, so the previous AU's data is released first. av_new_packet then
        // allocates the input padding that libavcodec requires past the data, which the caller's
        // AU pointer does not promise.
        av_packet_unref(b->packet);
        if (av_new_packet(b->packet, static_cast<int>(size)) != 0) return -1;
        std::memcpy(b->packet->data, au, size);
        b->packet->pts = index;
        // Draining after each send keeps the decoder's output from filling up, which would make a
        // later send fail. It also happens when this send failed, and the error is reported
        // afterwards.
        int r = avcodec_send_packet(b->ctx, b->packet);
        drain(b, picture, slot);
        return r == 0 ? 0 : -1;
    },
    [](void *raw) { avcodec_flush_buffers(static_cast<AvBackend *>(raw)->ctx); },
    [](void *raw, VdecPictureFn picture, void *slot) {
        auto *b = static_cast<AvBackend *>(raw);
        // A null packet puts the decoder into draining mode, so the receive loop now yields the
        // frames held for reordering until the end of the stream is signalled.
        avcodec_send_packet(b->ctx, nullptr);
        drain(b, picture, slot);
    },
    [](void *raw) {
        auto *b = static_cast<AvBackend *>(raw);
        avcodec_free_context(&b->ctx);
        av_packet_free(&b->packet);
        av_frame_free(&b->frame);
        delete b;
    },
};

// The stream's AUs, as the parser cuts them.
std::vector<std::vector<uint8_t>> access_units(const std::vector<uint8_t> &es) {
    std::vector<std::vector<uint8_t>> aus;
    AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    const uint8_t *at = es.data();
    int left = static_cast<int>(es.size());
    // With the bytes spent, calls with none flush the AU the parser still holds.
    for (;;) {
        uint8_t *out = nullptr;
        int out_size = 0;
        int used = av_parser_parse2(parser, ctx, &out, &out_size, left > 0 ? at : nullptr, left, AV_NOPTS_VALUE,
                                    AV_NOPTS_VALUE, 0);
        // Taken before left is reduced: the call that spends the last bytes is not yet a flushing
        // one, so at least one more call without input follows.
        bool flushing = left == 0;
        at += used;
        left -= used;
        // The output pointer is valid only until the parser is called again, hence the copy. A
        // call can consume bytes and complete no AU, which leaves out_size at 0.
        if (out_size > 0) aus.emplace_back(out, out + out_size);
        if (flushing && out_size == 0) break;
    }
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return aus;
}

TEST(VdecH264, PicturesEqualTheToolsFramesInEveryFormat) {
    fake_guest::reserve_and_clear(REC, 0x1000);
    fake_guest::install();
    uint32_t outs = 0;
    uint32_t cb = fake_guest::add([&](uint64_t, uint64_t msg, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
        if (msg == VDEC_MSG_PICTURE_OUT) ++outs;
        return 0;
    });
    cellVdec_set_backend_ops(&kAvOps);
    be32(REC, 0);
    be32(REC + 0x10, cb);
    be32(REC + 0x14, 0);
    ASSERT_EQ(call(cellVdecOpen_hle, REC, 0, REC + 0x10, REC + 0x20), 0u);
    uint32_t h = rd32(REC + 0x20);
    ASSERT_EQ(call(cellVdecStartSeq_hle, h), 0u);

    std::vector<uint8_t> want_planar = file_bytes(fixture("vdec.yuv"));
    std::vector<uint8_t> want = file_bytes(fixture("vdec.expected"));
    const size_t planar = W * H + 2 * (W / 2) * (H / 2);
    ASSERT_EQ(want_planar.size(), 10 * planar);
    std::vector<uint8_t> got;
    uint32_t taken = 0;
    // The format follows from the number of pictures taken so far. A refused call leaves that
    // number alone, so the next round asks again with the same row.
    auto take_all = [&] {
        for (;;) {
            const uint32_t *f = FORMATS[taken % 5];
            be32(REC + 0x80, f[0]);
            be32(REC + 0x84, f[1]);
            vm_base[REC + 0x88] = static_cast<uint8_t>(f[2]);
            // At 64x48 the planar type takes 4608 bytes, type 2 takes 6144 at two bytes a pixel,
            // and types 0 and 1 take 12288 at four.
            size_t size = f[0] >= 3 ? planar : f[0] == 2 ? W * H * 2 : W * H * 4;
            if (call(cellVdecGetPicture_hle, h, REC + 0x80, PIC) != 0) return;
            got.insert(got.end(), vm_base + PIC, vm_base + PIC + size);
            ++taken;
        }
    };
    std::vector<std::vector<uint8_t>> aus = access_units(file_bytes(fixture("vdec.h264")));
    ASSERT_GE(aus.size(), 10u);
    for (const std::vector<uint8_t> &au : aus) {
        std::memcpy(vm_base + AUB, au.data(), au.size());
        be32(REC + 0x40, AUB);
        be32(REC + 0x44, static_cast<uint32_t>(au.size()));
        std::memset(vm_base + REC + 0x48, 0xFF, 16);  // no times: the decoder counts them
        ASSERT_EQ(call(cellVdecDecodeAu_hle, h, 0, REC + 0x40), 0u);
        take_all();
    }
    // If all ten frames came out here, the end of the sequence would have nothing left to deliver
    // and its path would go untested.
    EXPECT_LT(taken, 10u) << "the decoder holds frames back until the end";
    ASSERT_EQ(call(cellVdecEndSeq_hle, h), 0u);
    take_all();
    EXPECT_EQ(taken, 10u);
    EXPECT_EQ(outs, 10u);
    ASSERT_EQ(got.size(), want.size());
    size_t at = 0;
    for (uint32_t k = 0; k < taken; ++k) {
        const uint32_t *f = FORMATS[k % 5];
        size_t size = f[0] >= 3 ? planar : f[0] == 2 ? W * H * 2 : W * H * 4;
        EXPECT_EQ(0, std::memcmp(got.data() + at, want.data() + at, size)) << "frame " << k << " format " << f[0];
        // Frames 0 and 5 are the planar ones. want_planar holds all ten frames at one size, so it
        // is indexed by k, while the mixed-format buffers need the running offset.
        if (f[0] >= 3) {
            EXPECT_EQ(0, std::memcmp(got.data() + at, want_planar.data() + k * planar, planar)) << "frame " << k;
        }
        at += size;
    }
    EXPECT_EQ(call(cellVdecClose_hle, h), 0u);
    // The back-end table and the guest call hook are global, and the callback refers to this
    // test's locals, so both are cleared before the test returns.
    cellVdec_set_backend_ops(nullptr);
    guest_call_hook = nullptr;
}

}  // namespace
