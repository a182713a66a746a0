// Recolouring PAR texture archives and model containers: portraits from the cache over stock
// placeholders (three- and eighteen-texture archives), the fixed model recolours with injected
// digests, the recolour to an attribute with its renaming and digest record, model containers,
// the hooks' window, page generations of guest edits, and two threads on one texture.
#include "game/game_data.h"
#include "game/hue_shift.h"
#include "game/par_recolor.h"
#include "game/portrait_cache.h"
#include "platform/platform_vm.h"
#include "runtime/memory/vm.h"
#include "tests/game/game_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> stock(uint32_t kind) { return pattern_bytes(PORTRAIT_KIND_SIZE[kind], 900 + kind); }
std::vector<uint8_t> art(uint32_t seed, uint32_t kind) { return pattern_bytes(PORTRAIT_KIND_SIZE[kind], seed * 10 + kind); }

class Par : public testing::Test {
protected:
    std::unique_ptr<PortraitCache> cache = std::make_unique<PortraitCache>();
    void SetUp() override {
        portrait_cache_reset(cache.get());
        par_recolored_digests_clear();
        GameData g{};
        g.stock_kind0 = {true, fnv1a64(stock(0).data(), stock(0).size())};
        g.stock_kind1 = {true, fnv1a64(stock(1).data(), stock(1).size())};
        g.stock_kind2 = {true, fnv1a64(stock(2).data(), stock(2).size())};
        game_data_set(g);
    }
    void TearDown() override { game_data_set(GameData{}); }
    static void fill(PortraitTextureSet *s, uint32_t seed) {
        s->t0 = art(seed, 0);
        s->t1 = art(seed, 1);
        s->t2 = art(seed, 2);
        s->valid = 1;
    }
};

std::vector<uint8_t> three(const std::string &first, std::vector<uint8_t> t0, std::vector<uint8_t> t1, std::vector<uint8_t> t2) {
    return build_par({{first, 0xA8, std::move(t0)}, {"b", 0xA8, std::move(t1)}, {"c", 0xA8, std::move(t2)}});
}

std::vector<uint8_t> recolored(std::vector<uint8_t> t, uint8_t from, uint8_t to) {
    colour_pairs_recolor_attribute(t.data(), t.size(), from, to);
    return t;
}

std::vector<uint8_t> shifted(std::vector<uint8_t> t, uint32_t mode) {
    colour_pairs_hue_shift(t.data(), t.size(), mode);
    return t;
}

std::vector<uint8_t> texels(std::vector<uint8_t> &par, uint32_t i) {
    return std::vector<uint8_t>(par_texels(par, i), par_texels(par, i) + par_texel_size(par, i));
}

TEST_F(Par, ThreeTextureFixedSetsOverStockOnly) {
    fill(&cache->fixed[0], 1);
    std::vector<uint8_t> par = three("quor1_56_WA.gtf", stock(0), stock(1), stock(2));
    EXPECT_EQ(par_apply_cached_textures(par.data(), par.size(), cache.get(), true), 3u);
    for (uint32_t k = 0; k < 3; k++) EXPECT_EQ(texels(par, k), art(1, k)) << k;
    // One texture already the game's own art: kept, the other two replaced.
    std::vector<uint8_t> mixed = three("quor1_56_WA.gtf", stock(0), art(7, 1), stock(2));
    EXPECT_EQ(par_apply_cached_textures(mixed.data(), mixed.size(), cache.get(), true), 2u);
    EXPECT_EQ(texels(mixed, 1), art(7, 1));
    EXPECT_EQ(texels(mixed, 2), art(1, 2));
    // No cache, or an invalid set: nothing.
    std::vector<uint8_t> again = three("quor1_56_WA.gtf", stock(0), stock(1), stock(2));
    EXPECT_EQ(par_apply_cached_textures(again.data(), again.size(), nullptr, true), 0u);
    again = three("quor1_56_DA.gtf", stock(0), stock(1), stock(2));
    EXPECT_EQ(par_apply_cached_textures(again.data(), again.size(), cache.get(), true), 0u);
}

