// The recolour hooks with stand-ins for the game's functions: the install and its line, the model
// attribute map and tag fallback with its cap, the list and draw hooks' records, the archive and
// model hooks on guest buffers, and hostile registers.
#include "game/game_data.h"
#include "game/game_patches.h"
#include "game/hue_shift.h"
#include "game/par_recolor.h"
#include "game/portrait_cache.h"
#include "game/recolor_hooks.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_func_table.h"
#include "tests/game/game_test_util.h"
#include "tests/game/hook_test_util.h"
#include "tests/libs/cellFs/cellfs_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

using testing::HasSubstr;

namespace {

// The order matters to the install tests: the one for the missing list function removes entry 5,
// 0x285638, by position. 0x278910 is called by the list hook but not hooked, so it is not listed.
constexpr uint32_t RECOLOR_HOOKS[22] = {0x4FFDB0, 0x7A864,  0x118034, 0x7B9B4, 0x212AEC, 0x285638, 0x4F2BC, 0x4F4BC,
                                        0x4F854,  0x50180,  0x53C50,  0x54994, 0x59DD4,  0x5A0F8,  0x211DBC, 0x211FD0,
                                        0x4DDF8,  0x4D808,  0x2CD4C,  0xA0ED4, 0x23EAAC, 0x2326E8};

class RecolorHooks : public testing::Test {
protected:
    // Each test has its own folder, which stays empty unless the test writes an archive to it.
    TempDir tmp;
    void SetUp() override {
        game_test_guest_memory();
        fake_ops_install();
        stubs_register();
        // The digests of recoloured textures outlive a test, so they are cleared to keep one
        // test's textures from affecting the next.
        par_recolored_digests_clear();
    }
    // Kept out of SetUp because installing loads the cache: a test that needs portraits or stock
    // digests must put them in place first. The printed line is kept for the tests that check it.
    void install() {
        testing::internal::CaptureStdout();
        store_recolor_hooks_install(tmp.path.c_str());
        line = testing::internal::GetCapturedStdout();
    }
    std::string line;
};

int hooked(const std::vector<uint32_t> &addrs) {
    int n = 0;
    for (uint32_t a : addrs) {
        int before = stub_calls(a);
        PpuContext ctx = hook_context({0, 0, 0});
        PpuFn fn = ppu_func_lookup(a);
        call_hook(a, &ctx);
        // A hook in front still runs the stand-in exactly once.
        EXPECT_EQ(stub_calls(a), before + 1) << std::hex << a;
        n += fn != nullptr;
    }
    return n;
}

TEST_F(RecolorHooks, InstallRegistersAllWithAnEmptyCache) {
    std::vector<PpuFn> before;
    for (uint32_t a : RECOLOR_HOOKS) before.push_back(ppu_func_lookup(a));
    install();
    EXPECT_EQ(line, "[store] portrait + 3D model recolor hooks installed (cache=18-pack-only, species=0)\n");
    int replaced = 0;
    for (size_t i = 0; i < 22; i++) replaced += ppu_func_lookup(RECOLOR_HOOKS[i]) != before[i];
    EXPECT_EQ(replaced, 22);
    EXPECT_EQ(hooked(std::vector<uint32_t>(std::begin(RECOLOR_HOOKS), std::end(RECOLOR_HOOKS))), 22);
}

TEST(RecolorHooksInstall, TheListHookNeedsTheListFunction) {
    game_test_guest_memory();
    fake_ops_install();
    std::vector<uint32_t> only(std::begin(RECOLOR_HOOKS), std::end(RECOLOR_HOOKS));
    only.erase(only.begin() + 5);  // no function at 0x285638 either
    stubs_register_only(only);
    TempDir tmp;
    testing::internal::CaptureStdout();
    store_recolor_hooks_install(tmp.path.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ppu_func_lookup(0x285638), nullptr);
    PpuContext ctx = hook_context();
    call_hook(0x7A864, &ctx);
    EXPECT_EQ(stub_calls(0x7A864), 1);  // the stand-in itself: 0x278910 is missing, no hook
}

constexpr uint32_t OBJ = 0x01100000u;

// Runs the hook that records a model's attribute: the object goes in r3 and the attribute in r5.
void start(uint32_t obj, uint32_t attr) {
    PpuContext ctx = hook_context({obj, 0, attr});
    call_hook(0x4F2BC, &ctx);
}

TEST_F(RecolorHooks, ModelAttributesAndTheirTags) {
    install();
    start(OBJ, 3);
    start(OBJ, 5);
    // Starting the same object twice keeps the later attribute.
    EXPECT_EQ(model_attribute_lookup(OBJ), 5);
    start(OBJ + 0x1000, 6);  // not an attribute: not recorded
    EXPECT_EQ(model_attribute_lookup(OBJ + 0x1000), ATTRIBUTE_NONE);
    // Objects that were never started are judged by the four bytes at +0x122. "_WA" with its
    // closing zero counts; the unknown "_XQ" and the unterminated "_WAx" give no attribute.
    const uint8_t wa[4] = {'_', 'W', 'A', 0}, xx[4] = {'_', 'X', 'Q', 0}, open[4] = {'_', 'W', 'A', 'x'};
    std::memcpy(vm_base + OBJ + 0x2000 + 0x122, wa, 4);
    std::memcpy(vm_base + OBJ + 0x3000 + 0x122, xx, 4);
    std::memcpy(vm_base + OBJ + 0x4000 + 0x122, open, 4);
    EXPECT_EQ(model_attribute_lookup(OBJ + 0x2000), ATTRIBUTE_WA);
    EXPECT_EQ(model_attribute_lookup(OBJ + 0x3000), ATTRIBUTE_NONE);
    EXPECT_EQ(model_attribute_lookup(OBJ + 0x4000), ATTRIBUTE_NONE);
    EXPECT_EQ(model_attribute_lookup(0xF0000000u), ATTRIBUTE_NONE);
    // The 1026th object empties the map first.
    model_attribute_clear();
    // The objects are 0x200 apart, the last at OBJ + 0x90000, so the one at OBJ + 0x400000 is new
    // and makes the 1026th.
    for (uint32_t i = 0; i < 1025; i++) start(OBJ + 0x10000 + 0x200 * i, 2);
    EXPECT_EQ(model_attribute_count(), 1025u);
    start(OBJ + 0x400000, 4);
    EXPECT_EQ(model_attribute_count(), 1u);
    EXPECT_EQ(model_attribute_lookup(OBJ + 0x10000), ATTRIBUTE_NONE);
    EXPECT_EQ(model_attribute_lookup(OBJ + 0x400000), ATTRIBUTE_DA);
    // Three starts at the top, 1025 in the loop and one more. The start with attribute 6 is among
    // them: the game's function runs even when nothing is recorded.
    EXPECT_EQ(stub_calls(0x4F2BC), 1029);
}

constexpr uint32_t OWNER = 0x01200000u, LIST = 0x01210000u, REC = 0x01220000u;

struct Added {
    uint16_t item, zero, ffff;
    uint64_t attr;
};

std::vector<Added> g_added;

// Builds a list whose current record has the given item and attribute, with the owner's two bytes
// and the entry count. It also empties g_added, so each row sees only its own additions.
void list_setup(uint32_t item, uint32_t attr, uint8_t owner_attr, uint8_t owner_b1, uint16_t count) {
    vm_poke32(LIST + 0x12A8, REC);
    vm_poke16(REC, static_cast<uint16_t>(item));
    vm_poke32(REC + 0x1C, attr);
    vm_poke8(OWNER + 0xB0, owner_attr);
    vm_poke8(OWNER + 0xB1, owner_b1);
    vm_poke16(LIST + 0x12BC, count);
    g_added.clear();
    g_stub_action[0x278910] = [](PpuContext *c) {
        uint32_t rec = static_cast<uint32_t>(c->gpr[4]);
        EXPECT_EQ(c->gpr[3], LIST);
        EXPECT_EQ(c->gpr[5], OWNER);
        EXPECT_EQ(c->gpr[6], 1u);
        EXPECT_EQ(c->gpr[8], 0u);
        // Inside the hook's frame.
        EXPECT_GE(rec, static_cast<uint32_t>(c->gpr[1]));
        // The record is six bytes long and must lie inside the 144-byte frame the hook has opened
        // on the guest stack.
        EXPECT_LE(rec + 6, static_cast<uint32_t>(c->gpr[1]) + 144);
        g_added.push_back({vm_peek16(rec), vm_peek16(rec + 2), vm_peek16(rec + 4), c->gpr[7]});
        // Raises the count as entries are added, because the hook has to see it grow to stop at
        // its cap. The odd result shows that the hook does not pass on what this function returns.
        vm_poke16(LIST + 0x12BC, static_cast<uint16_t>(vm_peek16(LIST + 0x12BC) + 1));
        c->gpr[3] = 0xBAD;
    };
}

std::vector<uint16_t> items() {
    std::vector<uint16_t> v;
    for (const Added &a : g_added) {
        EXPECT_EQ(a.zero, 0);
        EXPECT_EQ(a.ffff, 0xFFFF);
        // An added item is its base plus its attribute: 4051 is 4048 + 3, and 3655 is 3652 + 3.
        EXPECT_EQ(a.item - (a.item >= 4048 ? 4048u : 3652u), a.attr);
        v.push_back(a.item);
    }
    return v;
}

TEST_F(RecolorHooks, ListEntriesForTheOtherAttributes) {
    install();
    struct Row {
        uint32_t item, attr;
        uint8_t owner_attr, owner_b1;
        uint16_t count;
        std::vector<uint16_t> want;
    };
    // The base is the item minus its attribute and must be 3652 or 4048. 4050 - 2 = 4048 adds the
    // five other attributes, while 3653 - 1 = 3652 adds only 0, 3 and 5. Starting at 118, two
    // additions bring the count to 120 and the hook stops.
    const Row rows[] = {
        {3653, 1, 1, 0, 0, {3652, 3655, 3657}},
        {4050, 2, 2, 0, 0, {4048, 4049, 4051, 4052, 4053}},
        {4050, 2, 2, 0, 118, {4048, 4049}},  // the count passes 119
        {4050, 2, 2, 0, 120, {}},
        {3654, 1, 1, 0, 0, {}},                // neither base
        {3653, 1, 1, 1, 0, {}},                // owner byte +0xB1 set
        {3653, 1, 2, 0, 0, {}},                // owner attribute differs
        {3658, 6, 6, 0, 0, {}},                // no attribute
    };
    for (const Row &r : rows) {
        list_setup(r.item, r.attr, r.owner_attr, r.owner_b1, r.count);
        PpuContext ctx = hook_context({OWNER, LIST});
        // Values the hook must hand back unchanged, although it makes further guest calls of its
        // own.
        ctx.cr = 0x12345678;
        ctx.lr = 0xABCDEF;
        g_stub_action[0x7A864] = [](PpuContext *c) { c->gpr[3] = 77; };
        int calls = stub_calls(0x7A864);
        call_hook(0x7A864, &ctx);
        EXPECT_EQ(items(), r.want) << r.item;
        EXPECT_EQ(stub_calls(0x7A864), calls + 1);
        EXPECT_EQ(ctx.gpr[1], TEST_STACK);
        EXPECT_EQ(ctx.gpr[3], 77u);  // the game function's result
        EXPECT_EQ(ctx.cr, 0x12345678u);
        EXPECT_EQ(ctx.lr, 0xABCDEFu);
        if (!r.want.empty()) {
            EXPECT_EQ(vm_peek64(TEST_STACK - 144), TEST_STACK);  // the frame's back chain
        }
    }
}

constexpr uint32_t DRAW = 0x01300000u, W = 0x01310000u, TABLES = 0x01320000u, ROWT = 0x01330000u,
                   RESULTS = 0x01340000u;

// Lays out the chain the draw hook follows. The 2 at DRAW + 0x2C picks a pointer in steps of 160,
// leading to ROWT; the 9 at DRAW + 0x38 picks the byte there, 4; and result 4, in steps of 20,
// holds the kind and the attribute.
void draw_setup(uint32_t kind, uint32_t attr) {
    vm_poke32(static_cast<uint32_t>(TEST_TOC) - 0x3814, W);
    vm_poke32(W, TABLES);
    vm_poke32(DRAW + 0x2C, 2);
    vm_poke32(DRAW + 0x38, 9);
    vm_poke32(TABLES + 0x1B94 + 160 * 2, ROWT);
    vm_poke32(TABLES + 0x1B74, RESULTS);
    vm_poke8(ROWT + 9, 4);
    vm_poke32(RESULTS + 20 * 4, kind);
    vm_poke32(RESULTS + 20 * 4 + 4, attr);
    vm_poke32(DRAW + 0x14, 10);
    // The game's function moves the state from 10 to 40, and it is this change that makes the hook
    // draw.
    g_stub_action[0x118034] = [](PpuContext *) { vm_poke32(DRAW + 0x14, 40); };
    // Marks the three output words, so an untouched word can be told from a drawn attribute.
    for (uint32_t k = 0; k < 3; k++) vm_poke32(0x604B34 + 4 * k, 0xEEEE);
}

TEST_F(RecolorHooks, AttributeDrawWritesAPair) {
    install();
    std::set<uint32_t> pairs;
    for (int i = 0; i < 40; i++) {
        draw_setup(i % 2 ? 6 : 72, 3);
        PpuContext ctx = hook_context({DRAW});
        call_hook(0x118034, &ctx);
        uint32_t a0 = vm_peek32(0x604B34), a1 = vm_peek32(0x604B38), a2 = vm_peek32(0x604B3C);
        EXPECT_EQ(a0, 3u);
        EXPECT_NE(a1, a2);
        EXPECT_LT(a1, 6u);
        EXPECT_LT(a2, 6u);
        EXPECT_NE(a1, 3u);
        EXPECT_NE(a2, 3u);
        // Both values are below 6, so a1 * 6 + a2 is different for each ordered pair: 1 and 4 give
        // 10, while 4 and 1 give 25.
        pairs.insert(a1 * 6 + a2);
    }
    EXPECT_GT(pairs.size(), 1u);  // drawn, not fixed
    // Already 40 before the call, another kind, or a broken table: nothing written.
    for (int c = 0; c < 4; c++) {
        // The four cases in turn: state already 40, kind 7, attribute 6, and an unusable results
        // pointer. The changes for cases 0 and 3 follow the setup because it would overwrite them.
        draw_setup(c == 1 ? 7 : 6, c == 2 ? 6 : 1);
        if (c == 0) vm_poke32(DRAW + 0x14, 40);
        if (c == 3) vm_poke32(TABLES + 0x1B74, 0xF0000000u);
        PpuContext ctx = hook_context({DRAW});
        call_hook(0x118034, &ctx);
        EXPECT_EQ(vm_peek32(0x604B34), 0xEEEEu) << c;
    }
}

TEST_F(RecolorHooks, ArchiveAndModelHooksOnGuestBuffers) {
    // A game folder whose cache has 56's fixed portraits; placeholders the stock digests know.
    write_paa(tmp.path, build_paa({{"texture/quorlin/56_WI.bin", build_portrait_par("s", 1)},
                                   {"texture/quorlin/50_WA.bin", build_portrait_par("s", 2)}}));
    // Has to be set before the install, which loads the cache. The archive's portraits use other
    // patterns than 77 to 79, so they are not taken for stock and both species load.
    GameData g{};
    std::vector<uint8_t> stock[3];
    for (uint32_t k = 0; k < 3; k++) stock[k] = pattern_bytes(PORTRAIT_KIND_SIZE[k], 77 + k);
    g.stock_kind0 = {true, fnv1a64(stock[0].data(), stock[0].size())};
    g.stock_kind1 = {true, fnv1a64(stock[1].data(), stock[1].size())};
    g.stock_kind2 = {true, fnv1a64(stock[2].data(), stock[2].size())};
    game_data_set(g);
    install();
    EXPECT_THAT(line, HasSubstr("(cache=ready, species=2)"));
    // An archive as the game would load it, with the three stock textures. Its first name carries
    // 56 and WA, which selects fixed set 0.
    std::vector<uint8_t> par = build_par({{"quor1_56_WA.gtf", 0xA8, stock[0]}, {"b", 0xA8, stock[1]}, {"c", 0xA8, stock[2]}});
    constexpr uint32_t BUF = 0x02000000u;
    // Size 200 is a window too small for the archive; 0 means 8 MiB.
    std::memcpy(vm_base + BUF, par.data(), par.size());
    PpuContext ctx = hook_context({0, BUF, 200});
    call_hook(0x4FFDB0, &ctx);
    EXPECT_EQ(std::memcmp(vm_base + BUF, par.data(), par.size()), 0);
    ctx = hook_context({0, BUF, 0});
    call_hook(0x4FFDB0, &ctx);
    std::vector<uint8_t> got(vm_base + BUF, vm_base + BUF + par.size());
    const PortraitCache *cache = par_hook_cache();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(par_texels(got, 0), par_texels(got, 0) + PORTRAIT_KIND_SIZE[0]), cache->fixed[0].t0);
    EXPECT_EQ(stub_calls(0x4FFDB0), 2);

