// The command front end's hot paths against plain host loops over the same bytes:
//  - the walker on a realistic stream (per draw ~20 state methods, two transform-constant runs of
//    32 words, texture registers, begin/draw/end; a SET_REFERENCE every 16 draws; segments chained
//    by JUMPs; a backend that only counts) against a loop that byte-swaps the same words;
//  - a 1280x720x4 1:1 scaled-image copy against memcpy of its rows;
//  - rsx_tex_to_linear of 1024x1024 linear A8R8G8B8 and R5G6B5 against memcpy (swizzled reported).
#include "gpu/rsx/gcm_2d.h"
#include "gpu/rsx/gcm_walker.h"
#include "gpu/rsx/rsx_state.h"
#include "gpu/rsx/rsx_texture.h"
#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_frame.h"
#include "runtime/memory/vm.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// IO offset 0 of the command stream lives at this guest address, so Writer adds IO_EA to every
// offset it writes. cellGcmInit() gets the same base and size in setup(), and the two must agree
// for the walker to read what build_stream() wrote.
constexpr uint32_t IO_EA = 0x0A000000u;
constexpr uint32_t IO_SIZE = 0x04000000u;  // 64 MiB
constexpr uint32_t PUT_ADDR = GCM_CONTROL_BASE + GCM_PUT_OFFSET;

uint64_t g_draws;
uint64_t g_slots;
uint32_t g_stream_end;  // IO offset of the stream's end
uint32_t g_stream_words;

void count_state(void *, const RsxState *) {
    g_slots++;
}
void count_draw(void *, uint32_t, uint32_t, uint32_t) {
    g_draws++;
}
int count_texture(void *, uint32_t, const RsxTextureUnit *) {
    g_slots++;
    return 0;
}

RsxBackendOps counting_backend() {
    RsxBackendOps ops{};
    ops.set_render_target = ops.set_viewport = ops.set_blend = ops.set_depth_stencil = count_state;
    ops.set_shader = ops.set_vertex_attribs = count_state;
    ops.draw_arrays = ops.draw_indexed = count_draw;
    ops.bind_texture = count_texture;
    return ops;
}
// Static storage keeps this table alive for the whole run, which matters because rsx_set_backend()
// is given its address.
const RsxBackendOps s_counting = counting_backend();

// Appends words at a byte offset into the IO window. There is no bounds check, and build_stream()
// moves io directly to leave gaps.
struct Writer {
    uint32_t io;
    void word(uint32_t w) {
        vm_poke32(IO_EA + io, w);
        io += 4;
    }
    // Packs the data word count above bit 18 and the method offset below it: method(0x1EFC, 33)
    // writes 0x841EFC. Exactly count data words must follow, or the walker would take data for
    // headers.
    void method(uint32_t m, uint32_t count) { word(count << 18 | m); }
};

// About half a million words: 4,096 draws in 128 segments of 32, each segment ending in a JUMP to
// the next one 4 KiB further on (the gaps are never walked).
void build_stream() {
    Writer w{0};
    uint32_t draw = 0;
    for (uint32_t seg = 0; seg < 128; seg++) {
        for (uint32_t d = 0; d < 32; d++, draw++) {
            // ~20 state methods.
            const uint32_t state[] = {0x210, 0x214, 0x208, 0x200, 0x204, 0x310, 0x314, 0x318, 0x320, 0x324,
                                      0xA6C, 0xA70, 0xA74, 0x328, 0x330, 0x8E4, 0x1D60, 0x1830, 0x183C, 0xA00};
            for (uint32_t m : state) {
                w.method(m, 1);
                // The value moves by 16 from one draw to the next, so no register is rewritten
                // with what it already holds.
                w.word(draw * 16 + m);
            }
            // Two transform-constant runs of 32 words each.
            for (uint32_t run = 0; run < 2; run++) {
                // 33 data words: one start index, then the 32 constants.
                w.method(0x1EFC, 33);
                // 32 words make 8 four-word vectors, so the runs start at 0 and 8 and don't
                // overlap.
                w.word(8 * run);
                for (uint32_t i = 0; i < 32; i++) w.word(0x3F800000u + draw + i);
            }
            // Texture unit 0 and 1 registers.
            for (uint32_t u = 0; u < 2; u++) {
                // Eight 4-byte registers per unit give the stride of 32: unit 0 starts at 0x1A00,
                // unit 1 at 0x1A20.
                w.method(0x1A00 + 32 * u, 8);
                for (uint32_t r = 0; r < 8; r++) w.word(draw + r);
            }
            w.method(0x1680, 1);
            w.word(0x100000);
            w.method(0x1740, 1);
            w.word(0x1024);
            // The nonzero write opens the draw and the later zero write closes it, so the 0x1814
            // draw word has to stay between them.
            w.method(0x1808, 1);
            w.word(5);
            w.method(0x1814, 1);
            w.word(0x02000000u);
            w.method(0x1808, 1);
            w.word(0);
            if (draw % 16 == 15) {
                w.method(0x50, 1);
                w.word(draw);
            }
        }
        // Skips at least 4 KiB, then rounds down to a page. The first segment's commands end at
        // 0x4410; adding 0x1FFF gives 0x640F, masked to 0x6000. Each segment therefore takes
        // 0x6000 bytes and the stream ends at 0x300000, well inside the window.
        uint32_t next = (w.io + 0x1000u + 0xFFFu) & ~0xFFFu;
        w.word(0x20000000u | next);
        w.io = next;
    }
    // The last JUMP lands here, where no command was written; the walk ends because PUT holds the
    // same offset.
    g_stream_end = w.io;
    g_stream_words = w.io / 4;
}

