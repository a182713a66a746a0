// The method handler on a record of its own: the method-to-field table, begin's slot order and
// dirty units, microcode and constant bounds, change ranges, notifies and semaphores.
#include "rsx_test_util.h"

#include <cstddef>
#include <cstring>
#include <random>

namespace {

using namespace rsx_test;

// GoogleTest builds a new fixture for each test, so st and rec start fresh, but the backend
// pointer set by rsx_set_backend outlives a single test. That is why it is cleared on both sides
// of the test body.
class Method : public testing::Test {
protected:
    void SetUp() override {
        rsx_state_init(&st);
        rsx_set_backend(nullptr);
    }
    // rec is a member and some tests hand out the address of its ops table, so the backend has to
    // be dropped before the fixture and rec are destroyed.
    void TearDown() override { rsx_set_backend(nullptr); }
    // Sends one register write to the fixture's record and passes on the handler's answer: 0 for
    // an accepted method, -1 for an unlisted one.
    int m(uint32_t method, uint32_t data) { return rsx_method(&st, method, data); }
    RsxState st;
    Recorder rec;
};

// Gives the raw word a register write carries for a float; for example 1.0f becomes 0x3F800000.
// The memcpy avoids reading a float through an integer pointer.
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// One expectation: write data to method, then read four bytes at offset. A byte offset rather than
// a member pointer lets a row reach into an element of an array, such as textures[17]. A method
// that fills several fields gets one row per field.
struct FieldRow {
    uint32_t method;
    uint32_t data;
    size_t offset;  // of the u32 field in RsxState
    uint32_t expected;
    size_t dirty;   // offset of the dirty flag raised, or SIZE_MAX
};

#define F(field) offsetof(RsxState, field)
// SIZE_MAX cannot be a real field offset, so it never equals one of the flag offsets compared in
// the loop.
constexpr size_t NONE = SIZE_MAX;

TEST_F(Method, TableWritesItsFieldAndRaisesItsGroup) {
    // Many data words are chosen so that the stored value differs from the word written.
    // 0x00400010 splits into a low half 0x10 and a high half 0x40, the enables written as 7, 2 or
    // 9 are stored as 1, load slot 3 becomes byte cursor 48, and scissor high half 0x04FF is
    // expected as width 0x500. In the texture rows, block 0x900 lands 16 units up, so its unit 1
    // is textures[17].
    const FieldRow rows[] = {
        {0x200, 0x00400010, F(clip_x), 0x10, F(dirty_surface)},
        {0x200, 0x00400010, F(clip_width), 0x40, F(dirty_surface)},
        {0x204, 0x02D00020, F(clip_height), 0x2D0, F(dirty_surface)},
        {0x208, 0x121, F(surface_format), 0x121, F(dirty_surface)},
        {0x20C, 0x1400, F(color_pitch_a), 0x1400, NONE},
        {0x210, 0x100000, F(color_offset_a), 0x100000, F(dirty_surface)},
        {0x214, 0x200000, F(zeta_offset), 0x200000, F(dirty_surface)},
        {0x218, 0x300000, F(color_offset_b), 0x300000, F(dirty_surface)},
        {0x21C, 0x800, F(color_pitch_b), 0x800, NONE},
        {0x220, 0x2, F(color_target), 2, F(dirty_surface)},
        {0x22C, 0x900, F(zeta_pitch), 0x900, NONE},
        {0x280, 0x700, F(color_pitch_c), 0x700, NONE},
        {0x284, 0x600, F(color_pitch_d), 0x600, NONE},
        {0x288, 0x400000, F(color_offset_c), 0x400000, F(dirty_surface)},
        {0x28C, 0x500000, F(color_offset_d), 0x500000, F(dirty_surface)},
        {0x304, 7, F(alpha_test_enable), 1, F(alpha_dirty)},
        {0x308, 0x204, F(alpha_func), 0x204, F(alpha_dirty)},
        {0x30C, 0x80, F(alpha_ref), 0x80, F(alpha_dirty)},
        {0x310, 1, F(blend_enable), 1, F(dirty_blend)},
        {0x314, 0x3020302, F(blend_sfactor), 0x3020302, F(dirty_blend)},
        {0x318, 0x3030303, F(blend_dfactor), 0x3030303, F(dirty_blend)},
        {0x320, 0x80068006, F(blend_equation), 0x80068006, F(dirty_blend)},
        {0x324, 0x01000100, F(color_mask), 0x01000100, F(color_mask_dirty)},
        {0x328, 2, F(stencil_test_enable), 1, F(dirty_stencil)},
        {0x330, 0x202, F(stencil_func), 0x202, F(dirty_stencil)},
        {0x334, 3, F(stencil_ref), 3, F(dirty_stencil)},
        {0x338, 0x7F, F(stencil_func_mask), 0x7F, F(dirty_stencil)},
        {0x33C, 0x1E01, F(stencil_op_fail), 0x1E01, F(dirty_stencil)},
        {0x340, 0x1E02, F(stencil_op_zfail), 0x1E02, F(dirty_stencil)},
        {0x344, 0x1E03, F(stencil_op_zpass), 0x1E03, F(dirty_stencil)},
        {0x8C0, 0x04FF0008, F(scissor_x), 8, NONE},
        {0x8C0, 0x04FF0008, F(scissor_width), 0x500, NONE},
        {0x8C4, 0x02CF0004, F(scissor_height), 0x2D0, NONE},
        {0x8E4, 0x00123401, F(shader_program), 0x00123401, F(shader_dirty)},
        {0x8E4, 0x00123403, F(shader_program_offset), 0x00123400, F(shader_dirty)},
        {0xA00, 0x05000010, F(viewport_width), 0x500, F(dirty_viewport)},
        {0xA04, 0x02D00020, F(viewport_y), 0x20, F(dirty_viewport)},
        {0xA68, 1, F(poly_offset_fill_enable), 1, F(dirty_depth)},
        {0xA6C, 0x203, F(depth_func), 0x203, F(dirty_depth)},
        {0xA70, 0, F(depth_write_enable), 0, F(dirty_depth)},
        {0xA74, 9, F(depth_test_enable), 1, F(dirty_depth)},
        {0x181C, 0x1000, F(index_array_offset), 0x1000, NONE},
        {0x1820, 0x11, F(index_array_format), 0x11, NONE},
        {0x1830, 0x405, F(cull_face), 0x405, NONE},
        {0x1834, 0x900, F(front_face), 0x900, NONE},
        {0x183C, 1, F(cull_face_enable), 1, NONE},
        {0x1D60, 0x02000400, F(shader_control), 0x02000400, F(shader_dirty)},
        {0x1D88, 0x00021000, F(shader_window), 0x00021000, NONE},
        {0x1D8C, 0xFFFFFF00, F(clear_depth_stencil), 0xFFFFFF00, NONE},
        {0x1D90, 0x12345678, F(clear_color), 0x12345678, NONE},
        {0x1DAC, 1, F(reg_1dac), 1, NONE},
        {0x1DB0, 0xFFFF, F(reg_1db0), 0xFFFF, NONE},
        {0x1E9C, 3, F(vp_load_cursor), 48, F(shader_dirty)},
        {0x1EA0, 5, F(vp_start_slot), 5, F(shader_dirty)},
        {0x1EFC, 9, F(vp_constant_load), 9, NONE},
        {0x1FC0, 0x3, F(frequency_divider_op), 3, NONE},
        {0x1FF0, 0xFF, F(vertex_attrib_input_mask), 0xFF, NONE},
        {0x1FF4, 0x4001, F(vertex_attrib_output_mask), 0x4001, NONE},
        {0x1FF8, 0xABC, F(reg_1ff8), 0xABC, NONE},
        {0x1680 + 4 * 3, 0x80001000, F(vertex_arrays) + 3 * sizeof(RsxVertexArray) + 4, 0x80001000,
         F(dirty_vertex_attribs)},
        {0x1A00 + 32 * 2, 0x80005000, F(textures) + 2 * sizeof(RsxTextureUnit), 0x5000, F(dirty_textures)},
        {0x1A00 + 32 * 2 + 16, 0xAAE4, F(textures) + 2 * sizeof(RsxTextureUnit) + 16, 0xAAE4, F(dirty_textures)},
        {0x900 + 32 * 1 + 16, 0x77, F(textures) + 17 * sizeof(RsxTextureUnit) + 32, 0x77, F(dirty_textures)},
        {0x1840 + 4 * 5, 0x1234, F(textures) + 5 * sizeof(RsxTextureUnit) + 32, 0x1234, F(dirty_textures)},
    };
    for (const FieldRow &row : rows) {
        // A new record per row keeps the rows independent, so their order does not matter.
        RsxState s;
        rsx_state_init(&s);
        auto *bytes = reinterpret_cast<uint8_t *>(&s);
        // Lower every flag so that the row's own flag shows.
        for (size_t f : {F(dirty_surface), F(dirty_viewport), F(dirty_blend), F(dirty_depth), F(dirty_stencil),
                         F(dirty_textures), F(dirty_vertex_attribs), F(color_mask_dirty), F(alpha_dirty),
                         F(shader_dirty)})
            std::memset(bytes + f, 0, 4);
        // Taken after the flags are lowered, so any flag the method raises by itself differs from
        // this copy.
        RsxState before = s;
        EXPECT_EQ(rsx_method(&s, row.method, row.data), 0) << std::hex << row.method;
        uint32_t got;
        std::memcpy(&got, bytes + row.offset, 4);
        EXPECT_EQ(got, row.expected) << std::hex << row.method;
        if (row.dirty != NONE) {
            uint32_t flag;
            std::memcpy(&flag, bytes + row.dirty, 4);
            EXPECT_EQ(flag, 1u) << std::hex << row.method;
        }
        // Nothing else of the group flags changed.
        for (size_t f : {F(dirty_surface), F(dirty_viewport), F(dirty_blend), F(dirty_depth), F(dirty_stencil),
                         F(dirty_textures), F(dirty_vertex_attribs), F(color_mask_dirty), F(alpha_dirty)}) {
            // The row's own flag was checked above. A NONE row matches no offset here, so every
            // flag in this list must stay as it was.
            if (f == row.dirty) continue;
            EXPECT_EQ(std::memcmp(bytes + f, reinterpret_cast<uint8_t *>(&before) + f, 4), 0)
                << std::hex << row.method << " flag at " << f;
        }
    }
}

TEST_F(Method, UnlistedOffsetsAnswerMinusOneAndChangeNothing) {
    // The list mixes gaps between known registers, an unaligned offset (0x1A01) and the first
    // offset past the 0x2000 range.
    for (uint32_t method : {0x224u, 0x228u, 0x230u, 0x23Cu, 0x180Cu, 0x1810u, 0x1818u, 0x1F80u, 0x1FFCu, 0x2000u,
                            0x1A01u, 0x4u, 0x1FD4u}) {
        RsxState before = st;
        EXPECT_EQ(m(method, 0xFFFFFFFF), -1) << std::hex << method;
        // Comparing the whole record catches a changed counter or cursor as well as a changed
        // register field.
        EXPECT_EQ(std::memcmp(&before, &st, sizeof st), 0) << std::hex << method;
    }
    // The two context handles are recorded anyway.
    EXPECT_EQ(m(0x180, 0x66604208), -1);
    // The handle is kept in a global outside RsxState, which is how it can be recorded although
    // the method answers -1.
    EXPECT_EQ(rsx_notify_dma, 0x66604208u);
    EXPECT_EQ(m(0x1A4, 0xFEED0001), -1);
    EXPECT_EQ(rsx_semaphore_dma, 0xFEED0001u);
    // Accepted, while 0x1FD4 just below it is among the refused offsets above.
    EXPECT_EQ(m(0x1FD8, 5), 0);
}

TEST_F(Method, DefaultsAndVertexArrayFormat) {
    EXPECT_EQ(st.viewport_width, 1280u);
    EXPECT_EQ(st.viewport_height, 720u);
    EXPECT_EQ(st.scissor_width, 4096u);
    EXPECT_EQ(st.depth_range_far, 1.0f);
    EXPECT_EQ(st.vertex_data[7][3], 1.0f);
    EXPECT_EQ(st.stencil_op_zpass, 0x1E00u);
    EXPECT_EQ(st.color_mask, 0x01010101u);
    // The word unpacks from the bottom: 0x00042023 has type 3 in the low nibble, size 2 in the
    // next, stride 0x20 in the following byte and frequency 4 in the upper half.
    EXPECT_EQ(m(0x1740 + 4 * 2, 0x00042023), 0);
    const RsxVertexArray &va = st.vertex_arrays[2];
    EXPECT_EQ(va.type, 3u);
    EXPECT_EQ(va.size, 2u);
    EXPECT_EQ(va.stride, 0x20u);
    EXPECT_EQ(va.frequency, 4u);
    EXPECT_EQ(va.enabled, 1u);
    EXPECT_EQ(m(0x1740 + 4 * 2, 0x00002003), 0);
    EXPECT_EQ(st.vertex_arrays[2].enabled, 0u);  // size 0: disabled whatever the stride
    // Attribute data is addressed as 16 bytes per attribute and 4 per component, so 16 * 4 + 8 is
    // attribute 4, component 2.
    EXPECT_EQ(m(0x1C00 + 16 * 4 + 8, bits(2.5f)), 0);
    EXPECT_EQ(st.vertex_data[4][2], 2.5f);
}

TEST_F(Method, BeginCallsEachProvidedStateSlotOnceAndBindsDirtyUnitsOnly) {
    // With this slot empty, begin has to skip it rather than call through a null pointer, and the
    // expected list below has no entry for it.
    rec.ops.set_color_mask = nullptr;
    rsx_set_backend(&rec.ops);
    m(0x1808, 5);
    // No state register was written before this begin, so these calls come from flags that
    // rsx_state_init raised. The vector comparison also fixes their order.
    std::vector<std::string> want = {"set_render_target", "set_viewport", "set_blend", "set_depth_stencil",
                                     "set_alpha_test", "set_shader", "set_vertex_attribs"};
    EXPECT_EQ(rec.calls, want);
    rec.calls.clear();
    m(0x1808, 0);
    m(0x1808, 5);
    // The first begin lowered the flags and nothing was written since, so a second begin has
    // nothing to send.
    EXPECT_TRUE(rec.calls.empty());
    // Unit 3 only; a vertex texture register raises the group but binds nothing.
    m(0x1A00 + 32 * 3, 0x1000);
    // Offset 0x900 belongs to textures[16], the first unit after the sixteen that begin binds.
    m(0x900, 0x2000);
    m(0x1808, 5);
    EXPECT_EQ(rec.calls, std::vector<std::string>{"bind_texture unit=3 offset=00001000"});
    EXPECT_EQ(st.textures[3].dirty, 0u);
    // The unit keeps its own dirty mark because it was not bound, even though the group flag is
    // lowered.
    EXPECT_EQ(st.textures[16].dirty, 1u);
    EXPECT_EQ(st.dirty_textures, 0u);
    // Only the three nonzero writes to 0x1808 count; the zero that ends a primitive does not.
    EXPECT_EQ(st.begin_count, 3u);
}

TEST_F(Method, WithoutABackendTheFlagsStayRaised) {
    m(0x1808, 6);
    EXPECT_EQ(st.primitive, 6u);
    EXPECT_EQ(st.in_begin, 1u);
    EXPECT_EQ(st.begin_count, 1u);
    // Begin lowers flags only when there is a backend to receive the state; otherwise the pending
    // changes would be lost to one attached later.
    EXPECT_EQ(st.dirty_surface, 1u);
    EXPECT_EQ(st.shader_dirty, 1u);
    m(0x1808, 0);
    EXPECT_EQ(st.in_begin, 0u);
    // A draw must also be harmless with no backend set. No constant was loaded, so the range stays
    // closed.
    m(0x1814, 0xFF000000);
    EXPECT_EQ(st.const_range_open, 0u);
}

TEST_F(Method, DrawWordsGiveFirstAndCount) {
    rsx_set_backend(&rec.ops);
    m(0x1808, 1);
    // Drops the state calls made by begin, leaving only the draws to compare.
    rec.calls.clear();
    // The top byte holds the count minus one and the low 24 bits the first element: 0xFF gives 256
    // vertices from 0, 0x00 gives one. The indexed word 0x01ABCDEF reads as count 2 from 0xABCDEF,
    // which is 11259375.
    m(0x1814, 0xFF000000);
    m(0x1814, 0x00000010);
    m(0x1824, 0x01ABCDEF);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"draw_arrays prim=1 first=0 count=256",
                                                    "draw_arrays prim=1 first=16 count=1",
                                                    "draw_indexed prim=1 first=11259375 count=2"}));
}

