/*
 * Checks nid_from_name, which turns an export name into a 32-bit NID, against two tables of fixed
 * expected values. One table holds firmware names and the other describes synthetic names by
 * length alone, so a hashing error shows either as a wrong known NID or at one particular message
 * length.
 */
#include "runtime/hle/hle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct NidExample {
    const char *name;
    uint32_t nid;
};

// Firmware names with their published NIDs.
constexpr NidExample kFirmwareNids[] = {
    {"cellFsOpen", 0x718BF5F8u},
    {"cellFsClose", 0x2CB51F0Du},
    {"sys_process_exit", 0xE6F2C1E7u},
    {"cellGcmSetFlip", 0xDC09357Eu},
    {"cellGcmSetTile", 0xD0B1D189u},
    {"sys_prx_get_module_id_by_name", 0xE0998DBFu},
    {"sys_spu_image_import", 0xEBE5F72Fu},
    {"sys_net_initialize_network_ex", 0x139A9E9Bu},
    {"sys_net_finalize_network", 0xB68D5625u},
    {"sys_net_free_thread_context", 0xFDB8F926u},
    {"sceNpTusPollAsync", 0x19BCE18Cu},
    {"sceNpTusWaitAsync", 0xB8E8FF22u},
    {"socket", 0x9C056962u},
    {"socketclose", 0x6DB6E8CDu},
    {"socketpoll", 0x051EE3EEu},
    {"socketselect", 0x3F09E20Au},
    {"bind", 0xB0A59804u},
    {"recv", 0xFBA04F37u},
    {"recvfrom", 0x1F953B9Fu},
    {"sendto", 0x9647570Bu},
    {"setsockopt", 0x88F03575u},
    {"gethostbyname", 0x71F4C717u},
};

TEST(HleNid, PublishedExamples) {
    for (const NidExample &e : kFirmwareNids) {
        EXPECT_EQ(nid_from_name(e.name), e.nid) << e.name;
    }
}

// Name lengths whose message (name + 16 suffix bytes) ends right before, at and after the SHA-1
// padding boundaries (55/56 and 119/120 bytes) and a block boundary (64 bytes), plus multi-block.
TEST(HleNid, PaddingBoundaries) {
    struct Case {
        size_t len;
        uint32_t nid;
    };
    // With the 16 suffix bytes, lengths 39 and 40 give messages of 55 and 56 bytes, 47 and 48 give
    // 63 and 64, and 200 gives 216, which spans several blocks.
    constexpr Case kCases[] = {
        {0, 0xEEC67611u},   {39, 0xB57559B0u},  {40, 0x47A31861u},  {47, 0xC66FBA58u},
        {48, 0x74C0E363u},  {103, 0xF134D258u}, {104, 0x40B1AEACu}, {200, 0xC16FC87Eu},
    };
    for (const Case &c : kCases) {
        std::string name;
        // The letters repeat from a to z, and the expected NIDs hold for exactly this pattern.
        for (size_t i = 0; i < c.len; i++) name.push_back(static_cast<char>('a' + i % 26));
        EXPECT_EQ(nid_from_name(name.c_str()), c.nid) << "length " << c.len;
    }
}

}  // namespace