// Runs the bring-up once for whichever benchmark comes first. A failed reservation is not retried:
// ok stays false and later callers skip too. Memory has to be reserved before build_stream() pokes
// words into it.
bool setup() {
    static bool ok = false;
    static std::once_flag once;
    std::call_once(once, [] {
        if (!vm_reserve()) return;
        cellGcmInit(0x10000, IO_SIZE, IO_EA);
        cellGcm_syscall_bringup(0);
        build_stream();
        rsx_set_backend(&s_counting);
        ok = true;
    });
    return ok;
}

void BM_walker_realistic_stream(benchmark::State &state) {
    if (!setup()) {
        state.SkipWithError("no guest memory");
        return;
    }
    uint64_t words = 0;
    // The library may call this function several times while it settles on an iteration count, so
    // the total must restart to match this call's iterations.
    g_draws = 0;
    for (auto _ : state) {
        // Rewinds to the first segment. Without this, GET would still equal the end after the
        // first iteration and the loop below would do no work.
        gcm_walker_set_get(0);
        vm_write32(PUT_ADDR, g_stream_end);
        while (gcm_walker_get() != g_stream_end) cellGcm_rsx_process_fifo();
        words += g_stream_words;
    }
    state.SetItemsProcessed(static_cast<int64_t>(words));
    state.counters["draws"] = static_cast<double>(g_draws) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_walker_realistic_stream)->Unit(benchmark::kMillisecond);

// The same words, byte-swapped and summed: what reading the stream costs without any dispatch.
void BM_bswap_same_words(benchmark::State &state) {
    if (!setup()) {
        state.SkipWithError("no guest memory");
        return;
    }
    const uint32_t *p = reinterpret_cast<const uint32_t *>(vm_base + IO_EA);
    uint64_t words = 0;
    for (auto _ : state) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < g_stream_words; i++) sum += __builtin_bswap32(p[i]);
        // Gives the sum a consumer, so the compiler can't drop the loop; wraparound in the sum is
        // harmless.
        benchmark::DoNotOptimize(sum);
        words += g_stream_words;
    }
    state.SetItemsProcessed(static_cast<int64_t>(words));
}
BENCHMARK(BM_bswap_same_words)->Unit(benchmark::kMillisecond);

constexpr uint32_t W = 1280, H = 720, PITCH = W * 4;
// One image takes 5120 * 720 = 3,686,400 bytes, far less than the 16 MiB between the offsets, so
// source and destination can't overlap.
constexpr uint32_t SRC_OFF = 0x01000000u, DST_OFF = 0x02000000u;