    // A model recorded as DA: its request buffer and its direct buffer are recoloured to DA.
    start(OBJ, ATTRIBUTE_DA);
    std::vector<uint8_t> model = build_par({{"12_body_WA.gtf", 0x86, pattern_bytes(256, 3)}});
    constexpr uint32_t OWNER2 = 0x02100000u, DESC = 0x02110000u, MBUF = 0x02120000u, MBUF2 = 0x02130000u;
    std::memcpy(vm_base + MBUF, model.data(), model.size());
    std::memcpy(vm_base + MBUF2, model.data(), model.size());
    // This hook finds its buffer through the owner: a descriptor at +0x12A8 with the address at
    // +0x10 and the size at +0x14. The hook at 0x211FD0 further down gets the buffer directly in
    // r4.
    vm_poke32(OWNER2 + 0x12A8, DESC);
    vm_poke32(DESC + 0x10, MBUF);
    vm_poke32(DESC + 0x14, static_cast<uint32_t>(model.size()));
    ctx = hook_context({OBJ, OWNER2});
    call_hook(0x212AEC, &ctx);
    std::vector<uint8_t> m1(vm_base + MBUF, vm_base + MBUF + model.size());
    // The attribute recorded for the object wins over the tag in the texture's name, and the name
    // is changed along with the texels.
    EXPECT_EQ(par_name(m1, 0), "12_body_DA.gtf");
    ctx = hook_context({OBJ, MBUF2});
    call_hook(0x211FD0, &ctx);
    std::vector<uint8_t> m2(vm_base + MBUF2, vm_base + MBUF2 + model.size());
    EXPECT_EQ(m2, m1);  // the same texture in another buffer is recoloured the same way
    EXPECT_EQ(stub_calls(0x212AEC), 1);
    EXPECT_EQ(stub_calls(0x211FD0), 1);
    game_data_set(GameData{});
}