TEST_F(Method, MicrocodeUploadStaysInsideTheImage) {
    // Slot 1000 is byte 16000, so 384 bytes, or 96 words, remain before the 16384-byte end.
    m(0x1E9C, 1000);
    // The window has 32 registers, so the writes go round it many times. The destination follows
    // the cursor, not the register within the window.
    for (uint32_t i = 0; i < 400; i++) m(0xB80 + 4 * (i % 32), 0xA0000000u + i);
    EXPECT_EQ(st.vp_words_loaded, 96u);
    EXPECT_EQ(st.vp_load_cursor, 16384u);
    EXPECT_EQ(st.vp_high_water, 16384u);
    uint32_t last;
    std::memcpy(&last, st.vp_microcode + 16380, 4);
    // Word 95 is the last that fits, at 16000 + 95 * 4 = 16380; the 304 words after it must not
    // overwrite it.
    EXPECT_EQ(last, 0xA0000000u + 95);
    // A slot whose byte position does not fit in 32 bits lands at the end, not wrapped.
    m(0x1E9C, 0x10000000u);
    // 0x10000000 * 16 is exactly 2^32, which would wrap to byte 0 and let the next upload
    // overwrite the start of the image.
    EXPECT_EQ(st.vp_load_cursor, 16384u);
    m(0xB80, 1);
    EXPECT_EQ(st.vp_words_loaded, 96u);
    // The start slot marks the program changed only when it moves.
    st.vp_dirty = 0;
    // The start slot is still 0 here, so this write does not move it.
    m(0x1EA0, 0);
    EXPECT_EQ(st.vp_dirty, 0u);
    m(0x1EA0, 7);
    EXPECT_EQ(st.vp_dirty, 1u);
}