TEST_F(Par, ThreeTextureSlotRecolouredToTheArchivesAttribute) {
    fill(&cache->slot[71], 3);
    cache->slot_attribute[71] = ATTRIBUTE_WA;
    std::vector<uint8_t> par = three("quor1_71_EA.gtf", stock(0), stock(1), stock(2));
    EXPECT_EQ(par_apply_cached_textures(par.data(), par.size(), cache.get(), true), 3u);
    for (uint32_t k = 0; k < 3; k++) EXPECT_EQ(texels(par, k), recolored(art(3, k), ATTRIBUTE_WA, ATTRIBUTE_EA)) << k;
    // A slot above 95, an unknown code, an empty slot: nothing.
    for (const char *name : {"quor1_99_EA.gtf", "quor1_71_XX.gtf", "quor1_72_EA.gtf", "quor2_71_EA.gtf"}) {
        std::vector<uint8_t> p = three(name, stock(0), stock(1), stock(2));
        EXPECT_EQ(par_apply_cached_textures(p.data(), p.size(), cache.get(), true), 0u) << name;
    }
}

std::vector<uint8_t> eighteen(const std::string &first, const std::vector<std::vector<uint8_t>> &textures) {
    std::vector<ParTexture> t;
    for (uint32_t i = 0; i < 18; i++) t.push_back({i == 0 ? first : "t" + std::to_string(i), 0xA8, textures[i]});
    return build_par(t);
}

// Entry i + 6j: kind j of attribute i; every group stock unless listed with its art seed.
std::vector<std::vector<uint8_t>> groups(std::vector<std::pair<uint32_t, uint32_t>> art_groups) {
    std::vector<std::vector<uint8_t>> t(18);
    for (uint32_t i = 0; i < 6; i++)
        for (uint32_t j = 0; j < 3; j++) t[i + 6 * j] = stock(j);
    for (auto [g, seed] : art_groups)
        for (uint32_t j = 0; j < 3; j++) t[g + 6 * j] = art(seed, j);
    return t;
}

TEST_F(Par, EighteenFromTheArchivesOwnGroup) {
    std::vector<uint8_t> par = eighteen("quor1_20_FI.gtf", groups({{ATTRIBUTE_FI, 5}}));
    EXPECT_EQ(par_apply_cached_textures(par.data(), par.size(), cache.get(), true), 15u);
    for (uint32_t i = 0; i < 6; i++)
        for (uint32_t j = 0; j < 3; j++) {
            std::vector<uint8_t> want = i == 0 ? art(5, j) : recolored(art(5, j), ATTRIBUTE_FI, static_cast<uint8_t>(i));
            EXPECT_EQ(texels(par, i + 6 * j), want) << i << " " << j;
        }
    // Every group stock: nothing to copy from.
    std::vector<uint8_t> none = eighteen("quor1_20_FI.gtf", groups({}));
    EXPECT_EQ(par_apply_cached_textures(none.data(), none.size(), cache.get(), true), 0u);
}

TEST_F(Par, EighteenFixedGroupCopies) {
    // 50: WA copied to WI with mode 2; then WA, the first group of the game's own art, goes to FI,
    // EA, LI and DA, and the loop stops before WI.
    std::vector<uint8_t> p50 = eighteen("quor1_50_FI.gtf", groups({{ATTRIBUTE_WA, 6}}));
    EXPECT_EQ(par_apply_cached_textures(p50.data(), p50.size(), cache.get(), true), 3u + 4u * 3u);
    for (uint32_t j = 0; j < 3; j++) {
        EXPECT_EQ(texels(p50, ATTRIBUTE_WI + 6 * j), shifted(art(6, j), 2)) << j;
        EXPECT_EQ(texels(p50, ATTRIBUTE_FI + 6 * j), recolored(art(6, j), ATTRIBUTE_WA, ATTRIBUTE_FI)) << j;
        EXPECT_EQ(texels(p50, ATTRIBUTE_WA + 6 * j), art(6, j)) << j;
    }
    // 56: WI copied to WA (mode 0) and DA (mode 1); WA, now the first group that is not stock, is
    // the source of FI, EA and LI (the loop skips WA and DA; WI is not stock).
    std::vector<uint8_t> p56 = eighteen("quor1_56_FI.gtf", groups({{ATTRIBUTE_WI, 8}}));
    EXPECT_EQ(par_apply_cached_textures(p56.data(), p56.size(), cache.get(), true), 6u + 3u * 3u);
    for (uint32_t j = 0; j < 3; j++) {
        EXPECT_EQ(texels(p56, ATTRIBUTE_WA + 6 * j), shifted(art(8, j), 0)) << j;
        EXPECT_EQ(texels(p56, ATTRIBUTE_DA + 6 * j), shifted(art(8, j), 1)) << j;
        EXPECT_EQ(texels(p56, ATTRIBUTE_EA + 6 * j), recolored(shifted(art(8, j), 0), ATTRIBUTE_WA, ATTRIBUTE_EA)) << j;
        EXPECT_EQ(texels(p56, ATTRIBUTE_WI + 6 * j), art(8, j)) << j;
    }
}