void BM_blit_1280x720_one_to_one(benchmark::State &state) {
    if (!setup()) {
        state.SkipWithError("no guest memory");
        return;
    }
    std::memset(vm_base + GCM_LOCAL_ADDRESS + SRC_OFF, 0x5A, PITCH * H);
    // Everything up to the loop is state that stays set between copies: the calls with 2 describe
    // the destination surface, those with 6 the scaled image.
    gcm_2d_dispatch(2, 0x184, 0xFEED0000);
    gcm_2d_dispatch(2, 0x300, 0xA);
    // Both pitches in one word, 16 bits each: 5120 twice gives 0x14001400.
    gcm_2d_dispatch(2, 0x304, PITCH << 16 | PITCH);
    gcm_2d_dispatch(2, 0x30C, DST_OFF);
    gcm_2d_dispatch(6, 0x184, 0xFEED0000);
    gcm_2d_dispatch(6, 0x300, 3);
    gcm_2d_dispatch(6, 0x308, 0);
    gcm_2d_dispatch(6, 0x30C, H << 16 | W);
    gcm_2d_dispatch(6, 0x310, 0);
    gcm_2d_dispatch(6, 0x314, H << 16 | W);
    // 1 << 20, a step of one source pixel per destination pixel in both directions, which makes
    // the copy 1:1.
    gcm_2d_dispatch(6, 0x318, 0x100000);
    gcm_2d_dispatch(6, 0x31C, 0x100000);
    gcm_2d_dispatch(6, 0x400, H << 16 | W);
    gcm_2d_dispatch(6, 0x404, PITCH);
    gcm_2d_dispatch(6, 0x408, SRC_OFF);
    // This write starts the copy using the state above, so it alone is timed.
    for (auto _ : state) gcm_2d_dispatch(6, 0x40C, 0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PITCH * H);
}
BENCHMARK(BM_blit_1280x720_one_to_one)->Unit(benchmark::kMicrosecond);

void BM_memcpy_1280x720_rows(benchmark::State &state) {
    if (!setup()) {
        state.SkipWithError("no guest memory");
        return;
    }
    uint8_t *src = vm_base + GCM_LOCAL_ADDRESS + SRC_OFF, *dst = vm_base + GCM_LOCAL_ADDRESS + DST_OFF;
    for (auto _ : state) {
        for (uint32_t y = 0; y < H; y++) std::memcpy(dst + y * PITCH, src + y * PITCH, PITCH);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PITCH * H);
}
BENCHMARK(BM_memcpy_1280x720_rows)->Unit(benchmark::kMicrosecond);

constexpr uint32_t TEX = 1024;

// Works on host vectors, so it needs no setup(). texel_bytes must match format, since it sizes
// both the source and its pitch.
void tex_to_linear(benchmark::State &state, uint32_t format, uint32_t texel_bytes) {
    // The output takes 4 bytes per texel whatever the source format.
    std::vector<uint8_t> src(TEX * TEX * texel_bytes, 0x33), dst(TEX * TEX * 4);
    RsxTexelLayout layout;
    rsx_tex_describe_level(format, TEX, TEX, TEX * texel_bytes, &layout);
    for (auto _ : state) {
        rsx_tex_to_linear(dst.data(), TEX * 4, src.data(), TEX, TEX, &layout, 0);
        benchmark::ClobberMemory();
    }
    // Counts output bytes: R5G6B5 reads 2 MiB but is credited with 4 MiB, which keeps its rate
    // comparable with BM_memcpy_1024x1024x4.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * TEX * TEX * 4);
}

void BM_tex_to_linear_a8r8g8b8_linear(benchmark::State &state) {
    tex_to_linear(state, 0xA5, 4);
}
BENCHMARK(BM_tex_to_linear_a8r8g8b8_linear)->Unit(benchmark::kMicrosecond);

void BM_tex_to_linear_r5g6b5_linear(benchmark::State &state) {
    tex_to_linear(state, 0xA4, 2);
}
BENCHMARK(BM_tex_to_linear_r5g6b5_linear)->Unit(benchmark::kMicrosecond);

void BM_tex_to_linear_a8r8g8b8_swizzled(benchmark::State &state) {
    // Same texel size as the 0xA5 case with bit 0x20 clear, so the difference between the two
    // timings is the cost of undoing the swizzle.
    tex_to_linear(state, 0x85, 4);
}
BENCHMARK(BM_tex_to_linear_a8r8g8b8_swizzled)->Unit(benchmark::kMicrosecond);

void BM_memcpy_1024x1024x4(benchmark::State &state) {
    std::vector<uint8_t> src(TEX * TEX * 4, 0x33), dst(TEX * TEX * 4);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * TEX * TEX * 4);
}
BENCHMARK(BM_memcpy_1024x1024x4)->Unit(benchmark::kMicrosecond);

}  // namespace