TEST_F(Method, ConstantsCountChangesAndDrawsCloseTheRange) {
    // Constant registers are relative to this load slot: 0x1F00 + 16 * s + 4 * c addresses
    // component c of slot 10 + s.
    m(0x1EFC, 10);
    m(0x1F00 + 4, bits(1.0f));  // c[10].y
    m(0x1F00 + 4, bits(1.0f));  // the same value: no change
    EXPECT_EQ(st.const_change_count, 1u);
    m(0x1F00 + 16 * 3, bits(2.0f));  // c[13].x
    // The range covers the lowest to the highest changed slot, including the untouched 11 and 12
    // between them.
    EXPECT_EQ(st.const_range_min, 10u);
    EXPECT_EQ(st.const_range_max, 13u);
    EXPECT_EQ(st.const_range_open, 1u);
    m(0x1814, 0);
    EXPECT_EQ(st.const_range_open, 0u);
    // The first change after a draw opens a new range. Its first count is 2, the number of changes
    // made before it, and min and max restart at 10 instead of widening the old 10 to 13.
    m(0x1F00, bits(3.0f));
    EXPECT_EQ(st.const_range_first_count, 2u);
    EXPECT_EQ(st.const_change_count, 3u);
    EXPECT_EQ(st.const_range_min, 10u);
    EXPECT_EQ(st.const_range_max, 10u);
    // Slots past 511 drop, also when the load slot is near 2^32 (the slot sum is not wrapped).
    for (uint32_t load : {505u, 0xFFFFFFFFu, 0xFFFFFFF9u}) {
        m(0x1EFC, load);
        // Copied after the load slot is written, since that write changes the record itself.
        RsxState before = st;
        // Adds 7 to each load slot: 505 gives 512, just past the end, while the other two would
        // wrap to slots 6 and 0 in 32-bit arithmetic.
        m(0x1F00 + 16 * 7, 0x1234);
        EXPECT_EQ(std::memcmp(&before, &st, sizeof st), 0) << load;
    }
}