TEST_F(RecolorHooks, HostileRegistersWriteNothing) {
    install();
    // Zero, an address below 64 KiB, one high in the address space, and one so near its end that
    // adding an offset would wrap past 32 bits.
    for (uint64_t bad : {0ull, 0xFFFFull, 0xF0000000ull, 0xFFFFFFF0ull}) {
        for (uint32_t a : RECOLOR_HOOKS) {
            if (a == 0x4F2BC || a == 0x4F4BC) continue;  // recording a model touches no guest memory anyway
            PpuContext ctx = hook_context({bad, bad, bad});
            uint64_t before = guest_stores();
            int calls = stub_calls(a);
            call_hook(a, &ctx);
            EXPECT_EQ(guest_stores(), before) << std::hex << a << " " << bad;
            // A refused argument only cancels the hook's own work; the game's function must still
            // run once.
            EXPECT_EQ(stub_calls(a), calls + 1) << std::hex << a;
        }
    }
    // A descriptor chain that breaks at each link.
    constexpr uint32_t OWNER2 = 0x02100000u, DESC = 0x02110000u;
    for (uint32_t bad : {0u, 0xFFFFu, 0xF0000000u, 0xFFFFFFF0u}) {
        // First the pointer to the descriptor is bad. Then that link is good and the buffer
        // address inside the descriptor is bad, with size 0. The 0x7B9B4 hook must write nothing
        // in either case.
        vm_poke32(OWNER2 + 0x12A8, bad);
        PpuContext ctx = hook_context({OBJ, OWNER2});
        uint64_t before = guest_stores();
        call_hook(0x7B9B4, &ctx);
        vm_poke32(OWNER2 + 0x12A8, DESC);
        vm_poke32(DESC + 0x10, bad);
        vm_poke32(DESC + 0x14, 0);
        call_hook(0x7B9B4, &ctx);
        EXPECT_EQ(guest_stores(), before) << bad;
    }
}

}  // namespace