TEST_F(Par, EighteenFromTheCacheForSpecies67Up) {
    fill(&cache->slot[70], 9);
    cache->slot_attribute[70] = ATTRIBUTE_LI;
    std::vector<uint8_t> par = eighteen("quor1_70_FI.gtf", groups({}));
    EXPECT_EQ(par_apply_cached_textures(par.data(), par.size(), cache.get(), true), 18u);
    EXPECT_EQ(texels(par, ATTRIBUTE_LI), art(9, 0));
    EXPECT_EQ(texels(par, ATTRIBUTE_DA + 12), recolored(art(9, 2), ATTRIBUTE_LI, ATTRIBUTE_DA));
}

// A model archive of DXT1 textures with the names given.
std::vector<uint8_t> model_par(const std::vector<std::string> &names, uint8_t format = 0x86) {
    std::vector<ParTexture> t;
    uint32_t seed = 40;
    for (const std::string &n : names) t.push_back({n, format, pattern_bytes(256, seed++)});
    return build_par(t);
}

std::vector<uint8_t> dxt1_recolored(std::vector<uint8_t> t, uint8_t from, uint8_t to) {
    dxt1_blocks_recolor_attribute(t.data(), t.size(), from, to);
    return t;
}

TEST_F(Par, RecolorToAttributeRenamesAndRemembers) {
    std::vector<uint8_t> par = model_par({"12_body_WA.gtf", "12_body_n_WA.gtf", "ramp_WA.gtf", "12_eye.gtf", ""});
    std::vector<uint8_t> orig = par;
    EXPECT_EQ(par_recolor_to_attribute(par.data(), par.size(), ATTRIBUTE_DA), 1u);
    EXPECT_EQ(par_name(par, 0), "12_body_DA.gtf");
    EXPECT_EQ(texels(par, 0), dxt1_recolored(texels(orig, 0), ATTRIBUTE_WA, ATTRIBUTE_DA));
    for (uint32_t i = 1; i < 5; i++) {
        EXPECT_EQ(par_name(par, i), par_name(orig, i));
        EXPECT_EQ(texels(par, i), texels(orig, i)) << i;
    }
    std::vector<uint8_t> once = par;
    // Again to DA: the name says DA now. To FI: its bytes carry a recorded digest.
    EXPECT_EQ(par_recolor_to_attribute(par.data(), par.size(), ATTRIBUTE_DA), 0u);
    EXPECT_EQ(par_recolor_to_attribute(par.data(), par.size(), ATTRIBUTE_FI), 0u);
    EXPECT_EQ(par, once);
    // Once the record is forgotten it is a texture like any other.
    par_recolored_digests_clear();
    EXPECT_EQ(par_recolor_to_attribute(par.data(), par.size(), ATTRIBUTE_FI), 1u);
    EXPECT_EQ(par_name(par, 0), "12_body_FI.gtf");
}

TEST_F(Par, RecolorToAttributeCountsAndFormats) {
    for (uint32_t n : {16u, 17u, 20u}) {
        std::vector<std::string> names;
        for (uint32_t i = 0; i < n; i++) names.push_back("30_x" + std::to_string(i) + "_WI.gtf");
        std::vector<uint8_t> par = model_par(names);
        EXPECT_EQ(par_recolor_to_attribute(par.data(), par.size(), ATTRIBUTE_EA), n <= 16 ? n : 0u) << n;
    }
    // DXT3 and DXT5 recolour their colour pairs; other formats are skipped.
    for (uint8_t fmt : {uint8_t(0x87), uint8_t(0x88), uint8_t(0xA8), uint8_t(0x85)}) {
        std::vector<uint8_t> par = model_par({"31_a_FI.gtf"}, fmt);
        std::vector<uint8_t> orig = par;
        uint32_t n = par_recolor_to_attribute(par.data(), par.size(), ATTRIBUTE_WI);
        EXPECT_EQ(n, fmt == 0x87 || fmt == 0x88 ? 1u : 0u) << int(fmt);
        if (n == 1) {
            EXPECT_EQ(texels(par, 0), recolored(texels(orig, 0), ATTRIBUTE_FI, ATTRIBUTE_WI));
        }
    }
    std::vector<uint8_t> par = model_par({"31_a_FI.gtf"});
    EXPECT_EQ(par_recolor_to_attribute(par.data(), par.size(), 6), 0u);
    EXPECT_EQ(par_recolor_to_attribute(par.data(), 255, ATTRIBUTE_WI), 0u);
}