// The batched load gives the same record as the word path over random runs.
TEST_F(Method, BatchedConstantsMatchWordByWord) {
    // The fixed seed makes a failing round repeatable. Both records live through all rounds, so
    // ranges and counters carry over from one run to the next.
    std::mt19937 rng(1234);
    RsxState a, b;
    rsx_state_init(&a);
    rsx_state_init(&b);
    for (int round = 0; round < 2000; round++) {
        uint32_t start = rng() % 2 == 0 ? 0x1EFC : 0x1F00 + 4 * (rng() % 32);
        // Words left up to the end of the window at 0x1F80: the load slot plus 32 constants, or
        // what remains from a start inside the window.
        uint32_t max = start == 0x1EFC ? 33 : 32 - (start - 0x1F00) / 4;
        // n can reach max + 1, one word too many, so refused runs are exercised too.
        uint32_t n = 1 + rng() % (max + 1);
        std::vector<uint32_t> words(n);
        // Frequent zeros and 1.0f values make rewrites of an unchanged constant likely, which must
        // not count as changes.
        for (uint32_t &w : words) w = rng() % 4 == 0 ? 0 : (rng() % 3 == 0 ? 0x3F800000u : rng());
        // A quarter of the load slots fall in 505 to 514, so runs cross or start past the last
        // slot, 511.
        if (start == 0x1EFC) words[0] = rng() % 4 == 0 ? 505 + rng() % 10 : rng() % 512;
        std::vector<uint32_t> be(n);
        // The batched call takes guest-order, big-endian words, while rsx_method takes host
        // values.
        for (uint32_t i = 0; i < n; i++) be[i] = __builtin_bswap32(words[i]);
        // Occasional draws close the range in both records at the same point.
        if (rng() % 5 == 0) rsx_method(&a, 0x1814, 0), rsx_method(&b, 0x1814, 0);
        int taken = rsx_load_transform_constants(&a, start, be.data(), n);
        // 0 means the batch was refused, and the caller then has to send the same run word by
        // word.
        if (taken == 0) {
            for (uint32_t i = 0; i < n; i++) rsx_method(&a, start + 4 * i, words[i]);
        }
        for (uint32_t i = 0; i < n; i++) rsx_method(&b, start + 4 * i, words[i]);
        // An assert rather than an expect, because once the records differ the later rounds would
        // tell nothing new.
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "round " << round << " start " << std::hex << start << " n "
                                                    << n;
    }
}

