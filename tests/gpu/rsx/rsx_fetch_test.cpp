// Vertex attribute fetch: the type table, half floats against the processor's own conversion,
// instancing, and reads that stay inside guest memory.
#include "rsx_test_util.h"

#include "gpu/rsx/rsx_fetch.h"

#include <cmath>
#include <cstring>
#include <immintrin.h>

namespace {

using namespace rsx_test;

uint32_t float_bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

__attribute__((target("f16c"))) float f16c(uint16_t h) {
    return _cvtsh_ss(h);
}

TEST(VertexFetch, EveryHalfAsTheProcessorConvertsItExceptDenormalsAndNaNs) {
    for (uint32_t h = 0; h < 65536; h++) {
        uint32_t got = float_bits(rsx_half_to_float(static_cast<uint16_t>(h)));
        uint32_t sign = (h & 0x8000u) << 16;
        uint32_t exp = (h >> 10) & 31u, mant = h & 0x3FFu;
        if (exp == 0) {
            ASSERT_EQ(got, sign) << std::hex << h;  // denormals flushed to a signed zero
        } else if (exp == 31 && mant != 0) {
            // A NaN keeps its mantissa as it is (the processor would set the quiet bit).
            ASSERT_EQ(got, sign | 0x7F800000u | mant << 13) << std::hex << h;
        } else {
            ASSERT_EQ(got, float_bits(f16c(static_cast<uint16_t>(h)))) << std::hex << h;
        }
    }
    EXPECT_EQ(rsx_half_to_float(0x3C00), 1.0f);
    EXPECT_EQ(rsx_half_to_float(0xFC00), -INFINITY);
}

class Fetch : public testing::Test {
protected:
    void SetUp() override {
        setup_gcm();
        rsx_state_init(&st);
    }
    // Attribute a: an array at local offset `offset` with the given format word.
    void array(uint32_t a, uint32_t offset, uint32_t format) {
        rsx_method(&st, 0x1680 + 4 * a, offset);
        rsx_method(&st, 0x1740 + 4 * a, format);
    }
    RsxState st;
    float out[4];
};

constexpr uint32_t LOCAL_VB = 0x00200000u;
constexpr uint32_t VB_EA = GCM_LOCAL_ADDRESS + LOCAL_VB;

TEST_F(Fetch, TypeTableConversions) {
    struct Row {
        uint32_t type;
        std::vector<uint8_t> bytes;
        float want;
    };
    const Row rows[] = {
        {1, {0x80, 0x00}, -32768.0f / 32767.0f},
        {1, {0x7F, 0xFF}, 1.0f},
        {2, {0x40, 0x49, 0x0F, 0xDB}, 3.14159274f},
        {3, {0x3C, 0x00}, 1.0f},
        {3, {0x00, 0x01}, 0.0f},
        {4, {0xFF}, 1.0f},
        {4, {0x33}, 51.0f / 255.0f},
        {5, {0xFF, 0xFE}, -2.0f},
        {7, {0xC8}, 200.0f},
        {0, {0x3F, 0x80, 0x00, 0x00}, 1.0f},
        {6, {0x40, 0x00, 0x00, 0x00}, 2.0f},
    };
    for (const Row &r : rows) {
        std::memcpy(vm_base + VB_EA, r.bytes.data(), r.bytes.size());
        array(0, LOCAL_VB, 0x10 << 8 | 1 << 4 | r.type);
        rsx_fetch_vertex_attrib(&st, 0, 0, out);
        EXPECT_EQ(out[0], r.want) << "type " << r.type;
        EXPECT_EQ(out[3], 1.0f);
    }
}

TEST_F(Fetch, ShortArraysKeepTheCurrentValueInTheirOtherLanes) {
    float v[3] = {1.5f, 2.5f, 3.5f};
    for (int i = 0; i < 3; i++) vm_poke32(VB_EA + 4 * i, float_bits(v[i]));
    rsx_method(&st, 0x1C00 + 8, float_bits(7.0f));  // current z of attribute 0
    array(0, LOCAL_VB, 12 << 8 | 3 << 4 | 2);
    rsx_fetch_vertex_attrib(&st, 0, 0, out);
    EXPECT_EQ(out[0], 1.5f);
    EXPECT_EQ(out[2], 3.5f);
    EXPECT_EQ(out[3], 1.0f);
    array(0, LOCAL_VB, 12 << 8 | 2 << 4 | 2);
    rsx_fetch_vertex_attrib(&st, 0, 0, out);
    EXPECT_EQ(out[1], 2.5f);
    EXPECT_EQ(out[2], 7.0f);
}

TEST_F(Fetch, FrequencyDividesOrTakesTheModulo) {
    for (uint32_t i = 0; i < 8; i++) vm_poke32(VB_EA + 4 * i, float_bits(static_cast<float>(i)));
    array(1, LOCAL_VB, 4u << 16 | 4 << 8 | 1 << 4 | 2);
    for (uint32_t vtx = 0; vtx < 8; vtx++) {
        rsx_fetch_vertex_attrib(&st, 1, vtx, out);
        EXPECT_EQ(out[0], static_cast<float>(vtx / 4)) << vtx;
    }
    rsx_method(&st, 0x1FC0, 1u << 1);
    rsx_fetch_vertex_attrib(&st, 1, 5, out);
    EXPECT_EQ(out[0], 1.0f);
}

TEST_F(Fetch, DisabledArraysAndMainMemoryArrays) {
    array(2, LOCAL_VB, 4 << 8 | 0 << 4 | 2);  // size 0: disabled
    rsx_method(&st, 0x1C00 + 32, float_bits(9.0f));
    rsx_fetch_vertex_attrib(&st, 2, 0, out);
    EXPECT_EQ(out[0], 9.0f);
    EXPECT_EQ(rsx_vertex_attrib_ptr(&st, 2), nullptr);
    // Bit 31: main memory through the IO map.
    vm_poke32(IO_EA + 0x40, float_bits(4.25f));
    array(3, 0x80000040u, 4 << 8 | 1 << 4 | 2);
    rsx_fetch_vertex_attrib(&st, 3, 0, out);
    EXPECT_EQ(out[0], 4.25f);
    EXPECT_EQ(rsx_vertex_attrib_ptr(&st, 3), vm_base + IO_EA + 0x40);
    EXPECT_EQ(rsx_load_be_float(vm_base + IO_EA + 0x40), 4.25f);
}

TEST_F(Fetch, CallerBaseIsReadOnlyInsideGuestMemory) {
    array(0, LOCAL_VB, 255 << 8 | 4 << 4 | 2);
    rsx_method(&st, 0x1C00, float_bits(-1.0f));
    // A vertex index whose offset reaches past the reservation keeps the current value.
    const uint8_t *near_top = vm_base + VM_RESERVATION_SIZE - 300;
    rsx_fetch_attrib_convert(&st, 0, 2, out, near_top);
    EXPECT_EQ(out[0], -1.0f);
    rsx_fetch_attrib_convert(&st, 0, 0x7FFFFFFF, out, vm_base);
    EXPECT_EQ(out[0], -1.0f);
    // A base outside guest memory is not read at all.
    float host[4] = {5, 6, 7, 8};
    rsx_fetch_attrib_convert(&st, 0, 0, out, reinterpret_cast<const uint8_t *>(host));
    EXPECT_EQ(out[0], -1.0f);
    // Inside it reads as the guest form does.
    vm_poke32(VB_EA + 255, float_bits(6.5f));
    rsx_fetch_attrib_convert(&st, 0, 1, out, vm_base + VB_EA);
    EXPECT_EQ(out[0], 6.5f);
}

TEST_F(Fetch, GuestAddressesWrapAtThirtyTwoBits) {
    // Offset near the top of local memory plus stride x index wraps; the read stays in the reservation.
    array(0, 0x7FFFFFF0u, 255 << 8 | 4 << 4 | 2);
    rsx_fetch_vertex_attrib(&st, 0, 0xFFFFFFFFu, out);
    SUCCEED();
}

}  // namespace