TEST_F(Par, NameRules) {
    struct Row {
        const char *name;
        uint8_t target;
        bool recoloured;
        uint8_t from;  // the source the recolour must have used
    };
    const Row rows[] = {
        {"06_anything_P_EA.gtf", ATTRIBUTE_FI, true, ATTRIBUTE_WA},   // species 06 without its name known
        {"06_anything_P_DA.gtf", ATTRIBUTE_WA, false, 0},
        {"08_a_U_WA.gtf", ATTRIBUTE_WA, false, 0},                    // FI, skipped towards WA
        {"82_a_u_WA.gtf", ATTRIBUTE_DA, true, ATTRIBUTE_FI},
        {"08_a_WA.gtf", ATTRIBUTE_DA, true, ATTRIBUTE_WA},
        {"40_a_WA", ATTRIBUTE_DA, true, ATTRIBUTE_WA},                // no dot: the end counts
        {"40_aWA.gtf", ATTRIBUTE_DA, false, 0},
        {"40_a_N_WA.gtf", ATTRIBUTE_DA, false, 0},                    // "_n_" in any case
        {"Ramp_x_WA.gtf", ATTRIBUTE_DA, false, 0},
    };
    for (const Row &r : rows) {
        par_recolored_digests_clear();
        std::vector<uint8_t> par = model_par({r.name});
        std::vector<uint8_t> orig = par;
        uint32_t n = par_recolor_to_attribute(par.data(), par.size(), r.target);
        EXPECT_EQ(n, r.recoloured ? 1u : 0u) << r.name;
        if (r.recoloured) {
            EXPECT_EQ(texels(par, 0), dxt1_recolored(texels(orig, 0), r.from, r.target)) << r.name;
        } else {
            EXPECT_EQ(par, orig) << r.name;
        }
    }
    // With species 06's name known, only its two names follow the rule.
    GameData g = game_data();
    g.species06 = {true, "sixname"};
    game_data_set(g);
    std::vector<uint8_t> other = model_par({"06_anything_P_EA.gtf"});
    std::vector<uint8_t> orig = other;
    EXPECT_EQ(par_recolor_to_attribute(other.data(), other.size(), ATTRIBUTE_FI), 1u);
    EXPECT_EQ(texels(other, 0), dxt1_recolored(texels(orig, 0), ATTRIBUTE_EA, ATTRIBUTE_FI));
}

TEST_F(Par, FixedModelRecoloursNeedNamesAndDigests) {
    std::vector<uint8_t> par = build_par({{"50_sname_P_A_WI.gtf", 0x86, pattern_bytes(512, 1)},
                                          {"x", 0x86, pattern_bytes(64, 2)}});
    std::vector<uint8_t> orig = par;
    EXPECT_EQ(par_apply_fixed_recolors(par.data(), par.size(), true), 0u);  // no game data
    GameData g = game_data();
    g.species50 = {true, "sname"};
    g.fixed_a = {true, fnv1a64(par_texels(par, 0), 512) ^ 1};
    game_data_set(g);
    EXPECT_EQ(par_apply_cached_textures(par.data(), par.size(), nullptr, true), 0u);  // wrong digest
    EXPECT_EQ(par, orig);
    g.fixed_a = {true, fnv1a64(par_texels(par, 0), 512)};
    game_data_set(g);
    EXPECT_EQ(par_apply_cached_textures(par.data(), par.size(), nullptr, true), 1u);
    std::vector<uint8_t> want = texels(orig, 0);
    dxt1_blocks_hue_shift(want.data(), want.size(), 2);
    EXPECT_EQ(texels(par, 0), want);
    EXPECT_EQ(texels(par, 1), texels(orig, 1));
    // Applied once: the bytes no longer carry the digest.
    EXPECT_EQ(par_apply_fixed_recolors(par.data(), par.size(), true), 0u);
    // The five-texture rows change entries 0, 2, 3 and 4 with their own digests.
    std::vector<ParTexture> five;
    for (uint32_t i = 0; i < 5; i++)
        five.push_back({i == 0 ? "56_fname_U_A_03_DA.gtf" : "y", 0x86, pattern_bytes(128, 10 + i)});
    std::vector<uint8_t> p5 = build_par(five);
    g.species56 = {true, "fname"};
    const uint32_t entries[4] = {0, 2, 3, 4};
    for (int k = 0; k < 4; k++) g.fixed_d[k] = {true, fnv1a64(par_texels(p5, entries[k]), 128)};
    g.fixed_d[2].value ^= 5;  // entry 3 does not match
    game_data_set(g);
    std::vector<uint8_t> o5 = p5;
    EXPECT_EQ(par_apply_fixed_recolors(p5.data(), p5.size(), true), 3u);
    EXPECT_EQ(texels(p5, 1), texels(o5, 1));
    EXPECT_EQ(texels(p5, 3), texels(o5, 3));
    std::vector<uint8_t> w4 = texels(o5, 4);
    dxt1_blocks_hue_shift(w4.data(), w4.size(), 4);
    EXPECT_EQ(texels(p5, 4), w4);
}