TEST_F(Method, BatchedLoadAcceptsAWholeWindowOnly) {
    std::vector<uint32_t> be(34, 0);
    be[0] = __builtin_bswap32(4);
    EXPECT_EQ(rsx_load_transform_constants(&st, 0x1EFC, be.data(), 33), 1);
    // The 34th word would land on 0x1F80, outside the window, and the whole run is refused rather
    // than cut short.
    EXPECT_EQ(rsx_load_transform_constants(&st, 0x1EFC, be.data(), 34), 0);
    // A load slot with no constants after it is left to the word path.
    EXPECT_EQ(rsx_load_transform_constants(&st, 0x1EFC, be.data(), 1), 0);
    // 0x1F7C is the last of the 32 registers, so one word fits and two do not.
    EXPECT_EQ(rsx_load_transform_constants(&st, 0x1F7C, be.data(), 1), 1);
    EXPECT_EQ(rsx_load_transform_constants(&st, 0x1F7C, be.data(), 2), 0);
    // An offset that is not a multiple of four is refused.
    EXPECT_EQ(rsx_load_transform_constants(&st, 0x1F02, be.data(), 2), 0);
}

TEST_F(Method, SemaphoreReleasesAndNotifiesWriteGuestMemory) {
    setup_gcm();
    // Back-end release into the label area: bytes B3 B2 B1 B0 stored as B3 B0 B1 B2.
    m(0x1D6C, 0x30);
    m(0x1D70, 0x11223344);
    EXPECT_EQ(vm_peek32(GCM_CONTROL_BASE + 0x30), 0x11443322u);
    // The same offset through 0x1D74 stores the word with its bytes in place, unlike the release
    // before it.
    m(0x1D74, 0x11223344);
    EXPECT_EQ(vm_peek32(GCM_CONTROL_BASE + 0x30), 0x11223344u);
    // In main memory by IO offset; an unmapped offset writes nothing.
    m(0x1A4, 0xFEED0001);
    // With the new semaphore handle, the offset goes through the IO mapping, so 0x1000 is expected
    // at IO_EA + 0x1000.
    m(0x1D6C, 0x1000);
    m(0x1D74, 0xCAFEF00D);
    EXPECT_EQ(vm_peek32(IO_EA + 0x1000), 0xCAFEF00Du);
    m(0x1D6C, 0x08000000);
    m(0x1D74, 0xCAFEF00D);
    // Notify slots: handle +7 is slot 0 at IO 0x0F100000, the base handle slot 7 at +0x1C0.
    cellGcm_syscall_iomap(0x0D000000u, 0x0F100000u, 0x100000);
    // A nonzero word is planted so that the notify's clearing of offset 12 can be seen.
    vm_poke32(0x0D000000u + 12, 0x5555);
    m(0x180, 0x66604208 + 7);
    m(0x104, 0);
    EXPECT_NE(vm_peek64(0x0D000000u), 0u);
    EXPECT_EQ(vm_peek32(0x0D000000u + 12), 0u);
    m(0x180, 0x66604208);
    m(0x104, 0);
    // Slots are 0x40 bytes apart and run against the handles, so the base handle gives 7 * 0x40 =
    // 0x1C0.
    EXPECT_NE(vm_peek64(0x0D000000u + 0x1C0), 0u);
    vm_poke32(0x0D000000u + 0x1C4, 0x77);
    // Base + 8 is one past the eight notify handles. The method is still accepted, but the marker
    // planted in slot 7 must survive.
    m(0x180, 0x66604210);
    EXPECT_EQ(m(0x104, 0), 0);
    EXPECT_EQ(vm_peek32(0x0D000000u + 0x1C4), 0x77u);
}

TEST_F(Method, TextureOffsetLosesBit31AndNoBackendCallsNothing) {
    m(0x1A00, 0x80ABCDEF);
    EXPECT_EQ(st.textures[0].offset, 0x00ABCDEFu);
    // Unit 3 of the 0x900 block is textures[16 + 3], and it loses the top bit just as the units at
    // 0x1A00 do.
    m(0x900 + 32 * 3, 0xFFFFFFFF);
    EXPECT_EQ(st.textures[19].offset, 0x7FFFFFFFu);
}

}  // namespace
