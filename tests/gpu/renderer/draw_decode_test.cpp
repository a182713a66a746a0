// The vertex decode against the front end's reference fetch, byte for byte, on random arrays of
// every type, size, stride and divider and on hostile tables; strips and fans as triangle lists; the
// index pipeline against a plain expansion of the unsplit draw; the index cache.
#include "draw_test_util.h"

#include "gpu/replay/guest_read.h"
#include "platform/platform_vm.h"

#include <algorithm>
#include <array>
#include <random>

namespace {

using namespace draw_test;

// The 2 MiB of random bytes that Decode writes from VB_LOCAL end at 0x00400000, well below
// IB_LOCAL, so filling either area leaves the other alone.
constexpr uint32_t VB_LOCAL = 0x00200000u;  // local offsets of the vertex data
constexpr uint32_t IB_LOCAL = 0x01000000u;  // and of the index data
constexpr uint32_t IO_DATA = 0x00400000u;   // main memory through the IO map (mapped by setup_gcm)

class Decode : public DrawFixture {
protected:
    // The fixture is built anew for each test, so each one starts from the same seed and a failing
    // trial can be repeated by running its test alone.
    std::mt19937 rng{12345};

    void SetUp() override {
        DrawFixture::SetUp();
        // Random bytes where the arrays point: local memory and the mapped IO region.
        std::uniform_int_distribution<uint32_t> byte(0, 255);
        // The runs of consecutive vertices in the random test stay inside these 2 MiB: an offset
        // below 0x10000 plus index 338 at stride 255 ends near byte 152,000. The scattered
        // indices, up to 99999, may read far beyond; decoder and reference then see the same
        // memory, whatever it holds.
        for (uint32_t i = 0; i < (2u << 20); ++i) {
            vm_base[LOCAL + VB_LOCAL + i] = static_cast<uint8_t>(byte(rng));
            vm_base[rsx_test::IO_EA + IO_DATA + i] = static_cast<uint8_t>(byte(rng));
        }
    }

    // Bytes are compared, not floats, so a NaN equals itself and +0 differs from -0. A failed
    // ASSERT leaves only this helper; the calling test goes on to its next vertex.
    void expect_vertex(const uint8_t *got, uint32_t mask, uint32_t index, const char *road) {
        std::vector<uint8_t> want = reference_vertex(*st, mask, index);
        ASSERT_EQ(std::memcmp(got, want.data(), want.size()), 0)
            << road << " vertex " << index << " mask 0x" << std::hex << mask;
    }

    // Rebuilds the whole register state, so nothing of the previous trial leaks in. Call it before
    // vs_attribs_prepare, which works from the arrays set here.
    void random_arrays() {
        rsx_state_init(st.get());
        std::uniform_int_distribution<uint32_t> any(0, 0xFFFFFFFFu);
        for (uint32_t a = 0; a < 16; ++a) {
            // Clearing bit 30 caps the exponent field at 127, so the constants are finite and
            // below 2 in magnitude: 0xFFFFFFFF becomes 0xBFFFFFFF, just above -2.
            for (uint32_t c = 0; c < 4; ++c) st->vertex_data[a][c] = bitsf(any(rng) & 0xBFFFFFFFu);
            if (a != 0 && any(rng) % 4 == 0) continue;  // attribute 0 always has an array
            uint32_t type = any(rng) % 16;
            uint32_t size = 1 + any(rng) % 7;  // 5..7 read four components
            // Stride 0, drawn one time in five, selects the attribute's constant instead of its
            // array. Attribute 0 gets 16 in that case, because it has to keep a real array.
            uint32_t stride = any(rng) % 5 == 0 ? 0 : 1 + any(rng) % 255;
            if (a == 0 && stride == 0) stride = 16;
            // Three of the seven entries are 0, so undivided arrays stay common beside the
            // dividers 1, 2, 3 and 7.
            static const uint32_t kFreq[] = {0, 0, 0, 1, 2, 3, 7};
            uint32_t freq = kFreq[any(rng) % 7];
            uint32_t offset = any(rng) % 2 == 0 ? VB_LOCAL + any(rng) % 0x10000 : MAIN_IO | (IO_DATA + any(rng) % 0x10000);
            array(a, offset, type, size, stride, freq);
        }
        // One bit per attribute chooses how its divider is applied: clear divides the index by the
        // frequency, set takes the remainder.
        ASSERT_EQ(rsx_method(st.get(), 0x1FC0, any(rng) & 0xFFFF), 0);
    }