void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int k = 0; k < 4; k++) v[at + k] = static_cast<uint8_t>(x >> (24 - 8 * k));
}

TEST_F(Par, ModelContainersInGuestMemory) {
    game_test_guest_memory();
    constexpr uint32_t A = 0x01000000u;
    std::vector<uint8_t> inner = model_par({"44_a_WA.gtf"});
    std::vector<uint8_t> box(0x200 + inner.size() * 2, 0);
    put32(box, 0, 0x80000018u);  // absolute addresses
    put32(box, 0x14, A + 0x200);
    put32(box, 0x18, static_cast<uint32_t>(inner.size()));
    put32(box, 0x44, A + 0x40);  // starts less than 100 bytes in: ignored
    put32(box, 0x48, static_cast<uint32_t>(inner.size()));
    std::memcpy(box.data() + 0x200, inner.data(), inner.size());
    std::memcpy(box.data() + 0x40, inner.data(), inner.size());
    std::memcpy(vm_base + A, box.data(), box.size());
    uint64_t gen_before = vm_page_gen[(A + 0x200 + 0x100) >> 12].load();
    uint64_t far_before = vm_page_gen[(A + 0x100000) >> 12].load();
    model_buffer_recolor(A, static_cast<uint32_t>(box.size()), ATTRIBUTE_LI);
    std::vector<uint8_t> got(vm_base + A + 0x200, vm_base + A + 0x200 + inner.size());
    EXPECT_EQ(par_name(got, 0), "44_a_LI.gtf");
    EXPECT_EQ(texels(got, 0), dxt1_recolored(texels(inner, 0), ATTRIBUTE_WA, ATTRIBUTE_LI));
    std::vector<uint8_t> ignored(vm_base + A + 0x40, vm_base + A + 0x40 + 100);
    EXPECT_EQ(ignored, std::vector<uint8_t>(inner.begin(), inner.begin() + 100));
    EXPECT_NE(vm_page_gen[(A + 0x200 + 0x100) >> 12].load(), gen_before);
    EXPECT_EQ(vm_page_gen[(A + 0x100000) >> 12].load(), far_before);
    // Relative offsets, and an address below the buffer's in the absolute form.
    put32(box, 0, 0x18);
    put32(box, 0x14, 0x200);
    std::memcpy(box.data() + 0x200, inner.data(), inner.size());
    EXPECT_EQ(model_container_recolor(box.data(), A, box.size(), ATTRIBUTE_EA), 1u);
    put32(box, 0, 0x80000018u);
    put32(box, 0x14, A - 0x10);
    EXPECT_EQ(model_container_recolor(box.data(), A, box.size(), ATTRIBUTE_FI), 0u);
    put32(box, 0, 0x19);
    EXPECT_EQ(model_container_recolor(box.data(), A, box.size(), ATTRIBUTE_FI), 0u);
}

TEST_F(Par, HookWindow) {
    EXPECT_EQ(recolor_working_size(0x01000000u, 0), 0x800000u);
    EXPECT_EQ(recolor_working_size(0x01000000u, 127), 0x800000u);
    EXPECT_EQ(recolor_working_size(0x01000000u, 128), 128u);
    EXPECT_EQ(recolor_working_size(0x01000000u, 0x800001), 0x800000u);
    EXPECT_EQ(recolor_working_size(0xEFFFFF00u, 0), 0x100u);
    EXPECT_EQ(recolor_working_size(0xEFFFFF00u, 0x1000), 0x100u);
    EXPECT_EQ(recolor_working_size(0xF0000000u, 0x1000), 0u);
    // A buffer at the end of the window is read no further than the window.
    game_test_guest_memory();
    std::vector<uint8_t> par = model_par({"a_WA.gtf"});
    std::memcpy(vm_base + 0xEFFFFF00u, par.data(), 0x100);
    model_buffer_recolor(0xEFFFFF00u, 0, ATTRIBUTE_FI);
    model_buffer_recolor(0xEFFFFFFFu, 0, ATTRIBUTE_FI);
    model_buffer_recolor(0x0000FFFFu, 0, ATTRIBUTE_FI);
}

TEST_F(Par, HookWindowStaysOutOfTheStackArena) {
    game_test_guest_memory();
    struct Case {
        uint32_t a, size, limit;
        uint64_t n;
    } cases[] = {
        {0xCFFFF000u, 0, 0, 0x1000},
        {0xCFFFF000u, 0x2000, 0, 0x1000},
        {0xCF000000u, 0x100, 0, 0x100},
        {0xD0000000u, 0, 0, 0},
        {0xD7654320u, 0x1000, 0, 0},
        {0xDFFFFFFFu, 0, 0, 0},
        {0xE0000000u, 0, 0, 0x800000},
        {0x1FFFFF00u, 0, 0x20000000u, 0x100},
        {0x20000000u, 0x1000, 0x20000000u, 0},
        {0x01000000u, 0x200, 0x20000000u, 0x200},
    };
    for (const Case &c : cases) {
        vm_size_limit = c.limit;
        EXPECT_EQ(recolor_working_size(c.a, c.size), c.n) << std::hex << c.a << " " << c.size << " " << c.limit;
    }
    vm_size_limit = 0;
    // An archive whose texture runs from the page below the arena over a guard page into the next:
    // with no size from the game the hook reads only to the arena, so it neither faults nor changes a
    // byte past it.
    constexpr uint32_t A = 0xCFFFF000u, GUARD = 0xD0000000u;
    std::vector<uint8_t> par = build_par({{"12_body_WA.gtf", 0x86, pattern_bytes(0x3000, 41)}});
    ASSERT_GT(par.size(), 0x2000u + 0x1000u);
    std::memcpy(vm_base + A, par.data(), par.size());
    uint64_t beyond_gen = vm_page_gen[(GUARD + 0x1000) >> 12].load();
    ASSERT_TRUE(platform_vm_protect_none(vm_base + GUARD, 0x1000));
    model_buffer_recolor(A, 0, ATTRIBUTE_LI);
    ASSERT_TRUE(platform_vm_protect_rw(vm_base + GUARD, 0x1000));
    EXPECT_EQ(std::memcmp(vm_base + A, par.data(), par.size()), 0);
    EXPECT_EQ(vm_page_gen[(GUARD + 0x1000) >> 12].load(), beyond_gen);
    std::memset(vm_base + A, 0, par.size());
}

TEST_F(Par, TwoThreadsOnOneTextureRecolourItOnce) {
    fill(&cache->fixed[0], 2);
    for (int round = 0; round < 40; round++) {
        par_recolored_digests_clear();
        std::vector<uint8_t> model = model_par({"12_body_WA.gtf", "12_arm_WA.gtf"});
        std::vector<uint8_t> portrait = three("quor1_56_WA.gtf", stock(0), stock(1), stock(2));
        std::vector<uint8_t> want_model = model;
        par_recolor_to_attribute(want_model.data(), want_model.size(), ATTRIBUTE_DA);
        par_recolored_digests_clear();
        auto work = [&] {
            par_recolor_to_attribute(model.data(), model.size(), ATTRIBUTE_DA);
            par_apply_cached_textures(portrait.data(), portrait.size(), cache.get(), true);
        };
        std::thread a(work), b(work);
        a.join();
        b.join();
        ASSERT_EQ(model, want_model) << round;
        for (uint32_t k = 0; k < 3; k++) ASSERT_EQ(texels(portrait, k), art(2, k)) << round;
    }
}

}  // namespace