    // One mask in five is full and one is empty, the two extremes a uniform draw would hardly hit.
    // The remaining three have bit 0 forced, so attribute 0 and its array take part.
    uint32_t random_mask() {
        std::uniform_int_distribution<uint32_t> any(0, 0xFFFF);
        switch (any(rng) % 5) {
        case 0: return 0xFFFF;
        case 1: return 0;
        default: return any(rng) | 1u;
        }
    }
};

TEST_F(Decode, EveryTypeSizeStrideAndDividerEqualsTheReferenceOnEveryRoad) {
    for (int trial = 0; trial < 300; ++trial) {
        random_arrays();
        uint32_t mask = random_mask();
        // The decode calls below take no mask: they follow the layout prepared here, so this has
        // to come after the arrays are set and before g_vertex_layout.stride is read.
        vs_attribs_prepare(st.get(), mask);
        std::uniform_int_distribution<uint32_t> any(0, 0xFFFFFFFFu);
        uint32_t first = any(rng) % 300;
        uint32_t n = 1 + any(rng) % 40;
        // Rewinds the vertex stream, so the vertices decoded next lie at the start of the mapped
        // buffer, where `out` looks for them.
        g_renderer.compact_vb_bytes = 0;
        ASSERT_EQ(decode_list_vertices(st.get(), first, n), n);
        const uint8_t *out = g_renderer.parity[0].vertex_stream.mapped;
        const uint32_t stride = g_vertex_layout.stride;
        for (uint32_t i = 0; i < n; ++i) expect_vertex(out + i * stride, mask, first + i, "list");
        // One vertex and four at once, at scattered indices.
        std::vector<uint8_t> one(256);
        // Each attribute takes 16 bytes, so 256 is the largest vertex, with all 16 attributes. The
        // four vertices are packed at the current stride, not 256 bytes apart.
        std::vector<uint8_t> four(4 * 256);
        uint32_t idx[4];
        for (uint32_t k = 0; k < 4; ++k) idx[k] = any(rng) % 100000;
        // The four indices come in random order, so the range passed on is their minimum and
        // maximum, not the first and last entry.
        vertex_layout_bound(st.get(), *std::min_element(idx, idx + 4), *std::max_element(idx, idx + 4));
        decode_vertex4(st.get(), idx, four.data());
        for (uint32_t k = 0; k < 4; ++k) {
            expect_vertex(four.data() + k * stride, mask, idx[k], "grouped");
            decode_vertex(st.get(), idx[k], one.data());
            expect_vertex(one.data(), mask, idx[k], "single");
        }
    }
}

TEST_F(Decode, HalvesFlushDenormalsAndKeepNaNsAsTheyAre) {
    // Every half through the vectorised road (four at a time) against the reference.
    array(0, VB_LOCAL, 3, 4, 8);
    // 65536 halves at four to a vertex make 16384 vertices. Each half becomes one float, so out[h]
    // is the decoded value of the half with bits h.
    for (uint32_t h = 0; h < 65536; ++h) put_be16(LOCAL + VB_LOCAL + 2 * h, static_cast<uint16_t>(h));
    vs_attribs_prepare(st.get(), 1);
    ASSERT_EQ(decode_list_vertices(st.get(), 0, 16384), 16384u);
    const float *out = reinterpret_cast<const float *>(g_renderer.parity[0].vertex_stream.mapped);
    // The bit patterns are compared because a NaN is unequal to itself as a float.
    for (uint32_t h = 0; h < 65536; ++h) ASSERT_EQ(fbits(out[h]), fbits(rsx_half_to_float(static_cast<uint16_t>(h)))) << h;
    EXPECT_EQ(fbits(out[1]), 0u);            // 0x0001, a denormal, reads +0
    EXPECT_EQ(fbits(out[0x7E00]), 0x7FC00000u);  // a NaN keeps its mantissa
    // The ten mantissa bits move up by 13 places: 0x200 becomes 0x400000 and 1 becomes 0x2000.
    // Setting the quiet bit on the way would give 0x7FC02000 here.
    EXPECT_EQ(fbits(out[0x7C01]), 0x7F802000u);  // a signalling one stays signalling
    EXPECT_EQ(out[0xFC00], -INFINITY);
}

TEST_F(Decode, TheTablesEdgeCases) {
    // Type 1: 0x8000 is slightly below -1; two-component floats take z and w from the constant.
    put_be16(LOCAL + VB_LOCAL, 0x8000);
    put_be16(LOCAL + VB_LOCAL + 2, 0x7FFF);
    array(0, VB_LOCAL, 1, 2, 4);
    put_be32(LOCAL + VB_LOCAL + 0x100, fbits(3.0f));
    put_be32(LOCAL + VB_LOCAL + 0x104, fbits(4.0f));
    array(1, VB_LOCAL + 0x100, 2, 2, 8);
    array(2, VB_LOCAL + 0x100, 2, 2, 0);  // stride 0: the constant, not element 0
    // Attribute 1 has only x and y in its array, so these two values must show up as z and w of
    // the result.
    st->vertex_data[1][2] = 7.0f;
    st->vertex_data[1][3] = 8.0f;
    for (uint32_t c = 0; c < 4; ++c) st->vertex_data[2][c] = 9.0f;
    vs_attribs_prepare(st.get(), 0x7);
    // Three attributes of 16 bytes each, packed in ascending order: component c of attribute a is
    // f[4 * a + c].
    uint8_t v[48];
    decode_vertex(st.get(), 0, v);
    float f[12];
    std::memcpy(f, v, sizeof f);
    // The divisor is 32767 for both signs and nothing is clamped, so 0x8000 gives about -1.00003
    // while 0x7FFF gives exactly 1.
    EXPECT_EQ(f[0], -32768.0f / 32767.0f);
    EXPECT_EQ(f[1], 1.0f);
    EXPECT_EQ(f[2], 0.0f);
    EXPECT_EQ(f[3], 1.0f);
    EXPECT_EQ(f[4], 3.0f);
    EXPECT_EQ(f[5], 4.0f);
    EXPECT_EQ(f[6], 7.0f);
    EXPECT_EQ(f[7], 8.0f);
    for (int c = 8; c < 12; ++c) EXPECT_EQ(f[c], 9.0f);
    // The divider: frequency 3, bit clear reads 0 0 0 1, bit set 0 1 2 0.
    for (uint32_t e = 0; e < 4; ++e) put_be32(LOCAL + VB_LOCAL + 0x200 + 4 * e, fbits(static_cast<float>(e)));
    array(0, VB_LOCAL + 0x200, 2, 1, 4, 3);
    // With frequency 3, vertex 3 reads element 3 / 3 = 1 when the bit is clear and element 3 % 3 =
    // 0 when it is set. The attributes are prepared again after each change of the bit.
    for (uint32_t op : {0u, 1u}) {
        ASSERT_EQ(rsx_method(st.get(), 0x1FC0, op), 0);
        vs_attribs_prepare(st.get(), 1);
        const float want[2][4] = {{0, 0, 0, 1}, {0, 1, 2, 0}};
        for (uint32_t i = 0; i < 4; ++i) {
            decode_vertex(st.get(), i, v);
            std::memcpy(f, v, 4);
            EXPECT_EQ(f[0], want[op][i]) << "op " << op << " vertex " << i;
        }
    }
    // A mask of 0: 16 bytes of zero.
    vs_attribs_prepare(st.get(), 0);
    // The 0xAA fill proves that the zeros are written by the decode and were not simply there
    // before.
    std::memset(v, 0xAA, sizeof v);
    decode_vertex(st.get(), 5, v);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(v[i], 0);
    // Even an empty mask keeps a stride of 16, so vertices still have distinct places in the
    // stream.
    EXPECT_EQ(g_vertex_layout.stride, 16u);
}

TEST_F(Decode, HostileTablesGiveTheReferencesValues) {
    // A second IO mapping right after the fixture's 16 MiB, at another guest range: a main-memory
    // array crossing into it is not contiguous in guest memory.
    ASSERT_EQ(cellGcmMapEaIoAddress_hle(0x20000000u, 0x01000000u, 0x100000u, 0, 0, 0, 0, 0), 0u);
    // In the split row 256 bytes remain below 0x01000000, which is four elements at stride 64; the
    // other twelve come from this pattern.
    for (uint32_t i = 0; i < 4096; ++i) vm_base[0x20000000u + i] = static_cast<uint8_t>(i * 7);
    struct Row {
        const char *what;
        uint32_t offset, type, size, stride, first, count;
    };
    // The rows put the bounds in different places. Counting 256 vertices from 0xFFFFFF reaches
    // index 0x10000FE, past 24 bits. The row into unmapped IO has 256 mapped bytes left, four
    // elements at stride 64, before the mapping ends at 0x01100000.
    const Row rows[] = {
        {"offset near 2^32 (local)", 0x3FFFFFF0u, 2, 4, 255, 0, 64},
        {"stride 255 from 2^24 - 1", VB_LOCAL, 2, 4, 255, 0xFFFFFF, 256},
        {"main memory near the top of IO", MAIN_IO | 0x7FFFFFF0u, 4, 4, 255, 0, 64},
        {"split IO mapping", MAIN_IO | 0x00FFFF00u, 2, 4, 64, 0, 16},
        {"into unmapped IO", MAIN_IO | 0x010FFF00u, 1, 3, 64, 0, 16},
        {"unmapped IO from the first", MAIN_IO | 0x05000000u, 2, 3, 200, 0xFFFF00, 256},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        rsx_state_init(st.get());
        array(0, r.offset, r.type, r.size, r.stride);
        // A second, divided array of halves near the first one makes two attributes meet the same
        // bounds with different element numbers. Mask 0x21 selects both, 32 bytes to a vertex.
        array(5, r.offset ^ 0x40u, 3, 2, r.stride, 2);
        vs_attribs_prepare(st.get(), 0x21);
        g_renderer.compact_vb_bytes = 0;
        ASSERT_EQ(decode_list_vertices(st.get(), r.first, r.count), r.count);
        const uint8_t *out = g_renderer.parity[0].vertex_stream.mapped;
        for (uint32_t i = 0; i < r.count; ++i) expect_vertex(out + i * 32, 0x21, r.first + i, r.what);
    }
    // Indices up to 0xFFFFFFFF through the index pipeline (32-bit, compact numbering).
    rsx_state_init(st.get());
    array(0, MAIN_IO | 0x00FFFF00u, 2, 4, 255);
    // The six indices are distinct and lie far apart, so each needs a vertex of its own, and a
    // range from lowest to highest would span 2^32 vertices.
    const uint32_t idx[6] = {0xFFFFFFFFu, 0, 5, 0x7FFFFFFFu, 3, 0x12345678u};
    for (uint32_t i = 0; i < 6; ++i) put_be32(LOCAL + IB_LOCAL + 4 * i, idx[i]);
    ASSERT_EQ(rsx_method(st.get(), 0x181C, IB_LOCAL), 0);
    ASSERT_EQ(rsx_method(st.get(), 0x1820, 0x20), 0);  // 32-bit, local
    vs_attribs_prepare(st.get(), 1);
    IndexResult res = index_pipeline(st.get(), 5, 0, 6, 0);
    ASSERT_EQ(res.index_count, 6u);
    ASSERT_EQ(res.vertex_count, 6u);
    // A stored index names a place among the decoded vertices, not a guest index. Vertex v of the
    // stream must therefore hold what the guest's idx[i] selects.
    for (uint32_t i = 0; i < 6; ++i) {
        uint32_t v;
        std::memcpy(&v, g_renderer.parity[0].index_stream.mapped + res.index_offset + 4 * i, 4);
        expect_vertex(g_renderer.parity[0].vertex_stream.mapped + res.vertex_offset + 16 * v, 1, idx[i], "indexed");
    }
    // An index array that would end past 2^32 is refused.
    ASSERT_EQ(rsx_method(st.get(), 0x181C, 0x3FFFFFF8u), 0);
    // Starting at index 0xFFFFFF adds 0x3FFFFFC bytes to an array that already sits 8 bytes below
    // the top of the address space. The refusal shows as a vertex count of zero.
    EXPECT_EQ(index_pipeline(st.get(), 5, 0xFFFFFF, 256, 0).vertex_count, 0u);
}

// Guard pages of guest stacks lie in guest memory: every range the draw path or the replay reads
// that reaches one is refused (constant attributes, no indices, no program), never read.
TEST_F(Decode, RangesReachingAPageTheHostMayNotReadAreRefused) {
    constexpr uint32_t GUARD_LOCAL = 0x0E010000u;  // a local block nothing else uses
    constexpr uint32_t GUARD_MAIN = 0x21000000u;   // a main-memory block behind a second IO mapping
    const uint32_t guards[2] = {LOCAL + GUARD_LOCAL, GUARD_MAIN};
    // Each block is marked and its first page loses host access, so a read that skipped the check
    // would fault and end the test instead of passing unnoticed.
    for (uint32_t g : guards) {
        vm_block_mark_no_access(g);
        ASSERT_TRUE(platform_vm_protect_none(vm_base + g, 0x1000));
    }
    // IO 16 MiB on continues the fixture's mapping at the guarded main-memory block.
    ASSERT_EQ(cellGcmMapEaIoAddress_hle(GUARD_MAIN, 0x01000000u, 0x100000u, 0, 0, 0, 0, 0), 0u);

    // The bounded reads of the replay and the texture cache.
    EXPECT_EQ(guest_span(LOCAL + GUARD_LOCAL - 0x100, 0x200), nullptr);
    EXPECT_NE(guest_span(LOCAL + GUARD_LOCAL + 0x1000, 16), nullptr);  // the readable page above it
    // The end of a span is exclusive: these 0x100 bytes stop just before the guard and are
    // granted, while 0x200 from the same start are not.
    EXPECT_NE(guest_span(LOCAL + GUARD_LOCAL - 0x100, 0x100), nullptr);

    struct Row {
        const char *what;
        uint32_t offset, stride, first, count;
    };
    // A local array is refused as a whole. The first row has 16 readable elements before the
    // guard, yet all 64 vertices must read the constant. The main-memory row crosses two mappings
    // and is resolved element by element, so its first four keep their data.
    const Row rows[] = {
        {"local array running into the guard", GUARD_LOCAL - 0x100, 16, 0, 64},
        {"array whose first element is guarded", GUARD_LOCAL, 16, 0, 4},
        {"main-memory array resolved per vertex into the guard", MAIN_IO | 0x00FFFF00u, 64, 0, 16},
        {"divided array reaching the guard", GUARD_LOCAL - 0x10, 16, 0, 64},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        rsx_state_init(st.get());
        // Gives attribute 0 a constant of 7 0 0 1, which cannot be mistaken for zeroed output or
        // for the initial constant. It has to follow the state reset, which would undo it.
        st->vertex_data[0][0] = 7.0f;
        array(0, r.offset, 2, 4, r.stride, r.offset == GUARD_LOCAL - 0x10 ? 2 : 0);
        // Attribute 5 lies in readable memory and must decode normally although its neighbour is
        // refused.
        array(5, VB_LOCAL, 3, 2, 8);
        vs_attribs_prepare(st.get(), 0x21);
        g_renderer.compact_vb_bytes = 0;
        ASSERT_EQ(decode_list_vertices(st.get(), r.first, r.count), r.count);
        const uint8_t *out = g_renderer.parity[0].vertex_stream.mapped;
        for (uint32_t i = 0; i < r.count; ++i) {
            float want5[4];
            rsx_fetch_vertex_attrib(st.get(), 5, r.first + i, want5);
            const float *got = reinterpret_cast<const float *>(out + 32 * i);
            // In the main-memory row, stride 64 puts elements 0 to 3 in the 256 bytes before the
            // second mapping; from element 4 on the constant is due.
            uint32_t element = r.offset == GUARD_LOCAL - 0x10 ? i / 2 : i;
            // Main memory: the elements before the second mapping are read, the rest are constant.
            if ((r.offset & MAIN_IO) != 0 && element < 4) continue;
            EXPECT_EQ(std::memcmp(got, st->vertex_data[0], 16), 0) << "vertex " << i;
            EXPECT_EQ(std::memcmp(got + 4, want5, 16), 0) << "vertex " << i;
        }
    }

    // Indexed: indices over the guard give no geometry; indices elsewhere naming guarded vertices
    // decode the constant.
    rsx_state_init(st.get());
    array(0, GUARD_LOCAL - 0x100, 2, 4, 16);
    ASSERT_EQ(rsx_method(st.get(), 0x1820, 0x20), 0);  // 32-bit, local
    // Only the first two of the six indices are readable, but the range is judged as one, so the
    // draw yields nothing rather than a part.
    ASSERT_EQ(rsx_method(st.get(), 0x181C, GUARD_LOCAL - 8), 0);
    vs_attribs_prepare(st.get(), 1);
    EXPECT_EQ(index_pipeline(st.get(), 5, 0, 6, 0).vertex_count, 0u);
    // Vertices 0 and 15 lie before the guard, 15 in the last 16 bytes, and 100000 far behind it.
    // The range from lowest to highest crosses the guard, so all three decode to the constant.
    const uint32_t idx[3] = {0, 15, 100000};
    for (uint32_t i = 0; i < 3; ++i) put_be32(LOCAL + IB_LOCAL + 4 * i, idx[i]);
    ASSERT_EQ(rsx_method(st.get(), 0x181C, IB_LOCAL), 0);
    vs_attribs_prepare(st.get(), 1);
    IndexResult res = index_pipeline(st.get(), 5, 0, 3, 0);
    ASSERT_EQ(res.vertex_count, 3u);
    for (uint32_t v = 0; v < 3; ++v)
        EXPECT_EQ(std::memcmp(g_renderer.parity[0].vertex_stream.mapped + res.vertex_offset + 16 * v, st->vertex_data[0], 16), 0);

    // The fixed-function road reads nothing there either.
    LegacyVertex lv;
    rsx_state_init(st.get());
    array(0, GUARD_LOCAL, 2, 3, 16);
    decode_legacy_vertex(st.get(), 1, &lv);
    // The position falls back to the constant's 0, and red reads 1 with no colour array set.
    EXPECT_EQ(lv.x, 0.0f);
    EXPECT_EQ(lv.r, 1.0f);

    // A fragment program against the guard is no program: all units, zero constants.
    rsx_state_init(st.get());
    upload_vp(draw_vp_pass, 8);
    array(0, VB_LOCAL, 2, 4, 16);
    // The first 0x20 bytes of the program are readable and the rest is not, so checking the start
    // address alone would not be enough.
    ASSERT_EQ(rsx_method(st.get(), 0x08E4, (GUARD_LOCAL - 0x20) | 1u), 0);
    begin(5);
    arrays(5, 0, 3);
    end();
    ASSERT_GT(g_renderer.draw_count, 0u);
    EXPECT_EQ(g_renderer.draw_records[g_renderer.draw_count - 1].fp_texture_mask, 0xFFFFu);

    // Host access is restored before the test ends, so the protection does not outlast it.
    for (uint32_t g : guards) platform_vm_protect_rw(vm_base + g, 0x1000);
}

// Attribute 0 holds each element's own number as its bits, so a decoded vertex names its index.
class Numbered : public DrawFixture {
protected:
    void SetUp() override {
        DrawFixture::SetUp();
        // 70000 vertices go beyond what 16-bit indices can name. As floats these small bit
        // patterns are denormals, so the numbers survive only if the decode copies float arrays
        // bit for bit.
        for (uint32_t i = 0; i < 70000; ++i) put_be32(LOCAL + VB_LOCAL + 4 * i, i);
        array(0, VB_LOCAL, 2, 1, 4);
        ASSERT_EQ(rsx_method(st.get(), 0x181C, IB_LOCAL), 0);
    }
    // Attribute 0 comes first in a vertex and its x holds the number, so the first four bytes are
    // enough.
    uint32_t guest_of(const DrawRecord &r, uint32_t v) {
        uint32_t bits;
        std::memcpy(&bits, vertex_of(r, v), 4);
        return bits;
    }
    // Walks the vertices in stream order, so it suits records drawn without indices.
    std::vector<uint32_t> list_of(const DrawRecord &r) {
        std::vector<uint32_t> out;
        for (uint32_t v = 0; v < r.vertex_count; ++v) out.push_back(guest_of(r, v));
        return out;
    }
};

TEST_F(Numbered, StripsAndFansBecomeTheTrianglesOfTheWholePrimitive) {
    upload_vp(draw_vp_pass, 8);
    ASSERT_EQ(rsx_method(st.get(), 0x08E4, 0x1001), 0);  // a fragment program: the shader's mask
    using V = std::vector<uint32_t>;
    struct Row {
        const char *what;
        uint32_t primitive;
        std::vector<std::pair<uint32_t, uint32_t>> pieces;  // first, count
        std::vector<V> records;
    };
    // Odd triangles of a strip swap their last two vertices to keep the winding: 11 12 13 is
    // stored as 11 13 12. A later piece takes over what it needs: the split strip goes on from 12
    // and 13 with its parity kept, the split fan from 10 and 12. A piece that completes no
    // triangle leaves no record.
    const Row rows[] = {
        {"strip of five", 6, {{10, 5}}, {{10, 11, 12, 11, 13, 12, 12, 13, 14}}},
        {"fan of five", 7, {{10, 5}}, {{10, 11, 12, 10, 12, 13, 10, 13, 14}}},
        {"strip of two", 6, {{10, 2}}, {}},
        {"strip split after four", 6, {{10, 4}, {14, 3}}, {{10, 11, 12, 11, 13, 12}, {12, 13, 14, 13, 15, 14, 14, 15, 16}}},
        {"fan split after three", 7, {{10, 3}, {13, 2}}, {{10, 11, 12}, {10, 12, 13, 10, 13, 14}}},
        {"strip split after one", 6, {{10, 1}, {11, 3}}, {{10, 11, 12, 11, 13, 12}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        g_renderer.draw_count = 0;
        g_renderer.compact_vb_bytes = 0;
        begin(r.primitive);
        for (auto [first, count] : r.pieces) arrays(r.primitive, first, count);
        end();
        ASSERT_EQ(g_renderer.draw_count, r.records.size());
        for (uint32_t i = 0; i < g_renderer.draw_count; ++i) {
            EXPECT_EQ(g_renderer.draw_records[i].topology, 4u);
            EXPECT_EQ(list_of(g_renderer.draw_records[i]), r.records[i]) << "record " << i;
        }
    }
    // The same pieces in two Begin/End pairs are two primitives.
    g_renderer.draw_count = 0;
    begin(6);
    arrays(6, 10, 4);
    end();
    begin(6);
    arrays(6, 14, 3);
    end();
    ASSERT_EQ(g_renderer.draw_count, 2u);
    // Had 12 and 13 been carried across End, this record would start with 12 13 14.
    EXPECT_EQ(list_of(g_renderer.draw_records[1]), (V{14, 15, 16}));
}

// Triangles with their orientation kept (rotated to start at their smallest index), degenerate ones
// left out: what is drawn.
using Tri = std::array<uint32_t, 3>;
// Rotation keeps the winding while a swap would reverse it: 5 3 4 becomes 3 4 5, but 5 4 3 becomes
// 3 5 4. The three indices must differ, which add_tri ensures.
Tri canonical(uint32_t a, uint32_t b, uint32_t c) {
    if (b < a && b < c) return {b, c, a};
    if (c < a && c < b) return {c, a, b};
    return {a, b, c};
}
void add_tri(std::vector<Tri> *out, uint32_t a, uint32_t b, uint32_t c) {
    if (a != b && b != c && a != c) out->push_back(canonical(a, b, c));
}

// The unsplit draw, expanded plainly.
std::vector<Tri> naive(uint32_t primitive, const std::vector<uint32_t> &idx, bool restart, uint32_t restart_index) {
    std::vector<Tri> out;
    std::vector<uint32_t> run;
    // Expands the run gathered since the last restart and empties it. Indices that do not fill a
    // whole triangle or quad are dropped.
    auto flush = [&]() {
        size_t n = run.size();
        if (primitive == 5)
            for (size_t k = 0; k + 3 <= n; k += 3) add_tri(&out, run[k], run[k + 1], run[k + 2]);
        if (primitive == 8)
            for (size_t k = 0; k + 4 <= n; k += 4) {
                add_tri(&out, run[k], run[k + 1], run[k + 2]);
                add_tri(&out, run[k], run[k + 2], run[k + 3]);
            }
        // Odd triangles swap their first two vertices: 1 2 3 4 gives 1 2 3 and 3 2 4. Since k
        // counts from the start of the run, a restart also resets the parity.
        if (primitive == 6)
            for (size_t k = 0; k + 3 <= n; ++k) {
                if (k % 2 == 0) {
                    add_tri(&out, run[k], run[k + 1], run[k + 2]);
                } else {
                    add_tri(&out, run[k + 1], run[k], run[k + 2]);
                }
            }
        if (primitive == 7)
            for (size_t k = 2; k < n; ++k) add_tri(&out, run[0], run[k - 1], run[k]);
        run.clear();
    };
    for (uint32_t v : idx) {
        if (restart && v == restart_index) {
            flush();
            continue;
        }
        run.push_back(v);
    }
    flush();
    return out;
}

TEST_F(Numbered, IndexedDrawsSplitAnywhereEqualThePlainExpansionOfTheWhole) {
    upload_vp(draw_vp_pass, 8);
    ASSERT_EQ(rsx_method(st.get(), 0x08E4, 0x1001), 0);
    std::mt19937 rng(777);
    std::uniform_int_distribution<uint32_t> any(0, 0xFFFFFFFFu);
    for (int trial = 0; trial < 400; ++trial) {
        uint32_t primitive = 5 + any(rng) % 4;
        bool sixteen = any(rng) % 2 == 0;
        bool restart = any(rng) % 2 == 0;
        // With 16-bit indices one trial in four uses 0x12345, a marker no index can equal. With
        // 32-bit ones the marker is either all ones or 77, which is also the number of a real
        // vertex.
        uint32_t restart_index = sixteen ? (any(rng) % 4 == 0 ? 0x12345u : 0xFFFFu) : (any(rng) % 2 ? 0xFFFFFFFFu : 77u);
        bool native_off = any(rng) % 3 == 0;
        if (native_off) {
            setenv("RSX_NATIVE_STRIPS", "0", 1);
        } else {
            unsetenv("RSX_NATIVE_STRIPS");
        }
        // The environment was changed within the running process, so the draw path has to drop the
        // switch values it holds.
        draw_path_reset_switches_for_tests();
        uint32_t total = 1 + any(rng) % 700;
        std::vector<uint32_t> idx(total);
        bool dense = any(rng) % 2 == 0;
        for (uint32_t &v : idx) {
            // Dense trials choose from 64 neighbouring vertices and repeat many of them; sparse
            // ones scatter over all 70000.
            v = dense ? 1000 + any(rng) % 64 : any(rng) % 70000;
            if (any(rng) % 23 == 0) v = restart_index;
            if (sixteen) v &= 0xFFFF;
            // Apart from an active marker, each index must name a numbered vertex. With restart
            // off, 0xFFFFFFFF is folded to 47295.
            if (v >= 70000 && !(restart && v == restart_index)) v %= 70000;
        }
        for (uint32_t i = 0; i < total; ++i) {
            if (sixteen) {
                put_be16(LOCAL + IB_LOCAL + 2 * i, static_cast<uint16_t>(idx[i]));
            } else {
                put_be32(LOCAL + IB_LOCAL + 4 * i, idx[i]);
            }
        }
        ASSERT_EQ(rsx_method(st.get(), 0x1820, sixteen ? 0x10u : 0x20u), 0);
        ASSERT_EQ(rsx_method(st.get(), 0x1DAC, restart ? 1u : 0u), 0);
        ASSERT_EQ(rsx_method(st.get(), 0x1DB0, restart_index), 0);
        g_renderer.draw_count = 0;
        g_renderer.compact_vb_bytes = 0;
        g_renderer.compact_ib_bytes = 0;
        begin(primitive);
        // Cuts the draw into pieces of 1 to 256 indices inside one Begin/End, so cuts fall in the
        // middle of triangles, quads and restart runs.
        for (uint32_t first = 0; first < total;) {
            uint32_t count = std::min<uint32_t>(total - first, 1 + any(rng) % 256);
            indexed(primitive, first, count);
            first += count;
        }
        end();
        std::vector<Tri> got;
        for (uint32_t r = 0; r < g_renderer.draw_count; ++r) {
            const DrawRecord &rec = g_renderer.draw_records[r];
            ASSERT_NE(rec.index_count, 0u);
            std::vector<uint32_t> run;
            auto emit = [&]() {
                // Lists advance by whole triangles, strips by one vertex. In a strip the odd
                // triangles are swapped just as in naive, so both sides agree on the winding.
                for (size_t k = 0; k + 3 <= run.size(); k += rec.topology == 4 ? 3 : 1) {
                    if (rec.topology == 5 && k % 2 == 1) {
                        add_tri(&got, run[k + 1], run[k], run[k + 2]);
                    } else {
                        add_tri(&got, run[k], run[k + 1], run[k + 2]);
                    }
                }
                run.clear();
            };
            // The record uses the all-ones value of its own index size as marker, whatever restart
            // index the guest chose.
            uint32_t marker = rec.index_size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
            for (uint32_t i = 0; i < rec.index_count; ++i) {
                uint32_t v = index_of(rec, i);
                if (rec.index_restart != 0 && v == marker) {
                    emit();
                    continue;
                }
                ASSERT_LT(v, rec.vertex_count);
                // Turns the renumbered index back into the guest's, which makes the result
                // independent of how the pipeline numbers vertices.
                run.push_back(guest_of(rec, v));
            }
            emit();
        }
        // A marker above 0xFFFF cannot match a 16-bit index, so the plain expansion is then told
        // that nothing restarts.
        bool representable = restart && (!sixteen || restart_index < 0x10000);
        // The vectors are compared in order, so the triangles must also come in the sequence of
        // the unsplit draw.
        ASSERT_EQ(got, naive(primitive, idx, representable, restart_index))
            << "trial " << trial << " prim " << primitive << (sixteen ? " 16-bit" : " 32-bit")
            << (restart ? " restart" : "") << (native_off ? " lists" : "");
    }
    unsetenv("RSX_NATIVE_STRIPS");
}

TEST_F(Numbered, TheEdgeCasesOfTheIndexPipeline) {
    ASSERT_EQ(rsx_method(st.get(), 0x1820, 0x10), 0);
    vs_attribs_prepare(st.get(), 1);
    // Returns the count so that the call can stand as the count argument: the indices are in guest
    // memory before the pipeline runs.
    auto load16 = [&](std::vector<uint16_t> v) {
        for (size_t i = 0; i < v.size(); ++i) put_be16(LOCAL + IB_LOCAL + 2 * static_cast<uint32_t>(i), v[i]);
        return static_cast<uint32_t>(v.size());
    };
    auto stored = [&](const IndexResult &r) {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < r.index_count; ++i) {
            if (r.index_size == 2) {
                uint16_t s;
                std::memcpy(&s, g_renderer.parity[0].index_stream.mapped + r.index_offset + 2 * i, 2);
                out.push_back(s);
            } else {
                uint32_t s;
                std::memcpy(&s, g_renderer.parity[0].index_stream.mapped + r.index_offset + 4 * i, 4);
                out.push_back(s);
            }
        }
        return out;
    };
    // Dense: 10 11 12 10 12 13 become four vertices and 0 1 2 0 2 3, 16-bit.
    IndexResult r = index_pipeline(st.get(), 5, 0, load16({10, 11, 12, 10, 12, 13}), 0);
    EXPECT_EQ(r.vertex_count, 4u);
    EXPECT_EQ(r.index_size, 2u);
    EXPECT_EQ(stored(r), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
    // A restart strip: 1 2 3 FFFF FFFF 4 5 6 FFFF gives 1 2 3 marker 4 5 6.
    ASSERT_EQ(rsx_method(st.get(), 0x1DAC, 1), 0);
    ASSERT_EQ(rsx_method(st.get(), 0x1DB0, 0xFFFF), 0);
    // The new indices go to the same guest address as the last ones, so what the pipeline kept
    // from that call is dropped first.
    index_pipeline_reset();
    r = index_pipeline(st.get(), 6, 0, load16({1, 2, 3, 0xFFFF, 0xFFFF, 4, 5, 6, 0xFFFF}), 1);
    EXPECT_EQ(r.index_restart, 1u);
    // The doubled marker shrinks to one and the trailing one disappears. The marker keeps its
    // value while 1 to 6 are renumbered 0 to 5.
    EXPECT_EQ(stored(r), (std::vector<uint32_t>{0, 1, 2, 0xFFFF, 3, 4, 5}));
    ASSERT_EQ(rsx_method(st.get(), 0x1DAC, 0), 0);
    // 32-bit 0, 100000, 5: compact numbering, three vertices, 32-bit indices.
    ASSERT_EQ(rsx_method(st.get(), 0x1820, 0x20), 0);
    put_be32(LOCAL + IB_LOCAL, 0);
    put_be32(LOCAL + IB_LOCAL + 4, 100000);
    put_be32(LOCAL + IB_LOCAL + 8, 5);
    index_pipeline_reset();
    r = index_pipeline(st.get(), 5, 0, 3, 0);
    // Numbering by range would decode 100001 vertices for these three. The indices stay 32-bit
    // although the new numbers would fit in 16.
    EXPECT_EQ(r.vertex_count, 3u);
    EXPECT_EQ(r.index_size, 4u);
    EXPECT_EQ(stored(r), (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(Numbered, ARepeatedIndexedDrawReusesItsDataUntilTheGuestWritesIt) {
    upload_vp(draw_vp_pass, 8);
    ASSERT_EQ(rsx_method(st.get(), 0x08E4, 0x1001), 0);
    ASSERT_EQ(rsx_method(st.get(), 0x1820, 0x10), 0);
    const uint16_t idx[6] = {3, 4, 5, 5, 4, 6};
    for (uint32_t i = 0; i < 6; ++i) put_be16(LOCAL + IB_LOCAL + 2 * i, idx[i]);
    // Returns a copy of the record, so later draws cannot change what is compared.
    auto draw = [&]() {
        begin(5);
        indexed(5, 0, 6);
        end();
        return g_renderer.draw_records[g_renderer.draw_count - 1];
    };
    DrawRecord a = draw();
    uint32_t used = g_renderer.compact_vb_bytes;
    DrawRecord b = draw();
    EXPECT_EQ(g_index_stats.hits, 1u);
    EXPECT_EQ(b.vertex_offset, a.vertex_offset);
    EXPECT_EQ(b.index_offset, a.index_offset);
    EXPECT_EQ(g_renderer.compact_vb_bytes, used);
    // A store elsewhere changes nothing; one into the vertex data or the indices misses.
    vm_write32(LOCAL + VB_LOCAL + 0x10000, 1);
    draw();
    EXPECT_EQ(g_index_stats.hits, 2u);
    // Vertex 5 receives the value it already holds and the draw still misses: the write counts,
    // not a change of content.
    vm_write32(LOCAL + VB_LOCAL + 4 * 5, 5);
    DrawRecord c = draw();
    EXPECT_EQ(g_index_stats.hits, 2u);
    // The fresh vertices get a new place in the stream, so those the first record points to stay
    // as they were.
    EXPECT_NE(c.vertex_offset, a.vertex_offset);
    draw();
    EXPECT_EQ(g_index_stats.hits, 3u);
    // As two big-endian halves this is 3 and 4, the first two indices again, so here too the store
    // alone causes the miss.
    vm_write32(LOCAL + IB_LOCAL, 0x00030004u);
    draw();
    EXPECT_EQ(g_index_stats.hits, 3u);
    draw();
    EXPECT_EQ(g_index_stats.hits, 4u);
    // The next frame's streams start again: nothing of this one is reused.
    draw_frame_boundary_reset();
    draw();
    EXPECT_EQ(g_index_stats.hits, 4u);
    EXPECT_EQ(g_index_stats.miss_nogen, 1u);
}

}  // namespace
